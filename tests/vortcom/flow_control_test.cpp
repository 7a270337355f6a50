// Flow control and the modem lines as an application sees them: the DTR and RTS modes of a
// handflow, hardware CTS flow holding writes on both chip generations, hardware RTS flow where the
// chip has it, the application's XON/XOFF, automatic transmit switched off under an XOFF, break,
// the line state kept only when the chip took it, and RTS transmit toggling: RTS up while bytes
// leave the line and down once they have, with the lowering attempts all given back.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <numeric>
#include <thread>
#include <vector>

#include "modem/modem.h"
#include "seeds.h"
#include "vortcom/modem_fixture.h"

namespace vortcom_test {
namespace {

constexpr uint8_t kClassOut = 0x21;
constexpr uint8_t kSetControlLineState = 0x22;
constexpr uint8_t kSendBreak = 0x23;

class FlowControlTest : public ModemPortTest {
 protected:
  void Open(int generation = 2, BootOptions options = {}) {
    options.chip.generation = generation;
    peer_.FollowChipSettings(true);
    OpenPort(std::move(options), &peer_);
    Run();
  }
  // The current handflow with its DTR and RTS modes (and more) replaced.
  NTSTATUS SetModes(ULONG control_handshake, ULONG flow_replace) {
    SERIAL_HANDFLOW handflow = HandFlow();
    handflow.ControlHandShake = control_handshake;
    handflow.FlowReplace = flow_replace;
    const NTSTATUS status = port_.SetHandFlow(handflow);
    Run();
    return status;
  }
  ULONG HoldReasons() { return CommStatus().HoldReasons; }
  std::vector<uint16_t> LineStatesSent() {
    std::vector<uint16_t> out;
    for (const chipsim::WireEntry& e : Wire().Find(kClassOut, kSetControlLineState))
      out.push_back(e.setup.wValue);
    return out;
  }

  chipsim::ScriptedPeer peer_;
};

struct LineModeCase {
  const char* name;
  ULONG dtr_mode;
  ULONG rts_mode;
  bool dtr, rts;
};

class LineModes : public FlowControlTest, public testing::WithParamInterface<LineModeCase> {};

TEST_P(LineModes, TheHandflowsModesDriveTheLines) {
  const LineModeCase c = GetParam();
  Open();
  ASSERT_EQ(SetModes(c.dtr_mode, c.rts_mode), STATUS_SUCCESS);
  EXPECT_EQ(DtrRts(), (c.dtr ? SERIAL_DTR_STATE : 0u) | (c.rts ? SERIAL_RTS_STATE : 0u));
  EXPECT_EQ(peer_.ChipOutputs(), (chipsim::OutputLines{c.dtr, c.rts}));
  EXPECT_EQ(Ext()->RXHolding, 0u);
  const SERIAL_HANDFLOW now = HandFlow();
  EXPECT_EQ(now.ControlHandShake, c.dtr_mode);
  EXPECT_EQ(now.FlowReplace, c.rts_mode);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, LineModes,
    testing::Values(LineModeCase{"BothLow", 0, 0, false, false},
                    LineModeCase{"BothHigh", SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, true, true},
                    LineModeCase{"DtrOnly", SERIAL_DTR_CONTROL, 0, true, false},
                    // An empty ring has room: the handshakes raise their lines.
                    LineModeCase{"Handshakes", SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, true, true},
                    // Nothing to send: transmit toggling keeps RTS down.
                    LineModeCase{"Toggle", SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE, true, false}),
    [](const testing::TestParamInfo<LineModeCase>& info) { return info.param.name; });

// The chip's own flow modes.  Hardware CTS flow: the chip's CTS mode bit on every generation,
// writes held while CTS is off and sent from their first byte once the status notification
// reports it on.  Hardware RTS flow: only from generation 2 on.
class ChipFlow : public FlowControlTest, public testing::WithParamInterface<int> {};

TEST_P(ChipFlow, AWriteWaitsForCtsAndGoesWhenItComes) {
  Open(GetParam());
  peer_.SetLines({.cts = false, .dsr = true, .dcd = true});
  Run();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(0) & 0x40, 0x40);
  EXPECT_EQ(HoldReasons() & SERIAL_TX_WAITING_FOR_CTS, SERIAL_TX_WAITING_FOR_CTS);

