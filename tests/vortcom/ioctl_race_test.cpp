// The status and settings controls racing the chip's status notifications: the peer moves its
// lines and sends characters with parity errors while the application reads the modem and
// communication status, sets and reads the special characters and keeps a wait-on-mask parked.
// Under chaos mode across seeds and on the real-time executor (where the notifications are
// processed on other threads while the controls run).
//
// What must hold: every control completes with success; the characters read back are the last
// ones set; every errored character is counted once and its error reported; once the line is
// quiet the modem status is the peer's lines; every wait completes once.
//
// Also an upper driver's controls (of no open file) while the port opens and closes: each is
// served or refused as the port is open or not at that moment, and completes once.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "seeds.h"
#include "vortcom/ioctl_fixture.h"

namespace vortcom_test {
namespace {

constexpr ULONG kModemEvents = SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_ERR;

ULONG ModemImage(const chipsim::InputLines& lines) {
  return (lines.cts ? SERIAL_CTS_STATE : 0) | (lines.dsr ? SERIAL_DSR_STATE : 0) |
         (lines.dcd ? SERIAL_DCD_STATE : 0);
}

class IoctlRace : public IoctlTest {
 protected:
  void SetUp() override {}  // each test boots with its own executor

  void Scenario(platform::SystemConfig config, uint64_t seed) {
    BootOptions options;
    options.system = config;
    peer_.FollowChipSettings(true);
    OpenPort(options, &peer_);
    if (HasFatalFailure()) return;
    std::mt19937_64 random(seed);
    ASSERT_EQ(port_.SetWaitMask(kModemEvents), STATUS_SUCCESS);

    std::shared_ptr<platform::IoOperation> wait = port_.WaitOnMaskAsync();
    int waits_done = 0;
    int errored = 0;
    ULONG errors_seen = 0;
    chipsim::InputLines lines = peer_.lines();
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
      lines = {(random() & 1) != 0, (random() & 1) != 0, (random() & 1) != 0, false};
      peer_.SetLines(lines);
      const bool parity_error = (random() & 3) == 0;
      if (parity_error) ++errored;
      peer_.SendByte(uint8_t('a' + round % 26), false, parity_error);

      ULONG modem = 0;
      EXPECT_EQ(port_.GetModemStatus(&modem), STATUS_SUCCESS);
      EXPECT_EQ(modem & 0x0F, 0u) << "no change bits";
      SERIAL_STATUS status{};
      ASSERT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
      errors_seen |= status.Errors;
      const SERIAL_CHARS chars = {0, 0, 0, 0, uint8_t(0x11 + (round & 1)), 0x13};
      ASSERT_EQ(port_.SetChars(chars), STATUS_SUCCESS);
      SERIAL_CHARS back{};
      ASSERT_EQ(port_.GetChars(&back), STATUS_SUCCESS);
      EXPECT_EQ(back.XonChar, chars.XonChar);

      if (wait->Done()) {
        EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
        EXPECT_NE(host::SerialPort::EventsOf(*wait) & kModemEvents, 0u);
        EXPECT_EQ(host::SerialPort::EventsOf(*wait) & ~kModemEvents, 0u);
        ++waits_done;
        wait = port_.WaitOnMaskAsync();
      }
      Elapse(Random(random, 3) * kMs);
    }

    // Quiet line: everything sent arrives and is reported (generous bounds: the real-time
    // executor may run slowly on a loaded machine).
    SERIALPERF_STATS stats{};
    EXPECT_TRUE(WaitFor(
        [&] {
          return port_.GetStats(&stats) == STATUS_SUCCESS && stats.ReceivedCount == (ULONG)kRounds &&
                 stats.ParityErrorCount == (ULONG)errored;
        },
        10000 * kMs, "characters counted"))
        << "received " << stats.ReceivedCount << " of " << kRounds << ", parity errors "
        << stats.ParityErrorCount << " of " << errored;
    SERIAL_STATUS status{};
    ASSERT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    errors_seen |= status.Errors;
    if (errored != 0) {
      EXPECT_EQ(errors_seen & SERIAL_ERROR_PARITY, (ULONG)SERIAL_ERROR_PARITY);
    }
    ULONG modem = 0;
    EXPECT_TRUE(
        WaitFor([&] { return port_.GetModemStatus(&modem) == STATUS_SUCCESS && modem == ModemImage(lines); },
                10000 * kMs, "modem status settled"))
        << "modem status " << modem << ", lines " << ModemImage(lines);

