// Port naming (COM name, symbolic link, serial device map, device interface) and the management
// data blocks.
#pragma once

#include "driver/device_extension.h"

NTSTATUS SerialWmiRegistration(WDFDEVICE device);
// At device creation: the COM name from "PortName" (or "Identifier"), the link \DosDevices\<name>,
// the "SERIALCOMM" device-map value named after the device object and the COM-port interface;
// nothing when "SerialSkipExternalNaming" is set.  A failure leaves no device-map value behind.
NTSTATUS SerialDoExternalNaming(PSERIAL_DEVICE_EXTENSION extension);
// At context cleanup: the device-map value removed (the link and interface go with the device).
VOID SerialUndoExternalNaming(PSERIAL_DEVICE_EXTENSION extension);
// The COM name of the device's hardware key ("PortName", else "Identifier") into `buffer`, null
// terminated.  *length: the buffer's size in bytes on entry, the name's length in bytes without the
// null on return.  STATUS_UNSUCCESSFUL when the name leaves no room for the null.  PASSIVE_LEVEL;
// only reads the registry, so the management port-name query may call it while the port is in use.
NTSTATUS SerialReadPortName(WDFDEVICE device, PWCHAR buffer, PULONG length);
