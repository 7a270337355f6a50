// Framework timers and DPCs on both executors.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "core/object.h"
#include "core/thread_state.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {
namespace {

// What a callback does, reached through the timer's or DPC's context.
struct Hook {
  // Optional. It runs after the level was stored and the run counted, so a body that reads `runs`
  // finds its own run included.
  std::function<void()> body;
  std::atomic<int> runs{0};
  // Stays -1 until the first callback, which no real level equals.
  std::atomic<int> irql{-1};
};
// Holds just a pointer, because the Hook is a local of the test. The Hook therefore has to outlive
// the last callback, which is why tests end with a waiting stop or cancel, or with a deletion,
// where a callback could still come.
struct HookContext {
  Hook* hook;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(HookContext, GetHook)

void OnTimer(WDFTIMER timer) {
  Hook* h = GetHook(timer)->hook;
  h->irql = KeGetCurrentIrql();
  ++h->runs;
  if (h->body) h->body();
  // Comes after the count and the body, so that a WaitFor woken by it sees the effects of both.
  System::Current().executor().Notify();
}
void OnDpc(WDFDPC dpc) {
  // The handle serves only to look up the context, and timers and DPCs carry the same context
  // type, so one body does for both.
  OnTimer(reinterpret_cast<WDFTIMER>(dpc));
}

class Parent : public Object {
 public:
  Parent(WDF_EXECUTION_LEVEL level) : Object(ObjectType::kQueue, nullptr, Attributes(level)) {}
  static const WDF_OBJECT_ATTRIBUTES* Attributes(WDF_EXECUTION_LEVEL level) {
    // The base constructor gets a pointer to this, so it must outlive the call. Being per thread,
    // it is not shared between threads, and the init below wipes what an earlier call left.
    static thread_local WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ExecutionLevel = level;
    // With no scope there is no parent lock that callbacks would have to be serialised with.
    a.SynchronizationScope = WdfSynchronizationScopeNone;
    return &a;
  }
};

// Owns the System and one parent under which MakeTimer and MakeDpc create their objects, so that
// deleting the parent ends them all. system_ is declared before parent_ because the parent is
// created, and in the destructor deleted, while the System exists. A test that deletes parent_
// itself must put a new one in its place, since the destructor deletes it again.
class TimerDpcFixture : public ::testing::Test {
 protected:
  explicit TimerDpcFixture(ExecutorKind kind)
      : system_(Config(kind)), parent_(new Parent(WdfExecutionLevelPassive)) {}
  ~TimerDpcFixture() override {
    parent_->Delete();
    // sim() is null when the executor is the real-time one, which is what makes the cast valid.
    // Draining lets work on its threads finish before the members go.
    if (system_.sim() == nullptr) static_cast<RealTimeExecutor&>(system_.executor()).Drain();
  }
  static SystemConfig Config(ExecutorKind kind) {
    SystemConfig c;
    c.executor = kind;
    // More than one thread, so that two runs of the same DPC could overlap if nothing prevented
    // it.
    c.real_time.dpc_threads = 3;
    return c;
  }
  WDFTIMER MakeTimer(Hook* hook, ULONG period = 0) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, OnTimer);
    // Must be off here: the fixture's parent is passive level, and CreationChecks shows that
    // creation with serialisation on is refused for such a parent.
    config.AutomaticSerialization = FALSE;
    config.Period = period;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, HookContext);
    a.ParentObject = parent_->handle();
    WDFTIMER timer = nullptr;
    EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);
    // Set before the handle is returned, thus before a test can start the timer, so the callback
    // always finds its hook.
    GetHook(timer)->hook = hook;
    return timer;
  }
  WDFDPC MakeDpc(Hook* hook) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, OnDpc);
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, HookContext);
    a.ParentObject = parent_->handle();
    WDFDPC dpc = nullptr;
    EXPECT_EQ(WdfDpcCreate(&config, &a, &dpc), STATUS_SUCCESS);
    GetHook(dpc)->hook = hook;
    return dpc;
  }
  void WaitFor(const std::function<bool()>& done) { system_.executor().WaitUntil(done, "test condition"); }
  Executor& executor() { return system_.executor(); }

  System system_;
  Parent* parent_;
};

