// Framework I/O queues: default parallel and sequential queues, manual queues, their state bits,
// stop / purge / start, power management and removal.
#include <algorithm>
#include <cstdio>

#include "fx/fx.h"
#include "platform/faults.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {

// Holds a device's requests until the driver may have them, and decides when each is delivered,
// cancelled or refused. Present and requeues put requests into waiting_; CollectDeliveriesLocked
// passes them on to Deliver, which calls the driver's I/O callback, while a manual queue is
// emptied through RetrieveNext. State changes are made under the device's io_mutex, and driver
// callbacks are gathered in lists that run once it is dropped. owned_ counts the requests taken
// from the queue and not yet finished or given back; when it is zero, the callbacks registered by
// Stop and Purge can go out. Driver stop, power hold, purge and removal are separate flags, and
// each one alone blocks delivery.
Queue::Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object(ObjectType::kQueue, device, attributes),
      device_(device),
      config_(config),
      power_managed_(config.PowerManaged != WdfFalse) {
  // With another scope own_lock_ stays null, and scope_lock() reports that.
  if (synchronization_scope() == WdfSynchronizationScopeQueue)
    own_lock_ = std::make_unique<PassiveLock>("queue lock");
  // A power-managed queue of a device not yet in D0 holds its requests until the device starts.
  power_held_ = power_managed_ && !device->in_d0.load();
}

Queue::~Queue() = default;

// Used in verifier messages; the address tells apart queues of the same kind, as in "default
// parallel queue" followed by the pointer.
std::string Queue::Name() const {
  char buf[64];
  const char* kind = config_.DispatchType == WdfIoQueueDispatchManual       ? "manual"
                     : config_.DispatchType == WdfIoQueueDispatchSequential ? "sequential"
                                                                            : "parallel";
  std::snprintf(buf, sizeof(buf), "%s%s queue %p", config_.DefaultQueue ? "default " : "", kind,
                static_cast<const void*>(this));
  return buf;
}

// Requests are taken out under the mutex but completed after it is released, because
// FrameworkComplete is not called with the lock held.
void Queue::OnDelete() {
  // The device is going away: whatever still waits is answered by the framework.
  std::vector<Request*> left;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    accepting_ = false;
    removed_ = true;
    left.assign(waiting_.begin(), waiting_.end());
    waiting_.clear();
    for (Request* r : left) {  // retired below, from no queue
      r->delivered()->place = RequestPlace::kDriver;
      // ReleaseOwnedLocked ignores a request whose queue is null; owned_ did not count these while
      // they waited, so it must not drop for them.
      r->delivered()->queue = nullptr;
    }
  }
  for (Request* r : left) FrameworkComplete(r, STATUS_CANCELLED, 0);
}

// Called after a change that may have left the queue idle or free to deliver again. It posts the
// state callbacks if their condition holds, lets a sequential queue go on, and notifies the
// executor, where the synchronous stop and purge wait on owned_.
void Queue::AfterOwnedDroppedLocked(std::vector<std::function<void()>>* after) {
  if (owned_ == 0 && !idle_callbacks_.empty()) {
    bool purge_wait = purged_;
    // A stop is done once the driver owns nothing, even with requests still waiting. A purge also
    // needs waiting_ to be empty.
    if (!purge_wait || waiting_.empty()) {
      // Moved out of the member so that each registration is called once, however often the queue
      // becomes idle afterwards.
      auto callbacks = std::move(idle_callbacks_);
      idle_callbacks_.clear();
      for (auto& [cb, ctx] : callbacks) {
        Queue* self = this;
        after->push_back([self, cb = cb, ctx = ctx] {
          // Inline running is not allowed here: the state callback becomes deferred work and does
          // not run inside the call that dropped the last request.
          self->device_->RunCallback(
              self, [self, cb, ctx] { cb(self->handle(), ctx); }, "queue state callback", false);
        });
      }
    }
  }
  // A sequential queue holds back its next request until owned_ reaches zero. A parallel queue
  // does not depend on owned_, so it needs no push here.
  if (config_.DispatchType == WdfIoQueueDispatchSequential) CollectDeliveriesLocked(after);
  System::Current().executor().Notify();
}