  const auto write = port_.WriteAsync(Bytes("held for CTS"));
  Elapse(100 * kMs);
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(Wire().BulkOutBytes().empty());

  peer_.SetLines({.cts = true, .dsr = true, .dcd = true});
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), Bytes("held for CTS"));
  EXPECT_EQ(HoldReasons() & SERIAL_TX_WAITING_FOR_CTS, 0u);
}

TEST_P(ChipFlow, SwitchingCtsFlowOffLetsAHeldWriteGo) {
  Open(GetParam());
  peer_.SetLines({.cts = false, .dsr = true, .dcd = true});
  Run();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  const auto write = port_.WriteAsync(Bytes("go"));
  Elapse(50 * kMs);
  ASSERT_FALSE(write->Done());
  // CTS stays off; no notification will come.
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(0) & 0x40, 0);
}

TEST_P(ChipFlow, HardwareRtsFlowOnlyWhereTheChipHasIt) {
  Open(GetParam());
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE), STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(0) & 0x20, GetParam() >= 2 ? 0x20 : 0);
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, SERIAL_RTS_STATE);
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(0) & 0x20, 0);
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, SERIAL_RTS_STATE);
}

INSTANTIATE_TEST_SUITE_P(Generations, ChipFlow, testing::Values(1, 2, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Generation" + std::to_string(info.param);
                         });

TEST_F(FlowControlTest, TheApplicationsXoffHoldsWritesAndItsXonLetsThemGoWithoutSendingACharacter) {
  Open();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  EXPECT_EQ(HoldReasons() & SERIAL_TX_WAITING_FOR_XON, SERIAL_TX_WAITING_FOR_XON);
  const auto write = port_.WriteAsync(Bytes("after xon"));
  Elapse(50 * kMs);
  EXPECT_FALSE(write->Done());
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), Bytes("after xon"));
  EXPECT_EQ(HoldReasons(), 0u);
}

TEST_F(FlowControlTest, SwitchingAutomaticTransmitOffUnderAnXoffSendsOneXonAndLetsTheWriteGo) {
  Open();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT), STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0xC0);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto write = port_.WriteAsync(Bytes("data"));
  Elapse(50 * kMs);
  ASSERT_FALSE(write->Done());
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  std::vector<uint8_t> expected = {0x11};
  for (uint8_t b : Bytes("data")) expected.push_back(b);
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_EQ(Chip().Dcr(0) & 0xC0, 0);
  EXPECT_EQ(HoldReasons(), 0u);
}

TEST_F(FlowControlTest, BreakOnAndOffAndOffWithoutOn) {
  Open();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().Find(kClassOut, kSendBreak).empty());

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetBreak), STATUS_SUCCESS);
  Run();
  EXPECT_TRUE(peer_.ChipBreak());
  EXPECT_EQ(HoldReasons() & SERIAL_TX_WAITING_ON_BREAK, SERIAL_TX_WAITING_ON_BREAK);
  // A break does not hold writes (the chip sends them after it).
  const auto write = port_.WriteAsync(Bytes("b"));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  Run();
  EXPECT_FALSE(peer_.ChipBreak());
  EXPECT_EQ(HoldReasons() & SERIAL_TX_WAITING_ON_BREAK, 0u);
  std::vector<uint16_t> values;
  for (const chipsim::WireEntry& e : Wire().Find(kClassOut, kSendBreak)) values.push_back(e.setup.wValue);
  EXPECT_EQ(values, (std::vector<uint16_t>{0xFFFF, 0x0000}));
}

TEST_F(FlowControlTest, BreakInToggleModeRaisesRtsFirstAndItsEndLowersIt) {
  Open();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), STATUS_SUCCESS);
  ASSERT_EQ(DtrRts(), SERIAL_DTR_STATE);
  const size_t before = Wire().ControlRequests().size();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetBreak), STATUS_SUCCESS);
  const std::vector<chipsim::WireEntry> sent = Wire().ControlRequests();
  ASSERT_GE(sent.size(), before + 2);
  EXPECT_EQ(sent[before].setup.bRequest, kSetControlLineState);
  EXPECT_EQ(sent[before].setup.wValue, 0x03);
  EXPECT_EQ(sent[before + 1].setup.bRequest, kSendBreak);
  EXPECT_EQ(sent[before + 1].setup.wValue, 0xFFFF);

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Ext()->LowerRTSCount == 0; }, 1000 * kMs, "lowering"));
  EXPECT_EQ(DtrRts(), SERIAL_DTR_STATE);
  EXPECT_FALSE(peer_.ChipOutputs().rts);
}

