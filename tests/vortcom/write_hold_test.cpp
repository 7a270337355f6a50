// Writes held by flow control and what a finished write signals: a CTS hold (hardware output
// handshake) keeps a write off the pipe until CTS returns; a held write that times out reports
// nothing sent and nothing of it follows; CTS dropping in mid-write stops the chip's transmitter,
// which stalls the pipe until CTS returns; a break does not hold writes; SERIAL_EV_TXEMPTY follows
// the last chunk of a write that went out, and no write that did not; in transmit-toggle mode RTS
// goes up for a write and comes down once the queue has drained.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "chipsim/far_end.h"
#include "seeds.h"
#include "vortcom/write_fixture.h"

namespace vortcom_test {
namespace {

using chipsim::Fault;

using WriteHoldTest = PeerWriteTest;

TEST_F(WriteHoldTest, ACtsHoldKeepsAWriteOffThePipeUntilCtsReturnsThenItGoesOutWhole) {
  OpenWithPeer();
  HoldByCts();
  const std::vector<uint8_t> data = Pattern(600);
  const auto write = port_.WriteAsync(data);
  Elapse(50 * kMs);
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(BulkOut().empty()) << "a held write is not given to the pipe";
  EXPECT_EQ(OutQueue(), 600u);

  SetCts(true);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 600u);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256, 88}));
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == data.size(); }, 200 * kMs, "bytes at the peer"));
  EXPECT_EQ(peer_.Received(), data);
}

TEST_F(WriteHoldTest, AHeldWriteThatTimesOutReportsNothingAndNothingOfItFollows) {
  OpenWithPeer();
  HoldByCts();
  SERIAL_TIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutConstant = 40;
  ASSERT_EQ(port_.SetTimeouts(timeouts), STATUS_SUCCESS);
  const platform::Time100ns start = Now();
  const auto write = port_.WriteAsync(Pattern(100));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_TIMEOUT);
  EXPECT_EQ(write->Information(), 0u);
  EXPECT_GE(Now() - start, 40 * kMs);

  // Lifting the hold gives nothing more to the pipe; the next write goes out alone.
  SetCts(true);
  ASSERT_TRUE(WaitFor([&] { return (HoldReasons() & SERIAL_TX_WAITING_FOR_CTS) == 0; }, 100 * kMs, "CTS back"));
  Elapse(20 * kMs);
  EXPECT_TRUE(BulkOut().empty());
  const platform::IoResult next = port_.Write(Pattern(5, 40));
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), Pattern(5, 40));
  EXPECT_EQ(OutQueue(), 0u);
}

// The hold is tested before a write's first chunk only; once a write is on the pipe, CTS dropping
// stops the chip's own transmitter (hardware CTS flow), its transmit FIFO fills and the pipe
// stalls, and the rest goes out when CTS returns.
TEST_F(WriteHoldTest, CtsDroppingInMidWriteStallsThePipeUntilItReturns) {
  OpenWithPeer();
  SetFlow(SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL);
  const std::vector<uint8_t> data = Pattern(2000);  // about 350 ms on the line
  const auto write = port_.WriteAsync(data);
  Elapse(50 * kMs);
  SetCts(false);
  Elapse(20 * kMs);
  const size_t stopped_at = peer_.Received().size();
  Elapse(100 * kMs);
  EXPECT_EQ(peer_.Received().size(), stopped_at) << "nothing leaves the line while CTS is low";
  EXPECT_LT(stopped_at, data.size());
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(BulkOutPending()) << "the chunk in flight waits for room in the chip";

  SetCts(true);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), data.size());
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == data.size(); }, 500 * kMs, "bytes at the peer"));
  EXPECT_EQ(peer_.Received(), data);
}

TEST_F(WriteHoldTest, ABreakDoesNotHoldAWriteFromThePipe) {
  OpenWithPeer();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetBreak), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Pattern(10);
  const platform::IoResult result = port_.Write(data);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), data);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == data.size(); }, 200 * kMs, "bytes after the break"));
  EXPECT_EQ(peer_.Received(), data);
}

// ---- A hold lifted while the held write times out or is cancelled ------------------------------

