// Transmit path: write requests carried to the bulk-out pipe in chunks, one chunk in flight at a
// time, with their total time-out, cancellation and the next-write step (which also starts an XOFF
// counter counting once its character has gone out); the immediate character, sent at once beside
// the writes from its own slot; and the ends of a counting XOFF counter.
#include "transmit/transmit.h"

#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "usb/usb.h"

namespace {

// Only XOFF-counter requests travel through the write queue besides writes.
bool IsXoffCounter(const REQUEST_CONTEXT* context) {
  return context->RequestType == WdfRequestTypeDeviceControl &&
         context->IoControlCode == IOCTL_SERIAL_XOFF_COUNTER;
}

// The next chunk of the current write: at most BulkOutChunkLimit bytes and never more than the
// receive ring holds (a bound that is 0 does not bound).
ULONG SerialNextChunk(PSERIAL_DEVICE_EXTENSION extension) {
  ULONG chunk = extension->WriteRemaining;
  if (extension->BulkOutChunkLimit != 0 && chunk > extension->BulkOutChunkLimit) {
    chunk = extension->BulkOutChunkLimit;
  }
  if (extension->RxBufferSize != 0 && chunk > extension->RxBufferSize) chunk = extension->RxBufferSize;
  return chunk;
}

// Puts the current write's next chunk on the bulk-out pipe, named by a new tag; ControlLock held.
// A chunk the pipe refuses is not in flight: the write waits for its time-out or cancellation,
// and a take-back then counts only what was confirmed.
VOID SerialSendWriteChunk(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG chunk = SerialNextChunk(extension);
  extension->WriteInFlight = chunk;
  const ULONG tag = ++extension->WriteChunkTag;
  const NTSTATUS status =
      SerialUSB_AsyncTransfer(extension, PIPE_BULK_OUT, extension->WriteNextByte, chunk, BULK_OUT_WRITE_CHUNK, tag);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_WRITE, "write chunk not sent %x", status);
    extension->WriteInFlight = 0;
  }
}

// Relative due time of a write's total time-out: (n x multiplier + constant) milliseconds, at
// least 10 ms when the total is 20 ms or less.  Totals whose 100-ns count would not fit the due
// time are held at about 14 000 years (half the range, which leaves the timer room to add the
// current time) instead of wrapping into a time that has passed.
LONGLONG SerialWriteTotalDueTime(const SERIAL_TIMEOUTS& timeouts, ULONG n) {
  constexpr ULONGLONG kLongestMs = (ULONGLONG)0x7FFFFFFFFFFFFFFFLL / 20000;
  ULONGLONG total = (ULONGLONG)n * timeouts.WriteTotalTimeoutMultiplier + timeouts.WriteTotalTimeoutConstant;
  if (total > kLongestMs) total = kLongestMs;
  LONGLONG due = -(LONGLONG)(total * 10000);
  if (due >= -200000) due = -100000;
  return due;
}

// Marks the current write cancelable, starts its total timer and gives it to the transfer path;
// ControlLock held.
VOID SerialStartCurrentWrite(PSERIAL_DEVICE_EXTENSION extension) {
  WDFREQUEST request = extension->CurrentWriteRequest;
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  const SERIAL_TIMEOUTS& timeouts = extension->Timeouts;
  const bool use_total_timer =
      timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
  const ULONG n = IsXoffCounter(context) ? 1 : context->Length;

  context->RefBits = 0;
  SerialSetCancelRoutine(request, SerialCancelWrite);
  if (use_total_timer &&
      !WdfTimerStart(extension->WriteRequestTotalTimer, SerialWriteTotalDueTime(timeouts, n))) {
    context->RefBits |= REQ_REF_TOTAL_TIMER;
  }
  SerialGiveWriteToIsr(extension);
}

