// The simulation executor: a virtual clock and an event queue run on the caller's thread.
//
// Order: an item becomes runnable when it is posted (now) or when its due time arrives; the plain
// mode runs runnable items by (time they became runnable, order of posting).  Chaos mode picks
// uniformly among all runnable items with a generator seeded from the options, so the same seed
// gives the same run; passive items naming the same PassiveLock keep their order even then (the
// lock's callbacks are serialised in order, as a device's are).  Passive items naming a PassiveLock
// that is held are not runnable.
#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/executor.h"
#include "core/thread_state.h"
#include "platform/verifier.h"

namespace platform {

struct SimExecutor::Impl {
  struct Item {
    uint64_t seq = 0;
    Task task;
    const char* what = "";
    bool passive = false;
    PassiveLock* lock = nullptr;
    Time100ns ready_at = 0;
  };
  using TimedKey = std::pair<Time100ns, uint64_t>;

  explicit Impl(SimOptions o) : options(o), rng(o.seed) {}

  static bool Runnable(const Item& item) {
    return !item.passive || item.lock == nullptr || !item.lock->Held();
  }

  // Takes the next item to run out of the queues; false when nothing is runnable now.
  bool Take(Item* out) {
    std::lock_guard<std::mutex> guard(mutex);
    auto timed_due = timed.begin();
    bool have_timed = timed_due != timed.end() && timed_due->first.first <= now;
    if (!options.chaos) {
      auto ready_it = ready.begin();
      while (ready_it != ready.end() && !Runnable(*ready_it)) ++ready_it;
      bool have_ready = ready_it != ready.end();
      if (!have_ready && !have_timed) return false;
      bool take_timed =
          have_timed && (!have_ready || TimedKey(timed_due->second.ready_at, timed_due->second.seq) <
                                            TimedKey(ready_it->ready_at, ready_it->seq));
      if (take_timed) {
        *out = std::move(timed_due->second);
        timed_index.erase(timed_due->first.second);
        timed.erase(timed_due);
      } else {
        *out = std::move(*ready_it);
        ready.erase(ready_it);
      }
      return true;
    }
    // Chaos: every runnable ready item and every due timed item is a candidate, except that
    // passive items serialised by the same lock keep their order (only the oldest is offered).
    std::vector<size_t> ready_candidates;
    std::vector<const PassiveLock*> locks_offered;
    for (size_t i = 0; i < ready.size(); ++i) {
      const Item& item = ready[i];
      if (!Runnable(item)) continue;
      if (item.passive && item.lock != nullptr) {
        if (std::find(locks_offered.begin(), locks_offered.end(), item.lock) != locks_offered.end()) continue;
        locks_offered.push_back(item.lock);
      }
      ready_candidates.push_back(i);
    }
    size_t due_count = 0;
    for (auto it = timed.begin(); it != timed.end() && it->first.first <= now; ++it) ++due_count;
    size_t total = ready_candidates.size() + due_count;
    if (total == 0) return false;
    size_t pick = static_cast<size_t>(rng() % total);
    if (pick < ready_candidates.size()) {
      auto it = ready.begin() + static_cast<std::ptrdiff_t>(ready_candidates[pick]);
      *out = std::move(*it);
      ready.erase(it);
    } else {
      auto it = timed.begin();
      std::advance(it, static_cast<std::ptrdiff_t>(pick - ready_candidates.size()));
      *out = std::move(it->second);
      timed_index.erase(it->first.second);
      timed.erase(it);
    }
    return true;
  }

  void Run(Item& item) {
    if (tracing) {
      std::lock_guard<std::mutex> guard(mutex);
      trace.emplace_back(item.what);
    }
    ScopedItemCheck check(item.what);
    ScopedIrql irql(item.passive ? PASSIVE_LEVEL : DISPATCH_LEVEL);
    // Destroyed after the lock is released (declared before the hold): its captures may keep
    // the lock's owner alive.
    Task task = std::move(item.task);
    struct LockHold {
      PassiveLock* lock;
      explicit LockHold(PassiveLock* l) : lock(l) {
        if (lock) lock->Acquire();
      }
      ~LockHold() {
        if (lock) lock->Release();
      }
    } hold(item.lock);
    task();
  }

  bool RunOne() {
    Item item;
    if (!Take(&item)) return false;
    Run(item);
    return true;
  }

  // Due time of the earliest timed item, or false when none is left.
  bool NextTimed(Time100ns* when) {
    std::lock_guard<std::mutex> guard(mutex);
    if (timed.empty()) return false;
    *when = timed.begin()->first.first;
    return true;
  }

  void AdvanceTo(Time100ns when) {
    std::lock_guard<std::mutex> guard(mutex);
    if (when > now) now = when;
  }

