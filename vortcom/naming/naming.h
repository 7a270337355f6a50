// Port naming (COM name, symbolic link, serial device map, device interface) and the management
// data blocks.
#pragma once

#include "driver/device_extension.h"

NTSTATUS SerialWmiRegistration(WDFDEVICE device);
NTSTATUS SerialDoExternalNaming(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialUndoExternalNaming(PSERIAL_DEVICE_EXTENSION extension);