TEST_F(FlowControlTest, ALineStateTheChipRefusedIsNotKept) {
  Open();
  ASSERT_EQ(DtrRts(), SERIAL_DTR_STATE | SERIAL_RTS_STATE);
  Chip().AddFault(chipsim::Fault::Control(kClassOut, kSetControlLineState).Stall());
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  EXPECT_EQ(DtrRts(), SERIAL_DTR_STATE | SERIAL_RTS_STATE);
  EXPECT_TRUE(peer_.ChipOutputs().dtr);
  // The next one goes through and is kept.
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  EXPECT_EQ(DtrRts(), SERIAL_RTS_STATE);
}

// ---- Transmit toggle --------------------------------------------------------------------------

struct ToggleCase {
  const char* name;
  int generation;
  ULONG baud;
  size_t length;
  size_t follow = 0;  // a second, shorter write sent right behind the first
};

class TransmitToggle : public FlowControlTest, public testing::WithParamInterface<ToggleCase> {};

// RTS goes up before the first byte leaves the line and comes down only after the last one has,
// within the drain allowance (one chunk and a margin of characters); every lowering attempt is
// given back.
TEST_P(TransmitToggle, RtsIsUpExactlyWhileBytesLeaveTheLine) {
  const ToggleCase c = GetParam();
  Open(c.generation);
  ASSERT_EQ(port_.SetLine({c.baud, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), STATUS_SUCCESS);
  ASSERT_FALSE(peer_.ChipOutputs().rts);
  peer_.ClearReceived();
  const size_t events_before = peer_.LineEvents().size();

  std::vector<uint8_t> data(c.length + c.follow);
  std::iota(data.begin(), data.end(), uint8_t{0});
  auto first = port_.WriteAsync(std::span<const uint8_t>(data.data(), c.length));
  auto second = c.follow != 0 ? port_.WriteAsync(std::span<const uint8_t>(data.data() + c.length, c.follow)) : nullptr;
  ASSERT_TRUE(WaitDone(first, (platform::Time100ns)(data.size() + 600) * 10 * kMs));
  ASSERT_EQ(first->Status(), STATUS_SUCCESS);
  if (second != nullptr) {
    ASSERT_TRUE(WaitDone(second, (platform::Time100ns)(data.size() + 600) * 10 * kMs));
    ASSERT_EQ(second->Status(), STATUS_SUCCESS);
  }
  const platform::Time100ns char_time = SerialCharacterTime(Ext());
  ASSERT_TRUE(WaitFor([&] { return Ext()->LowerRTSCount == 0 && !peer_.ChipOutputs().rts; },
                      (platform::Time100ns)(c.length + 600) * char_time + 1000 * kMs, "RTS down"));

  const std::vector<chipsim::ScriptedPeer::Arrival> arrivals = peer_.Arrivals();
  ASSERT_EQ(peer_.Received(), data);
  const std::vector<chipsim::ScriptedPeer::LineEvent> events = peer_.LineEvents();
  std::vector<chipsim::ScriptedPeer::LineEvent> rts_changes;
  bool rts = false;
  for (size_t i = events_before; i < events.size(); ++i) {
    if (events[i].lines.rts != rts) {
      rts = events[i].lines.rts;
      rts_changes.push_back(events[i]);
    }
  }
  ASSERT_EQ(rts_changes.size(), 2u) << "RTS goes up once and down once";
  EXPECT_TRUE(rts_changes[0].lines.rts);
  // Up no later than the first byte's start (the chip's character time may round differently).
  EXPECT_LE(rts_changes[0].when, arrivals.front().when - char_time + char_time / 100);
  EXPECT_GE(rts_changes[1].when, arrivals.back().when);
  const size_t chunk = c.generation >= 2 && c.baud >= 115200 ? 4096 : 256;
  const size_t allowance = std::min(c.length, chunk) + 2;
  // Each check waits one character time, plus a tick of timer granularity at most.
  EXPECT_LE(rts_changes[1].when - arrivals.back().when,
            (platform::Time100ns)(allowance + 4) * (char_time + platform::kTick));
  EXPECT_EQ(Ext()->LowerRTSCount, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, TransmitToggle,
                         testing::Values(ToggleCase{"Gen1At9600", 1, 9600, 40},
                                         ToggleCase{"Gen2At9600Chunks", 2, 9600, 600},
                                         ToggleCase{"Gen2At115200", 2, 115200, 300},
                                         ToggleCase{"Gen3OneByte", 3, 19200, 1},
                                         ToggleCase{"Gen2LongThenShort", 2, 57600, 300, 20}),
                         [](const testing::TestParamInfo<ToggleCase>& info) { return info.param.name; });

TEST_F(FlowControlTest, LeavingToggleModeWhileTransmittingStopsTheLowering) {
  Open();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), STATUS_SUCCESS);
  const auto write = port_.WriteAsync(std::vector<uint8_t>(50, 0x55));
  Run();
  ASSERT_TRUE(WaitDone(write));
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Ext()->LowerRTSCount == 0; }, 2000 * kMs, "attempts given back"));
  Elapse(200 * kMs);
  EXPECT_TRUE(peer_.ChipOutputs().rts);
  EXPECT_EQ(DtrRts(), SERIAL_DTR_STATE | SERIAL_RTS_STATE);
}