// Takes requests from the front and marks them driver-owned while the lock is held, so nobody else
// can take or cancel them as waiting ones. With three waiting, a parallel queue collects all three
// and owned_ rises by 3; an idle sequential queue collects one and leaves two.
void Queue::CollectDeliveriesLocked(std::vector<std::function<void()>>* after) {
  if (config_.DispatchType == WdfIoQueueDispatchManual) return;
  if (driver_stopped_ || power_held_ || removed_ || purged_) return;
  while (!waiting_.empty()) {
    if (config_.DispatchType == WdfIoQueueDispatchSequential && owned_ > 0) break;
    Request* r = waiting_.front();
    waiting_.pop_front();
    auto* st = r->delivered();
    st->place = RequestPlace::kDriver;
    st->queue = this;
    owned_++;
    // Raised here and lowered when the callback starts, so DeliveriesPending covers the time in
    // between.
    pending_deliveries_++;
    after->push_back([this, r] { Deliver(r); });
  }
}

// The reference keeps the request object alive until the callback has returned, even if the driver
// completes it inside the callback or before this deferred work ends.
void Queue::Deliver(Request* r) {
  r->Reference();
  device_->RunCallback(
      this,
      [this, r] {
        {
          std::lock_guard<std::mutex> guard(device_->io_mutex());
          // Lowered before the driver is called: the count means callbacks not yet started, not
          // callbacks still running.
          pending_deliveries_--;
        }
        System::Current().executor().Notify();
        auto* st = r->delivered();
        const WDF_REQUEST_PARAMETERS& p = st->params;
        ScopedPoolAttribution pool(static_cast<Object*>(device_));
        WDFQUEUE q = handle();
        WDFREQUEST h = r->handle();
        bool handled = true;
        switch (p.Type) {
          case WdfRequestTypeRead:
            if (config_.EvtIoRead != nullptr)
              config_.EvtIoRead(q, h, p.Parameters.Read.Length);
            else
              handled = false;
            break;
          case WdfRequestTypeWrite:
            if (config_.EvtIoWrite != nullptr)
              config_.EvtIoWrite(q, h, p.Parameters.Write.Length);
            else
              handled = false;
            break;
          case WdfRequestTypeDeviceControl:
            if (config_.EvtIoDeviceControl != nullptr)
              config_.EvtIoDeviceControl(q, h, p.Parameters.DeviceIoControl.OutputBufferLength,
                                         p.Parameters.DeviceIoControl.InputBufferLength,
                                         p.Parameters.DeviceIoControl.IoControlCode);
            else
              handled = false;
            break;
          case WdfRequestTypeDeviceControlInternal:
            if (config_.EvtIoInternalDeviceControl != nullptr)
              config_.EvtIoInternalDeviceControl(q, h, p.Parameters.DeviceIoControl.OutputBufferLength,
                                                 p.Parameters.DeviceIoControl.InputBufferLength,
                                                 p.Parameters.DeviceIoControl.IoControlCode);
            else
              handled = false;
            break;
          default:
            handled = false;
            break;
        }
        // A request type without its own callback falls back to EvtIoDefault. Without that either,
        // the framework answers it, so the request is not left with a driver that was never told
        // of it.
        if (!handled) {
          if (config_.EvtIoDefault != nullptr)
            config_.EvtIoDefault(q, h);
          else
            FrameworkComplete(r, STATUS_INVALID_DEVICE_REQUEST, 0);
        }
        r->Dereference();
      },
      "queue delivery", true);
}

// The caller must already have taken the request out of waiting_. With an EvtIoCanceledOnQueue
// callback the driver becomes its owner and has to complete it; without one the framework
// completes it with STATUS_CANCELLED.
void Queue::CancelInQueueLocked(Request* r, std::vector<std::function<void()>>* after) {
  auto* st = r->delivered();
  r->set_status(STATUS_CANCELLED);
  if (auto cb = config_.EvtIoCanceledOnQueue; cb != nullptr) {
    st->place = RequestPlace::kDriver;
    st->queue = this;
    // Counted like a delivered request, so stop and purge are not finished until the driver has
    // completed this one too.
    owned_++;
    // A delivery like any other: a queue stop waits for it to begin and offers the request no
    // EvtIoStop while it is on its way (acknowledging it would put a cancelled request back).
    st->canceled_on_queue_pending = true;
    pending_deliveries_++;
    r->Reference();  // until the callback ran or was skipped
    after->push_back([this, r, cb] {
      device_->RunCallback(
          this,
          [this, r, cb] {
            // A driver that kept the request from before it was requeued may have completed it
            // meanwhile (through a cancel routine it marked): then there is nothing to deliver.
            bool still_owned;
            {
              std::lock_guard<std::mutex> guard(device_->io_mutex());
              // Read under the lock, as completion can happen on another thread between posting
              // and running. The pending flag and count are dropped in either case, or a power
              // stop would wait for a callback that is not coming.
              still_owned = r->delivered()->place == RequestPlace::kDriver;
              r->delivered()->canceled_on_queue_pending = false;
              pending_deliveries_--;
            }
            System::Current().executor().Notify();
            if (still_owned) {
              ScopedPoolAttribution pool(static_cast<Object*>(device_));
              cb(handle(), r->handle());
            }
            r->Dereference();
          },
          "EvtIoCanceledOnQueue", true);
    });
  } else {
    st->place = RequestPlace::kDriver;  // so that the completion below retires it from no queue
    st->queue = nullptr;
    after->push_back([r] { FrameworkComplete(r, STATUS_CANCELLED, 0); });
  }
}

