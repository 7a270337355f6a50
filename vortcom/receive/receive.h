// The receive path and read requests: the read callbacks, the bulk-in completion, the read timers
// and completion DPC, and the read's synchronising step.
#pragma once

#include "engine/engine.h"

VOID SerialEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length);
NTSTATUS SerialWdmFileRead(WDFDEVICE device, PIRP irp);
VOID SerialBulkInComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                          WDFCONTEXT context);
VOID SerialReadTimeout(WDFTIMER timer);
VOID SerialIntervalReadTimeout(WDFTIMER timer);
VOID SerialCompleteRead(WDFDPC dpc);
BOOLEAN SerialGrabReadFromIsr(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartRead(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCancelRead(WDFREQUEST request);
// Stores one received byte into the read in service or the ring buffer; called with BufferLock
// held (inside ControlLock where the caller holds both).
VOID SerialStoreReceivedChar(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte);
VOID SerialResetRing(PSERIAL_DEVICE_EXTENSION extension);
ULONG SerialMoveToNewIntBuffer(PSERIAL_DEVICE_EXTENSION extension, PUCHAR new_buffer);
