// The request engine: current-request slots, the reference protocol that completes each current
// request exactly once, the shared queue callbacks and the error-abort check.
#include "engine/engine.h"

#include <iterator>

#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "receive/receive.h"
#include "transmit/transmit.h"

namespace {

// The seven current-request slots with what a queue stop needs to take a request back from them
// and what serving their manual queue needs.
struct SlotDescriptor {
  WDFREQUEST SERIAL_DEVICE_EXTENSION::*slot;
  PSERIAL_SYNC_ROUTINE synchronize;
  WDFTIMER SERIAL_DEVICE_EXTENSION::*interval_timer;
  WDFTIMER SERIAL_DEVICE_EXTENSION::*total_timer;
  // The request still holds its share of TxBytesQueued while it is current in this slot.
  bool share_in_slot;
  // The manual queue behind the slot, its start routine and its index in HandedBackRequest.
  WDFQUEUE SERIAL_DEVICE_EXTENSION::*queue;
  PSERIAL_START_ROUTINE start;
  int queued;
  // The manual queue (index) a request handed back from this slot to the default queue comes back
  // to when it is delivered again, or -1: an XOFF counter comes back through the write slot.
  int ahead_of;
};

// The four slots with a manual queue come first, in the order of HandedBackRequest.
constexpr SlotDescriptor kSlots[] = {
    {&SERIAL_DEVICE_EXTENSION::CurrentReadRequest, SerialGrabReadFromIsr,
     &SERIAL_DEVICE_EXTENSION::ReadRequestIntervalTimer, &SERIAL_DEVICE_EXTENSION::ReadRequestTotalTimer, false,
     &SERIAL_DEVICE_EXTENSION::ReadQueue, SerialStartRead, 0, 0},
    {&SERIAL_DEVICE_EXTENSION::CurrentWriteRequest, SerialGrabWriteFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::WriteRequestTotalTimer, true, &SERIAL_DEVICE_EXTENSION::WriteQueue, SerialStartWrite,
     1, 1},
    {&SERIAL_DEVICE_EXTENSION::CurrentMaskRequest, nullptr, nullptr, nullptr, false,
     &SERIAL_DEVICE_EXTENSION::MaskQueue, SerialStartMask, 2, 2},
    {&SERIAL_DEVICE_EXTENSION::CurrentPurgeRequest, nullptr, nullptr, nullptr, false,
     &SERIAL_DEVICE_EXTENSION::PurgeQueue, SerialStartPurge, 3, 3},
    {&SERIAL_DEVICE_EXTENSION::CurrentWaitRequest, SerialGrabWaitFromIsr, nullptr, nullptr, false, nullptr, nullptr,
     -1, -1},
    {&SERIAL_DEVICE_EXTENSION::CurrentImmediateRequest, SerialGrabImmediateFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::ImmediateTotalTimer, true, nullptr, nullptr, -1, -1},
    // A counting XOFF counter has already given its share back when it left the write slot.
    {&SERIAL_DEVICE_EXTENSION::CurrentXoffRequest, SerialGrabXoffFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::XoffCountTimer, false, nullptr, nullptr, -1, 1},
};
constexpr int kQueuedSlots = 4;
static_assert(sizeof(SERIAL_DEVICE_EXTENSION::HandedBackRequest) / sizeof(WDFREQUEST) == kQueuedSlots);

const SlotDescriptor* SlotOf(PSERIAL_DEVICE_EXTENSION extension, const WDFREQUEST* current_slot) {
  for (const SlotDescriptor& d : kSlots)
    if (&(extension->*d.slot) == current_slot) return &d;
  return nullptr;
}

// The slot that names `request`, or none; ControlLock held.  An XOFF counter that the next-write
// step keeps is named by the XOFF slot before the write slot lets go of it: the XOFF slot is looked
// at first.
const SlotDescriptor* SlotHolding(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request) {
  for (size_t i = std::size(kSlots); i-- > 0;)
    if (extension->*kSlots[i].slot == request) return &kSlots[i];
  return nullptr;
}

constexpr size_t kOwedStops = sizeof(SERIAL_DEVICE_EXTENSION::StopOwedRequest) / sizeof(WDFREQUEST);

// Records a queue stop the engine owes for `request`; ControlLock held.
VOID SerialOweStop(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request, WDFQUEUE queue) {
  for (size_t i = 0; i < kOwedStops; ++i) {
    if (extension->StopOwedRequest[i] == nullptr || extension->StopOwedRequest[i] == request) {
      extension->StopOwedRequest[i] = request;
      extension->StopOwedQueue[i] = queue;
      return;
    }
  }
  // One current request per slot, each owing at most one stop: never full.
  SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_POWER, "no room for an owed queue stop");
}

