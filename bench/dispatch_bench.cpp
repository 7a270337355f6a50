// Cost of one DPC dispatch and one timer dispatch: from WdfDpcEnqueue / WdfTimerStart (with a due
// time already reached) to the callback having run, on the real-time executor and, for
// comparison, on the simulation.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "core/object.h"
#include "platform/system.h"

namespace {

using platform::ExecutorKind;
using platform::System;
using platform::SystemConfig;
using platform::fx::Object;
using platform::fx::ObjectType;

// Shared by both callbacks and never reset, so each benchmark counts on from the value it finds at
// its start.
std::atomic<uint64_t> g_runs{0};

void OnDpc(WDFDPC) {
  g_runs.fetch_add(1, std::memory_order_release);
}
void OnTimer(WDFTIMER) {
  g_runs.fetch_add(1, std::memory_order_release);
}

// The DPC and the timer are children of `parent`, so the one Delete() in the destructor covers
// both, and it runs before the `system` member is destroyed.
struct Setup {
  explicit Setup(ExecutorKind kind)
      : system(Config(kind)), parent(new Object(ObjectType::kQueue, nullptr, nullptr)) {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ParentObject = parent->handle();
    WDF_DPC_CONFIG dpc_config;
    WDF_DPC_CONFIG_INIT(&dpc_config, OnDpc);
    // The INIT call sets this to TRUE; FALSE keeps the parent's callback lock out of the measured
    // dispatch.
    dpc_config.AutomaticSerialization = FALSE;
    WdfDpcCreate(&dpc_config, &a, &dpc);
    WDF_TIMER_CONFIG timer_config;
    WDF_TIMER_CONFIG_INIT(&timer_config, OnTimer);
    timer_config.AutomaticSerialization = FALSE;
    WdfTimerCreate(&timer_config, &a, &timer);
  }
  ~Setup() { parent->Delete(); }
  static SystemConfig Config(ExecutorKind kind) {
    SystemConfig c;
    c.executor = kind;
    return c;
  }
  // Waits for the callback of one dispatch.
  void Await(uint64_t target) {
    // On the simulation RunReady() runs what is due on this thread, so `target` is not consulted.
    // Otherwise the loop's acquire load pairs with the callbacks' release increment.
    if (system.sim() != nullptr) {
      system.sim()->RunReady();
      return;
    }
    while (g_runs.load(std::memory_order_acquire) < target) std::this_thread::yield();
  }
  System system;
  Object* parent;
  WDFDPC dpc = nullptr;
  WDFTIMER timer = nullptr;
};

void BM_DpcDispatch(benchmark::State& state) {
  Setup setup(static_cast<ExecutorKind>(state.range(0)));
  // If earlier runs left the count at 500, the first wait is for 501. Waiting in every iteration
  // matters: enqueuing a DPC that is still queued adds no second run, and the count would stay
  // short of the target.
  uint64_t target = g_runs.load();
  for (auto _ : state) {
    WdfDpcEnqueue(setup.dpc);
    setup.Await(++target);
  }
  state.SetLabel(state.range(0) == static_cast<int>(ExecutorKind::kRealTime) ? "real time" : "simulation");
}

void BM_TimerDispatch(benchmark::State& state) {
  Setup setup(static_cast<ExecutorKind>(state.range(0)));
  uint64_t target = g_runs.load();
  const LONGLONG already_due = platform::kSystemTimeEpoch;  // absolute time 0: due at once
  for (auto _ : state) {
    // Restarting a pending timer replaces its due time instead of adding a callback, so each start
    // must follow the previous run.
    WdfTimerStart(setup.timer, already_due);
    setup.Await(++target);
  }
  state.SetLabel(state.range(0) == static_cast<int>(ExecutorKind::kRealTime) ? "real time" : "simulation");
}

BENCHMARK(BM_DpcDispatch)
    ->Arg(static_cast<int>(ExecutorKind::kRealTime))
    ->Arg(static_cast<int>(ExecutorKind::kSimulation));
BENCHMARK(BM_TimerDispatch)
    ->Arg(static_cast<int>(ExecutorKind::kRealTime))
    ->Arg(static_cast<int>(ExecutorKind::kSimulation));

}  // namespace

BENCHMARK_MAIN();
