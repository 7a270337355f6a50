// The vendor register file: address forms, generations, read-back, the EEPROM and its busy protocol.
#include <gtest/gtest.h>

#include "harness.h"

namespace chipsim::testing {
namespace {

uint16_t WriteAddress(int reg) {
  // Multiplying by 0x0101 puts the number in both bytes: register 5 becomes 0x0505, and its read
  // form below 0x8585.
  return static_cast<uint16_t>(reg * 0x0101);
}
uint16_t ReadAddress(int reg) {
  return static_cast<uint16_t>((reg + 0x80) * 0x0101);
}

struct RegisterCase {
  int reg;
  // The lowest generation that has the register; -1 is the lowest one tested, so such a register
  // is expected everywhere.
  int min_generation;
  // Bytes a 2-byte read returns after writing 0xA55A; empty = write-only (reads stall).
  std::vector<uint8_t> read_back;
};

// Words read back low byte first, so 0xA55A gives 5A A5. The last two entries answer with a single
// byte although two are asked for.
const RegisterCase kRegisters[] = {
    {kRegXonXoffChars, 2, {}},
    {kRegInputSignalConfig, 2, {0x5A, 0xA5}},
    {kRegInputSignalData, 2, {0x5A, 0xA5}},
    {kRegResetDownstream, 2, {}},
    {kRegResetUpstream, 2, {}},
    {kRegFlowThreshold, 2, {}},
    {kRegGp23Config, -1, {0x5A, 0xA5}},
    {kRegGp23Data, -1, {0x5A, 0xA5}},
    {kRegCb1, 3, {0x5A}},
    {kRegCb2, 3, {0x5A}},
};

class RegisterFileTest : public ::testing::TestWithParam<int> {};

TEST_P(RegisterFileTest, DoubledAddressFormsPerGeneration) {
  const int generation = GetParam();
  ChipHarness h(Generation(generation));
  for (const RegisterCase& c : kRegisters) {
    SCOPED_TRACE("register " + std::to_string(c.reg));
    const bool present = generation >= c.min_generation;
    EXPECT_EQ(h.VendorWrite(WriteAddress(c.reg), 0xA55A),
              present ? TransferStatus::kSuccess : TransferStatus::kStall);
    const std::optional<std::vector<uint8_t>> read = h.VendorRead(ReadAddress(c.reg), 2);
    if (present && !c.read_back.empty()) {
      ASSERT_TRUE(read.has_value());
      EXPECT_EQ(*read, c.read_back);
    } else {
      EXPECT_FALSE(read.has_value());
    }
    // Presence is checked from inside the chip too, as a write-only register still has a value
    // there.
    EXPECT_EQ(h.chip().RegisterValue(c.reg).has_value(), present);
  }
  // Register 10 does not exist anywhere; half-doubled and unknown forms stall.
  EXPECT_EQ(h.VendorWrite(0x0A0A, 1), TransferStatus::kStall);
  // The two halves differ here. The next address is register 3 in the single form that registers 0
  // to 2 use, and the two reads after it are register 0 doubled and register 3 single.
  EXPECT_EQ(h.VendorWrite(0x0506, 1), TransferStatus::kStall);
  EXPECT_EQ(h.VendorWrite(0x0003, 1), TransferStatus::kStall);
  EXPECT_FALSE(h.VendorRead(0x8080, 2).has_value());
  EXPECT_FALSE(h.VendorRead(0x0083, 2).has_value());
  // Only bRequest 1 reaches the registers.
  EXPECT_EQ(h.Control(0x40, 0x02, 0x0000, 1)->outcome->status, TransferStatus::kStall);
}

TEST_P(RegisterFileTest, ConfigurationRegistersReadBack) {
  ChipHarness h(Generation(GetParam()));
  // The power-up value of register 2 depends on the generation, so this read must come before the
  // loop overwrites it.
  const uint8_t expected_default = GetParam() >= 2 ? 0x44 : 0x24;
  EXPECT_EQ(h.VendorRead(0x0082, 2), (std::vector<uint8_t>{expected_default, 0x00}));
  // Registers 0 to 2 are addressed by the plain number, with 0x80 added for reading. Each gets its
  // own value, 0x30 to 0x32, so that a mix-up of addresses shows, and the upper byte reads as 0.
  for (uint16_t n = 0; n < 3; ++n) {
    const uint8_t value = static_cast<uint8_t>(0x30 + n);
    EXPECT_EQ(h.VendorWrite(n, value), TransferStatus::kSuccess);
    EXPECT_EQ(h.VendorRead(static_cast<uint16_t>(0x80 + n), 2), (std::vector<uint8_t>{value, 0x00}));
    EXPECT_EQ(h.chip().Dcr(n), value);
  }
  // A 1-byte read gets the value alone.
  EXPECT_EQ(h.VendorRead(0x0080, 1), std::vector<uint8_t>{0x30});
}

INSTANTIATE_TEST_SUITE_P(Generations, RegisterFileTest, ::testing::Values(-1, 0, 1, 2, 3));

TEST(Registers, XonXoffCharactersAndFlowThresholdAreKept) {
  ChipHarness h(Generation(2));
  EXPECT_EQ(h.VendorWrite(0x0505, 0x1012), TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().RegisterValue(kRegXonXoffChars), 0x1012);
  EXPECT_EQ(h.VendorWrite(0x0B0B, 2), TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().RegisterValue(kRegFlowThreshold), 2);
}

TEST(Registers, DataPathResetsCount) {
  ChipHarness h(Generation(3));
  EXPECT_EQ(h.VendorWrite(0x0909, 0), TransferStatus::kSuccess);
  EXPECT_EQ(h.VendorWrite(0x0808, 0), TransferStatus::kSuccess);
  EXPECT_EQ(h.VendorWrite(0x0808, 0), TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().ResetCount(true), 1);
  EXPECT_EQ(h.chip().ResetCount(false), 2);
}

// ---------------------------------------------------------------------------------------------
// EEPROM

class EepromBusyTest : public ::testing::TestWithParam<int> {};

TEST_P(EepromBusyTest, FetchIsBusyForConfiguredPolls) {
  const int polls = GetParam();
  ChipConfig config;
  config.eeprom_busy_polls = polls;
  config.eeprom_image = {0x00, 0x11, 0x22, 0x33};
  ChipHarness h(config);
  EXPECT_EQ(h.VendorRead(0x8484, 1), std::vector<uint8_t>{0x00});  // idle at start
  EXPECT_EQ(h.VendorWrite(0x0404, 0x0002), TransferStatus::kSuccess);
  // Busy time is counted in status polls, not in simulated time: each read of 0x8484 uses up one.
  // With polls = 0 the loop is skipped and the first poll finds the chip idle.
  for (int i = 0; i < polls; ++i) {
    EXPECT_EQ(h.VendorRead(0x8484, 1), std::vector<uint8_t>{0x01}) << "poll " << i;
  }
  EXPECT_EQ(h.VendorRead(0x8484, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{0x22});
}

INSTANTIATE_TEST_SUITE_P(Polls, EepromBusyTest, ::testing::Values(0, 1, 3));

TEST(Eeprom, DataReadBeforeBusyClearsShowsThePreviousByte) {
  ChipConfig config;
  config.eeprom_busy_polls = 2;
  config.eeprom_image = {0x10, 0x20};
  ChipHarness h(config);
  // 0xFF is what the data register holds before any fetch, so it must still be there while the
  // fetch of 0x20 is busy.
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{0xFF});
  h.VendorWrite(0x0404, 0x0001);
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{0xFF});
  // Two polls use up the two busy answers; the data is then there without a third poll that reads
  // idle.
  h.VendorRead(0x8484, 1);
  h.VendorRead(0x8484, 1);
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{0x20});
}

