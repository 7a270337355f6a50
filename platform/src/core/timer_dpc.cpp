// Framework timers and DPCs on the executor.
//
// Timer: each start gets a serial number; the executor item carries it.  `pending_` is the
// executor item of the current start.  A stop or restart that cannot take the item back (the
// executor already handed it out) counts it in `starting_`, so that a waiting stop also waits for
// a callback that is about to begin.  Periodic timers re-arm when they fire, before the callback.
//
// DPC: at most one executor item is posted per DPC and the callback is never run twice at once;
// an enqueue while the callback runs is posted when it returns.  Cancel takes the DPC out of the
// queue by clearing `queued_`; a posted item that finds it clear does nothing.
#include <algorithm>
#include <memory>
#include <mutex>

#include "core/object.h"
#include "platform/executor.h"
#include "platform/faults.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {
namespace {

// Keeps an object's memory alive while an executor item refers to it.
struct ObjectRef {
  explicit ObjectRef(Object* o) : object(o) { object->Reference(); }
  ~ObjectRef() { object->Dereference(); }
  ObjectRef(const ObjectRef&) = delete;
  ObjectRef& operator=(const ObjectRef&) = delete;
  Object* object;
};

bool MayWaitHere() {
  return KeGetCurrentIrql() == PASSIVE_LEVEL && SpinLocksHeldByCurrentThread() == 0;
}

// Validates the parent and the serialisation request shared by timers and DPCs.
NTSTATUS CheckParent(const WDF_OBJECT_ATTRIBUTES* attributes, BOOLEAN automatic_serialization,
                     const char* caller, Object** parent) {
  *parent = nullptr;
  if (attributes == nullptr || attributes->ParentObject == nullptr) return STATUS_INVALID_PARAMETER;
  Object* p = ObjectFromHandle(attributes->ParentObject, caller);
  if (p == nullptr) return STATUS_INVALID_HANDLE;
  if (p->type() != ObjectType::kDevice && p->type() != ObjectType::kQueue) return STATUS_INVALID_PARAMETER;
  if (automatic_serialization) {
    // A DPC-level callback cannot take a passive-level lock.
    if (p->execution_level() == WdfExecutionLevelPassive) return STATUS_INVALID_DEVICE_REQUEST;
    // Serialising with a dispatch-level scope is not offered either; nothing to serialise with
    // when the parent has no scope.
    if (p->synchronization_scope() != WdfSynchronizationScopeNone) return STATUS_NOT_SUPPORTED;
  }
  *parent = p;
  return STATUS_SUCCESS;
}

}  // namespace

class Timer : public Object {
 public:
  Timer(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_TIMER_CONFIG& config)
      : Object(ObjectType::kTimer, parent, attributes),
        func_(config.EvtTimerFunc),
        period_(config.Period),
        executor_(System::Current().executor()),
        device_key_(device_object()) {}

  BOOLEAN Start(LONGLONG due_time) {
    Time100ns when;
    if (due_time < 0)
      when = executor_.Now() - due_time;
    else
      when = due_time - kSystemTimeEpoch;  // absolute system time; in the past fires at once
    std::lock_guard<std::mutex> guard(mutex_);
    if (closing_) return FALSE;  // being deleted: no new start
    bool was_pending = TakeBackPendingLocked();
    ScheduleLocked(when);
    return was_pending ? TRUE : FALSE;
  }

