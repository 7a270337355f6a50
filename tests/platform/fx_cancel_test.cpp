// Cancellation: cancel routines, a request cancelled before it is marked cancelable (its routine
// runs inside the marking), one cancelled while being unmarked, cancellation in a queue, and a
// handle close that cancels its requests.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"
#include "core/thread_state.h"
#include "platform/verifier.h"

namespace sample {
namespace {

class CancelTest : public Fixture {};

TEST_F(CancelTest, CancelRunsTheCancelRoutineOfAMarkedRequest) {
  OpenDefault();
  auto op = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  sim().RunUntilIdle();
  ASSERT_FALSE(op->Done());
  EXPECT_TRUE(H().Cancel(op));
  EXPECT_EQ(op->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().cancel_routines, 1);
  EXPECT_FALSE(H().Cancel(op));  // no longer pending
}

// Marking a request: cancelled before, its routine is called inside WdfRequestMarkCancelable, on
// the marking thread and at its level: within the I/O callback's synchronisation scope at
// PASSIVE_LEVEL, or at DISPATCH_LEVEL from a timer.  Not cancelled, the routine runs only on a
// later cancellation, as passive work, outside any marking.
struct MarkCase {
  const char* name;
  bool cancel_before_mark;
  bool from_timer;
};

class MarkTest : public Fixture, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkTest, ACancelledRequestGetsItsRoutineInsideTheMarking) {
  const MarkCase& c = GetParam();
  OpenDefault();
  auto op = H().DeviceIoControlAsync(kMarkAfterCancel, {}, 0);
  sim().RunUntilIdle();
  if (c.cancel_before_mark) {
    EXPECT_TRUE(H().Cancel(op));
    sim().RunUntilIdle();
    EXPECT_FALSE(op->Done());  // not cancelable yet: nothing can happen
    EXPECT_EQ(S().cancel_routines, 0);
  }
  // The marking control's queue callback runs on this thread and returns before Control does;
  // nothing else runs in between.  The timer marks 1 ms later, as the only item then.
  EXPECT_EQ(Control(c.from_timer ? kMarkFromTimer : kMarkNow).status, STATUS_SUCCESS);
  if (c.from_timer) sim().RunUntilIdle();
  EXPECT_FALSE(S().mark_in_timer);
  if (c.cancel_before_mark) {
    EXPECT_TRUE(op->Done()) << "the routine ran before the marking returned";
    EXPECT_EQ(op->Status(), STATUS_CANCELLED);
    EXPECT_EQ(S().cancel_routines, 1);
    EXPECT_TRUE(S().cancel_ran_inside_mark);
    EXPECT_EQ(S().cancel_irql, c.from_timer ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    return;
  }
  EXPECT_FALSE(op->Done());
  EXPECT_EQ(S().cancel_routines, 0);
  EXPECT_TRUE(H().Cancel(op));
  EXPECT_EQ(op->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().cancel_routines, 1);
  EXPECT_FALSE(S().cancel_ran_inside_mark);
  EXPECT_EQ(S().cancel_irql, PASSIVE_LEVEL) << "a marked request's routine runs as passive work";
}

INSTANTIATE_TEST_SUITE_P(Cases, MarkTest,
                         ::testing::Values(MarkCase{"CancelledBefore", true, false},
                                           MarkCase{"CancelledBeforeMarkFromTimer", true, true},
                                           MarkCase{"NotCancelled", false, false},
                                           MarkCase{"NotCancelledMarkFromTimer", false, true}),
                         [](const ::testing::TestParamInfo<MarkCase>& info) { return info.param.name; });

// A driver that marks a cancelled request while it holds a spin lock that its cancel routine takes
// would hang on the real system.  The verifier reports the second acquisition instead of spinning,
// once, and the run goes on: the request still ends cancelled, and the thread ends at
// PASSIVE_LEVEL holding nothing.
TEST_F(CancelTest, MarkingACancelledRequestUnderTheLockItsRoutineTakesIsReported) {
  OpenDefault();
  auto op = H().DeviceIoControlAsync(kMarkAfterCancel, {}, 0);
  sim().RunUntilIdle();
  EXPECT_TRUE(H().Cancel(op));
  platform::IoResult marked;
  {
    platform::ScopedViolationRecorder recorder;
    marked = Control(kMarkNowUnderLock);
    EXPECT_EQ(recorder.Count("spin-lock-recursive"), 1u);
    EXPECT_EQ(recorder.violations().size(), 1u) << "one fault, one report";
  }
  EXPECT_EQ(marked.status, STATUS_SUCCESS);
  EXPECT_EQ(op->Status(), STATUS_CANCELLED);
  EXPECT_TRUE(S().cancel_ran_inside_mark);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(platform::SpinLocksHeldByCurrentThread(), 0u);
  // The lock is free again for everybody.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&S().lock_a);
  KeReleaseSpinLock(&S().lock_a, old);
}

struct UnmarkCase {
  bool cancel_first;
  NTSTATUS unmark_status;
  NTSTATUS request_status;
  int cancel_routines;
};

class UnmarkTest : public Fixture, public ::testing::WithParamInterface<UnmarkCase> {};

TEST_P(UnmarkTest, UnmarkReportsWhetherTheCancelRoutineWillRun) {
  const UnmarkCase& c = GetParam();
  OpenDefault();
  auto op = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  sim().RunUntilIdle();
  // With cancel_first the cancellation is claimed, its routine posted but not yet run, when the
  // driver unmarks (the unmarking control runs first, on this thread).
  if (c.cancel_first) {
    EXPECT_TRUE(H().Cancel(op));
  }
  EXPECT_EQ(Control(kUnmarkKept).status, STATUS_SUCCESS);
  EXPECT_EQ(S().unmark_status, c.unmark_status);
  EXPECT_EQ(op->Wait(), c.request_status);
  EXPECT_EQ(S().cancel_routines, c.cancel_routines);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnmarkTest,
                         ::testing::Values(UnmarkCase{false, STATUS_SUCCESS, STATUS_SUCCESS, 0},
                                           UnmarkCase{true, STATUS_CANCELLED, STATUS_CANCELLED, 1}));

TEST_F(CancelTest, CancelInAQueueGoesThroughCanceledOnQueue) {
  OpenDefault();
  auto read = H().ReadAsync(8);
  sim().RunUntilIdle();
  ASSERT_FALSE(read->Done());
  EXPECT_TRUE(H().Cancel(read));
  platform::IoResult r = (read->Wait(), read->Result());
  EXPECT_EQ(r.status, STATUS_CANCELLED);
  EXPECT_EQ(r.information, 0u);
  EXPECT_EQ(S().canceled_on_queue, 1);
}

TEST_F(CancelTest, HandleCloseCancelsEveryPendingRequestBeforeTheClose) {
  OpenDefault();
  auto read = H().ReadAsync(8);
  auto held = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  sim().RunUntilIdle();
  EXPECT_EQ(H().PendingCount(), 2u);
  EXPECT_EQ(H().Close(), STATUS_SUCCESS);
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  EXPECT_EQ(held->Status(), STATUS_CANCELLED);
  EXPECT_EQ(S().canceled_on_queue, 1);
  EXPECT_EQ(S().cancel_routines, 1);
  EXPECT_EQ(S().cleanups, 1);
  EXPECT_EQ(S().closes, 1);
  EXPECT_FALSE(H().IsOpen());
  EXPECT_EQ(H().Read(1).status, STATUS_INVALID_HANDLE);
}

}  // namespace
}  // namespace sample