// Single entry point for new and returned requests. The cancelled flag is looked at before
// queuing, so a request cancelled while outside the queue does not sit in waiting_ with nobody
// left to cancel it.
void Queue::EnterLocked(Request* r, bool at_front, std::vector<std::function<void()>>* after) {
  auto* st = r->delivered();
  st->queue = this;
  if (st->cancelled) {
    CancelInQueueLocked(r, after);
    return;
  }
  st->place = RequestPlace::kWaiting;
  if (at_front)
    waiting_.push_front(r);
  else
    waiting_.push_back(r);
  // On a queue that may deliver, the request can leave waiting_ again at once; otherwise it stays
  // until a start or a released request collects it.
  CollectDeliveriesLocked(after);
}

void Queue::AcceptLocked(Request* r, std::vector<std::function<void()>>* after) {
  EnterLocked(r, false, after);
}

void Queue::RequeueLocked(Request* r, std::vector<std::function<void()>>* after) {
  // The idle callbacks are looked at only once it is back in the queue (a purge waits for it).
  owned_--;
  // owned_ is lowered before this call, because a sequential queue would otherwise still count the
  // returned request and refuse to deliver it again. It goes to the front to keep its place ahead
  // of later arrivals.
  EnterLocked(r, true, after);
  AfterOwnedDroppedLocked(after);
}

// Must run while the request still has its old place and queue, since those fields decide whether
// owned_ drops.
void Queue::ReleaseOwnedLocked(Request* r, std::vector<std::function<void()>>* after) {
  auto* st = r->delivered();
  // Covers a request still waiting, one taken from another queue, and one detached by a null
  // queue.
  if (st->place != RequestPlace::kDriver || st->queue != this) return;  // not counted here
  owned_--;
  AfterOwnedDroppedLocked(after);
}

void Queue::CancelLocked(Request* r, std::vector<std::function<void()>>* after) {
  auto it = std::find(waiting_.begin(), waiting_.end(), r);
  // Not found means it has left waiting_ already, for example by delivery on another thread; then
  // there is nothing to cancel here.
  if (it == waiting_.end()) return;
  waiting_.erase(it);
  CancelInQueueLocked(r, after);
  AfterOwnedDroppedLocked(after);
}

// Decides under the lock and acts after it. Each path either completes the request or hands it to
// the queue, so the caller has nothing left to do with it.
void Queue::Present(Request* r) {
  auto* st = r->delivered();
  std::vector<std::function<void()>> after;
  NTSTATUS refuse = STATUS_SUCCESS;
  bool zero_length = false;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    // Tested before accepting_, so a zero-length read or write succeeds with 0 bytes even on a
    // purged queue, unless the configuration lets such requests through to the driver.
    if (!config_.AllowZeroLengthRequests &&
        ((st->params.Type == WdfRequestTypeRead && st->params.Parameters.Read.Length == 0) ||
         (st->params.Type == WdfRequestTypeWrite && st->params.Parameters.Write.Length == 0))) {
      zero_length = true;
    } else if (!accepting_) {
      // A purged queue reports the request as cancelled; a queue closed by removal reports a
      // pending delete.
      refuse = purged_ ? STATUS_CANCELLED : STATUS_DELETE_PENDING;
    } else {
      AcceptLocked(r, &after);
    }
  }
  if (zero_length) {
    FrameworkComplete(r, STATUS_SUCCESS, 0);
    return;
  }
  if (refuse != STATUS_SUCCESS) {
    FrameworkComplete(r, refuse, 0);
    return;
  }
  // Delivery may run inline here and the driver may complete the request in it, so the request is
  // not used after this line.
  RunAll(after);
}

