// The total write time-out as an application sees it: its length from the write time-outs (n x
// multiplier + constant milliseconds, at least 10 ms when that total is 20 ms or less), what a
// timed-out write reports (the bytes sent, counting a chunk in flight as sent), the communication
// status's count of unsent bytes as a write proceeds, and the race of a write's last chunk
// completing while its time-out fires, under chaos seeds and on the real-time executor.
//
// The chip's far end paces the bulk-out pipe: a late-answer fault keeps a chunk in flight as long
// as a test needs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "seeds.h"
#include "vortcom/write_fixture.h"

namespace vortcom_test {
namespace {

using chipsim::Fault;

class WriteTimeoutTest : public WriteTest {
 protected:
  // Sends `data` and returns the operation; `ended_at` gets the virtual time it completed at.
  std::shared_ptr<platform::IoOperation> TimedWrite(const std::vector<uint8_t>& data) {
    auto op = port_.WriteAsync(data);
    op->OnComplete([this](const platform::IoResult&) { ended_at_->store(Now()); });
    return op;
  }

  std::shared_ptr<std::atomic<platform::Time100ns>> ended_at_ = std::make_shared<std::atomic<platform::Time100ns>>(0);
};

struct DueCase {
  const char* name;
  ULONG multiplier;
  ULONG constant;
  size_t length;
  platform::Time100ns due;
};

class WriteTimeoutDue : public WriteTimeoutTest, public testing::WithParamInterface<DueCase> {};

// The write's only chunk stays in flight for a second; the time-out ends it first and counts the
// chunk as sent.
TEST_P(WriteTimeoutDue, TheTimeOutEndsAWriteWhoseChunkIsInFlightAfterItsDueTime) {
  const DueCase& c = GetParam();
  OpenUnpaced();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(c.multiplier, c.constant)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 1000 * kMs));
  const platform::Time100ns start = Now();
  const auto write = TimedWrite(Pattern(c.length));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_TIMEOUT);
  EXPECT_EQ(write->Information(), std::min<size_t>(c.length, 256));
  const platform::Time100ns took = ended_at_->load() - start;
  EXPECT_GE(took, c.due);
  EXPECT_LE(took, c.due + 1 * kMs);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteTimeoutDue,
    testing::Values(DueCase{"Constant5TakesTheFloorOf10", 0, 5, 1000, 10 * kMs},
                    DueCase{"Constant20TakesTheFloorOf10", 0, 20, 100, 10 * kMs},
                    DueCase{"Constant21", 0, 21, 100, 21 * kMs}, DueCase{"Constant25", 0, 25, 1000, 25 * kMs},
                    DueCase{"Multiplier1With30Bytes", 1, 0, 30, 30 * kMs},
                    DueCase{"Multiplier2Constant8With1Byte", 2, 8, 1, 10 * kMs},
                    DueCase{"Multiplier3Constant5With10Bytes", 3, 5, 10, 35 * kMs}),
    [](const testing::TestParamInfo<DueCase>& info) { return std::string(info.param.name); });

// How a write is ended while its second chunk is in flight, and what it then reports.
struct MidwayCase {
  const char* name;
  bool by_cancel;  // else by its total time-out
  NTSTATUS status;
  ULONG_PTR information;
};

class WriteEndedMidway : public WriteTimeoutTest, public testing::WithParamInterface<MidwayCase> {};

