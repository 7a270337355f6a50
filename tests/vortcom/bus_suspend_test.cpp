// System sleep reaches the USB backend: the bus is suspended after the device has left D0 and
// resumed before it enters D0 again, so the chip loses its state across the sleep.
#include <gtest/gtest.h>

#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

// Every control request the chip has seen is answered: none waits for a suspended bus.
bool AllControlRequestsAnswered(chipsim::WireLog& wire) {
  for (const chipsim::WireEntry& e : wire.ControlRequests())
    if (!e.result.has_value()) return false;
  return true;
}

TEST_F(DriverTest, SleepSuspendsTheBusAfterD0ExitAndResumeWakesItBeforeD0Entry) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Run();
  EXPECT_FALSE(Chip().Suspended());
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
    EXPECT_TRUE(Chip().Suspended());
    EXPECT_TRUE(AllControlRequestsAnswered(Wire()));  // D0 exit's requests went out before
    const size_t before = Wire().ControlRequests().size();
    ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
    EXPECT_FALSE(Chip().Suspended());
    Run();
    // D0 entry programs the chip again, on a bus that is awake.
    EXPECT_GT(Wire().ControlRequests().size(), before);
    EXPECT_TRUE(AllControlRequestsAnswered(Wire()));
  }
}

}  // namespace
}  // namespace vortcom_test