// Finishes the queue stops owed for requests that are still current and no longer being started
// (one that was completed meanwhile has ended its stop).  Called without a spin lock.
VOID SerialRunOwedStops(PSERIAL_DEVICE_EXTENSION extension) {
  for (;;) {
    WDFREQUEST request = nullptr;
    WDFQUEUE queue = nullptr;
    {
      SpinLockGuard lock(&extension->ControlLock);
      for (size_t i = 0; i < kOwedStops && request == nullptr; ++i) {
        WDFREQUEST owed = extension->StopOwedRequest[i];
        if (owed == nullptr) continue;
        const SlotDescriptor* d = SlotHolding(extension, owed);
        if (d != nullptr && extension->StartRunning[d - kSlots] != 0) continue;
        extension->StopOwedRequest[i] = nullptr;
        if (d != nullptr) {
          request = owed;
          queue = extension->StopOwedQueue[i];
        }
        extension->StopOwedQueue[i] = nullptr;
      }
    }
    if (request == nullptr) return;
    SerialEvtIoStop(queue, request, 0);
  }
}

// Runs the start routine of the slot `d` describes (none: a slot the engine does not know),
// then the cancellations owed by its markings; called without a spin lock.  While it runs, a
// queue stop leaves the slot's request to it; a stop owed meanwhile is finished once the last run
// has ended, if the request is still current (one that the run completed has ended its stop).
VOID SerialRunStart(PSERIAL_DEVICE_EXTENSION extension, const SlotDescriptor* d, PSERIAL_START_ROUTINE start) {
  const size_t index = d != nullptr ? size_t(d - kSlots) : 0;
  if (d != nullptr) {
    SpinLockGuard lock(&extension->ControlLock);
    ++extension->StartRunning[index];
  }
  start(extension);
  SerialRunDeferredCancels(extension);
  if (d == nullptr) return;
  {
    SpinLockGuard lock(&extension->ControlLock);
    --extension->StartRunning[index];
  }
  SerialRunOwedStops(extension);
}

// Serves the manual queue of `d` (see SerialServeWaitingQueues).  Called without a spin lock.
VOID SerialServeQueue(PSERIAL_DEVICE_EXTENSION extension, const SlotDescriptor& d) {
  SpinLockGuard lock(&extension->ControlLock);
  if (extension->*d.slot != nullptr || extension->HandedBackRequest[d.queued] != nullptr) return;
  WDFREQUEST next = nullptr;
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(extension->*d.queue, &next)) || next == nullptr) return;
  extension->*d.slot = next;
  lock.Release();
  SerialRunStart(extension, &d, d.start);
}

}  // namespace

ULONG SerialTransmitShare(const REQUEST_CONTEXT* context) {
  if (context->RequestType == WdfRequestTypeWrite) return context->Length;
  if (context->RequestType == WdfRequestTypeDeviceControl &&
      (context->IoControlCode == IOCTL_SERIAL_IMMEDIATE_CHAR ||
       context->IoControlCode == IOCTL_SERIAL_XOFF_COUNTER)) {
    return 1;
  }
  return 0;
}

VOID SerialCompleteWithInfo(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  if (!context->ResumeAhead) {
    WdfRequestCompleteWithInformation(request, status, information);
    return;
  }
  // A request handed back by a queue stop ends before it reached the engine again (cancelled while
  // it waited to be delivered again, or refused at its delivery): its queue no longer waits for it.
  PSERIAL_DEVICE_EXTENSION extension = context->DeviceExtension;
  context->ResumeAhead = FALSE;
  const SlotDescriptor* d = nullptr;
  {
    SpinLockGuard lock(&extension->ControlLock);
    for (int i = 0; i < kQueuedSlots; ++i) {
      if (extension->HandedBackRequest[i] == request) {
        extension->HandedBackRequest[i] = nullptr;
        d = &kSlots[i];
      }
    }
  }
  WdfRequestCompleteWithInformation(request, status, information);
  if (d != nullptr) SerialServeQueue(extension, *d);
}

VOID SerialServeWaitingQueues(PSERIAL_DEVICE_EXTENSION extension) {
  for (int i = 0; i < kQueuedSlots; ++i) SerialServeQueue(extension, kSlots[i]);
}

