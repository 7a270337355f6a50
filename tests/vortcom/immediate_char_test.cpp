// The immediate character as an application sees it: it goes out at once, ahead of a write held by
// CTS or XOFF flow control and beside a long write in progress; while it is pending the communication status shows it and a second one is refused;
// its time-out is the write time-out of one character (no floor), none without write time-outs; a
// failed transfer ends it with the transfer's status; a late completion of one taken back does not
// end the next; cancelled, it reports nothing; transmit toggling raises RTS for it and lowers it
// after; and its cancellation racing its transfer's completion ends it once, under chaos seeds and
// on the real-time executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "seeds.h"
#include "vortcom/write_fixture.h"

namespace vortcom_test {
namespace {

using chipsim::Fault;

class ImmediateCharTest : public PeerWriteTest {
 protected:
  std::shared_ptr<platform::IoOperation> Immediate(UCHAR byte) { return ImmediateCharAsync(port_, byte); }

  // Nothing pending any more: no immediate character in progress and nothing waiting to be sent.
  void ExpectIdle() {
    const SERIAL_STATUS status = CommStatus();
    EXPECT_FALSE(status.WaitForImmediate);
    EXPECT_EQ(status.AmountInOutQueue, 0u);
  }

  // Once its hold is lifted the held `write` of `data` goes out whole, and the peer has received
  // the immediate `character` first, then the write.
  void ExpectWriteFollows(const std::shared_ptr<platform::IoOperation>& write, UCHAR character,
                          const std::vector<uint8_t>& data) {
    ASSERT_TRUE(WaitDone(write));
    EXPECT_EQ(write->Status(), STATUS_SUCCESS);
    std::vector<uint8_t> expected{character};
    expected.insert(expected.end(), data.begin(), data.end());
    ASSERT_TRUE(
        WaitFor([&] { return peer_.Received().size() == expected.size(); }, 200 * kMs, "bytes at the peer"));
    EXPECT_EQ(peer_.Received(), expected);
    ExpectIdle();
  }
};

TEST_F(ImmediateCharTest, GoesOutAheadOfAWriteHeldByCts) {
  OpenWithPeer();
  HoldByCts();
  const std::vector<uint8_t> data = Pattern(100);
  const auto write = port_.WriteAsync(data);
  Elapse(20 * kMs);
  ASSERT_TRUE(BulkOut().empty());

  const auto immediate = Immediate('Z');
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);
  EXPECT_EQ(immediate->Information(), 0u);
  EXPECT_EQ(Wire().BulkOutBytes(), std::vector<uint8_t>{'Z'}) << "the character alone is on the pipe";
  EXPECT_FALSE(write->Done());
  const SERIAL_STATUS status = CommStatus();
  EXPECT_FALSE(status.WaitForImmediate);
  EXPECT_EQ(status.AmountInOutQueue, data.size()) << "the held write still waits, the character does not";

  // The chip's own CTS flow keeps the character in its FIFO; it leaves the line first once CTS
  // returns, and the write follows it.
  SetCts(true);
  ExpectWriteFollows(write, 'Z', data);
}

// An XOFF holds the writes in the driver, not in the chip: the character leaves the line at once
// while the write waits, and the write follows once XON lets it go.
TEST_F(ImmediateCharTest, GoesOutWhileAnXoffHoldsTheWrites) {
  OpenWithPeer();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Pattern(40);
  const auto write = port_.WriteAsync(data);
  const auto immediate = Immediate('Z');
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == 1; }, 200 * kMs, "the character at the peer"));
  EXPECT_EQ(peer_.Received(), std::vector<uint8_t>{'Z'});
  EXPECT_FALSE(write->Done());
  EXPECT_EQ(OutQueue(), data.size());

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ExpectWriteFollows(write, 'Z', data);
}

// Beside a long write in progress the character gets its own transfer between the write's chunks
// and ends while the write still goes on; the write's bytes stay whole and in order.
TEST_F(ImmediateCharTest, GoesOutBesideALongWriteInProgress) {
  OpenWithPeer();
  const std::vector<uint8_t> data = Pattern(2000);  // about 350 ms on the line
  const auto write = port_.WriteAsync(data);
  Elapse(30 * kMs);
  const auto immediate = Immediate('Z');
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);
  EXPECT_FALSE(write->Done());
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), data.size());

  std::vector<uint8_t> chunks;
  size_t immediates = 0;
  for (const chipsim::WireEntry& e : BulkOut()) {
    if (e.data == std::vector<uint8_t>{'Z'}) {
      ++immediates;
      EXPECT_LT(chunks.size(), data.size()) << "the character waited for the whole write";
    } else {
      chunks.insert(chunks.end(), e.data.begin(), e.data.end());
    }
  }
  EXPECT_EQ(immediates, 1u);
  EXPECT_EQ(chunks, data);
  ExpectIdle();
}

