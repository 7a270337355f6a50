// IRQL per thread and spin locks with the verifier's checks: recursion, release by a thread that
// does not hold the lock, and lock-order inversion.
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kernel/nt.h"
#include "core/thread_state.h"
#include "platform/verifier.h"

namespace platform {
namespace {

thread_local KIRQL t_irql = PASSIVE_LEVEL;
struct HeldLock {
  ULONG id;
  PKSPIN_LOCK lock;
};
thread_local std::vector<HeldLock> t_held;  // the spin locks this thread holds, in order taken
thread_local uint32_t t_thread_number = 0;
// Locks this thread acquired again while holding them.  The report comes instead of spinning for
// ever; the inner release then frees the lock (as a lone second acquisition expects), and the
// holder's own release that follows is the end of the same fault, not a second one.  Forgotten at
// the end of the executor item that made the fault.
thread_local std::vector<ULONG> t_recursed;
std::atomic<uint32_t> g_next_thread_number{1};
std::atomic<ULONG> g_next_lock_id{1};

// Observed orders: edges[a] holds b when b was taken while a was held.
struct OrderGraph {
  std::mutex mutex;
  std::map<ULONG, std::set<ULONG>> edges;
  std::set<std::pair<ULONG, ULONG>> reported;

  // True when `to` can be reached from `from`.
  bool Reaches(ULONG from, ULONG to) {
    std::vector<ULONG> stack{from};
    std::set<ULONG> seen{from};
    while (!stack.empty()) {
      ULONG n = stack.back();
      stack.pop_back();
      if (n == to) return true;
      auto it = edges.find(n);
      if (it == edges.end()) continue;
      for (ULONG next : it->second)
        if (seen.insert(next).second) stack.push_back(next);
    }
    return false;
  }
};

OrderGraph& Graph() {
  static OrderGraph* graph = new OrderGraph;
  return *graph;
}

ULONG LockId(PKSPIN_LOCK lock) {
  std::atomic_ref<ULONG> id(lock->Id);
  ULONG current = id.load();
  if (current != 0) return current;
  // A zero-filled lock used without KeInitializeSpinLock gets its identity on first use.
  ULONG fresh = g_next_lock_id.fetch_add(1);
  if (id.compare_exchange_strong(current, fresh)) return fresh;
  return current;
}

std::string LockName(ULONG id) {
  return "spin lock #" + std::to_string(id);
}

void CheckOrder(ULONG id) {
  if (t_held.empty()) return;
  OrderGraph& graph = Graph();
  std::vector<std::string> reports;
  {
    std::lock_guard<std::mutex> guard(graph.mutex);
    for (const HeldLock& h : t_held) {
      ULONG held = h.id;
      if (held == id) continue;
      if (graph.edges[held].count(id) != 0) continue;  // order already known and consistent
      if (graph.Reaches(id, held)) {
        if (graph.reported.insert({held, id}).second)
          reports.push_back(LockName(id) + " taken while holding " + LockName(held) +
                            ", but the opposite order was seen before");
        continue;  // keep the graph acyclic
      }
      graph.edges[held].insert(id);
    }
  }
  for (std::string& r : reports) VerifierFail("spin-lock-order", std::move(r));
}

}  // namespace

uint32_t CurrentThreadNumber() {
  if (t_thread_number == 0) t_thread_number = g_next_thread_number.fetch_add(1);
  return t_thread_number;
}

bool CheckBlockingAllowed(const char* what) {
  if (t_irql > PASSIVE_LEVEL || !t_held.empty()) {
    VerifierFail("blocking-above-passive", std::string(what) + " called at IRQL " + std::to_string(t_irql) +
                                               " with " + std::to_string(t_held.size()) +
                                               " spin lock(s) held; blocking needs PASSIVE_LEVEL");
    return false;
  }
  return true;
}

size_t SpinLocksHeldByCurrentThread() {
  return t_held.size();
}

ScopedIrql::ScopedIrql(KIRQL irql) : previous_(t_irql) {
  t_irql = irql;
}
ScopedIrql::~ScopedIrql() {
  t_irql = previous_;
}

ScopedItemCheck::ScopedItemCheck(const char* what) : what_(what), held_(t_held.size()), irql_(t_irql) {}

ScopedItemCheck::~ScopedItemCheck() {
  // An item entered holding nothing has made, by now, every release of its own acquisitions.
  if (held_ == 0) t_recursed.clear();
  if (t_held.size() > held_) {
    size_t extra = t_held.size() - held_;
    // Release them, so that the next acquirer does not spin for ever after the report.
    for (size_t i = held_; i < t_held.size(); ++i) {
      PKSPIN_LOCK lock = t_held[i].lock;
      std::atomic_ref<ULONG_PTR>(const_cast<ULONG_PTR&>(lock->Owner)).store(0, std::memory_order_relaxed);
      std::atomic_ref<LONG>(const_cast<LONG&>(lock->State)).store(0, std::memory_order_release);
    }
    t_held.resize(held_);
    VerifierFail("spin-lock-held-on-return", std::string(what_ ? what_ : "work item") + " returned holding " +
                                                 std::to_string(extra) + " spin lock(s)");
  }
  if (t_irql != irql_) {
    KIRQL was = t_irql;
    t_irql = irql_;
    VerifierFail("irql-not-restored", std::string(what_ ? what_ : "work item") + " returned at IRQL " +
                                          std::to_string(was) + " instead of " + std::to_string(irql_));
  }
}

}  // namespace platform

