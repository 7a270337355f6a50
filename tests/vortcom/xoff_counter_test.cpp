// The XOFF counter as an application sees it: its character goes out through the write queue, in
// order with the writes (behind a write held by CTS flow too); then it counts received bytes and
// ends with success at its count, with STATUS_SERIAL_COUNTER_TIMEOUT at its time-out, with
// STATUS_SERIAL_MORE_WRITES when a write or another counter starts, or cancelled (also by a
// transmit purge); the communication status counts it as one byte until its character has gone.
// Under chaos seeds and on the real-time executor, a counter whose own character comes back on
// the loopback plug races its time-out, a write behind it and its cancellation.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "seeds.h"
#include "vortcom/write_fixture.h"

namespace vortcom_test {
namespace {

constexpr UCHAR kXoff = 0x13;

class XoffCounterTest : public PeerWriteTest {
 protected:
  std::shared_ptr<platform::IoOperation> Counter(ULONG timeout_ms, LONG count) {
    return XoffCounterAsync(port_, timeout_ms, count, kXoff);
  }

  // The counter's character has reached the peer, and the counter left the write queue: it counts.
  void WaitCounting(size_t peer_bytes = 1) {
    ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == peer_bytes; }, 200 * kMs, "XOFF at the peer"));
    EXPECT_EQ(peer_.Received().back(), kXoff);
    EXPECT_EQ(OutQueue(), 0u) << "a counting counter is no longer waiting to be sent";
  }

  // The peer sends `bytes` and the port has them (in its ring: no read is pending).
  void PeerSends(const std::vector<uint8_t>& bytes) {
    const ULONG before = CommStatus().AmountInInQueue;
    peer_.Send(bytes);
    ASSERT_TRUE(WaitFor([&] { return CommStatus().AmountInInQueue == before + bytes.size(); }, 200 * kMs,
                        "bytes at the port"));
  }
};

TEST_F(XoffCounterTest, CompletesWithSuccessAtTheThirdReceivedByte) {
  OpenWithPeer();
  const auto counter = Counter(0, 3);
  WaitCounting();
  EXPECT_EQ(Wire().BulkOutBytes(), std::vector<uint8_t>{kXoff});
  PeerSends({1, 2});
  Elapse(20 * kMs);
  EXPECT_FALSE(counter->Done());
  PeerSends({3});
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_SUCCESS);
  EXPECT_EQ(counter->Information(), 0u);
  // The bytes it counted are the application's, in the ring.
  const platform::IoResult read = port_.Read(3);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(XoffCounterTest, TimesOutWithFewerBytesThanItsCount) {
  OpenWithPeer();
  const auto counter = Counter(50, 3);
  WaitCounting();
  const platform::Time100ns counting_since = Now();
  PeerSends({1, 2});
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_SERIAL_COUNTER_TIMEOUT);
  EXPECT_EQ(counter->Information(), 1u) << "its character was sent";
  EXPECT_LE(Now() - counting_since, 50 * kMs);
}

// Bytes that go straight into a read in service count as well as those stored in the ring.
TEST_F(XoffCounterTest, BytesTakenByAReadInServiceCount) {
  OpenWithPeer();
  const auto counter = Counter(0, 2);
  WaitCounting();
  const auto read = port_.ReadAsync(5);
  Elapse(10 * kMs);
  ASSERT_FALSE(read->Done());
  peer_.Send({1, 2});
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_SUCCESS);
  EXPECT_FALSE(read->Done());
  EXPECT_EQ(CommStatus().AmountInInQueue, 0u) << "the bytes went into the read, not the ring";
  peer_.Send({3, 4, 5});
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Status(), STATUS_SUCCESS);
  EXPECT_EQ(read->Output(), (std::vector<uint8_t>{1, 2, 3, 4, 5}));
}

// The write is held by CTS flow when it arrives: the counter has already ended when the write
// starts, before its first byte goes anywhere.
TEST_F(XoffCounterTest, AWriteEndsACountingCounterBeforeItsFirstByte) {
  OpenWithPeer();
  const auto counter = Counter(0, 10);
  WaitCounting();
  HoldByCts();
  const std::vector<uint8_t> data = Pattern(20);
  const auto write = port_.WriteAsync(data);
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_SERIAL_MORE_WRITES);
  EXPECT_EQ(counter->Information(), 0u);
  EXPECT_FALSE(write->Done());
  EXPECT_EQ(Wire().BulkOutBytes(), std::vector<uint8_t>{kXoff});

  SetCts(true);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  std::vector<uint8_t> expected{kXoff};
  expected.insert(expected.end(), data.begin(), data.end());
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_EQ(OutQueue(), 0u);
}

