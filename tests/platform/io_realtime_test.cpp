// The I/O path on the real-time executor: the same sample driver, requests completed inline and
// from other threads, cancellation and close.  No timing is asserted.
#include <gtest/gtest.h>

#include <thread>

#include "fx_sample_driver.h"

namespace sample {
namespace {

// Runs the sample driver on the real-time executor, where requests may finish on other threads and
// no simulated clock can be run until idle. SetUp resets S() before loading the driver and
// plugging in the device, and the test then waits on operations instead of polling their status.
class RealTimeIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    S() = State{};
    platform::SystemConfig config;
    config.executor = platform::ExecutorKind::kRealTime;
    system_ = std::make_unique<platform::System>(config);
    ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &kBindInfo, DriverEntry}), STATUS_SUCCESS);
    platform::DeviceConfig device;
    device.instance_id = u"USB\\VID_1209&PID_0001\\1";
    ASSERT_EQ(system_->pnp().PlugDevice(device, nullptr), STATUS_SUCCESS);
  }
  void TearDown() override { system_.reset(); }
  std::unique_ptr<platform::System> system_;
};

TEST_F(RealTimeIoTest, ControlsCancellationAndCloseFromSeveralThreads) {
  platform::FileHandle h;
  ASSERT_EQ(system_->io().Open(kLinkName, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &h),
            STATUS_SUCCESS);
  // Stays pending while the threads run, so the echoes must complete around it.
  auto held = h.DeviceIoControlAsync(kHoldCancelable, {}, 0);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        platform::IoResult r = h.DeviceIoControl(kEcho, std::vector<uint8_t>{1, 2, 3}, 3);
        if (r.status == STATUS_SUCCESS && r.output == std::vector<uint8_t>{1, 2, 3}) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads with 50 echoes each give 200; a wrong status or altered bytes leaves the total
  // short.
  EXPECT_EQ(ok.load(), 200);
  auto read = h.ReadAsync(8);
  EXPECT_TRUE(h.Cancel(held));
  EXPECT_EQ(held->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(h.Close(), STATUS_SUCCESS);
  // Nothing cancelled this read explicitly, so Close had to do it.
  EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().closes, 1);
}

}  // namespace
}  // namespace sample