// Builds the state from independent bits: an idle, running queue reports accept, dispatch, no
// requests and driver no requests together. Either count pointer may be null.
WDF_IO_QUEUE_STATE Queue::State(ULONG* waiting, ULONG* owned) {
  std::lock_guard<std::mutex> guard(device_->io_mutex());
  int bits = 0;
  if (accepting_) bits |= WdfIoQueueAcceptRequests;
  // Has to list the same flags that CollectDeliveriesLocked tests, or the reported state and the
  // real behaviour drift apart.
  if (!driver_stopped_ && !power_held_ && !purged_ && !removed_) bits |= WdfIoQueueDispatchRequests;
  if (waiting_.empty()) bits |= WdfIoQueueNoRequests;
  if (owned_ == 0) bits |= WdfIoQueueDriverNoRequests;
  if (power_held_) bits |= WdfIoQueuePnpHeld;
  if (waiting != nullptr) *waiting = static_cast<ULONG>(waiting_.size());
  if (owned != nullptr) *owned = static_cast<ULONG>(owned_);
  return static_cast<WDF_IO_QUEUE_STATE>(bits);
}

// Hands out the oldest waiting request and makes the driver its owner, so it counts in owned_
// until completed, forwarded or given back. An empty queue is reported as STATUS_NO_MORE_ENTRIES,
// and the output stays null on every failure.
NTSTATUS Queue::RetrieveNext(Request** out) {
  *out = nullptr;
  std::lock_guard<std::mutex> guard(device_->io_mutex());
  if (config_.DispatchType != WdfIoQueueDispatchManual) {
    VerifierFail("queue-retrieve-not-manual",
                 "WdfIoQueueRetrieveNextRequest on " + Name() + ", which is not a manual queue");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  // A queue the power manager holds gives nothing out until it restarts; a queue the driver
  // stopped still lets the driver pull its requests (a flush waits for all of them that way).
  if (power_held_ || removed_) return STATUS_INVALID_DEVICE_STATE;
  if (waiting_.empty()) return STATUS_NO_MORE_ENTRIES;
  Request* r = waiting_.front();
  waiting_.pop_front();
  auto* st = r->delivered();
  st->place = RequestPlace::kDriver;
  st->queue = this;
  owned_++;
  *out = r;
  return STATUS_SUCCESS;
}

// Refuses new requests, cancels the waiting ones and leaves those the driver owns to be finished
// by the driver. The queue stays closed until Start.
void Queue::Purge(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context, bool wait) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    accepting_ = false;
    purged_ = true;
    std::deque<Request*> w;
    // waiting_ is emptied before the idle check below, which for a purge requires it to be empty.
    w.swap(waiting_);
    for (Request* r : w) CancelInQueueLocked(r, &after);
    // Registered after the cancellations are collected. Requests sent to EvtIoCanceledOnQueue have
    // raised owned_ by then, so the completion callback waits for them as well.
    if (done != nullptr) idle_callbacks_.emplace_back(done, context);
    AfterOwnedDroppedLocked(&after);
  }
  RunAll(after);
  if (wait) {
    // The purge itself has already taken effect; a refusal here skips the wait and nothing else.
    if (!CheckBlockingAllowed("WdfIoQueuePurgeSynchronously")) return;
    System::Current().executor().WaitUntil(
        [this] {
          std::lock_guard<std::mutex> guard(device_->io_mutex());
          // Takes the mutex on each evaluation, so the wait must be entered without holding it.
          return owned_ == 0 && waiting_.empty();
        },
        "WdfIoQueuePurgeSynchronously");
  }
}

// Ends delivery but keeps accepting: new requests pile up in waiting_ until Start. The callback or
// wait is about owned_ alone, so with two waiting and none owned the stop is complete at once.
void Queue::Stop(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context, bool wait) {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    driver_stopped_ = true;
    if (done != nullptr) idle_callbacks_.emplace_back(done, context);
    AfterOwnedDroppedLocked(&after);
  }
  RunAll(after);
  if (wait) {
    if (!CheckBlockingAllowed("WdfIoQueueStopSynchronously")) return;
    System::Current().executor().WaitUntil(
        [this] {
          std::lock_guard<std::mutex> guard(device_->io_mutex());
          return owned_ == 0;
        },
        "WdfIoQueueStopSynchronously");
  }
}

// Undoes both a stop and a purge. A power hold is a separate flag and stays, so a queue started
// while held delivers nothing before PowerStart.
void Queue::Start() {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    // Removal is final: a removed queue must not begin to accept again.
    if (removed_) return;
    driver_stopped_ = false;
    purged_ = false;
    accepting_ = true;
    CollectDeliveriesLocked(&after);
  }
  RunAll(after);
}

