// Reads in service as an application sees them: a read handed to the receive path takes bytes
// straight into its buffer and leaves the rest of a batch to the ring; reads queued behind each
// other; the immediate read ahead of a waiting one; a cancelled or purged read keeps the bytes it
// got; the ring grown by IOCTL_SERIAL_SET_QUEUE_SIZE with unread bytes that wrap around its end.
#include <string>
#include <vector>

#include "vortcom/receive_fixture.h"

namespace vortcom_test {
namespace {

constexpr uint8_t kXon = 0x11;
constexpr uint8_t kXoff = 0x13;

// Automatic receive with the XOFF threshold so close to the ring's size that the first byte stored
// in the ring engages it (room 1024 - 700 = 324 is within one bulk-in read of an empty ring).
void EngageXoffOnFirstRingByte(host::SerialPort& port) {
  SERIAL_HANDFLOW handflow{};
  ASSERT_EQ(port.GetHandFlow(&handflow), STATUS_SUCCESS);
  handflow.FlowReplace |= SERIAL_AUTO_RECEIVE;
  handflow.XoffLimit = 700;
  ASSERT_EQ(port.SetHandFlow(handflow), STATUS_SUCCESS);
}

TEST_F(ReceiveTest, ABatchFillsTheReadInServiceAndTheRestGoesToTheRing) {
  OpenReceiving({.generation = 1});  // below generation 2 the driver sends XOFF itself
  EngageXoffOnFirstRingByte(port_);
  SetReadTimeouts(0, 0, 0);
  auto read = port_.ReadAsync(10);
  Elapse(5 * kMs);
  ASSERT_FALSE(read->Done());
  const std::vector<uint8_t> batch = Sequence(25, 'a');
  Receive(batch);
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Status(), STATUS_SUCCESS);
  EXPECT_EQ(read->Output(), std::vector<uint8_t>(batch.begin(), batch.begin() + 10));
  EXPECT_EQ(InQueue(), 15u);
  // The flow-control triggers ran for the bytes the ring took, not for those the read took.
  EXPECT_EQ(peer_.Received(), std::vector<uint8_t>{kXoff});
  EXPECT_EQ(ReadNow(32), std::vector<uint8_t>(batch.begin() + 10, batch.end()));
  Elapse(5 * kMs);
  EXPECT_EQ(peer_.Received(), (std::vector<uint8_t>{kXoff, kXon})) << "the drained ring lifts the hold";
}

TEST_F(ReceiveTest, ABatchThatOnlyFillsTheReadTriggersNoFlowControl) {
  OpenReceiving({.generation = 1});
  EngageXoffOnFirstRingByte(port_);
  SetReadTimeouts(0, 0, 0);
  auto read = port_.ReadAsync(10);
  Elapse(5 * kMs);
  Receive(Sequence(10, 'a'));
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Information(), 10u);
  EXPECT_TRUE(peer_.Received().empty());
}

TEST_F(ReceiveTest, ASecondReadTakesWhatReachedTheRingWhileTheFirstWasServed) {
  OpenReceiving();
  SetReadTimeouts(0, 0, 0);
  auto first = port_.ReadAsync(5);
  auto second = port_.ReadAsync(5);
  Elapse(5 * kMs);
  Receive(Bytes("abcdefgh"));
  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(first->Output(), Bytes("abcde"));
  Elapse(5 * kMs);
  EXPECT_FALSE(second->Done());
  Receive(Bytes("ij"));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(second->Output(), Bytes("fghij"));
}

TEST_F(ReceiveTest, TheImmediateReadIsServedAheadOfAWaitingRead) {
  OpenReceiving();
  SetReadTimeouts(0, 0, 0);
  auto waiting = port_.ReadAsync(5);
  Elapse(5 * kMs);
  SetReadTimeouts(MAXULONG, 0, 0);
  const platform::IoResult immediate = port_.Read(5);
  EXPECT_EQ(immediate.status, STATUS_SUCCESS);
  EXPECT_EQ(immediate.information, 0u);
  EXPECT_FALSE(waiting->Done());
  Receive(Bytes("12345"));
  ASSERT_TRUE(WaitDone(waiting));
  EXPECT_EQ(waiting->Output(), Bytes("12345"));
}