class TimerDpcTest : public TimerDpcFixture, public ::testing::WithParamInterface<ExecutorKind> {
 protected:
  TimerDpcTest() : TimerDpcFixture(GetParam()) {}
};

TEST_P(TimerDpcTest, TimerFiresOnceAtDispatchLevelNeverInsideStart) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook);
  EXPECT_EQ(WdfTimerGetParentObject(timer), parent_->handle());
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(2)));
  EXPECT_EQ(hook.runs.load(), 0);
  WaitFor([&] { return hook.runs.load() == 1; });
  EXPECT_EQ(hook.irql.load(), DISPATCH_LEVEL);
  EXPECT_FALSE(WdfTimerStop(timer, TRUE));  // already fired
  EXPECT_EQ(hook.runs.load(), 1);
}

TEST_P(TimerDpcTest, StopOfAPendingTimerReturnsTrueAndTheCallbackNeverRuns) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook);
  EXPECT_FALSE(WdfTimerStop(timer, FALSE));  // never started
  // Due times of 10 and 20 seconds keep the callback from coming before the stop, also in real
  // time.
  EXPECT_FALSE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(10'000)));
  EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(20'000)));  // pending: replaced
  EXPECT_TRUE(WdfTimerStop(timer, TRUE));
  EXPECT_FALSE(WdfTimerStop(timer, FALSE));
  // Running until idle moves the clock on to due timers, so a timer left behind by the stop would
  // fire here.
  if (system_.sim()) system_.sim()->RunUntilIdle();
  EXPECT_EQ(hook.runs.load(), 0);
}

TEST_P(TimerDpcTest, TimerRestartedFromItsOwnCallbackRunsAgain) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook);
  hook.body = [&] {
    // Runs 1 and 2 start the timer again and run 3 does not, which gives exactly three. The start
    // returns FALSE because a timer is no longer pending while its own callback runs.
    if (hook.runs.load() < 3) {
      EXPECT_FALSE(WdfTimerStart(timer, -1));
    }
  };
  WdfTimerStart(timer, -1);
  WaitFor([&] { return hook.runs.load() == 3; });
  WdfTimerStop(timer, TRUE);
  EXPECT_EQ(hook.runs.load(), 3);
}

TEST_P(TimerDpcTest, PeriodicTimerRepeatsUntilStopped) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook, 1);
  WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(1));
  WaitFor([&] { return hook.runs.load() >= 4; });
  // The waiting stop leaves no callback in progress, so the count read next is final.
  WdfTimerStop(timer, TRUE);
  int after_stop = hook.runs.load();
  // Ten ticks are ten periods of 1 ms, ample time for a timer that still ran to show itself.
  if (system_.sim())
    system_.sim()->AdvanceBy(10 * kTick);
  else
    executor().Sleep(10 * kTick);
  EXPECT_EQ(hook.runs.load(), after_stop);
}

TEST_P(TimerDpcTest, DpcEnqueueAndCancelResults) {
  Hook hook;
  WDFDPC dpc = MakeDpc(&hook);
  EXPECT_EQ(WdfDpcGetParentObject(dpc), parent_->handle());
  // Simulation only: on real threads the DPC could run between any two of these calls, and the
  // results would vary.
  if (system_.sim()) {
    EXPECT_TRUE(WdfDpcEnqueue(dpc));
    EXPECT_FALSE(WdfDpcEnqueue(dpc));  // already queued
    EXPECT_EQ(hook.runs.load(), 0);    // never inside the enqueue
    EXPECT_TRUE(WdfDpcCancel(dpc, FALSE));
    EXPECT_FALSE(WdfDpcCancel(dpc, FALSE));
    system_.sim()->RunUntilIdle();
    EXPECT_EQ(hook.runs.load(), 0);
  }
  EXPECT_TRUE(WdfDpcEnqueue(dpc));
  WaitFor([&] { return hook.runs.load() == 1; });
  EXPECT_EQ(hook.irql.load(), DISPATCH_LEVEL);
  EXPECT_FALSE(WdfDpcCancel(dpc, TRUE));
  EXPECT_EQ(hook.runs.load(), 1);
}

