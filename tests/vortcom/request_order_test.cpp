// Requests of one sender reach the driver in the order they were sent, also when some of them
// find the device's callback lock busy (another thread's controls keep it busy here) and are
// handed over as deferred work: writes then leave the chip in the order they were written.
#include <atomic>
#include <thread>

#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

TEST_F(PortTest, WritesOfOneSenderLeaveInOrderWhileAnotherThreadsControlsHoldTheLockRealTime) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  OpenPort(options);
  constexpr int kWrites = 200;

  std::atomic<bool> stop{false};
  std::thread other([&] {
    while (!stop.load()) {
      SERIAL_STATUS status{};
      port_.GetCommStatus(&status);
    }
  });
  std::vector<std::shared_ptr<platform::IoOperation>> writes;
  std::vector<uint8_t> sent;
  sent.reserve(kWrites);
  for (int i = 0; i < kWrites; ++i) {
    const uint8_t byte = static_cast<uint8_t>(i);
    sent.push_back(byte);
    writes.push_back(port_.WriteAsync(std::span<const uint8_t>(&sent.back(), 1)));
  }
  for (const auto& w : writes) {
    ASSERT_TRUE(WaitDone(w, 20000 * kMs));
    EXPECT_EQ(w->Status(), STATUS_SUCCESS);
  }
  stop.store(true);
  other.join();
  EXPECT_EQ(Wire().BulkOutBytes(), sent);
}

}  // namespace
}  // namespace vortcom_test
