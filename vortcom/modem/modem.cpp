// Modem status, line errors and wait-on-mask: the interrupt pipe's status notifications, the
// modem-status image and its events, line-error counting and insertion into the receive stream,
// the error abort, and the wait-on-mask machinery.
//
// Every event field (IsrWaitMask, RaisedEvents, MaskLocation) and the modem state (UartState,
// PrevUartState) is read and changed under ControlLock, so a hand-over through MaskLocation is
// never interleaved with another or with the set-mask and cancel steps that take it back.
#include "modem/modem.h"

#include "driver/spin_lock.h"
#include "modem/holds.h"
#include "receive/receive.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

namespace {

// The notification header of a SERIAL_STATE report: class request type, device-to-host to an
// interface; notification code; two data bytes.
constexpr UCHAR kNotificationRequestType = 0xA1;
constexpr UCHAR kSerialStateNotification = 0x20;
constexpr USHORT kSerialStateLength = 2;

// UART state bits.
constexpr USHORT kStateDcd = 0x0001;
constexpr USHORT kStateDsr = 0x0002;
constexpr USHORT kStateBreak = 0x0004;
constexpr USHORT kStateRing = 0x0008;
constexpr USHORT kStateFraming = 0x0010;
constexpr USHORT kStateParity = 0x0020;
constexpr USHORT kStateOverrun = 0x0040;
constexpr USHORT kStateCts = 0x0080;

// 16550 modem-status and line-status bits.
constexpr UCHAR kMsrDeltaCts = 0x01;
constexpr UCHAR kMsrDeltaDsr = 0x02;
constexpr UCHAR kMsrTrailingRing = 0x04;
constexpr UCHAR kMsrDeltaDcd = 0x08;
constexpr UCHAR kMsrCts = 0x10;
constexpr UCHAR kMsrDsr = 0x20;
constexpr UCHAR kMsrRing = 0x40;
constexpr UCHAR kMsrDcd = 0x80;
constexpr UCHAR kLsrOverrun = 0x02;
constexpr UCHAR kLsrParity = 0x04;
constexpr UCHAR kLsrFraming = 0x08;
constexpr UCHAR kLsrBreak = 0x10;
constexpr UCHAR kLsrTransmitHoldingEmpty = 0x20;

// A packet is a status notification when it is a whole SERIAL_STATE report; anything shorter or
// foreign carries no UART state.
bool IsSerialState(const UCHAR* packet, size_t length) {
  if (length < INTERRUPT_READ_SIZE) return false;
  const USHORT data_length = (USHORT)(packet[6] | (packet[7] << 8));
  return packet[0] == kNotificationRequestType && packet[1] == kSerialStateNotification &&
         data_length >= kSerialStateLength;
}

// Stores bytes into the receive stream as received bytes.  ControlLock held.
void StoreIntoStream(PSERIAL_DEVICE_EXTENSION extension, std::initializer_list<UCHAR> bytes) {
  SpinLockGuard buffer_lock(&extension->BufferLock);
  for (UCHAR b : bytes) SerialStoreReceivedChar(extension, b);
}

// Adds the events of `raised` that the application waits for and delivers them.  ControlLock held.
void RaiseEvents(PSERIAL_DEVICE_EXTENSION extension, ULONG raised) {
  if (extension->IsrWaitMask == 0) return;
  extension->RaisedEvents |= raised & extension->IsrWaitMask;
  SerialSatisfyWait(extension);
}

// The parked wait gets `events`: written to its buffer, Information 4, completed by CommWaitDpc.
// ControlLock held; MaskLocation non-null.
void DeliverToParkedWait(PSERIAL_DEVICE_EXTENSION extension, ULONG events) {
  *extension->MaskLocation = events;
  extension->MaskLocation = nullptr;
  SerialGetRequestContext(extension->CurrentWaitRequest)->Information = sizeof(ULONG);
  WdfDpcEnqueue(extension->CommWaitDpc);
}

// The modem update for a new notification (`notification`) or for a query of the last one
// (IOCTL_SERIAL_GET_MODEMSTATUS, the settings reset).  ControlLock held.
UCHAR UpdateModemStatus(PSERIAL_DEVICE_EXTENSION extension, bool notification) {
  const USHORT cur = extension->UartState;
  const USHORT prev = extension->PrevUartState;
  const USHORT differ = (USHORT)(cur ^ prev);

  UCHAR change = 0;
  if (differ & kStateDcd) change |= (UCHAR)(kMsrDeltaDcd | ((cur & kStateDcd) ? kMsrDcd : 0));
  if (differ & kStateDsr) change |= (UCHAR)(kMsrDeltaDsr | ((cur & kStateDsr) ? kMsrDsr : 0));
  if (extension->ChipType < CHIP_TYPE_ENHANCED && notification) {
    // The older chips report a ring as the bit set in a notification: each one counts.  A query
    // brings no new notification, so it counts only an edge not seen yet.
    if (cur & kStateRing) change |= (UCHAR)(kMsrTrailingRing | kMsrRing);
  } else if (differ & kStateRing) {
    change |= (UCHAR)(kMsrTrailingRing | ((cur & kStateRing) ? kMsrRing : 0));
  }
  if (differ & kStateCts) change |= (UCHAR)(kMsrDeltaCts | ((cur & kStateCts) ? kMsrCts : 0));

  UCHAR status = 0;
  if (cur & kStateDcd) status |= kMsrDcd;
  if (cur & kStateDsr) status |= kMsrDsr;
  if (cur & kStateRing) status |= kMsrRing;
  if (cur & kStateCts) status |= kMsrCts;

  if (extension->HwCtsFlow) {
    if (cur & kStateCts) {
      extension->TXHolding &= ~(ULONG)TX_HOLD_CTS;
    } else {
      extension->TXHolding |= TX_HOLD_CTS;
    }
  }
  extension->PrevUartState = cur;

  // A modem-line change is reported in the receive stream too while status insertion is on.
  const UCHAR deltas = kMsrDeltaCts | kMsrDeltaDsr | kMsrTrailingRing | kMsrDeltaDcd;
  if ((change & deltas) != 0 && extension->LsrMstEscape != 0 && extension->PortIsOpen) {
    StoreIntoStream(extension, {extension->LsrMstEscape, SERIAL_LSRMST_MST, status});
  }

  if ((extension->HandFlow.ControlHandShake & SERIAL_DSR_SENSITIVITY) && (status & kMsrDsr) == 0) {
    SerialSetRxHold(extension, RX_HOLD_DSR);
  } else {
    SerialClearRxHold(extension, RX_HOLD_DSR);
  }

  ULONG events = 0;
  if (change & kMsrDeltaCts) events |= SERIAL_EV_CTS;
  if (change & kMsrDeltaDsr) events |= SERIAL_EV_DSR;
  if (change & kMsrTrailingRing) events |= SERIAL_EV_RING;
  if (change & kMsrDeltaDcd) events |= SERIAL_EV_RLSD;
  RaiseEvents(extension, events);
  return status;
}

}  // namespace

