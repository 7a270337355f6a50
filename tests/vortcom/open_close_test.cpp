// Opening and closing the port: the receive ring by the system's size class, the per-open reset,
// the power and stop-remove holds, what reaches the chip, the close order and its waits; flush and
// file information.
#include <algorithm>
#include <cstring>

#include "platform/pool.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

using Setup = DriverTest::Setup;

// Drives the port through the host helpers against a simulated chip, then reads the result back
// from the driver's device extension, the device node's hold counts, the pool and the wire log.
// Most tests start with OpenPort, which boots, attaches the loopback plug and opens; a test that
// expects the open to fail, or must prepare state before it, does those steps by hand. Time is
// moved on explicitly, so a request is first shown to be pending and then finished, cancelled or
// purged. The table-driven tests take their rows from the case structs through the parameter
// suites.
constexpr ULONG kComx = SERIAL_POOL_TAG;

class OpenCloseTest : public PortTest {
 protected:
  // Counts every outstanding block under the driver's tag, not just the ring, so callers compare
  // it with a count taken before the open.
  size_t RingBlocks() { return system_->pool().OutstandingCount(kComx); }
  // Counts logged transfers whether or not they have completed, so a read that is still waiting
  // for data is included.
  size_t BulkInReads() { return Wire().Transfers(chipsim::kBulkInEndpoint).size(); }
};

// ---- Ring buffer by size class ------------------------------------------------------------------

struct SizeCase {
  int system_size;
  // Each failure pushes the open down to the next smaller class: 4096, then 1024, then 128. With
  // system size 2, two failures still give a 128-byte ring, and a third fails the open.
  size_t fail_allocations;  // the first n ring allocations fail
  NTSTATUS open_status;
  // Also checked after a failed open: it then holds the last size tried, 128, or 0 when the system
  // size is not 0, 1 or 2 and no allocation size was chosen.
  ULONG buffer_size;  // RxBufferSize afterwards
  // Half and one eighth of the ring that was really obtained, not of the one first asked for: 1024
  // gives 512 and 128.
  LONG xon_limit, xoff_limit;
  // Thirteen sixteenths of the ring size: 128 gives 104, 1024 gives 832 and 4096 gives 3328.
  ULONG rx80_full;
};

class RingSizeTest : public OpenCloseTest, public testing::WithParamInterface<SizeCase> {};

TEST_P(RingSizeTest, OpenAllocatesTheRingByTheSystemSizeClass) {
  const SizeCase& c = GetParam();
  BootOptions options;
  options.system.system_size = c.system_size;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  // OpenPort is not used here because it asserts that the open succeeds, while several rows expect
  // it to fail.
  Chip().Attach(plug_);
  // Taken after the boot, so blocks the driver already holds under the same tag do not disturb the
  // comparison.
  const size_t blocks_before = RingBlocks();
  // Armed only now, after the boot, so that the failures hit the allocations of the open itself.
  system_->pool().FailNext(c.fail_allocations);
  const NTSTATUS status = host::SerialPort::Open(system_->io(), kPortName, &port_);
  system_->pool().ClearFailures();
  ASSERT_EQ(status, c.open_status);

  PSERIAL_DEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->RxBufferSize, c.buffer_size);
  if (NT_SUCCESS(status)) {
    EXPECT_TRUE(ext->PortIsOpen);
    EXPECT_EQ(ext->HandFlow.XonLimit, c.xon_limit);
    EXPECT_EQ(ext->HandFlow.XoffLimit, c.xoff_limit);
    // The limits are reported a second time through the WMI data, whose fields are compared as
    // unsigned; both copies must follow the ring size.
    EXPECT_EQ(ext->WmiCommData.XonXmitThreshold, (ULONG)c.xon_limit);
    EXPECT_EQ(ext->WmiCommData.XoffXmitThreshold, (ULONG)c.xoff_limit);
    EXPECT_EQ(ext->Rx80FullCount, c.rx80_full);
    // Exactly one more block: a larger attempt that failed must leave nothing behind when a
    // smaller one succeeds.
    ASSERT_EQ(RingBlocks(), blocks_before + 1);
    const platform::PoolBlock* block = system_->pool().Find(ext->RxBuffer);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->bytes, c.buffer_size);
    EXPECT_EQ(block->type, NonPagedPool);
    EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    // Size and pointer are both cleared by the close, so nothing can go on using the freed ring by
    // its old address or length.
    EXPECT_EQ(ext->RxBufferSize, 0u);
    EXPECT_EQ(ext->RxBuffer, nullptr);
  } else {
    // Nothing was taken: no buffer, no holds, the port closed.
    EXPECT_FALSE(ext->PortIsOpen);
    // The size may still read 128 at this point, so the null pointer, not the size, tells that
    // there is no ring.
    EXPECT_EQ(ext->RxBuffer, nullptr);
    // A failed open gets no matching close, so a hold left here would keep the device in D0 or
    // block its removal for good.
    EXPECT_EQ(node_->power_references(), 0);
    EXPECT_EQ(node_->static_stop_remove_count(), 0);
    EXPECT_EQ(system_->pnp().QueryStop(node_), STATUS_SUCCESS);
  }
  // Holds for both branches: after a close or a failed open the pool is back at the count from
  // before the open.
  EXPECT_EQ(RingBlocks(), blocks_before);
}

