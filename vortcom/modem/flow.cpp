// Flow control and the modem lines: the DTR and RTS lines, applying a handflow, the receive holds
// and their triggers, DSR sensitivity, break, the application's XON/XOFF and RTS transmit toggling.
//
// Locking.  TXHolding changes only under ControlLock.  RXHolding is changed from byte storage
// (ControlLock and BufferLock held), from the read start (ControlLock held) and from read
// completion, purge and the I/O controls (no lock), so every change of it is one compare-exchange:
// of two parties lifting the same hold only one raises the line or posts the read.
// LowerRTSCount and TxDrainChecks change only by interlocked operations.  No spin lock is held
// while a line-state request is sent at PASSIVE_LEVEL (it waits for the chip there).
#include <atomic>

#include "driver/spin_lock.h"
#include "modem/holds.h"
#include "modem/modem.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

namespace {

// Characters a lowering attempt lets pass beyond what the chip may still hold, for the bytes that
// go out beside writes (the immediate character, XON and XOFF).
constexpr LONG kDrainMargin = 2;
// The largest chunk a write hands the chip when the chunk limit is not set yet.
constexpr ULONG kDefaultChunk = 256;
// The output-handshake bits of ControlHandShake (CTS, DSR and DCD handshake).
constexpr ULONG kOutputHandshake = 0x38;

bool ToggleMode(ULONG flow_replace) {
  return (flow_replace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE;
}

// Nothing of a write is on its way to the chip.  ControlLock held.
bool PipeQuiet(PSERIAL_DEVICE_EXTENSION extension) {
  return extension->WriteRemaining == 0 && extension->WriteInFlight == 0;
}

// Arms the drain allowance: the characters the chip may still hold once what is on its way now
// has been handed over (at most one chunk of the write), plus the margin.
void ArmTransmitDrain(PSERIAL_DEVICE_EXTENSION extension) {
  ULONG chunk = extension->BulkOutChunkLimit != 0 ? extension->BulkOutChunkLimit : kDefaultChunk;
  if (extension->RxBufferSize != 0 && extension->RxBufferSize < chunk) chunk = extension->RxBufferSize;
  const ULONG held = extension->WriteRemaining < chunk ? extension->WriteRemaining : chunk;
  // Never shortens an allowance still running: characters of an earlier, longer chunk may still
  // be in the chip when a shorter one follows.
  const LONG wanted = (LONG)held + kDrainMargin;
  for (;;) {
    const LONG current = InterlockedCompareExchange(&extension->TxDrainChecks, 0, 0);
    if (current >= wanted || InterlockedCompareExchange(&extension->TxDrainChecks, wanted, current) == current) {
      return;
    }
  }
}

// The transmitter-idle test of transmit toggling.  The chip reports nothing about its
// transmitter, and a bulk-out transfer completes once the chip's transmit FIFO has taken its bytes,
// not once they have left the line.  So the transmitter counts as idle when nothing of a write is
// on its way to the chip and the drain allowance armed when RTS was raised for transmission (the
// characters the chip may still hold: at most one chunk) has been used up, one character time per
// check.  A check that finds data on its way arms the allowance again.  With `consume` FALSE the
// test only looks.  ControlLock held.
bool TransmitterIdle(PSERIAL_DEVICE_EXTENSION extension, bool consume) {
  if (!PipeQuiet(extension)) {
    if (consume) ArmTransmitDrain(extension);
    return false;
  }
  for (;;) {
    const LONG checks = InterlockedCompareExchange(&extension->TxDrainChecks, 0, 0);
    if (checks <= 0) return true;
    if (!consume) return false;
    if (InterlockedCompareExchange(&extension->TxDrainChecks, checks - 1, checks) == checks) return false;
  }
}

// Raises DTR or RTS under handshake when the ring has room again, or lowers it and sets the hold
// when it has not (the decision of applying DTR and RTS handshake).
void ApplyLineHandshake(PSERIAL_DEVICE_EXTENSION extension, ULONG hold, ULONG room, ULONG level,
                        ULONG xon_limit, VOID (*raise)(PSERIAL_DEVICE_EXTENSION),
                        VOID (*lower)(PSERIAL_DEVICE_EXTENSION)) {
  if (room > level) {
    if ((SerialRxHolding(extension) & hold) != 0) {
      if (level > xon_limit && SerialClearRxHold(extension, hold) != 0) raise(extension);
    } else {
      raise(extension);
    }
  } else {
    SerialSetRxHold(extension, hold);
    lower(extension);
  }
}

// ControlLineState is changed from I/O controls, byte storage, the read paths and the toggle
// timer, with no lock common to all (a line-state request waits for the chip at PASSIVE_LEVEL):
// it is read and changed atomically, and a line change alters only its own bit.
UCHAR LineState(PSERIAL_DEVICE_EXTENSION extension) {
  return std::atomic_ref<UCHAR>(extension->ControlLineState).load();
}

NTSTATUS SendLineStateRequest(PSERIAL_DEVICE_EXTENSION extension, UCHAR state) {
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_CLASS_INTERFACE_OUT, SERIAL_CDC_SET_CONTROL_LINE_STATE, state, 0);
  return SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
}

// Raises (`on`) or lowers the lines of `bits`; ControlLineState changes those bits only, and only
// when the chip took the request.
void ChangeLines(PSERIAL_DEVICE_EXTENSION extension, UCHAR bits, bool on) {
  const UCHAR now = LineState(extension);
  if (!NT_SUCCESS(SendLineStateRequest(extension, (UCHAR)(on ? now | bits : now & ~bits)))) return;
  std::atomic_ref<UCHAR> state(extension->ControlLineState);
  if (on) {
    state.fetch_or(bits);
  } else {
    state.fetch_and((UCHAR)~bits);
  }
}

// RTS up without arming the drain allowance: for the handshake modes, and for the toggle paths
// that arm it themselves under ControlLock.
VOID RaiseRTSLine(PSERIAL_DEVICE_EXTENSION extension) {
  ChangeLines(extension, 0x02, true);
}

}  // namespace

