// The vendor controls: descriptors, raw register access, pass-through transfers, EEPROM, pins and
// identification.
#include "ioctl/ioctl.h"

// Placeholder: the vendor controls are not served yet; each is refused.
NTSTATUS SerialVendorIoControl(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request,
                               size_t output_buffer_length, size_t input_buffer_length,
                               ULONG io_control_code) {
  UNREFERENCED_PARAMETER(extension);
  UNREFERENCED_PARAMETER(request);
  UNREFERENCED_PARAMETER(output_buffer_length);
  UNREFERENCED_PARAMETER(input_buffer_length);
  UNREFERENCED_PARAMETER(io_control_code);
  return STATUS_INVALID_DEVICE_REQUEST;
}
