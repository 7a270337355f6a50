// EEPROM access through the EEPROM data and control registers, byte by byte, with busy polling.
#include "usb/usb.h"

namespace {

VOID SerialEepromDelay() {
  LARGE_INTEGER interval;
  interval.QuadPart = -50000;  // 5 ms
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Polls the busy bit until it reads clear.  A chip that stays busy is given up on after a bounded
// number of polls, so that the caller is not held forever.
bool SerialEepromWaitReady(PSERIAL_DEVICE_EXTENSION extension) {
  for (ULONG poll = 0; poll < SERIAL_EEPROM_BUSY_POLL_LIMIT; ++poll) {
    if (!SerialUSB_EEPROM_ReadStatus(extension)) return true;
  }
  SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "EEPROM stays busy");
  return false;
}

}  // namespace

BOOLEAN SerialUSB_EEPROM_ReadStatus(PSERIAL_DEVICE_EXTENSION extension) {
  SerialEepromDelay();
  WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_IN, VENDOR_REQUEST,
                                                             SerialRegReadAddress(REG_EEPROM_CONTROL), 0);
  const NTSTATUS status =
      SerialUSB_ControlRequestWithData(extension, &setup, &extension->EepromStatus, 1, nullptr);
  return (NT_SUCCESS(status) && (extension->EepromStatus & 0x01)) ? TRUE : FALSE;
}

// A byte that failed is reported, even when the bytes after it went well: the write goes on to
// the end (the chip sees every byte's request), and the first failure is its result, so that a
// caller never takes a partly written or partly read EEPROM for a whole one.
NTSTATUS SerialUSB_EEPROM_Write(PSERIAL_DEVICE_EXTENSION extension, PUCHAR buffer, ULONG length) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // Only 8 address bits go out: more data bytes than addresses would overwrite the first ones.
  if (length > SERIAL_EEPROM_WRITE_MAX + 1) return STATUS_INVALID_PARAMETER;
  NTSTATUS result = STATUS_SUCCESS;
  const UCHAR start = buffer[0];
  for (ULONG k = 0; k + 1 < length; ++k) {
    const UCHAR address = (UCHAR)(start + k);  // 8 address bits: wraps past 0xFF
    if (!SerialEepromWaitReady(extension)) return STATUS_IO_TIMEOUT;
    WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(
        SERIAL_REQTYPE_VENDOR_DEVICE_OUT, VENDOR_REQUEST, SerialRegWriteAddress(REG_EEPROM_DATA),
        (USHORT)((buffer[k + 1] << 8) | address));
    const NTSTATUS status = SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
    if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
  }
  return result;
}

NTSTATUS SerialUSB_EEPROM_ReadData(PSERIAL_DEVICE_EXTENSION extension, PUCHAR buffer, ULONG count,
                                   PULONG bytes) {
  const USHORT start = (USHORT)(buffer[0] | (buffer[1] << 8));
  if (count == 0) {
    *bytes = 0;
    return STATUS_SUCCESS;
  }
  // A read past the last 16-bit address would come back from the first ones.
  if (count - 1 > 0xFFFFu - start) {
    *bytes = 0;
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS result = STATUS_SUCCESS;  // the first byte's read that failed, as for writes
  for (ULONG k = 0; k < count; ++k) {
    const USHORT address = (USHORT)(start + k);
    if (!SerialEepromWaitReady(extension)) {
      *bytes = 0;
      return STATUS_IO_TIMEOUT;
    }
    WDF_USB_CONTROL_SETUP_PACKET command = SerialUSB_SetupPacket(
        SERIAL_REQTYPE_VENDOR_DEVICE_OUT, VENDOR_REQUEST, SerialRegWriteAddress(REG_EEPROM_CONTROL), address);
    SerialUSB_ControlRequest(extension->UsbDevice, &command, nullptr, 0, nullptr);
    if (!SerialEepromWaitReady(extension)) {
      *bytes = 0;
      return STATUS_IO_TIMEOUT;
    }
    WDF_USB_CONTROL_SETUP_PACKET read = SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_IN, VENDOR_REQUEST,
                                                              SerialRegReadAddress(REG_EEPROM_DATA), 0);
    WDFMEMORY memory = nullptr;
    NTSTATUS status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, &buffer[k], 1, &memory);
    if (!NT_SUCCESS(status)) {
      *bytes = 0;
      return status;
    }
    ULONG received = 0;
    status = SerialUSB_ControlRequest(extension->UsbDevice, &read, &buffer[k], 1, &received);
    WdfObjectDelete(memory);
    // An answer without its byte leaves the buffer as it was: that byte did not come.
    if (NT_SUCCESS(status) && received == 0) status = STATUS_DEVICE_DATA_ERROR;
    if (NT_SUCCESS(result) && !NT_SUCCESS(status)) result = status;
  }
  *bytes = NT_SUCCESS(result) ? count : 0;
  return result;
}
