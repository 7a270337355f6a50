// Transmit path.  Writes, the immediate character and the XOFF counter are not built yet: what is
// here lets a device start, stop and be removed.
#include "transmit/transmit.h"

// Placeholder: writes are refused until the write path exists.
VOID SerialEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  UNREFERENCED_PARAMETER(length);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->RequestType = (UCHAR)WdfRequestTypeWrite;
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;
  SerialCompleteWithInfo(request, STATUS_NOT_IMPLEMENTED, 0);
}

// Placeholder: the request and its buffer (a child of it) are deleted, as the ownership rules of
// bulk transfers require.
VOID SerialBulkOutComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                           WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(target);
  UNREFERENCED_PARAMETER(params);
  UNREFERENCED_PARAMETER(context);
  WdfObjectDelete(request);
}

// Placeholders of the timers, DPCs and synchronising steps: nothing starts them yet.
VOID SerialWriteTimeout(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}
VOID SerialCompleteWrite(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
BOOLEAN SerialGrabWriteFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}
VOID SerialTimeoutImmediate(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}
VOID SerialCompleteImmediate(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
BOOLEAN SerialGrabImmediateFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}
VOID SerialTimeoutXoff(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}
VOID SerialCompleteXoff(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
BOOLEAN SerialGrabXoffFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}

// Placeholders of the write start, its cancellation, the hand-off to the bulk-out pipe, the
// next-write step and the immediate character's start.
VOID SerialStartWrite(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialCancelWrite(WDFREQUEST request) {
  UNREFERENCED_PARAMETER(request);
}
VOID SerialGiveWriteToIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialGetNextWrite(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request, BOOLEAN complete_old,
                        PSERIAL_DEVICE_EXTENSION extension) {
  SerialRetrieveNext(current_slot, queue, new_request, complete_old, extension);
}
VOID SerialStartImmediate(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
