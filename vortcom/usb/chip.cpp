// Chip identification and start-up: generation from the descriptors, remote wakeup off, the
// EEPROM test for the vendor ID and the default configuration registers.
#include "usb/usb.h"

NTSTATUS SerialUSBStartDevice(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_PNP, "SerialUSBStartDevice enter");

  extension->ChipType = CHIP_TYPE_NONE;
  WdfUsbTargetDeviceGetDeviceDescriptor(extension->UsbDevice, &extension->DeviceDescriptor);
  extension->ChipType = SerialUSB_ClassifyChip(extension->DeviceDescriptor.bDeviceClass,
                                               extension->DeviceDescriptor.bMaxPacketSize0);
  extension->Dcr0Override = FALSE;

  if (extension->ChipType == CHIP_TYPE_ENHANCED) {
    // String descriptor 2 (whatever iProduct says); a failed or short read leaves zeros.
    USHORT characters[32] = {};
    USHORT count = 32;
    WdfUsbTargetDeviceQueryString(extension->UsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, characters,
                                  &count, 2, 0x0409);
    if (SerialUSB_IsExtendedString(characters)) extension->ChipType = CHIP_TYPE_EXTENDED;
  }

  SerialUSB_ControlRemoteWakeup(extension, 0);

  // The chip must answer register reads; only the last one decides.
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG reg = REG_DCR0; reg <= REG_DCR2; ++reg) {
    UCHAR value[2] = {};
    WDF_USB_CONTROL_SETUP_PACKET setup =
        SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_IN, VENDOR_REQUEST, SerialRegReadAddress(reg), 0);
    WDFMEMORY memory = nullptr;
    status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, value, sizeof(value), &memory);
    if (!NT_SUCCESS(status)) return status;
    status = SerialUSB_ControlRequest(extension->UsbDevice, &setup, value, sizeof(value), nullptr);
    WdfObjectDelete(memory);
  }
  return status;
}

BOOLEAN SerialUSB_IsEEPROMVEND(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  constexpr USHORT kVendorId = (USHORT)(CHIP_VENDOR_ID);

  // The probe word holds the EEPROM address on entry and the two bytes read (first byte low).
  auto probe = [extension](USHORT position) {
    // Little-endian on both targets: the word's bytes are the address bytes, then the data bytes.
    extension->EepromProbeWord = position;
    ULONG bytes = 0;
    SerialUSB_EEPROM_ReadData(extension, reinterpret_cast<PUCHAR>(&extension->EepromProbeWord), 2, &bytes);
    return extension->EepromProbeWord == kVendorId;
  };

  BOOLEAN found = probe(0x0000) ? TRUE : FALSE;
  if (extension->ChipType == CHIP_TYPE_EXTENDED) {
    for (USHORT position : {0x20, 0x40, 0x60, 0x80, 0xA0}) {
      if (found) break;
      if (probe(position)) found = TRUE;
    }
  }
  return found;
}

NTSTATUS SerialUSB_InitHW(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  const bool enhanced =
      extension->ChipType == CHIP_TYPE_ENHANCED || extension->ChipType == CHIP_TYPE_EXTENDED;
  const UCHAR defaults[3] = {0x01, 0x00, (UCHAR)(enhanced ? 0x44 : 0x24)};
  for (ULONG reg = REG_DCR0; reg <= REG_DCR2; ++reg) {
    extension->DCR[reg] = defaults[reg];
    SerialUSB_SetDCR(extension, reg);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SerialUSB_ControlRemoteWakeup(PSERIAL_DEVICE_EXTENSION extension, ULONG unused) {
  UNREFERENCED_PARAMETER(unused);
  WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(
      SERIAL_REQTYPE_STANDARD_DEVICE_OUT, SERIAL_STD_CLEAR_FEATURE, SERIAL_FEATURE_DEVICE_REMOTE_WAKEUP, 0);
  return SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
}