// Common steps of the three releases of the write slot.
VOID SerialReleaseWrite(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize, NTSTATUS status,
                        ULONG_PTR ref_type) {
  SerialReleaseCurrent(extension, synchronize, status, &extension->CurrentWriteRequest, extension->WriteQueue,
                       nullptr, extension->WriteRequestTotalTimer, SerialStartWrite, SerialGetNextWrite,
                       ref_type);
}

// Common steps of the releases of the immediate slot: no queue behind it; SerialFinishImmediate
// completes the request and gives its byte of TxBytesQueued back.
VOID SerialReleaseImmediate(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize, NTSTATUS status,
                            ULONG_PTR ref_type) {
  SerialReleaseCurrent(extension, synchronize, status, &extension->CurrentImmediateRequest, nullptr, nullptr,
                       extension->ImmediateTotalTimer, nullptr, SerialFinishImmediate, ref_type);
}

// Transmission is held by flow control (CTS, or an XOFF from the peer or the application).
// ControlLock held.
bool SerialFlowHoldsTransmit(PSERIAL_DEVICE_EXTENSION extension) {
  return (extension->TXHolding & TX_HOLD_CTS) != 0 || extension->XoffReceived ||
         (extension->TXHolding & TX_HOLD_XOFF) != 0;
}

// Common steps of the releases of a counting XOFF counter: no queue and no next request, the slot
// is simply emptied.  A write held back because this counter was still finishing (see
// SerialGiveWriteToIsr) goes to the pipe once the counter has left its slot.
VOID SerialReleaseXoff(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize, NTSTATUS status,
                       ULONG_PTR ref_type) {
  SerialReleaseCurrent(extension, synchronize, status, &extension->CurrentXoffRequest, nullptr, nullptr,
                       extension->XoffCountTimer, nullptr, nullptr, ref_type);
  SpinLockGuard lock(&extension->ControlLock);
  if (extension->CurrentXoffRequest == nullptr && extension->WriteHeld && !SerialFlowHoldsTransmit(extension)) {
    SerialGiveWriteToIsr(extension);
  }
}

// SERIAL_EV_TXEMPTY for a wait that asks for it: the last byte handed to the pipe has been taken.
// ControlLock held.
VOID SerialRaiseTransmitEmpty(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->IsrWaitMask == 0) return;
  if ((extension->IsrWaitMask & SERIAL_EV_TXEMPTY) != 0) extension->RaisedEvents |= SERIAL_EV_TXEMPTY;
  SerialSatisfyWait(extension);
}

// A write is on its way to the chip (being sent, or held before its first chunk).  ControlLock held.
bool SerialWriteOnItsWay(PSERIAL_DEVICE_EXTENSION extension) {
  return extension->WriteRemaining != 0 || extension->WriteInFlight != 0;
}

// The transmit-empty check, made at the end of the write queue and when an immediate character
// finishes.  Once the transmit path has let go of the last write and of the immediate character
// (confirmed, or taken back) and nothing else is to be sent, transmit toggling gets its chance to
// lower RTS.  SERIAL_EV_TXEMPTY is not raised here: the confirmation of the last byte raised it.
VOID SerialCheckTransmitEmpty(PSERIAL_DEVICE_EXTENSION extension) {
  bool lower_rts = false;
  {
    SpinLockGuard lock(&extension->ControlLock);
    if (extension->EmptiedTransmit && !extension->ImmediateInProgress && extension->CurrentWriteRequest == nullptr &&
        SerialQueueIsIdle(extension->WriteQueue)) {
      extension->EmptiedTransmit = FALSE;
      lower_rts = true;
    }
  }
  if (lower_rts) {
    InterlockedIncrement(&extension->LowerRTSCount);
    SerialTryLowerRTS(extension);
  }
}

}  // namespace

