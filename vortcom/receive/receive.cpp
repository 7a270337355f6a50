// Receive path and reads.  The read request path, the ring buffer and the bulk-in processing are
// not built yet: what is here lets a device start, stop and be removed.
#include "receive/receive.h"

#include "usb/usb.h"

// Placeholder: reads are refused until the read path exists.
VOID SerialEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  UNREFERENCED_PARAMETER(length);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->RequestType = (UCHAR)WdfRequestTypeRead;
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;
  SerialCompleteWithInfo(request, STATUS_NOT_IMPLEMENTED, 0);
}

// Placeholder: every read goes on to the framework (no immediate-return path yet).
NTSTATUS SerialWdmFileRead(WDFDEVICE device, PIRP irp) {
  IoSkipCurrentIrpStackLocation(irp);
  return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// Placeholder: drops the data; the request and its buffer (a child of it) are deleted and the
// bulk-in mark is cleared, as the completion's ownership rules require.
VOID SerialBulkInComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                          WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(target);
  UNREFERENCED_PARAMETER(params);
  auto* extension = static_cast<PSERIAL_DEVICE_EXTENSION>(context);
  WdfObjectDelete(request);
  SerialEndBulkInRead(extension);
}

// Placeholders of the read timers and completion DPC: nothing starts them yet.
VOID SerialReadTimeout(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}
VOID SerialIntervalReadTimeout(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}
VOID SerialCompleteRead(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}

// Placeholder: no transfer path holds a read yet.
BOOLEAN SerialGrabReadFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}

// Placeholders of the read start, its cancellation, byte storage and the ring's reset and growth.
// The read slot's requests (queue-size changes reach it today) are refused one after another.
VOID SerialStartRead(PSERIAL_DEVICE_EXTENSION extension) {
  WDFREQUEST next = nullptr;
  do {
    PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentReadRequest);
    if (context->NewBuffer != nullptr) ExFreePoolWithTag(context->NewBuffer, 0);
    context->NewBuffer = nullptr;
    context->Status = STATUS_NOT_IMPLEMENTED;
    SerialRetrieveNext(&extension->CurrentReadRequest, extension->ReadQueue, &next, TRUE, extension);
  } while (next != nullptr);
}
VOID SerialCancelRead(WDFREQUEST request) {
  UNREFERENCED_PARAMETER(request);
}
VOID SerialStoreReceivedChar(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  UNREFERENCED_PARAMETER(extension);
  UNREFERENCED_PARAMETER(byte);
}
VOID SerialResetRing(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
ULONG SerialMoveToNewIntBuffer(PSERIAL_DEVICE_EXTENSION extension, PUCHAR new_buffer) {
  UNREFERENCED_PARAMETER(extension);
  UNREFERENCED_PARAMETER(new_buffer);
  return 0;
}