// The rows with zero failures give each class its own size. The next ones fall back by one or two
// classes, then come rows where every remaining class fails. Sizes 3 and -1 lie just outside the
// known range and are refused although no allocation was made to fail.
INSTANTIATE_TEST_SUITE_P(
    Classes, RingSizeTest,
    testing::Values(SizeCase{0, 0, STATUS_SUCCESS, 128, 64, 16, 104},
                    SizeCase{1, 0, STATUS_SUCCESS, 1024, 512, 128, 832},
                    SizeCase{2, 0, STATUS_SUCCESS, 4096, 2048, 512, 3328},
                    SizeCase{2, 1, STATUS_SUCCESS, 1024, 512, 128, 832},
                    SizeCase{2, 2, STATUS_SUCCESS, 128, 64, 16, 104},
                    SizeCase{1, 1, STATUS_SUCCESS, 128, 64, 16, 104},
                    SizeCase{2, 3, STATUS_INSUFFICIENT_RESOURCES, 128, 0, 0, 0},
                    SizeCase{1, 2, STATUS_INSUFFICIENT_RESOURCES, 128, 0, 0, 0},
                    SizeCase{0, 1, STATUS_INSUFFICIENT_RESOURCES, 128, 0, 0, 0},
                    SizeCase{3, 0, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 0, 0},
                    SizeCase{-1, 0, STATUS_INSUFFICIENT_RESOURCES, 0, 0, 0, 0}));

// ---- Holds ----------------------------------------------------------------------------------------

TEST_F(OpenCloseTest, AnOpenPortHoldsTheDeviceInD0AndRefusesStopAndRemove) {
  OpenPort();
  EXPECT_EQ(node_->power_references(), 1);
  EXPECT_EQ(node_->static_stop_remove_count(), 1);
  EXPECT_EQ(system_->pnp().QueryStop(node_), STATUS_DEVICE_BUSY);
  EXPECT_EQ(system_->pnp().QueryRemove(node_), STATUS_DEVICE_BUSY);
  // An actual stop is refused like the bare query, and the device must still be in the started
  // state after all three refusals.
  EXPECT_EQ(system_->pnp().StopDevice(node_), STATUS_DEVICE_BUSY);
  EXPECT_EQ(node_->state(), platform::DeviceState::kStarted);

  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(node_->power_references(), 0);
  EXPECT_EQ(node_->static_stop_remove_count(), 0);
  // The successful queries must not leave the device unusable, since the loop below opens the port
  // again.
  EXPECT_EQ(system_->pnp().QueryStop(node_), STATUS_SUCCESS);
  EXPECT_EQ(system_->pnp().QueryRemove(node_), STATUS_SUCCESS);

  // Each open takes the holds again, each close gives them back.
  for (int round = 0; round < 2; ++round) {
    // Two rounds, so that a hold taken twice or given back only in part would show up as a count
    // other than 1 or 0.
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
    EXPECT_EQ(node_->power_references(), 1);
    EXPECT_EQ(node_->static_stop_remove_count(), 1);
    ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
    EXPECT_EQ(node_->power_references(), 0);
    EXPECT_EQ(node_->static_stop_remove_count(), 0);
  }
}