VOID SerialEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_WRITE, "SerialEvtIoWrite %p %u", request, (ULONG)length);
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;

  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  context->RequestType = (UCHAR)params.Type;
  context->Length = (ULONG)length;

  const NTSTATUS status = WdfRequestRetrieveInputBuffer(request, length, &context->SystemBuffer, nullptr);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_WRITE, "write buffer not retrieved %x", status);
    SerialCompleteWithInfo(request, status, 0);
    return;
  }
  SerialStartOrForward(extension, request, extension->WriteQueue, &extension->CurrentWriteRequest,
                       SerialStartWrite);
}

VOID SerialStartWrite(PSERIAL_DEVICE_EXTENSION extension) {
  {
    SpinLockGuard lock(&extension->ControlLock);
    if (extension->CurrentWriteRequest == nullptr) return;

    // A new write ends an XOFF counter that is counting.
    WDFREQUEST xoff = extension->CurrentXoffRequest;
    if (xoff == nullptr || SerialGetRequestContext(xoff)->RefBits == 0) {
      SerialStartCurrentWrite(extension);
      return;
    }
    PREQUEST_CONTEXT xoff_context = SerialGetRequestContext(xoff);
    xoff_context->RefBits |= REQ_REF_XOFF;
    xoff_context->Information = 0;
  }
  SerialReleaseCurrent(extension, SerialGrabXoffFromIsr, STATUS_SERIAL_MORE_WRITES, &extension->CurrentXoffRequest,
                       nullptr, nullptr, extension->XoffCountTimer, nullptr, nullptr, REQ_REF_XOFF);

  SpinLockGuard lock(&extension->ControlLock);
  // The slot was left unmarked while the lock was free; a queue stop may have taken it back.
  if (extension->CurrentWriteRequest == nullptr) return;
  SerialStartCurrentWrite(extension);
}

VOID SerialGiveWriteToIsr(PSERIAL_DEVICE_EXTENSION extension) {
  WDFREQUEST request = extension->CurrentWriteRequest;
  if (request == nullptr) return;
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);

  if (IsXoffCounter(context)) {
    extension->WriteRemaining = 1;
    extension->WriteNextByte = &static_cast<PSERIAL_XOFF_COUNTER>(context->SystemBuffer)->XoffChar;
  } else {
    extension->WriteRemaining = context->Length;
    extension->WriteNextByte = static_cast<PUCHAR>(context->SystemBuffer);
  }
  context->RefBits |= REQ_REF_ISR;

  if ((extension->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) SerialRaiseRTS(extension);

  // An XOFF counter still in its slot when a write is handed over has been ended by this write's
  // start (STATUS_SERIAL_MORE_WRITES) while another party still held it: its time-out, its count
  // or its cancellation is on its way and completes it.  The write waits for that, like a write
  // held by flow control, and the counter's last release gives it: so the counter ends before the
  // write's first byte, and a counter sent behind it finds the slot free when it starts counting.
  if (SerialFlowHoldsTransmit(extension) || extension->CurrentXoffRequest != nullptr) {
    // Held: it stays current with its cancel and timer references; whoever lifts the hold gives
    // it again, from its first byte.
    context->RefBits &= ~REQ_REF_ISR;
    extension->WriteHeld = TRUE;
    return;
  }

  extension->WriteHeld = FALSE;
  extension->EmptiedTransmit = FALSE;
  SerialSendWriteChunk(extension);
}