// A 1000-byte write whose first chunk is confirmed and whose second stays in flight for a second:
// a time-out counts the chunk in flight as sent (512), a cancellation reports nothing.  The next
// write goes out while the late chunk is still on the pipe, and that chunk's completion moves
// nothing of the ended write on.
TEST_P(WriteEndedMidway, TheWriteReportsItsChunksAndTheLateChunkMovesNothing) {
  const MidwayCase& c = GetParam();
  OpenUnpaced();
  if (!c.by_cancel) {
    ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 50)), STATUS_SUCCESS);
  }
  Chip().AddFault(LateBulkOut(2, 1000 * kMs));
  const auto write = port_.WriteAsync(Pattern(1000));
  const auto next = port_.WriteAsync(Pattern(10, 9));
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 2; }, 10 * kMs, "second chunk"));
  EXPECT_EQ(OutQueue(), 744u + 10u);
  if (c.by_cancel) {
    ASSERT_TRUE(port_.Cancel(write));
  }
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), c.status);
  EXPECT_EQ(write->Information(), c.information);

  ASSERT_TRUE(WaitDone(next, 5000 * kMs));
  EXPECT_EQ(next->Status(), STATUS_SUCCESS);
  EXPECT_EQ(next->Information(), 10u);
  EXPECT_TRUE(BulkOutPending()) << "the next write did not wait for the late chunk";
  WaitPipeQuiet();
  Elapse(100 * kMs);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256, 10}));
  std::vector<uint8_t> expected = Pattern(512);
  const std::vector<uint8_t> tail = Pattern(10, 9);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_EQ(OutQueue(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, WriteEndedMidway,
                         testing::Values(MidwayCase{"ByItsTimeOut", false, STATUS_TIMEOUT, 512},
                                         MidwayCase{"ByCancellation", true, STATUS_CANCELLED, 0}),
                         [](const testing::TestParamInfo<MidwayCase>& info) { return std::string(info.param.name); });

// A chunk the chip fails was not sent: the write waits for its time-out, which reports only the
// confirmed chunks, and sends nothing more of it.
TEST_F(WriteTimeoutTest, ATimeOutAfterAFailedChunkReportsOnlyTheConfirmedChunks) {
  OpenUnpaced();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 50)), STATUS_SUCCESS);
  Chip().AddFault(Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(2).Fail());
  const auto write = port_.WriteAsync(Pattern(1000));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_TIMEOUT);
  EXPECT_EQ(write->Information(), 256u);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256}));
  EXPECT_EQ(Wire().BulkOutBytes(), Pattern(256));
  EXPECT_EQ(OutQueue(), 0u);
}

// A total whose 100-ns count does not fit the due time (here about 1.3e15 ms) is held at a very
// long time-out instead of wrapping into a due time that has passed already.
TEST_F(WriteTimeoutTest, AnEnormousTotalTimeOutDoesNotEndTheWriteEarly) {
  OpenUnpaced();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0xFFFFFFFF, 0xFFFFFFFF)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 100 * kMs));
  const std::vector<uint8_t> data = Pattern(300000);
  const auto write = port_.WriteAsync(data);
  ASSERT_TRUE(WaitDone(write, 5000 * kMs));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), data.size());
}

TEST_F(WriteTimeoutTest, WithoutWriteTimeOutsNoTimerEndsTheWrite) {
  OpenUnpaced();
  ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 0)), STATUS_SUCCESS);
  Chip().AddFault(LateBulkOut(1, 500 * kMs));
  const platform::Time100ns start = Now();
  const auto write = TimedWrite(Pattern(100));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 100u);
  EXPECT_GE(ended_at_->load() - start, 500 * kMs);
}

TEST_F(WriteTimeoutTest, TheCommunicationStatusCountsWhatIsNotSentYet) {
  OpenUnpaced();
  Chip().AddFault(LateBulkOut(2, 100 * kMs));
  const auto write = port_.WriteAsync(Pattern(1000));
  const auto queued = port_.WriteAsync(Pattern(10));
  // The first chunk is confirmed, the second in flight: 744 bytes of the first write and the
  // queued ten are not sent.
  ASSERT_TRUE(WaitFor([&] { return ChunkSizes().size() == 2; }, 50 * kMs, "second chunk"));
  EXPECT_EQ(OutQueue(), 754u);
  ASSERT_TRUE(WaitDone(write));
  ASSERT_TRUE(WaitDone(queued));
  EXPECT_EQ(queued->Information(), 10u);
  EXPECT_EQ(OutQueue(), 0u);

  // A cancelled write and a write cancelled while it waits in the queue give their bytes back.
  Chip().AddFault(LateBulkOut(1, 1000 * kMs));
  const auto stuck = port_.WriteAsync(Pattern(300));
  const auto waiting = port_.WriteAsync(Pattern(40));
  ASSERT_TRUE(WaitFor([&] { return ChunkSizes().size() == 6; }, 50 * kMs, "stuck chunk"));
  EXPECT_EQ(OutQueue(), 300u + 40u);
  ASSERT_TRUE(port_.Cancel(waiting));
  ASSERT_TRUE(WaitDone(waiting));
  EXPECT_EQ(waiting->Status(), STATUS_CANCELLED);
  EXPECT_EQ(OutQueue(), 300u);
  ASSERT_TRUE(port_.Cancel(stuck));
  ASSERT_TRUE(WaitDone(stuck));
  EXPECT_EQ(stuck->Status(), STATUS_CANCELLED);
  EXPECT_EQ(OutQueue(), 0u);
}