UCHAR SerialUpdateModemStatus(PSERIAL_DEVICE_EXTENSION extension) {
  return UpdateModemStatus(extension, false);
}

// ---- Status notifications ---------------------------------------------------------------------

VOID SerialInterruptReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t num_bytes_transferred,
                                 WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(pipe);
  auto* extension = static_cast<PSERIAL_DEVICE_EXTENSION>(context);

  // Only the bytes the read transferred are looked at: a short packet (or a foreign one) is
  // dropped and the last UART state stands.
  UCHAR packet[INTERRUPT_READ_SIZE] = {};
  if (num_bytes_transferred < INTERRUPT_READ_SIZE) return;
  if (!NT_SUCCESS(WdfMemoryCopyToBuffer(buffer, 0, packet, INTERRUPT_READ_SIZE))) return;
  if (!IsSerialState(packet, num_bytes_transferred)) return;
  const USHORT state = (USHORT)(packet[8] | (packet[9] << 8));

  SpinLockGuard lock(&extension->ControlLock);
  extension->UartState = state;
  if (extension->PortIsOpen) {
    UpdateModemStatus(extension, true);
    SerialProcessLineStatus(extension);
  }
  if (extension->WriteHeld) SerialGiveWriteToIsr(extension);
}

UCHAR SerialProcessLineStatus(PSERIAL_DEVICE_EXTENSION extension) {
  const USHORT state = extension->UartState;
  UCHAR line = 0;
  if (state & kStateOverrun) line |= kLsrOverrun;
  if (state & kStateParity) line |= kLsrParity;
  if (state & kStateFraming) line |= kLsrFraming;
  if (state & kStateBreak) line |= kLsrBreak;
  // The notification says nothing about the transmitter.
  extension->TxHoldingEmpty = (line & kLsrTransmitHoldingEmpty) ? TRUE : FALSE;
  if (line == 0) return 0;

  if (extension->LsrMstEscape != 0) {
    StoreIntoStream(extension, {extension->LsrMstEscape, SERIAL_LSRMST_LSR_NODATA, line});
  }
  // A counted error: both copies of its counter, LineErrors, and the ErrorChar when asked for.
  const bool error_char = (extension->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) != 0;
  auto count_error = [&](ULONG SERIALPERF_STATS::*counter, ULONG SERIAL_WMI_PERF_DATA::*wmi_counter,
                         ULONG error) {
    extension->PerfStats.*counter += 1;
    extension->WmiPerfData.*wmi_counter += 1;
    extension->LineErrors |= error;
    if (error_char) StoreIntoStream(extension, {extension->SpecialChars.ErrorChar});
  };
  if (line & kLsrOverrun) {
    count_error(&SERIALPERF_STATS::SerialOverrunErrorCount, &SERIAL_WMI_PERF_DATA::SerialOverrunErrorCount,
                SERIAL_ERROR_OVERRUN);
  }
  if (line & kLsrBreak) {
    // A break makes the framing and parity bits that come with it meaningless.
    extension->LineErrors |= SERIAL_ERROR_BREAK;
    if (extension->HandFlow.FlowReplace & SERIAL_BREAK_CHAR) {
      StoreIntoStream(extension, {extension->SpecialChars.BreakChar});
    }
  } else {
    if (line & kLsrParity) {
      count_error(&SERIALPERF_STATS::ParityErrorCount, &SERIAL_WMI_PERF_DATA::ParityErrorCount,
                  SERIAL_ERROR_PARITY);
    }
    if (line & kLsrFraming) {
      count_error(&SERIALPERF_STATS::FrameErrorCount, &SERIAL_WMI_PERF_DATA::FrameErrorCount,
                  SERIAL_ERROR_FRAMING);
    }
  }
  if (extension->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) WdfDpcEnqueue(extension->CommErrorDpc);
  return line;
}

