// The request engine: current-request slots, the reference protocol that completes each current
// request exactly once, the shared queue callbacks and the error-abort check.
#include "engine/engine.h"

#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "receive/receive.h"
#include "transmit/transmit.h"

namespace {

// The seven current-request slots with what a queue stop needs to take a request back from them.
struct SlotDescriptor {
  WDFREQUEST SERIAL_DEVICE_EXTENSION::*slot;
  PSERIAL_SYNC_ROUTINE synchronize;
  WDFTIMER SERIAL_DEVICE_EXTENSION::*interval_timer;
  WDFTIMER SERIAL_DEVICE_EXTENSION::*total_timer;
  // The share of TxBytesQueued the request gives back when it leaves this slot.
  bool counts_transmit;
};

constexpr SlotDescriptor kSlots[] = {
    {&SERIAL_DEVICE_EXTENSION::CurrentReadRequest, SerialGrabReadFromIsr,
     &SERIAL_DEVICE_EXTENSION::ReadRequestIntervalTimer, &SERIAL_DEVICE_EXTENSION::ReadRequestTotalTimer,
     false},
    {&SERIAL_DEVICE_EXTENSION::CurrentWriteRequest, SerialGrabWriteFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::WriteRequestTotalTimer, true},
    {&SERIAL_DEVICE_EXTENSION::CurrentMaskRequest, nullptr, nullptr, nullptr, false},
    {&SERIAL_DEVICE_EXTENSION::CurrentPurgeRequest, nullptr, nullptr, nullptr, false},
    {&SERIAL_DEVICE_EXTENSION::CurrentWaitRequest, SerialGrabWaitFromIsr, nullptr, nullptr, false},
    {&SERIAL_DEVICE_EXTENSION::CurrentImmediateRequest, SerialGrabImmediateFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::ImmediateTotalTimer, true},
    // A counting XOFF counter has already given its share back when it left the write slot.
    {&SERIAL_DEVICE_EXTENSION::CurrentXoffRequest, SerialGrabXoffFromIsr, nullptr,
     &SERIAL_DEVICE_EXTENSION::XoffCountTimer, false},
};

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
  WdfRequestCompleteWithInformation(request, status, information);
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

