// The controls handed to the request engine (immediate character, XOFF counter, wait mask,
// wait-on-mask, purge), the communication status, the properties and the statistics.
#include "driver/spin_lock.h"
#include "ioctl/controls.h"
#include "modem/modem.h"
#include "transmit/transmit.h"

// ---- Immediate character and XOFF counter ---------------------------------------------------------
// The immediate character has its own slot and no queue: while one is pending a second is refused.
// The request does not pass SerialStartOrForward, so what that records for the accounting, for the
// queue-stop callback and for the cancel callbacks (control code, owning device) is recorded here.
NTSTATUS SerialIoctlImmediateChar(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  PREQUEST_CONTEXT context = call.Context;
  {
    SpinLockGuard lock(&extension->ControlLock);
    if (extension->CurrentImmediateRequest != nullptr) return STATUS_INVALID_PARAMETER;
    context->SystemBuffer = call.Input;
    context->IoControlCode = IOCTL_SERIAL_IMMEDIATE_CHAR;
    context->DeviceExtension = extension;
    extension->CurrentImmediateRequest = call.Request;
    extension->TxBytesQueued += SerialTransmitShare(context);
  }
  SerialStartImmediate(extension);
  return STATUS_PENDING;
}

// The XOFF counter travels through the write queue like a one-byte write (its XoffChar), then
// counts received bytes in its own slot.
NTSTATUS SerialIoctlXoffCounter(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const auto* counter = static_cast<const SERIAL_XOFF_COUNTER*>(call.Input);
  if (counter->Counter <= 0) return STATUS_INVALID_PARAMETER;
  call.Context->SystemBuffer = call.Input;
  SerialStartOrForward(extension, call.Request, extension->WriteQueue, &extension->CurrentWriteRequest,
                       SerialStartWrite);
  return STATUS_PENDING;
}

// ---- Wait mask, wait-on-mask, purge ---------------------------------------------------------------
NTSTATUS SerialIoctlGetWaitMask(const SERIAL_IOCTL_CALL& call) {
  return SerialReturnValue(call, call.Extension->IsrWaitMask);
}

