// Wait-on-mask as an application sees it: a wait parks until an event of its mask comes, is
// delivered at once when events came before it, ends with an empty set when the mask changes, is
// refused without a mask or beside another wait, and ends cancelled when cancelled.  A wait
// cancelled while an event is being delivered ends once, either way, under chaos seeds and on the
// real-time executor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "seeds.h"
#include "vortcom/modem_fixture.h"

namespace vortcom_test {
namespace {

class WaitMaskTest : public ModemPortTest {
 protected:
  // A notification with the CTS line flipped: one SERIAL_EV_CTS.
  void FlipCts() {
    cts_ = !cts_;
    Inject(cts_ ? 0x0080 : 0x0000, false);
  }
  void Open(BootOptions options = {}) {
    OpenPort(std::move(options));
    Settle();
    // From a known state: CTS off.
    cts_ = true;
    FlipCts();
    Settle();
  }
  // Lets what is under way finish: the simulation runs until idle; real time lets a moment pass.
  void Settle() {
    if (system_->sim() != nullptr) {
      Run();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // CTS as the driver last heard it (through the application's status query).
  bool CtsReported() { return (ModemStatus() & SERIAL_MSR_CTS) != 0; }

  bool cts_ = false;
};

TEST_F(WaitMaskTest, AParkedWaitIsDeliveredTheEventsOfItsMask) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS | SERIAL_EV_TXEMPTY), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  Run();
  EXPECT_FALSE(wait->Done());
  EXPECT_NE(Ext()->MaskLocation, nullptr);
  FlipCts();
  Run();
  EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_CTS);
  EXPECT_EQ(Ext()->MaskLocation, nullptr);
  EXPECT_EQ(Ext()->CurrentWaitRequest, nullptr);

  // A write's end is an event too.
  const auto second = port_.WaitOnMaskAsync();
  ASSERT_EQ(port_.Write(Bytes("x")).status, STATUS_SUCCESS);
  EXPECT_EQ(Delivered(second), (ULONG)SERIAL_EV_TXEMPTY);
}

TEST_F(WaitMaskTest, EventsBeforeTheWaitAreDeliveredAtOnceAndOnlyThoseOfTheMask) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS | SERIAL_EV_DSR), STATUS_SUCCESS);
  FlipCts();
  Run();
  Inject(0x0082);  // DSR on, CTS still on
  // A new mask keeps what it shares with the old one.
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_DSR | SERIAL_EV_RING), STATUS_SUCCESS);
  ULONG events = 0;
  ASSERT_EQ(port_.WaitOnMask(&events), STATUS_SUCCESS);
  EXPECT_EQ(events, (ULONG)SERIAL_EV_DSR);
  // Nothing is left for the next one.
  const auto next = port_.WaitOnMaskAsync();
  Run();
  EXPECT_FALSE(next->Done());
  port_.Cancel(next);
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->Status(), STATUS_CANCELLED);
}

TEST_F(WaitMaskTest, SettingTheMaskEndsAParkedWaitWithNoEvents) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  Run();
  ASSERT_FALSE(wait->Done());
  ASSERT_EQ(port_.SetWaitMask(0), STATUS_SUCCESS);
  EXPECT_EQ(Delivered(wait), 0u);
  // No mask: a wait is refused, and events no longer gather.
  ULONG events = 0xFFFF;
  EXPECT_EQ(port_.WaitOnMask(&events), STATUS_INVALID_PARAMETER);
  FlipCts();
  Run();
  EXPECT_EQ(Ext()->RaisedEvents, 0u);
}

TEST_F(WaitMaskTest, ASecondWaitBesideTheCurrentOneIsRefused) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  const auto first = port_.WaitOnMaskAsync();
  Run();
  const auto second = port_.WaitOnMaskAsync();
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(second->Status(), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(second->Information(), 0u);
  EXPECT_FALSE(first->Done());
  FlipCts();
  Run();
  EXPECT_EQ(Delivered(first), (ULONG)SERIAL_EV_CTS);
}