// Sets the flag and does not wait; requests already delivered are dealt with by OfferStop. Queues
// without power management keep running.
void Queue::PowerStop() {
  std::lock_guard<std::mutex> guard(device_->io_mutex());
  if (power_managed_) power_held_ = true;
}

// Tells the driver, through EvtIoStop, about each request it owns from this queue. The requests
// are gathered under the lock and offered after it, because the callback may complete or requeue
// them and change the live list being walked.
void Queue::OfferStop(ULONG extra_flags) {
  if (!power_managed_) return;
  std::vector<Request*> offer;
  std::vector<ULONG> flags;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    for (Request* r : device_->live_requests()) {
      auto* st = r->delivered();
      // Already acknowledged requests are not offered a second time, and one on its way to
      // EvtIoCanceledOnQueue has not reached the driver yet.
      if (st->place != RequestPlace::kDriver || st->queue != this || st->stop_acknowledged ||
          st->canceled_on_queue_pending)
        continue;
      st->stop_offered = true;
      ULONG f = WdfRequestStopActionSuspend | extra_flags;
      // Cancelable is added when a cancel routine is set and not yet claimed; once it is claimed,
      // the routine has run or is about to.
      if (st->cancel_routine != nullptr && !st->cancel_claimed) f |= WdfRequestStopRequestCancelable;
      // One reference for each offer, dropped after the callback or, without an EvtIoStop, right
      // away.
      r->Reference();
      offer.push_back(r);
      flags.push_back(f);
    }
  }
  for (size_t i = 0; i < offer.size(); ++i) {
    Request* r = offer[i];
    ULONG f = flags[i];
    if (config_.EvtIoStop != nullptr) {
      auto cb = config_.EvtIoStop;
      device_->RunCallback(
          this,
          [this, r, f, cb] {
            bool still;
            {
              std::lock_guard<std::mutex> guard(device_->io_mutex());
              // The request may have been completed, or the offer settled, since the list was
              // made; then the driver is not called.
              still = r->delivered()->place == RequestPlace::kDriver && r->delivered()->stop_offered;
            }
            if (still) {
              ScopedPoolAttribution pool(static_cast<Object*>(device_));
              cb(handle(), r->handle(), f);
            }
            r->Dereference();
          },
          "EvtIoStop", true);
    } else {
      // The offer still stands without a callback, so StopSettled stays false while the driver
      // owns the request with stop_offered set.
      r->Dereference();
    }
  }
}

// Meaningful after OfferStop has marked the requests; before that nothing is offered and the
// answer is true.
bool Queue::StopSettled() {
  std::lock_guard<std::mutex> guard(device_->io_mutex());
  for (Request* r : device_->live_requests()) {
    auto* st = r->delivered();
    if (st->place == RequestPlace::kDriver && st->queue == this && st->stop_offered) return false;
  }
  return true;
}

// A request is driver-owned from the moment it is collected, and OfferStop would pick up an
// ordinary delivery still on its way. This should therefore be false before stops are offered, or
// EvtIoStop could reach the driver ahead of the I/O callback.
bool Queue::DeliveriesPending() {
  std::lock_guard<std::mutex> guard(device_->io_mutex());
  return pending_deliveries_ > 0;
}

// Lifts the power hold, calls EvtIoResume for requests the driver kept, and delivers what is
// waiting, including requests given back during the stop. A queue the driver stopped itself still
// delivers nothing.
void Queue::PowerStart() {
  std::vector<std::function<void()>> after;
  std::vector<Request*> resume;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    if (removed_) return;
    power_held_ = false;
    for (Request* r : device_->live_requests()) {
      auto* st = r->delivered();
      if (st->place == RequestPlace::kDriver && st->queue == this && st->stop_acknowledged) {
        // Cleared so that the request is resumed once and can be offered again at the next power
        // stop.
        st->stop_acknowledged = false;
        r->Reference();
        resume.push_back(r);
      }
    }
    CollectDeliveriesLocked(&after);
  }
  // Resumes are handed over before the new deliveries collected above.
  for (Request* r : resume) {
    if (auto cb = config_.EvtIoResume; cb != nullptr) {
      device_->RunCallback(
          this,
          [this, r, cb] {
            cb(handle(), r->handle());
            r->Dereference();
          },
          "EvtIoResume", true);
    } else {
      r->Dereference();
    }
  }
  RunAll(after);
}

