// IRQL and spin locks with the verifier's lock checks.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/nt.h"
#include "core/thread_state.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform {
namespace {

// Runs lock sequences and then checks the IRQL, the number of locks the thread holds and the rules
// the verifier reported. An acquire hands back the level it found and the matching release gets
// that value, so nested locks are released in reverse order for the level to step back correctly.
// Tests that provoke a violation set up a ScopedViolationRecorder first and count the reports
// there. The System member lives for the whole test and supplies the executor that the last test
// runs its item on.
class SpinLockTest : public ::testing::Test {
 protected:
  SpinLockTest() {
    KeInitializeSpinLock(&a_);
    KeInitializeSpinLock(&b_);
  }
  System system_;
  KSPIN_LOCK a_{}, b_{};
};

TEST_F(SpinLockTest, AcquireRaisesToDispatchAndReleaseRestores) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&a_);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(SpinLocksHeldByCurrentThread(), 1u);
  KIRQL old_b;
  KeAcquireSpinLock(&b_, &old_b);
  // The thread was already at DISPATCH_LEVEL because of a_, so that is the level saved here.
  // Releasing b_ therefore leaves the level alone, and it takes the release of a_ with `old` to
  // get back to PASSIVE_LEVEL.
  EXPECT_EQ(old_b, DISPATCH_LEVEL);
  KfReleaseSpinLock(&b_, old_b);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&a_, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(SpinLocksHeldByCurrentThread(), 0u);
}

TEST_F(SpinLockTest, ZeroFilledLockWorksWithoutInitialisation) {
  KSPIN_LOCK zero{};
  KIRQL old = KfAcquireSpinLock(&zero);
  EXPECT_NE(zero.Id, 0u);
  KfReleaseSpinLock(&zero, old);
}

TEST_F(SpinLockTest, ConsistentOrderIsAccepted) {
  for (int i = 0; i < 3; ++i) {
    KIRQL o1 = KeAcquireSpinLockRaiseToDpc(&a_);
    KIRQL o2 = KeAcquireSpinLockRaiseToDpc(&b_);
    KeReleaseSpinLock(&b_, o2);
    KeReleaseSpinLock(&a_, o1);
  }
}

TEST_F(SpinLockTest, VerifierCases) {
  struct Case {
    const char* rule;
    void (*provoke)(KSPIN_LOCK* a, KSPIN_LOCK* b);
  };
  const Case cases[] = {
      {"spin-lock-recursive",
       [](KSPIN_LOCK* a, KSPIN_LOCK*) {
         KIRQL o = KeAcquireSpinLockRaiseToDpc(a);
         // Reported, but it returns instead of spinning; the single release below is then enough
         // to leave nothing held.
         KeAcquireSpinLockRaiseToDpc(a);
         KeReleaseSpinLock(a, o);
       }},
      {"spin-lock-not-held", [](KSPIN_LOCK* a, KSPIN_LOCK*) { KeReleaseSpinLock(a, PASSIVE_LEVEL); }},
      {"spin-lock-released-by-other-thread",
       [](KSPIN_LOCK* a, KSPIN_LOCK*) {
         KIRQL o = KeAcquireSpinLockRaiseToDpc(a);
         // The foreign release must leave the lock with its owner: had it freed the lock, the
         // owner's release below would add a second report and break the total of one.
         std::thread([a] { KeReleaseSpinLock(a, PASSIVE_LEVEL); }).join();
         KeReleaseSpinLock(a, o);
       }},
      {"spin-lock-order",
       [](KSPIN_LOCK* a, KSPIN_LOCK* b) {
         KIRQL o1 = KeAcquireSpinLockRaiseToDpc(a);
         KIRQL o2 = KeAcquireSpinLockRaiseToDpc(b);
         KeReleaseSpinLock(b, o2);
         KeReleaseSpinLock(a, o1);
         o1 = KeAcquireSpinLockRaiseToDpc(b);
         o2 = KeAcquireSpinLockRaiseToDpc(a);  // contradicts a -> b
         KeReleaseSpinLock(a, o2);
         KeReleaseSpinLock(b, o1);
       }},
      {"blocking-above-passive",
       [](KSPIN_LOCK* a, KSPIN_LOCK*) {
         KIRQL o = KeAcquireSpinLockRaiseToDpc(a);
         LARGE_INTEGER t;
         // Negative means relative, in units of 100 ns: 10,000 of them are 1 ms.
         t.QuadPart = -10'000;
         KeDelayExecutionThread(KernelMode, FALSE, &t);
         KeReleaseSpinLock(a, o);
       }},
      {"blocking-above-passive",
       [](KSPIN_LOCK*, KSPIN_LOCK*) {
         KIRQL o;
         KeRaiseIrql(DISPATCH_LEVEL, &o);
         EXPECT_FALSE(CheckBlockingAllowed("test wait"));
         KeLowerIrql(o);
       }},
  };
  for (const Case& c : cases) {
    KSPIN_LOCK a{}, b{};
    KeInitializeSpinLock(&a);
    KeInitializeSpinLock(&b);
    ScopedViolationRecorder recorder;
    c.provoke(&a, &b);
    EXPECT_EQ(recorder.Count(c.rule), 1u) << c.rule;
    // One report in total as well, so a case may not set off a second rule on the way.
    EXPECT_EQ(recorder.violations().size(), 1u) << c.rule;
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL) << c.rule;
    EXPECT_EQ(SpinLocksHeldByCurrentThread(), 0u) << c.rule;
  }
}

TEST_F(SpinLockTest, InversionThroughAThirdLockIsFound) {
  KSPIN_LOCK c{};
  KeInitializeSpinLock(&c);
  auto pair = [](KSPIN_LOCK* first, KSPIN_LOCK* second) {
    KIRQL o1 = KeAcquireSpinLockRaiseToDpc(first);
    KIRQL o2 = KeAcquireSpinLockRaiseToDpc(second);
    KeReleaseSpinLock(second, o2);
    KeReleaseSpinLock(first, o1);
  };
  pair(&a_, &b_);
  // The three locks are not held together at any point, and c with a_ is a new pair. The cycle
  // shows only when the orders a_ to b_ and b_ to c are followed one after the other.
  pair(&b_, &c);
  ScopedViolationRecorder recorder;
  pair(&c, &a_);  // a -> b -> c seen; c -> a closes a cycle
  EXPECT_EQ(recorder.Count("spin-lock-order"), 1u);
}

TEST_F(SpinLockTest, ExecutorReportsAnItemReturningWithALockHeld) {
  ScopedViolationRecorder recorder;
  system_.sim()->PostDispatch([this] { KeAcquireSpinLockRaiseToDpc(&a_); }, "leaky dpc");
  system_.sim()->RunReady();
  EXPECT_EQ(recorder.Count("spin-lock-held-on-return"), 1u);
  EXPECT_EQ(SpinLocksHeldByCurrentThread(), 0u);
  EXPECT_EQ(a_.State, 0);  // released after the report, so that later acquirers do not spin
  KIRQL o = KeAcquireSpinLockRaiseToDpc(&a_);
  KeReleaseSpinLock(&a_, o);
  EXPECT_EQ(recorder.violations().size(), 1u);
}

}  // namespace
}  // namespace platform
