// The serial I/O controls that reach the rest of the port: the mask, purge and read slots they are
// handed to, the handflow and the line controls it owns, break and the application's XON/XOFF,
// the communication and modem status, the error abort and the statistics.  Through the handle API
// on a loopback plug or a scripted peer, observed on the chip's wire and lines.
#include <string>
#include <vector>

#include "platform/pool.h"
#include "vortcom/ioctl_fixture.h"

namespace vortcom_test {
namespace {

class IoctlFlowTest : public IoctlTest {
 protected:
  // Reading the status has side effects: it clears the line errors it reports and ends a pending
  // error abort. A test that checks Errors must not call this earlier for another field.
  SERIAL_STATUS CommStatus() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status;
  }
  ULONG RxQueueSize() {
    SERIAL_COMMPROP properties{};
    EXPECT_EQ(port_.GetProperties(&properties), STATUS_SUCCESS);
    return properties.CurrentRxQueue;
  }
  SERIAL_HANDFLOW HandFlow() {
    SERIAL_HANDFLOW handflow{};
    EXPECT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
    return handflow;
  }
  // Reads wait for ever: no interval or total time-out.
  void WaitingReads() { ASSERT_EQ(port_.SetTimeouts({0, 0, 0, 0, 0}), STATUS_SUCCESS); }
};

// ---- Handed to the engine -------------------------------------------------------------------------
TEST_F(IoctlFlowTest, TheWaitMaskIsSetThroughTheMaskSlotAndReadsBack) {
  // 0x1FFF sets the thirteen low bits. The next bit, 0x2000, is refused below, and the refused
  // call must leave the earlier mask in place.
  ASSERT_EQ(port_.SetWaitMask(0x1FFF), STATUS_SUCCESS);
  ULONG mask = 0;
  ASSERT_EQ(port_.GetWaitMask(&mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, 0x1FFFu);
  EXPECT_EQ(port_.SetWaitMask(0x2000), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(port_.GetWaitMask(&mask), STATUS_SUCCESS);
  EXPECT_EQ(mask, 0x1FFFu);
}

TEST_F(IoctlFlowTest, AWaitOnMaskPendsUntilAnEventAndReturnsItsFourBytes) {
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_CTS), STATUS_SUCCESS);
  const auto wait = port_.WaitOnMaskAsync();
  // Time passes with the lines at rest, to show that the wait really pends and does not complete
  // at once with an empty event mask.
  Elapse(20 * kMs);
  ASSERT_FALSE(wait->Done());
  // The plug wires RTS to CTS.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(wait));
  EXPECT_EQ(wait->Status(), STATUS_SUCCESS);
  EXPECT_EQ(wait->Information(), sizeof(ULONG));
  EXPECT_EQ(host::SerialPort::EventsOf(*wait), (ULONG)SERIAL_EV_CTS);
}

TEST_F(IoctlFlowTest, PurgeAbortsAPendingReadAndEmptiesTheReceiveQueue) {
  WaitingReads();
  const auto read = port_.ReadAsync(64);
  Elapse(10 * kMs);
  ASSERT_FALSE(read->Done());
  // The abort ends the waiting read, which reports STATUS_CANCELLED. Dropping bytes already
  // received is a separate flag, tried further down.
  ASSERT_EQ(port_.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);

  // Looped-back bytes with no read waiting stay in the receive queue until the purge.
  ASSERT_EQ(port_.Write("hello").status, STATUS_SUCCESS);
  // The write completes when its bytes are sent, not when they have come back, so the count must
  // reach 5 before the purge. Purging earlier could let late bytes arrive afterwards and spoil the
  // check for 0.
  ASSERT_TRUE(WaitFor([&] { return CommStatus().AmountInInQueue == 5; }, 100 * kMs, "bytes looped back"));
  ASSERT_EQ(port_.Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().AmountInInQueue, 0u);
}

TEST_F(IoctlFlowTest, ALargerQueueSizeReplacesTheReceiveBufferAndASmallerOneIsKept) {
  const ULONG before = RxQueueSize();
  ASSERT_GT(before, 0u);
  // A smaller size succeeds as well, so the status does not tell whether the buffer was replaced.
  // Only the reported queue size does.
  ASSERT_EQ(port_.SetQueueSize(before / 2, 0), STATUS_SUCCESS);
  EXPECT_EQ(RxQueueSize(), before);
  ASSERT_EQ(port_.SetQueueSize(before * 4, 0), STATUS_SUCCESS);
  EXPECT_EQ(RxQueueSize(), before * 4);
}

TEST_F(IoctlFlowTest, AQueueSizeWhoseBufferCannotBeHadFailsAndKeepsTheOldOne) {
  const ULONG before = RxQueueSize();
  // Makes allocations with the port's pool tag fail. The failure is lifted again before the port
  // is used further, so that the write and read below test the kept buffer and not the allocator.
  system_->pool().FailTag(SERIAL_POOL_TAG);
  EXPECT_EQ(port_.SetQueueSize(before * 4, 0), STATUS_INSUFFICIENT_RESOURCES);
  system_->pool().ClearFailures();
  EXPECT_EQ(RxQueueSize(), before);
  // The port goes on receiving into the buffer it has.
  ASSERT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
  const platform::IoResult read = port_.Read(2);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, Bytes("ok"));
}

