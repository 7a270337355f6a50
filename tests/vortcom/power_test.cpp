// Power transitions: D0 exit remembers an open port, D0 entry programs the chip again from the
// device context (rate and line coding, DTR and RTS, hardware flow control) and re-opens the port.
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

  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->PortIsOpen);
  EXPECT_FALSE(Ext()->ReopenPending);
  EXPECT_EQ(RateOf(Chip().LineCoding()), 115200u);
  EXPECT_TRUE(Chip().output_lines().dtr);
  EXPECT_TRUE(Chip().output_lines().rts);
  EXPECT_NE(Chip().Dcr(0) & DCR0_HW_RTS, 0);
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

// The first rate request of D0 entry is refused: the power-up fails, the device is torn down, and
// the application's handle is closed on its behalf.
TEST_F(PowerTest, AResumeWhoseFirstRateRequestFailsFailsThePowerUp) {
  OpenPort();
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  Chip().AddFault(chipsim::Fault::Control(0x21, 0x20).Stall());
  EXPECT_FALSE(NT_SUCCESS(system_->pnp().Resume()));
  EXPECT_EQ(node_->state(), platform::DeviceState::kFailed);
  EXPECT_EQ(port_.Write("x").status, STATUS_DEVICE_REMOVED);
}

}  // namespace
}  // namespace vortcom_test
