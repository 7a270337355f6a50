// The signal registers (input signals, general-purpose pins 2 and 3, CB), raw vendor register
// access, the class requests that carry caller data, and the synchronous pass-through transfers on
// the data pipes.  All of them wait for the chip and keep no state.
#include "usb/usb.h"

namespace {

// The longest data stage a control transfer carries (its wLength is 16 bits).
constexpr ULONG kSerialMaxControlData = 0xFFFF;

// Reads a little-endian word, counted in words and not bytes: 34 12 78 56 gives 0x1234 for word 0
// and 0x5678 for word 1. Going byte by byte, it needs no alignment, but the caller must make sure
// that 2 * word + 2 bytes are there.
USHORT SerialWordAt(PVOID buffer, ULONG word) {
  const auto* bytes = static_cast<const UCHAR*>(buffer);
  return (USHORT)(bytes[2 * word] | (bytes[2 * word + 1] << 8));
}

// A vendor read of `length` bytes from `read_address` into the caller's buffer.
NTSTATUS SerialVendorRead(PSERIAL_DEVICE_EXTENSION extension, USHORT read_address, PVOID buffer, ULONG length,
                          PULONG bytes) {
  *bytes = 0;
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  // SerialUSB_ControlRequest casts the length to 16 bits, so 0x10000 would go out as a wLength of
  // 0 while the buffer was still described as 0x10000 bytes long. A longer request is shortened
  // instead of refused, and the caller learns the real size from bytes.
  if (length > kSerialMaxControlData) length = kSerialMaxControlData;
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_VENDOR_DEVICE_IN, VENDOR_REQUEST, read_address, 0);
  ULONG transferred = 0;
  const NTSTATUS status = SerialUSB_ControlRequestWithData(extension, &setup, buffer, length, &transferred);
  // On failure the count stays at the 0 set on entry, so a caller does not take stale buffer
  // contents for an answer.
  if (NT_SUCCESS(status)) *bytes = transferred;
  return status;
}

// A read of one of the signal registers, refused below `generation`.
NTSTATUS SerialSignalRead(PSERIAL_DEVICE_EXTENSION extension, ULONG reg, LONG generation, PVOID buffer,
                          ULONG length, PULONG bytes) {
  // Chip types are compared as ordered numbers, so a new type must be placed in that order to pass
  // the right checks. The count is cleared here because SerialVendorRead, which otherwise does it,
  // is not reached.
  if (extension->ChipType < generation) {
    *bytes = 0;
    return STATUS_NOT_SUPPORTED;
  }
  return SerialVendorRead(extension, SerialRegReadAddress(reg), buffer, length, bytes);
}

// The writing counterpart of SerialSignalRead, with the same ordering rule; a refused write sends
// nothing to the chip.
NTSTATUS SerialSignalWrite(PSERIAL_DEVICE_EXTENSION extension, ULONG reg, LONG generation, USHORT value) {
  if (extension->ChipType < generation) return STATUS_NOT_SUPPORTED;
  return SerialUSB_WriteRegister(extension, SerialRegWriteAddress(reg), value);
}

// A class request to interface 0 with an optional outgoing data stage.
NTSTATUS SerialClassRequest(PSERIAL_DEVICE_EXTENSION extension, UCHAR request, USHORT value, PVOID data,
                            ULONG length) {
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_CLASS_INTERFACE_OUT, request, value, 0);
  // Without data the request goes out directly, since SerialUSB_ControlRequestWithData wraps the
  // buffer in a framework memory object, which needs a real buffer.
  if (data == nullptr) return SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
  return SerialUSB_ControlRequestWithData(extension, &setup, data, length, nullptr);
}

// One synchronous transfer on a data pipe, without a time limit.
NTSTATUS SerialPipeTransfer(WDFUSBPIPE pipe, bool read, PVOID buffer, ULONG length, PULONG bytes) {
  // A device whose descriptor lacks the endpoint has no pipe to send on.
  if (pipe == nullptr) return STATUS_INVALID_DEVICE_STATE;
  WDF_MEMORY_DESCRIPTOR descriptor;
  // The descriptor points at the caller's buffer without a copy, so the buffer must stay valid
  // until the call returns. The synchronous calls below need PASSIVE_LEVEL.
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, buffer, length);
  ULONG transferred = 0;
  const NTSTATUS status = read ? WdfUsbTargetPipeReadSynchronously(pipe, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                                   &descriptor, &transferred)
                               : WdfUsbTargetPipeWriteSynchronously(pipe, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                                    &descriptor, &transferred);
  // A failed transfer reports 0 even if some bytes had moved. Writers may pass null when they need
  // only the status.
  if (bytes != nullptr) *bytes = NT_SUCCESS(status) ? transferred : 0;
  return status;
}

}  // namespace

// Reads a fixed two bytes, so the buffer must have room for both; no length is passed in to check
// it against.
NTSTATUS SerialUSB_GetInputSignalConfig(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes) {
  return SerialSignalRead(extension, REG_INPUT_SIGNAL_CONFIG, CHIP_TYPE_ENHANCED, buffer, 2, bytes);
}