  SpinLockGuard lock(&extension->ControlLock);
  extension->TxBytesQueued += share;
  // Started at once when the slot is empty and no request waits in the queue.  A request taken
  // from the queue earlier but no longer in the slot (the one the next-request step is
  // completing) does not count: waiting behind it would leave this one in the queue with nobody
  // to take it out once that completion is done.
  const ULONG queue_state = (ULONG)WdfIoQueueGetState(queue, nullptr, nullptr);
  if ((queue_state & WdfIoQueueNoRequests) != 0 && *current_slot == nullptr) {
    *current_slot = request;
    lock.Release();
    start(extension);
    SerialRunDeferredCancels(extension);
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

  // Requests wait in the queue but nobody serves it: the slot is empty.  That happens after a
  // power-down handed the current request back; serve the oldest now, so that the queue does not
  // stall behind an empty slot.
  const ULONG state = (ULONG)WdfIoQueueGetState(queue, nullptr, nullptr);
  if (*current_slot == nullptr && (state & WdfIoQueueNoRequests) == 0) {
    WDFREQUEST next = nullptr;
    if (NT_SUCCESS(WdfIoQueueRetrieveNextRequest(queue, &next)) && next != nullptr) {
      *current_slot = next;
      lock.Release();
      start(extension);
      SerialRunDeferredCancels(extension);
    }
  }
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

  context->Status = status;
  // A cancelled request reports no bytes, except a read: its Information is exactly the bytes
  // already in its buffer (its synchronising step counted them), and they are the application's.
  if (status == STATUS_CANCELLED && context->RequestType != WdfRequestTypeRead) context->Information = 0;

  if (get_next != nullptr) {
    lock.Release();
    WDFREQUEST new_request = nullptr;
    get_next(current_slot, queue, &new_request, TRUE, extension);
    if (new_request != nullptr && start != nullptr) start(extension);
    SerialRunDeferredCancels(extension);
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

// A queue stop (power-down) offers every request the driver holds.  A request that is current in a
// slot is first taken back from every party that can give it up without waiting (transfer path,
// timers that have not fired, cancel marking); then
//  - if nobody holds it any more, it leaves its slot and goes back to its queue (or, when data
//    already moved for a read or write, it completes with what moved, so that no byte is lost or
//    sent twice on redelivery);
//  - if a party still holds it (a timer that already fired, a completion already queued), it is not
//    acknowledged: that party's release completes it, which ends the stop for it.
// So a request is never completed from a slot while it waits in a queue, and never left behind.
VOID SerialEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  const bool cancelable = (action_flags & WdfRequestStopRequestCancelable) != 0;
  if (cancelable && WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) {
    return;  // the cancel callback completes it
  }

  PSERIAL_DEVICE_EXTENSION extension = context->DeviceExtension;
  if (extension == nullptr) {
    WdfRequestStopAcknowledge(request, TRUE);
    return;
  }

  SpinLockGuard lock(&extension->ControlLock);
  const SlotDescriptor* descriptor = nullptr;
  for (const SlotDescriptor& candidate : kSlots) {
    if (extension->*candidate.slot == request) {
      descriptor = &candidate;
      break;
    }
  }
  if (descriptor == nullptr) {
    lock.Release();
    WdfRequestStopAcknowledge(request, TRUE);
    return;
  }

  if (cancelable) {
    // Unmarked above: its callback will not run any more.
    context->RefBits &= ~REQ_REF_CANCEL;
    context->CancelRoutine = nullptr;
  } else if (SerialClearCancelRoutine(request, TRUE) == STATUS_CANCELLED) {
    return;  // a cancellation is under way; its callback completes the request
  }

  if (descriptor->synchronize != nullptr) {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    descriptor->synchronize(extension);
  }
  auto stop_timer = [&](WDFTIMER SERIAL_DEVICE_EXTENSION::*timer, ULONG_PTR reference) {
    if (timer != nullptr && extension->*timer != nullptr && WdfTimerStop(extension->*timer, FALSE)) {
      context->RefBits &= ~reference;
    }
  };
  stop_timer(descriptor->interval_timer, REQ_REF_INTERVAL_TIMER);
  stop_timer(descriptor->total_timer, REQ_REF_TOTAL_TIMER);
  if (context->RefBits != 0) return;  // the last holder completes it

  extension->*descriptor->slot = nullptr;
  const bool moved_data =
      (context->RequestType == WdfRequestTypeRead || context->RequestType == WdfRequestTypeWrite) &&
      context->Information != 0;
  // A request that goes back to the default queue is dispatched (and counted) again; one that goes
  // back to a manual queue keeps its share until it is served from there.
  const bool back_to_manual = queue == extension->ReadQueue || queue == extension->WriteQueue ||
                              queue == extension->MaskQueue || queue == extension->PurgeQueue;
  if (descriptor->counts_transmit && (moved_data || !back_to_manual)) {
    extension->TxBytesQueued -= SerialTransmitShare(context);
  }
  const ULONG_PTR information = context->Information;
  if (!moved_data) {
    // Redelivered later as if new.
    context->Information = 0;
    context->Status = STATUS_SUCCESS;
    context->Cancelled = FALSE;
  }
  lock.Release();

  if (moved_data) {
    SerialCompleteWithInfo(request, STATUS_SUCCESS, information);
  } else {
    WdfRequestStopAcknowledge(request, TRUE);
  }
}

VOID SerialEvtIoResume(WDFQUEUE queue, WDFREQUEST request) {
  UNREFERENCED_PARAMETER(queue);
  UNREFERENCED_PARAMETER(request);
}
