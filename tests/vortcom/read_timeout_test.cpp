// Read time-outs as an application sees them, one row of the read time-out table per case: the
// time-outs set, bytes already in the ring, bytes the peer sends at given times after the read was
// issued, and when (on the simulation's clock) and how the read completes.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "vortcom/receive_fixture.h"

namespace vortcom_test {
namespace {

constexpr ULONG kMax = MAXULONG;

struct Arrival {
  int at_ms;
  size_t count;
};

struct TimeoutRow {
  std::string name;
  ULONG interval, multiplier, constant;
  size_t length;
  size_t preload;  // bytes in the ring before the read
  std::vector<Arrival> arrivals;
  NTSTATUS status;
  size_t information;
  int done_from_ms, done_by_ms;  // completion window after the read was issued
};

void PrintTo(const TimeoutRow& row, std::ostream* os) { *os << row.name; }

class ReadTimeoutTable : public ReceiveTest, public testing::WithParamInterface<TimeoutRow> {};

TEST_P(ReadTimeoutTable, TheReadCompletesAsTheTableSays) {
  const TimeoutRow& row = GetParam();
  OpenReceiving();
  const std::vector<uint8_t> stream = Sequence(64, 0x30);
  size_t sent = 0;
  Receive(std::vector<uint8_t>(stream.begin(), stream.begin() + row.preload));
  sent = row.preload;
  SetReadTimeouts(row.interval, row.multiplier, row.constant);

  platform::Executor& exec = executor();
  const platform::Time100ns start = exec.Now();
  for (const Arrival& arrival : row.arrivals) {
    std::vector<uint8_t> bytes(stream.begin() + sent, stream.begin() + sent + arrival.count);
    sent += arrival.count;
    exec.ScheduleAt(start + arrival.at_ms * kMs, [this, bytes] { peer_.Send(bytes); }, "peer sends");
  }
  auto done_at = std::make_shared<platform::Time100ns>(-1);
  auto read = port_.ReadAsync(row.length);
  read->OnComplete([done_at, &exec](const platform::IoResult&) { *done_at = exec.Now(); });

  ASSERT_TRUE(WaitDone(read, 3000 * kMs)) << "the read never completed";
  EXPECT_EQ(read->Status(), row.status);
  EXPECT_EQ(read->Information(), row.information);
  EXPECT_EQ(read->Output(), std::vector<uint8_t>(stream.begin(), stream.begin() + row.information))
      << "the read returns the oldest bytes, in order";
  const platform::Time100ns elapsed = *done_at - start;
  EXPECT_GE(elapsed, row.done_from_ms * kMs) << "completed early";
  EXPECT_LE(elapsed, row.done_by_ms * kMs) << "completed late";
  // Whatever the read did not take stays in the ring, and what comes after it goes there.
  int last_ms = 0;
  for (const Arrival& arrival : row.arrivals) last_ms = std::max(last_ms, arrival.at_ms);
  const platform::Time100ns settled = start + (last_ms + 5) * kMs;
  Elapse(std::max<platform::Time100ns>(settled - exec.Now(), 5 * kMs));
  EXPECT_EQ(InQueue(), sent - row.information);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadTimeoutTable,
    testing::Values(
        // MAXULONG, 0, 0: at once with what the ring holds, possibly nothing.
        TimeoutRow{"ImmediateWithData", kMax, 0, 0, 10, 5, {}, STATUS_SUCCESS, 5, 0, 0},
        TimeoutRow{"ImmediateEmpty", kMax, 0, 0, 10, 0, {}, STATUS_SUCCESS, 0, 0, 0},
        // MAXULONG, MAXULONG, constant: at once with what is there, else one byte or the constant.
        TimeoutRow{"OneByteAtOnce", kMax, kMax, 100, 10, 2, {}, STATUS_SUCCESS, 2, 0, 0},
        TimeoutRow{"OneByteWhenItComes", kMax, kMax, 100, 10, 0, {{30, 3}}, STATUS_SUCCESS, 1, 30, 33},
        TimeoutRow{"OneByteTimesOut", kMax, kMax, 100, 10, 0, {}, STATUS_TIMEOUT, 0, 100, 102},
        // MAXULONG, multiplier, constant: at once with what is there, else full or the total time.
        TimeoutRow{"FirstDataAtOnce", kMax, 10, 100, 5, 2, {}, STATUS_SUCCESS, 2, 0, 0},
        TimeoutRow{"FirstDataThenTotal", kMax, 10, 100, 5, 0, {{20, 3}}, STATUS_TIMEOUT, 3, 150, 152},
        TimeoutRow{"FirstDataFilled", kMax, 10, 100, 5, 0, {{20, 3}, {40, 2}}, STATUS_SUCCESS, 5, 40, 43},
        // MAXULONG, any, MAXULONG and 0, 0, 0: no timers, the read waits until it is full.
        TimeoutRow{"NoTimersConstantMax", kMax, 10, kMax, 5, 0, {{20, 3}, {1000, 2}}, STATUS_SUCCESS, 5, 1000,
                   1003},
        TimeoutRow{"NoTimersAllZero", 0, 0, 0, 5, 1, {{20, 2}, {1000, 2}}, STATUS_SUCCESS, 5, 1000, 1003},
        // 0, multiplier/constant: the total timer only; bytes in the read are returned.
        TimeoutRow{"TotalOnly", 0, 10, 100, 5, 0, {{20, 3}}, STATUS_TIMEOUT, 3, 150, 152},
        TimeoutRow{"TotalThenRing", 0, 10, 100, 5, 0, {{20, 3}, {200, 2}}, STATUS_TIMEOUT, 3, 150, 152},
        TimeoutRow{"TotalOnlyNothing", 0, 0, 40, 5, 0, {}, STATUS_TIMEOUT, 0, 40, 42},
        // interval, 0, 0: the interval starts with the first byte.
        TimeoutRow{"IntervalFromFirstByte", 50, 0, 0, 5, 0, {{500, 2}}, STATUS_TIMEOUT, 2, 550, 555},
        TimeoutRow{"IntervalProgressRestarts", 50, 0, 0, 8, 0, {{100, 2}, {130, 2}}, STATUS_TIMEOUT, 4, 180, 185},
        TimeoutRow{"IntervalFromStartWithRingBytes", 50, 0, 0, 5, 2, {}, STATUS_TIMEOUT, 2, 50, 53},
        TimeoutRow{"IntervalFilled", 50, 0, 0, 4, 0, {{100, 2}, {120, 2}}, STATUS_SUCCESS, 4, 120, 123},
        // interval and total: whichever comes first.
        TimeoutRow{"BothIntervalFirst", 50, 10, 1000, 5, 0, {{10, 2}}, STATUS_TIMEOUT, 2, 60, 65},
        TimeoutRow{"BothTotalFirst", 50, 0, 80, 5, 0, {{10, 1}, {40, 1}, {70, 1}}, STATUS_TIMEOUT, 3, 80, 82}),
    [](const testing::TestParamInfo<TimeoutRow>& info) { return info.param.name; });

}  // namespace
}  // namespace vortcom_test