BOOLEAN SerialQueueIsIdle(WDFQUEUE queue) {
  const ULONG state = (ULONG)WdfIoQueueGetState(queue, nullptr, nullptr);
  const ULONG idle = WdfIoQueueNoRequests | WdfIoQueueDriverNoRequests;
  return (state & idle) == idle ? TRUE : FALSE;
}

// ---- Marking under ControlLock -----------------------------------------------------------------
// Start routines (and the write path, when an XOFF counter starts counting) mark their request
// cancelable while they hold ControlLock, and the kinds' cancel callbacks release the request
// through SerialReleaseCurrent, which takes ControlLock.  A request cancelled before it is marked
// has its cancel callback called inside WdfRequestMarkCancelable, on the marking thread: taking
// ControlLock there would spin for ever.  The engine therefore gives the framework one callback for
// every request it marks, SerialEvtRequestCancel, and keeps a marking record in the device
// extension:
//  - SerialSetCancelRoutine records the kind's callback in CancelRoutine, names the request in
//    MarkingRequest, marks, records REQ_REF_CANCEL and then closes the record (exchanges it back to
//    none).
//  - SerialEvtRequestCancel first tries to turn the record from "marking this request" into
//    "cancelled while marking" with one compare-exchange, taking no lock.  When that succeeds it
//    returns at once: whether the framework called it on the marking thread (cancelled before the
//    marking) or on another processor while the marking was under way, the marking thread holds
//    ControlLock and will finish the cancellation.  Otherwise no marking of this request is under
//    way and it calls the kind's cancel callback, which may wait for ControlLock like any other
//    party: whoever holds it is another thread and will release it.
//  - When SerialSetCancelRoutine finds the record turned, it keeps the cancellation as owed
//    (DeferredCancelRequest/DeferredCancelRoutine, under ControlLock), and SerialRunDeferredCancels
//    calls the kind's cancel callback for it once the lock is released: the engine runs it after
//    every start routine and next-request step it calls, so routines started through the engine
//    need nothing; a start routine the engine does not call (the immediate character's, started by
//    the I/O-control dispatcher) calls it after releasing ControlLock.
// Until that call the request keeps REQ_REF_CANCEL and unmarking it returns STATUS_CANCELLED, so
// every other party (completion, time-out, purge, queue stop) leaves it to the cancel callback,
// exactly as when the framework is about to call a callback: the unmark-first rule and the
// reference protocol stay as they are, and the request is completed once, with STATUS_CANCELLED,
// by SerialReleaseCurrent.
// The record is checked by the one callback the framework sees rather than by each kind's callback
// so that no kind can forget it; the deferral is done by the engine rather than left to each
// start routine so that the start routines keep their plain mark-under-ControlLock form.
namespace {

// The record's value for "the request being marked was cancelled during the marking": an address
// that is no request handle.
PVOID CancelledWhileMarking(PSERIAL_DEVICE_EXTENSION extension) {
  return (PVOID)&extension->MarkingRequest;
}

constexpr ULONG kDeferredCancels =
    sizeof(SERIAL_DEVICE_EXTENSION::DeferredCancelRequest) / sizeof(WDFREQUEST);

}  // namespace

VOID SerialEvtRequestCancel(WDFREQUEST request) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  PSERIAL_DEVICE_EXTENSION extension = context->DeviceExtension;
  if (InterlockedCompareExchangePointer(&extension->MarkingRequest, CancelledWhileMarking(extension),
                                        request) == request) {
    return;  // the marking party finishes the cancellation once it has released ControlLock
  }
  // Recorded before the request was marked, and changed afterwards only by a party that unmarked
  // it first (then this callback does not run) or by the callback itself.
  const PFN_WDF_REQUEST_CANCEL cancel_routine = context->CancelRoutine;
  if (cancel_routine != nullptr) cancel_routine(request);
}

