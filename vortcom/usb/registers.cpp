// The chip's configuration registers (shadow DCR), hardware RTS/CTS flow control, the chip's
// XON/XOFF mode and characters, break, the data-path resets and the flow threshold.
#include "driver/spin_lock.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

// The setup packet itself carries the address and the value, so there is no data stage. Above
// PASSIVE_LEVEL, SerialUSB_ControlRequest only queues the request, and success then means sent,
// not done.
NTSTATUS SerialUSB_WriteRegister(PSERIAL_DEVICE_EXTENSION extension, USHORT write_address, USHORT value) {
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_OUT, VENDOR_REQUEST, write_address, value);
  return SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
}

// reg is both the chip's register number and the index into the shadow, so change DCR[reg] first
// and then call this to push it out.
BOOLEAN SerialUSB_SetDCR(PSERIAL_DEVICE_EXTENSION extension, ULONG reg) {
  SerialUSB_WriteRegister(extension, SerialRegWriteAddress(reg), extension->DCR[reg]);
  return TRUE;
}

// Refreshes one shadow register. It needs PASSIVE_LEVEL: the asynchronous path drops incoming data
// and leaves bytes at 0.
BOOLEAN SerialUSB_GetDCR(PSERIAL_DEVICE_EXTENSION extension, ULONG reg) {
  UCHAR value[2] = {};
  ULONG bytes = 0;
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_IN, VENDOR_REQUEST, SerialRegReadAddress(reg), 0);
  const NTSTATUS status = SerialUSB_ControlRequestWithData(extension, &setup, value, sizeof(value), &bytes);
  // A failed or empty answer keeps the previous shadow value, and later bit changes then build on
  // that.
  if (NT_SUCCESS(status) && bytes >= 1) extension->DCR[reg] = value[0];
  // Tests the shadow of DCR1 whichever register was just read. The flag is only set here, so a
  // later different value does not take it back.
  if (extension->ChipType == CHIP_TYPE_EXTENDED && extension->DCR[1] == DCR1_OVERRIDE_TRIGGER) {
    extension->Dcr0Override = TRUE;
  }
  return TRUE;
}

// Rebuilds the flow bits from HwCtsFlow and HwRtsFlow, so callers set their flag first. Reading
// both registers before changing them keeps the unrelated bits, and lets SerialUSB_GetDCR see DCR1
// before its low three bits are cleared.
BOOLEAN SerialUSB_UpdateFlowDCR(PSERIAL_DEVICE_EXTENSION extension) {
  SerialUSB_GetDCR(extension, REG_DCR0);
  SerialUSB_GetDCR(extension, REG_DCR1);
  extension->DCR[1] &= 0xF8;
  extension->DCR[0] &= 0x3F;  // also switches the chip's XON/XOFF off
  if (extension->HwCtsFlow) extension->DCR[0] |= DCR0_HW_CTS;
  // Bits 4 and 5 are cleared before the RTS choice goes in. With both flows off, 0xFF becomes
  // 0x3F, then 0x0F, and 0x03 on an extended chip.
  extension->DCR[0] &= 0xCF;
  if (extension->HwRtsFlow) extension->DCR[0] |= DCR0_HW_RTS;
  if (extension->ChipType == CHIP_TYPE_EXTENDED) {
    extension->DCR[0] &= 0xF3;
    SerialUSB_SetDCR(extension, REG_DCR1);
  }
  // Comes after all the bit work because it replaces the whole value, including the flow bits
  // chosen above.
  if (extension->Dcr0Override) extension->DCR[0] = DCR0_OVERRIDE_VALUE;
  SerialUSB_SetDCR(extension, REG_DCR0);
  return TRUE;
}

