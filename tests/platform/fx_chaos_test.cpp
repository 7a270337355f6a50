// Interleavings: the simulation's chaos mode reorders independent work (deliveries, cancel
// routines, stop offers); whatever the order, every request completes exactly once with the
// status the sequence calls for, and the verifier stays silent.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"
#include "seeds.h"

namespace sample {
namespace {

class ChaosTest : public Fixture, public ::testing::WithParamInterface<uint64_t> {
 public:
  void SetUp() override {
    S() = State{};
    config_.sim.chaos = true;
    config_.sim.seed = GetParam();
    Boot();
  }

 private:
  vortcom_test::SeedReplay replay_{GetParam()};
};

TEST_P(ChaosTest, CancelSleepResumeAndClose) {
  OpenDefault();
  auto read = H().ReadAsync(4);
  auto hold = H().DeviceIoControlAsync(kHold, {}, 0);
  auto marked_late = H().DeviceIoControlAsync(kMarkAfterCancel, {}, 0);
  sim().RunUntilIdle();
  EXPECT_TRUE(H().Cancel(read));
  EXPECT_TRUE(H().Cancel(marked_late));
  ASSERT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
  auto write = H().WriteAsync(std::vector<uint8_t>{1, 2, 3});
  ASSERT_EQ(sys().pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(Control(kMarkNow).status, STATUS_SUCCESS);
  EXPECT_EQ(marked_late->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(H().Close(), STATUS_SUCCESS);
  EXPECT_EQ(hold->Status(), STATUS_CANCELLED);
  EXPECT_TRUE(S().cancel_ran_inside_mark);  // cancelled before it was marked
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaosTest, vortcom_test::ChaosSeeds(1, 20), vortcom_test::SeedName);

}  // namespace
}  // namespace sample
