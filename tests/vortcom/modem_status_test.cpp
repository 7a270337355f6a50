// Status notifications as an application sees them: the modem-status image, the modem events
// delivered to a wait (with the generations' rules for ring), line errors counted and reported by
// the communication status, the error abort that cancels reads and writes, and what a short or
// foreign packet on the interrupt pipe does (nothing).
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "vortcom/modem_fixture.h"

namespace vortcom_test {
namespace {

class ModemStatusTest : public ModemPortTest {
 protected:
  // Starts a wait on `mask`; the caller checks it.
  std::shared_ptr<platform::IoOperation> Wait(ULONG mask) {
    EXPECT_EQ(port_.SetWaitMask(mask), STATUS_SUCCESS);
    auto wait = port_.WaitOnMaskAsync();
    Run();
    return wait;
  }
  // Generation 2 unless a test says otherwise.
  void Open(int generation = 2) {
    BootOptions options;
    options.chip.generation = generation;
    OpenPort(options);
    Run();
  }
};

TEST_F(ModemStatusTest, LinesThatChangeTogetherAreDeliveredInOneWaitAndTheImageHasNoChangeBits) {
  Open();
  Inject(0x0000);
  const auto wait = Wait(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD);
  EXPECT_FALSE(wait->Done());
  Inject(0x0083);  // CTS, DSR and DCD come on at once
  EXPECT_EQ(Delivered(wait), (ULONG)(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD));
  EXPECT_EQ(ModemStatus(), 0xB0u);
  // Asking again changes nothing and raises nothing.
  const auto next = port_.WaitOnMaskAsync();
  EXPECT_EQ(ModemStatus(), 0xB0u);
  Run();
  EXPECT_FALSE(next->Done());
  port_.Cancel(next);
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->Status(), STATUS_CANCELLED);
}

TEST_F(ModemStatusTest, TheImageFollowsTheFarEndsLinesThroughTheLoopbackPlug) {
  Open();
  // Open raised DTR and RTS: the plug turns them into DSR, DCD and CTS.
  EXPECT_EQ(ModemStatus(), (ULONG)(SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD));
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  Run();
  EXPECT_EQ(ModemStatus(), (ULONG)SERIAL_MSR_CTS);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  Run();
  EXPECT_EQ(ModemStatus(), 0u);
}

// Ring: below generation 2 every notification with the ring bit set is a ring; from 2 on each edge
// of the bit is one.
struct RingCase {
  int generation;
  bool second_ring_raises;  // a second notification with the bit still set
  bool clearing_raises;     // the notification that clears the bit
};

class RingRule : public ModemStatusTest, public testing::WithParamInterface<RingCase> {};

TEST_P(RingRule, RingEventsByGeneration) {
  const RingCase c = GetParam();
  Open(c.generation);
  Inject(0x0000);
  auto wait = Wait(SERIAL_EV_RING);
  Inject(0x0008);
  EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_RING);
  EXPECT_EQ(ModemStatus() & SERIAL_MSR_RI, (ULONG)SERIAL_MSR_RI);

  wait = port_.WaitOnMaskAsync();
  Inject(0x0008 | 0x0080);  // CTS changes, the ring bit stays set
  EXPECT_EQ(wait->Done(), c.second_ring_raises);
  if (c.second_ring_raises) {
    EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_RING);
    wait = port_.WaitOnMaskAsync();
  }
  Inject(0x0080);
  EXPECT_EQ(wait->Done(), c.clearing_raises);
  if (c.clearing_raises) {
    EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_RING);
  } else {
    port_.Cancel(wait);
    ASSERT_TRUE(WaitDone(wait));
    EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
  }
  EXPECT_EQ(ModemStatus() & SERIAL_MSR_RI, 0u);
}

INSTANTIATE_TEST_SUITE_P(Generations, RingRule,
                         testing::Values(RingCase{1, true, false}, RingCase{0, true, false},
                                         RingCase{2, false, true}, RingCase{3, false, true}),
                         [](const testing::TestParamInfo<RingCase>& info) {
                           return "Generation" + std::to_string(info.param.generation);
                         });