// The WDM create and close routines of older platforms run the same open and close.
TEST_F(OpenCloseTest, TheWdmRoutinesOpenAndCloseTheSameWay) {
  BootOptions options;
  options.system.wdm_minor = 0x20;
  OpenPort(options);
  EXPECT_TRUE(Ext()->PortIsOpen);
  // The ring size of system size 1 in the table above, which is what a boot without an explicit
  // system size gets here.
  EXPECT_EQ(Ext()->RxBufferSize, 1024u);
  EXPECT_EQ(node_->power_references(), 1);
  EXPECT_EQ(node_->static_stop_remove_count(), 1);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_FALSE(Ext()->PortIsOpen);
  EXPECT_EQ(Ext()->RxBufferSize, 0u);
  EXPECT_EQ(node_->power_references(), 0);
  EXPECT_EQ(node_->static_stop_remove_count(), 0);
}

// ---- What open resets and sends ------------------------------------------------------------------

TEST_F(OpenCloseTest, OpenResetsThePerOpenStateAndKeepsTheSettings) {
  // Boots without opening, so that the extension can be filled with stale values before the open
  // under test runs.
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  Chip().Attach(plug_);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  // Left over from an earlier open.
  ext->TxBytesQueued = 7;
  ext->XoffReceived = TRUE;
  ext->WriteHeld = TRUE;
  ext->RaisedEvents = SERIAL_EV_RXCHAR;
  ext->IsrWaitMask = SERIAL_EV_RXCHAR;
  // Every field gets a non-zero value, so the comparison of the whole structure below catches a
  // single field left unreset.
  ext->PerfStats = SERIALPERF_STATS{1, 2, 3, 4, 5, 6};
  ext->WmiPerfData = SERIAL_WMI_PERF_DATA{1, 2, 3, 4, 5, 6};
  ext->LsrMstEscape = 0x7E;
  ext->LineErrors = SERIAL_ERROR_FRAMING;
  // This value and the event character are settings, not per-open state: they are changed here to
  // show that the open leaves them as they are.
  ext->Timeouts.ReadIntervalTimeout = 25;
  ext->SpecialChars.EventChar = 0x7E;

  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_TRUE(ext->PortIsOpen);
  EXPECT_EQ(ext->TxBytesQueued, 0u);
  EXPECT_FALSE(ext->XoffReceived);
  EXPECT_FALSE(ext->WriteHeld);
  EXPECT_EQ(ext->MaskLocation, nullptr);
  EXPECT_EQ(ext->RaisedEvents, 0u);
  EXPECT_EQ(ext->IsrWaitMask, 0u);
  const SERIALPERF_STATS zero_stats{};
  EXPECT_EQ(std::memcmp(&ext->PerfStats, &zero_stats, sizeof(zero_stats)), 0);
  const SERIAL_WMI_PERF_DATA zero_perf{};
  EXPECT_EQ(std::memcmp(&ext->WmiPerfData, &zero_perf, sizeof(zero_perf)), 0);
  EXPECT_EQ(ext->LsrMstEscape, 0);
  EXPECT_EQ(ext->LineErrors, 0u);
  EXPECT_TRUE(ext->WmiCommData.IsBusy);
  // Settings persist from one open to the next.
  EXPECT_EQ(ext->Timeouts.ReadIntervalTimeout, 25u);
  EXPECT_EQ(ext->SpecialChars.EventChar, 0x7E);
  // The test never sets a rate, so this is the default, which the open must not replace.
  EXPECT_EQ(ext->CurrentBaud, 1200u);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_FALSE(ext->WmiCommData.IsBusy);
}

struct GenerationCase {
  int generation;
  // Decides three expectations together: a reset of each data path in both directions and one
  // write of the flow threshold register.
  bool data_pipe_resets;
};

class OpenGenerationTest : public OpenCloseTest, public testing::WithParamInterface<GenerationCase> {};