namespace {

// Setting the mask and waiting on it are served one at a time, in order, by the mask slot.
NTSTATUS SerialHandToMaskSlot(const SERIAL_IOCTL_CALL& call, PVOID buffer) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  call.Context->SystemBuffer = buffer;
  SerialStartOrForward(extension, call.Request, extension->MaskQueue, &extension->CurrentMaskRequest,
                       SerialStartMask);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS SerialIoctlSetWaitMask(const SERIAL_IOCTL_CALL& call) {
  if (*static_cast<const ULONG*>(call.Input) & 0xFFFFE000) return STATUS_INVALID_PARAMETER;
  return SerialHandToMaskSlot(call, call.Input);
}

NTSTATUS SerialIoctlWaitOnMask(const SERIAL_IOCTL_CALL& call) {
  return SerialHandToMaskSlot(call, call.Output);
}

NTSTATUS SerialIoctlPurge(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const ULONG mask = *static_cast<const ULONG*>(call.Input);
  const ULONG all = SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR;
  if (mask == 0 || (mask & ~all) != 0) return STATUS_INVALID_PARAMETER;
  call.Context->SystemBuffer = call.Input;
  SerialStartOrForward(extension, call.Request, extension->PurgeQueue, &extension->CurrentPurgeRequest,
                       SerialStartPurge);
  return STATUS_PENDING;
}

// ---- Communication status -------------------------------------------------------------------------
NTSTATUS SerialIoctlGetCommStatus(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  auto* status = static_cast<SERIAL_STATUS*>(call.Output);
  SpinLockGuard lock(&extension->ControlLock);

  status->Errors = extension->LineErrors;
  extension->LineErrors = 0;  // reading the errors also ends an error abort

  struct HoldRow {
    ULONG Hold;
    ULONG Reason;
  };
  static constexpr HoldRow kTransmitHolds[] = {
      {TX_HOLD_CTS, SERIAL_TX_WAITING_FOR_CTS},    {TX_HOLD_DSR, SERIAL_TX_WAITING_FOR_DSR},
      {TX_HOLD_DCD, SERIAL_TX_WAITING_FOR_DCD},    {TX_HOLD_XOFF, SERIAL_TX_WAITING_FOR_XON},
      {TX_HOLD_BREAK, SERIAL_TX_WAITING_ON_BREAK},
  };
  // DTR and RTS receive holds are not reported.
  static constexpr HoldRow kReceiveHolds[] = {
      {RX_HOLD_DSR, SERIAL_RX_WAITING_FOR_DSR},
      {RX_HOLD_XOFF, SERIAL_TX_WAITING_XOFF_SENT},
  };
  status->HoldReasons = 0;
  for (const HoldRow& row : kTransmitHolds) {
    if (extension->TXHolding & row.Hold) status->HoldReasons |= row.Reason;
  }
  for (const HoldRow& row : kReceiveHolds) {
    if (extension->RXHolding & row.Hold) status->HoldReasons |= row.Reason;
  }

  status->AmountInInQueue = extension->RxBytesBuffered;
  // Bytes of the current write already sent are no longer waiting.
  ULONG out_queue = extension->TxBytesQueued;
  if (extension->WriteRemaining != 0 && extension->CurrentWriteRequest != nullptr) {
    const ULONG length = SerialGetRequestContext(extension->CurrentWriteRequest)->Length;
    const ULONG sent = length > extension->WriteRemaining ? length - extension->WriteRemaining : 0;
    out_queue = out_queue > sent ? out_queue - sent : 0;
  }
  status->AmountInOutQueue = out_queue;
  status->EofReceived = FALSE;
  status->WaitForImmediate = extension->ImmediateInProgress;
  call.Context->Information = sizeof(SERIAL_STATUS);
  return STATUS_SUCCESS;
}

// ---- Properties -----------------------------------------------------------------------------------
VOID SerialFillProperties(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_COMMPROP properties) {
  memset(properties, 0, sizeof(SERIAL_COMMPROP));
  properties->PacketLength = sizeof(SERIAL_COMMPROP);
  properties->PacketVersion = 2;
  properties->ServiceMask = SERIAL_SP_SERIALCOMM;
  properties->MaxBaud = SERIAL_BAUD_USER;
  properties->ProvSubType = SERIAL_SP_RS232;
  properties->ProvCapabilities = SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD |
                                 SERIAL_PCF_PARITY_CHECK | SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR |
                                 SERIAL_PCF_TOTALTIMEOUTS | SERIAL_PCF_INTTIMEOUTS;
  properties->SettableParams = SERIAL_SP_PARITY | SERIAL_SP_BAUD | SERIAL_SP_DATABITS | SERIAL_SP_STOPBITS |
                               SERIAL_SP_HANDSHAKING | SERIAL_SP_PARITY_CHECK | SERIAL_SP_CARRIER_DETECT;
  properties->SettableBaud = extension->SupportedBauds;
  properties->SettableData = SERIAL_DATABITS_5 | SERIAL_DATABITS_6 | SERIAL_DATABITS_7 | SERIAL_DATABITS_8;
  properties->SettableStopParity = SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 |
                                   SERIAL_PARITY_NONE | SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN |
                                   SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE;
  properties->CurrentRxQueue = extension->RxBufferSize;
}

NTSTATUS SerialIoctlGetProperties(const SERIAL_IOCTL_CALL& call) {
  SerialFillProperties(call.Extension, static_cast<SERIAL_COMMPROP*>(call.Output));
  call.Context->Information = sizeof(SERIAL_COMMPROP);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlConfigSize(const SERIAL_IOCTL_CALL& call) {
  return SerialReturnValue(call, (ULONG)0);
}

// ---- Statistics -----------------------------------------------------------------------------------
// Under the lock the counters are incremented under, so that a copy is one moment's.
NTSTATUS SerialIoctlGetStats(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, call.Extension->PerfStats);
}

NTSTATUS SerialIoctlClearStats(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  memset(&call.Extension->PerfStats, 0, sizeof(call.Extension->PerfStats));
  memset(&call.Extension->WmiPerfData, 0, sizeof(call.Extension->WmiPerfData));
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlNothing(const SERIAL_IOCTL_CALL& call) {
  UNREFERENCED_PARAMETER(call);
  return STATUS_SUCCESS;
}
