// The serial, vendor and internal I/O-control dispatchers.
#pragma once

#include "engine/engine.h"

VOID SerialEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                              size_t input_buffer_length, ULONG io_control_code);
VOID SerialEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                                      size_t input_buffer_length, ULONG io_control_code);
