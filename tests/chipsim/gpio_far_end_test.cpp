// General-purpose pins driven from the far end of the cable: a far end may set the chip's pin
// inputs from its own callbacks, as it sets the modem inputs, and the host reads the level in the
// pin's value bit.
#include "chipsim/far_end.h"
#include "harness.h"

namespace chipsim::testing {
namespace {

// A far end wired so that the chip's DTR drives general-purpose pin `pin` and its RTS drives pin
// `pin + 1`.
class PinWiredPeer : public FarEnd {
 public:
  explicit PinWiredPeer(int pin) : pin_(pin) {}
  void OnAttach(Chip& chip) override { chip_ = &chip; }
  void OnDetach() override { chip_ = nullptr; }
  void OnTransmit(const LineByte&, const LineSettings&, Time100ns) override {}
  void OnOutputLines(const OutputLines& lines, Time100ns) override {
    if (chip_ == nullptr) return;
    chip_->SetGpioInput(pin_, lines.dtr);
    chip_->SetGpioInput(pin_ + 1, lines.rts);
  }
  void OnBreak(bool, Time100ns) override {}

 private:
  int pin_;
  Chip* chip_ = nullptr;
};

struct WiredCase {
  int first_pin;
  uint16_t read_address;
  uint16_t dtr_bit;
  uint16_t rts_bit;
};

class GpioFarEndTest : public ::testing::TestWithParam<WiredCase> {};

TEST_P(GpioFarEndTest, TheFarEndDrivesTheInputsTheHostReads) {
  const WiredCase& c = GetParam();
  ChipHarness h(Generation(2));
  PinWiredPeer peer(c.first_pin);
  h.chip().Attach(peer);
  auto level = [&] {
    const std::optional<std::vector<uint8_t>> read = h.VendorRead(c.read_address, 2);
    EXPECT_TRUE(read.has_value() && read->size() == 2);
    return read && read->size() == 2 ? static_cast<uint16_t>((*read)[0] | ((*read)[1] << 8)) : uint16_t{0};
  };
  for (uint16_t lines : {0x0001, 0x0003, 0x0002, 0x0000}) {
    auto set = h.SubmitControl(0x21, 0x22, lines, 0);  // SET_CONTROL_LINE_STATE
    h.sim().RunUntilIdle();
    ASSERT_EQ(set->outcome->status, TransferStatus::kSuccess);
    const bool dtr = (lines & 1) != 0;
    const bool rts = (lines & 2) != 0;
    EXPECT_EQ(h.chip().Gpio(c.first_pin), (GpioPin{false, dtr})) << lines;
    EXPECT_EQ(h.chip().Gpio(c.first_pin + 1), (GpioPin{false, rts})) << lines;
    const uint16_t value = level();
    EXPECT_EQ((value & c.dtr_bit) != 0, dtr) << lines;
    EXPECT_EQ((value & c.rts_bit) != 0, rts) << lines;
  }
  h.chip().Detach();
}

INSTANTIATE_TEST_SUITE_P(Pins, GpioFarEndTest,
                         ::testing::Values(WiredCase{0, 0x0081, 0x40, 0x80},
                                           WiredCase{2, 0x8D8D, 0x0001, 0x0002}));

}  // namespace
}  // namespace chipsim::testing
