// The simulation executor: order, chaos determinism, nested waits, passive locks, deadlocks; and
// the real-time executor's basic contract.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kernel/nt.h"
#include "platform/executor.h"
#include "platform/verifier.h"

namespace platform {
namespace {

// Checks both executors by letting posted items record what happened, in a vector or in atomics,
// and comparing the record afterwards. The simulation tests stay on the test thread: an item runs
// when the test calls RunReady, AdvanceBy, RunUntilIdle or WaitUntil, so plain locals can hold the
// results. The real-time tests share atomics with the executor's threads, and an item that changes
// a waited-for condition calls Notify after the change. Items capture locals by reference, so a
// test has to wait, drain or cancel before those locals go away.
TEST(SimExecutorTest, RunsInPostingOrderAndTimedItemsAtTheirTick) {
  SimExecutor sim;
  std::vector<std::string> order;
  // Posted first but due last: the due time decides when a timed item runs, not the order of
  // posting.
  sim.ScheduleAt(
      3 * kTick, [&] { order.push_back("t3"); }, "t3");
  sim.ScheduleAt(
      kTick / 2, [&] { order.push_back("t1"); }, "t1");  // rounds up to 1 ms
  sim.PostDispatch([&] { order.push_back("d"); }, "d");
  sim.PostPassive([&] { order.push_back("p"); }, nullptr, "p");
  EXPECT_TRUE(order.empty());  // nothing runs inside a post
  // The return value counts the items run. Both timed items are due after time 0, so they are not
  // ready and the count is 2.
  EXPECT_EQ(sim.RunReady(), 2u);
  EXPECT_EQ(order, (std::vector<std::string>{"d", "p"}));
  // Stops at 9'999, past the requested 5'000 but one unit short of the tick. With still two
  // entries, t1 has been moved to the tick at 10'000 and not run at its raw time.
  sim.AdvanceBy(kTick - 1);
  EXPECT_EQ(order.size(), 2u);
  sim.AdvanceBy(1);
  EXPECT_EQ(order.back(), "t1");
  EXPECT_EQ(sim.Now(), kTick);
  // With nothing ready, running until idle jumps the clock to the next timed item, here from tick
  // 1 to tick 3.
  sim.RunUntilIdle();
  EXPECT_EQ(order.back(), "t3");
  EXPECT_EQ(sim.Now(), 3 * kTick);
  EXPECT_EQ(sim.PendingTimed(), 0u);
}

TEST(SimExecutorTest, ItemsRunAtTheirLevel) {
  SimExecutor sim;
  std::vector<int> levels;
  sim.PostDispatch([&] { levels.push_back(KeGetCurrentIrql()); }, "d");
  sim.PostPassive([&] { levels.push_back(KeGetCurrentIrql()); }, nullptr, "p");
  // Due at time 0, so it is ready at once, yet it takes its turn behind the two items posted
  // before it.
  sim.ScheduleAt(
      0, [&] { levels.push_back(KeGetCurrentIrql()); }, "t");
  sim.RunUntilIdle();
  EXPECT_EQ(levels, (std::vector<int>{DISPATCH_LEVEL, PASSIVE_LEVEL, DISPATCH_LEVEL}));
  // The level belongs to the running item. The test thread must be back at passive level
  // afterwards, or later code would run at a raised one.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SimExecutorTest, CancelledTimedItemDoesNotRun) {
  SimExecutor sim;
  bool ran = false;
  auto id = sim.ScheduleAt(
      kTick, [&] { ran = true; }, "t");
  EXPECT_TRUE(sim.CancelScheduled(id));
  // The first cancel used the id up, so a second one finds nothing pending and returns false.
  EXPECT_FALSE(sim.CancelScheduled(id));
  sim.RunUntilIdle();
  EXPECT_FALSE(ran);
}

// Runs 16 empty items, eight dispatch and eight timed, in a shuffled order chosen by the seed and
// returns their names in the order they ran. Both groups use the same eight names, so two runs
// that differ just by swapping the posted "a" with the timed "a" give equal traces.
std::vector<std::string> ChaosRun(uint64_t seed) {
  SimExecutor sim(SimOptions{seed, true});
  sim.SetTrace(true);
  static const char* kNames[] = {"a", "b", "c", "d", "e", "f", "g", "h"};
  for (const char* n : kNames) sim.PostDispatch([] {}, n);
  for (const char* n : kNames)
    sim.ScheduleAt(
        0, [] {}, n);
  sim.RunUntilIdle();
  return sim.Trace();
}

TEST(SimExecutorTest, ChaosIsDeterministicPerSeedAndExploresOrders) {
  // Each call builds a new executor, so equal traces mean that the order depends on the seed and
  // not on state left by an earlier run.
  EXPECT_EQ(ChaosRun(7), ChaosRun(7));
  std::set<std::vector<std::string>> orders;
  for (uint64_t seed = 1; seed <= 10; ++seed) orders.insert(ChaosRun(seed));
  // Asks for 5 different orders out of 10 seeds, not 10, because two seeds may happen to give the
  // same trace.
  EXPECT_GE(orders.size(), 5u);
  // The contrast: default options leave chaos off, and posting order holds.
  SimExecutor plain;
  plain.SetTrace(true);
  plain.PostDispatch([] {}, "x");
  plain.PostDispatch([] {}, "y");
  plain.RunReady();
  EXPECT_EQ(plain.Trace(), (std::vector<std::string>{"x", "y"}));
}

TEST(SimExecutorTest, ChaosKeepsTheOrderOfWorkSerialisedByOneLock) {
  // One lock serves all 20 executors in turn. Each has run to idle before the next is built, so
  // the lock is free again by then.
  PassiveLock lock("device");
  std::set<std::vector<std::string>> orders;
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    SimExecutor sim(SimOptions{seed, true});
    std::vector<std::string> locked, all;
    for (const char* n : {"1", "2", "3", "4"}) {
      // n is captured by value because the loop changes it before the item runs. The two logs are
      // captured by reference and outlive the run.
      sim.PostPassive(
          [&locked, &all, n] {
            locked.push_back(n);
            all.push_back(n);
          },
          &lock, n);
      // Takes no lock, so it may move freely between the locked items. As those keep their order,
      // the variety counted in orders has to come from where these land.
      sim.PostDispatch([&all, n] { all.push_back(std::string("d") + n); }, "dpc");
    }
    sim.RunUntilIdle();
    EXPECT_EQ(locked, (std::vector<std::string>{"1", "2", "3", "4"})) << "seed " << seed;
    orders.insert(all);
  }
  EXPECT_GE(orders.size(), 5u);  // the rest is still shuffled
}

TEST(SimExecutorTest, NestedWaitRunsOtherItemsAndAdvancesTime) {
  SimExecutor sim;
  std::vector<std::string> order;
  sim.PostPassive(
      [&] {
        // Can live on the outer item's stack, because the wait below does not return before the
        // timer has written it.
        bool inner_done = false;
        sim.ScheduleAt(
            sim.Now() + 5 * kTick,
            [&] {
              inner_done = true;
              order.push_back("timer");
            },
            "timer");
        // The wait runs other work from inside the outer item: first "other", which is ready,
        // then, with nothing left at time 0, it advances the clock to 50'000 so that the timer can
        // fire and end the wait.
        sim.WaitUntil([&] { return inner_done; }, "inner");
        order.push_back("outer resumed");
      },
      nullptr, "outer");
  sim.PostDispatch([&] { order.push_back("other"); }, "other");
  sim.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"other", "timer", "outer resumed"}));
  EXPECT_EQ(sim.Now(), 5 * kTick);
}

