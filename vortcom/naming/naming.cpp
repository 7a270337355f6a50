// Port naming: the COM name from the device's hardware key, the DOS symbolic link to the device
// object, the port's value in the serial device map ("SERIALCOMM") and the COM-port device
// interface.  All of it runs at PASSIVE_LEVEL during device creation and context cleanup.
#include "naming/naming.h"

#include "driver/driver_entry.h"

namespace {

constexpr WCHAR kSerialCommKey[] = u"SERIALCOMM";
constexpr WCHAR kDosDevicesPrefix[] = u"\\DosDevices\\";
// The port name's buffer and the link name's, in bytes.
constexpr USHORT kNameBufferBytes = 256;
constexpr USHORT kNameBufferChars = kNameBufferBytes / sizeof(WCHAR);

// DeviceName as a null-terminated value name for the device map: the framework's counted string
// need not carry a terminator.  FALSE when there is no name or it does not fit.
BOOLEAN SerialDeviceMapValueName(PSERIAL_DEVICE_EXTENSION extension, WCHAR (&value_name)[kNameBufferChars]) {
  const USHORT chars = extension->DeviceName.Length / sizeof(WCHAR);
  if (extension->DeviceName.Buffer == nullptr || chars == 0 || chars >= kNameBufferChars) return FALSE;
  RtlCopyMemory(value_name, extension->DeviceName.Buffer, chars * sizeof(WCHAR));
  value_name[chars] = 0;
  return TRUE;
}

VOID SerialDeleteDeviceMapEntry(PSERIAL_DEVICE_EXTENSION extension) {
  WCHAR value_name[kNameBufferChars];
  if (!SerialDeviceMapValueName(extension, value_name)) return;
  // A failure to delete is not acted on.
  RtlDeleteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, value_name);
}

// DeviceName set to none and its string object deleted.
VOID SerialReleaseDeviceName(PSERIAL_DEVICE_EXTENSION extension) {
  extension->DeviceName = UNICODE_STRING{0, 0, nullptr};
  if (extension->DeviceNameString != nullptr) {
    WdfObjectDelete(extension->DeviceNameString);
    extension->DeviceNameString = nullptr;
  }
}

}  // namespace

NTSTATUS SerialReadPortName(WDFDEVICE device, PWCHAR buffer, PULONG length) {
  const ULONG capacity = *length;
  UNICODE_STRING name = {0, (USHORT)(capacity > 0xFFFF ? 0xFFFF : capacity), buffer};

  WDFKEY key = nullptr;
  NTSTATUS status = WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                             WDF_NO_OBJECT_ATTRIBUTES, &key);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "hardware key not opened %x", status);
    return status;
  }
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, u"PortName");
  status = WdfRegistryQueryUnicodeString(key, &value_name, nullptr, &name);
  if (!NT_SUCCESS(status)) {
    name.Length = 0;
    RtlInitUnicodeString(&value_name, u"Identifier");
    status = WdfRegistryQueryUnicodeString(key, &value_name, nullptr, &name);
  }
  WdfRegistryClose(key);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "no port name %x", status);
    return status;
  }
  // Room for the terminating null is needed.
  if (capacity < sizeof(WCHAR) || (ULONG)name.Length > capacity - sizeof(WCHAR)) return STATUS_UNSUCCESSFUL;
  *length = name.Length;
  buffer[name.Length / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS SerialDoExternalNaming(PSERIAL_DEVICE_EXTENSION extension) {
  const WDFDEVICE device = extension->Device;
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialDoExternalNaming");

  // 1. The installation may ask for no external names at all.
  SerialGetRegistryKeyValue(device, u"SerialSkipExternalNaming", &extension->SkipExternalNaming);
  if (extension->SkipExternalNaming != 0) return STATUS_SUCCESS;

  WCHAR port_name[kNameBufferChars];
  WCHAR link_buffer[kNameBufferChars];
  UNICODE_STRING link_name = {0, kNameBufferBytes, link_buffer};
  WCHAR value_name[kNameBufferChars];
  NTSTATUS status;
  do {
    // 2-3. The device object's name, in a string object that outlives the device's children (the
    // driver is its parent): the context cleanup still needs it to remove the device-map value.
    status = WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &extension->DeviceNameString);
    if (!NT_SUCCESS(status)) break;
    status = WdfDeviceRetrieveDeviceName(device, extension->DeviceNameString);
    if (!NT_SUCCESS(status)) break;
    WdfStringGetUnicodeString(extension->DeviceNameString, &extension->DeviceName);

    // 4. The COM name.
    ULONG port_name_length = kNameBufferBytes;
    status = SerialReadPortName(device, port_name, &port_name_length);
    if (!NT_SUCCESS(status)) break;

    // 5-6. The DOS link; the framework removes it with the device.
    status = RtlUnicodeStringPrintf(&link_name, u"%ws%ws", kDosDevicesPrefix, port_name);
    if (!NT_SUCCESS(status)) break;
    status = WdfDeviceCreateSymbolicLink(device, &link_name);
    if (!NT_SUCCESS(status)) break;
    extension->SymbolicLinkCreated = TRUE;

    // 7. The device map: value named after the device, data the COM name and its null.
    if (!SerialDeviceMapValueName(extension, value_name)) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    status = RtlWriteRegistryValue(RTL_REGISTRY_DEVICEMAP, kSerialCommKey, value_name, REG_SZ, port_name,
                                   port_name_length + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) break;
    extension->DeviceMapEntryCreated = TRUE;

    // 8. The COM-port interface; the framework enables it at start and removes it with the device.
    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_COMPORT,
                                            &extension->InterfaceReferenceString);
    if (!NT_SUCCESS(status)) break;
    return STATUS_SUCCESS;
  } while (false);

  // Cleanup: no device-map entry stays behind a failed naming.
  SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "naming failed %x", status);
  if (extension->DeviceMapEntryCreated) {
    SerialDeleteDeviceMapEntry(extension);
    extension->DeviceMapEntryCreated = FALSE;
  }
  SerialReleaseDeviceName(extension);
  return status;
}

VOID SerialUndoExternalNaming(PSERIAL_DEVICE_EXTENSION extension) {
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialUndoExternalNaming");
  // The symbolic link and the interface go with the device.
  if (extension->SkipExternalNaming == 0 && extension->DeviceName.Buffer != nullptr &&
      extension->DeviceMapEntryCreated) {
    SerialDeleteDeviceMapEntry(extension);
    extension->DeviceMapEntryCreated = FALSE;
  }
  SerialReleaseDeviceName(extension);
}
