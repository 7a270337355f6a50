// I/O-control dispatchers.  Not built yet: every control is refused after the error-abort check.
#include "ioctl/ioctl.h"

// Placeholder.
VOID SerialEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                              size_t input_buffer_length, ULONG io_control_code) {
  UNREFERENCED_PARAMETER(output_buffer_length);
  UNREFERENCED_PARAMETER(input_buffer_length);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->RequestType = (UCHAR)WdfRequestTypeDeviceControl;
  context->IoControlCode = io_control_code;
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;
  SerialCompleteWithInfo(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// Placeholder.
VOID SerialEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                                      size_t input_buffer_length, ULONG io_control_code) {
  UNREFERENCED_PARAMETER(output_buffer_length);
  UNREFERENCED_PARAMETER(input_buffer_length);
  UNREFERENCED_PARAMETER(io_control_code);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;
  SerialCompleteWithInfo(request, STATUS_INVALID_DEVICE_REQUEST, 0);
}