// Every bulk-out transfer ends here: write chunks, the driver's own XON/XOFF characters and the
// immediate character.  Only the completion of the chunk the current write has in flight (its
// tag is the one WriteChunkTag names and WriteInFlight is not 0) moves the write on; a chunk of a
// write already taken back (time-out, cancellation, queue stop) or another transfer only counts
// what it sent.  Only the completion of the immediate character in progress (its tag is the one
// ImmediateTag names) ends it: taken by the chip, it queues CompleteImmediateDpc; failed, its
// request is released at once with the transfer's status (nothing went out, and the application
// learns so without waiting for a time-out it may not have set).  Neither moves the current write.
VOID SerialBulkOutComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                           WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(target);
  auto* extension = static_cast<PSERIAL_DEVICE_EXTENSION>(context);
  const BULK_OUT_CONTEXT carried = *SerialGetBulkOutContext(request);
  const NTSTATUS status = params->IoStatus.Status;
  const ULONG written = (ULONG)params->Parameters.Usb.Completion->Parameters.PipeWrite.Length;
  bool immediate_failed = false;

  {
    SpinLockGuard lock(&extension->ControlLock);
    const bool own_chunk = carried.Carries == BULK_OUT_WRITE_CHUNK && carried.Tag == extension->WriteChunkTag &&
                           extension->WriteInFlight != 0;

    extension->PerfStats.TransmittedCount += written;
    extension->WmiPerfData.TransmittedCount += written;

    if (own_chunk) {
      extension->WriteInFlight = 0;
      extension->WriteNextByte += written;
      extension->WriteRemaining = extension->WriteRemaining > written ? extension->WriteRemaining - written : 0;
      if (!NT_SUCCESS(status) && extension->WriteRemaining != 0) {
        // The write stays in service without a chunk in flight; it ends by its total time-out or
        // by cancellation, which count only what was confirmed.
        SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_WRITE, "write chunk failed %x", status);
      } else if (extension->WriteRemaining != 0) {
        SerialSendWriteChunk(extension);
      } else {
        WDFREQUEST write = extension->CurrentWriteRequest;
        if (write != nullptr) {
          PREQUEST_CONTEXT write_context = SerialGetRequestContext(write);
          write_context->Information = IsXoffCounter(write_context) ? 1 : write_context->Length;
          WdfDpcEnqueue(extension->CompleteWriteDpc);
        }
        extension->EmptiedTransmit = TRUE;
        SerialRaiseTransmitEmpty(extension);
      }
    }

    if (carried.Carries == BULK_OUT_IMMEDIATE && carried.Tag == extension->ImmediateTag &&
        extension->ImmediateInProgress) {
      // The transfer path's reference (REQ_REF_ISR) goes with the DPC's release, or with the release
      // below; the take-back no longer finds the character in progress.
      extension->ImmediateInProgress = FALSE;
      const bool write_on_its_way = SerialWriteOnItsWay(extension);
      if (!write_on_its_way) extension->EmptiedTransmit = TRUE;
      if (NT_SUCCESS(status)) {
        WdfDpcEnqueue(extension->CompleteImmediateDpc);
        if (!write_on_its_way) SerialRaiseTransmitEmpty(extension);
      } else {
        SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_WRITE, "immediate character failed %x", status);
        immediate_failed = true;
      }
    }
  }
  // The buffer is a child of the request and goes with it.
  WdfObjectDelete(request);
  if (immediate_failed) SerialReleaseImmediate(extension, nullptr, status, REQ_REF_ISR);
}

VOID SerialCompleteWrite(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialReleaseWrite(extension, nullptr, STATUS_SUCCESS, REQ_REF_ISR);
}

VOID SerialWriteTimeout(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  SerialReleaseWrite(extension, SerialGrabWriteFromIsr, STATUS_TIMEOUT, REQ_REF_TOTAL_TIMER);
}

// WriteHeld is cleared by the take-back (SerialGrabWriteFromIsr), under ControlLock.
VOID SerialCancelWrite(WDFREQUEST request) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  SerialReleaseWrite(extension, SerialGrabWriteFromIsr, STATUS_CANCELLED, REQ_REF_CANCEL);
}

BOOLEAN SerialGrabWriteFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->WriteRemaining == 0) {
    // The last chunk has been confirmed and CompleteWriteDpc is on its way: its release completes
    // the write.
    return FALSE;
  }
  // The chunk in flight counts as sent.
  if (extension->WriteInFlight != 0) {
    extension->WriteRemaining =
        extension->WriteRemaining > extension->WriteInFlight ? extension->WriteRemaining - extension->WriteInFlight : 0;
    extension->WriteInFlight = 0;
  }
  PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentWriteRequest);
  context->Information = IsXoffCounter(context) ? 0 : context->Length - extension->WriteRemaining;
  context->RefBits &= ~REQ_REF_ISR;
  extension->WriteRemaining = 0;
  // A write taken back is no longer held: a hold lifted later must not give the next write before
  // its start routine has run.
  extension->WriteHeld = FALSE;
  extension->EmptiedTransmit = TRUE;
  return FALSE;
}

