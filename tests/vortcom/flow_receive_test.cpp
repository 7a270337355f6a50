// Receive flow control as an application and the peer see it: DTR and RTS handshake and automatic
// receive engaging as the ring fills and lifting when reads drain it to XonLimit, reading paused
// at the USB level while RTS or XOFF holds reception, the chip generations' XOFF/XON characters,
// DSR sensitivity dropping bytes, and the status and replacement characters that line errors put
// into the receive stream.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "vortcom/modem_fixture.h"
#include "vortcom/receive_fixture.h"

namespace vortcom_test {
namespace {

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

class FlowReceiveTest : public ReceiveTest {
 protected:
  // A 128-byte ring: XonLimit 64, XoffLimit 16, room 112.
  void OpenSmallRing(int generation = 2) { OpenReceiving({.system_size = 0, .generation = generation}); }
  void SetDtrMode(ULONG mode) { ChangeMode(SERIAL_DTR_MASK, mode, 0, 0); }
  void SetRtsMode(ULONG mode) { ChangeMode(0, 0, SERIAL_RTS_MASK, mode); }
  void ChangeMode(ULONG control_clear, ULONG control_set, ULONG replace_clear, ULONG replace_set) {
    SERIAL_HANDFLOW handflow{};
    ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
    handflow.ControlHandShake = (handflow.ControlHandShake & ~control_clear) | control_set;
    handflow.FlowReplace = (handflow.FlowReplace & ~replace_clear) | replace_set;
    ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
    Elapse(2 * kMs);
  }
  ULONG DtrRts() {
    ULONG state = 0;
    EXPECT_EQ(port_.GetDtrRts(&state), STATUS_SUCCESS);
    return state;
  }
  size_t BulkInPending() {
    size_t pending = 0;
    for (const chipsim::WireEntry& e : Wire().Transfers(chipsim::kBulkInEndpoint)) pending += !e.completed;
    return pending;
  }
  // The chip reports its lines as they are with `errors` added.
  void InjectErrors(uint16_t errors) {
    Chip().QueueInterruptPacket(NotificationBytes((uint16_t)(Ext()->UartState & 0x008B) | errors));
    Elapse(2 * kMs);
  }
  void SetSpecialChars(UCHAR error_char, UCHAR break_char) {
    SERIAL_CHARS chars{};
    ASSERT_EQ(port_.GetChars(&chars), STATUS_SUCCESS);
    chars.ErrorChar = error_char;
    chars.BreakChar = break_char;
    ASSERT_EQ(port_.SetChars(chars), STATUS_SUCCESS);
  }
  void SetEscape(UCHAR escape) {
    ASSERT_EQ(port_.Control(IOCTL_SERIAL_LSRMST_INSERT, std::span<const uint8_t>(&escape, 1)).status,
              STATUS_SUCCESS);
  }
};

TEST_F(FlowReceiveTest, DtrHandshakeDropsDtrAtTheThresholdAndRaisesItAtXonLimit) {
  OpenSmallRing();
  SetDtrMode(SERIAL_DTR_HANDSHAKE);
  Receive(Sequence(111));
  EXPECT_TRUE(peer_.ChipOutputs().dtr) << "111 bytes leave room";
  Receive(Sequence(1, 111));
  EXPECT_FALSE(peer_.ChipOutputs().dtr) << "the 112th byte reaches room";
  EXPECT_EQ(DtrRts() & SERIAL_DTR_STATE, 0u);
  // DTR handshake does not pause reading.
  Receive(Sequence(4, 112));
  EXPECT_EQ(InQueue(), 116u);
  EXPECT_EQ(ReadNow(51).size(), 51u);  // 65 left: above XonLimit
  EXPECT_FALSE(peer_.ChipOutputs().dtr);
  EXPECT_EQ(ReadNow(1).size(), 1u);  // exactly XonLimit: lifted
  Elapse(2 * kMs);
  EXPECT_TRUE(peer_.ChipOutputs().dtr);
  EXPECT_EQ(Ext()->RXHolding, 0u);
}

struct ApplyDtrCase {
  size_t stored;
  bool dtr_after;
};

class ApplyDtrHandshake : public FlowReceiveTest, public testing::WithParamInterface<ApplyDtrCase> {};

TEST_P(ApplyDtrHandshake, AppliedToAFilledRingItDecidesAtOnce) {
  OpenSmallRing();
  Receive(Sequence(GetParam().stored));
  SetDtrMode(SERIAL_DTR_HANDSHAKE);
  EXPECT_EQ(peer_.ChipOutputs().dtr, GetParam().dtr_after);
  EXPECT_EQ((Ext()->RXHolding & RX_HOLD_DTR) != 0, !GetParam().dtr_after);
}

INSTANTIATE_TEST_SUITE_P(Levels, ApplyDtrHandshake,
                         testing::Values(ApplyDtrCase{112, false}, ApplyDtrCase{120, false},
                                         ApplyDtrCase{111, true}, ApplyDtrCase{0, true}),
                         [](const testing::TestParamInfo<ApplyDtrCase>& info) {
                           return "Stored" + std::to_string(info.param.stored);
                         });

// RTS handshake engages on the first byte a small ring stores and pauses reading; a drained ring
// raises RTS and posts exactly one read, on both generations (generation 1 has no hardware RTS
// flow, so the thresholds alone act).
class RtsHandshake : public FlowReceiveTest, public testing::WithParamInterface<int> {};

TEST_P(RtsHandshake, PausesReadingUntilTheRingDrains) {
  OpenSmallRing(GetParam());
  SetRtsMode(SERIAL_RTS_HANDSHAKE);
  Receive(Sequence(10));
  EXPECT_EQ(InQueue(), 10u);
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, 0u);
  EXPECT_EQ(BulkInPending(), 0u) << "reading paused";
  Receive(Sequence(20, 100));
  EXPECT_EQ(InQueue(), 10u) << "the chip keeps what arrives meanwhile";