TEST_F(ImmediateCharTest, WhilePendingTheStatusShowsItAndASecondIsRefused) {
  OpenWithPeer();
  Chip().AddFault(LateBulkOut(1, 200 * kMs));
  const auto first = Immediate('A');
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  SERIAL_STATUS status = CommStatus();
  EXPECT_TRUE(status.WaitForImmediate);
  EXPECT_EQ(status.AmountInOutQueue, 1u);

  const uint8_t second[1] = {'B'};
  const platform::IoResult refused = port_.Control(IOCTL_SERIAL_IMMEDIATE_CHAR, second);
  EXPECT_EQ(refused.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(refused.information, 0u);

  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  ExpectIdle();
  // The slot is free again.
  const platform::IoResult third = port_.Control(IOCTL_SERIAL_IMMEDIATE_CHAR, std::vector<uint8_t>{'C'});
  EXPECT_EQ(third.status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), (std::vector<uint8_t>{'A', 'C'}));
  ExpectIdle();
}

struct ImmediateDueCase {
  const char* name;
  ULONG multiplier;
  ULONG constant;
  platform::Time100ns due;  // 0: no time-out
};

class ImmediateCharDue : public ImmediateCharTest, public testing::WithParamInterface<ImmediateDueCase> {};

// The character's transfer is answered a second late: the time-out, when there is one, ends the
// request first.
TEST_P(ImmediateCharDue, TimesOutAfterTheWriteTimeOutOfOneCharacter) {
  const ImmediateDueCase& c = GetParam();
  OpenWithPeer();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(c.multiplier, c.constant)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 1000 * kMs));
  const platform::Time100ns start = Now();
  auto ended_at = std::make_shared<std::atomic<platform::Time100ns>>(0);
  const auto immediate = Immediate('T');
  immediate->OnComplete([this, ended_at](const platform::IoResult&) { ended_at->store(Now()); });
  ASSERT_TRUE(WaitDone(immediate, 2000 * kMs));
  if (c.due == 0) {
    EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);
    EXPECT_GE(ended_at->load() - start, 1000 * kMs) << "no timer: only the transfer's answer ends it";
  } else {
    EXPECT_EQ(immediate->Status(), STATUS_TIMEOUT);
    EXPECT_GE(ended_at->load() - start, c.due);
    EXPECT_LT(ended_at->load() - start, c.due + 5 * kMs);
  }
  EXPECT_EQ(immediate->Information(), 0u);
  ExpectIdle();
}

INSTANTIATE_TEST_SUITE_P(
    Due, ImmediateCharDue,
    testing::Values(ImmediateDueCase{"MultiplierTwoConstantEight", 2, 8, 10 * kMs},
                    ImmediateDueCase{"ConstantOnly", 0, 30, 30 * kMs},
                    ImmediateDueCase{"ShortWithoutTheWritesFloor", 5, 0, 5 * kMs},
                    ImmediateDueCase{"NoWriteTimeOuts", 0, 0, 0}),
    [](const testing::TestParamInfo<ImmediateDueCase>& info) { return std::string(info.param.name); });

// A character taken back by its time-out still has its transfer on the pipe; when that transfer
// completes it must not end the next immediate character, whose own transfer is still in flight.
TEST_F(ImmediateCharTest, ALateCompletionOfOneTimedOutDoesNotEndTheNext) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 10)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 100 * kMs));
  const auto first = Immediate('1');
  ASSERT_TRUE(WaitDone(first));
  ASSERT_EQ(first->Status(), STATUS_TIMEOUT);

  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 0)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 300 * kMs));
  const auto second = Immediate('2');
  // The first transfer answers about 100 ms after it was sent.
  ASSERT_TRUE(WaitFor([&] { return !BulkOut().empty() && BulkOut().front().completed.has_value(); }, 500 * kMs,
                      "the first transfer's answer"));
  Elapse(20 * kMs);
  EXPECT_FALSE(second->Done()) << "ended by the completion of the character before it";
  EXPECT_TRUE(CommStatus().WaitForImmediate);
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), (std::vector<uint8_t>{'1', '2'}));
  ExpectIdle();
}

// A transfer that fails ends the request at once with its status: nothing went out, and without
// write time-outs nothing else would end it.
TEST_F(ImmediateCharTest, AFailedTransferEndsItWithTheTransfersStatus) {
  OpenWithPeer();
  Chip().AddFault(Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(1).Fail());
  const auto failed = Immediate('F');
  ASSERT_TRUE(WaitDone(failed));
  EXPECT_EQ(failed->Status(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failed->Information(), 0u);
  ExpectIdle();
  const auto next = Immediate('N');
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->Status(), STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), std::vector<uint8_t>{'N'});
}

TEST_F(ImmediateCharTest, CancelledWithItsTransferInFlightItReportsNothing) {
  OpenWithPeer();
  Chip().AddFault(LateBulkOut(1, 200 * kMs));
  const auto immediate = Immediate('X');
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 1; }, 50 * kMs, "transfer"));
  ASSERT_TRUE(port_.Cancel(immediate));
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_CANCELLED);
  EXPECT_EQ(immediate->Information(), 0u);
  ExpectIdle();
  // Its transfer's late answer changes nothing; the next character goes out.
  WaitPipeQuiet();
  const auto next = Immediate('Y');
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->Status(), STATUS_SUCCESS);
  ExpectIdle();
}