TEST(Eeprom, ByteWritesUseEightAddressBitsAndCommandsWhileBusyAreIgnored) {
  ChipConfig config;
  config.eeprom_busy_polls = 1;
  ChipHarness h(config);
  // The high byte is the data and the low byte the address: 0xAA10 stores 0xAA at 0x10.
  EXPECT_EQ(h.VendorWrite(0x0303, 0xAA10), TransferStatus::kSuccess);
  EXPECT_EQ(h.VendorWrite(0x0303, 0xBB11), TransferStatus::kSuccess);  // still busy: ignored
  EXPECT_EQ(h.VendorRead(0x8484, 1), std::vector<uint8_t>{0x01});
  EXPECT_EQ(h.VendorRead(0x8484, 1), std::vector<uint8_t>{0x00});
  EXPECT_EQ(h.VendorWrite(0x0303, 0xCCFF), TransferStatus::kSuccess);
  const std::vector<uint8_t> e = h.chip().Eeprom();
  EXPECT_EQ(e[0x10], 0xAA);
  // The ignored write reported success to the host; only the untouched blank byte and the counter
  // give it away.
  EXPECT_EQ(e[0x11], 0xFF);
  EXPECT_EQ(e[0xFF], 0xCC);
  EXPECT_EQ(h.chip().counters().eeprom_ignored, 1u);
}