// On the older chips a ring is a notification with the bit set; asking for the modem status while
// the bit stands is no notification and rings nothing.
TEST_F(ModemStatusTest, AskingForTheModemStatusDuringARingRaisesNoEvent) {
  Open(1);
  Inject(0x0008);
  const auto wait = Wait(SERIAL_EV_RING);
  EXPECT_EQ(ModemStatus(), (ULONG)SERIAL_MSR_RI);
  EXPECT_EQ(ModemStatus(), (ULONG)SERIAL_MSR_RI);
  Run();
  EXPECT_FALSE(wait->Done());
  Inject(0x0008);
  EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_RING);
}

TEST_F(ModemStatusTest, ShortAndForeignPacketsChangeNothing) {
  Open();
  Inject(0x0080);
  const auto wait = Wait(SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD | SERIAL_EV_RING);
  const ULONG before = ModemStatus();
  ASSERT_EQ(before, (ULONG)SERIAL_MSR_CTS);

  // Shorter than a report: the header alone, one byte of state, nothing at all but a byte.
  std::vector<uint8_t> header_only = NotificationBytes(0x004F);
  header_only.resize(8);
  std::vector<uint8_t> nine = NotificationBytes(0x004F);
  nine.resize(9);
  // Whole length, but not a SERIAL_STATE report (another notification code; another request type).
  std::vector<uint8_t> foreign = NotificationBytes(0x004F);
  foreign[1] = 0x2A;
  std::vector<uint8_t> not_class = NotificationBytes(0x004F);
  not_class[0] = 0x21;
  for (const std::vector<uint8_t>& packet :
       {header_only, nine, std::vector<uint8_t>{0xA1}, foreign, not_class}) {
    InjectPacket(packet);
    EXPECT_FALSE(wait->Done()) << "a packet of " << packet.size() << " bytes raised an event";
    EXPECT_EQ(ModemStatus(), before);
  }
  EXPECT_EQ(CommStatus().Errors, 0u);

  // The next whole report is taken as it stands.
  Inject(0x0081);
  EXPECT_EQ(Delivered(wait), (ULONG)SERIAL_EV_RLSD);
  EXPECT_EQ(ModemStatus(), (ULONG)(SERIAL_MSR_CTS | SERIAL_MSR_DCD));
}

TEST_F(ModemStatusTest, ChangesWhileClosedBecomeEventsAtNoOneButBringTheHoldsUpToDate) {
  Open();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  // Close lowered DTR and RTS: the plug's lines go off while the port is closed.
  Run();
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  Run();
  EXPECT_EQ(ModemStatus(), (ULONG)(SERIAL_MSR_CTS | SERIAL_MSR_DSR | SERIAL_MSR_DCD));
  EXPECT_EQ(Ext()->PrevUartState, Ext()->UartState);
}

// Line errors by state word: the communication status's error bits, the counters, and that a
// break makes parity and framing meaningless.
struct LineErrorCase {
  const char* name;
  uint16_t state;
  ULONG errors;
  ULONG framing, overrun, parity;
};

class LineErrors : public ModemStatusTest, public testing::WithParamInterface<LineErrorCase> {};

TEST_P(LineErrors, CountedAndReportedOnce) {
  const LineErrorCase c = GetParam();
  Open();
  Inject(c.state);
  SERIALPERF_STATS stats = Stats();
  EXPECT_EQ(stats.FrameErrorCount, c.framing);
  EXPECT_EQ(stats.SerialOverrunErrorCount, c.overrun);
  EXPECT_EQ(stats.ParityErrorCount, c.parity);
  EXPECT_EQ(Ext()->WmiPerfData.FrameErrorCount, c.framing);
  EXPECT_EQ(Ext()->WmiPerfData.SerialOverrunErrorCount, c.overrun);
  EXPECT_EQ(Ext()->WmiPerfData.ParityErrorCount, c.parity);
  EXPECT_EQ(CommStatus().Errors, c.errors);
  // Reading the status cleared the errors; asking for the modem status does not count them again.
  EXPECT_EQ(ModemStatus() & 0x0Fu, 0u);
  EXPECT_EQ(CommStatus().Errors, 0u);
  stats = Stats();
  EXPECT_EQ(stats.FrameErrorCount + stats.SerialOverrunErrorCount + stats.ParityErrorCount,
            c.framing + c.overrun + c.parity);
}