// Two writes held by CTS, each with a total time-out of 10 to 30 ms; CTS returns at a moment the
// seed picks, around those time-outs, and on odd rounds the first write is also cancelled then.
// Whatever the order, each write ends once, reports what reached the chip (a chunk in flight
// counted as sent; nothing after a cancellation) and no byte goes out twice or out of order.
class WriteHoldRace : public WriteHoldTest, public testing::WithParamInterface<uint64_t> {
 protected:
  void Race(uint64_t seed, int rounds) {
    OpenWithPeer();
    const std::vector<uint8_t> first = Pattern(300);
    const std::vector<uint8_t> second = Pattern(40, 0x80);
    for (int round = 0; round < rounds; ++round) {
      const uint64_t r = seed * 131 + static_cast<uint64_t>(round) * 17;
      HoldByCts();
      SERIAL_TIMEOUTS timeouts{};
      timeouts.WriteTotalTimeoutConstant = static_cast<ULONG>(10 + r % 21);
      ASSERT_EQ(port_.SetTimeouts(timeouts), STATUS_SUCCESS);
      const size_t before = Wire().BulkOutBytes().size();
      const auto a = port_.WriteAsync(first);
      const auto b = port_.WriteAsync(second);
      Elapse(static_cast<platform::Time100ns>(r % 35) * kMs);
      SetCts(true);
      if (round % 2 == 1) port_.Cancel(a);
      ASSERT_TRUE(WaitDone(a));
      ASSERT_TRUE(WaitDone(b));
      ASSERT_EQ(port_.SetTimeouts(SERIAL_TIMEOUTS{}), STATUS_SUCCESS);
      const std::vector<uint8_t> wire = BytesBeforeMarker(before);
      const size_t sent_a = ExpectedOnWire(a->Result(), first.size());
      const size_t sent_b = ExpectedOnWire(b->Result(), second.size());
      ASSERT_GE(wire.size(), sent_a);
      EXPECT_TRUE(std::equal(first.begin(), first.begin() + static_cast<ptrdiff_t>(sent_a), wire.begin()));
      const std::vector<uint8_t> rest(wire.begin() + static_cast<ptrdiff_t>(sent_a), wire.end());
      if (a->Status() == STATUS_CANCELLED) {
        // A cancelled write reports nothing, whatever it had sent: its bytes are a prefix of it.
        ASSERT_GE(rest.size(), sent_b);
      } else {
        EXPECT_EQ(rest.size(), sent_b) << "round " << round;
      }
      EXPECT_TRUE(std::equal(second.begin(), second.begin() + static_cast<ptrdiff_t>(sent_b),
                             rest.end() - static_cast<ptrdiff_t>(sent_b)));
    }
    EXPECT_EQ(OutQueue(), 0u);
  }

  // Bytes a write that ended with `result` put on the wire: all of them after a success, those it
  // reports after a time-out; after a cancellation 0 here (the caller accounts for the rest).
  static size_t ExpectedOnWire(const platform::IoResult& result, size_t length) {
    if (result.status == STATUS_SUCCESS) {
      EXPECT_EQ(result.information, length);
      return length;
    }
    if (result.status == STATUS_CANCELLED) {
      EXPECT_EQ(result.information, 0u);
      return 0;
    }
    EXPECT_EQ(result.status, STATUS_TIMEOUT);
    EXPECT_LE(result.information, length);
    return result.information;
  }
};

class WriteHoldChaos : public WriteHoldRace {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(WriteHoldChaos, AHoldLiftedAsTheHeldWriteEndsSendsEachByteOnce) {
  system_options_ = ChaosOptions(GetParam());
  Race(GetParam(), 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WriteHoldChaos, ChaosSeeds(1, 24), SeedName);

class WriteHoldRealTime : public WriteHoldRace {};

TEST_P(WriteHoldRealTime, AHoldLiftedAsTheHeldWriteEndsSendsEachByteOnce) {
  system_options_.system.executor = platform::ExecutorKind::kRealTime;
  Race(GetParam(), 12);
}

INSTANTIATE_TEST_SUITE_P(Rounds, WriteHoldRealTime, testing::Range<uint64_t>(1, 2), SeedName);

// ---- SERIAL_EV_TXEMPTY ---------------------------------------------------------------------------

TEST_F(WriteHoldTest, TxEmptyFollowsTheLastChunkOfAWrite) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  Chip().AddFault(Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(4).Delay(100 * kMs));
  const auto write = port_.WriteAsync(Pattern(1000));
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 4; }, 500 * kMs, "last chunk"));
  Elapse(50 * kMs);
  EXPECT_FALSE(wait->Done()) << "the last chunk is still in flight";
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_TXEMPTY);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 1000u);
}