TEST(CharacterTime, FromRateAndFraming) {
  struct Case {
    ULONG baud;
    UCHAR line_control;
    ULONG expected;
  };
  // Line byte as a 16550's: word length in bits 0-1, two stop bits 0x04, parity 0x38.
  for (const Case& c : {Case{9600, 0x03, 10420}, Case{115200, 0x1F, 1044}, Case{0, 0x03, 10420},
                        Case{1200, 0x1A, 8334 * 10}, Case{300, 0x00, 33334 * 7}}) {
    SERIAL_DEVICE_EXTENSION extension{};
    extension.CurrentBaud = c.baud;
    extension.LineControl = c.line_control;
    EXPECT_EQ(SerialCharacterTime(&extension), c.expected) << c.baud << " " << int(c.line_control);
    EXPECT_NE(extension.CurrentBaud, 0u);
  }
}

// The port on the simulation with the seed's interleavings (seed 0: the executor in order).
class FlowSeeded : public FlowControlTest, public testing::WithParamInterface<uint64_t> {
 protected:
  void OpenSeeded() {
    BootOptions options;
    options.system.sim.seed = GetParam();
    options.system.sim.chaos = GetParam() != 0;
    Open(2, options);
  }
  SeedReplay replay_{GetParam()};
};

// Close waits for the lowering attempts; a write ending, the timer re-arming and close meet at a
// moment the seed picks.
using ToggleCloseChaos = FlowSeeded;

TEST_P(ToggleCloseChaos, CloseWhileRtsIsBeingLoweredEndsCleanly) {
  OpenSeeded();
  ASSERT_EQ(port_.SetBaudRate(57600), STATUS_SUCCESS);
  for (int round = 0; round < 3; ++round) {
    // XOFF from the peer in toggle mode starts lowering attempts too, also while close runs.
    ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE | SERIAL_AUTO_TRANSMIT), STATUS_SUCCESS);
    const auto write = port_.WriteAsync(std::vector<uint8_t>(64, 0xA5));
    peer_.Send(std::vector<uint8_t>(8 + (GetParam() + round) % 8, 0x13));
    Elapse(static_cast<platform::Time100ns>((GetParam() * 131 + round * 17) % 40) * kMs / 2);
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    ASSERT_TRUE(write->Done());
    EXPECT_EQ(Ext()->LowerRTSCount, 0);
    EXPECT_FALSE(peer_.ChipOutputs().rts);
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ToggleCloseChaos, ChaosSeeds(1, 16), SeedName);

