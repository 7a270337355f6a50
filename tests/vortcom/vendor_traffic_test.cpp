// Vendor controls while the port carries data: pin updates, register reads and writes, EEPROM
// access and the class request that moves the lines, sent while a write and a read are in flight
// through the loopback plug, with the chip's completions, the driver's DPCs and timers running
// beside the control callback.  Under chaos seeds on the simulation and on the real-time executor:
// each control gives its own answer, the data arrives whole and in order, and every request
// completes once.
#include <string>
#include <vector>

#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

class VendorTraffic : public PortTest {
 protected:
  platform::IoResult Control(ULONG code, const std::vector<uint8_t>& input = {}, size_t output = 0) {
    return port_.Control(code, input, output);
  }

  void RunScenario(platform::SystemConfig config, int rounds) {
    BootOptions options;
    options.system = config;
    options.chip.generation = 3;
    OpenPort(std::move(options));
    if (HasFatalFailure()) return;
    ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
    ASSERT_EQ(port_.SetTimeouts(SERIAL_TIMEOUTS{0, 0, 20000, 0, 20000}), STATUS_SUCCESS);

    std::string text;
    for (int i = 0; i < 40; ++i) text += "vendor controls beside traffic " + std::to_string(i) + "\n";
    const std::vector<uint8_t> message(text.begin(), text.end());
    const auto read = port_.ReadAsync(message.size());
    const auto write = port_.WriteAsync(message);

    for (int round = 0; round < rounds; ++round) {
      const bool high = round % 2 == 0;
      ASSERT_EQ(Control(IOCTL_VORTCOM_GP0_OUTPUT_ENABLE, {0x01}).status, STATUS_SUCCESS);
      ASSERT_EQ(Control(IOCTL_VORTCOM_GP0_SET_VALUE, {uint8_t(high ? 0x80 : 0x00)}).status, STATUS_SUCCESS);
      const platform::IoResult pin = Control(IOCTL_VORTCOM_GP0_GET_VALUE, {}, 1);
      EXPECT_EQ(pin.output, (std::vector<uint8_t>{uint8_t(high ? 1 : 0)})) << "round " << round;

      const uint16_t word = uint16_t(0x0100 + round);
      ASSERT_EQ(Control(IOCTL_VORTCOM_SET_CB1, {uint8_t(word), uint8_t(word >> 8)}).status, STATUS_SUCCESS);
      EXPECT_EQ(Control(IOCTL_VORTCOM_GET_CB1, {}, 1).output, (std::vector<uint8_t>{uint8_t(word)}));
      ASSERT_EQ(Control(IOCTL_VORTCOM_GP23_SET_DATA, {uint8_t(round & 0xFF), 0x00}, 2).status,
                STATUS_SUCCESS);

      const uint8_t address = uint8_t(0x20 + round);
      ASSERT_EQ(Control(IOCTL_VORTCOM_EEPROM_WRITE, {address, uint8_t(0xA0 + round)}).status, STATUS_SUCCESS);
      const platform::IoResult eeprom = Control(IOCTL_VORTCOM_EEPROM_READ, {address, 0x00}, 1);
      EXPECT_EQ(eeprom.status, STATUS_SUCCESS);
      EXPECT_EQ(eeprom.output, (std::vector<uint8_t>{uint8_t(0xA0 + round)})) << "round " << round;
    }

    EXPECT_TRUE(WaitFor([&] { return read->Done() && write->Done(); }, 30000 * kMs, "traffic"));
    if (!read->Done()) port_.Cancel(read);
    if (!write->Done()) port_.Cancel(write);
    EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(write->Information(), message.size());
    EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(read->Output(), message);
    EXPECT_EQ(Chip().Gpio(0), (chipsim::GpioPin{true, false}));
    EXPECT_EQ(Chip().RegisterValue(chipsim::kRegCb1), std::optional<uint16_t>(uint16_t(0x0100 + rounds - 1)));
  }
};

class VendorTrafficSeeds : public VendorTraffic, public testing::WithParamInterface<uint64_t> {
  SeedReplay replay_{GetParam()};
};

TEST_P(VendorTrafficSeeds, ControlsAnswerAndTheDataArrivesWhole) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  RunScenario(config, 12);
}

INSTANTIATE_TEST_SUITE_P(Seeds, VendorTrafficSeeds, ChaosSeeds(1, 16), SeedName);

TEST_F(VendorTraffic, ControlsAnswerAndTheDataArrivesWholeRealTime) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  RunScenario(config, 4);  // each EEPROM poll sleeps 5 ms of real time
}

// A pass-through read waits without a time limit; unplugging the chip ends it, and the removal
// that follows waits for the control callback to return.  On the simulation and on the real-time
// executor.
class PassThroughUnplug : public PortTest, public testing::WithParamInterface<platform::ExecutorKind> {};

TEST_P(PassThroughUnplug, EndsAPendingPassThroughRead) {
  BootOptions options;
  options.system.executor = GetParam();
  // The driver's own first read fails, so the pass-through read is the one that waits.
  options.faults.push_back(chipsim::Fault::Endpoint(chipsim::kBulkInEndpoint).Fail());
  OpenPort(std::move(options));
  if (HasFatalFailure()) return;
  std::shared_ptr<chipsim::Chip> chip = chip_;
  const auto unplug = executor().ScheduleAt(
      Now() + 20 * kMs, [chip] { chip->Disconnect(); }, "unplug");
  const platform::IoResult read = port_.Control(IOCTL_VORTCOM_READ_BULK, {}, 64);
  executor().CancelScheduled(unplug);
  EXPECT_EQ(read.status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(read.information, 0u);
  EXPECT_TRUE(
      WaitFor([&] { return node_->state() == platform::DeviceState::kRemoved; }, 5000 * kMs, "removal"))
      << "the device is removed once the callback has returned";
}

INSTANTIATE_TEST_SUITE_P(Executors, PassThroughUnplug,
                         testing::Values(platform::ExecutorKind::kSimulation,
                                         platform::ExecutorKind::kRealTime),
                         [](const testing::TestParamInfo<platform::ExecutorKind>& info) {
                           return info.param == platform::ExecutorKind::kRealTime ? std::string("RealTime")
                                                                                  : std::string("Simulation");
                         });

}  // namespace
}  // namespace vortcom_test
