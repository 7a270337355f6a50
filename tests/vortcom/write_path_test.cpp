// Writes as an application sees them, and what reaches the chip: a write goes to the bulk-out pipe
// in chunks of at most BulkOutChunkLimit bytes with one chunk in flight at a time, writes are
// served in order, and a write cancelled while a chunk is in flight ends with STATUS_CANCELLED
// without the late completion of that chunk moving anything on.  Races of cancellation against
// the chunks' completions run under chaos seeds and on the real-time executor.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "seeds.h"
#include "vortcom/write_fixture.h"

namespace vortcom_test {
namespace {

using chipsim::WireEntry;

class WritePathTest : public WriteTest {
 protected:
  // No bulk-out transfer among transfers [first, last) was submitted before the one before it had
  // completed.  (A write that follows a cancelled one may start while the cancelled one's chunk is
  // still on the pipe: the range is one write's chunks then.)
  void ExpectOneChunkInFlight(size_t first = 0, size_t last = SIZE_MAX) {
    const std::vector<WireEntry> out = BulkOut();
    for (size_t i = first + 1; i < std::min(last, out.size()); ++i) {
      ASSERT_TRUE(out[i - 1].completed.has_value()) << "transfer " << i - 1 << " still pending behind " << i;
      EXPECT_GE(out[i].submitted, *out[i - 1].completed) << "transfers " << i - 1 << " and " << i << " overlap";
    }
  }
};

TEST_F(WritePathTest, AThousandByteWriteGoesOutAsChunksOfTheLimitOneAtATime) {
  OpenPort();
  const std::vector<uint8_t> data = Pattern(1000);
  const platform::IoResult result = port_.Write(data);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 1000u);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256, 256, 232}));
  EXPECT_EQ(Wire().BulkOutBytes(), data);
  ExpectOneChunkInFlight();
}

struct ChunkCase {
  const char* name;
  int generation;
  ULONG baud;
  int system_size;  // the receive ring: 128 bytes (0), 1024 (1) or 4096 (2)
  size_t chunk;
};

class WriteChunkLimit : public WritePathTest, public testing::WithParamInterface<ChunkCase> {};

// The chunk limit follows the chip generation and the rate, and a chunk never outgrows the ring.
TEST_P(WriteChunkLimit, ChunksAreAsLargeAsTheGenerationRateAndRingAllow) {
  const ChunkCase& c = GetParam();
  BootOptions options;
  options.chip.generation = c.generation;
  options.system.system_size = c.system_size;
  OpenUnpaced(options);
  ASSERT_EQ(port_.SetBaudRate(c.baud), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Pattern(9000);
  const platform::IoResult result = port_.Write(data);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, data.size());
  std::vector<size_t> expected(data.size() / c.chunk, c.chunk);
  if (data.size() % c.chunk != 0) expected.push_back(data.size() % c.chunk);
  EXPECT_EQ(ChunkSizes(), expected);
  EXPECT_EQ(Wire().BulkOutBytes(), data);
  ExpectOneChunkInFlight();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WriteChunkLimit,
    testing::Values(ChunkCase{"Generation1At115200", 1, 115200, 2, 256},
                    ChunkCase{"Generation2At57600", 2, 57600, 2, 256},
                    ChunkCase{"Generation2At115200", 2, 115200, 2, 4096},
                    ChunkCase{"Generation3At230400", 3, 230400, 2, 4096},
                    ChunkCase{"Generation2At115200WithAMediumRing", 2, 115200, 1, 1024},
                    ChunkCase{"Generation1At9600WithASmallRing", 1, 9600, 0, 128}),
    [](const testing::TestParamInfo<ChunkCase>& info) { return std::string(info.param.name); });

TEST_F(WritePathTest, WritesAreServedInOrderOneAfterTheOther) {
  OpenPort();
  const std::vector<uint8_t> first = Pattern(300, 0);
  const std::vector<uint8_t> second = Pattern(20, 100);
  const std::vector<uint8_t> third = Pattern(1, 200);
  const auto a = port_.WriteAsync(first);
  const auto b = port_.WriteAsync(second);
  const auto c = port_.WriteAsync(third);
  for (const auto& op : {a, b, c}) ASSERT_TRUE(WaitDone(op, 10000 * kMs));
  EXPECT_EQ(a->Result().status, STATUS_SUCCESS);
  EXPECT_EQ(a->Information(), first.size());
  EXPECT_EQ(b->Information(), second.size());
  EXPECT_EQ(c->Information(), third.size());

  std::vector<uint8_t> expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  expected.insert(expected.end(), third.begin(), third.end());
  EXPECT_EQ(Wire().BulkOutBytes(), expected);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 44, 20, 1}));
  ExpectOneChunkInFlight();
}

TEST_F(WritePathTest, AWriteWhoseChunkFailsWaitsForCancellationAndTheNextWriteGoesOut) {
  BootOptions options;
  options.faults.push_back(chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(2).Fail());
  OpenPort(options);
  const std::vector<uint8_t> data = Pattern(600);
  const auto write = port_.WriteAsync(data);
  Elapse(3000 * kMs);
  ASSERT_FALSE(write->Done()) << "a write whose chunk failed is not finished";
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256}));
  ASSERT_TRUE(port_.Cancel(write));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_CANCELLED);
  EXPECT_EQ(write->Information(), 0u);

  const platform::IoResult next = port_.Write(Pattern(5, 50));
  EXPECT_EQ(next.status, STATUS_SUCCESS);
  EXPECT_EQ(next.information, 5u);
  EXPECT_EQ(ChunkSizes(), (std::vector<size_t>{256, 256, 5}));
}

// ---- Sleep ---------------------------------------------------------------------------------------