// A read ended from outside ends cancelled, and the bytes it holds reach the application with
// their count; what arrives next goes to the ring.
enum class EndBy { kCancel, kPurge };

struct EndCase {
  const char* name;
  EndBy by;
  size_t held;
};

class ReadEndedFromOutside : public ReceiveTest, public testing::WithParamInterface<EndCase> {};

TEST_P(ReadEndedFromOutside, KeepsTheBytesItHolds) {
  const EndCase& c = GetParam();
  OpenReceiving();
  SetReadTimeouts(0, 0, 0);
  const std::vector<uint8_t> got = Sequence(c.held, 'k');
  auto read = port_.ReadAsync(10);
  Elapse(5 * kMs);
  if (c.held != 0) Receive(got);
  ASSERT_FALSE(read->Done());
  if (c.by == EndBy::kCancel) {
    EXPECT_TRUE(port_.Cancel(read));
  } else {
    EXPECT_EQ(port_.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  }
  ASSERT_TRUE(WaitDone(read));
  // Cancelled either way, with the bytes it holds (none, or all of them) and their count.
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  EXPECT_EQ(read->Information(), c.held);
  EXPECT_EQ(read->Output(), got);
  Receive(Bytes("xyz"));
  EXPECT_EQ(ReadNow(16), Bytes("xyz")) << "the receive path is back on the ring";
}

INSTANTIATE_TEST_SUITE_P(Ends, ReadEndedFromOutside,
                         testing::Values(EndCase{"CancelledHolding4", EndBy::kCancel, 4},
                                         EndCase{"CancelledEmpty", EndBy::kCancel, 0},
                                         EndCase{"PurgedHolding3", EndBy::kPurge, 3},
                                         EndCase{"PurgedEmpty", EndBy::kPurge, 0}),
                         [](const testing::TestParamInfo<EndCase>& info) { return info.param.name; });

TEST_F(ReceiveTest, GrowingTheRingKeepsUnreadBytesThatWrapInOrder) {
  OpenReceiving({.system_size = 2});  // 4096 bytes
  Receive(Sequence(4090));
  ASSERT_EQ(ReadNow(4050).size(), 4050u);
  // 40 unread bytes at the ring's end and 60 more, of which 54 wrap to its start.
  Receive(Sequence(60, 0xA0));
  std::vector<uint8_t> expected = Sequence(4090);
  expected.erase(expected.begin(), expected.begin() + 4050);
  const std::vector<uint8_t> more = Sequence(60, 0xA0);
  expected.insert(expected.end(), more.begin(), more.end());
  ASSERT_EQ(InQueue(), 100u);

  ASSERT_EQ(port_.SetQueueSize(8192, 8192), STATUS_SUCCESS);
  SERIAL_HANDFLOW handflow{};
  ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
  EXPECT_EQ(handflow.XonLimit, 4096);
  EXPECT_EQ(handflow.XoffLimit, 1024);
  EXPECT_EQ(Ext()->RxBufferSize, 8192u);
  EXPECT_EQ(Ext()->Rx80FullCount, 6656u);
  EXPECT_EQ(InQueue(), 100u);
  EXPECT_EQ(ReadNow(200), expected);

  // A size that is not larger changes nothing (and frees what the dispatcher allocated).
  ASSERT_EQ(port_.SetQueueSize(2048, 2048), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->RxBufferSize, 8192u);
  Receive(Bytes("after"));
  EXPECT_EQ(ReadNow(16), Bytes("after"));
}

TEST_F(ReceiveTest, AQueueSizeChangeWaitsBehindTheReadInService) {
  OpenReceiving();
  SetReadTimeouts(0, 0, 0);
  auto read = port_.ReadAsync(4);
  Elapse(5 * kMs);
  const SERIAL_QUEUE_SIZE size{2048, 2048};
  auto resize = port_.handle().DeviceIoControlAsync(
      IOCTL_SERIAL_SET_QUEUE_SIZE, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&size), sizeof(size)),
      0);
  Elapse(5 * kMs);
  EXPECT_FALSE(resize->Done()) << "the resize waits in the read queue";
  EXPECT_EQ(Ext()->RxBufferSize, 1024u);
  Receive(Bytes("abcdef"));
  ASSERT_TRUE(WaitDone(read));
  ASSERT_TRUE(WaitDone(resize));
  EXPECT_EQ(resize->Status(), STATUS_SUCCESS);
  EXPECT_EQ(read->Output(), Bytes("abcd"));
  EXPECT_EQ(Ext()->RxBufferSize, 2048u);
  EXPECT_EQ(ReadNow(16), Bytes("ef"));
}