// ---- Handflow and the lines it owns ---------------------------------------------------------------
TEST_F(IoctlFlowTest, HandflowReadsBackAsSet) {
  const SERIAL_HANDFLOW set = {SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE,
                               SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT | SERIAL_XOFF_CONTINUE, 40, 20};
  ASSERT_EQ(port_.SetHandFlow(set), STATUS_SUCCESS);
  const SERIAL_HANDFLOW back = HandFlow();
  EXPECT_EQ(back.ControlHandShake, set.ControlHandShake);
  EXPECT_EQ(back.FlowReplace, set.FlowReplace);
  EXPECT_EQ(back.XonLimit, set.XonLimit);
  EXPECT_EQ(back.XoffLimit, set.XoffLimit);
}

TEST_F(IoctlFlowTest, DtrHandshakeRefusesTheDtrControlsButNotTheModemControlImage) {
  SERIAL_HANDFLOW handflow = HandFlow();
  // The DTR mode is a two-bit field, not a set of flags, so the old mode is cleared first. Or-ing
  // SERIAL_DTR_HANDSHAKE (2) onto SERIAL_DTR_CONTROL (1) would give 3, which is neither mode.
  handflow.ControlHandShake = (handflow.ControlHandShake & ~SERIAL_DTR_MASK) | SERIAL_DTR_HANDSHAKE;
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  // DTR starts low, so a set that got through despite its error status would show on the line. The
  // wire log is cleared afterwards to leave out this request.
  ASSERT_EQ(port_.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, (ULONG)0), STATUS_SUCCESS);
  Wire().Clear();
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kSetDtr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(LineStatesSent().empty());
  EXPECT_FALSE(Chip().output_lines().dtr);

  ASSERT_EQ(port_.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, SERIAL_IOC_MCR_DTR), STATUS_SUCCESS);
  EXPECT_TRUE(Chip().output_lines().dtr);
  // The modem control image replaces both lines together: with only the DTR bit given, RTS stays
  // low and is absent from the result.
  EXPECT_EQ(DtrRts(), SERIAL_DTR_STATE);
}

class RtsOwnedTest : public IoctlFlowTest, public testing::WithParamInterface<ULONG> {};

TEST_P(RtsOwnedTest, RefusesTheRtsControls) {
  SERIAL_HANDFLOW handflow = HandFlow();
  // Clearing the field matters even more here: SERIAL_RTS_HANDSHAKE (0x80) or-ed onto
  // SERIAL_RTS_CONTROL (0x40) gives 0xC0, which is SERIAL_TRANSMIT_TOGGLE, and the handshake case
  // would silently test the other mode.
  handflow.FlowReplace = (handflow.FlowReplace & ~SERIAL_RTS_MASK) | GetParam();
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  // Lets the work started by the new handflow finish before the log is cleared. Otherwise a late
  // line-state request of the mode change could be taken for one sent by a refused control.
  Run();
  Wire().Clear();
  // The level RTS rests at depends on the mode, so the test compares it with itself and expects no
  // fixed value.
  const bool rts = Chip().output_lines().rts;
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kSetRts), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(LineStatesSent().empty());
  EXPECT_EQ(Chip().output_lines().rts, rts);
  // DTR stays the application's.
  EXPECT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  EXPECT_FALSE(Chip().output_lines().dtr);
}