VOID SerialCommError(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialPurgeQueueAndCurrent(extension->WriteQueue, &extension->CurrentWriteRequest);
  WdfIoQueueStart(extension->WriteQueue);
  SerialPurgeQueueAndCurrent(extension->ReadQueue, &extension->CurrentReadRequest);
  WdfIoQueueStart(extension->ReadQueue);
}

// ---- Wait-on-mask -----------------------------------------------------------------------------

VOID SerialSatisfyWait(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->MaskLocation == nullptr || extension->RaisedEvents == 0) return;
  const ULONG events = extension->RaisedEvents;
  extension->RaisedEvents = 0;
  DeliverToParkedWait(extension, events);
}

VOID SerialStartMask(PSERIAL_DEVICE_EXTENSION extension) {
  for (;;) {
    SpinLockGuard lock(&extension->ControlLock);
    WDFREQUEST request = extension->CurrentMaskRequest;
    if (request == nullptr) return;
    PREQUEST_CONTEXT context = SerialGetRequestContext(request);

    if (context->IoControlCode == IOCTL_SERIAL_WAIT_ON_MASK && extension->IsrWaitMask != 0 &&
        extension->CurrentWaitRequest == nullptr) {
      // The wait becomes current and goes to the event raisers; the mask slot moves on.
      context->RefBits = 0;
      SerialSetCancelRoutine(request, SerialCancelWait);
      extension->CurrentWaitRequest = request;
      context->RefBits |= REQ_REF_ISR;
      if (extension->RaisedEvents == 0) {
        extension->MaskLocation = static_cast<PULONG>(context->SystemBuffer);
      } else {
        *static_cast<PULONG>(context->SystemBuffer) = extension->RaisedEvents;
        extension->RaisedEvents = 0;
        context->Status = STATUS_SUCCESS;
        context->Information = sizeof(ULONG);
        WdfDpcEnqueue(extension->CommWaitDpc);
      }
      extension->CurrentMaskRequest = nullptr;
      WDFREQUEST next = nullptr;
      if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->MaskQueue, &next))) next = nullptr;
      extension->CurrentMaskRequest = next;
      continue;
    }

    if (context->IoControlCode == IOCTL_SERIAL_SET_WAIT_MASK) {
      const ULONG new_mask = *static_cast<const ULONG*>(context->SystemBuffer);
      // A parked wait ends with an empty event set.
      if (extension->MaskLocation != nullptr) DeliverToParkedWait(extension, 0);
      extension->RaisedEvents &= new_mask;
      extension->IsrWaitMask = new_mask;
      context->Status = STATUS_SUCCESS;
    } else {
      // A wait with no mask to wait for, or while another wait is current.
      context->Status = STATUS_INVALID_PARAMETER;
    }
    context->Information = 0;
    lock.Release();
    WDFREQUEST next = nullptr;
    SerialRetrieveNext(&extension->CurrentMaskRequest, extension->MaskQueue, &next, TRUE, extension);
    if (next == nullptr) return;
  }
}

BOOLEAN SerialGrabWaitFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->MaskLocation != nullptr) {
    *extension->MaskLocation = 0;
    extension->MaskLocation = nullptr;
    PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentWaitRequest);
    context->Information = sizeof(ULONG);
    context->RefBits &= ~REQ_REF_ISR;
  }
  return FALSE;
}

VOID SerialCancelWait(WDFREQUEST request) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetRequestContext(request)->DeviceExtension;
  SerialReleaseCurrent(extension, SerialGrabWaitFromIsr, STATUS_CANCELLED, &extension->CurrentWaitRequest,
                       nullptr, nullptr, nullptr, nullptr, nullptr, REQ_REF_CANCEL);
}

VOID SerialCompleteWait(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialReleaseCurrent(extension, nullptr, STATUS_SUCCESS, &extension->CurrentWaitRequest, nullptr, nullptr,
                       nullptr, nullptr, nullptr, REQ_REF_ISR);
}