VOID SerialSetCancelRoutine(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel_routine) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  PSERIAL_DEVICE_EXTENSION extension = context->DeviceExtension;
  if (extension == nullptr) {
    // A request made current without SerialStartOrForward (the immediate character).
    extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
    context->DeviceExtension = extension;
  }
  context->CancelRoutine = cancel_routine;
  context->Finishing = FALSE;  // in service (again)
  if (context->StopPending) {
    // Kept in service by the party a queue stop left it to: the stop is owed again, finished by
    // the engine once ControlLock is released.
    context->StopPending = FALSE;
    SerialOweStop(extension, request, WdfRequestGetIoQueue(request));
  }
  InterlockedExchangePointer(&extension->MarkingRequest, request);
  WdfRequestMarkCancelable(request, SerialEvtRequestCancel);
  context->RefBits |= REQ_REF_CANCEL;
  if (InterlockedExchangePointer(&extension->MarkingRequest, nullptr) == request) return;

  // Cancelled during the marking: owed to the kind's callback once ControlLock is released.
  for (ULONG i = 0; i < kDeferredCancels; ++i) {
    if (extension->DeferredCancelRequest[i] == nullptr) {
      extension->DeferredCancelRequest[i] = request;
      extension->DeferredCancelRoutine[i] = cancel_routine;
      return;
    }
  }
  // One current request per slot, and each owes at most one cancellation: never full.
  SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_IOCTL, "no room for a deferred cancellation");
}

VOID SerialRunDeferredCancels(PSERIAL_DEVICE_EXTENSION extension) {
  for (;;) {
    WDFREQUEST request = nullptr;
    PFN_WDF_REQUEST_CANCEL cancel_routine = nullptr;
    {
      SpinLockGuard lock(&extension->ControlLock);
      for (ULONG i = 0; i < kDeferredCancels && request == nullptr; ++i) {
        if (extension->DeferredCancelRequest[i] != nullptr) {
          request = extension->DeferredCancelRequest[i];
          cancel_routine = extension->DeferredCancelRoutine[i];
          extension->DeferredCancelRequest[i] = nullptr;
          extension->DeferredCancelRoutine[i] = nullptr;
        }
      }
    }
    if (request == nullptr) return;
    // Exactly as the framework would have called it.
    cancel_routine(request);
  }
}

NTSTATUS SerialClearCancelRoutine(WDFREQUEST request, BOOLEAN drop_reference) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  if ((context->RefBits & REQ_REF_CANCEL) == 0) return STATUS_SUCCESS;
  if (context->CancelRoutine == nullptr) {
    // Unmarked already by a purge that is about to call the callback itself: to everybody else it
    // looks exactly like a framework cancellation in progress.
    return STATUS_CANCELLED;
  }
  const NTSTATUS status = WdfRequestUnmarkCancelable(request);
  if (NT_SUCCESS(status)) {
    context->CancelRoutine = nullptr;
    if (drop_reference) context->RefBits &= ~REQ_REF_CANCEL;
  }
  return status;
}

VOID SerialStartOrForward(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request, WDFQUEUE queue,
                          WDFREQUEST* current_slot, PSERIAL_START_ROUTINE start) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);

  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);

  // Recorded for the accounting: what is counted here is what every later party gives back.
  context->RequestType = (UCHAR)params.Type;
  if (params.Type == WdfRequestTypeDeviceControl)
    context->IoControlCode = params.Parameters.DeviceIoControl.IoControlCode;
  const ULONG share = SerialTransmitShare(context);
  context->DeviceExtension = extension;

  const SlotDescriptor* d = SlotOf(extension, current_slot);

  SpinLockGuard lock(&extension->ControlLock);
  extension->TxBytesQueued += share;
  // A request a queue stop handed back while it was current is older than every request waiting
  // in its queue: it goes ahead of them.
  bool ahead = false;
  if (context->ResumeAhead) {
    context->ResumeAhead = FALSE;
    if (d != nullptr && d->queued >= 0 && extension->HandedBackRequest[d->queued] == request) {
      extension->HandedBackRequest[d->queued] = nullptr;
      ahead = true;
    }
  }
  // Started at once when the slot is empty and no request waits in the queue.  A request taken
  // from the queue earlier but no longer in the slot (the one the next-request step is
  // completing) does not count: waiting behind it would leave this one in the queue with nobody
  // to take it out once that completion is done.
  const ULONG queue_state = (ULONG)WdfIoQueueGetState(queue, nullptr, nullptr);
  const bool waits_for_handed_back =
      !ahead && d != nullptr && d->queued >= 0 && extension->HandedBackRequest[d->queued] != nullptr;
  if ((ahead || ((queue_state & WdfIoQueueNoRequests) != 0 && !waits_for_handed_back)) &&
      *current_slot == nullptr) {
    *current_slot = request;
    lock.Release();
    SerialRunStart(extension, d, start);
    return;
  }

  SerialClearCancelRoutine(request, TRUE);
  const NTSTATUS status = WdfRequestForwardToIoQueue(request, queue);
  if (!NT_SUCCESS(status)) {
    extension->TxBytesQueued -= share;
    lock.Release();
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_IOCTL, "forward to queue failed %x", status);
    SerialCompleteWithInfo(request, status, 0);
    return;
  }

  // Requests wait in the queue but nobody serves it: the slot is empty (a request that finished
  // while the queue was held by a power-down left them there).  Serve the oldest now, so that the
  // queue does not stall behind an empty slot.
  lock.Release();
  if (d != nullptr && d->queued >= 0) SerialServeQueue(extension, *d);
}

