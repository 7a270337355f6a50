// The real driver under chaos: start, open, reads, writes, a control, sleep and resume, then a
// surprise removal with requests outstanding, an orderly close and removal, or an unplug at a
// moment the seed picks during the power-down or power-up; with the chip
// drawing random faults from the seed (stalls, errors, short and late answers, spurious
// interrupt packets) and, on the simulation, the executor reordering what it may.  Also on the
// real-time executor.
//
// What must hold whatever the seed: the device starts or fails cleanly; every request the test
// sends completes exactly once (none is left pending, the verifier sees no second completion);
// what a completed read or write reports fits the request; the device is removed cleanly, the
// driver unloads, and no pool block is left.  Requests the driver does not serve yet complete with
// their refusal; once they are served the same checks apply to their data.
#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chipsim/far_end.h"
#include "platform/pool.h"
#include "seeds.h"
#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

constexpr ULONG kGetBaudRate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 20, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr platform::Time100ns kMs = 10000;

class DriverChaos : public DriverTest {
 protected:
  // Waits for the requests; cancels those still pending after `patience`; each must then complete.
  void Finish(platform::FileHandle& handle, const std::vector<std::shared_ptr<platform::IoOperation>>& ops,
              platform::Time100ns patience) {
    auto all_done = [&] {
      for (const auto& op : ops)
        if (!op->Done()) return false;
      return true;
    };
    if (!WaitFor(all_done, patience, "chaos requests")) {
      for (const auto& op : ops)
        if (!op->Done()) handle.Cancel(op);
    }
    EXPECT_TRUE(WaitFor(all_done, 10000 * kMs, "chaos requests after cancel")) << "a request never completed";
    for (const auto& op : ops) EXPECT_NE(op->Status(), STATUS_PENDING);
  }

  static void ExpectFits(const platform::IoResult& result, size_t requested, bool read) {
    if (read && result.status == STATUS_CANCELLED) {
      // A cancelled read reports the bytes it held, and they reach the caller.
      EXPECT_LE(result.information, requested);
      EXPECT_EQ(result.output.size(), result.information);
      return;
    }
    if (!NT_SUCCESS(result.status)) {
      EXPECT_EQ(result.information, 0u) << "a failed request reports no bytes";
      return;
    }
    EXPECT_LE(result.information, requested);
    if (read) {
      EXPECT_EQ(result.output.size(), result.information);
    }
  }

  bool Started() const { return node_ != nullptr && node_->state() == platform::DeviceState::kStarted; }

  void RunScenario(platform::SystemConfig config, uint64_t seed) {
    system_ = std::make_unique<platform::System>(config);
    ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);

    chip_ = std::make_shared<chipsim::Chip>(executor(), chipsim::ChipConfig{});
    chipsim::ScriptedPeer peer;
    peer.FollowChipSettings(true);
    chip_->Attach(peer);
    chip_->SetRandomFaults(seed, chipsim::RandomFaultProfile::FromSeed(seed));
    platform::DeviceConfig device;
    device.usb = chip_;
    device.instance_id = u"USB\\VID_1209&PID_7C01\\chaos";
    const NTSTATUS plugged = system_->pnp().PlugDevice(device, &node_);
    if (!NT_SUCCESS(plugged) || !Started()) {
      EXPECT_EQ(node_->device(), nullptr) << "a device that failed to start is torn down";
      EndCleanly();
      chip_->Detach(peer);
      return;
    }

    const std::u16string name = system_->io().DeviceNames().front();
    platform::FileHandle handle;
    ASSERT_EQ(
        system_->io().Open(name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &handle),
        STATUS_SUCCESS);

    // Reads, a write and a control, all outstanding together, with data on the way.
    peer.Send({'c', 'h', 'a', 'o', 's'});
    const std::vector<uint8_t> out = {'s', 'e', 'e', 'd', '!'};
    std::vector<std::shared_ptr<platform::IoOperation>> ops = {
        handle.ReadAsync(3), handle.WriteAsync(out), handle.DeviceIoControlAsync(kGetBaudRate, {}, 4),
        handle.ReadAsync(2)};
    Finish(handle, ops, 500 * kMs);
    ExpectFits(ops[0]->Result(), 3, true);
    ExpectFits(ops[1]->Result(), out.size(), false);
    ExpectFits(ops[3]->Result(), 2, true);
    // What reads return is what the far end sent, in order, and no more; what a write reports sent
    // reached the line.
    const std::vector<uint8_t> sent = {'c', 'h', 'a', 'o', 's'};
    size_t total = 0;
    for (int i : {0, 3}) {
      const std::vector<uint8_t> got = ops[i]->Output();
      total += got.size();
      if (!got.empty()) {
        EXPECT_NE(std::search(sent.begin(), sent.end(), got.begin(), got.end()), sent.end())
            << "read " << i << " returned bytes the far end never sent";
      }
    }
    EXPECT_LE(total, sent.size());
    if (NT_SUCCESS(ops[1]->Status()) && ops[1]->Information() != 0) {
      const std::vector<uint8_t> wire = Wire().BulkOutBytes();
      const auto written = out.begin() + static_cast<ptrdiff_t>(ops[1]->Information());
      EXPECT_NE(std::search(wire.begin(), wire.end(), out.begin(), written), wire.end())
          << "a write reported bytes sent that never reached the chip";
    }
    EXPECT_EQ(handle.PendingCount(), 0u);