// Closes the queue for good: with removed_ set, Start and PowerStart return early and RetrieveNext
// fails. Requests the driver owns are left alone and nothing is waited for.
void Queue::RemovalPurge() {
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    accepting_ = false;
    removed_ = true;
    std::deque<Request*> w;
    w.swap(waiting_);
    for (Request* r : w) CancelInQueueLocked(r, &after);
  }
  RunAll(after);
}

}  // namespace platform::fx

using platform::VerifierFail;
using platform::fx::Device;
using platform::fx::DeviceFromHandle;
using platform::fx::ObjectType;
using platform::fx::Queue;
using platform::fx::Request;

namespace {
Queue* QueueFromHandle(WDFQUEUE queue, const char* caller) {
  return platform::fx::FromHandle<Queue>(queue, ObjectType::kQueue, caller);
}
}  // namespace

// Checks the arguments before creating anything. The handle output is optional, which suits a
// default queue the driver does not address itself.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue) {
  Device* d = DeviceFromHandle(device, "WdfIoQueueCreate");
  if (d == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
  if (config->DispatchType <= WdfIoQueueDispatchInvalid || config->DispatchType >= WdfIoQueueDispatchMax)
    return STATUS_INVALID_PARAMETER;
  // A default queue receives requests the driver has not asked for, so the manual kind is refused
  // here.
  if (config->DefaultQueue && config->DispatchType == WdfIoQueueDispatchManual)
    return STATUS_INVALID_PARAMETER;
  if (config->DefaultQueue && d->default_queue() != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  VP_INJECTABLE(kQueueCreate);
  auto* q = new Queue(d, *config, attributes);
  NTSTATUS status = d->AddQueue(q, config->DefaultQueue != FALSE);
  if (!NT_SUCCESS(status)) {
    // AddQueue can still fail after the check above; the new queue is then deleted and no handle
    // is given out.
    q->Delete();
    return status;
  }
  if (queue != nullptr) *queue = q->handle();
  return STATUS_SUCCESS;
}

WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, PULONG queue_requests, PULONG driver_requests) {
  Queue* q = QueueFromHandle(queue, "WdfIoQueueGetState");
  // Zero means no state bit set, and the two counts are left as they were.
  if (q == nullptr) return static_cast<WDF_IO_QUEUE_STATE>(0);
  return q->State(queue_requests, driver_requests);
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue) {
  Queue* q = QueueFromHandle(queue, "WdfIoQueueGetDevice");
  return q != nullptr ? q->owner()->handle() : nullptr;
}

NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request) {
  // Cleared before the handle is checked, so the caller sees null on every failure.
  if (request != nullptr) *request = nullptr;
  Queue* q = QueueFromHandle(queue, "WdfIoQueueRetrieveNextRequest");
  if (q == nullptr || request == nullptr) return STATUS_INVALID_PARAMETER;
  Request* r = nullptr;
  NTSTATUS status = q->RetrieveNext(&r);
  if (NT_SUCCESS(status)) *request = r->handle();
  return status;
}

// Returns without waiting; the callback reports when the queue is empty and the driver owns
// nothing from it.
VOID WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purge_complete, WDFCONTEXT context) {
  if (Queue* q = QueueFromHandle(queue, "WdfIoQueuePurge")) q->Purge(purge_complete, context, false);
}

// Waits for the driver's own requests, so a caller that holds one from this queue and completes it
// afterwards would wait for itself.
VOID WdfIoQueuePurgeSynchronously(WDFQUEUE queue) {
  if (Queue* q = QueueFromHandle(queue, "WdfIoQueuePurgeSynchronously")) q->Purge(nullptr, nullptr, true);
}

VOID WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stop_complete, WDFCONTEXT context) {
  if (Queue* q = QueueFromHandle(queue, "WdfIoQueueStop")) q->Stop(stop_complete, context, false);
}

// Waits until the driver owns nothing from the queue; requests still waiting do not hold it up.
VOID WdfIoQueueStopSynchronously(WDFQUEUE queue) {
  if (Queue* q = QueueFromHandle(queue, "WdfIoQueueStopSynchronously")) q->Stop(nullptr, nullptr, true);
}

// Waiting requests may be delivered inline, so I/O callbacks can run before this returns.
VOID WdfIoQueueStart(WDFQUEUE queue) {
  if (Queue* q = QueueFromHandle(queue, "WdfIoQueueStart")) q->Start();
}