TEST_P(TimerDpcTest, DpcRequeuedFromItsCallbackRunsAgainButNeverTwiceAtOnce) {
  Hook hook;
  std::atomic<int> inside{0}, overlap{0};
  WDFDPC dpc = MakeDpc(&hook);
  hook.body = [&] {
    if (++inside > 1) ++overlap;
    // Runs 1 to 49 queue the next one and run 50 does not, so the DPC comes to rest by itself once
    // the kickers are done.
    if (hook.runs.load() < 50) WdfDpcEnqueue(dpc);
    --inside;
  };
  WdfDpcEnqueue(dpc);
  std::vector<std::thread> kickers;
  // The extra threads try to get the DPC started on another worker while its callback runs. An
  // enqueue that finds it already queued adds no run, so the total is not fixed and the wait below
  // asks for at least 50.
  if (!system_.sim())
    for (int i = 0; i < 3; ++i)
      kickers.emplace_back([&] {
        for (int n = 0; n < 200; ++n) WdfDpcEnqueue(dpc);
      });
  for (std::thread& t : kickers) t.join();
  WaitFor([&] { return hook.runs.load() >= 50; });
  WdfDpcCancel(dpc, TRUE);
  EXPECT_EQ(overlap.load(), 0);
}

TEST_P(TimerDpcTest, DeletingTheParentStopsTimersAndCancelsDpcs) {
  Hook timer_hook, dpc_hook;
  WDFTIMER timer = MakeTimer(&timer_hook);
  WDFDPC dpc = MakeDpc(&dpc_hook);
  // Due late enough that the deletion comes first even on a loaded machine.
  WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(100));
  // Queued only in simulation, where it cannot run before the deletion; a real worker thread might
  // get to it first.
  if (system_.sim()) WdfDpcEnqueue(dpc);
  parent_->Delete();
  // Gives the fixture's destructor an object to delete.
  parent_ = new Parent(WdfExecutionLevelPassive);
  // Goes beyond the due time of 100 ms, by the simulated clock or by sleeping 120 ticks, so a
  // surviving timer would have fired.
  if (system_.sim())
    system_.sim()->RunUntilIdle();
  else
    executor().Sleep(120 * kTick);
  EXPECT_EQ(timer_hook.runs.load(), 0);
  EXPECT_EQ(dpc_hook.runs.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(BothExecutors, TimerDpcTest,
                         ::testing::Values(ExecutorKind::kSimulation, ExecutorKind::kRealTime),
                         [](const auto& info) {
                           return info.param == ExecutorKind::kSimulation ? "Sim" : "RealTime";
                         });

class RealTimeTimerTest : public TimerDpcFixture {
 protected:
  RealTimeTimerTest() : TimerDpcFixture(ExecutorKind::kRealTime) {}
};

TEST_F(RealTimeTimerTest, WaitingStopReturnsOnlyAfterARunningCallbackReturned) {
  Hook hook;
  std::atomic<bool> entered{false}, may_finish{false}, returned{false};
  hook.body = [&] {
    entered = true;
    while (!may_finish.load()) std::this_thread::yield();
    returned = true;
  };
  WDFTIMER timer = MakeTimer(&hook);
  WdfTimerStart(timer, -1);
  while (!entered.load()) std::this_thread::yield();
  // Needs a thread of its own because this one is about to block in the stop. The delay gives the
  // stop time to begin waiting while the callback is still inside its loop.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    may_finish = true;
  });
  // FALSE because the timer was running, not pending; the wait happens all the same, as `returned`
  // shows.
  EXPECT_FALSE(WdfTimerStop(timer, TRUE));
  EXPECT_TRUE(returned.load());
  releaser.join();
}

