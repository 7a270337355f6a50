// Stop and restart under chaos: after an open and close, an upper driver's read, write and control
// are outstanding when the device is stopped for rebalancing; the restart prepares the chip again
// (or fails cleanly under the chip's random faults).  On the simulation in chaos mode across seeds.
//
// Whatever the seed: the stop offers the requests back and the restart delivers them again, each
// request completes exactly once, the device ends removed and nothing is left in the pool.
#include <memory>
#include <vector>

#include "platform/pool.h"
#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

class StopChaosSeeds : public PortTest, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(StopChaosSeeds, StopAndRestartWithRequestsOutstandingEndCleanly) {
  const uint64_t seed = GetParam();
  BootOptions options;
  options.system.sim.seed = seed;
  options.system.sim.chaos = true;
  OpenPort(options);
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  Chip().SetRandomFaults(seed, chipsim::RandomFaultProfile::FromSeed(seed));

  platform::FileHandle sender;
  ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
  std::vector<std::shared_ptr<platform::IoOperation>> ops = {
      sender.ReadAsync(4), sender.WriteAsync(Bytes("stopped")),
      sender.DeviceIoControlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(SERIAL_BAUD_RATE)),
      sender.ReadAsync(2)};
  Elapse(static_cast<platform::Time100ns>(seed % 5) * kMs);

  ASSERT_EQ(system_->pnp().StopDevice(node_), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), platform::DeviceState::kStopped);
  const NTSTATUS restarted = system_->pnp().RestartDevice(node_);
  if (NT_SUCCESS(restarted)) {
    EXPECT_EQ(node_->state(), platform::DeviceState::kStarted);
  } else {
    EXPECT_EQ(node_->state(), platform::DeviceState::kFailed);
  }

  // What is still pending is cancelled with the sender; everything completes once.
  WaitFor([&] { return sender.PendingCount() == 0; }, 500 * kMs, "requests after the restart");
  EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  for (const auto& op : ops) EXPECT_NE(op->Status(), STATUS_PENDING);

  if (NT_SUCCESS(restarted)) {
    // The restarted device serves an application again.
    Chip().SetRandomFaults(seed, chipsim::RandomFaultProfile{});
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
    EXPECT_EQ(port_.Write("again").status, STATUS_SUCCESS);
    EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  }
  EXPECT_EQ(node_->device(), nullptr);
  for (const platform::PoolBlock& block : system_->pool().Outstanding()) {
    ADD_FAILURE() << "pool block left: tag " << platform::TagToString(block.tag) << ", " << block.bytes
                  << " bytes";
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, StopChaosSeeds, ChaosSeeds(1, 40), SeedName);

}  // namespace
}  // namespace vortcom_test