TEST(Eeprom, VendorIdAtProbePositionsAndSixteenBitFetchWraps) {
  ChipConfig config;
  config.eeprom_busy_polls = 0;
  config.eeprom_vendor_id_at = {0x80};
  ChipHarness h(config);
  const std::vector<uint8_t> e = h.chip().Eeprom();
  ASSERT_EQ(e.size(), 256u);
  EXPECT_EQ(e[0x00], 0xFF);  // blank elsewhere
  EXPECT_EQ(e[0x80] | (e[0x81] << 8), kChipVendorId);
  // Address 0x0180 wraps onto 0x80 in a 256-byte EEPROM.
  h.VendorWrite(0x0404, 0x0180);
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{static_cast<uint8_t>(kChipVendorId & 0xFF)});
  h.VendorWrite(0x0404, 0x0081);
  EXPECT_EQ(h.VendorRead(0x8383, 1), std::vector<uint8_t>{static_cast<uint8_t>(kChipVendorId >> 8)});
}

// ---------------------------------------------------------------------------------------------
// General-purpose pins

struct PinCase {
  int pin;
  uint16_t read_address;  // the register whose value bit shows the pin's level
  uint16_t value_bit;
};

// Pins 0 and 1 share register 1, with directions in bits 4 and 5 and values in bits 6 and 7. Pins
// 2 and 3 use the same bit in two registers, 0x0C for direction and 0x0D for value.
const PinCase kPins[] = {{0, 0x0081, 0x40}, {1, 0x0081, 0x80}, {2, 0x8D8D, 0x0001}, {3, 0x8D8D, 0x0002}};

class GpioTest : public ::testing::TestWithParam<int> {
 protected:
  // The pin's level as the host reads it.
  static bool ReadLevel(ChipHarness& h, const PinCase& c) {
    const std::optional<std::vector<uint8_t>> read = h.VendorRead(c.read_address, 2);
    EXPECT_TRUE(read.has_value() && read->size() == 2);
    // EXPECT does not stop the function, so this return keeps the indexing below from touching
    // missing bytes.
    if (!read || read->size() != 2) return false;
    return (((*read)[0] | ((*read)[1] << 8)) & c.value_bit) != 0;
  }
  // Direction and output value of the pin, through its registers.
  static void Program(ChipHarness& h, const PinCase& c, bool output, bool value) {
    if (c.pin < 2) {
      // An output set high is 0x10 | 0x40 = 0x50 for pin 0 and 0x20 | 0x80 = 0xA0 for pin 1. The
      // whole byte is written, so the neighbour pin becomes an input with value 0.
      const uint16_t byte = static_cast<uint16_t>((output ? 0x10 << c.pin : 0) | (value ? c.value_bit : 0));
      EXPECT_EQ(h.VendorWrite(0x0001, byte), TransferStatus::kSuccess);
    } else {
      EXPECT_EQ(h.VendorWrite(0x0C0C, output ? c.value_bit : 0), TransferStatus::kSuccess);
      EXPECT_EQ(h.VendorWrite(0x0D0D, value ? c.value_bit : 0), TransferStatus::kSuccess);
    }
  }
};