TEST_P(OpenGenerationTest, OpenPushesTheSettingsResetsTheDataPathsAndPostsOneRead) {
  BootOptions options;
  options.chip.generation = GetParam().generation;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  Chip().Attach(plug_);
  Run();
  // Run lets the traffic of the boot finish first; clearing the log then leaves only what the open
  // sends.
  Wire().Clear();
  // The chip's reset counts are compared as differences because resets made during the boot may
  // already be included.
  const int upstream_before = Chip().ResetCount(true);
  const int downstream_before = Chip().ResetCount(false);

  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  Run();
  // A setup holds only request type, request, value and index, so the two line codings look the
  // same here although their data may differ; both must appear, in this order.
  const std::vector<Setup> setups = ControlSetups();
  // The settings reset: remote wakeup off, line coding, and the rate (a second line coding).
  EXPECT_TRUE(IsSubsequence(setups, std::vector<Setup>{{0x00, 0x01, 0x0001, 0},
                                                       {0x21, 0x20, 0x0000, 0},
                                                       {0x21, 0x20, 0x0000, 0}}))
      << Wire().Dump();
  const bool resets = GetParam().data_pipe_resets;
  EXPECT_EQ(Chip().ResetCount(true) - upstream_before, resets ? 1 : 0);
  EXPECT_EQ(Chip().ResetCount(false) - downstream_before, resets ? 1 : 0);
  // Searched by the register's write address; no such write may appear on generations 0 and 1.
  EXPECT_EQ(Wire().Find(0x40, 0x01, SerialRegWriteAddress(REG_FLOW_THRESHOLD)).size(), resets ? 1u : 0u);
  EXPECT_EQ(BulkInReads(), 1u);

  // A read still outstanding from the first open is not doubled by the second.
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  Run();
  // The log still contains the first open's transfers, so only entries without a completion are
  // counted. Two pending reads would mean that the reopen posted one on top of the other.
  size_t pending = 0;
  for (const chipsim::WireEntry& e : Wire().Transfers(chipsim::kBulkInEndpoint))
    if (!e.completed.has_value()) ++pending;
  EXPECT_EQ(pending, 1u);
}

INSTANTIATE_TEST_SUITE_P(Generations, OpenGenerationTest,
                         testing::Values(GenerationCase{0, false}, GenerationCase{1, false},
                                         GenerationCase{2, true}, GenerationCase{3, true}));

// ---- Close order and waits ------------------------------------------------------------------------

TEST_F(OpenCloseTest, CloseSwitchesFlowOffTwiceTenCharacterTimesApartThenLowersDtrThenRts) {
  OpenPort();
  Run();
  Wire().Clear();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);

  const std::vector<chipsim::WireEntry> requests = Wire().ControlRequests();
  // The smallest valid close has four requests: one flow-off on each side of the pause, then the
  // two line state requests.
  ASSERT_GE(requests.size(), 4u) << Wire().Dump();
  // The one long pause of the close: 10 character times at 1200 baud, 7E1 (83 340 each).
  size_t gap_at = 0;
  platform::Time100ns gap = 0;
  // Looks for the longest interval between neighbouring requests. gap_at ends up as the index of
  // the first request after the pause, which splits the list into the two passes.
  for (size_t i = 1; i < requests.size(); ++i) {
    const platform::Time100ns d = requests[i].submitted - requests[i - 1].submitted;
    if (d > gap) {
      gap = d;
      gap_at = i;
    }
  }
  // One character at 7E1 is 10 bits: start, seven data, parity and stop. At 1200 baud a bit is
  // about 8334 units of 100 ns, so a character takes 83340 and ten take 833400, about 83 ms.
  EXPECT_GE(gap, 833400);
  EXPECT_LT(gap, 833400 + 20 * kMs);
  // The same flow-off requests on both sides of the pause.
  std::vector<Setup> before, after;
  for (size_t i = 0; i < gap_at; ++i)
    before.push_back({requests[i].setup.bmRequestType, requests[i].setup.bRequest, requests[i].setup.wValue,
                      requests[i].setup.wIndex});
  // Starts at the end of the list, so if no line state request is found the size assertion below
  // stops the test before anything is indexed with it.
  size_t line_state_at = requests.size();
  for (size_t i = gap_at; i < requests.size(); ++i) {
    // Class request 0x22 sets the control line state; its value carries DTR in bit 0 and RTS in
    // bit 1.
    if (requests[i].setup.bmRequestType == 0x21 && requests[i].setup.bRequest == 0x22) {
      line_state_at = i;
      break;
    }
    after.push_back({requests[i].setup.bmRequestType, requests[i].setup.bRequest, requests[i].setup.wValue,
                     requests[i].setup.wIndex});
  }
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(before, after) << Wire().Dump();
  // Then DTR is lowered, then RTS.
  ASSERT_EQ(requests.size(), line_state_at + 2) << Wire().Dump();
  // Only the DTR bit is tested, as RTS may still be raised in this request; the next one must have
  // both bits clear.
  EXPECT_EQ(requests[line_state_at].setup.wValue & 0x01, 0);
  EXPECT_EQ(requests[line_state_at + 1].setup.wValue, 0);
  EXPECT_FALSE(Chip().output_lines().dtr);
  EXPECT_FALSE(Chip().output_lines().rts);
  EXPECT_FALSE(Ext()->PortIsOpen);
  EXPECT_FALSE(Ext()->ReopenPending);
}