TEST(SimExecutorTest, PassiveItemWaitsWhileItsLockIsHeldUpTheStack) {
  SimExecutor sim;
  PassiveLock lock("device");
  std::vector<std::string> order;
  sim.PostPassive(
      [&] {
        // Posted first but runs last: the holder keeps the lock while it waits, so the nested wait
        // has to pass over this item and go on to the dispatch items behind it.
        sim.PostPassive([&] { order.push_back("locked work"); }, &lock, "locked work");
        sim.PostDispatch([&] { order.push_back("dpc"); }, "dpc");
        bool dpc_ran = false;
        // Queued after "dpc", so when this flag ends the wait, "dpc" has run as well.
        sim.PostDispatch([&] { dpc_ran = true; }, "flag");
        sim.WaitUntil([&] { return dpc_ran; }, "dpcs");
        order.push_back("holder done");
      },
      &lock, "holder");
  sim.RunUntilIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"dpc", "holder done", "locked work"}));
  EXPECT_FALSE(lock.Held());
}

TEST(SimExecutorTest, WaitThatCanNeverEndIsReportedAsDeadlock) {
  SimExecutor sim;
  PassiveLock lock("device");
  ScopedViolationRecorder recorder;
  bool done = false;
  // Taken by the test itself, so the one item that could set done cannot start.
  lock.Acquire();
  sim.PostPassive([&] { done = true; }, &lock, "needs the lock");
  // Nothing is runnable and no timed item is pending, so the condition can no longer change, and
  // the wait throws instead of hanging.
  EXPECT_THROW(sim.WaitUntil([&] { return done; }, "stuck wait"), DeadlockError);
  lock.Release();
  ASSERT_EQ(recorder.Count("deadlock"), 1u);
  // The report has to name both the wait that is stuck and the item that is blocked, which is what
  // a reader needs to find the cause.
  const std::string message = recorder.violations()[0].message;
  EXPECT_NE(message.find("stuck wait"), std::string::npos);
  EXPECT_NE(message.find("needs the lock"), std::string::npos);
  // The failed wait leaves the blocked item in the queue, and it runs normally once the lock is
  // free.
  sim.RunReady();
  EXPECT_TRUE(done);
}