TEST_F(XoffCounterTest, ASecondCounterEndsTheFirstAndCountsItself) {
  OpenWithPeer();
  const auto first = Counter(0, 5);
  WaitCounting();
  const auto second = Counter(0, 2);
  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(first->Status(), STATUS_SERIAL_MORE_WRITES);
  WaitCounting(2);
  PeerSends({7});
  EXPECT_FALSE(second->Done());
  PeerSends({8});
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
}

// Cancelled while counting it reports nothing and stops counting: a counter after it counts from
// its own start.
TEST_F(XoffCounterTest, CancelledWhileCountingItStopsCounting) {
  OpenWithPeer();
  const auto counter = Counter(0, 2);
  WaitCounting();
  PeerSends({1});
  ASSERT_TRUE(port_.Cancel(counter));
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_CANCELLED);
  EXPECT_EQ(counter->Information(), 0u);
  PeerSends({2, 3});
  EXPECT_EQ(Ext()->XoffCountdown, 0u) << "received bytes no longer count";

  const auto next = Counter(0, 2);
  WaitCounting(2);
  PeerSends({4});
  EXPECT_FALSE(next->Done());
  PeerSends({5});
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->Status(), STATUS_SUCCESS);
}

TEST_F(XoffCounterTest, ATransmitPurgeCancelsACountingCounter) {
  OpenWithPeer();
  const auto counter = Counter(0, 4);
  WaitCounting();
  ASSERT_EQ(port_.Purge(SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_CANCELLED);
  EXPECT_EQ(OutQueue(), 0u);
}

// Behind a write held by CTS the counter waits too, counted as one byte; its character goes out
// after the write, and then it counts.
TEST_F(XoffCounterTest, WaitsBehindAWriteHeldByCts) {
  OpenWithPeer();
  HoldByCts();
  const std::vector<uint8_t> data = Pattern(30);
  const auto write = port_.WriteAsync(data);
  const auto counter = Counter(0, 1);
  Elapse(20 * kMs);
  EXPECT_TRUE(BulkOut().empty());
  EXPECT_EQ(OutQueue(), data.size() + 1);

  SetCts(true);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  std::vector<uint8_t> expected = data;
  expected.push_back(kXoff);
  WaitCounting(expected.size());
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_FALSE(counter->Done());
  PeerSends({9});
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_SUCCESS);
}

// Cancelled while it waits in the write queue it gives its byte back; nothing of it goes out.
TEST_F(XoffCounterTest, CancelledInTheWriteQueueItGivesItsByteBack) {
  OpenWithPeer();
  HoldByCts();
  const auto write = port_.WriteAsync(Pattern(30));
  const auto counter = Counter(0, 1);
  Elapse(10 * kMs);
  ASSERT_EQ(OutQueue(), 31u);
  ASSERT_TRUE(port_.Cancel(counter));
  ASSERT_TRUE(WaitDone(counter));
  EXPECT_EQ(counter->Status(), STATUS_CANCELLED);
  EXPECT_EQ(OutQueue(), 30u);
  ASSERT_TRUE(port_.Cancel(write));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(OutQueue(), 0u);
  EXPECT_TRUE(BulkOut().empty());
}

// ---- A write meeting a counter that another party is completing --------------------------------

using XoffCounterLoopbackTest = WriteTest;

// A counter of 1 on the loopback plug counts its own character when it comes back; the write
// arrives just then, with the counter's completion DPC queued but not run.  The write's start ends
// nothing more (the count came first), and the write waits until the counter has left its slot:
// then it goes out, and a counter behind it finds the slot free and counts.
TEST_F(XoffCounterLoopbackTest, AWriteWaitsForACounterBeingCompletedAndTheNextCounterCounts) {
  OpenPort();
  const auto first = XoffCounterAsync(port_, 0, 1, kXoff);
  ASSERT_TRUE(WaitFor([&] { return Ext()->CurrentXoffRequest != nullptr && Ext()->XoffCountdown == 0; },
                      100 * kMs, "the count reached"));
  const std::vector<uint8_t> data = Pattern(3, 0x40);
  const auto write = port_.WriteAsync(data);
  const auto second = XoffCounterAsync(port_, 0, 1, kXoff);
  EXPECT_FALSE(first->Done());
  EXPECT_TRUE(Ext()->WriteHeld) << "the write went to the pipe while the counter was still in its slot";

  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  std::vector<uint8_t> expected{kXoff};
  expected.insert(expected.end(), data.begin(), data.end());
  expected.push_back(kXoff);
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_EQ(OutQueue(), 0u);
}