using platform::t_held;
using platform::t_irql;

KIRQL KeGetCurrentIrql() {
  return t_irql;
}

VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql) {
  if (new_irql < t_irql)
    platform::VerifierFail("irql-not-raised", "KeRaiseIrql to " + std::to_string(new_irql) +
                                                  " from higher IRQL " + std::to_string(t_irql));
  if (old_irql != nullptr) *old_irql = t_irql;
  t_irql = new_irql;
}

VOID KeLowerIrql(KIRQL new_irql) {
  if (new_irql > t_irql)
    platform::VerifierFail("irql-not-lowered", "KeLowerIrql to " + std::to_string(new_irql) +
                                                   " from lower IRQL " + std::to_string(t_irql));
  t_irql = new_irql;
}

VOID KeInitializeSpinLock(PKSPIN_LOCK lock) {
  lock->State = 0;
  lock->Owner = 0;
  lock->Id = platform::g_next_lock_id.fetch_add(1);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  KIRQL old = t_irql;
  ULONG id = platform::LockId(lock);
  ULONG_PTR me = platform::CurrentThreadNumber();
  std::atomic_ref<ULONG_PTR> owner(const_cast<ULONG_PTR&>(lock->Owner));
  if (owner.load(std::memory_order_relaxed) == me) {
    // Spinning would never end (on a real system the processor hangs here): report before
    // spinning and carry on as if it had been taken.
    platform::t_recursed.push_back(id);
    platform::VerifierFail("spin-lock-recursive",
                           platform::LockName(id) + " acquired again by the thread holding it");
    return old;
  }
  platform::CheckOrder(id);
  std::atomic_ref<LONG> state(const_cast<LONG&>(lock->State));
  for (;;) {
    LONG expected = 0;
    if (state.compare_exchange_weak(expected, 1, std::memory_order_acquire)) break;
    std::this_thread::yield();
  }
  owner.store(me, std::memory_order_relaxed);
  t_held.push_back(platform::HeldLock{id, lock});
  if (t_irql < DISPATCH_LEVEL) t_irql = DISPATCH_LEVEL;
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql) {
  ULONG id = platform::LockId(lock);
  ULONG_PTR me = platform::CurrentThreadNumber();
  std::atomic_ref<ULONG_PTR> owner(const_cast<ULONG_PTR&>(lock->Owner));
  ULONG_PTR holder = owner.load(std::memory_order_relaxed);
  if (holder != me) {
    auto recursed = std::find(platform::t_recursed.begin(), platform::t_recursed.end(), id);
    if (recursed != platform::t_recursed.end()) {
      // The outer release of a lock whose inner release already freed it: reported once, at the
      // second acquisition.
      platform::t_recursed.erase(recursed);
      t_irql = old_irql;
      return;
    }
    if (holder == 0)
      platform::VerifierFail("spin-lock-not-held", platform::LockName(id) + " released but not held");
    else
      platform::VerifierFail("spin-lock-released-by-other-thread",
                             platform::LockName(id) + " released by a thread that does not hold it");
    return;
  }
  auto it =
      std::find_if(t_held.rbegin(), t_held.rend(), [id](const platform::HeldLock& h) { return h.id == id; });
  if (it != t_held.rend()) t_held.erase(std::next(it).base());
  owner.store(0, std::memory_order_relaxed);
  std::atomic_ref<LONG> state(const_cast<LONG&>(lock->State));
  state.store(0, std::memory_order_release);
  t_irql = old_irql;
}

KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock) {
  return KeAcquireSpinLockRaiseToDpc(lock);
}
VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql) {
  KeReleaseSpinLock(lock, old_irql);
}