// A write in service when the system sleeps: one that had moved data completes with what it sent
// (the chunk in flight counted), one that had not (held by XOFF) goes back to its queue and is
// sent whole after resume; no byte goes out twice.
TEST_F(WritePathTest, SleepEndsAWriteThatMovedDataAndRequeuesOneThatDidNot) {
  BootOptions options;
  options.faults.push_back(chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(2).Delay(20 * kMs));
  OpenUnpaced(options);
  const std::vector<uint8_t> data = Pattern(1000);
  const auto moving = port_.WriteAsync(data);
  ASSERT_TRUE(WaitFor([&] { return BulkOut().size() == 2; }, 10 * kMs, "second chunk"));
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(moving));
  EXPECT_EQ(moving->Status(), STATUS_SUCCESS);
  EXPECT_EQ(moving->Information(), 512u);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(BytesBeforeMarker(0), Pattern(512));

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const size_t before = Wire().BulkOutBytes().size();
  const auto held = port_.WriteAsync(Pattern(30, 3));
  Elapse(10 * kMs);
  ASSERT_FALSE(held->Done());
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  // The chip lost its state in the sleep, the port its XOFF hold with the reprogramming or not:
  // release it either way.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(held));
  EXPECT_EQ(held->Status(), STATUS_SUCCESS);
  EXPECT_EQ(held->Information(), 30u);
  EXPECT_EQ(BytesBeforeMarker(before), Pattern(30, 3));
  EXPECT_EQ(OutQueue(), 0u);
}

// ---- Races -------------------------------------------------------------------------------------

// What must hold when a write of `data` ended with `result` and its chunks were `out`: a success
// reports every byte and all of them reached the chip; a cancellation reports none; what reached
// the chip is a prefix of the write, in chunks of at most 256 bytes.
void ExpectWriteOutcome(const platform::IoResult& result, const std::vector<uint8_t>& data,
                        const std::vector<uint8_t>& wire_bytes) {
  ASSERT_LE(wire_bytes.size(), data.size());
  EXPECT_TRUE(std::equal(wire_bytes.begin(), wire_bytes.end(), data.begin())) << "bytes out of order or twice";
  if (result.status == STATUS_SUCCESS) {
    EXPECT_EQ(result.information, data.size());
    EXPECT_EQ(wire_bytes.size(), data.size());
  } else {
    EXPECT_EQ(result.status, STATUS_CANCELLED);
    EXPECT_EQ(result.information, 0u);
  }
}

class WriteCancelChaos : public WritePathTest, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

// A 1000-byte write cancelled at a moment the seed picks (before its first chunk, with a chunk in
// flight, just as the last one completes, or after it ended), a write queued behind it, and the
// executor reordering what it may.
TEST_P(WriteCancelChaos, ACancelAtAnyMomentEndsTheWriteOnceAndTheNextWriteFollows) {
  OpenPort(ChaosOptions(GetParam()));
  const std::vector<uint8_t> data = Pattern(1000);
  const std::vector<uint8_t> next = Pattern(30, 77);
  const auto write = port_.WriteAsync(data);
  const auto queued = port_.WriteAsync(next);
  // The whole write takes about 8.3 s on the line at the start-up rate.
  Elapse(static_cast<platform::Time100ns>((GetParam() * 7919) % 9000) * kMs);
  port_.Cancel(write);
  ASSERT_TRUE(WaitDone(write, 10000 * kMs));
  ASSERT_TRUE(WaitDone(queued, 20000 * kMs));
  EXPECT_EQ(queued->Status(), STATUS_SUCCESS);
  EXPECT_EQ(queued->Information(), next.size());

  const std::vector<uint8_t> wire = Wire().BulkOutBytes();
  ASSERT_GE(wire.size(), next.size());
  EXPECT_TRUE(std::equal(next.begin(), next.end(), wire.end() - static_cast<ptrdiff_t>(next.size())));
  ExpectWriteOutcome(write->Result(), data,
                     std::vector<uint8_t>(wire.begin(), wire.end() - static_cast<ptrdiff_t>(next.size())));
  ExpectOneChunkInFlight(0, BulkOut().size() - 1);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WriteCancelChaos, ChaosSeeds(1, 24), SeedName);

// On the real-time executor with an unpaced chip the chunks complete as fast as the threads run,
// so the cancellation meets them at every stage.
class WriteCancelRealTime : public WritePathTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(WriteCancelRealTime, ACancelRacingTheChunksEndsEachWriteOnce) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  options.chip.unpaced = true;
  OpenPort(options);
  const std::vector<uint8_t> data = Pattern(20000);
  size_t expected_wire = 0;
  for (int round = 0; round < 16; ++round) {
    const size_t wire_before = Wire().BulkOutBytes().size();
    const size_t transfers_before = BulkOut().size();
    const auto write = port_.WriteAsync(data);
    std::this_thread::sleep_for(std::chrono::microseconds((GetParam() * 37 + round * 101) % 400));
    port_.Cancel(write);
    ASSERT_TRUE(WaitDone(write, 10000 * kMs));
    ExpectWriteOutcome(write->Result(), data, BytesBeforeMarker(wire_before));
    ExpectOneChunkInFlight(transfers_before, BulkOut().size() - 1);
    expected_wire = Wire().BulkOutBytes().size();
  }
  // Nothing more arrives after the last marker.
  Elapse(50 * kMs);
  EXPECT_EQ(Wire().BulkOutBytes().size(), expected_wire);
}

INSTANTIATE_TEST_SUITE_P(Rounds, WriteCancelRealTime, testing::Range<uint64_t>(1, 2), SeedName);

}  // namespace
}  // namespace vortcom_test