// ---- Its ends racing one another -----------------------------------------------------------------

// On the loopback plug a counter of 1 counts its own character when it comes back, a character time
// after it went out.  Each round a counter with a seed-chosen time-out (or none), then, at a
// seed-chosen moment, a write and a second counter behind it (which counts the bytes that come back
// after its own start; a time-out of a second keeps a loaded machine from hanging it), on some
// rounds just after a cancellation of the first.  Each ends once with one of its statuses; the
// write goes out after the first counter's character and before the second's.
class XoffCounterRace : public WriteTest, public testing::WithParamInterface<uint64_t> {
 protected:
  // `second_may_time_out`: on the real-time executor the second counter's own character may come
  // back before a loaded machine has it counting; its time-out ends it then.
  template <typename Pause>
  void Race(uint64_t seed, int rounds, bool second_may_time_out, Pause pause) {
    const std::vector<uint8_t> data = Pattern(3, 0x40);
    for (int round = 0; round < rounds; ++round) {
      const uint64_t r = seed * 131 + static_cast<uint64_t>(round) * 17;
      const size_t before = Wire().BulkOutBytes().size();
      const auto first = XoffCounterAsync(port_, static_cast<ULONG>(r % 4) * 4, 1, kXoff);
      pause(r);
      if (r % 3 == 0) port_.Cancel(first);
      const auto write = port_.WriteAsync(data);
      const auto second = XoffCounterAsync(port_, 1000, 1, kXoff);
      ASSERT_TRUE(WaitDone(first, 5000 * kMs));
      ASSERT_TRUE(WaitDone(write, 5000 * kMs));
      ASSERT_TRUE(WaitDone(second, 5000 * kMs));

      const NTSTATUS s = first->Status();
      EXPECT_TRUE(s == STATUS_SUCCESS || s == STATUS_SERIAL_MORE_WRITES || s == STATUS_SERIAL_COUNTER_TIMEOUT ||
                  s == STATUS_CANCELLED)
          << std::hex << s;
      EXPECT_EQ(write->Status(), STATUS_SUCCESS);
      EXPECT_TRUE(second->Status() == STATUS_SUCCESS ||
                  (second_may_time_out && second->Status() == STATUS_SERIAL_COUNTER_TIMEOUT))
          << std::hex << second->Status();
      std::vector<uint8_t> wire = Wire().BulkOutBytes();
      wire.erase(wire.begin(), wire.begin() + static_cast<ptrdiff_t>(before));
      std::vector<uint8_t> expected{kXoff};
      expected.insert(expected.end(), data.begin(), data.end());
      expected.push_back(kXoff);
      if (s == STATUS_CANCELLED && wire.size() == expected.size() - 1) {
        expected.erase(expected.begin());  // cancelled before its character was sent
      }
      EXPECT_EQ(wire, expected) << "round " << round;
      ASSERT_EQ(port_.Purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
    }
    EXPECT_EQ(OutQueue(), 0u);
    EXPECT_EQ(Ext()->CurrentXoffRequest, nullptr);
  }
};

class XoffCounterChaos : public XoffCounterRace {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(XoffCounterChaos, EachEndComesOnceAndTheWriteKeepsItsPlace) {
  OpenPort(ChaosOptions(GetParam()));
  Race(GetParam(), 8, false, [this](uint64_t r) {
    if (r % 13 != 0) Elapse(static_cast<platform::Time100ns>(r % 13) * kMs);
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, XoffCounterChaos, ChaosSeeds(1, 24), SeedName);

class XoffCounterRealTime : public XoffCounterRace {};

TEST_P(XoffCounterRealTime, EachEndComesOnceAndTheWriteKeepsItsPlace) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  OpenPort(options);
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  Race(GetParam(), 12, true, [](uint64_t r) { std::this_thread::sleep_for(std::chrono::microseconds(r % 400)); });
}

INSTANTIATE_TEST_SUITE_P(Rounds, XoffCounterRealTime, testing::Range<uint64_t>(1, 2), SeedName);

}  // namespace
}  // namespace vortcom_test
