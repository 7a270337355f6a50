// Basic settings and restore from a kernel sender above the port while the application's reads and
// writes run on a looped-back line with RTS handshake: the handflow is switched off and on again
// while bulk-in completions store bytes and fire the receive-flow triggers.  Under chaos seeds and on
// the real-time executor: every request completes, every byte comes back once and in order, and the
// port ends with the application's settings and no receive hold.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

// A run moves 24 rounds of 24 bytes, 576 in all, and switches the handflow off and on once per
// round.
constexpr int kRounds = 24;
constexpr size_t kChunk = 24;

class InternalRace : public PortTest {
 protected:
  void RunScenario(platform::SystemConfig config) {
    BootOptions options;
    options.system = config;
    OpenPort(std::move(options));
    // An ASSERT inside OpenPort returns from OpenPort only, so without this check the scenario
    // would go on with a port that never opened.
    if (HasFatalFailure()) return;
    platform::FileHandle sender;
    ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);

    ASSERT_EQ(port_.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
    const SERIAL_HANDFLOW handflow = {SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 256, 64};
    ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
    // With no time-outs a read completes only once it has its 24 bytes. A lost byte therefore
    // leaves the last read pending and fails the wait below, where a time-out would have hidden it
    // as a short read.
    const SERIAL_TIMEOUTS timeouts = {0, 0, 0, 0, 0};
    ASSERT_EQ(port_.SetTimeouts(timeouts), STATUS_SUCCESS);

    std::vector<uint8_t> sent;
    std::vector<std::shared_ptr<platform::IoOperation>> reads, writes;
    for (int round = 0; round < kRounds; ++round) {
      std::vector<uint8_t> chunk(kChunk);
      // The value is the byte's position in the stream modulo 256: round 10, i 16 is position 256
      // and gives 0 again. Neighbours differ, so a lost or doubled byte shifts all that follows.
      for (size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<uint8_t>(round * kChunk + i);
      sent.insert(sent.end(), chunk.begin(), chunk.end());
      // The read is queued before its write, and neither is waited for, so both may still be under
      // way when the two internal controls run.
      reads.push_back(port_.ReadAsync(kChunk));
      writes.push_back(port_.WriteAsync(chunk));

      const platform::IoResult basic = sender.InternalDeviceControl(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {},
                                                                    sizeof(SERIAL_BASIC_SETTINGS));
      ASSERT_EQ(basic.status, STATUS_SUCCESS);
      ASSERT_EQ(basic.output.size(), sizeof(SERIAL_BASIC_SETTINGS));
      SERIAL_BASIC_SETTINGS saved;
      memcpy(&saved, basic.output.data(), sizeof(saved));
      // A mismatch here means the restore of the round before did not bring the handflow back. The
      // record is four 32-bit fields without padding, so memcmp compares values only.
      EXPECT_EQ(memcmp(&saved.HandFlow, &handflow, sizeof(handflow)), 0) << "round " << round;
      // The saved record goes back byte for byte. Between the two calls the port runs with the
      // forced settings, which is the window the traffic has to survive.
      EXPECT_EQ(sender.InternalDeviceControl(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, basic.output, 0).status,
                STATUS_SUCCESS);
    }

    auto all_done = [&] {
      for (const auto& op : reads)
        if (!op->Done()) return false;
      for (const auto& op : writes)
        if (!op->Done()) return false;
      return true;
    };
    ASSERT_TRUE(WaitFor(all_done, 20000 * kMs, "reads and writes")) << "a request never completed";
    std::vector<uint8_t> received;
    for (const auto& op : writes) {
      EXPECT_EQ(op->Status(), STATUS_SUCCESS);
      EXPECT_EQ(op->Information(), kChunk);
    }
    // Outputs are joined in the order the reads were issued, not completed, so data handed to the
    // wrong read shows as a difference.
    for (const auto& op : reads) {
      EXPECT_EQ(op->Status(), STATUS_SUCCESS);
      const std::vector<uint8_t> got = op->Output();
      received.insert(received.end(), got.begin(), got.end());
    }
    // Serves the failure message only. If one stream is a prefix of the other, it ends at the
    // shorter length.
    size_t first_difference = 0;
    while (first_difference < received.size() && first_difference < sent.size() &&
           received[first_difference] == sent[first_difference])
      ++first_difference;
    EXPECT_EQ(received, sent) << "bytes lost, doubled or out of order: " << received.size() << " of " << sent.size()
                              << " received, the first difference at " << first_difference;

    SERIAL_HANDFLOW now{};
    ASSERT_EQ(port_.GetHandFlow(&now), STATUS_SUCCESS);
    EXPECT_EQ(memcmp(&now, &handflow, sizeof(now)), 0);
    // The last hold may be lifted a little after the last read completes, so this waits for the
    // state and does not sample it once.
    EXPECT_TRUE(WaitFor([&] { return Ext()->RXHolding == 0 && Chip().output_lines().rts; }, 1000 * kMs,
                        "reception free again"))
        << "RXHolding " << Ext()->RXHolding;
    EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  }
};

class InternalRaceSeeds : public InternalRace, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(InternalRaceSeeds, BasicSettingsAndRestoreAgainstTrafficLoseNothing) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  RunScenario(config);
}

INSTANTIATE_TEST_SUITE_P(Seeds, InternalRaceSeeds, ChaosSeeds(1, 24), SeedName);

class InternalRaceRealTime : public InternalRace {};

// Takes no seed: the interleaving comes from real threads and differs from run to run, so a
// failure here may not repeat.
TEST_F(InternalRaceRealTime, BasicSettingsAndRestoreAgainstTrafficLoseNothing) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  RunScenario(config);
}

}  // namespace
}  // namespace vortcom_test