VOID SerialGetNextWrite(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request, BOOLEAN complete_old,
                        PSERIAL_DEVICE_EXTENSION extension) {
  {
    SpinLockGuard lock(&extension->ControlLock);
    WDFREQUEST old_request = *current_slot;
    if (old_request != nullptr) {
      PREQUEST_CONTEXT context = SerialGetRequestContext(old_request);
      extension->TxBytesQueued -= SerialTransmitShare(context);
      if (IsXoffCounter(context) && context->Status == STATUS_SUCCESS && !context->Cancelled) {
        // Its character went out: it stays pending as the current XOFF counter.
        const auto* counter = static_cast<const SERIAL_XOFF_COUNTER*>(context->SystemBuffer);
        SerialSetCancelRoutine(old_request, SerialCancelXoff);
        extension->CurrentXoffRequest = old_request;
        complete_old = FALSE;
        {
          SpinLockGuard buffer_lock(&extension->BufferLock);
          extension->XoffCountdown = (ULONG)counter->Counter;
        }
        context->RefBits |= REQ_REF_ISR;
        if (counter->Timeout != 0 &&
            !WdfTimerStart(extension->XoffCountTimer, -((LONGLONG)counter->Timeout * 10000))) {
          context->RefBits |= REQ_REF_TOTAL_TIMER;
        }
      }
    }
  }
  SerialRetrieveNext(current_slot, queue, new_request, complete_old, extension);
  // The end of the write queue.
  if (*new_request == nullptr) SerialCheckTransmitEmpty(extension);
}

// ---- The immediate character -------------------------------------------------------------------

VOID SerialStartImmediate(PSERIAL_DEVICE_EXTENSION extension) {
  NTSTATUS refused = STATUS_SUCCESS;
  {
    SpinLockGuard lock(&extension->ControlLock);
    WDFREQUEST request = extension->CurrentImmediateRequest;
    if (request == nullptr) return;
    PREQUEST_CONTEXT context = SerialGetRequestContext(request);
    context->Status = STATUS_PENDING;

    // The write time-out of one character, without the writes' 10 ms floor.
    const SERIAL_TIMEOUTS& timeouts = extension->Timeouts;
    const bool use_total_timer =
        timeouts.WriteTotalTimeoutMultiplier != 0 || timeouts.WriteTotalTimeoutConstant != 0;
    const ULONGLONG total_ms =
        (ULONGLONG)timeouts.WriteTotalTimeoutMultiplier + timeouts.WriteTotalTimeoutConstant;

    context->RefBits = 0;
    SerialSetCancelRoutine(request, SerialCancelImmediate);
    if (use_total_timer && !WdfTimerStart(extension->ImmediateTotalTimer, -(LONGLONG)(total_ms * 10000))) {
      context->RefBits |= REQ_REF_TOTAL_TIMER;
    }

    // Out at once, whatever holds the writes and whatever write is in progress.  In transmit-toggle
    // mode RTS goes up for it as for a write (the lowering check waits while it is in progress).
    extension->ImmediateInProgress = TRUE;
    extension->ImmediateByte = *static_cast<const UCHAR*>(context->SystemBuffer);
    context->RefBits |= REQ_REF_ISR;
    if ((extension->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) SerialRaiseRTS(extension);
    extension->EmptiedTransmit = FALSE;
    const ULONG tag = ++extension->ImmediateTag;
    const NTSTATUS status = SerialUSB_AsyncTransfer(extension, PIPE_BULK_OUT, &extension->ImmediateByte, 1,
                                                    BULK_OUT_IMMEDIATE, tag);
    if (!NT_SUCCESS(status)) {
      // Refused: no completion will come.  Ended below like a transfer that failed.
      SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_WRITE, "immediate character not sent %x", status);
      extension->ImmediateInProgress = FALSE;
      if (!SerialWriteOnItsWay(extension)) extension->EmptiedTransmit = TRUE;
      refused = status;
    }
  }
  if (!NT_SUCCESS(refused)) SerialReleaseImmediate(extension, nullptr, refused, REQ_REF_ISR);
  // The engine does not call this start routine: a cancellation met while marking is run here.
  SerialRunDeferredCancels(extension);
}