// An XOFF from the peer in toggle mode starts a lowering attempt while the port is open; one that
// comes while close runs (after it has marked the port closed and waits for the attempts in
// flight) starts none, so the count is 0 after every close and the next close does not wait for
// ever.  The XOFF reaches the driver at every point of the close sequence, measured on a first
// close without it.
using XoffDuringClose = FlowSeeded;

TEST_P(XoffDuringClose, LeavesNoLoweringAttemptCounted) {
  OpenSeeded();
  ASSERT_EQ(port_.SetLine({57600, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  auto toggle_with_xon_xoff = [&] {
    ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE | SERIAL_AUTO_TRANSMIT), STATUS_SUCCESS);
    Run();
  };
  toggle_with_xon_xoff();
  const platform::Time100ns start = Now();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  const std::vector<chipsim::WireEntry> lines = Wire().Find(kClassOut, kSetControlLineState);
  ASSERT_FALSE(lines.empty());
  const platform::Time100ns rts_lowered = lines.back().submitted - start;
  const platform::Time100ns char_time = SerialCharacterTime(Ext());
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);

  // The byte reaches the driver some time after it has left the line (the chip's bulk-in service):
  // the sweep covers the whole close up to well after RTS was lowered.
  for (platform::Time100ns at = 0; at <= rts_lowered + 20 * kMs; at += char_time / 4) {
    SCOPED_TRACE(at);
    toggle_with_xon_xoff();
    // The character takes one character time on the line.
    executor().ScheduleAt(
        Now() + std::max<platform::Time100ns>(0, at - char_time), [this] { peer_.Send({0x13}); },
        "peer XOFF");
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(Ext()->LowerRTSCount, 0);
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, XoffDuringClose, ChaosSeeds(0, 6), SeedName);

// The same at moments the line cannot give a test: attempts asked for (as an XOFF arriving then
// would) around the moment close lowers RTS, after it has waited for the count, and after it has
// ended.  None is left counted and none acts on the closed port.
TEST_F(FlowControlTest, LoweringAttemptsAskedForAroundCloseLeaveNothingBehind) {
  Open();
  ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), STATUS_SUCCESS);
  const platform::Time100ns start = Now();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  const platform::Time100ns rts_lowered =
      Wire().Find(kClassOut, kSetControlLineState).back().submitted - start;
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  for (platform::Time100ns at = rts_lowered - 20000; at <= rts_lowered + 20000; at += 500) {
    SCOPED_TRACE(at);
    ASSERT_EQ(SetModes(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE), STATUS_SUCCESS);
    executor().ScheduleAt(
        Now() + at,
        [ext] {
          // As byte storage calls it for an XOFF: under ControlLock.
          const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
          SerialQueueLowerRTS(ext);
          KeReleaseSpinLock(&ext->ControlLock, irql);
        },
        "lowering attempt");
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(ext->LowerRTSCount, 0);
    // Nothing of the attempt acts after close: no line state goes out later.
    const size_t sent = Wire().Find(kClassOut, kSetControlLineState).size();
    Elapse(20 * kMs);
    EXPECT_EQ(Wire().Find(kClassOut, kSetControlLineState).size(), sent);
    EXPECT_EQ(ext->LowerRTSCount, 0);
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }
}

class ToggleCloseRealTime : public FlowControlTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(ToggleCloseRealTime, CloseRacingTheLoweringTimerEndsCleanly) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  options.chip.generation = 2;
  chipsim::LoopbackPlug plug;
  OpenPort(options, &plug);
  ASSERT_EQ(port_.SetBaudRate(230400), STATUS_SUCCESS);
  for (int round = 0; round < 6; ++round) {
    SERIAL_HANDFLOW handflow = HandFlow();
    handflow.FlowReplace = (handflow.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_TRANSMIT_TOGGLE;
    ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
    const auto write = port_.WriteAsync(std::vector<uint8_t>(32, 0x5A));
    std::this_thread::sleep_for(std::chrono::microseconds((GetParam() * 211 + round * 97) % 3000));
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    ASSERT_TRUE(WaitDone(write));
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }
}

// Seed 0 runs the executor in order; the others reorder it.
INSTANTIATE_TEST_SUITE_P(Rounds, ToggleCloseRealTime, testing::Range<uint64_t>(1, 4), SeedName);

}  // namespace
}  // namespace vortcom_test