  EXPECT_EQ(ReadNow(10), Sequence(10));
  Elapse(5 * kMs);
  EXPECT_LE(BulkInPending(), 1u);
  EXPECT_EQ(InQueue(), 20u);
  EXPECT_EQ(ReadNow(20), Sequence(20, 100));
  Elapse(5 * kMs);
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, SERIAL_RTS_STATE);
  EXPECT_EQ(BulkInPending(), 1u);
}

TEST_P(RtsHandshake, LeavingTheModeWhileReadingIsPausedStartsItAgain) {
  OpenSmallRing(GetParam());
  SetRtsMode(SERIAL_RTS_HANDSHAKE);
  Receive(Sequence(10));
  Receive(Sequence(20, 100));
  ASSERT_EQ(InQueue(), 10u);
  SetRtsMode(SERIAL_RTS_CONTROL);
  Elapse(5 * kMs);
  EXPECT_EQ(InQueue(), 30u) << "no read needed to start reading again";
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, SERIAL_RTS_STATE);
  EXPECT_EQ(Ext()->RXHolding, 0u);
}

INSTANTIATE_TEST_SUITE_P(Generations, RtsHandshake, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Generation" + std::to_string(info.param);
                         });

// Automatic receive: below generation 2 the driver sends XOFF at the threshold and XON once the
// ring has drained; from 2 on the chip's own XON/XOFF mode speaks to the peer and the driver sends
// nothing.  Reading pauses either way.
class AutoReceive : public FlowReceiveTest, public testing::WithParamInterface<int> {};