INSTANTIATE_TEST_SUITE_P(Modes, RtsOwnedTest, testing::Values(SERIAL_RTS_HANDSHAKE, SERIAL_TRANSMIT_TOGGLE),
                         [](const testing::TestParamInfo<ULONG>& info) {
                           return std::string(info.param == SERIAL_RTS_HANDSHAKE ? "Handshake"
                                                                                 : "TransmitToggle");
                         });

// ---- Break and the application's XON/XOFF ---------------------------------------------------------
TEST_F(IoctlFlowTest, BreakGoesOnAndOffOnTheWireAndIsReportedAsAHold) {
  Wire().Clear();
  // Ending a break that is not on succeeds without a request to the device, which is why three
  // break controls in this test leave only two entries on the wire.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  EXPECT_TRUE(Wire().Find(kClassOut, kSendBreak).empty()) << "no break to end";

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetBreak), STATUS_SUCCESS);
  EXPECT_TRUE(Chip().break_on());
  EXPECT_EQ(CommStatus().HoldReasons, SERIAL_TX_WAITING_ON_BREAK);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrBreak), STATUS_SUCCESS);
  EXPECT_FALSE(Chip().break_on());
  EXPECT_EQ(CommStatus().HoldReasons, 0u);

  const auto breaks = Wire().Find(kClassOut, kSendBreak);
  ASSERT_EQ(breaks.size(), 2u);
  // The value of the break request is its duration: 0xFFFF holds the break until another request,
  // and 0 ends it.
  EXPECT_EQ(breaks[0].setup.wValue, 0xFFFF);
  EXPECT_EQ(breaks[1].setup.wValue, 0x0000);
}

TEST_F(IoctlFlowTest, SetXoffHoldsWritesUntilSetXonWithoutSendingACharacter) {
  // The hold is set inside the port, as if an XOFF had been received. The write is accepted and
  // stays pending, its 3 bytes are counted in the out queue, and no bulk transfer starts.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const std::vector<uint8_t> data = Bytes("abc");
  const auto write = port_.WriteAsync(data);
  Elapse(20 * kMs);
  ASSERT_FALSE(write->Done());
  const SERIAL_STATUS held = CommStatus();
  EXPECT_EQ(held.HoldReasons, SERIAL_TX_WAITING_FOR_XON);
  EXPECT_EQ(held.AmountInOutQueue, 3u);
  EXPECT_TRUE(Wire().Transfers(chipsim::kBulkOutEndpoint).empty());

  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().HoldReasons, 0u);
  // The data is joined over all bulk-out transfers, so the check does not depend on how the port
  // splits a write.
  std::vector<uint8_t> sent;
  for (const chipsim::WireEntry& e : Wire().Transfers(chipsim::kBulkOutEndpoint))
    sent.insert(sent.end(), e.data.begin(), e.data.end());
  EXPECT_EQ(sent, data) << "the write only: neither XON nor XOFF goes out";
}

// ---- Status, errors and statistics ----------------------------------------------------------------
TEST_F(IoctlFlowTest, TheOutQueueCountsWhatIsNotSentYetOfTheCurrentWrite) {
  // At 9600 baud and ten bits a character, 1000 bytes take about 1.04 s. Samples 50 ms apart then
  // see roughly 48 bytes leave each time, about 21 samples in all. The limit of 100 keeps a stuck
  // write from looping for ever.
  ASSERT_EQ(port_.SetBaudRate(9600), STATUS_SUCCESS);
  const std::vector<uint8_t> data(1000, 0x55);
  const auto write = port_.WriteAsync(data);
  std::vector<ULONG> samples;
  while (!write->Done() && samples.size() < 100) {
    samples.push_back(CommStatus().AmountInOutQueue);
    Elapse(50 * kMs);
  }
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
  ASSERT_FALSE(samples.empty());
  // Not an exact 1000, because part of the write may have left before the first sample.
  EXPECT_LE(samples.front(), 1000u);
  bool partly_sent = false;
  for (size_t i = 0; i < samples.size(); ++i) {
    if (i > 0) {
      EXPECT_LE(samples[i], samples[i - 1]) << "sample " << i;
    }
    // Needed because a count that stayed at 1000 until the end and then fell to 0 would pass the
    // check that it never grows.
    partly_sent = partly_sent || (samples[i] > 0 && samples[i] < 1000);
  }
  EXPECT_TRUE(partly_sent) << "a sample taken while the write was under way";
}

