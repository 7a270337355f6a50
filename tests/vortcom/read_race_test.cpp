// Reads racing on one tick: the peer's bytes, the current read's time-out, the application's
// cancellation of it and a purge of the reads all land on the same tick, in the orders the
// simulation's chaos mode picks (across seeds) and as the threads of the real-time executor run
// them.  Whatever the order, every read completes once with a status it may have, and no received
// byte is lost or duplicated: the reads' bytes, in order, followed by what stays in the ring are
// exactly what the peer sent.
#include <string>
#include <vector>

#include "seeds.h"
#include "vortcom/receive_fixture.h"

namespace vortcom_test {
namespace {

struct RaceTimeouts {
  const char* name;
  ULONG interval, multiplier, constant;
};

constexpr RaceTimeouts kRaceTimeouts[] = {
    {"Total", 0, 0, 10},
    {"IntervalAndTotal", 5, 0, 10},
    {"OneByteOrTotal", MAXULONG, MAXULONG, 10},
};

class ReadRace : public ReceiveTest {
 protected:
  void RaceRounds(const RaceTimeouts& timeouts, uint64_t seed, int rounds) {
    for (int round = 0; round < rounds; ++round) {
      RaceOneTick(timeouts, seed + static_cast<uint64_t>(round), round);
      if (HasFatalFailure()) return;
    }
  }

  void RaceOneTick(const RaceTimeouts& timeouts, uint64_t r, int round) {
    SetReadTimeouts(timeouts.interval, timeouts.multiplier, timeouts.constant);
    const std::vector<uint8_t> data = Sequence(8, static_cast<uint8_t>(round * 8));
    constexpr size_t kReads = 4;
    constexpr size_t kLength = 6;
    std::vector<std::shared_ptr<platform::IoOperation>> reads;
    for (size_t i = 0; i < kReads; ++i) reads.push_back(port_.ReadAsync(kLength));

    platform::Executor& exec = executor();
    // The time-out's tick, give or take one, so that every party comes first in some round.
    const platform::Time100ns tick = exec.Now() + static_cast<platform::Time100ns>(9 + r % 3) * kMs;
    auto purge = std::make_shared<std::shared_ptr<platform::IoOperation>>();
    auto purge_posted = std::make_shared<std::atomic<bool>>(false);
    const ULONG mask = SERIAL_PURGE_RXABORT;
    const auto first = reads[0];
    exec.ScheduleAt(tick, [this, data] { peer_.Send(data); }, "peer sends on the tick");
    exec.ScheduleAt(tick, [this, first] { port_.Cancel(first); }, "application cancels on the tick");
    if (r % 2 == 0) {
      exec.ScheduleAt(
          tick,
          [this, &exec, purge, purge_posted, mask] {
            exec.PostPassive(
                [this, &exec, purge, purge_posted, mask] {
                  *purge = port_.handle().DeviceIoControlAsync(
                      IOCTL_SERIAL_PURGE,
                      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&mask), sizeof(mask)), 0);
                  purge_posted->store(true);
                  exec.Notify();
                },
                nullptr, "application purges on the tick");
          },
          "purge on the tick");
    } else {
      purge_posted->store(true);
    }

    auto all_done = [&] {
      if (!purge_posted->load() || (*purge && !(*purge)->Done())) return false;
      for (const auto& read : reads)
        if (!read->Done()) return false;
      return true;
    };
    // Reads the race left without bytes wait for more; the next round's bytes never come, so
    // they end by their time-outs (or, without one, by cancellation below).
    if (!WaitFor(all_done, 2000 * kMs, "racing reads")) {
      for (const auto& read : reads) port_.Cancel(read);
    }
    ASSERT_TRUE(WaitFor(all_done, 5000 * kMs, "racing reads after cancel")) << "round " << round;
    if (*purge) {
      EXPECT_EQ((*purge)->Status(), STATUS_SUCCESS);
    }

    std::vector<uint8_t> got;
    for (size_t i = 0; i < kReads; ++i) {
      const platform::IoResult result = reads[i]->Result();
      const NTSTATUS status = result.status;
      EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT || status == STATUS_CANCELLED)
          << "round " << round << " read " << i << " status " << std::hex << status;
      // A cancelled read carries the bytes it held, like the others.
      EXPECT_LE(result.information, kLength);
      EXPECT_EQ(result.output.size(), result.information);
      got.insert(got.end(), result.output.begin(), result.output.end());
    }
    // The reads may all have ended before the driver took the bytes in from the chip (on a loaded
    // machine, well after the chip handed them over).
    EXPECT_TRUE(WaitFor([&] { return got.size() + InQueue() >= data.size(); }, 5000 * kMs, "the peer's bytes taken in"))
        << "round " << round;
    const std::vector<uint8_t> rest = ReadNow(64);
    got.insert(got.end(), rest.begin(), rest.end());
    EXPECT_EQ(got, data) << "round " << round << ": the reads and the ring hold what the peer sent, once";
    EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
  }
};

class ReadRaceChaos : public ReadRace, public testing::WithParamInterface<std::tuple<RaceTimeouts, uint64_t>> {
 protected:
  SeedReplay replay_{std::get<1>(GetParam())};
};

TEST_P(ReadRaceChaos, DataTimeOutCancellationAndPurgeOnOneTick) {
  const auto& [timeouts, seed] = GetParam();
  OpenReceiving({.chaos = true, .seed = seed});
  RaceRounds(timeouts, seed, 6);
}

std::string RaceName(const testing::TestParamInfo<std::tuple<RaceTimeouts, uint64_t>>& info) {
  return std::string(std::get<0>(info.param).name) + "_Seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Seeds, ReadRaceChaos,
                         testing::Combine(testing::ValuesIn(kRaceTimeouts), ChaosSeeds(1, 16)), RaceName);

// One port for every time-out setting: the rounds, not the boots, are what races.
class ReadRaceRealTime : public ReadRace {};

TEST_F(ReadRaceRealTime, DataTimeOutCancellationAndPurgeOnOneTick) {
  OpenReceiving({.executor = platform::ExecutorKind::kRealTime});
  uint64_t seed = 1;
  for (const RaceTimeouts& timeouts : kRaceTimeouts) {
    SCOPED_TRACE(timeouts.name);
    RaceRounds(timeouts, seed, 3);
    seed += 3;
  }
}

}  // namespace
}  // namespace vortcom_test