VOID SerialReclaimReferences(WDFREQUEST* current_slot, WDFTIMER interval_timer, WDFTIMER total_timer,
                             PSERIAL_DEVICE_EXTENSION extension, ULONG_PTR ref_type) {
  UNREFERENCED_PARAMETER(extension);
  WDFREQUEST request = *current_slot;
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);

  if (ref_type == REQ_REF_CANCEL) {
    // The framework unmarked the request when it called the cancel callback.
    context->RefBits &= ~REQ_REF_CANCEL;
    context->CancelRoutine = nullptr;
  } else {
    // STATUS_CANCELLED leaves the cancel reference for the callback that will run.
    SerialClearCancelRoutine(request, TRUE);
  }

  if (interval_timer != nullptr) {
    if (WdfTimerStop(interval_timer, FALSE) || ref_type == REQ_REF_INTERVAL_TIMER) {
      context->RefBits &= ~REQ_REF_INTERVAL_TIMER;
    }
  }
  if (total_timer != nullptr) {
    if (WdfTimerStop(total_timer, FALSE) || ref_type == REQ_REF_TOTAL_TIMER) {
      context->RefBits &= ~REQ_REF_TOTAL_TIMER;
    }
  }
}

VOID SerialReleaseCurrent(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize,
                          NTSTATUS status, WDFREQUEST* current_slot, WDFQUEUE queue, WDFTIMER interval_timer,
                          WDFTIMER total_timer, PSERIAL_START_ROUTINE start,
                          PSERIAL_GET_NEXT_ROUTINE get_next, ULONG_PTR ref_type) {
  SpinLockGuard lock(&extension->ControlLock);
  WDFREQUEST request = *current_slot;
  if (request == nullptr) return;  // a late party: the request is gone already
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);

  if (ref_type == REQ_REF_ISR || ref_type == REQ_REF_XOFF) context->RefBits &= ~ref_type;

  if (synchronize != nullptr) {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    synchronize(extension);
  }

  SerialReclaimReferences(current_slot, interval_timer, total_timer, extension, ref_type);

  if (status == STATUS_CANCELLED) context->Cancelled = TRUE;
  if (context->RefBits != 0) return;  // another party still holds it and will release it

  // Its completion is under way from here: the next-request step (or the lines below) takes it out
  // of the slot and completes it after ControlLock is released.
  context->Finishing = TRUE;
  context->Status = status;
  // A cancelled request reports no bytes, except a read: its Information is exactly the bytes
  // already in its buffer (its synchronising step counted them), and they are the application's.
  if (status == STATUS_CANCELLED && context->RequestType != WdfRequestTypeRead) context->Information = 0;

  if (get_next != nullptr) {
    lock.Release();
    WDFREQUEST new_request = nullptr;
    get_next(current_slot, queue, &new_request, TRUE, extension);
    if (new_request != nullptr && start != nullptr) {
      SerialRunStart(extension, SlotOf(extension, current_slot), start);
    } else {
      SerialRunDeferredCancels(extension);
      SerialRunOwedStops(extension);
    }
    return;
  }

  *current_slot = nullptr;
  const NTSTATUS final_status = context->Status;
  const ULONG_PTR information = context->Information;
  lock.Release();
  SerialCompleteWithInfo(request, final_status, information);
}