TEST_F(RealTimeTimerTest, WaitingCancelReturnsOnlyAfterARunningCallbackReturned) {
  Hook hook;
  std::atomic<bool> entered{false}, may_finish{false}, returned{false};
  hook.body = [&] {
    entered = true;
    while (!may_finish.load()) std::this_thread::yield();
    returned = true;
  };
  WDFDPC dpc = MakeDpc(&hook);
  WdfDpcEnqueue(dpc);
  while (!entered.load()) std::this_thread::yield();
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    may_finish = true;
  });
  // As with the timer: a DPC that is already running cannot be taken back, but the cancel waits
  // for it.
  EXPECT_FALSE(WdfDpcCancel(dpc, TRUE));
  EXPECT_TRUE(returned.load());
  releaser.join();
}

TEST_F(RealTimeTimerTest, DeletingTheTreeWaitsForARunningCallbackBeforeFreeingAnything) {
  Hook hook;
  std::atomic<bool> entered{false}, may_finish{false}, returned{false};
  // Starts as true, so the final check proves that the callback really stored a refusal.
  std::atomic<bool> restart_result{true};
  WDFTIMER timer = MakeTimer(&hook);
  hook.body = [&] {
    entered = true;
    while (!may_finish.load()) std::this_thread::yield();
    restart_result = WdfTimerStart(timer, -1) != FALSE;  // refused: the tree is going
    returned = true;
  };
  WdfTimerStart(timer, -1);
  while (!entered.load()) std::this_thread::yield();
  // The callback may go on once the deletion has begun: long enough for this thread to get there
  // even on a loaded machine under a sanitizer, where 20 ms was sometimes not.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    may_finish = true;
  });
  parent_->Delete();
  EXPECT_TRUE(returned.load());
  releaser.join();
  parent_ = new Parent(WdfExecutionLevelPassive);
  // Time for a wrongly accepted restart to fire; the run count below must still be 1.
  executor().Sleep(5 * kTick);
  EXPECT_EQ(hook.runs.load(), 1);
  EXPECT_FALSE(restart_result.load());
}

class SimTimerTest : public TimerDpcFixture {
 protected:
  SimTimerTest() : TimerDpcFixture(ExecutorKind::kSimulation) {}
};

TEST_F(SimTimerTest, DueTimesRoundUpToTheNextTick) {
  struct Case {
    bool absolute;  // due is then an offset from the case's base time
    // In units of 100 ns. Negative values are relative to the start when `absolute` is false.
    LONGLONG due;
    Time100ns start;  // offset from the base (a tick boundary) at which the timer is started
    Time100ns fires;  // offset from the base at which the callback runs
  };
  // A due time is added to the start and then rounded up. For 5 ms started at +10 that is 50,000 +
  // 10 = 50,010 units, which rounds up to 60,000, or 6 ticks; started exactly on a tick it would
  // stay at 5.
  const Case cases[] = {
      {false, -1, 0, kTick},
      {false, -1, 10, kTick},
      {false, WDF_REL_TIMEOUT_IN_MS(1), 0, kTick},
      {false, WDF_REL_TIMEOUT_IN_US(1500), 0, 2 * kTick},
      {false, WDF_REL_TIMEOUT_IN_MS(5), 10, 6 * kTick},
      {true, 7 * kTick, 0, 7 * kTick},
      {true, -kTick, 2 * kTick, 2 * kTick},  // already past: at once (but not inside the start)
  };
  SimExecutor& sim = *system_.sim();
  for (const Case& c : cases) {
    // A tick boundary at least ten ticks ahead, so the clock only has to move forward to reach the
    // start of the case.
    const Time100ns base = RoundUpToTick(sim.Now()) + 10 * kTick;
    sim.AdvanceBy(base + c.start - sim.Now());
    Hook hook;
    Time100ns fired_at = -1;
    hook.body = [&] { fired_at = sim.Now(); };
    WDFTIMER timer = MakeTimer(&hook);
    // Adding kSystemTimeEpoch turns simulated time into the system time that an absolute due time
    // is given in.
    WdfTimerStart(timer, c.absolute ? kSystemTimeEpoch + base + c.due : c.due);
    EXPECT_EQ(hook.runs.load(), 0);
    sim.RunUntilIdle();
    EXPECT_EQ(fired_at - base, c.fires) << "due " << c.due << " started at +" << c.start;
    // The hook ends with this round while the parent lives on, so the timer must go first.
    WdfObjectDelete(timer);
  }
}