TEST(SimExecutorTest, EndlessPeriodicWorkHitsTheWaitLimit) {
  SimOptions options;
  options.max_wait = 100 * kTick;
  SimExecutor sim(options);
  // Captures itself by reference to reschedule itself, so tick must outlive the runs. One timed
  // item is thus always pending, the queue never runs dry, and max_wait is what has to end the
  // wait.
  std::function<void()> tick = [&] { sim.ScheduleAt(sim.Now() + kTick, tick, "periodic"); };
  sim.ScheduleAt(kTick, tick, "periodic");
  ScopedViolationRecorder recorder;
  EXPECT_THROW(sim.WaitUntil([] { return false; }, "never"), DeadlockError);
  EXPECT_TRUE(recorder.Saw("deadlock"));
  // Leaves one tick of slack, as the clock may step to tick 101 before the limit of 100 is
  // noticed.
  EXPECT_LE(sim.Now(), 101 * kTick);
}

TEST(SimExecutorTest, SleepAdvancesVirtualTimeToTheTick) {
  SimExecutor sim;
  sim.Sleep(25'000);  // 2.5 ms: wakes at the 3 ms tick
  EXPECT_EQ(sim.Now(), 30'000);
}

TEST(RealTimeExecutorTest, RunsWorkAtItsLevelAndWaitsForIt) {
  RealTimeExecutor rt(RealTimeOptions{2, 4});
  // Start at -1, which is no level. PASSIVE_LEVEL is 0, so a zero start would let a passive item
  // that stored nothing pass.
  std::atomic<int> dispatch_level{-1}, passive_level{-1}, timer_level{-1};
  std::atomic<int> done{0};
  rt.PostDispatch(
      [&] {
        // Stored before done is raised, so a waiter that sees 3 also sees all three levels. Notify
        // comes last, so that a woken waiter finds the new count.
        dispatch_level = KeGetCurrentIrql();
        ++done;
        rt.Notify();
      },
      "d");
  rt.PostPassive(
      [&] {
        passive_level = KeGetCurrentIrql();
        ++done;
        rt.Notify();
      },
      nullptr, "p");
  rt.ScheduleAt(
      rt.Now() + 2 * kTick,
      [&] {
        timer_level = KeGetCurrentIrql();
        ++done;
        rt.Notify();
      },
      "t");
  rt.WaitUntil([&] { return done.load() == 3; }, "all");
  EXPECT_EQ(dispatch_level.load(), DISPATCH_LEVEL);
  EXPECT_EQ(passive_level.load(), PASSIVE_LEVEL);
  EXPECT_EQ(timer_level.load(), DISPATCH_LEVEL);
}

TEST(RealTimeExecutorTest, CancelledTimedItemNeverRunsAndDrainWaitsForQueuedWork) {
  RealTimeExecutor rt;
  std::atomic<bool> ran{false};
  // 10'000 ticks are 10 seconds ahead, far enough that the item cannot fire before the cancel.
  auto id = rt.ScheduleAt(
      rt.Now() + 10'000 * kTick, [&] { ran = true; }, "far");
  EXPECT_TRUE(rt.CancelScheduled(id));
  EXPECT_FALSE(rt.CancelScheduled(id));
  std::atomic<int> count{0};
  for (int i = 0; i < 100; ++i) rt.PostDispatch([&] { ++count; }, "n");
  // The counting items do not call Notify, so the test relies on Drain to return after all 100
  // have run.
  rt.Drain();
  EXPECT_EQ(count.load(), 100);
  EXPECT_FALSE(ran.load());
}

TEST(RealTimeExecutorTest, PassiveWorkMayBlockWaitingForOtherPassiveWork) {
  RealTimeExecutor rt;
  std::atomic<bool> inner{false}, outer{false};
  rt.PostPassive(
      [&] {
        rt.PostPassive(
            [&] {
              inner = true;
              rt.Notify();
            },
            nullptr, "inner");
        // Blocks the thread that runs the outer item. If the executor had no other thread for the
        // inner one, neither would finish.
        rt.WaitUntil([&] { return inner.load(); }, "inner");
        outer = true;
        rt.Notify();
      },
      nullptr, "outer");
  rt.WaitUntil([&] { return outer.load(); }, "outer");
  EXPECT_TRUE(inner.load());
}

TEST(RealTimeExecutorTest, PassiveLockSerialisesPassiveWork) {
  PassiveLock lock("device");  // outlives the executor, which drains on destruction
  RealTimeExecutor rt;
  std::atomic<int> inside{0}, max_inside{0}, finished{0};
  for (int i = 0; i < 8; ++i) {
    rt.PostPassive(
        [&] {
          int now = ++inside;
          int seen = max_inside.load();
          // Raises the maximum without a lock. A failed exchange reloads seen, and the loop ends
          // when the store succeeds or another thread has stored a value at least as large.
          while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
          }
          // Stays inside for about 0.1 ms, so that two items would overlap visibly if the lock did
          // not keep them apart.
          rt.Sleep(kTick / 10);
          --inside;
          // The last use of the counters. They are declared after rt and destroyed before it, and
          // once the count reaches 8 the test may return, so from here the item may touch rt but
          // not them.
          ++finished;
          rt.Notify();
        },
        &lock, "locked");
  }
  rt.WaitUntil([&] { return finished.load() == 8; }, "all locked work");
  EXPECT_EQ(max_inside.load(), 1);
}

// The lock lives in an object that only the task keeps alive (a device whose last reference a
// callback holds): the executor destroys the task, and with it the object, only after releasing
// the lock.
struct LockOwner {
  explicit LockOwner(std::atomic<int>* held_at_destruction) : held(held_at_destruction) {}
  ~LockOwner() {
    // Counts the owners destroyed with their lock still held. The counter lives outside the
    // object, so it can be read after the object is gone.
    if (lock.Held()) ++*held;
  }
  PassiveLock lock{"owner"};
  std::atomic<int>* held;
};

template <class Ex>
void PostWorkOwningItsLock(Ex& ex, std::atomic<int>* ran, std::atomic<int>* held) {
  for (int i = 0; i < 16; ++i) {
    auto owner = std::make_shared<LockOwner>(held);
    // Fetched before the move into the lambda. Once owner has been moved from it is null, and
    // reading the lock through it would fail.
    PassiveLock* lock = &owner->lock;
    ex.PostPassive(
        [owner = std::move(owner), ran] {
          // Shows that the lock really was held during the run, without which finding it free at
          // destruction would prove nothing.
          EXPECT_TRUE(owner->lock.HeldByCurrentThread());
          ++*ran;
        },
        lock, "owns its lock");
  }
}

TEST(SimExecutorTest, TaskIsDestroyedAfterItsLockIsReleased) {
  std::atomic<int> ran{0}, held{0};
  SimExecutor sim;
  PostWorkOwningItsLock(sim, &ran, &held);
  sim.RunUntilIdle();
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(held.load(), 0);
}

TEST(RealTimeExecutorTest, TaskIsDestroyedAfterItsLockIsReleased) {
  // Declared outside the inner scope because destroying an owner may write to held, and that can
  // happen as late as the executor's own destruction. The checks therefore follow the scope.
  std::atomic<int> ran{0}, held{0};
  {
    RealTimeExecutor rt;
    PostWorkOwningItsLock(rt, &ran, &held);
    rt.Drain();
  }
  EXPECT_EQ(ran.load(), 16);
  EXPECT_EQ(held.load(), 0);
}

}  // namespace
}  // namespace platform