VOID SerialCompleteImmediate(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialReleaseImmediate(extension, nullptr, STATUS_SUCCESS, REQ_REF_ISR);
}

VOID SerialTimeoutImmediate(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  SerialReleaseImmediate(extension, SerialGrabImmediateFromIsr, STATUS_TIMEOUT, REQ_REF_TOTAL_TIMER);
}

VOID SerialCancelImmediate(WDFREQUEST request) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  SerialReleaseImmediate(extension, SerialGrabImmediateFromIsr, STATUS_CANCELLED, REQ_REF_CANCEL);
}

// A character still in progress is taken back: its transfer's completion, when it comes, no longer
// ends anything.
BOOLEAN SerialGrabImmediateFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  if (!extension->ImmediateInProgress) return FALSE;
  extension->ImmediateInProgress = FALSE;
  if (extension->CurrentImmediateRequest != nullptr) {
    SerialGetRequestContext(extension->CurrentImmediateRequest)->RefBits &= ~REQ_REF_ISR;
  }
  if (!SerialWriteOnItsWay(extension)) extension->EmptiedTransmit = TRUE;
  return FALSE;
}

VOID SerialFinishImmediate(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request, BOOLEAN complete_old,
                           PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(queue);
  UNREFERENCED_PARAMETER(complete_old);  // completed whatever it says: the slot has no queue
  WDFREQUEST request = nullptr;
  NTSTATUS status = STATUS_SUCCESS;
  ULONG_PTR information = 0;
  {
    SpinLockGuard lock(&extension->ControlLock);
    request = *current_slot;
    *current_slot = nullptr;
    *new_request = nullptr;
    if (request != nullptr) {
      PREQUEST_CONTEXT context = SerialGetRequestContext(request);
      extension->TxBytesQueued -= SerialTransmitShare(context);
      status = context->Status;
      information = context->Information;
    }
  }
  if (request != nullptr) SerialCompleteWithInfo(request, status, information);
  SerialCheckTransmitEmpty(extension);
}

// ---- The counting XOFF counter -------------------------------------------------------------------

VOID SerialCompleteXoff(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialReleaseXoff(extension, nullptr, STATUS_SUCCESS, REQ_REF_ISR);
}

// Keeps the Information of 1 its character left it.
VOID SerialTimeoutXoff(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  SerialReleaseXoff(extension, SerialGrabXoffFromIsr, STATUS_SERIAL_COUNTER_TIMEOUT, REQ_REF_TOTAL_TIMER);
}

VOID SerialCancelXoff(WDFREQUEST request) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  SerialReleaseXoff(extension, SerialGrabXoffFromIsr, STATUS_CANCELLED, REQ_REF_CANCEL);
}

// A counter still counting stops; received bytes no longer count.  When the countdown has just
// reached 0, the transfer reference stays for XoffCountCompleteDpc, whose release completes it.
BOOLEAN SerialGrabXoffFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->XoffCountdown == 0) return FALSE;
  extension->XoffCountdown = 0;
  if (extension->CurrentXoffRequest != nullptr) {
    SerialGetRequestContext(extension->CurrentXoffRequest)->RefBits &= ~REQ_REF_ISR;
  }
  return FALSE;
}