VOID SerialRetrieveNext(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request,
                        BOOLEAN complete_old, PSERIAL_DEVICE_EXTENSION extension) {
  SpinLockGuard lock(&extension->ControlLock);
  WDFREQUEST old_request = *current_slot;
  *current_slot = nullptr;
  WDFREQUEST next = nullptr;
  if (!NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &next))) next = nullptr;
  *current_slot = next;
  *new_request = next;

  NTSTATUS old_status = STATUS_SUCCESS;
  ULONG_PTR old_information = 0;
  if (old_request != nullptr) {
    PREQUEST_CONTEXT old_context = SerialGetRequestContext(old_request);
    old_status = old_context->Status;
    old_information = old_context->Information;
    if (complete_old) old_context->Finishing = TRUE;  // completed below, outside the lock
  }
  lock.Release();

  if (complete_old && old_request != nullptr)
    SerialCompleteWithInfo(old_request, old_status, old_information);
}

VOID SerialPurgeQueueAndCurrent(WDFQUEUE queue, WDFREQUEST* current_slot) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));

  WdfIoQueuePurge(queue, nullptr, nullptr);
  SerialCancelCurrent(extension, current_slot);
}

VOID SerialCancelCurrent(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST* current_slot) {
  SpinLockGuard lock(&extension->ControlLock);
  WDFREQUEST request = *current_slot;
  if (request == nullptr) return;
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  const PFN_WDF_REQUEST_CANCEL cancel_routine = context->CancelRoutine;
  // With a callback recorded the cancel reference stays, for the callback to release.
  const NTSTATUS status = SerialClearCancelRoutine(request, cancel_routine == nullptr ? TRUE : FALSE);
  lock.Release();

  // Cancel it exactly as the framework would; when unmarking found the framework's own
  // cancellation under way, that call does the same.
  if (NT_SUCCESS(status) && cancel_routine != nullptr) cancel_routine(request);
}

NTSTATUS SerialRejectOnError(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request) {
  if ((extension->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) == 0 || extension->LineErrors == 0) {
    return STATUS_SUCCESS;
  }
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  if (params.Type == WdfRequestTypeDeviceControl &&
      params.Parameters.DeviceIoControl.IoControlCode == IOCTL_SERIAL_GET_COMMSTATUS) {
    return STATUS_SUCCESS;
  }
  SerialCompleteWithInfo(request, STATUS_CANCELLED, 0);
  return STATUS_CANCELLED;
}

VOID SerialEvtCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  // A request that never reached the engine (cancelled before its dispatch) has no accounting.
  PSERIAL_DEVICE_EXTENSION extension = context->DeviceExtension;
  if (extension != nullptr) {
    SpinLockGuard lock(&extension->ControlLock);
    extension->TxBytesQueued -= SerialTransmitShare(context);
    if (context->RequestType == WdfRequestTypeDeviceControl &&
        context->IoControlCode == IOCTL_SERIAL_SET_QUEUE_SIZE && context->NewBuffer != nullptr) {
      ExFreePoolWithTag(context->NewBuffer, 0);
      context->NewBuffer = nullptr;
    }
  }
  UNREFERENCED_PARAMETER(queue);
  SerialCompleteWithInfo(request, WdfRequestGetStatus(request), 0);
}

