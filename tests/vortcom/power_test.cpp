// Power transitions: D0 exit remembers an open port, D0 entry programs the chip again from the
// device context (rate and line coding, DTR and RTS, hardware flow control) and re-opens the port.
#include <chrono>
#include <thread>

#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

uint32_t RateOf(const std::array<uint8_t, 7>& coding) {
  return uint32_t(coding[0]) | uint32_t(coding[1]) << 8 | uint32_t(coding[2]) << 16 | uint32_t(coding[3]) << 24;
}

size_t PendingBulkInReads(chipsim::WireLog& wire) {
  size_t pending = 0;
  for (const chipsim::WireEntry& e : wire.Transfers(chipsim::kBulkInEndpoint))
    if (!e.completed.has_value()) ++pending;
  return pending;
}

class PowerTest : public PortTest {};

TEST_F(PowerTest, SleepAndResumeWithThePortOpenRestoreTheLineAndReception) {
  OpenPort();
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  SERIAL_HANDFLOW handflow{};
  handflow.ControlHandShake = SERIAL_DTR_CONTROL;
  handflow.FlowReplace = SERIAL_RTS_HANDSHAKE;
  handflow.XonLimit = 64;
  handflow.XoffLimit = 64;
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  ASSERT_TRUE(Ext()->HwRtsFlow);
  ASSERT_TRUE(Chip().output_lines().dtr);
  ASSERT_TRUE(Chip().output_lines().rts);

  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_FALSE(Ext()->PortIsOpen);
  EXPECT_TRUE(Ext()->ReopenPending);
  // The power and stop-remove holds of the open stay across the sleep.
  EXPECT_EQ(node_->power_references(), 1);
  EXPECT_EQ(node_->static_stop_remove_count(), 1);

  EXPECT_TRUE(Chip().Suspended());
  EXPECT_FALSE(Chip().output_lines().dtr) << "the suspended chip lost its lines";
  const size_t xon_xoff_writes = DcrWrites(REG_XONXOFF_CHARS).size();
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->PortIsOpen);
  EXPECT_FALSE(Ext()->ReopenPending);
  EXPECT_EQ(DcrWrites(REG_XONXOFF_CHARS).size(), xon_xoff_writes) << "the XON/XOFF mode is not sent again";
  EXPECT_EQ(RateOf(Chip().LineCoding()), 115200u);
  EXPECT_TRUE(Chip().output_lines().dtr);
  EXPECT_TRUE(Chip().output_lines().rts);
  EXPECT_NE(Chip().Dcr(0) & DCR0_HW_RTS, 0);
  // The bulk-in read outstanding across the sleep is the only one: D0 entry posted none beside it.
  EXPECT_EQ(PendingBulkInReads(Wire()), 1u);
  // Reception goes on.
  ASSERT_EQ(port_.Write("ping").status, STATUS_SUCCESS);
  const platform::IoResult read = port_.Read(4);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, Bytes("ping"));
}

TEST_F(PowerTest, SleepAndResumeWithThePortClosedKeepItClosedAtTheLastRate) {
  OpenPort();
  ASSERT_EQ(port_.SetBaudRate(57600), STATUS_SUCCESS);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_FALSE(Ext()->ReopenPending);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_FALSE(Ext()->PortIsOpen);
  EXPECT_FALSE(Ext()->ReopenPending);
  EXPECT_EQ(RateOf(Chip().LineCoding()), 57600u);
  EXPECT_FALSE(Chip().output_lines().dtr);
  EXPECT_FALSE(Chip().output_lines().rts);
  EXPECT_EQ(node_->power_references(), 0);
}

TEST_F(PowerTest, AnOpenPortWithNoRateComesBackAt9600) {
  OpenPort();
  Ext()->CurrentBaud = 0;
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->CurrentBaud, 9600u);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->CurrentBaud, 9600u);
  EXPECT_EQ(RateOf(Chip().LineCoding()), 9600u);
  EXPECT_TRUE(Ext()->PortIsOpen);
}

// The first rate request of D0 entry is refused: the power-up fails and nothing later in D0 entry
// runs.  The device stays failed, with the port still to be re-opened, and requests wait in its
// held queues until it is removed; the removal cancels them and closes the application's handle.
TEST_F(PowerTest, AResumeWhoseFirstRateRequestFailsLeavesTheDeviceFailedUntilItIsRemoved) {
  OpenPort();
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  const size_t before = Wire().ControlRequests().size();
  Chip().AddFault(chipsim::Fault::Control(0x21, 0x20).Stall());
  EXPECT_FALSE(NT_SUCCESS(system_->pnp().Resume()));
  EXPECT_EQ(node_->state(), platform::DeviceState::kPowerFailed);
  EXPECT_FALSE(NT_SUCCESS(node_->failure_status()));
  ASSERT_NE(node_->device(), nullptr);
  EXPECT_TRUE(Ext()->ReopenPending);
  EXPECT_FALSE(Ext()->PortIsOpen);
  // D0 entry stopped at the refused rate request: no line state, no second rate.
  std::vector<chipsim::WireEntry> sent = Wire().ControlRequests();
  ASSERT_GT(sent.size(), before);
  EXPECT_EQ(sent.back().setup.bmRequestType, 0x21);
  EXPECT_EQ(sent.back().setup.bRequest, 0x20);
  EXPECT_EQ(PendingBulkInReads(Wire()), 1u) << "only the read posted at open, still outstanding";

  const auto write = port_.WriteAsync(Bytes("x"));
  Elapse(50 * kMs);
  EXPECT_FALSE(write->Done()) << "a request waits in the failed device's held queues";
  ASSERT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_CANCELLED);
  EXPECT_EQ(node_->state(), platform::DeviceState::kRemoved);
  EXPECT_EQ(port_.Write("x").status, STATUS_DEVICE_REMOVED);
}

// A close is not serialised with power transitions: the application closes while the system
// sleeps and resumes.  Whichever way they interleave, the port ends closed with everything given
// back (a D0 entry that re-opened it meanwhile is undone by the close), and it opens again.
class PowerCloseRealTime : public PowerTest, public testing::WithParamInterface<uint64_t> {};

TEST_P(PowerCloseRealTime, ACloseDuringSleepAndResumeLeavesThePortClosed) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  OpenPort(options);
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  NTSTATUS closed = STATUS_PENDING;
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(GetParam() * 1000));
    closed = port_.Close();
  });
  EXPECT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  closer.join();
  EXPECT_EQ(closed, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return !Ext()->PortIsOpen; }, 1000 * kMs, "port closed"));
  EXPECT_EQ(Ext()->RxBuffer, nullptr);
  EXPECT_EQ(node_->power_references(), 0);
  EXPECT_EQ(node_->static_stop_remove_count(), 0);

  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  ASSERT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
  const platform::IoResult read = port_.Read(2);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, Bytes("ok"));
}

// One moment: the in-process repetition of the real-time tests varies the interleaving.
INSTANTIATE_TEST_SUITE_P(Moments, PowerCloseRealTime, testing::Values<uint64_t>(2), SeedName);

}  // namespace
}  // namespace vortcom_test
