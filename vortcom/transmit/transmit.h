// The transmit path: write requests, the bulk-out completion, the immediate character and the XOFF
// counter, with their timers, completion DPCs and synchronising steps.
#pragma once

#include "engine/engine.h"

VOID SerialEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length);
VOID SerialBulkOutComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                           WDFCONTEXT context);
VOID SerialWriteTimeout(WDFTIMER timer);
VOID SerialCompleteWrite(WDFDPC dpc);
BOOLEAN SerialGrabWriteFromIsr(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartWrite(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCancelWrite(WDFREQUEST request);
// Hands the current write's next chunk to the bulk-out pipe, or marks it held; ControlLock held.
VOID SerialGiveWriteToIsr(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialGetNextWrite(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request, BOOLEAN complete_old,
                        PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartImmediate(PSERIAL_DEVICE_EXTENSION extension);

VOID SerialTimeoutImmediate(WDFTIMER timer);
VOID SerialCompleteImmediate(WDFDPC dpc);
BOOLEAN SerialGrabImmediateFromIsr(PSERIAL_DEVICE_EXTENSION extension);

VOID SerialTimeoutXoff(WDFTIMER timer);
VOID SerialCompleteXoff(WDFDPC dpc);
VOID SerialCancelXoff(WDFREQUEST request);
BOOLEAN SerialGrabXoffFromIsr(PSERIAL_DEVICE_EXTENSION extension);