// The end of the write queue raises no second event for the same emptying: a wait issued after
// the first was delivered stays parked.
TEST_F(WriteHoldTest, AWriteRaisesTxEmptyOnce) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
  const auto first = port_.WaitOnMaskAsync();
  ASSERT_EQ(port_.Write(Pattern(40)).status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(host::SerialPort::EventsOf(*first), (ULONG)SERIAL_EV_TXEMPTY);
  Elapse(10 * kMs);
  const auto second = port_.WaitOnMaskAsync();
  Elapse(50 * kMs);
  EXPECT_FALSE(second->Done());
  ASSERT_EQ(port_.Write(Pattern(2)).status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(host::SerialPort::EventsOf(*second), (ULONG)SERIAL_EV_TXEMPTY);
}

TEST_F(WriteHoldTest, AWriteThatDidNotGoOutRaisesNoTxEmpty) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  // Cancelled with its chunk in flight: neither the cancellation nor that chunk's late completion
  // raises the event.
  Chip().AddFault(Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(1).Delay(100 * kMs));
  const auto write = port_.WriteAsync(Pattern(100));
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 1; }, 50 * kMs, "chunk"));
  ASSERT_TRUE(port_.Cancel(write));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_CANCELLED);
  WaitPipeQuiet();
  Elapse(20 * kMs);
  EXPECT_FALSE(wait->Done());

  // The next write that goes out raises it.
  ASSERT_EQ(port_.Write(Pattern(3)).status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_TXEMPTY);
}

TEST_F(WriteHoldTest, WithoutTxEmptyInTheMaskAWriteRaisesNothing) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_BREAK), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  ASSERT_EQ(port_.Write(Pattern(300)).status, STATUS_SUCCESS);
  Elapse(20 * kMs);
  EXPECT_FALSE(wait->Done());
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);  // ends the parked wait empty
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), 0u);
}

// ---- Transmit toggling ---------------------------------------------------------------------------

using WriteToggleTest = PeerWriteTest;

TEST_F(WriteToggleTest, RtsIsUpForTheWritesAndComesDownOnceTheQueueHasDrained) {
  OpenToggling();
  const std::vector<uint8_t> first = Pattern(300);
  const std::vector<uint8_t> second = Pattern(20, 50);
  const auto a = port_.WriteAsync(first);
  const auto b = port_.WriteAsync(second);
  ASSERT_TRUE(WaitDone(a));
  ASSERT_TRUE(WaitDone(b));
  EXPECT_EQ(b->Status(), STATUS_SUCCESS);
  ExpectRtsRaisedThenLowered();
  std::vector<uint8_t> expected;
  expected.reserve(first.size() + second.size());
  expected.insert(expected.end(), first.begin(), first.end());
  expected.insert(expected.end(), second.begin(), second.end());
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == expected.size(); }, 200 * kMs, "bytes at the peer"));
  EXPECT_EQ(peer_.Received(), expected);
}

// A write held by XOFF raised RTS when it was handed over; once it is cancelled and the queue is
// empty, RTS comes down again.
TEST_F(WriteToggleTest, RtsComesDownAfterAHeldWriteIsCancelled) {
  OpenToggling();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto write = port_.WriteAsync(Pattern(50));
  ASSERT_TRUE(WaitFor([&] { return peer_.ChipOutputs().rts; }, 100 * kMs, "RTS up for the write"));
  Elapse(20 * kMs);
  ASSERT_FALSE(write->Done());
  ASSERT_TRUE(port_.Cancel(write));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_CANCELLED);
  ExpectRtsRaisedThenLowered();
  EXPECT_TRUE(BulkOut().empty());
}

}  // namespace
}  // namespace vortcom_test