  BOOLEAN Stop(bool wait, bool report_blocking = true) {
    if (wait) wait = report_blocking ? CheckBlockingAllowed("WdfTimerStop") : MayWaitHere();
    bool was_pending;
    uint64_t stopped_serial;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      was_pending = TakeBackPendingLocked();
      stopped_serial = serial_;
    }
    if (wait) {
      // A callback the executor had already handed out when the stop came (counted in starting_)
      // still runs, and the stop waits for it; only one that begins after this wait has returned
      // is a fault.
      executor_.WaitUntil(
          [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return running_ == 0 && starting_ == 0;
          },
          "WdfTimerStop");
      std::lock_guard<std::mutex> guard(mutex_);
      waited_serial_ = std::max(waited_serial_, stopped_serial);
    }
    return was_pending ? TRUE : FALSE;
  }

  WDFOBJECT ParentHandle() { return parent() != nullptr ? parent()->handle() : nullptr; }

 protected:
  void OnQuiesce() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = true;
    }
    Stop(MayWaitHere(), false);
  }
  void OnDelete() override { OnQuiesce(); }

 private:
  // Takes back the pending start, if any.  True when it will not run; an item the executor
  // already handed out is counted in starting_ (it will run).
  bool TakeBackPendingLocked() {
    if (pending_ == 0) return false;
    Executor::TimerId id = pending_;
    pending_ = 0;
    if (executor_.CancelScheduled(id)) return true;
    ++starting_;
    return false;
  }

  void ScheduleLocked(Time100ns when) {
    uint64_t serial = ++serial_;
    pending_serial_ = serial;
    auto ref = std::make_shared<ObjectRef>(this);
    Time100ns due = RoundUpToTick(when);
    pending_ = executor_.ScheduleAt(
        when, [this, ref, serial, due] { Fire(serial, due); }, "timer");
  }

  void Fire(uint64_t serial, Time100ns due) {
    bool late;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      bool current = pending_ != 0 && pending_serial_ == serial;
      if (current)
        pending_ = 0;
      else
        --starting_;  // stopped or restarted after the executor handed the item out
      late = serial <= waited_serial_;
      ++running_;
      if (current && period_ != 0 && !closing_)
        ScheduleLocked(std::max(due, executor_.Now()) + static_cast<Time100ns>(period_) * kTick);
    }
    if (late)
      VerifierFail("timer-callback-after-stop",
                   Describe() + " callback runs after a waiting WdfTimerStop returned");
    {
      ScopedPoolAttribution attribution(device_key_);
      func_(handle_as<WDFTIMER>());
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      --running_;
    }
    executor_.Notify();
  }

  const PFN_WDF_TIMER func_;
  const ULONG period_;
  Executor& executor_;
  const void* device_key_;
  std::mutex mutex_;
  Executor::TimerId pending_ = 0;
  uint64_t pending_serial_ = 0;
  uint64_t serial_ = 0;
  uint64_t waited_serial_ = 0;  // starts up to this serial were stopped by a waiting stop that has returned
  int starting_ = 0;
  int running_ = 0;
  bool closing_ = false;
};

class Dpc : public Object {
 public:
  Dpc(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, const WDF_DPC_CONFIG& config)
      : Object(ObjectType::kDpc, parent, attributes),
        func_(config.EvtDpcFunc),
        executor_(System::Current().executor()),
        device_key_(device_object()) {}

  BOOLEAN Enqueue() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (queued_ || closing_) return FALSE;
    queued_ = true;
    ++serial_;
    if (!running_ && !posted_) PostLocked();
    return TRUE;
  }

  BOOLEAN Cancel(bool wait, bool report_blocking = true) {
    if (wait) wait = report_blocking ? CheckBlockingAllowed("WdfDpcCancel") : MayWaitHere();
    bool was_queued;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      was_queued = queued_;
      queued_ = false;
      if (wait) waited_serial_ = std::max(waited_serial_, serial_);
    }
    if (wait) {
      executor_.WaitUntil(
          [this] {
            std::lock_guard<std::mutex> guard(mutex_);
            return !running_;
          },
          "WdfDpcCancel");
    }
    return was_queued ? TRUE : FALSE;
  }

  WDFOBJECT ParentHandle() { return parent() != nullptr ? parent()->handle() : nullptr; }

 protected:
  void OnQuiesce() override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      closing_ = true;
    }
    Cancel(MayWaitHere(), false);
  }
  void OnDelete() override { OnQuiesce(); }

 private:
  void PostLocked() {
    posted_ = true;
    auto ref = std::make_shared<ObjectRef>(this);
    executor_.PostDispatch([this, ref] { Run(); }, "dpc");
  }

  void Run() {
    bool late;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      posted_ = false;
      if (!queued_) return;  // cancelled meanwhile
      queued_ = false;
      running_ = true;
      late = serial_ <= waited_serial_;
    }
    if (late)
      VerifierFail("dpc-callback-after-cancel",
                   Describe() + " callback runs after a waiting WdfDpcCancel returned");
    {
      ScopedPoolAttribution attribution(device_key_);
      func_(handle_as<WDFDPC>());
    }
    {
      std::lock_guard<std::mutex> guard(mutex_);
      running_ = false;
      if (queued_ && !posted_ && !closing_) PostLocked();  // enqueued again while it ran
    }
    executor_.Notify();
  }

  const PFN_WDF_DPC func_;
  Executor& executor_;
  const void* device_key_;
  std::mutex mutex_;
  bool queued_ = false;
  bool posted_ = false;
  bool running_ = false;
  bool closing_ = false;
  uint64_t serial_ = 0;
  uint64_t waited_serial_ = 0;
};

}  // namespace platform::fx

