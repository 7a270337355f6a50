// The vendor controls: descriptors, raw register access, pass-through transfers, EEPROM, the
// general-purpose pins, the CB and input-signal registers, and identification of the chip and the
// driver.  Each runs at PASSIVE_LEVEL in the I/O-control callback, waits for the chip and keeps no
// state of its own.
//
// Buffers are buffered: one system buffer as long as the longer of the two lengths, holding the
// caller's input on entry; its first Information bytes go back as output.  Controls marked shared
// below read their input through the output buffer.
#include "ioctl/ioctl.h"
#include "usb/usb.h"

namespace {

struct SERIAL_VENDOR_CALL {
  PSERIAL_DEVICE_EXTENSION Extension;
  PREQUEST_CONTEXT Context;
  PUCHAR Buffer;  // the system buffer, as retrieved for the table's minimum (output first)
  size_t InputLength;
  size_t OutputLength;
};

typedef NTSTATUS (*PSERIAL_VENDOR_HANDLER)(const SERIAL_VENDOR_CALL& call);

// What a control needs besides its buffers.
enum : ULONG {
  kVendorNoFlags = 0,
  kVendorRefreshPins = 0x1,   // DCR[1] is read back from the chip before the buffers are taken
  kVendorAddressFirst = 0x2,  // the buffer must hold a 2-byte address (the longer length >= 2)
};

struct SerialVendorEntry {
  ULONG Code;
  ULONG InputMinimum;   // 0: the input buffer is not retrieved
  ULONG OutputMinimum;  // 0: the output buffer is not retrieved
  ULONG Flags;
  PSERIAL_VENDOR_HANDLER Handler;
};

// An error status (severity 3), as opposed to success, information or a warning such as
// STATUS_BUFFER_OVERFLOW, whose output still reaches the caller.
constexpr bool SerialIsError(NTSTATUS status) {
  return ((ULONG)status >> 30) == 3;
}

USHORT SerialVendorWord(const SERIAL_VENDOR_CALL& call) {
  return (USHORT)(call.Buffer[0] | (call.Buffer[1] << 8));
}

// A receiving operation: Information is the count it reports.
NTSTATUS SerialVendorBytes(const SERIAL_VENDOR_CALL& call, NTSTATUS status, ULONG bytes) {
  call.Context->Information = bytes;
  return status;
}

// A one-byte answer.
NTSTATUS SerialVendorByte(const SERIAL_VENDOR_CALL& call, UCHAR value) {
  call.Buffer[0] = value;
  call.Context->Information = 1;
  return STATUS_SUCCESS;
}

// ---- Descriptors --------------------------------------------------------------------------------
NTSTATUS SerialVendorDeviceDescriptor(const SERIAL_VENDOR_CALL& call) {
  USB_DEVICE_DESCRIPTOR descriptor;
  WdfUsbTargetDeviceGetDeviceDescriptor(call.Extension->UsbDevice, &descriptor);
  memcpy(call.Buffer, &descriptor, sizeof(descriptor));
  call.Context->Information = sizeof(descriptor);
  return STATUS_SUCCESS;
}

NTSTATUS SerialVendorConfigDescriptor(const SERIAL_VENDOR_CALL& call) {
  // The framework takes a 16-bit size.  A longer buffer offers the largest size there is (every
  // descriptor set fits it) rather than its length modulo 65536, which would refuse a buffer of
  // 64 KiB as too small.
  USHORT size = (USHORT)(call.OutputLength > 0xFFFF ? 0xFFFF : call.OutputLength);
  const NTSTATUS status =
      WdfUsbTargetDeviceRetrieveConfigDescriptor(call.Extension->UsbDevice, call.Buffer, &size);
  // The set's length on success, the length needed when the buffer is too short.
  call.Context->Information = size;
  return status;
}

NTSTATUS SerialVendorStringDescriptor(const SERIAL_VENDOR_CALL& call) {
  const UCHAR index = call.Buffer[0];  // shared: the string's index is the first input byte
  const size_t capacity = call.OutputLength / 2;
  USHORT characters = (USHORT)(capacity > 0xFFFF ? 0xFFFF : capacity);
  const NTSTATUS status =
      WdfUsbTargetDeviceQueryString(call.Extension->UsbDevice, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                    reinterpret_cast<PUSHORT>(call.Buffer), &characters, index, 0x0409);
  // A string longer than the buffer comes truncated with STATUS_BUFFER_OVERFLOW; what was placed
  // is reported either way.
  call.Context->Information = SerialIsError(status) ? 0 : 2 * (ULONG)characters;
  return status;
}

// ---- Chip operations ------------------------------------------------------------------------------
// Operations that send the caller's buffer (raw register write, class requests) and report no
// bytes.
template <NTSTATUS (*Send)(PSERIAL_DEVICE_EXTENSION, PVOID)>
NTSTATUS SerialVendorSend(const SERIAL_VENDOR_CALL& call) {
  return Send(call.Extension, call.Buffer);
}

// Reads of a fixed size into the buffer: Information is the count the read reports.
template <NTSTATUS (*Read)(PSERIAL_DEVICE_EXTENSION, PVOID, PULONG)>
NTSTATUS SerialVendorRead(const SERIAL_VENDOR_CALL& call) {
  ULONG bytes = 0;
  const NTSTATUS status = Read(call.Extension, call.Buffer, &bytes);
  return SerialVendorBytes(call, status, bytes);
}

// Reads of the output length.
template <NTSTATUS (*Read)(PSERIAL_DEVICE_EXTENSION, PVOID, ULONG, PULONG)>
NTSTATUS SerialVendorReadLength(const SERIAL_VENDOR_CALL& call) {
  ULONG bytes = 0;
  const NTSTATUS status = Read(call.Extension, call.Buffer, (ULONG)call.OutputLength, &bytes);
  return SerialVendorBytes(call, status, bytes);
}

// Register writes of the first word.  The input-signal and pin-register writes report 2 bytes,
// also when the generation refuses them.
template <NTSTATUS (*Write)(PSERIAL_DEVICE_EXTENSION, USHORT)>
NTSTATUS SerialVendorWriteWord(const SERIAL_VENDOR_CALL& call) {
  call.Context->Information = sizeof(USHORT);
  return Write(call.Extension, SerialVendorWord(call));
}

// The CB writes take their input with a minimum of 1 and test for the 16-bit value themselves,
// before the generation test of the register write; they report no bytes.
template <NTSTATUS (*Write)(PSERIAL_DEVICE_EXTENSION, USHORT)>
NTSTATUS SerialVendorWriteCb(const SERIAL_VENDOR_CALL& call) {
  if (call.InputLength < sizeof(USHORT)) return STATUS_BUFFER_TOO_SMALL;
  return Write(call.Extension, SerialVendorWord(call));
}

NTSTATUS SerialVendorWriteBulk(const SERIAL_VENDOR_CALL& call) {
  return SerialUSB_WriteBulk(call.Extension, call.Buffer, (ULONG)call.InputLength);
}

// ---- EEPROM ---------------------------------------------------------------------------------------
NTSTATUS SerialVendorEepromWrite(const SERIAL_VENDOR_CALL& call) {
  return SerialUSB_EEPROM_Write(call.Extension, call.Buffer, (ULONG)call.InputLength);
}

// Shared: the start address is the first input word; the bytes read replace it.
NTSTATUS SerialVendorEepromRead(const SERIAL_VENDOR_CALL& call) {
  ULONG bytes = 0;
  const NTSTATUS status =
      SerialUSB_EEPROM_ReadData(call.Extension, call.Buffer, (ULONG)call.OutputLength, &bytes);
  return SerialVendorBytes(call, status, bytes);
}

// ---- Miscellaneous --------------------------------------------------------------------------------
NTSTATUS SerialVendorNothing(const SERIAL_VENDOR_CALL& call) {
  UNREFERENCED_PARAMETER(call);
  return STATUS_SUCCESS;
}

// The control names no registry key or value to remove, so there is nothing it could delete: it is
// refused as a request without a name, and the registry is not touched.
NTSTATUS SerialVendorDeleteReg(const SERIAL_VENDOR_CALL& call) {
  UNREFERENCED_PARAMETER(call);
  return STATUS_OBJECT_NAME_INVALID;
}

// ---- General-purpose pins 0 and 1 (DCR[1]) ----------------------------------------------------------
// The pin update: the input byte, taken as signed, switches the control's bit on when non-zero;
// the other bits keep the values just read back from the chip.  The write's outcome is not
// reported.
template <UCHAR Bit>
NTSTATUS SerialVendorPinUpdate(const SERIAL_VENDOR_CALL& call) {
  const bool on = (CHAR)call.Buffer[0] != 0;
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  SerialUSB_GetDCR(extension, REG_DCR1);
  if (on) {
    extension->DCR[1] |= Bit;
  } else {
    extension->DCR[1] &= (UCHAR)~Bit;
  }
  SerialUSB_SetDCR(extension, REG_DCR1);
  return STATUS_SUCCESS;
}

// A pin's value bit; DCR[1] was read back before the buffer was taken (kVendorRefreshPins).
template <UCHAR Bit>
NTSTATUS SerialVendorPinValue(const SERIAL_VENDOR_CALL& call) {
  return SerialVendorByte(call, (call.Extension->DCR[1] & Bit) ? 1 : 0);
}

// ---- Identification -------------------------------------------------------------------------------
NTSTATUS SerialVendorIcType(const SERIAL_VENDOR_CALL& call) {
  return SerialVendorByte(call, (UCHAR)(call.Extension->ChipType & 0xFF));
}

NTSTATUS SerialVendorDriverVersion(const SERIAL_VENDOR_CALL& call) {
  return SerialVendorByte(call, 1);
}

// The vendor controls served; every other code of the range is refused.  Output minimums of
// controls that read input through the output buffer (shared) cover that input as well.
constexpr SerialVendorEntry kSerialVendorIoctls[] = {
    {IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, 0, sizeof(USB_DEVICE_DESCRIPTOR), kVendorNoFlags,
     SerialVendorDeviceDescriptor},
    {IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, 0, 1, kVendorNoFlags, SerialVendorConfigDescriptor},
    {IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, 0, 1, kVendorNoFlags, SerialVendorStringDescriptor},  // shared
    {IOCTL_VORTCOM_SEND_ENCAP, 4, 0, kVendorNoFlags, SerialVendorSend<SerialUSB_SendEncap>},
    {IOCTL_VORTCOM_GET_ENCAP, 0, 1, kVendorAddressFirst,
     SerialVendorReadLength<SerialUSB_GetEncap>},  // shared
    {IOCTL_VORTCOM_READ_INTERRUPT, 0, 1, kVendorNoFlags, SerialVendorReadLength<SerialUSB_ReadInterrupt>},
    {IOCTL_VORTCOM_WRITE_BULK, 1, 0, kVendorNoFlags, SerialVendorWriteBulk},
    {IOCTL_VORTCOM_READ_BULK, 0, 1, kVendorNoFlags, SerialVendorReadLength<SerialUSB_ReadBulk>},
    {IOCTL_VORTCOM_SEND_CTRL_STATE, 2, 0, kVendorNoFlags, SerialVendorSend<SerialUSB_SendCtrlState>},
    {IOCTL_VORTCOM_SET_FEATURE, 2, 0, kVendorNoFlags, SerialVendorSend<SerialUSB_SetFeature>},
    {IOCTL_VORTCOM_EEPROM_WRITE, 1, 0, kVendorNoFlags, SerialVendorEepromWrite},
    {IOCTL_VORTCOM_EEPROM_READ, 0, 1, kVendorAddressFirst, SerialVendorEepromRead},  // shared
    {IOCTL_VORTCOM_NO_OPERATION, 0, 0, kVendorNoFlags, SerialVendorNothing},
    {IOCTL_VORTCOM_DELETE_REG, 0, 0, kVendorNoFlags, SerialVendorDeleteReg},
    {IOCTL_VORTCOM_GP0_OUTPUT_ENABLE, 1, 0, kVendorNoFlags, SerialVendorPinUpdate<0x10>},
    {IOCTL_VORTCOM_GP1_OUTPUT_ENABLE, 1, 0, kVendorNoFlags, SerialVendorPinUpdate<0x20>},
    {IOCTL_VORTCOM_GP0_SET_VALUE, 1, 0, kVendorNoFlags, SerialVendorPinUpdate<0x40>},
    {IOCTL_VORTCOM_GP1_SET_VALUE, 1, 0, kVendorNoFlags, SerialVendorPinUpdate<0x80>},
    {IOCTL_VORTCOM_GP0_GET_VALUE, 0, 1, kVendorRefreshPins, SerialVendorPinValue<0x40>},
    {IOCTL_VORTCOM_GP1_GET_VALUE, 0, 1, kVendorRefreshPins, SerialVendorPinValue<0x80>},
    {IOCTL_VORTCOM_GET_IC_TYPE, 0, 1, kVendorNoFlags, SerialVendorIcType},
    {IOCTL_VORTCOM_GET_CB1, 0, 1, kVendorNoFlags, SerialVendorRead<SerialUSB_GetCB1>},
    {IOCTL_VORTCOM_SET_CB1, 1, 0, kVendorNoFlags, SerialVendorWriteCb<SerialUSB_SetCB1>},
    {IOCTL_VORTCOM_GET_CB2, 0, 1, kVendorNoFlags, SerialVendorRead<SerialUSB_GetCB2>},
    {IOCTL_VORTCOM_SET_CB2, 1, 0, kVendorNoFlags, SerialVendorWriteCb<SerialUSB_SetCB2>},
    {IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG, 2, 0, kVendorNoFlags,
     SerialVendorWriteWord<SerialUSB_SetInputSignalConfig>},
    {IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, 0, 2, kVendorNoFlags,
     SerialVendorRead<SerialUSB_GetInputSignalConfig>},
    {IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, 0, 2, kVendorNoFlags,
     SerialVendorWriteWord<SerialUSB_SetInputSignalData>},  // shared
    {IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA, 0, 2, kVendorNoFlags,
     SerialVendorRead<SerialUSB_GetInputSignalData>},
    {IOCTL_VORTCOM_GP23_SET_CONFIG, 2, 0, kVendorNoFlags, SerialVendorWriteWord<SerialUSB_GP23SetConfig>},
    {IOCTL_VORTCOM_GP23_GET_CONFIG, 0, 1, kVendorNoFlags, SerialVendorReadLength<SerialUSB_GP23GetConfig>},
    {IOCTL_VORTCOM_GP23_SET_DATA, 2, 0, kVendorNoFlags, SerialVendorWriteWord<SerialUSB_GP23SetData>},
    {IOCTL_VORTCOM_GP23_GET_DATA, 0, 1, kVendorNoFlags, SerialVendorReadLength<SerialUSB_GP23GetData>},
    {IOCTL_VORTCOM_GET_DRIVER_VERSION, 0, 1, kVendorNoFlags, SerialVendorDriverVersion},
};

const SerialVendorEntry* SerialFindVendorIoctl(ULONG code) {
  for (const SerialVendorEntry& entry : kSerialVendorIoctls) {
    if (entry.Code == code) return &entry;
  }
  return nullptr;
}

}  // namespace