TEST_P(AutoReceive, HoldsAndLiftsWithTheGenerationsCharacters) {
  const bool driver_sends = GetParam() < 2;
  OpenSmallRing(GetParam());
  ChangeMode(0, 0, 0, SERIAL_AUTO_RECEIVE);
  Receive(Sequence(5, 'a'));
  EXPECT_EQ(peer_.Received(), driver_sends ? std::vector<uint8_t>{kXoff} : std::vector<uint8_t>{});
  EXPECT_EQ(BulkInPending(), 0u);
  EXPECT_EQ(ReadNow(5), Sequence(5, 'a'));
  Elapse(5 * kMs);
  EXPECT_EQ(peer_.Received(), driver_sends ? (std::vector<uint8_t>{kXoff, kXon}) : std::vector<uint8_t>{});
  EXPECT_EQ(BulkInPending(), 1u);
  // Switching it off while it holds sends XON on every generation.
  Receive(Sequence(3, 'x'));
  peer_.ClearReceived();
  ChangeMode(0, 0, SERIAL_AUTO_RECEIVE, 0);
  EXPECT_EQ(peer_.Received(), std::vector<uint8_t>{kXon});
  EXPECT_EQ(Ext()->RXHolding, 0u);
}

INSTANTIATE_TEST_SUITE_P(Generations, AutoReceive, testing::Values(1, 2, 3),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Generation" + std::to_string(info.param);
                         });

TEST_F(FlowReceiveTest, RtsAndXoffLiftedTogetherPostOneRead) {
  OpenSmallRing(1);
  ChangeMode(0, 0, SERIAL_RTS_MASK, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_RECEIVE);
  Receive(Sequence(8));
  ASSERT_EQ(Ext()->RXHolding & (RX_HOLD_RTS | RX_HOLD_XOFF), (ULONG)(RX_HOLD_RTS | RX_HOLD_XOFF));
  const size_t reads_before = Wire().Transfers(chipsim::kBulkInEndpoint).size();
  EXPECT_EQ(ReadNow(8), Sequence(8));
  EXPECT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), reads_before + 1);
  EXPECT_EQ(DtrRts() & SERIAL_RTS_STATE, SERIAL_RTS_STATE);
}

TEST_F(FlowReceiveTest, DsrSensitivityDropsBytesWhileDsrIsOff) {
  OpenReceiving();
  ChangeMode(0, SERIAL_DSR_SENSITIVITY, 0, 0);
  peer_.SetLines({.cts = true, .dsr = false, .dcd = true});
  Elapse(2 * kMs);
  Receive(Bytes("lost"));
  EXPECT_EQ(InQueue(), 0u);
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_RX_WAITING_FOR_DSR, SERIAL_RX_WAITING_FOR_DSR);
  peer_.SetLines({.cts = true, .dsr = true, .dcd = true});
  Elapse(2 * kMs);
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_RX_WAITING_FOR_DSR, 0u);
  Receive(Bytes("kept"));
  EXPECT_EQ(ReadNow(16), Bytes("kept"));
}

// Line errors in the receive stream: the status triple first (with the escape on), then the
// replacement characters (ErrorChar per counted error, BreakChar for a break).
struct StreamCase {
  const char* name;
  UCHAR escape;
  ULONG replace;
  uint16_t errors;
  std::vector<uint8_t> stream;
};

class LineErrorStream : public FlowReceiveTest, public testing::WithParamInterface<StreamCase> {};