NTSTATUS SerialUSB_GetInputSignalData(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes) {
  return SerialSignalRead(extension, REG_INPUT_SIGNAL_DATA, CHIP_TYPE_ENHANCED, buffer, 2, bytes);
}

NTSTATUS SerialUSB_SetInputSignalConfig(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_INPUT_SIGNAL_CONFIG, CHIP_TYPE_ENHANCED, value);
}

NTSTATUS SerialUSB_SetInputSignalData(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_INPUT_SIGNAL_DATA, CHIP_TYPE_ENHANCED, value);
}

// Here the caller chooses the length, and CHIP_TYPE_NONE is the lowest type asked for, unlike the
// input signal registers, which start at CHIP_TYPE_ENHANCED.
NTSTATUS SerialUSB_GP23GetConfig(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length,
                                 PULONG bytes) {
  return SerialSignalRead(extension, REG_GP23_CONFIG, CHIP_TYPE_NONE, buffer, length, bytes);
}

NTSTATUS SerialUSB_GP23GetData(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes) {
  return SerialSignalRead(extension, REG_GP23_DATA, CHIP_TYPE_NONE, buffer, length, bytes);
}

NTSTATUS SerialUSB_GP23SetConfig(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_GP23_CONFIG, CHIP_TYPE_NONE, value);
}

NTSTATUS SerialUSB_GP23SetData(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_GP23_DATA, CHIP_TYPE_NONE, value);
}

// Both CB registers are read as a single byte and need CHIP_TYPE_EXTENDED; an older type gets
// STATUS_NOT_SUPPORTED and a count of 0.
NTSTATUS SerialUSB_GetCB1(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes) {
  return SerialSignalRead(extension, REG_CB1, CHIP_TYPE_EXTENDED, buffer, 1, bytes);
}

NTSTATUS SerialUSB_GetCB2(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes) {
  return SerialSignalRead(extension, REG_CB2, CHIP_TYPE_EXTENDED, buffer, 1, bytes);
}

NTSTATUS SerialUSB_SetCB1(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_CB1, CHIP_TYPE_EXTENDED, value);
}

NTSTATUS SerialUSB_SetCB2(PSERIAL_DEVICE_EXTENSION extension, USHORT value) {
  return SerialSignalWrite(extension, REG_CB2, CHIP_TYPE_EXTENDED, value);
}

// The buffer holds two words, the address and then the value: 34 12 78 56 writes 0x5678 to address
// 0x1234. The address is used as given, without SerialRegWriteAddress, so the caller supplies it
// in its final form. Four readable bytes are required.
NTSTATUS SerialUSB_SendEncap(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  return SerialUSB_WriteRegister(extension, SerialWordAt(buffer, 0), SerialWordAt(buffer, 1));
}

NTSTATUS SerialUSB_GetEncap(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes) {
  if (buffer == nullptr) {
    *bytes = 0;
    return STATUS_NO_MEMORY;
  }
  // The buffer serves both ways: its first word is the address, taken before the transfer starts,
  // and the answer then overwrites it. It must hold at least two bytes even when length is
  // smaller, and a caller who needs the address again must keep a copy.
  return SerialVendorRead(extension, SerialWordAt(buffer, 0), buffer, length, bytes);
}

NTSTATUS SerialUSB_SetFeature(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // Two bytes are taken from the caller and sent as the data stage in the same order. A local
  // array is enough: the synchronous path ends before this returns, and the asynchronous one
  // copies the data into the request.
  UCHAR data[2] = {static_cast<const UCHAR*>(buffer)[0], static_cast<const UCHAR*>(buffer)[1]};
  return SerialClassRequest(extension, SERIAL_CDC_SET_COMM_FEATURE, SERIAL_CDC_ABSTRACT_STATE, data,
                            sizeof(data));
}

NTSTATUS SerialUSB_SendCtrlState(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer) {
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  // The line state travels in the setup packet's value, so there is no data stage. Bytes 03 00
  // give 0x0003, which raises both DTR and RTS.
  return SerialClassRequest(extension, SERIAL_CDC_SET_CONTROL_LINE_STATE, SerialWordAt(buffer, 0), nullptr,
                            0);
}

// Waits until the device has something to report, so a quiet device can hold the calling thread
// for long.
NTSTATUS SerialUSB_ReadInterrupt(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length,
                                 PULONG bytes) {
  *bytes = 0;
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  return SerialPipeTransfer(extension->InterruptPipe, true, buffer, length, bytes);
}

NTSTATUS SerialUSB_WriteBulk(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length) {
  // An empty write is refused here rather than sent as a zero-length packet.
  if (buffer == nullptr || length == 0) return STATUS_INVALID_PARAMETER;
  return SerialPipeTransfer(extension->BulkOutPipe, false, buffer, length, nullptr);
}

// A short packet ends the read early, so bytes can be less than length on success; use the count,
// not the size asked for.
NTSTATUS SerialUSB_ReadBulk(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes) {
  *bytes = 0;
  if (buffer == nullptr) return STATUS_NO_MEMORY;
  return SerialPipeTransfer(extension->BulkInPipe, true, buffer, length, bytes);
}