    // The parked wait ends once, by an event or by the close.
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    ASSERT_TRUE(wait->Done());
    EXPECT_TRUE(wait->Status() == STATUS_SUCCESS || wait->Status() == STATUS_CANCELLED);
    EXPECT_GT(waits_done, 0) << "the lines moved: some wait saw an event";
  }

  static platform::Time100ns Random(std::mt19937_64& random, int below) {
    return (platform::Time100ns)(random() % below);
  }

  chipsim::ScriptedPeer peer_;
};

class IoctlRaceSeeds : public IoctlRace, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(IoctlRaceSeeds, StatusAndSettingsControlsAgainstNotifications) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  Scenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, IoctlRaceSeeds, ChaosSeeds(1, 16), SeedName);

class IoctlRaceRealTime : public IoctlRace, public testing::WithParamInterface<uint64_t> {};

TEST_P(IoctlRaceRealTime, StatusAndSettingsControlsAgainstNotifications) {
  SCOPED_TRACE("seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  Scenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lines, IoctlRaceRealTime, testing::Range<uint64_t>(1, 3), SeedName);

// ---- Controls from an upper driver while the port opens and closes ------------------------------
// The open mark is changed by open and close, which are not serialised with the control callback:
// each control sees the port open (and is served) or closed (and is refused), and completes once.
class IoctlOpenCloseRace : public PortTest {
 protected:
  using Ops = std::vector<std::shared_ptr<platform::IoOperation>>;

  void Scenario(platform::SystemConfig config, uint64_t seed) {
    BootOptions options;
    options.system = config;
    ASSERT_EQ(Boot(options), STATUS_SUCCESS);
    Chip().Attach(plug_);
    platform::FileHandle sender;
    ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
    std::mt19937_64 random(seed);
    const bool real_time = config.executor == platform::ExecutorKind::kRealTime;

    std::mutex mutex;
    Ops ops;
    std::atomic<bool> stop{false};
    std::thread poller;
    if (real_time) {
      poller = std::thread([&] {
        while (!stop.load()) {
          auto op = sender.DeviceIoControlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG));
          op->Wait();
          {
            std::lock_guard<std::mutex> guard(mutex);
            ops.push_back(op);
          }
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      });
    }
    constexpr int kRounds = 6;
    for (int round = 0; round < kRounds; ++round) {
      if (!real_time) {
        // Controls sent at moments of the open and the close the seed picks.
        for (int i = 0; i < 8; ++i) {
          const platform::Time100ns at = Now() + (platform::Time100ns)(random() % 150) * kMs;
          executor().ScheduleAt(
              at,
              [&] {
                executor().PostPassive(
                    [&] {
                      auto op = sender.DeviceIoControlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(ULONG));
                      std::lock_guard<std::mutex> guard(mutex);
                      ops.push_back(op);
                    },
                    nullptr, "upper driver control");
              },
              "upper driver control at");
        }
      }
      ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
      Elapse((platform::Time100ns)(random() % 40) * kMs);
      EXPECT_EQ(port_.SetBaudRate(19200), STATUS_SUCCESS);
      Elapse((platform::Time100ns)(random() % 40) * kMs);
      EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    }
    Elapse(500 * kMs);
    stop.store(true);
    if (poller.joinable()) poller.join();

    std::lock_guard<std::mutex> guard(mutex);
    ASSERT_FALSE(ops.empty());
    size_t served = 0;
    for (const auto& op : ops) {
      ASSERT_TRUE(op->Done());
      if (op->Status() == STATUS_SUCCESS) {
        ++served;
        EXPECT_EQ(op->Information(), sizeof(ULONG));
      } else {
        EXPECT_EQ(op->Status(), STATUS_INVALID_DEVICE_REQUEST);
        EXPECT_EQ(op->Information(), 0u);
      }
    }
    if (!real_time) {
      // The moments the seed picked fall both while the port is open and while it is not.
      EXPECT_GT(served, 0u);
      EXPECT_LT(served, ops.size());
    }
    EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  }
};

class IoctlOpenCloseRaceSeeds : public IoctlOpenCloseRace, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(IoctlOpenCloseRaceSeeds, EachControlIsServedOrRefusedOnce) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  Scenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Seeds, IoctlOpenCloseRaceSeeds, ChaosSeeds(1, 16), SeedName);

class IoctlOpenCloseRaceRealTime : public IoctlOpenCloseRace, public testing::WithParamInterface<uint64_t> {};

TEST_P(IoctlOpenCloseRaceRealTime, EachControlIsServedOrRefusedOnce) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  Scenario(config, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Lines, IoctlOpenCloseRaceRealTime, testing::Range<uint64_t>(1, 2), SeedName);

}  // namespace
}  // namespace vortcom_test