TEST_P(LineErrorStream, InsertedInOrder) {
  const StreamCase& c = GetParam();
  OpenReceiving();
  SetSpecialChars('?', '!');
  SetEscape(c.escape);
  ChangeMode(0, 0, 0, c.replace);
  Receive(Bytes("a"));
  InjectErrors(c.errors);
  Receive(Bytes("z"));
  std::vector<uint8_t> expected = Bytes("a");
  expected.insert(expected.end(), c.stream.begin(), c.stream.end());
  expected.push_back('z');
  EXPECT_EQ(ReadNow(32), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LineErrorStream,
    // (The escape and ErrorChar replacement exclude each other at the application's controls.)
    testing::Values(
        StreamCase{"EscapeParity", 0xFF, 0, 0x0020, {0xFF, 0x02, 0x04}},
        StreamCase{"EscapeBreakAndFraming", 0xFF, SERIAL_BREAK_CHAR, 0x0014, {0xFF, 0x02, 0x18, '!'}},
        StreamCase{"ThreeErrorChars", 0, SERIAL_ERROR_CHAR, 0x0070, {'?', '?', '?'}},
        StreamCase{"BreakWithErrors", 0, SERIAL_ERROR_CHAR | SERIAL_BREAK_CHAR, 0x0074, {'?', '!'}},
        StreamCase{"BreakCharOnly", 0, SERIAL_BREAK_CHAR, 0x0004, {'!'}},
        StreamCase{"NothingAsked", 0, 0, 0x0070, {}}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST_F(FlowReceiveTest, AModemLineChangeIsReportedInTheStreamWhileTheEscapeIsOn) {
  OpenReceiving();
  SetEscape(0xFF);
  peer_.SetLines({.cts = false, .dsr = true, .dcd = true});
  Elapse(2 * kMs);
  SetEscape(0x00);
  peer_.SetLines({.cts = true, .dsr = true, .dcd = true});
  Elapse(2 * kMs);
  // One triple for the change while the escape was on: the modem-status image after it.
  EXPECT_EQ(ReadNow(16), (std::vector<uint8_t>{0xFF, SERIAL_LSRMST_MST, SERIAL_MSR_DSR | SERIAL_MSR_DCD}));
}

// On the real-time executor a peer that obeys RTS sends several times what the ring holds while
// the application reads: RTS handshake holds and lifts reception over and over (the triggers in
// byte storage against the lifting in the reads) and not a byte is lost or reordered.  The ring of
// 1024 bytes keeps a whole bulk-in read of room above its threshold, and the chip's receive FIFO
// is made large enough that the peer's reaction time to RTS (thread scheduling on a loaded
// machine) cannot lose characters at the chip.
class FlowReceiveRealTime : public FlowReceiveTest, public testing::WithParamInterface<int> {};

TEST_P(FlowReceiveRealTime, RtsHandshakeLosesNothingWhileTheApplicationReads) {
  BootOptions boot;
  boot.system.executor = platform::ExecutorKind::kRealTime;
  boot.chip.generation = GetParam();
  boot.chip.rx_fifo_size = 1 << 16;
  peer_.FollowChipSettings(true);
  peer_.SetFlowControl(chipsim::PeerFlow::kRtsCts);
  OpenPort(boot, &peer_);
  ASSERT_EQ(port_.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  SetRtsMode(SERIAL_RTS_HANDSHAKE);
  const size_t events_before = peer_.LineEvents().size();
  const std::vector<uint8_t> data = Sequence(3000, 1);
  peer_.Send(data);
  SetReadTimeouts(5, 0, 0);
  std::vector<uint8_t> got;
  for (int i = 0; i < 20000 && got.size() < data.size(); ++i) {
    // Slower than the line, so that the ring fills to its threshold again and again.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const platform::IoResult result = port_.Read(64);
    // A pause between characters longer than the interval ends the read with what it has.
    ASSERT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_TIMEOUT) << result.status;
    got.insert(got.end(), result.output.begin(), result.output.end());
  }
  EXPECT_EQ(got, data);
  const std::vector<chipsim::ScriptedPeer::LineEvent> events = peer_.LineEvents();
  size_t rts_drops = 0;
  for (size_t i = events_before + 1; i < events.size(); ++i)
    rts_drops += events[i - 1].lines.rts && !events[i].lines.rts;
  EXPECT_GE(rts_drops, 2u) << "the hold engaged and was lifted more than once";
  SERIALPERF_STATS stats{};
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  EXPECT_EQ(stats.BufferOverrunErrorCount, 0u);
  EXPECT_GT(Chip().counters().rx_bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Generations, FlowReceiveRealTime, testing::Values(1, 2),
                         [](const testing::TestParamInfo<int>& info) {
                           return "Generation" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace vortcom_test