TEST_F(IoctlFlowTest, ModemStatusFollowsTheLinesThroughThePlug) {
  // The plug wires RTS to CTS, DTR to DSR and DCD.
  ASSERT_EQ(port_.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, SERIAL_IOC_MCR_DTR | SERIAL_IOC_MCR_RTS),
            STATUS_SUCCESS);
  ULONG status = 0;
  // 0xB0 is CTS 0x10, DSR 0x20 and DCD 0x80; the ring bit 0x40 stays clear. Dropping RTS takes
  // away CTS and leaves 0xA0, and dropping DTR takes away the other two.
  ASSERT_TRUE(WaitFor([&] { return port_.GetModemStatus(&status) == STATUS_SUCCESS && status == 0xB0; },
                      100 * kMs, "lines up"));
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return port_.GetModemStatus(&status) == STATUS_SUCCESS && status == 0xA0; },
                      100 * kMs, "CTS down"));
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return port_.GetModemStatus(&status) == STATUS_SUCCESS && status == 0x00; },
                      100 * kMs, "all down"));
}

TEST_F(IoctlFlowTest, StatisticsCountTheTrafficUntilCleared) {
  ASSERT_EQ(port_.Write("12345").status, STATUS_SUCCESS);
  SERIALPERF_STATS stats{};
  ASSERT_TRUE(WaitFor([&] { return port_.GetStats(&stats) == STATUS_SUCCESS && stats.ReceivedCount == 5; },
                      100 * kMs, "bytes looped back"));
  // Taken from the same snapshot that showed 5 bytes received. They had to be sent before they
  // could loop back, so no further wait is needed.
  EXPECT_EQ(stats.TransmittedCount, 5u);
  ASSERT_EQ(port_.ClearStats(), STATUS_SUCCESS);
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  const SERIALPERF_STATS zero{};
  EXPECT_EQ(memcmp(&stats, &zero, sizeof(stats)), 0);
}

class IoctlPeerTest : public IoctlFlowTest {
 protected:
  void SetUp() override {
    // Set before the port opens, so the peer already follows the settings that the open itself
    // sends to the chip.
    peer_.FollowChipSettings(true);
    OpenPort({}, &peer_);
  }
  // One character with a parity error from the peer, counted by the port (or, under an error
  // abort, refusing the count's request).
  void ParityError() {
    peer_.SendByte('x', false, true);
    SERIALPERF_STATS stats{};
    // Waits through the statistics and not the communication status, since the latter would
    // consume the error the caller wants to check. The count must be exactly 1, so a second call
    // in one test would not succeed without clearing the statistics or an error abort.
    ASSERT_TRUE(WaitFor(
        [&] {
          const NTSTATUS status = port_.GetStats(&stats);
          return status == STATUS_CANCELLED || (status == STATUS_SUCCESS && stats.ParityErrorCount == 1);
        },
        100 * kMs, "line error"));
  }
  chipsim::ScriptedPeer peer_;
};

TEST_F(IoctlPeerTest, CommStatusReportsLineErrorsOnce) {
  ParityError();
  // The first read returns the error and clears it, so the second reports 0 although no new
  // character came in between.
  EXPECT_EQ(CommStatus().Errors, (ULONG)SERIAL_ERROR_PARITY);
  EXPECT_EQ(CommStatus().Errors, 0u);
}

TEST_F(IoctlPeerTest, AnErrorAbortRefusesControlsUntilTheStatusIsRead) {
  SERIAL_HANDFLOW handflow = HandFlow();
  handflow.ControlHandShake |= SERIAL_ERROR_ABORT;
  // The abort flag must be on before the bad character arrives. ParityError then ends on the
  // STATUS_CANCELLED answer, which already shows the abort in force.
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  ParityError();
  ULONG baud = 0;
  EXPECT_EQ(port_.GetBaudRate(&baud), STATUS_CANCELLED);
  EXPECT_EQ(port_.SetBaudRate(9600), STATUS_CANCELLED);
  // The status request is served during the abort and lifts it. The same baud rate query that was
  // cancelled above then succeeds.
  EXPECT_EQ(CommStatus().Errors, (ULONG)SERIAL_ERROR_PARITY);
  EXPECT_EQ(port_.GetBaudRate(&baud), STATUS_SUCCESS);
}

}  // namespace
}  // namespace vortcom_test
