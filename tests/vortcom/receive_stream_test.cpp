// The receive stream as an application sees it: bytes masked to the word length and NUL bytes
// stripped, XON/XOFF from the peer taken as flow control, the escape character doubled, the ring's
// overrun with the optional ErrorChar and the 80 %-full event.  The peer sends on the far end of the
// cable; the application reads, waits on events and reads the communication status.
#include <string>

#include "vortcom/receive_fixture.h"

namespace vortcom_test {
namespace {

TEST_F(ReceiveTest, BytesWiderThanTheWordLengthAreMaskedAndNulsStripped) {
  OpenReceiving();
  ASSERT_EQ(port_.SetLine({115200, 7, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  ChangeHandFlow(0, SERIAL_NULL_STRIPPING);
  // 0x80 is 0x00 on 7 bits: stripped.  0xC1 is 'A', 0xE2 is 'b'.
  ReceiveUnmasked({0x80, 0xC1, 0x00, 0xE2});
  EXPECT_EQ(ReadNow(16), (std::vector<uint8_t>{0x41, 0x62}));
  SERIALPERF_STATS stats{};
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  EXPECT_EQ(stats.ReceivedCount, 4u) << "stripped bytes still count as received";
}

TEST_F(ReceiveTest, WithoutNulStrippingAMaskedZeroIsData) {
  OpenReceiving();
  ASSERT_EQ(port_.SetLine({115200, 7, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  ReceiveUnmasked({0x80, 0xFF});
  EXPECT_EQ(ReadNow(16), (std::vector<uint8_t>{0x00, 0x7F}));
}

TEST_F(ReceiveTest, XoffFromThePeerHoldsWritesUntilXonAndNeitherIsStored) {
  OpenReceiving();
  ChangeHandFlow(0, SERIAL_AUTO_TRANSMIT);
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  auto wait = port_.WaitOnMaskAsync();

  // An XON without an XOFF before it changes nothing.
  Receive({0x11});
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u);

  Receive({0x13});
  EXPECT_NE(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u);
  const std::vector<uint8_t> data = Bytes("held");
  auto write = port_.WriteAsync(data);
  Elapse(20 * kMs);
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(Wire().BulkOutBytes().empty()) << "the driver holds the write back from the pipe";

  Receive({0x11});
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u);
  Elapse(20 * kMs);
  EXPECT_EQ(peer_.Received(), data);

  EXPECT_EQ(InQueue(), 0u) << "flow characters are not stored";
  EXPECT_FALSE(wait->Done()) << "flow characters raise no SERIAL_EV_RXCHAR";
  Receive({'x'});
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_RXCHAR);
}

TEST_F(ReceiveTest, WithXonEqualToXoffEverySuchByteCountsAsXoff) {
  OpenReceiving();
  SERIAL_CHARS chars{};
  ASSERT_EQ(port_.GetChars(&chars), STATUS_SUCCESS);
  chars.XonChar = chars.XoffChar = 0x13;
  ASSERT_EQ(port_.SetChars(chars), STATUS_SUCCESS);
  ChangeHandFlow(0, SERIAL_AUTO_TRANSMIT);
  Receive({0x13});
  Receive({0x13});
  EXPECT_NE(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u) << "the second one did not release";
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u);
  EXPECT_EQ(InQueue(), 0u);
}

TEST_F(ReceiveTest, FlowCharactersAreDataWithoutAutomaticTransmit) {
  OpenReceiving();
  Receive({0x13, 'a', 0x11});
  EXPECT_EQ(ReadNow(16), (std::vector<uint8_t>{0x13, 'a', 0x11}));
  EXPECT_EQ(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON, 0u);
}

TEST_F(ReceiveTest, TheEventCharacterRaisesRxFlag) {
  OpenReceiving();
  SERIAL_CHARS chars{};
  ASSERT_EQ(port_.GetChars(&chars), STATUS_SUCCESS);
  chars.EventChar = '\n';
  ASSERT_EQ(port_.SetChars(chars), STATUS_SUCCESS);
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  auto wait = port_.WaitOnMaskAsync();
  Receive(Bytes("abc"));
  EXPECT_FALSE(wait->Done());
  Receive(Bytes("\n"));
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_RXFLAG);
}

struct EscapeCase {
  const char* name;
  UCHAR escape;
  std::vector<uint8_t> sent;
  std::vector<uint8_t> read;
};

class ReceiveEscape : public ReceiveTest, public testing::WithParamInterface<EscapeCase> {};

TEST_P(ReceiveEscape, ADataByteEqualToTheEscapeIsFollowedByZero) {
  const EscapeCase& c = GetParam();
  OpenReceiving();
  ASSERT_EQ(port_.Control(IOCTL_SERIAL_LSRMST_INSERT, std::span<const uint8_t>(&c.escape, 1)).status,
            STATUS_SUCCESS);
  Receive(c.sent);
  EXPECT_EQ(ReadNow(16), c.read);
}

INSTANTIATE_TEST_SUITE_P(Escapes, ReceiveEscape,
                         testing::Values(EscapeCase{"Doubled", 0xFF, {0x41, 0xFF, 0x42}, {0x41, 0xFF, 0x00, 0x42}},
                                         EscapeCase{"NoEscape", 0x00, {0x41, 0x00, 0x42}, {0x41, 0x00, 0x42}}),
                         [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

// A 128-byte ring overrun by two bytes: the new bytes are lost, counted and reported; with
// ErrorChar replacement the newest stored byte becomes the error character, also when the fill
// point has wrapped to the ring's start.
struct OverrunCase {
  const char* name;
  size_t read_before;  // bytes received and read first, to move the ring's start
  bool error_char;
};

class ReceiveOverrun : public ReceiveTest, public testing::WithParamInterface<OverrunCase> {};

TEST_P(ReceiveOverrun, AFullRingLosesNewBytesAndReportsThem) {
  const OverrunCase& c = GetParam();
  OpenReceiving({.system_size = 0});
  if (c.error_char) {
    SERIAL_CHARS chars{};
    ASSERT_EQ(port_.GetChars(&chars), STATUS_SUCCESS);
    chars.ErrorChar = '?';
    ASSERT_EQ(port_.SetChars(chars), STATUS_SUCCESS);
    ChangeHandFlow(0, SERIAL_ERROR_CHAR);
  }
  if (c.read_before != 0) {
    Receive(Sequence(c.read_before, 200));
    ASSERT_EQ(ReadNow(c.read_before).size(), c.read_before);
  }
  Receive(Sequence(130));
  const SERIAL_STATUS status = CommStatus();
  EXPECT_EQ(status.AmountInInQueue, 128u);
  EXPECT_NE(status.Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
  SERIALPERF_STATS stats{};
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  EXPECT_EQ(stats.BufferOverrunErrorCount, 2u);

  std::vector<uint8_t> expected = Sequence(128);
  if (c.error_char) expected.back() = '?';
  EXPECT_EQ(ReadNow(256), expected);
  EXPECT_EQ(CommStatus().Errors, 0u) << "the status read cleared the error";
}

INSTANTIATE_TEST_SUITE_P(Rings, ReceiveOverrun,
                         testing::Values(OverrunCase{"Plain", 0, false}, OverrunCase{"ErrorCharAtRingStart", 0, true},
                                         OverrunCase{"ErrorCharInsideRing", 10, true}),
                         [](const testing::TestParamInfo<OverrunCase>& info) { return info.param.name; });

TEST_F(ReceiveTest, AnOverrunWithErrorAbortRefusesReadsUntilTheStatusIsRead) {
  OpenReceiving({.system_size = 0});
  ChangeHandFlow(SERIAL_ERROR_ABORT, 0);
  SetReadTimeouts(MAXULONG, 0, 0);
  Receive(Sequence(129));
  // Every request but the status read fails while the error is pending, the immediate read too.
  EXPECT_EQ(port_.Read(16).status, STATUS_CANCELLED);
  EXPECT_EQ(port_.Write(Bytes("w")).status, STATUS_CANCELLED);
  EXPECT_NE(CommStatus().Errors & SERIAL_ERROR_QUEUEOVERRUN, 0u);
  EXPECT_EQ(ReadNow(256), Sequence(128));
}

TEST_F(ReceiveTest, WithDsrSensitivityBytesAreDroppedWhileDsrIsOff) {
  OpenReceiving();
  ChangeHandFlow(SERIAL_DSR_SENSITIVITY, 0);
  peer_.SetLines({.cts = true, .dsr = false, .dcd = true});
  Elapse(5 * kMs);
  Receive(Bytes("lost"));
  EXPECT_EQ(InQueue(), 0u);
  peer_.SetLines({.cts = true, .dsr = true, .dcd = true});
  Elapse(5 * kMs);
  Receive(Bytes("kept"));
  EXPECT_EQ(ReadNow(16), Bytes("kept"));
}

TEST_F(ReceiveTest, AFailedBulkInReadStopsReceptionUntilTheNextOpen) {
  OpenReceiving();
  // The read outstanding now completes with the first bytes; the next one fails on the bus.
  Chip().AddFault(chipsim::Fault::Endpoint(chipsim::kBulkInEndpoint).Fail());
  Receive(Bytes("ab"));
  const size_t reads = Wire().Transfers(chipsim::kBulkInEndpoint).size();
  Receive(Bytes("cd"));
  Elapse(50 * kMs);
  EXPECT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), reads) << "no read is posted after the failure";
  EXPECT_EQ(ReadNow(16), Bytes("ab"));

  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  ASSERT_EQ(port_.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  Receive(Bytes("ef"));
  const std::vector<uint8_t> got = ReadNow(16);
  // What the chip still held from before the reopen may come first, if its reset kept it.
  EXPECT_TRUE(got == Bytes("ef") || got == Bytes("cdef")) << std::string(got.begin(), got.end());
}

TEST_F(ReceiveTest, FillingTheRingToEightyPercentRaisesRx80FullOnce) {
  OpenReceiving();  // 1024 bytes: the mark is 832
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_RX80FULL), STATUS_SUCCESS);
  auto wait = port_.WaitOnMaskAsync();
  Receive(Sequence(831));
  EXPECT_FALSE(wait->Done());
  Receive({0x55});
  EXPECT_EQ(InQueue(), 832u);
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_RX80FULL);

  auto again = port_.WaitOnMaskAsync();
  Receive(Sequence(100));
  EXPECT_FALSE(again->Done()) << "bytes beyond the mark do not raise it again";
  EXPECT_EQ(InQueue(), 932u);
  port_.Cancel(again);
  ASSERT_TRUE(WaitDone(again));
}

}  // namespace
}  // namespace vortcom_test