TEST_F(OpenCloseTest, CloseWaitsOneCharacterTimePerPassUntilRtsLoweringHasSettled) {
  OpenPort();
  Run();
  // Two lowering attempts still under way; the test's own timer ends them 5 ms apart.
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  // Stands for attempts the driver would have counted itself; the close may not lower RTS until
  // this count is back at zero.
  InterlockedExchange(&ext->LowerRTSCount, 2);
  platform::Executor& exec = executor();
  const platform::Time100ns start = Now();
  // Scheduled before the close, because Close does not return until the count has dropped. 900 ms
  // lies well after the 83 ms flow-off pause, so the close is already waiting when the first
  // attempt ends.
  exec.ScheduleAt(start + 900 * kMs, [ext] { InterlockedDecrement(&ext->LowerRTSCount); }, "attempt 1");
  exec.ScheduleAt(start + 905 * kMs, [ext] { InterlockedDecrement(&ext->LowerRTSCount); }, "attempt 2");
  Wire().Clear();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  // RTS is lowered only after the second attempt ended, within one character time (8.3 ms).
  const std::vector<chipsim::WireEntry> line_states = Wire().Find(0x21, 0x22);
  ASSERT_EQ(line_states.size(), 2u);
  EXPECT_GE(line_states[1].submitted, start + 905 * kMs);
  // The count is looked at once per character time, so the close may notice the end up to 83340
  // units late; the extra millisecond is slack.
  EXPECT_LE(line_states[1].submitted, start + 905 * kMs + 83340 + kMs);
  EXPECT_LT(line_states[0].submitted, start + 900 * kMs);  // DTR went down before the wait
}

// ---- Flush and file information ------------------------------------------------------------------

TEST_F(OpenCloseTest, AFlushWithNoWriteOutstandingCompletesAtOnce) {
  OpenPort();
  const platform::IoResult result = port_.handle().Flush();
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 0u);
}

// A write long enough to stay pending for seconds at the default 1200 baud.
std::vector<uint8_t> LongWrite() {
  // At 10 bits per character, 1000 bytes take about 8.3 s at 1200 baud, so after the 10 ms the
  // tests let pass hardly more than one character has gone out.
  return std::vector<uint8_t>(1000, 0x55);
}

TEST_F(OpenCloseTest, AFlushReturnsOnceEveryWriteBeforeItIsFinished) {
  OpenPort();
  auto first = port_.WriteAsync(LongWrite());  // made current at once
  auto second = port_.WriteAsync(LongWrite());  // waits in the write queue
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  auto flush = port_.handle().FlushAsync();
  // Two long writes need about 17 s of port time, far more than the one second WaitDone allows by
  // default.
  ASSERT_TRUE(WaitDone(flush, 60000 * kMs));
  EXPECT_EQ(flush->Status(), STATUS_SUCCESS);
  // Checked without waiting any further: a flush that returned before the queued write had
  // finished would fail here.
  ASSERT_TRUE(first->Done());
  ASSERT_TRUE(second->Done());
  EXPECT_EQ(first->Information(), 1000u);
  EXPECT_EQ(second->Information(), 1000u);
  // The write queue takes requests again.
  EXPECT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, ClosingWithWritesPendingCancelsEachOnce) {
  OpenPort();
  auto first = port_.WriteAsync(LongWrite());
  auto second = port_.WriteAsync(LongWrite());
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  // No wait comes before this check, so both writes must already be completed when Close returns.
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
  // Both queues take requests again after the next open.
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
}

