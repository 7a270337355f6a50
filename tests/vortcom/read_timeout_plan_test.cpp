// The read time-out decision, row by row of the read time-out table: which timers a read of a given
// length gets, when it returns at once, and its total due time.  A pure routine, tested directly;
// the behaviour of each row through the application API has its own table test.
#include <gtest/gtest.h>

#include <string>

#include "receive/receive.h"

namespace {

struct PlanCase {
  std::string name;
  SERIAL_TIMEOUTS timeouts;  // ReadIntervalTimeout, ReadTotalTimeoutMultiplier, ReadTotalTimeoutConstant
  ULONG length;
  bool at_once;     // return with what is present
  bool first_data;  // return on first data
  bool crunch;      // wait for one byte only
  bool total;
  bool interval;
  LONGLONG due;  // total due time, 100-ns units
};

constexpr ULONG kMax = MAXULONG;

class ReadTimeoutPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(ReadTimeoutPlan, FollowsTheTable) {
  const PlanCase& c = GetParam();
  const SERIAL_READ_TIMEOUT_PLAN plan = SerialReadTimeoutPlan(c.timeouts, c.length);
  EXPECT_EQ(plan.ReturnWithWhatIsPresent, c.at_once);
  EXPECT_EQ(plan.ReturnOnFirstData, c.first_data);
  EXPECT_EQ(plan.CrunchDownToOne, c.crunch);
  EXPECT_EQ(plan.UseTotalTimer, c.total);
  EXPECT_EQ(plan.UseIntervalTimer, c.interval);
  if (c.total) {
    EXPECT_EQ(plan.TotalDueTime, c.due);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ReadTimeoutPlan,
    testing::Values(
        // MAXULONG, 0, 0: at once with what the ring holds.
        PlanCase{"Immediate", {kMax, 0, 0, 0, 0}, 10, true, false, false, false, false, 0},
        // MAXULONG, MAXULONG, constant: one byte, at most the constant; the length does not count.
        PlanCase{"WaitForOneByte", {kMax, kMax, 100, 0, 0}, 10, false, true, true, true, false, -100 * 10000},
        // MAXULONG, multiplier, constant: the total time for the whole read, early return at start.
        PlanCase{"FirstDataOrTotal", {kMax, 10, 100, 0, 0}, 5, false, true, false, true, false, -150 * 10000},
        PlanCase{"FirstDataOrMultiplierOnly", {kMax, 7, 0, 0, 0}, 3, false, true, false, true, false, -21 * 10000},
        // MAXULONG, any, MAXULONG: no timers.
        PlanCase{"NoTimersConstantMax", {kMax, 10, kMax, 0, 0}, 5, false, false, false, false, false, 0},
        PlanCase{"NoTimersBothMax", {kMax, kMax, kMax, 0, 0}, 5, false, false, false, false, false, 0},
        // 0, 0, 0: no timers, wait until full.
        PlanCase{"AllZero", {0, 0, 0, 0, 0}, 5, false, false, false, false, false, 0},
        // 0, multiplier/constant: total timer only.
        PlanCase{"TotalOnly", {0, 2, 30, 0, 0}, 4, false, false, false, true, false, -38 * 10000},
        // interval, 0, 0: interval timer only.
        PlanCase{"IntervalOnly", {50, 0, 0, 0, 0}, 5, false, false, false, false, true, 0},
        // interval and a total: both timers.
        PlanCase{"Both", {50, 1, 20, 0, 0}, 5, false, false, false, true, true, -25 * 10000},
        // The due time is computed in 64 bits from the unsigned values.
        PlanCase{"WideDueTime", {0, 0x80000000u, 0x7FFFFFFFu, 0, 0}, 4, false, false, false, true, false,
                 -(LONGLONG)((4ull * 0x80000000ull + 0x7FFFFFFFull) * 10000ull)}),
    [](const testing::TestParamInfo<PlanCase>& info) { return info.param.name; });

}  // namespace
