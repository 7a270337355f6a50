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
// Start routine of the immediate slot, called by the I/O-control dispatcher once it has made the
// request current (the engine does not call it).  Marks the request, starts its time-out and sends
// its character at once, regardless of transmit holds and of any write in progress; runs the
// cancellations owed by its marking itself.  Called without a spin lock held.
VOID SerialStartImmediate(PSERIAL_DEVICE_EXTENSION extension);

VOID SerialTimeoutImmediate(WDFTIMER timer);
VOID SerialCompleteImmediate(WDFDPC dpc);
VOID SerialCancelImmediate(WDFREQUEST request);
BOOLEAN SerialGrabImmediateFromIsr(PSERIAL_DEVICE_EXTENSION extension);
// Next-request step of the immediate slot: gives the request's byte of TxBytesQueued back, empties
// the slot and completes the request (whatever complete_old says); no request follows.
VOID SerialFinishImmediate(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request, BOOLEAN complete_old,
                           PSERIAL_DEVICE_EXTENSION extension);

VOID SerialTimeoutXoff(WDFTIMER timer);
VOID SerialCompleteXoff(WDFDPC dpc);
VOID SerialCancelXoff(WDFREQUEST request);
BOOLEAN SerialGrabXoffFromIsr(PSERIAL_DEVICE_EXTENSION extension);
