// The vendor utility's descriptor decoding, against the simulated chip's descriptors of each shape
// and against sets that are cut short or malformed.
#include <gtest/gtest.h>

#include "chipsim/chip.h"
#include "vortcom-util/usb_descriptors.h"

namespace {

using vortcom_util::Configuration;
using vortcom_util::DeviceDescriptor;

TEST(UtilDescriptors, DecodesTheChipsDeviceDescriptor) {
  platform::SimExecutor executor;
  chipsim::ChipConfig config;
  config.generation = 3;
  config.product_id = 0x7C02;
  // The version is binary-coded decimal: high byte 0x04 is the major number and low byte 0x10 is
  // read as the digits 1 and 0, so 0x0410 has to print as "4.10", not "4.16".
  config.bcd_device = 0x0410;
  chipsim::Chip chip(executor, config);
  DeviceDescriptor d;
  std::string error;
  ASSERT_TRUE(vortcom_util::ParseDeviceDescriptor(chip.DeviceDescriptor(), &d, &error)) << error;
  EXPECT_EQ(d.vendor_id, chipsim::kChipVendorId);
  EXPECT_EQ(d.product_id, 0x7C02);
  EXPECT_EQ(vortcom_util::BcdText(d.device_version), "4.10");
  EXPECT_EQ(d.max_packet_size0, 64);
  EXPECT_EQ(d.configurations, 1);
}

struct VariantCase {
  chipsim::DescriptorVariant variant;
  size_t interfaces;
  // Kinds of the endpoints on interface 0 only, in descriptor order; the comparison is exact, so a
  // missing, extra or reordered endpoint fails.
  std::vector<std::string> first_interface_endpoints;
};

TEST(UtilDescriptors, DecodesEveryConfigurationShape) {
  const VariantCase cases[] = {
      {chipsim::DescriptorVariant::kNormal, 1, {"interrupt IN", "bulk OUT", "bulk IN"}},
      {chipsim::DescriptorVariant::kTwoInterfaces, 2, {"interrupt IN", "bulk OUT", "bulk IN"}},
      {chipsim::DescriptorVariant::kNoInterruptEndpoint, 1, {"bulk OUT", "bulk IN"}},
      {chipsim::DescriptorVariant::kNoBulkEndpoints, 1, {"interrupt IN"}},
      {chipsim::DescriptorVariant::kTwoBulkIn, 1, {"interrupt IN", "bulk OUT", "bulk IN", "bulk IN"}},
  };
  for (const VariantCase& c : cases) {
    platform::SimExecutor executor;
    chipsim::ChipConfig config;
    config.descriptor_variant = c.variant;
    chipsim::Chip chip(executor, config);
    const std::vector<uint8_t> set = chip.ConfigDescriptor(0);
    Configuration parsed;
    std::string error;
    ASSERT_TRUE(vortcom_util::ParseConfiguration(set, &parsed, &error)) << static_cast<int>(c.variant) << ": " << error;
    EXPECT_EQ(parsed.total_length, set.size());
    // An ASSERT, because the loop below indexes interfaces[0] and must not run on an empty list.
    ASSERT_EQ(parsed.interfaces.size(), c.interfaces) << static_cast<int>(c.variant);
    std::vector<std::string> kinds;
    for (const auto& e : parsed.interfaces[0].endpoints) kinds.push_back(vortcom_util::EndpointKind(e));
    EXPECT_EQ(kinds, c.first_interface_endpoints) << static_cast<int>(c.variant);
  }
}

TEST(UtilDescriptors, RefusesCutAndMalformedSets) {
  platform::SimExecutor executor;
  chipsim::Chip chip(executor);
  const std::vector<uint8_t> good = chip.ConfigDescriptor(0);
  // Only the tail is removed, so the configuration header still states the full length and
  // disagrees with the bytes at hand.
  const std::vector<uint8_t> cut(good.begin(), good.end() - 3);  // total length promises more
  std::vector<uint8_t> zero_length = good;
  // Byte 9 is the length byte of the descriptor that follows the nine-byte configuration
  // descriptor. A walk that advances by that length would stay in place forever on 0, so the
  // parser has to refuse it.
  zero_length[9] = 0;  // the first descriptor after the configuration has length 0
  std::vector<uint8_t> overrun = good;
  overrun[9] = 0xF0;  // runs past the set
  // A well-formed nine-byte interface descriptor: its type byte is 4, where a set has to begin
  // with type 2.
  const std::vector<uint8_t> not_config = {9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
  // The lengths agree here (9 + 7 = 16, the stated total), so only the order is wrong: an
  // endpoint, type 5, comes before any interface that could own it.
  const std::vector<uint8_t> endpoint_first = {9, 2, 16, 0, 1, 1, 0, 0x80, 50, 7, 5, 0x81, 3, 16, 0, 1};
  const std::vector<const std::vector<uint8_t>*> bad = {&cut, &zero_length, &overrun, &not_config, &endpoint_first};
  for (const std::vector<uint8_t>* bytes : bad) {
    // Fresh for each input, so a message left by one refusal can't satisfy the check for the next.
    Configuration parsed;
    std::string error;
    EXPECT_FALSE(vortcom_util::ParseConfiguration(*bytes, &parsed, &error));
    EXPECT_FALSE(error.empty());
  }
  DeviceDescriptor d;
  std::string error;
  std::vector<uint8_t> short_device = chip.DeviceDescriptor();
  // A device descriptor is 18 bytes long; 17 is the longest input that is still too short.
  short_device.resize(17);
  EXPECT_FALSE(vortcom_util::ParseDeviceDescriptor(short_device, &d, &error));
}

}  // namespace