// ---- The lines --------------------------------------------------------------------------------

NTSTATUS SerialSendLineState(PSERIAL_DEVICE_EXTENSION extension, UCHAR state) {
  const NTSTATUS status = SendLineStateRequest(extension, state);
  if (NT_SUCCESS(status)) std::atomic_ref<UCHAR>(extension->ControlLineState).store(state);
  return status;
}

VOID SerialRaiseDTR(PSERIAL_DEVICE_EXTENSION extension) {
  ChangeLines(extension, 0x01, true);
}
VOID SerialLowerDTR(PSERIAL_DEVICE_EXTENSION extension) {
  ChangeLines(extension, 0x01, false);
}
VOID SerialRaiseRTS(PSERIAL_DEVICE_EXTENSION extension) {
  // In toggle mode RTS goes up for transmission (the write hand-off, under ControlLock): the
  // transmitter counts as busy until what is now handed to the chip can have left the line.
  if (ToggleMode(extension->HandFlow.FlowReplace)) ArmTransmitDrain(extension);
  RaiseRTSLine(extension);
}
VOID SerialLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  ChangeLines(extension, 0x02, false);
}

ULONG SerialCharacterTime(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG data_bits = 5 + (extension->LineControl & 0x03);
  const ULONG parity_bits = (extension->LineControl & 0x38) ? 1 : 0;
  const ULONG stop_bits = (extension->LineControl & 0x04) ? 2 : 1;
  if (extension->CurrentBaud == 0) extension->CurrentBaud = 9600;
  const ULONG bit_time = (10000000 + extension->CurrentBaud - 1) / extension->CurrentBaud;
  return bit_time * (1 + data_bits + parity_bits + stop_bits);
}

VOID SerialSendXon(PSERIAL_DEVICE_EXTENSION extension) {
  SerialUSB_AsyncTransfer(extension, PIPE_BULK_OUT, &extension->SpecialChars.XonChar, 1, BULK_OUT_FLOW_CHAR);
}
VOID SerialSendXoff(PSERIAL_DEVICE_EXTENSION extension) {
  SerialUSB_AsyncTransfer(extension, PIPE_BULK_OUT, &extension->SpecialChars.XoffChar, 1, BULK_OUT_FLOW_CHAR);
}

// ---- Applying a handflow ----------------------------------------------------------------------

