// Hardware preparation at every start: a stop releases the device, a restart reads the registry
// parameters again, identifies the chip, gives the controller its defaults and programs the chip
// before the port is opened again.
#include "platform/registry.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

using Setup = DriverTest::Setup;

class PreparationTest : public PortTest {};

TEST_F(PreparationTest, ARestartPreparesTheChipAgainFromTheRegistryAndTheDefaults) {
  BootOptions options;
  options.hardware_values = {platform::RegistryPreset::Dword(u"RxFIFO", 4)};
  OpenPort(options);
  EXPECT_EQ(Ext()->RxFifoTrigger, 0x40);
  ASSERT_EQ(port_.SetLine({9600, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->CurrentBaud, 9600u);

  system_->registry().SetDword(node_->hardware_key_path(), u"RxFIFO", 14);
  ASSERT_EQ(system_->pnp().StopDevice(node_), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), platform::DeviceState::kStopped);
  Wire().Clear();
  ASSERT_EQ(system_->pnp().RestartDevice(node_), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), platform::DeviceState::kStarted);

  // The same start-up as the first: identification, the defaults, the line coding.
  EXPECT_TRUE(IsSubsequence(ControlSetups(), std::vector<Setup>{
                                                 {0x00, 0x01, 0x0001, 0},  // remote wakeup off
                                                 {0xC0, 0x01, 0x0080, 0},  // register probes
                                                 {0xC0, 0x01, 0x0081, 0},
                                                 {0xC0, 0x01, 0x0082, 0},
                                                 {0x21, 0x22, 0x0000, 0},  // DTR and RTS off
                                                 {0x21, 0x20, 0x0000, 0},  // line coding
                                                 {0x40, 0x01, 0x0B0B, 2},  // flow threshold
                                             }))
      << Wire().Dump();
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->RxFifoTrigger, 0xC0);
  EXPECT_EQ(ext->CurrentBaud, 1200u);
  EXPECT_EQ(ext->LineControl, 0x1A);
  EXPECT_EQ(ext->HandFlow.XonLimit, 0);
  EXPECT_FALSE(ext->PortIsOpen);
  const std::array<uint8_t, 7> coding_1200_7e1 = {0xB0, 0x04, 0x00, 0x00, 0x00, 0x02, 0x07};
  EXPECT_EQ(Chip().LineCoding(), coding_1200_7e1);

  // The port opens on the new transport and moves data.
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_EQ(node_->static_stop_remove_count(), 1);
  EXPECT_EQ(port_.Write("abc").status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().BulkOutBytes(), Bytes("abc"));
  EXPECT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), 1u);
}

TEST_F(PreparationTest, AKernelRequestArrivingWhileStoppedWaitsForTheRestart) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  platform::FileHandle sender;
  ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().StopDevice(node_), STATUS_SUCCESS);
  auto op = sender.DeviceIoControlAsync(IOCTL_SERIAL_GET_BAUD_RATE, {}, sizeof(SERIAL_BAUD_RATE));
  Elapse(100 * kMs);
  EXPECT_FALSE(op->Done());
  ASSERT_EQ(system_->pnp().RestartDevice(node_), STATUS_SUCCESS);
  // Delivered once the device is back; the port is not open, so the control is refused.
  ASSERT_TRUE(WaitDone(op));
  EXPECT_EQ(op->Status(), STATUS_INVALID_DEVICE_REQUEST);
}

}  // namespace
}  // namespace vortcom_test
