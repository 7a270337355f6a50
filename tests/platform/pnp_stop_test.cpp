// Device stop and restart (resource rebalancing): query-stop first, the queues stopped with their
// requests offered to EvtIoStop, D0 exit and release; restart prepares again, enters D0 and
// delivers what waited.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"

namespace sample {
namespace {

using platform::DeviceState;

class PnpStopTest : public Fixture {};

TEST_F(PnpStopTest, StopReleasesTheHardwareAndRestartPreparesItAgain) {
  OpenDefault();
  auto kept = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  sim().RunUntilIdle();
  const int controls_before = S().controls;

  ASSERT_EQ(sys().pnp().StopDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kStopped);
  EXPECT_EQ(node()->power_state(), PowerDeviceD3);
  ASSERT_EQ(S().d0_exit_targets.size(), 1u);
  EXPECT_EQ(S().d0_exit_targets[0], WdfPowerDeviceD3Final);
  EXPECT_EQ(S().releases, 1);
  // The kept request was offered, cancelable, and put back into its queue.
  ASSERT_EQ(S().stop_flags.size(), 1u);
  EXPECT_TRUE(S().stop_flags[0] & WdfRequestStopActionSuspend);
  EXPECT_TRUE(S().stop_flags[0] & WdfRequestStopRequestCancelable);
  // Requests arriving while stopped wait.
  auto write = H().WriteAsync(std::vector<uint8_t>{1, 2});
  sim().RunUntilIdle();
  EXPECT_FALSE(write->Done());
  EXPECT_EQ(S().writes, 0);
  // A stopped device is neither stopped nor slept again.
  EXPECT_EQ(sys().pnp().StopDevice(node()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(S().d0_exits, 1);

  ASSERT_EQ(sys().pnp().RestartDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kStarted);
  EXPECT_EQ(node()->power_state(), PowerDeviceD0);
  EXPECT_EQ(S().prepares, 2);
  EXPECT_EQ(S().d0_entries, 2);
  EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 2u);
  // The kept request came back to the driver through the default queue.
  sim().RunUntilIdle();
  EXPECT_EQ(S().controls, controls_before + 1);
  EXPECT_FALSE(kept->Done());
  EXPECT_TRUE(H().Cancel(kept));
  EXPECT_EQ(kept->Wait(), STATUS_CANCELLED);
}

TEST_F(PnpStopTest, StopIsRefusedWhileTheStaticStopRemoveIsHeld) {
  S().hold_static_stop_remove = true;
  Boot();
  OpenDefault();
  EXPECT_EQ(sys().pnp().StopDevice(node()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(node()->state(), DeviceState::kStarted);
  EXPECT_EQ(S().d0_exits, 0);
  EXPECT_EQ(S().releases, 0);
  H().Close();
  EXPECT_EQ(sys().pnp().StopDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kStopped);
}

TEST_F(PnpStopTest, OnlyAStoppedDeviceIsRestarted) {
  EXPECT_EQ(sys().pnp().RestartDevice(node()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(S().prepares, 1);
}

TEST_F(PnpStopTest, RemovingAStoppedDeviceNeitherLeavesD0NorReleasesAgain) {
  ASSERT_EQ(sys().pnp().StopDevice(node()), STATUS_SUCCESS);
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(S().d0_exits, 1);
  EXPECT_EQ(S().releases, 1);
  EXPECT_EQ(S().device_cleanups, 1);
}

TEST_F(PnpStopTest, AFailingRestartRemovesTheDevice) {
  OpenDefault();
  ASSERT_EQ(sys().pnp().StopDevice(node()), STATUS_SUCCESS);
  S().prepare_status = STATUS_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(sys().pnp().RestartDevice(node()), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(node()->state(), DeviceState::kFailed);
  EXPECT_EQ(node()->failure_status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(S().releases, 1);  // nothing was prepared the second time
  EXPECT_EQ(S().closes, 1);    // the open handle was closed on its owner's behalf
  EXPECT_EQ(S().device_cleanups, 1);
  EXPECT_FALSE(sys().io().DeviceExists(kDeviceName));
}

}  // namespace
}  // namespace sample