VOID SerialApplyHandFlow(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_HANDFLOW* handflow) {
  // The argument may be HandFlow itself (the settings reset): work from copies.
  const SERIAL_HANDFLOW old_flow = extension->HandFlow;
  const SERIAL_HANDFLOW new_flow = *handflow;
  const bool all = !extension->PortIsOpen;
  auto changed = [&](ULONG old_bits, ULONG new_bits, ULONG mask) {
    return all || ((old_bits ^ new_bits) & mask);
  };
  ULONG level = 0;
  {
    SpinLockGuard lock(&extension->ControlLock);
    SpinLockGuard buffer_lock(&extension->BufferLock);
    level = extension->RxBytesBuffered;
  }
  const ULONG room = extension->RxBufferSize - (ULONG)new_flow.XoffLimit;
  const ULONG xon_limit = (ULONG)new_flow.XonLimit;
  // Reading pauses while RX_HOLD_RTS or RX_HOLD_XOFF is set; a hold lifted here must start it again.
  const ULONG paused_before = SerialRxHolding(extension) & (RX_HOLD_RTS | RX_HOLD_XOFF);

  // 1. Output handshake.
  if (changed(old_flow.ControlHandShake, new_flow.ControlHandShake, kOutputHandshake)) {
    SerialUSB_SetHWCTS(extension, (new_flow.ControlHandShake & SERIAL_CTS_HANDSHAKE) ? 1 : 0);
  }

  // 2. DTR.
  if (changed(old_flow.ControlHandShake, new_flow.ControlHandShake, SERIAL_DTR_MASK)) {
    switch (new_flow.ControlHandShake & SERIAL_DTR_MASK) {
      case 0:
        SerialClearRxHold(extension, RX_HOLD_DTR);
        SerialLowerDTR(extension);
        break;
      case SERIAL_DTR_HANDSHAKE:
        ApplyLineHandshake(extension, RX_HOLD_DTR, room, level, xon_limit, SerialRaiseDTR, SerialLowerDTR);
        break;
      default:
        SerialClearRxHold(extension, RX_HOLD_DTR);
        SerialRaiseDTR(extension);
        break;
    }
  }

  // 3. RTS.
  if (changed(old_flow.FlowReplace, new_flow.FlowReplace, SERIAL_RTS_MASK)) {
    switch (new_flow.FlowReplace & SERIAL_RTS_MASK) {
      case SERIAL_RTS_HANDSHAKE:
        SerialUSB_SetHWRTS(extension, 1);  // refused below generation 2: the thresholds alone
        ApplyLineHandshake(extension, RX_HOLD_RTS, room, level, xon_limit, RaiseRTSLine, SerialLowerRTS);
        break;
      case SERIAL_RTS_CONTROL:
        SerialUSB_SetHWRTS(extension, 0);
        SerialClearRxHold(extension, RX_HOLD_RTS);
        RaiseRTSLine(extension);
        break;
      case SERIAL_TRANSMIT_TOGGLE: {
        SerialUSB_SetHWRTS(extension, 0);
        SerialClearRxHold(extension, RX_HOLD_RTS);
        bool keep_up = false;
        {
          SpinLockGuard lock(&extension->ControlLock);
          // At once, so that a lowering check running later from the timer sees toggle mode.
          extension->HandFlow.FlowReplace |= SERIAL_TRANSMIT_TOGGLE;
          keep_up = (extension->TXHolding & TX_HOLD_BREAK) != 0 || !TransmitterIdle(extension, false) ||
                    extension->CurrentWriteRequest != nullptr || extension->ImmediateInProgress ||
                    (!SerialQueueIsIdle(extension->WriteQueue) && extension->TXHolding == 0);
          if (keep_up) ArmTransmitDrain(extension);
        }
        if (keep_up) {
          RaiseRTSLine(extension);
        } else {
          InterlockedIncrement(&extension->LowerRTSCount);
          SerialTryLowerRTS(extension);
        }
        break;
      }
      default:
        SerialClearRxHold(extension, RX_HOLD_RTS);
        SerialLowerRTS(extension);
        SerialUSB_SetHWRTS(extension, 0);
        break;
    }
  }

  // 4. Automatic receive: XOFF sent to the peer as the ring fills.
  if (changed(old_flow.FlowReplace, new_flow.FlowReplace, SERIAL_AUTO_RECEIVE)) {
    if (new_flow.FlowReplace & SERIAL_AUTO_RECEIVE) {
      SerialUSB_SetXonXoffState(extension, 1);
      if (room <= level && SerialSetRxHold(extension, RX_HOLD_XOFF) != 0) SerialSendXoff(extension);
    } else {
      SerialUSB_SetXonXoffState(extension, 0);
      if (SerialClearRxHold(extension, RX_HOLD_XOFF) != 0) SerialSendXon(extension);
    }
  }

  // 5. Automatic transmit: XOFF from the peer holds writes.
  if (changed(old_flow.FlowReplace, new_flow.FlowReplace, SERIAL_AUTO_TRANSMIT)) {
    if (new_flow.FlowReplace & SERIAL_AUTO_TRANSMIT) {
      SerialUSB_SetXonXoffState(extension, 1);
    } else {
      SerialUSB_SetXonXoffState(extension, 0);
      SpinLockGuard lock(&extension->ControlLock);
      if (extension->TXHolding & TX_HOLD_XOFF) {
        extension->TXHolding &= ~(ULONG)TX_HOLD_XOFF;
        extension->XoffReceived = FALSE;
        SerialSendXon(extension);
        if (extension->WriteHeld) SerialGiveWriteToIsr(extension);
      }
    }
  }

  // 6. The new settings, under both locks: byte storage and the lifting of receive holds read the
  // limits under BufferLock alone.
  {
    SpinLockGuard lock(&extension->ControlLock);
    SpinLockGuard buffer_lock(&extension->BufferLock);
    extension->HandFlow = new_flow;
  }

  // A pausing hold lifted by a mode change (not by the ring draining) leaves no bulk-in read
  // outstanding and nobody to post one: start reading again.
  const ULONG paused_after = SerialRxHolding(extension) & (RX_HOLD_RTS | RX_HOLD_XOFF);
  if (paused_before != 0 && paused_after == 0 && extension->PortIsOpen) SerialUSB_PostBulkInRead(extension);
}