TEST_F(WaitMaskTest, ACancelledWaitEndsCancelledAndTheNextOneWorks) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  Run();
  port_.Cancel(wait);
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
  EXPECT_EQ(wait->Information(), 0u);
  EXPECT_EQ(Ext()->MaskLocation, nullptr);
  EXPECT_EQ(Ext()->CurrentWaitRequest, nullptr);

  const auto next = port_.WaitOnMaskAsync();
  FlipCts();
  Run();
  EXPECT_EQ(Delivered(next), (ULONG)SERIAL_EV_CTS);
}

TEST_F(WaitMaskTest, ClosingThePortEndsAParkedWait) {
  Open();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  Run();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_TRUE(wait->Done());
  EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
}

// Each round parks a wait, lets the chip report a CTS change and cancels the wait at a moment the
// seed picks, with the executor reordering the completion, the DPC and the cancellation.  The wait
// ends once: with the event (Information 4) or cancelled (Information 0); no event is delivered
// twice and the next wait works.
void ExpectOneOutcome(const platform::IoOperation& wait) {
  if (wait.Status() == STATUS_SUCCESS) {
    EXPECT_EQ(wait.Information(), sizeof(ULONG));
    EXPECT_EQ(host::SerialPort::EventsOf(wait), (ULONG)SERIAL_EV_CTS);
  } else {
    EXPECT_EQ(wait.Status(), STATUS_CANCELLED);
    EXPECT_EQ(wait.Information(), 0u);
  }
}

class WaitCancelChaos : public WaitMaskTest, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(WaitCancelChaos, AWaitCancelledWhileItsEventIsDeliveredEndsOnce) {
  BootOptions options;
  options.system.sim.seed = GetParam();
  options.system.sim.chaos = true;
  Open(options);
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  int delivered = 0;
  for (int round = 0; round < 6; ++round) {
    const auto wait = port_.WaitOnMaskAsync();
    FlipCts();
    // The packet, the completion DPC and the cancellation race within a few ticks.
    Elapse(static_cast<platform::Time100ns>((GetParam() * 31 + round * 7) % 4) * kMs / 2);
    port_.Cancel(wait);
    ASSERT_TRUE(WaitDone(wait));
    ExpectOneOutcome(*wait);
    if (wait->Status() == STATUS_SUCCESS) ++delivered;
    // An event the cancelled wait did not take waits for the next one.
    Run();
    ULONG left = 0;
    if (Ext()->RaisedEvents != 0) {
      ASSERT_EQ(port_.WaitOnMask(&left), STATUS_SUCCESS);
      EXPECT_EQ(left, (ULONG)SERIAL_EV_CTS);
    }
    EXPECT_EQ(Ext()->CurrentWaitRequest, nullptr);
    EXPECT_EQ(Ext()->MaskLocation, nullptr);
  }
  EXPECT_LE(delivered, 6);
}

INSTANTIATE_TEST_SUITE_P(Seeds, WaitCancelChaos, ChaosSeeds(1, 24), SeedName);

class WaitCancelRealTime : public WaitMaskTest, public testing::WithParamInterface<uint64_t> {
 protected:
  // Polls `done` from this thread (it may send requests, which a wait's condition must not).
  static bool PollFor(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }
};

TEST_P(WaitCancelRealTime, CancelsRacingDeliveriesEndEachWaitOnce) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  Open(options);
  ASSERT_TRUE(PollFor([&] { return !CtsReported(); }));
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  for (int round = 0; round < 40; ++round) {
    const auto wait = port_.WaitOnMaskAsync();
    std::thread flip([&] { FlipCts(); });
    std::this_thread::sleep_for(std::chrono::microseconds((GetParam() * 53 + round * 29) % 300));
    port_.Cancel(wait);
    flip.join();
    ASSERT_TRUE(WaitDone(wait));
    ExpectOneOutcome(*wait);
    // Whatever the cancelled wait left is taken by a wait that ends at once, or nothing is left.
    ASSERT_TRUE(PollFor([&] { return CtsReported() == cts_; }));
    const auto drain = port_.WaitOnMaskAsync();
    if (!WaitFor([&] { return drain->Done(); }, 5 * kMs, "left event")) port_.Cancel(drain);
    ASSERT_TRUE(WaitDone(drain));
    ExpectOneOutcome(*drain);
  }
}

INSTANTIATE_TEST_SUITE_P(Rounds, WaitCancelRealTime, testing::Range<uint64_t>(1, 4), SeedName);

}  // namespace
}  // namespace vortcom_test