TEST_F(SimTimerTest, NewDueTimeReplacesTheOld) {
  Hook hook;
  Time100ns fired_at = -1;
  hook.body = [&] { fired_at = system_.sim()->Now(); };
  WDFTIMER timer = MakeTimer(&hook);
  WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(2));
  EXPECT_TRUE(WdfTimerStart(timer, WDF_REL_TIMEOUT_IN_MS(9)));
  system_.sim()->RunUntilIdle();
  EXPECT_EQ(hook.runs.load(), 1);
  EXPECT_EQ(fired_at, 9 * kTick);
}

TEST_F(SimTimerTest, StopOfADueButNotYetRunTimerTakesItBack) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook);
  WdfTimerStart(timer, -1);
  // TRUE although the due time has come: until its callback starts, the timer still counts as
  // pending.
  system_.sim()->PostDispatch([&] { EXPECT_TRUE(WdfTimerStop(timer, FALSE)); }, "stopper");
  system_.sim()->AdvanceBy(kTick);  // the stopper runs first: it was posted before the timer fell due
  EXPECT_EQ(hook.runs.load(), 0);
}

TEST_F(SimTimerTest, CreationChecks) {
  WDF_TIMER_CONFIG config;
  WDF_TIMER_CONFIG_INIT(&config, OnTimer);  // automatic serialisation on by default
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT(&a);
  // A non-null start value, so that the check for nullptr proves that the failed creation cleared
  // it.
  WDFTIMER timer = reinterpret_cast<WDFTIMER>(1);
  EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_INVALID_PARAMETER);  // no parent
  EXPECT_EQ(timer, nullptr);
  a.ParentObject = parent_->handle();
  EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_INVALID_DEVICE_REQUEST);  // passive parent
  WDF_DPC_CONFIG dpc_config;
  WDF_DPC_CONFIG_INIT(&dpc_config, OnDpc);
  WDFDPC dpc;
  EXPECT_EQ(WdfDpcCreate(&dpc_config, &a, &dpc), STATUS_INVALID_DEVICE_REQUEST);
  Parent* dispatch_parent = new Parent(WdfExecutionLevelDispatch);
  a.ParentObject = dispatch_parent->handle();
  EXPECT_EQ(WdfTimerCreate(&config, &a, &timer), STATUS_SUCCESS);  // no scope to serialise with
  dispatch_parent->Delete();
}

TEST_F(SimTimerTest, WaitingStopOrCancelAbovePassiveIsReported) {
  Hook hook;
  WDFTIMER timer = MakeTimer(&hook);
  WDFDPC dpc = MakeDpc(&hook);
  ScopedViolationRecorder recorder;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  // Neither object was started, so there is nothing to wait for. The report depends on the level
  // and the wait flag alone, one for each call.
  WdfTimerStop(timer, TRUE);
  WdfDpcCancel(dpc, TRUE);
  KeLowerIrql(old);
  EXPECT_EQ(recorder.Count("blocking-above-passive"), 2u);
}

}  // namespace
}  // namespace platform::fx
