// Close racing the data paths: the port closes while writes are in flight on the bulk-out pipe,
// reads, a wait, an immediate character and an XOFF counter are outstanding, and an upper driver's
// requests (of no open file) are still pending, so that the close's own purge meets completions,
// time-outs and cancellations on the way.  On the simulation in chaos mode across seeds, with the chip's random faults, and on the
// real-time executor.
//
// Whatever the interleaving: every request completes exactly once (the verifier reports a second
// completion), the close succeeds and gives back the ring, the power reference and the stop-remove
// hold; the port opens again and moves data; removal leaves nothing behind.
#include <memory>
#include <vector>

#include "platform/pool.h"
#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

class CloseRace : public PortTest {
 protected:
  using Ops = std::vector<std::shared_ptr<platform::IoOperation>>;

  // Sends a mix that keeps every path busy: short writes whose completions are in flight, a long
  // one, two reads, a wait, an immediate character (the second handle's is refused while the
  // first's is pending) and an XOFF counter behind the writes.  The close touches neither of the
  // last two: an upper driver's immediate character ends with its transfer, its XOFF counter by
  // its time-out once the closed port counts nothing.
  static void SendMix(platform::FileHandle& handle, Ops* ops) {
    const std::vector<uint8_t> shorter(17, 'a');
    const std::vector<uint8_t> longer(700, 'b');
    const uint8_t immediate[] = {'i'};
    const SERIAL_XOFF_COUNTER counter{20, 4, 0x13};
    ops->push_back(handle.WriteAsync(shorter));
    ops->push_back(handle.ReadAsync(8));
    ops->push_back(handle.DeviceIoControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, immediate, 0));
    ops->push_back(handle.WriteAsync(longer));
    ops->push_back(handle.DeviceIoControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG)));
    ops->push_back(handle.DeviceIoControlAsync(IOCTL_SERIAL_XOFF_COUNTER,
                                               {reinterpret_cast<const uint8_t*>(&counter), sizeof(counter)}, 0));
    ops->push_back(handle.WriteAsync(shorter));
    ops->push_back(handle.ReadAsync(900));
  }

  void ExpectAllDone(const Ops& ops) {
    auto all_done = [&] {
      for (const auto& op : ops)
        if (!op->Done()) return false;
      return true;
    };
    EXPECT_TRUE(WaitFor(all_done, 10000 * kMs, "requests after close")) << "a request never completed";
    for (const auto& op : ops) {
      EXPECT_NE(op->Status(), STATUS_PENDING);
      if (op->Status() == STATUS_CANCELLED) {
        // Only a read reports bytes when cancelled, those it holds, and they reach the caller.
        EXPECT_EQ(op->Output().size(), op->Information());
      }
    }
  }

  void RunRace(platform::SystemConfig config, uint64_t seed, bool chip_faults) {
    BootOptions options;
    options.system = config;
    OpenPort(options);
    if (HasFatalFailure()) return;
    if (chip_faults) Chip().SetRandomFaults(seed, chipsim::RandomFaultProfile::FromSeed(seed));
    // Fast enough that completions arrive while the close runs.
    port_.SetBaudRate(115200);
    ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;
    port_.SetRecord(IOCTL_SERIAL_SET_WAIT_MASK, mask);

    platform::FileHandle sender;
    ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
    Ops app_ops, kernel_ops;
    SendMix(port_.handle(), &app_ops);
    SendMix(sender, &kernel_ops);
    // Let the seed pick how far the paths get before the close begins.
    Elapse(static_cast<platform::Time100ns>(seed % 7) * kMs);

    EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    ExpectAllDone(app_ops);
    // The close itself purged what the upper driver still had pending; the rest completed or were
    // cancelled on the way.
    ExpectAllDone(kernel_ops);
    PSERIAL_DEVICE_EXTENSION ext = Ext();
    EXPECT_FALSE(ext->PortIsOpen);
    EXPECT_EQ(ext->RxBuffer, nullptr);
    EXPECT_EQ(node_->power_references(), 0);
    EXPECT_EQ(node_->static_stop_remove_count(), 0);
    EXPECT_EQ(system_->pool().OutstandingCount(SERIAL_POOL_TAG), 0u);
    EXPECT_EQ(sender.Close(), STATUS_SUCCESS);

    // Everything works again after the race.
    Chip().SetRandomFaults(seed, chipsim::RandomFaultProfile{});
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
    EXPECT_EQ(node_->static_stop_remove_count(), 1);
    const platform::IoResult write = port_.Write("again");
    EXPECT_EQ(write.status, STATUS_SUCCESS);
    EXPECT_EQ(write.information, 5u);
    EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
    for (const platform::PoolBlock& block : system_->pool().Outstanding()) {
      ADD_FAILURE() << "pool block left: tag " << platform::TagToString(block.tag) << ", " << block.bytes
                    << " bytes";
    }
  }
};

class CloseRaceSeeds : public CloseRace, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(CloseRaceSeeds, CloseWithEveryPathBusyEndsCleanly) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  RunRace(config, GetParam(), GetParam() % 2 == 0);
}

INSTANTIATE_TEST_SUITE_P(Seeds, CloseRaceSeeds, ChaosSeeds(1, 40), SeedName);

class CloseRaceRealTime : public CloseRace, public testing::WithParamInterface<uint64_t> {};

TEST_P(CloseRaceRealTime, CloseWithEveryPathBusyEndsCleanly) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  RunRace(config, GetParam(), false);
}

// One round: the in-process repetition of the real-time tests varies the interleaving.
INSTANTIATE_TEST_SUITE_P(Rounds, CloseRaceRealTime, testing::Values<uint64_t>(1), SeedName);

}  // namespace
}  // namespace vortcom_test
