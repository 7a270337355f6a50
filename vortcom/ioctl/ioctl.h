// The serial, vendor and internal I/O-control dispatchers.
#pragma once

#include "engine/engine.h"

VOID SerialEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                              size_t input_buffer_length, ULONG io_control_code);
VOID SerialEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                                      size_t input_buffer_length, ULONG io_control_code);

// The vendor controls (IOCTL_VORTCOM_FIRST to IOCTL_VORTCOM_LAST), reached from
// SerialEvtIoDeviceControl after its entry checks and request set-up.  Sets the request context's
// Information and returns the status; SerialEvtIoDeviceControl completes the request.
NTSTATUS SerialVendorIoControl(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request,
                               size_t output_buffer_length, size_t input_buffer_length,
                               ULONG io_control_code);

// The port's properties as IOCTL_SERIAL_GET_PROPERTIES reports them (the management properties
// block copies them).  Fills the whole record.
VOID SerialFillProperties(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_COMMPROP properties);