TEST_P(GpioTest, InputsShowTheDrivenLevelAndOutputsDriveTheirValue) {
  ChipHarness h(Generation(GetParam()));
  for (const PinCase& c : kPins) {
    SCOPED_TRACE("pin " + std::to_string(c.pin));
    EXPECT_EQ(h.chip().Gpio(c.pin), (GpioPin{false, false}));  // an input, low, at power-up
    EXPECT_FALSE(ReadLevel(h, c));
    h.chip().SetGpioInput(c.pin, true);
    EXPECT_EQ(h.chip().Gpio(c.pin), (GpioPin{false, true}));
    EXPECT_TRUE(ReadLevel(h, c));
    // A written value shows only once the output is enabled; the driven level is then hidden.
    Program(h, c, false, false);
    EXPECT_TRUE(ReadLevel(h, c));
    Program(h, c, true, false);
    EXPECT_EQ(h.chip().Gpio(c.pin), (GpioPin{true, false}));
    EXPECT_FALSE(ReadLevel(h, c));
    Program(h, c, true, true);
    // The driven level drops while the output is high, so the true read next can come only from
    // the output value.
    h.chip().SetGpioInput(c.pin, false);
    EXPECT_EQ(h.chip().Gpio(c.pin), (GpioPin{true, true}));
    EXPECT_TRUE(ReadLevel(h, c));
    Program(h, c, false, true);  // back to an input: the driven level again
    EXPECT_EQ(h.chip().Gpio(c.pin), (GpioPin{false, false}));
    EXPECT_FALSE(ReadLevel(h, c));
    // Clears the shared register, so that the next pin is found as an input with value 0.
    Program(h, c, false, false);
  }
}

INSTANTIATE_TEST_SUITE_P(Generations, GpioTest, ::testing::Values(-1, 1, 2, 3));

TEST(Gpio, LevelsReplaceOnlyTheValueBitsOfTheirRegisters) {
  ChipHarness h(Generation(3));
  h.chip().SetGpioInput(1, true);
  h.chip().SetGpioInput(2, true);
  h.chip().SetGpioInput(7, true);                                    // no such pin: ignored
  EXPECT_EQ(h.VendorWrite(0x0001, 0x18), TransferStatus::kSuccess);  // pin 0 an output, low; bit 3
  // 0x18 as written plus 0x80 for pin 1, which is driven high; bit 6 stays 0 because pin 0 is an
  // output with value 0.
  EXPECT_EQ(h.VendorRead(0x0081, 2), (std::vector<uint8_t>{0x98, 0x00}));
  EXPECT_EQ(h.chip().Dcr(1), 0x18);  // what was written
  EXPECT_EQ(h.chip().RegisterValue(1), std::optional<uint16_t>(0x98));
  EXPECT_EQ(h.VendorWrite(0x0D0D, 0xF0F2), TransferStatus::kSuccess);  // pins 2 and 3 inputs
  // Bit 1 was written as 1 but pin 3 is low, and bit 0 as 0 but pin 2 is driven high, so F2 reads
  // as F1. The remaining bits come back as written.
  EXPECT_EQ(h.VendorRead(0x8D8D, 2), (std::vector<uint8_t>{0xF1, 0xF0}));
  EXPECT_EQ(h.chip().RegisterValue(kRegGp23Data), std::optional<uint16_t>(0xF0F1));
  EXPECT_EQ(h.VendorRead(0x8C8C, 2), (std::vector<uint8_t>{0x00, 0x00}));
  // A read-modify-write of the pin byte (as a host sets one pin's value) keeps the others' bits.
  const std::vector<uint8_t> dcr1 = *h.VendorRead(0x0081, 2);
  // 0x98 | 0x40 = 0xD8 also writes back pin 1's level as its value bit; with bit 5 clear the pin
  // remains an input, so its level does not change.
  EXPECT_EQ(h.VendorWrite(0x0001, static_cast<uint16_t>(dcr1[0] | 0x40)), TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().Gpio(0), (GpioPin{true, true}));
  EXPECT_EQ(h.chip().Gpio(1), (GpioPin{false, true}));
}

}  // namespace
}  // namespace chipsim::testing