NTSTATUS SerialVendorIoControl(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request,
                               size_t output_buffer_length, size_t input_buffer_length,
                               ULONG io_control_code) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->Information = 0;
  const SerialVendorEntry* entry = SerialFindVendorIoctl(io_control_code);
  if (entry == nullptr) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_IOCTL, "unknown vendor control %x", io_control_code);
    return STATUS_INVALID_PARAMETER;
  }

  // The pin getters read DCR[1] back even when their buffer is then refused.
  if (entry->Flags & kVendorRefreshPins) SerialUSB_GetDCR(extension, REG_DCR1);

  SERIAL_VENDOR_CALL call = {extension, context, nullptr, input_buffer_length, output_buffer_length};
  PVOID buffer = nullptr;
  if (entry->InputMinimum != 0) {
    const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, entry->InputMinimum, &buffer, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  if (entry->OutputMinimum != 0) {
    const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, entry->OutputMinimum, &buffer, nullptr);
    if (!NT_SUCCESS(status)) return status;
  }
  call.Buffer = static_cast<PUCHAR>(buffer);
  if ((entry->Flags & kVendorAddressFirst) && (input_buffer_length < 2 && output_buffer_length < 2)) {
    return STATUS_BUFFER_TOO_SMALL;
  }

  const NTSTATUS status = entry->Handler(call);
  // Output never claims more than the caller's output buffer holds (the set controls that report
  // 2 bytes may have none): the I/O manager copies Information bytes into it.
  if (!SerialIsError(status) && context->Information > output_buffer_length) {
    context->Information = output_buffer_length;
  }
  return status;
}