// ---- Receive holds ----------------------------------------------------------------------------

VOID SerialReceiveFlowTriggers(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG room = extension->RxBufferSize - (ULONG)extension->HandFlow.XoffLimit;
  const ULONG level = extension->RxBytesBuffered;
  const ULONG handshake = extension->HandFlow.ControlHandShake;
  const ULONG replace = extension->HandFlow.FlowReplace;
  const ULONG holding = SerialRxHolding(extension);

  if ((handshake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE && !(holding & RX_HOLD_DTR) &&
      room <= level + 1) {
    SerialSetRxHold(extension, RX_HOLD_DTR);
    SerialLowerDTR(extension);
  }
  if ((replace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE && !(holding & RX_HOLD_RTS) &&
      room <= level + BULK_IN_READ_SIZE) {
    SerialSetRxHold(extension, RX_HOLD_RTS);
    SerialLowerRTS(extension);
  }
  if ((replace & SERIAL_AUTO_RECEIVE) && !(holding & RX_HOLD_XOFF) && room <= level + BULK_IN_READ_SIZE) {
    SerialSetRxHold(extension, RX_HOLD_XOFF);
    // From generation 2 on the chip's own XON/XOFF mode tells the peer.
    if (extension->ChipType < CHIP_TYPE_ENHANCED) SerialSendXoff(extension);
  }
}

BOOLEAN SerialCheckDsrHold(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->UartState & 0x0002) {
    SerialClearRxHold(extension, RX_HOLD_DSR);
    return FALSE;
  }
  SerialSetRxHold(extension, RX_HOLD_DSR);
  return TRUE;
}

VOID SerialResumeReception(PSERIAL_DEVICE_EXTENSION extension) {
  ULONG level = 0;
  ULONG xon_limit = 0;
  {
    // The caller may hold ControlLock (the read start) or nothing.
    SpinLockGuard buffer_lock(&extension->BufferLock);
    level = extension->RxBytesBuffered;
    xon_limit = (ULONG)extension->HandFlow.XonLimit;
  }
  if (SerialRxHolding(extension) == 0 || level > xon_limit) return;

  if (SerialClearRxHold(extension, RX_HOLD_DTR)) SerialRaiseDTR(extension);
  if (SerialClearRxHold(extension, RX_HOLD_RTS)) {
    RaiseRTSLine(extension);
    SerialUSB_PostBulkInRead(extension);  // posts nothing while a read is outstanding
  }
  if (SerialClearRxHold(extension, RX_HOLD_XOFF)) {
    SerialUSB_PostBulkInRead(extension);
    if (extension->ChipType < CHIP_TYPE_ENHANCED) SerialSendXon(extension);
  }
}

// ---- Break and the application's XON/XOFF -----------------------------------------------------

VOID SerialBreakOn(PSERIAL_DEVICE_EXTENSION extension) {
  bool toggle = false;
  {
    SpinLockGuard lock(&extension->ControlLock);
    toggle = ToggleMode(extension->HandFlow.FlowReplace);
    if (toggle) ArmTransmitDrain(extension);
  }
  if (toggle) RaiseRTSLine(extension);
  SerialUSB_SetBreak(extension, 1);
  SpinLockGuard lock(&extension->ControlLock);
  extension->TXHolding |= TX_HOLD_BREAK;
}

VOID SerialBreakOff(PSERIAL_DEVICE_EXTENSION extension) {
  {
    SpinLockGuard lock(&extension->ControlLock);
    if ((extension->TXHolding & TX_HOLD_BREAK) == 0) return;
  }
  SerialUSB_SetBreak(extension, 0);
  bool try_lower = false;
  {
    SpinLockGuard lock(&extension->ControlLock);
    extension->TXHolding &= ~(ULONG)TX_HOLD_BREAK;
    const bool transmitting = extension->TXHolding == 0 &&
                              (extension->ImmediateInProgress || extension->WriteRemaining != 0) &&
                              extension->TxHoldingEmpty;
    try_lower = !transmitting;
  }
  if (try_lower) {
    InterlockedIncrement(&extension->LowerRTSCount);
    SerialTryLowerRTS(extension);
  }
}

VOID SerialSetXoff(PSERIAL_DEVICE_EXTENSION extension) {
  SpinLockGuard lock(&extension->ControlLock);
  extension->TXHolding |= TX_HOLD_XOFF;
  SerialQueueLowerRTS(extension);
}

VOID SerialSetXon(PSERIAL_DEVICE_EXTENSION extension) {
  SpinLockGuard lock(&extension->ControlLock);
  if (extension->TXHolding == 0) return;
  extension->TXHolding &= ~(ULONG)TX_HOLD_XOFF;
  extension->XoffReceived = FALSE;
  if (extension->WriteHeld) SerialGiveWriteToIsr(extension);
}

// ---- Transmit toggle --------------------------------------------------------------------------

VOID SerialQueueLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  // A closed port starts no attempts: close lowers RTS itself, and an attempt queued after it has
  // waited for the count would outlive it.  PortIsOpen changes under ControlLock, which is held.
  if (!ToggleMode(extension->HandFlow.FlowReplace) || !extension->PortIsOpen) return;
  // Counted before the DPC can run and give it back, so that the count never shows 0 while an
  // attempt is in flight; given back at once when the DPC was queued already.
  InterlockedIncrement(&extension->LowerRTSCount);
  if (!WdfDpcEnqueue(extension->StartTimerLowerRTSDpc)) InterlockedDecrement(&extension->LowerRTSCount);
}