// Requests of no open file (an upper driver's) are still pending when the port closes: the close
// itself cancels them.
TEST_F(OpenCloseTest, CloseCancelsAKernelSendersWritesStillPending) {
  OpenPort();
  platform::FileHandle sender;
  // The sender reaches the device without being the file that port_ opened, so closing port_ does
  // not cancel its requests as those of a closing file.
  ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
  auto first = sender.WriteAsync(LongWrite());
  auto second = sender.WriteAsync(LongWrite());
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(first->Information(), 0u);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  // The pointer must be cleared along with the cancel, or the next open would find a request that
  // is already completed.
  EXPECT_EQ(Ext()->CurrentWriteRequest, nullptr);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
}

// ---- Purge ----------------------------------------------------------------------------------------

TEST_F(OpenCloseTest, PurgeTxAbortCancelsTheCurrentAndTheWaitingWrites) {
  OpenPort();
  auto first = port_.WriteAsync(LongWrite());
  auto second = port_.WriteAsync(LongWrite());
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  EXPECT_EQ(port_.Purge(SERIAL_PURGE_TXABORT), STATUS_SUCCESS);
  // Unlike after a close, the test allows the cancelled writes to complete a little after the
  // purge has returned.
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(first->Information(), 0u);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
  EXPECT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
}