// System sleep with reads in service under each kind of timer: the queue stop takes them back,
// resume delivers them again, and they then read what the peer sends.
class ReadAcrossSleep : public ReceiveTest, public testing::WithParamInterface<SERIAL_TIMEOUTS> {};

TEST_P(ReadAcrossSleep, AReadInServiceIsServedAgainAfterResume) {
  const SERIAL_TIMEOUTS& timeouts = GetParam();
  OpenReceiving();
  SetReadTimeouts(timeouts.ReadIntervalTimeout, timeouts.ReadTotalTimeoutMultiplier,
                  timeouts.ReadTotalTimeoutConstant);
  auto read = port_.ReadAsync(4);
  Elapse(5 * kMs);
  ASSERT_FALSE(read->Done());
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  Elapse(5 * kMs);
  EXPECT_FALSE(read->Done()) << "no byte came: the read still waits";
  Receive(Bytes("wake"));
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Status(), STATUS_SUCCESS);
  EXPECT_EQ(read->Output(), Bytes("wake"));
}

INSTANTIATE_TEST_SUITE_P(Timers, ReadAcrossSleep,
                         testing::Values(SERIAL_TIMEOUTS{0, 0, 0, 0, 0}, SERIAL_TIMEOUTS{50, 0, 0, 0, 0},
                                         SERIAL_TIMEOUTS{0, 0, 5000, 0, 0}, SERIAL_TIMEOUTS{50, 0, 5000, 0, 0}),
                         [](const testing::TestParamInfo<SERIAL_TIMEOUTS>& info) {
                           const SERIAL_TIMEOUTS& t = info.param;
                           return std::string(t.ReadIntervalTimeout != 0 ? "Interval" : "") +
                                  (t.ReadTotalTimeoutConstant != 0 ? "Total" : "") +
                                  (t.ReadIntervalTimeout == 0 && t.ReadTotalTimeoutConstant == 0 ? "NoTimers" : "");
                         });

// On the real-time executor the interval timer's callback may be running while the queue stop
// takes the read back; the read must still end or go back to its queue, and the sleep finish.
TEST_F(ReceiveTest, AnIntervalReadAcrossSleepsRealTime) {
  OpenReceiving({.executor = platform::ExecutorKind::kRealTime});
  SetReadTimeouts(20, 0, 0);
  for (int round = 0; round < 3; ++round) {
    auto read = port_.ReadAsync(4);
    Elapse(3 * kMs);
    ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS) << "round " << round;
    ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS) << "round " << round;
    const size_t before = BulkInBytes();
    peer_.Send(Bytes("tick"));
    ASSERT_TRUE(WaitDelivered(before + 4, 5000 * kMs)) << "round " << round;
    ASSERT_TRUE(WaitDone(read, 5000 * kMs)) << "round " << round;
    // Ended at the stop (nothing in it) or served again after the resume.
    if (read->Information() != 0) {
      EXPECT_EQ(read->Output(), Bytes("tick")) << "round " << round;
    } else {
      EXPECT_EQ(ReadNow(16), Bytes("tick")) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace vortcom_test