VOID SerialTryLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  bool lower = false;
  {
    SpinLockGuard lock(&extension->ControlLock);
    if (ToggleMode(extension->HandFlow.FlowReplace) && (extension->TXHolding & TX_HOLD_BREAK) == 0 &&
        extension->CurrentWriteRequest == nullptr && !extension->ImmediateInProgress &&
        (SerialQueueIsIdle(extension->WriteQueue) || extension->TXHolding != 0)) {
      if (TransmitterIdle(extension, true)) {
        lower = true;
      } else {
        InterlockedIncrement(&extension->LowerRTSCount);
        if (!WdfDpcEnqueue(extension->StartTimerLowerRTSDpc)) InterlockedDecrement(&extension->LowerRTSCount);
      }
    }
  }
  if (lower) SerialLowerRTS(extension);
  InterlockedDecrement(&extension->LowerRTSCount);
}

VOID SerialStartTimerLowerRTS(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SpinLockGuard lock(&extension->ControlLock);
  const LONGLONG due = -(LONGLONG)SerialCharacterTime(extension);
  // A pending start replaced: its count is given back, one check stands for both.
  if (WdfTimerStart(extension->LowerRTSTimer, due)) InterlockedDecrement(&extension->LowerRTSCount);
}

VOID SerialInvokePerhapsLowerRTS(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  // The count taken when the DPC was queued is the one the check gives back.
  SerialTryLowerRTS(extension);
}