TEST_F(OpenCloseTest, PurgeTxClearAloneCompletesAtOnceAndLeavesWritesAlone) {
  OpenPort();
  auto write = port_.WriteAsync(LongWrite());
  Elapse(10 * kMs);
  ASSERT_FALSE(write->Done());
  EXPECT_EQ(port_.Purge(SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  Elapse(10 * kMs);
  // The write is still running after the purge, and its full count of 1000 below shows that no
  // byte of it was dropped.
  EXPECT_FALSE(write->Done());
  ASSERT_TRUE(WaitDone(write, 60000 * kMs));
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 1000u);
}

// Bytes the loopback plug has brought back into the ring, as the application sees them.
ULONG InQueue(host::SerialPort& port) {
  SERIAL_STATUS status{};
  // EXPECT is needed here: the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_EQ(port.GetCommStatus(&status), STATUS_SUCCESS);
  return status.AmountInInQueue;
}

TEST_F(OpenCloseTest, PurgeRxAbortCancelsTheCurrentAndTheWaitingReads) {
  OpenPort();
  auto first = port_.ReadAsync(4);
  auto second = port_.ReadAsync(4);
  Elapse(10 * kMs);
  ASSERT_FALSE(first->Done());
  EXPECT_EQ(port_.Purge(SERIAL_PURGE_RXABORT), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  // The read queue serves again.
  auto third = port_.ReadAsync(2);
  // The read is issued before the write, so the bytes that come back through the loopback plug
  // complete it as a waiting request.
  EXPECT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(third));
  EXPECT_EQ(third->Output(), Bytes("ok"));
}

TEST_F(OpenCloseTest, PurgeRxClearEmptiesTheRingAndLiftsTheReceiveHold) {
  OpenPort();
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  // DTR handshake with room for 4 bytes: the fifth holds reception and drops DTR.
  SERIAL_HANDFLOW handflow{};
  handflow.ControlHandShake = SERIAL_DTR_HANDSHAKE;
  handflow.FlowReplace = SERIAL_RTS_CONTROL;
  // With a limit of zero no partly drained ring lifts the hold, so DTR can only rise again once
  // the ring is empty.
  handflow.XonLimit = 0;
  // This limit counts free space. In a 1024-byte ring it is 1020: four bytes leave exactly 1020
  // free, the fifth leaves 1019 and triggers the hold.
  handflow.XoffLimit = (LONG)Ext()->RxBufferSize - 4;
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  ASSERT_TRUE(Chip().output_lines().dtr);
  ASSERT_EQ(port_.Write("0123456789").status, STATUS_SUCCESS);
  // All ten bytes are expected although DTR drops at the fifth, since the loopback plug does not
  // stop sending on it.
  ASSERT_TRUE(WaitFor([&] { return InQueue(port_) == 10; }, 1000 * kMs, "bytes in the ring"));
  EXPECT_FALSE(Chip().output_lines().dtr);

  EXPECT_EQ(port_.Purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
  EXPECT_EQ(InQueue(port_), 0u);
  // Raising the line takes a request to the chip, so it is given up to 100 ms after the purge.
  EXPECT_TRUE(WaitFor([&] { return Chip().output_lines().dtr; }, 100 * kMs, "DTR raised again"));
  // What arrives next is read as usual.
  ASSERT_EQ(port_.Write("ab").status, STATUS_SUCCESS);
  const platform::IoResult read = port_.Read(2);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, Bytes("ab"));
}

TEST_F(OpenCloseTest, PurgeRxClearLeavesAReadBeingFilledAlone) {
  OpenPort();
  SERIAL_TIMEOUTS timeouts{};
  // The read asks for 100 bytes and gets five, so this 300 ms limit is what ends it. Five
  // characters take about 42 ms at 1200 baud, so they have arrived well before it expires.
  timeouts.ReadTotalTimeoutConstant = 300;
  ASSERT_EQ(port_.SetTimeouts(timeouts), STATUS_SUCCESS);
  auto read = port_.ReadAsync(100);
  Elapse(10 * kMs);
  ASSERT_EQ(port_.Write("abcde").status, STATUS_SUCCESS);
  Elapse(100 * kMs);
  ASSERT_FALSE(read->Done());
  // The five bytes already belong to the read, not to the ring, so clearing the ring must neither
  // take them away nor end the read.
  EXPECT_EQ(port_.Purge(SERIAL_PURGE_RXCLEAR | SERIAL_PURGE_TXCLEAR), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(read));
  EXPECT_EQ(read->Status(), STATUS_TIMEOUT);
  EXPECT_EQ(read->Output(), Bytes("abcde"));
}

TEST_F(OpenCloseTest, AfterAReopenASecondReadWaitsInTheReadQueue) {
  OpenPort();
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  auto first = port_.ReadAsync(1);
  auto second = port_.ReadAsync(1);
  Elapse(50 * kMs);
  EXPECT_FALSE(first->Done());
  EXPECT_FALSE(second->Done());
  // One write feeds both reads: the first must take only its single byte and leave the next one to
  // the read behind it.
  ASSERT_EQ(port_.Write("xy").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->Output(), Bytes("x"));
  EXPECT_EQ(second->Output(), Bytes("y"));
}

// An upper driver's read and wait are still current when the application closes the port: the
// close cancels both, once each.
TEST_F(OpenCloseTest, CloseCancelsAKernelSendersReadAndWaitStillPending) {
  OpenPort();
  // The wait needs a mask to wait for; the ring event does not occur in this test, so the wait
  // stays pending until the close.
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_RING), STATUS_SUCCESS);
  platform::FileHandle sender;
  ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
  auto read = sender.ReadAsync(8);
  auto queued_read = sender.ReadAsync(8);
  auto wait = sender.DeviceIoControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
  Elapse(10 * kMs);
  ASSERT_FALSE(read->Done());
  ASSERT_FALSE(wait->Done());
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  // The queued read is included: the close must empty the read queue as well as cancel the current
  // request.
  for (const auto& op : {read, queued_read, wait}) {
    EXPECT_EQ(op->Status(), STATUS_CANCELLED);
    EXPECT_EQ(op->Information(), 0u);
  }
  EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
  EXPECT_EQ(Ext()->CurrentWaitRequest, nullptr);
}