NTSTATUS SerialUSB_SetHWRTS(PSERIAL_DEVICE_EXTENSION extension, UCHAR on) {
  // Refused before the flag changes, so a later register update does not pick up a mode the chip
  // type lacks.
  if (extension->ChipType < CHIP_TYPE_ENHANCED) return STATUS_NOT_SUPPORTED;
  extension->HwRtsFlow = on ? TRUE : FALSE;
  SerialUSB_UpdateFlowDCR(extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialUSB_SetHWCTS(PSERIAL_DEVICE_EXTENSION extension, UCHAR on) {
  {
    // The status notification reads the flag and changes the CTS hold under ControlLock.
    SpinLockGuard lock(&extension->ControlLock);
    extension->HwCtsFlow = on ? TRUE : FALSE;
  }
  SerialUSB_UpdateFlowDCR(extension);  // register reads and writes: PASSIVE_LEVEL, no lock
  SpinLockGuard lock(&extension->ControlLock);
  // Bit 0x0080 of UartState clear means a hold: 0x0001 holds transmission, 0x0081 does not.
  // Switching the flow off lifts the hold whatever the bit says.
  if (on && (extension->UartState & 0x0080) == 0) {
    extension->TXHolding |= TX_HOLD_CTS;
  } else {
    extension->TXHolding &= ~(ULONG)TX_HOLD_CTS;
    // A write held for CTS goes now, not at the next status notification (which may never come
    // while the lines stay as they are).
    if (extension->WriteHeld) SerialGiveWriteToIsr(extension);
  }
  return STATUS_SUCCESS;
}

NTSTATUS SerialUSB_SetXonXoffState(PSERIAL_DEVICE_EXTENSION extension, UCHAR on) {
  SerialUSB_GetDCR(extension, REG_DCR0);
  if (on) {
    extension->DCR[0] |= DCR0_XONXOFF;
  } else {
    extension->DCR[0] &= 0x3F;
    // The mask also cleared the bits where CTS flow is selected, so that choice is put back.
    if (extension->HwCtsFlow) extension->DCR[0] |= DCR0_HW_CTS;
  }
  SerialUSB_SetDCR(extension, REG_DCR0);
  return STATUS_SUCCESS;
}

VOID SerialUSB_SetXonXoffSymbol(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_CHARS* chars) {
  // Stored before the chip check, so the characters are kept for chip types that get no register
  // write.
  extension->SpecialChars = *chars;
  if (extension->ChipType < CHIP_TYPE_ENHANCED) return;
  // The caller holds ControlLock, so this goes out without waiting.
  const USHORT value = (USHORT)((extension->WmiCommData.XonCharacter & 0xFF) |
                                ((extension->WmiCommData.XoffCharacter & 0xFF) << 8));
  // XON sits in the low byte and XOFF in the high byte: 0x11 and 0x13 give 0x1311.
  SerialUSB_WriteRegister(extension, SerialRegWriteAddress(REG_XONXOFF_CHARS), value);
}

NTSTATUS SerialUSB_SetBreak(PSERIAL_DEVICE_EXTENSION extension, UCHAR on) {
  // 0xFFFF holds the break until a request with 0 ends it, so each "on" needs its "off".
  WDF_USB_CONTROL_SETUP_PACKET setup = SerialUSB_SetupPacket(
      SERIAL_REQTYPE_CLASS_INTERFACE_OUT, SERIAL_CDC_SEND_BREAK, (USHORT)(on ? 0xFFFF : 0x0000), 0);
  return SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
}

NTSTATUS SerialUSB_ResetDataPipe(PSERIAL_DEVICE_EXTENSION extension, UCHAR upstream) {
  if (extension->ChipType < CHIP_TYPE_ENHANCED) return STATUS_NOT_SUPPORTED;
  // The register address alone picks the direction; the value written is 0 either way.
  const ULONG reg = upstream ? REG_RESET_UPSTREAM : REG_RESET_DOWNSTREAM;
  return SerialUSB_WriteRegister(extension, SerialRegWriteAddress(reg), 0);
}

VOID SerialUSB_SetFlowThreshold(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->ChipType < CHIP_TYPE_ENHANCED) return;
  SerialUSB_WriteRegister(extension, SerialRegWriteAddress(REG_FLOW_THRESHOLD), 2);
}