// ---- The last chunk's completion racing the time-out --------------------------------------------

// A write's outcome fits what reached the chip: a success reports every byte, a time-out the
// chunks it had sent (the one in flight included), and exactly those bytes reached the chip.
void ExpectTimedOutcome(const platform::IoResult& result, const std::vector<uint8_t>& data,
                        const std::vector<uint8_t>& wire_bytes) {
  ASSERT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_TIMEOUT) << std::hex << result.status;
  if (result.status == STATUS_SUCCESS) {
    EXPECT_EQ(result.information, data.size());
  }
  EXPECT_EQ(wire_bytes.size(), result.information) << "the reported count is what reached the chip";
  ASSERT_LE(wire_bytes.size(), data.size());
  EXPECT_TRUE(std::equal(wire_bytes.begin(), wire_bytes.end(), data.begin()));
}

// Every chunk answered late by a seed-chosen 1 to 6 ms and a time-out of 10 to 25 ms: the timer
// fires before, during or after the last chunk's completion and its completion DPC.
class WriteTimeoutRace : public WriteTimeoutTest, public testing::WithParamInterface<uint64_t> {
 protected:
  // One write per round under a time-out racing its chunks; a one-byte marker after it (no
  // time-out then) shows that the chip got exactly what the write reported.
  void Race(uint64_t seed, int rounds) {
    const std::vector<uint8_t> data = Pattern(1000);
    for (int round = 0; round < rounds; ++round) {
      const uint64_t r = seed * 31 + static_cast<uint64_t>(round) * 7;
      ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, static_cast<ULONG>(10 + r % 16))), STATUS_SUCCESS);
      Chip().AddFault(LateBulkOut(1, static_cast<platform::Time100ns>(1 + r % 6) * kMs, 0));
      const size_t before = Wire().BulkOutBytes().size();
      const auto write = port_.WriteAsync(data);
      ASSERT_TRUE(WaitDone(write, 5000 * kMs));
      Chip().ClearFaults();
      ASSERT_EQ(port_.SetTimeouts(WriteTimeouts(0, 0)), STATUS_SUCCESS);
      ExpectTimedOutcome(write->Result(), data, BytesBeforeMarker(before));
    }
    EXPECT_EQ(OutQueue(), 0u);
  }
};

class WriteTimeoutChaos : public WriteTimeoutRace {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(WriteTimeoutChaos, AWriteEndsOnceWhetherItsLastChunkOrItsTimeOutComesFirst) {
  OpenUnpaced(ChaosOptions(GetParam()));
  Race(GetParam(), 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WriteTimeoutChaos, ChaosSeeds(1, 24), SeedName);

// The real-time executor is not replayable by seed; the seed still picks the delays and time-outs.
class WriteTimeoutRealTime : public WriteTimeoutRace {};

TEST_P(WriteTimeoutRealTime, AWriteEndsOnceWhetherItsLastChunkOrItsTimeOutComesFirst) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  OpenUnpaced(options);
  Race(GetParam(), 12);
}

INSTANTIATE_TEST_SUITE_P(Rounds, WriteTimeoutRealTime, testing::Range<uint64_t>(1, 2), SeedName);

}  // namespace
}  // namespace vortcom_test
