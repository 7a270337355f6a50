// The settings controls: baud rate, line control, time-outs, special characters, handflow, the
// receive queue size and status insertion.  Chip requests these send are not confirmed: a setting
// whose request fails is kept and the control still succeeds.
#include "driver/spin_lock.h"
#include "ioctl/controls.h"
#include "modem/modem.h"
#include "receive/receive.h"
#include "usb/usb.h"

// ---- Baud rate ------------------------------------------------------------------------------------
NTSTATUS SerialIoctlSetBaudRate(const SERIAL_IOCTL_CALL& call) {
  const ULONG rate = static_cast<const SERIAL_BAUD_RATE*>(call.Input)->BaudRate;
  if (rate == 0) return STATUS_SUCCESS;
  // The line coding's failure is not reported.
  SerialUSB_SetBaud(call.Extension, rate);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetBaudRate(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, SERIAL_BAUD_RATE{call.Extension->CurrentBaud});
}

// ---- Receive queue size ---------------------------------------------------------------------------
NTSTATUS SerialIoctlSetQueueSize(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const ULONG in_size = static_cast<const SERIAL_QUEUE_SIZE*>(call.Input)->InSize;
  if (in_size <= extension->RxBufferSize) return STATUS_SUCCESS;  // OutSize is not used

  PVOID new_buffer = nullptr;
  try {
    new_buffer = ExAllocatePoolWithQuotaTag(NonPagedPool, in_size, SERIAL_POOL_TAG);
  } catch (const KERNEL_EXCEPTION& exception) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_IOCTL, "queue size %u: no memory", in_size);
    return exception.Status;
  }
  // The move to the new buffer is serialised with reads: the read start routine makes it.
  call.Context->SystemBuffer = call.Input;  // the read start routine takes the size from here
  call.Context->NewBuffer = new_buffer;
  SerialStartOrForward(extension, call.Request, extension->ReadQueue, &extension->CurrentReadRequest,
                       SerialStartRead);
  return STATUS_PENDING;
}

// ---- Line control ---------------------------------------------------------------------------------
namespace {

struct SerialLineFields {
  UCHAR DataCode;
  UCHAR DataMask;
  UCHAR ParityBits;
  UCHAR StopBits;
  ULONG WmiParity;
};

// The line byte's fields for a request, checked in the order word length, parity, stop bits.
bool SerialCheckLineControl(const SERIAL_LINE_CONTROL& line, SerialLineFields* fields) {
  if (line.WordLength < 5 || line.WordLength > 8) return false;
  fields->DataCode = (UCHAR)(line.WordLength - 5);
  fields->DataMask = (UCHAR)(0xFF >> (8 - line.WordLength));

  struct ParityRow {
    UCHAR Bits;
    ULONG Wmi;
  };
  static constexpr ParityRow kParity[] = {
      {0x00, SERIAL_WMI_PARITY_NONE},   // NO_PARITY
      {0x08, SERIAL_WMI_PARITY_ODD},    // ODD_PARITY
      {0x18, SERIAL_WMI_PARITY_EVEN},   // EVEN_PARITY
      {0x28, SERIAL_WMI_PARITY_MARK},   // MARK_PARITY
      {0x38, SERIAL_WMI_PARITY_SPACE},  // SPACE_PARITY
  };
  if (line.Parity > SPACE_PARITY) return false;
  fields->ParityBits = kParity[line.Parity].Bits;
  fields->WmiParity = kParity[line.Parity].Wmi;

  switch (line.StopBits) {
    case STOP_BIT_1:
      fields->StopBits = 0x00;
      return true;
    case STOP_BITS_1_5:  // only with 5 data bits
      fields->StopBits = 0x04;
      return line.WordLength == 5;
    case STOP_BITS_2:  // not with 5 data bits
      fields->StopBits = 0x04;
      return line.WordLength != 5;
    default:
      return false;
  }
}

}  // namespace