// Close cancels a pending immediate character like any other request of the handle.
TEST_F(ImmediateCharTest, ClosingThePortEndsAPendingCharacter) {
  OpenWithPeer();
  Chip().AddFault(LateBulkOut(1, 500 * kMs));
  const auto immediate = Immediate('Q');
  Elapse(10 * kMs);
  ASSERT_FALSE(immediate->Done());
  EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(immediate->Done());
  EXPECT_EQ(immediate->Status(), STATUS_CANCELLED);
}

TEST_F(ImmediateCharTest, TransmitTogglingRaisesRtsForItAndLowersItAfter) {
  OpenToggling();
  const auto immediate = Immediate('R');
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);
  ExpectRtsRaisedThenLowered();
  ASSERT_TRUE(WaitFor([&] { return peer_.Received().size() == 1; }, 200 * kMs, "the character at the peer"));
  EXPECT_EQ(peer_.Received(), std::vector<uint8_t>{'R'});
  // It left the line while RTS was up.
  bool up_at_arrival = false;
  const platform::Time100ns arrival = peer_.Arrivals().front().when;
  for (const chipsim::ScriptedPeer::LineEvent& e : peer_.LineEvents()) {
    if (e.when <= arrival) up_at_arrival = e.lines.rts;
  }
  EXPECT_TRUE(up_at_arrival);
}

TEST_F(ImmediateCharTest, TxEmptyFollowsTheCharacterWhenNoWriteIsOnItsWay) {
  OpenWithPeer();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  const auto immediate = Immediate('E');
  ASSERT_TRUE(WaitDone(immediate));
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_TXEMPTY);
}

// ---- Its cancellation racing its transfer's completion ------------------------------------------

// Each round sends one character, a new value each, and cancels it at a moment the seed picks:
// before its transfer is answered, as the answer's DPC is queued, or after it ended.  Each ends
// once, with success or cancellation and nothing reported; what reached the chip is, in order, a
// subsequence of the values sent that holds every value that succeeded.
class ImmediateCancelRace : public ImmediateCharTest, public testing::WithParamInterface<uint64_t> {
 protected:
  template <typename Pause>
  void Race(uint64_t seed, int rounds, Pause pause) {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> succeeded;
    for (int round = 0; round < rounds; ++round) {
      const uint64_t r = seed * 131 + static_cast<uint64_t>(round) * 17;
      if (r % 3 == 0) Chip().AddFault(LateBulkOut(1, static_cast<platform::Time100ns>(1 + r % 3) * kMs));
      const UCHAR value = static_cast<UCHAR>(round);
      const auto immediate = Immediate(value);
      sent.push_back(value);
      pause(r);
      port_.Cancel(immediate);
      ASSERT_TRUE(WaitDone(immediate, 5000 * kMs));
      ASSERT_TRUE(immediate->Status() == STATUS_SUCCESS || immediate->Status() == STATUS_CANCELLED)
          << std::hex << immediate->Status();
      EXPECT_EQ(immediate->Information(), 0u);
      if (immediate->Status() == STATUS_SUCCESS) succeeded.push_back(value);
      Chip().ClearFaults();
    }
    WaitPipeQuiet();
    const std::vector<uint8_t> wire = Wire().BulkOutBytes();
    EXPECT_TRUE(IsSubsequence(sent, wire)) << "a character out of order or twice";
    EXPECT_TRUE(IsSubsequence(wire, succeeded)) << "a character reported sent is not on the wire";
    ExpectIdle();
  }
};

class ImmediateCancelChaos : public ImmediateCancelRace {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(ImmediateCancelChaos, ACancelRacingTheCompletionEndsTheCharacterOnce) {
  system_options_ = ChaosOptions(GetParam());
  OpenWithPeer();
  Race(GetParam(), 8, [this](uint64_t r) {
    if (r % 4 != 0) Elapse(static_cast<platform::Time100ns>(r % 4) * kMs);
  });
}

INSTANTIATE_TEST_SUITE_P(Seeds, ImmediateCancelChaos, ChaosSeeds(1, 24), SeedName);

class ImmediateCancelRealTime : public ImmediateCancelRace {};

TEST_P(ImmediateCancelRealTime, ACancelRacingTheCompletionEndsTheCharacterOnce) {
  system_options_.system.executor = platform::ExecutorKind::kRealTime;
  OpenWithPeer();
  Race(GetParam(), 20, [](uint64_t r) { std::this_thread::sleep_for(std::chrono::microseconds(r % 300)); });
}

INSTANTIATE_TEST_SUITE_P(Rounds, ImmediateCancelRealTime, testing::Range<uint64_t>(1, 2), SeedName);

}  // namespace
}  // namespace vortcom_test