  std::string Pending() {
    std::lock_guard<std::mutex> guard(mutex);
    std::string s;
    for (const Item& item : ready) {
      if (!s.empty()) s += ", ";
      s += item.what;
      if (!Runnable(item)) s += " (waits for passive lock '" + item.lock->name() + "')";
    }
    if (s.empty()) s = "none";
    return s + "; timed items: " + std::to_string(timed.size());
  }

  const SimOptions options;
  mutable std::mutex mutex;
  Time100ns now = 0;
  uint64_t next_seq = 1;
  std::deque<Item> ready;
  std::map<TimedKey, Item> timed;
  std::unordered_map<uint64_t, Time100ns> timed_index;  // timer id -> due time
  std::mt19937_64 rng;
  bool tracing = false;
  std::vector<std::string> trace;
};

SimExecutor::SimExecutor(SimOptions options) : impl_(std::make_unique<Impl>(options)) {}
SimExecutor::~SimExecutor() = default;

Time100ns SimExecutor::Now() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->now;
}

void SimExecutor::PostDispatch(Task task, const char* what) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  Impl::Item item;
  item.seq = impl_->next_seq++;
  item.task = std::move(task);
  item.what = what;
  item.ready_at = impl_->now;
  impl_->ready.push_back(std::move(item));
}

void SimExecutor::PostPassive(Task task, PassiveLock* lock, const char* what) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  Impl::Item item;
  item.seq = impl_->next_seq++;
  item.task = std::move(task);
  item.what = what;
  item.passive = true;
  item.lock = lock;
  item.ready_at = impl_->now;
  impl_->ready.push_back(std::move(item));
}

Executor::TimerId SimExecutor::ScheduleAt(Time100ns when, Task task, const char* what) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  Time100ns due = RoundUpToTick(when);
  if (due < impl_->now) due = impl_->now;
  Impl::Item item;
  item.seq = impl_->next_seq++;
  item.task = std::move(task);
  item.what = what;
  item.ready_at = due;
  TimerId id = item.seq;
  impl_->timed_index[id] = due;
  impl_->timed.emplace(Impl::TimedKey(due, id), std::move(item));
  return id;
}

bool SimExecutor::CancelScheduled(TimerId id) {
  Task doomed;  // destroyed outside the lock: a task's captures may post or cancel in turn
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->timed_index.find(id);
  if (it == impl_->timed_index.end()) return false;
  auto timed_it = impl_->timed.find(Impl::TimedKey(it->second, id));
  impl_->timed_index.erase(it);
  if (timed_it == impl_->timed.end()) return false;
  doomed = std::move(timed_it->second.task);
  impl_->timed.erase(timed_it);
  return true;
}

void SimExecutor::WaitUntil(const std::function<bool()>& done, const char* what) {
  const Time100ns start = Now();
  while (!done()) {
    if (impl_->RunOne()) continue;
    Time100ns when;
    if (impl_->NextTimed(&when)) {
      if (when - start <= impl_->options.max_wait) {
        impl_->AdvanceTo(when);
        continue;
      }
      std::string message = std::string("wait for '") + what + "' did not end within " +
                            std::to_string(impl_->options.max_wait / kTick) +
                            " ms of virtual time; pending: " + impl_->Pending();
      VerifierFail("deadlock", message);
      throw DeadlockError(message);
    }
    std::string message =
        std::string("wait for '") + what + "' can never end: nothing can run; pending: " + impl_->Pending();
    VerifierFail("deadlock", message);
    throw DeadlockError(message);
  }
}

void SimExecutor::Sleep(Time100ns duration) {
  if (duration <= 0) return;
  bool woken = false;
  ScheduleAt(
      Now() + duration, [&woken] { woken = true; }, "sleep");
  WaitUntil([&woken] { return woken; }, "sleep");
}

size_t SimExecutor::RunReady() {
  size_t n = 0;
  while (impl_->RunOne()) ++n;
  return n;
}

void SimExecutor::RunUntilIdle(Time100ns limit) {
  for (;;) {
    RunReady();
    Time100ns when;
    if (!impl_->NextTimed(&when) || when > limit) return;
    impl_->AdvanceTo(when);
  }
}

void SimExecutor::AdvanceBy(Time100ns duration) {
  const Time100ns target = Now() + duration;
  for (;;) {
    RunReady();
    Time100ns when;
    if (!impl_->NextTimed(&when) || when > target) break;
    impl_->AdvanceTo(when);
  }
  impl_->AdvanceTo(target);
  RunReady();
}

bool SimExecutor::Idle() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  for (const Impl::Item& item : impl_->ready)
    if (Impl::Runnable(item)) return false;
  return impl_->timed.empty() || impl_->timed.begin()->first.first > impl_->now;
}

size_t SimExecutor::PendingTimed() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->timed.size();
}

void SimExecutor::SetTrace(bool on) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->tracing = on;
  impl_->trace.clear();
}

std::vector<std::string> SimExecutor::Trace() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->trace;
}

}  // namespace platform