    // Sleep and resume with the port open; on every third seed the chip is unplugged at a moment
    // the seed picks, somewhere in the power-down, the power-up or just after.
    const int variant = static_cast<int>(seed % 3);
    auto unplugged = std::make_shared<std::atomic<bool>>(false);
    if (variant == 2) {
      std::weak_ptr<chipsim::Chip> chip = chip_;
      executor().ScheduleAt(
          executor().Now() + static_cast<platform::Time100ns>((seed * 7919) % 120) * kMs,
          [chip, unplugged, &exec = executor()] {
            if (auto c = chip.lock()) c->Disconnect();
            unplugged->store(true);
            exec.Notify();
          },
          "chaos test unplug");
    }
    const NTSTATUS slept = system_->pnp().Sleep();
    if (NT_SUCCESS(slept) && !NT_SUCCESS(system_->pnp().Resume())) {
      // A device that could not be powered up again stays failed until it is removed.
      if (node_->state() == platform::DeviceState::kPowerFailed) {
        EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
      }
    }
    if (variant == 2) {
      EXPECT_TRUE(WaitFor([&] { return unplugged->load(); }, 1000 * kMs, "unplug"));
      EXPECT_TRUE(WaitFor(
          [&] {
            const platform::DeviceState s = node_->state();
            return s == platform::DeviceState::kRemoved || s == platform::DeviceState::kFailed;
          },
          10000 * kMs, "removal after the unplug"))
          << platform::ToString(node_->state());
    }

    if (Started() && handle.IsOpen()) {
      auto control = handle.DeviceIoControlAsync(kGetBaudRate, {}, 4);
      Finish(handle, {control}, 500 * kMs);
    }

    if (variant == 0 && Started()) {
      // Surprise removal with a read outstanding: the read completes, the close still works.
      auto read = handle.ReadAsync(16);
      chip_->Disconnect();
      EXPECT_TRUE(WaitFor(
          [&] {
            const platform::DeviceState s = node_->state();
            return s == platform::DeviceState::kRemoved || s == platform::DeviceState::kFailed;
          },
          10000 * kMs, "surprise removal"))
          << platform::ToString(node_->state());
      EXPECT_TRUE(WaitFor([&] { return read->Done(); }, 1000 * kMs, "read at removal"));
      EXPECT_NE(handle.Close(), STATUS_PENDING);
    } else {
      EXPECT_NE(handle.Close(), STATUS_PENDING);
      if (Started()) {
        EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
      }
    }
    EndCleanly();
    chip_->Detach(peer);
  }

  // The device is gone, the driver unloads, nothing is left.
  void EndCleanly() {
    EXPECT_TRUE(WaitFor(
        [&] {
          const platform::DeviceState s = node_->state();
          return s == platform::DeviceState::kRemoved || s == platform::DeviceState::kFailed;
        },
        10000 * kMs, "device gone"))
        << platform::ToString(node_->state());
    EXPECT_EQ(node_->device(), nullptr);
    EXPECT_EQ(system_->pnp().UnloadDriver(kServiceName), STATUS_SUCCESS);
    if (system_->sim() != nullptr) system_->sim()->RunUntilIdle();
    for (const platform::PoolBlock& block : system_->pool().Outstanding()) {
      ADD_FAILURE() << "pool block left: tag " << platform::TagToString(block.tag) << ", " << block.bytes
                    << " bytes";
    }
  }
};

class DriverChaosSeeds : public DriverChaos, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(DriverChaosSeeds, StartIoSleepResumeAndRemovalEndCleanly) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  RunScenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, DriverChaosSeeds, ChaosSeeds(1, 64), SeedName);

// The real-time executor is not replayable by seed (its threads order what they run); the seed
// still picks the chip's faults and the removal.
class DriverRealTime : public DriverChaos, public testing::WithParamInterface<uint64_t> {};

TEST_P(DriverRealTime, StartIoSleepResumeAndRemovalEndCleanly) {
  SCOPED_TRACE("fault seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  RunScenario(config, GetParam());
}

// One seed of each ending (seed % 3); each run takes a few hundred milliseconds of real sleeps.
INSTANTIATE_TEST_SUITE_P(Faults, DriverRealTime, testing::Range<uint64_t>(1, 4), SeedName);

}  // namespace
}  // namespace vortcom_test