// A queue stop (power-down) offers every request the driver holds; the device is the queue's (the
// immediate character's request, made current by the I/O-control dispatcher, may not name it in
// its context yet).  Under ControlLock:
//  - a request the engine is completing (Finishing) is left alone: its completion ends the stop
//    for it, whichever thread runs it;
//  - a request current in a slot whose start routine the engine is running belongs to that
//    routine: the stop is owed, and finished for it when the run ends (SerialRunStart);
//  - a request current in a slot is taken back from every party that can give it up without
//    waiting (cancel marking first, then the transfer path and the timers that have not fired).
//    If a party still holds it (a timer that already fired, a completion already queued), it is not
//    acknowledged: that party's release completes it.  Otherwise it leaves its slot and
//      - completes when data already moved, so that no byte is lost or sent twice on redelivery:
//        with STATUS_SUCCESS and what it moved (a read with the bytes it holds, a write with the
//        bytes that went out, an immediate character whose transfer was under way), or, for an
//        XOFF counter whose character went out, with STATUS_CANCELLED;
//      - or goes back to its queue, acknowledged with requeue.  Back in its manual queue it is at
//        the head and keeps its share of TxBytesQueued (a counting XOFF counter takes its share
//        again); back in the default queue it gives its share and a queue-size request's new buffer
//        back, its context is reset, and it is delivered again as new, ahead of the requests
//        waiting in its manual queue (HandedBackRequest);
//  - any other request is acknowledged with requeue, unmarked first when it is cancelable.
// So a request is never completed from a slot while it waits in a queue, never acknowledged while
// it is being completed, and never left behind; read mode and the wait's mask location are taken
// back by the synchronising steps before D0 exit.
VOID SerialEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);

  SpinLockGuard lock(&extension->ControlLock);
  if (context->Finishing) return;
  const SlotDescriptor* d = SlotHolding(extension, request);
  if (d != nullptr && extension->StartRunning[d - kSlots] != 0) {
    SerialOweStop(extension, request, queue);
    return;  // being started: finished when the start routine's run ends
  }
  if (d == nullptr) {
    lock.Release();
    if ((action_flags & WdfRequestStopRequestCancelable) != 0 &&
        WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
      return;  // the cancel callback completes it
    }
    WdfRequestStopAcknowledge(request, TRUE);
    return;
  }

  // Unmarked first; a cancellation under way completes it through its callback.
  if (SerialClearCancelRoutine(request, TRUE) == STATUS_CANCELLED) return;
  // Whether something of it is already on its way to the line: a write's chunk (or an XOFF
  // counter's character) in flight, the immediate character's transfer, a counting XOFF counter's
  // character.  The take-back below counts it as sent.
  bool sent = d->slot == &SERIAL_DEVICE_EXTENSION::CurrentXoffRequest;
  if (d->slot == &SERIAL_DEVICE_EXTENSION::CurrentWriteRequest) sent = extension->WriteInFlight != 0;
  if (d->slot == &SERIAL_DEVICE_EXTENSION::CurrentImmediateRequest) sent = extension->ImmediateInProgress != FALSE;
  if (d->synchronize != nullptr) {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    d->synchronize(extension);
  }
  auto stop_timer = [&](WDFTIMER SERIAL_DEVICE_EXTENSION::*timer, ULONG_PTR reference) {
    if (timer != nullptr && extension->*timer != nullptr && WdfTimerStop(extension->*timer, FALSE)) {
      context->RefBits &= ~reference;
    }
  };
  stop_timer(d->interval_timer, REQ_REF_INTERVAL_TIMER);
  stop_timer(d->total_timer, REQ_REF_TOTAL_TIMER);
  if (context->RefBits != 0) {
    context->StopPending = TRUE;  // the last holder completes it (or keeps it and owes the stop)
    return;
  }
  context->StopPending = FALSE;

  extension->*d->slot = nullptr;
  const ULONG share = SerialTransmitShare(context);
  const bool data_request =
      context->RequestType == WdfRequestTypeRead || context->RequestType == WdfRequestTypeWrite;
  if ((data_request && context->Information != 0) || (!data_request && sent)) {
    // Delivered again it would move its bytes twice.  An XOFF counter whose character went out is
    // ended as a purge would end it.
    context->Finishing = TRUE;
    if (d->share_in_slot) extension->TxBytesQueued -= share;
    const bool counter = context->RequestType == WdfRequestTypeDeviceControl &&
                         context->IoControlCode == IOCTL_SERIAL_XOFF_COUNTER;
    const NTSTATUS status = counter ? STATUS_CANCELLED : STATUS_SUCCESS;
    const ULONG_PTR information = counter ? 0 : context->Information;
    lock.Release();
    SerialCompleteWithInfo(request, status, information);
    return;
  }

  bool back_to_manual = false;
  for (int i = 0; i < kQueuedSlots; ++i) back_to_manual = back_to_manual || queue == extension->*kSlots[i].queue;
  if (back_to_manual) {
    // Served from there again, at the head.
    if (!d->share_in_slot) extension->TxBytesQueued += share;
    context->Information = 0;
    context->Status = STATUS_SUCCESS;
    context->Cancelled = FALSE;
  } else {
    // Delivered again as if new: it is counted, and given its new buffer, again.
    if (d->share_in_slot) extension->TxBytesQueued -= share;
    PVOID new_buffer = context->NewBuffer;
    RtlZeroMemory(context, sizeof(*context));
    context->DeviceExtension = extension;
    if (new_buffer != nullptr) ExFreePoolWithTag(new_buffer, 0);
    if (d->ahead_of >= 0) {
      context->ResumeAhead = TRUE;
      extension->HandedBackRequest[d->ahead_of] = request;
    }
  }
  lock.Release();
  WdfRequestStopAcknowledge(request, TRUE);
}

VOID SerialEvtIoResume(WDFQUEUE queue, WDFREQUEST request) {
  UNREFERENCED_PARAMETER(queue);
  UNREFERENCED_PARAMETER(request);
}