NTSTATUS SerialIoctlSetLineControl(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const SERIAL_LINE_CONTROL line = *static_cast<const SERIAL_LINE_CONTROL*>(call.Input);
  SerialLineFields fields{};
  // A refused request changes nothing, the management copy of the settings included.
  if (!SerialCheckLineControl(line, &fields)) return STATUS_INVALID_PARAMETER;

  extension->LastLineControl = line;
  {
    // The management copy under the lock its queries take, so that one sees the whole change.
    SpinLockGuard lock(&extension->ControlLock);
    extension->WmiCommData.BitsPerByte = line.WordLength;
    extension->WmiCommData.Parity = fields.WmiParity;
    extension->WmiCommData.StopBits = line.StopBits;
    extension->LineControl =
        (UCHAR)((extension->LineControl & 0x40) | fields.StopBits | fields.ParityBits | fields.DataCode);
    extension->DataBitsMask = fields.DataMask;
  }
  // The line coding's failure is not reported.
  SerialUSB_SetLineControl(extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetLineControl(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  SpinLockGuard lock(&extension->ControlLock);
  memset(call.Output, 0, call.OutputLength);
  auto* line = static_cast<SERIAL_LINE_CONTROL*>(call.Output);
  const UCHAR line_control = extension->LineControl;
  line->WordLength = (UCHAR)(5 + (line_control & 0x03));
  switch (line_control & 0x38) {
    case 0x00:
      line->Parity = NO_PARITY;
      break;
    case 0x08:
      line->Parity = ODD_PARITY;
      break;
    case 0x18:
      line->Parity = EVEN_PARITY;
      break;
    case 0x28:
      line->Parity = MARK_PARITY;
      break;
    case 0x38:
      line->Parity = SPACE_PARITY;
      break;
    default:
      break;  // left 0
  }
  if (line_control & 0x04) {
    line->StopBits = line->WordLength == 5 ? STOP_BITS_1_5 : STOP_BITS_2;
  } else {
    line->StopBits = STOP_BIT_1;
  }
  call.Context->Information = sizeof(SERIAL_LINE_CONTROL);
  return STATUS_SUCCESS;
}

// ---- Time-outs ------------------------------------------------------------------------------------
NTSTATUS SerialIoctlSetTimeouts(const SERIAL_IOCTL_CALL& call) {
  const SERIAL_TIMEOUTS timeouts = *static_cast<const SERIAL_TIMEOUTS*>(call.Input);
  if (timeouts.ReadIntervalTimeout == 0xFFFFFFFF && timeouts.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
      timeouts.ReadTotalTimeoutConstant == 0xFFFFFFFF) {
    return STATUS_INVALID_PARAMETER;
  }
  // Under the lock so that a read starting from a completion sees all five values or none.
  SpinLockGuard lock(&call.Extension->ControlLock);
  call.Extension->Timeouts = timeouts;
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetTimeouts(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, call.Extension->Timeouts);
}

// ---- Special characters ---------------------------------------------------------------------------
NTSTATUS SerialIoctlSetChars(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const SERIAL_CHARS chars = *static_cast<const SERIAL_CHARS*>(call.Input);
  SpinLockGuard lock(&extension->ControlLock);
  const UCHAR escape = extension->LsrMstEscape;
  if (escape != 0 && (escape == chars.XonChar || escape == chars.XoffChar)) return STATUS_INVALID_PARAMETER;
  extension->WmiCommData.XonCharacter = chars.XonChar;
  extension->WmiCommData.XoffCharacter = chars.XoffChar;
  // Stores the six characters; from generation 2 on it also programs the chip's XON and XOFF
  // characters, sent without waiting since the lock is held.
  SerialUSB_SetXonXoffSymbol(extension, &chars);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetChars(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, call.Extension->SpecialChars);
}

// ---- Handflow -------------------------------------------------------------------------------------
BOOLEAN SerialHandFlowLimitsFit(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_HANDFLOW& handflow) {
  const ULONG size = extension->RxBufferSize;
  return handflow.XonLimit >= 0 && (ULONG)handflow.XonLimit <= size && handflow.XoffLimit >= 0 &&
         (ULONG)handflow.XoffLimit <= size;
}

NTSTATUS SerialIoctlSetHandflow(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const SERIAL_HANDFLOW handflow = *static_cast<const SERIAL_HANDFLOW*>(call.Input);
  if (handflow.ControlHandShake & SERIAL_CONTROL_INVALID) return STATUS_INVALID_PARAMETER;
  if (handflow.FlowReplace & SERIAL_FLOW_INVALID) return STATUS_INVALID_PARAMETER;
  if ((handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK) return STATUS_INVALID_PARAMETER;
  if (!SerialHandFlowLimitsFit(extension, handflow)) return STATUS_INVALID_PARAMETER;
  if (extension->LsrMstEscape != 0 && (handflow.FlowReplace & SERIAL_ERROR_CHAR)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Sends line-state and register requests and waits for them: no lock here.
  SerialApplyHandFlow(extension, &handflow);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetHandflow(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, call.Extension->HandFlow);
}

// ---- Status insertion -----------------------------------------------------------------------------
NTSTATUS SerialIoctlLsrMstInsert(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const UCHAR escape = *static_cast<const UCHAR*>(call.Input);
  SpinLockGuard lock(&extension->ControlLock);
  if (escape != 0 &&
      (escape == extension->SpecialChars.XoffChar || escape == extension->SpecialChars.XonChar ||
       (extension->HandFlow.FlowReplace & SERIAL_ERROR_CHAR))) {
    return STATUS_INVALID_PARAMETER;
  }
  extension->LsrMstEscape = escape;  // 0 switches insertion off
  return STATUS_SUCCESS;
}