INSTANTIATE_TEST_SUITE_P(States, LineErrors,
                         testing::Values(LineErrorCase{"Framing", 0x0010, SERIAL_ERROR_FRAMING, 1, 0, 0},
                                         LineErrorCase{"Parity", 0x0020, SERIAL_ERROR_PARITY, 0, 0, 1},
                                         LineErrorCase{"Overrun", 0x0040, SERIAL_ERROR_OVERRUN, 0, 1, 0},
                                         LineErrorCase{"AllThree", 0x0070, 0x16, 1, 1, 1},
                                         LineErrorCase{"BreakWithAll", 0x0074, 0x05, 0, 1, 0},
                                         LineErrorCase{"Break", 0x0004, SERIAL_ERROR_BREAK, 0, 0, 0},
                                         LineErrorCase{"LinesOnly", 0x0083, 0, 0, 0, 0}),
                         [](const testing::TestParamInfo<LineErrorCase>& info) { return info.param.name; });

TEST_F(ModemStatusTest, LineErrorsFromTheFarEndReachTheCounters) {
  chipsim::ScriptedPeer peer;
  peer.FollowChipSettings(true);
  OpenPort({}, &peer);
  Run();
  peer.SendByte('a', /*framing_error=*/true);
  Elapse(50 * kMs);
  peer.SendByte('b', false, /*parity_error=*/true);
  Elapse(50 * kMs);
  const SERIALPERF_STATS stats = Stats();
  EXPECT_EQ(stats.FrameErrorCount, 1u);
  EXPECT_EQ(stats.ParityErrorCount, 1u);
  EXPECT_EQ(CommStatus().Errors, (ULONG)(SERIAL_ERROR_FRAMING | SERIAL_ERROR_PARITY));
}

// With SERIAL_ERROR_ABORT a line error cancels the pending writes and reads; every new request
// but the communication status fails until the status has been read.
TEST_F(ModemStatusTest, ErrorAbortCancelsPendingWritesAndReadsUntilTheStatusIsRead) {
  Open();
  SERIAL_HANDFLOW handflow{};
  ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
  handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  // A write held by the application's XOFF stays pending, with one behind it.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto held = port_.WriteAsync(Bytes("held"));
  const auto queued = port_.WriteAsync(Bytes("queued"));
  // A read waiting for data (no time-outs), one behind it.
  const auto read = port_.ReadAsync(4);
  const auto queued_read = port_.ReadAsync(4);
  Run();
  ASSERT_FALSE(held->Done());
  ASSERT_FALSE(read->Done());

  Inject(Ext()->UartState | 0x0010);  // a framing error
  for (const auto& op : {held, queued, read, queued_read}) {
    ASSERT_TRUE(WaitDone(op));
    EXPECT_EQ(op->Status(), STATUS_CANCELLED);
    EXPECT_EQ(op->Information(), 0u);
  }
  EXPECT_EQ(port_.Read(1).status, STATUS_CANCELLED);
  EXPECT_TRUE(Wire().BulkOutBytes().empty());

  EXPECT_EQ(port_.Write(Bytes("x")).status, STATUS_CANCELLED);
  ULONG mask = 0;
  EXPECT_EQ(port_.GetWaitMask(&mask), STATUS_CANCELLED);
  EXPECT_EQ(CommStatus().Errors, (ULONG)SERIAL_ERROR_FRAMING);
  // Read: the abort is over.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  const platform::IoResult after = port_.Write(Bytes("after"));
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), Bytes("after"));
}

TEST_F(ModemStatusTest, WithoutErrorAbortALineErrorCancelsNothing) {
  Open();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto held = port_.WriteAsync(Bytes("held"));
  Run();
  Inject(Ext()->UartState | 0x0040);
  EXPECT_FALSE(held->Done());
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(held));
  EXPECT_EQ(held->Status(), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().Errors, (ULONG)SERIAL_ERROR_OVERRUN);
}

}  // namespace
}  // namespace vortcom_test