using platform::fx::Dpc;
using platform::fx::FromHandle;
using platform::fx::Object;
using platform::fx::ObjectType;
using platform::fx::Timer;

NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer) {
  if (timer != nullptr) *timer = nullptr;
  if (config == nullptr || timer == nullptr || config->EvtTimerFunc == nullptr)
    return STATUS_INVALID_PARAMETER;
  Object* parent;
  NTSTATUS status =
      platform::fx::CheckParent(attributes, config->AutomaticSerialization, "WdfTimerCreate", &parent);
  if (!NT_SUCCESS(status)) return status;
  VP_INJECTABLE(kTimerCreate);
  *timer = (new Timer(parent, attributes, *config))->handle_as<WDFTIMER>();
  return STATUS_SUCCESS;
}

BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG due_time) {
  Timer* t = FromHandle<Timer>(timer, ObjectType::kTimer, "WdfTimerStart");
  return t != nullptr ? t->Start(due_time) : FALSE;
}

BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait) {
  Timer* t = FromHandle<Timer>(timer, ObjectType::kTimer, "WdfTimerStop");
  return t != nullptr ? t->Stop(wait != FALSE) : FALSE;
}

WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer) {
  Timer* t = FromHandle<Timer>(timer, ObjectType::kTimer, "WdfTimerGetParentObject");
  return t != nullptr ? t->ParentHandle() : nullptr;
}

NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFDPC* dpc) {
  if (dpc != nullptr) *dpc = nullptr;
  if (config == nullptr || dpc == nullptr || config->EvtDpcFunc == nullptr) return STATUS_INVALID_PARAMETER;
  Object* parent;
  NTSTATUS status =
      platform::fx::CheckParent(attributes, config->AutomaticSerialization, "WdfDpcCreate", &parent);
  if (!NT_SUCCESS(status)) return status;
  VP_INJECTABLE(kDpcCreate);
  *dpc = (new Dpc(parent, attributes, *config))->handle_as<WDFDPC>();
  return STATUS_SUCCESS;
}

BOOLEAN WdfDpcEnqueue(WDFDPC dpc) {
  Dpc* d = FromHandle<Dpc>(dpc, ObjectType::kDpc, "WdfDpcEnqueue");
  return d != nullptr ? d->Enqueue() : FALSE;
}

BOOLEAN WdfDpcCancel(WDFDPC dpc, BOOLEAN wait) {
  Dpc* d = FromHandle<Dpc>(dpc, ObjectType::kDpc, "WdfDpcCancel");
  return d != nullptr ? d->Cancel(wait != FALSE) : FALSE;
}

WDFOBJECT WdfDpcGetParentObject(WDFDPC dpc) {
  Dpc* d = FromHandle<Dpc>(dpc, ObjectType::kDpc, "WdfDpcGetParentObject");
  return d != nullptr ? d->ParentHandle() : nullptr;
}
