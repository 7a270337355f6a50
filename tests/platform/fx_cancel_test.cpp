// Cancellation: cancel routines, a request cancelled before it is marked cancelable, one cancelled
// while being unmarked, cancellation in a queue, and a handle close that cancels its requests.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"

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

TEST_F(CancelTest, RequestCancelledBeforeMarkingGetsItsRoutineLaterNotOnTheMarkingStack) {
  OpenDefault();
  auto op = H().DeviceIoControlAsync(kMarkAfterCancel, {}, 0);
  sim().RunUntilIdle();
  EXPECT_TRUE(H().Cancel(op));
  sim().RunUntilIdle();
  EXPECT_FALSE(op->Done());  // not cancelable yet: nothing can happen
  EXPECT_EQ(S().cancel_routines, 0);
  // The driver marks it while holding a spin lock: the routine must not run inside that call.
  EXPECT_EQ(Control(kMarkNow).status, STATUS_SUCCESS);
  EXPECT_EQ(op->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().cancel_routines, 1);
  EXPECT_FALSE(S().cancel_ran_inside_mark);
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