// Bytes left unread at close go with the ring: a read of no open file afterwards (an upper
// driver's) finds nothing, and never the released memory.
TEST_F(OpenCloseTest, AReadAfterTheCloseFindsTheRingEmpty) {
  OpenPort();
  SERIAL_TIMEOUTS immediate{};
  // An interval of MAXULONG with both total time-outs zero makes a read return at once with
  // whatever is buffered, even nothing. The setting outlives the close, so the sender's read below
  // does not hang.
  immediate.ReadIntervalTimeout = MAXULONG;
  ASSERT_EQ(port_.SetTimeouts(immediate), STATUS_SUCCESS);
  ASSERT_EQ(port_.Write("left").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return InQueue(port_) == 4; }, 1000 * kMs, "bytes in the ring"));
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  // The count has to be cleared together with the ring: if it stayed at 4, the next read would try
  // to copy four bytes out of freed memory.
  EXPECT_EQ(Ext()->RxBytesBuffered, 0u);

  platform::FileHandle sender;
  ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
  const platform::IoResult read = sender.Read(8);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.information, 0u);
  // The next open starts from an empty ring.
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_EQ(InQueue(port_), 0u);
}

TEST_F(OpenCloseTest, ClosingWithAReadAndAWaitPendingCancelsEachOnce) {
  OpenPort();
  ASSERT_EQ(port_.SetWaitMask(SERIAL_EV_RING), STATUS_SUCCESS);
  auto read = port_.ReadAsync(8);
  auto wait = port_.WaitOnMaskAsync();
  Elapse(10 * kMs);
  ASSERT_FALSE(read->Done());
  ASSERT_FALSE(wait->Done());
  // The port's own file issued these requests, in contrast to the sender's above, and each must be
  // completed as cancelled by the time Close returns.
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  EXPECT_EQ(wait->Status(), STATUS_CANCELLED);
}

struct InformationCase {
  bool set;
  FILE_INFORMATION_CLASS info_class;
  // The buffer length offered, for output on a query and for input on a set.
  size_t length;
  NTSTATUS status;
  // The size of the structure, not of the buffer: a 64-byte query for the standard class reports
  // 24.
  ULONG_PTR information;
};

class FileInformationTest : public OpenCloseTest, public testing::WithParamInterface<InformationCase> {};

TEST_P(FileInformationTest, AnswersTheStandardAndPositionClassesWithZeros) {
  const InformationCase& c = GetParam();
  OpenPort();
  platform::IoResult result;
  if (c.set) {
    // The input is filled with non-zero bytes, which the set accepts for the two supported classes
    // as long as the length is sufficient.
    result = port_.handle().SetInformation(c.info_class, std::vector<uint8_t>(c.length, 0xA5));
  } else {
    result = port_.handle().QueryInformation(c.info_class, c.length);
  }
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.information, c.information);
  if (!c.set && NT_SUCCESS(c.status)) {
    // Asserted before the zero check, because all_of is true for an empty range and would let a
    // missing answer pass.
    ASSERT_EQ(result.output.size(), c.information);
    EXPECT_TRUE(std::all_of(result.output.begin(), result.output.end(), [](uint8_t b) { return b == 0; }));
  }
}

// The lengths sit on either side of the limit: 23 and 24 for the standard class, 7 and 8 for the
// position. The other classes are refused for the class itself, even with 64 bytes of room.
INSTANTIATE_TEST_SUITE_P(
    Classes, FileInformationTest,
    testing::Values(InformationCase{false, FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
                    InformationCase{false, FileStandardInformation, 24, STATUS_SUCCESS, 24},
                    InformationCase{false, FileStandardInformation, 64, STATUS_SUCCESS, 24},
                    InformationCase{false, FilePositionInformation, 7, STATUS_BUFFER_TOO_SMALL, 0},
                    InformationCase{false, FilePositionInformation, 8, STATUS_SUCCESS, 8},
                    InformationCase{false, FileBasicInformation, 64, STATUS_INVALID_PARAMETER, 0},
                    InformationCase{true, FileStandardInformation, 24, STATUS_SUCCESS, 24},
                    InformationCase{true, FileStandardInformation, 23, STATUS_BUFFER_TOO_SMALL, 0},
                    InformationCase{true, FilePositionInformation, 8, STATUS_SUCCESS, 8},
                    InformationCase{true, FileEndOfFileInformation, 8, STATUS_INVALID_PARAMETER, 0},
                    InformationCase{true, FileAllocationInformation, 8, STATUS_INVALID_PARAMETER, 0}));

}  // namespace
}  // namespace vortcom_test
