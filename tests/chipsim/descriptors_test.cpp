// Descriptors per generation and variant, and the standard requests that read them.
#include <gtest/gtest.h>

#include <algorithm>

#include "harness.h"

namespace chipsim::testing {
namespace {

// Checks the simulated chip's descriptors and standard requests, comparing what the chip object
// returns directly with what control transfers deliver. Parameterised suites vary one thing each:
// the generation for the device descriptor, the variant for the configuration descriptor and the
// marker setting for string 2. Each test builds its own ChipHarness, so no chip state passes from
// one to another. The Endpoints and String2 helpers turn raw descriptor bytes into values the
// tests can compare.
struct GenerationCase {
  int generation;
  uint8_t device_class;
  uint8_t max_packet0;
};

class DeviceDescriptorTest : public ::testing::TestWithParam<GenerationCase> {};

TEST_P(DeviceDescriptorTest, ClassAndPacketSizeFollowGeneration) {
  const GenerationCase& c = GetParam();
  ChipHarness h(Generation(c.generation));
  const std::vector<uint8_t> d = h.chip().DeviceDescriptor();
  // Fatal on a mismatch, because the checks below index up to byte 17.
  ASSERT_EQ(d.size(), 18u);
  EXPECT_EQ(d[0], 18);
  EXPECT_EQ(d[1], 0x01);
  EXPECT_EQ(d[4], c.device_class);
  EXPECT_EQ(d[7], c.max_packet0);
  // USB descriptors store 16-bit fields low byte first, so 0x34 followed by 0x12 reads as 0x1234.
  EXPECT_EQ(d[8] | (d[9] << 8), kChipVendorId);
  EXPECT_EQ(d[17], 1);  // one configuration
  // The same bytes through GET_DESCRIPTOR, cut to wLength.
  auto t = h.Control(0x80, 0x06, 0x0100, 0, std::vector<uint8_t>(8));
  // Asking for 8 of the 18 bytes is a normal short read, not an error; hosts do so to learn the
  // packet size in byte 7.
  EXPECT_EQ(t->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(t->Data(), std::vector<uint8_t>(d.begin(), d.begin() + 8));
}

// Generations 2 and 3 expect the same values, so these bytes alone do not tell them apart.
INSTANTIATE_TEST_SUITE_P(Generations, DeviceDescriptorTest,
                         ::testing::Values(GenerationCase{-1, 0xEF, 8}, GenerationCase{0, 0x02, 8},
                                           GenerationCase{1, 0x00, 8}, GenerationCase{2, 0x00, 64},
                                           GenerationCase{3, 0x00, 64}));

TEST(DeviceDescriptor, OverridesReplaceTheGenerationDefaults) {
  ChipConfig config = Generation(2);
  // Generation 2 reports class 0x00 by default, so reading 0x02 back shows that the override took
  // effect.
  config.device_class = 0x02;
  config.max_packet_size0 = 64;
  config.vendor_id = 0x1234;
  ChipHarness h(config);
  const std::vector<uint8_t> d = h.chip().DeviceDescriptor();
  EXPECT_EQ(d[4], 0x02);
  EXPECT_EQ(d[7], 64);
  EXPECT_EQ(d[8] | (d[9] << 8), 0x1234);
}

// The endpoints of a configuration descriptor set, in order.
std::vector<uint8_t> Endpoints(const std::vector<uint8_t>& config) {
  std::vector<uint8_t> out;
  // Each descriptor starts with its own length, which is the step to the next. With a 9-byte
  // header, a 9-byte interface and 7-byte endpoints, i goes 0, 9, 18, 25, 32.
  for (size_t i = 0; i + 1 < config.size(); i += config[i]) {
    // A zero length would keep i in place and loop forever.
    if (config[i] == 0) break;
    // Type 0x05 is an endpoint descriptor, whose third byte is the address.
    if (config[i + 1] == 0x05) out.push_back(config[i + 2]);
  }
  return out;
}

// The endpoints are compared as a vector, so they must be listed in descriptor order.
struct VariantCase {
  DescriptorVariant variant;
  uint8_t interfaces;
  std::vector<uint8_t> endpoints;
};

class ConfigDescriptorTest : public ::testing::TestWithParam<VariantCase> {};

TEST_P(ConfigDescriptorTest, VariantShapesTheInterface) {
  const VariantCase& c = GetParam();
  ChipConfig config;
  config.descriptor_variant = c.variant;
  ChipHarness h(config);
  const std::vector<uint8_t> d = h.chip().ConfigDescriptor(0);
  ASSERT_GE(d.size(), 9u);
  EXPECT_EQ(d[1], 0x02);
  // The total length in bytes 2 and 3 covers the header and everything after it; a host uses it to
  // size its second request.
  EXPECT_EQ(static_cast<size_t>(d[2] | (d[3] << 8)), d.size());
  EXPECT_EQ(d[4], c.interfaces);
  EXPECT_EQ(Endpoints(d), c.endpoints);
  // GET_DESCRIPTOR: first the 9-byte header, then the whole set.
  auto head = h.Control(0x80, 0x06, 0x0200, 0, std::vector<uint8_t>(9));
  EXPECT_EQ(head->Data(), std::vector<uint8_t>(d.begin(), d.begin() + 9));
  auto all = h.Control(0x80, 0x06, 0x0200, 0, std::vector<uint8_t>(d.size()));
  EXPECT_EQ(all->Data(), d);
  // Transfers on the endpoints the descriptor lacks stall; the others are served.
  for (uint8_t address : {kInterruptInEndpoint, kBulkOutEndpoint, kBulkInEndpoint, kSecondBulkInEndpoint}) {
    const bool present = std::find(c.endpoints.begin(), c.endpoints.end(), address) != c.endpoints.end();
    auto t = h.SubmitTransfer(address, std::vector<uint8_t>(10, 0x55));
    h.sim().RunReady();
    if (present) {
      // A served endpoint may leave the transfer pending, for instance an IN with nothing to send
      // yet, so only a finished one has to be a success.
      EXPECT_TRUE(!t->outcome->done() || t->outcome->status == TransferStatus::kSuccess)
          << std::hex << int{address};
    } else {
      // A missing endpoint must fail at once rather than stay pending, and the status is read only
      // once the transfer is done.
      ASSERT_TRUE(t->outcome->done()) << std::hex << int{address};
      EXPECT_EQ(t->outcome->status, TransferStatus::kStall) << std::hex << int{address};
    }
  }
}

// Bit 0x80 of an address marks IN, so 0x02 is the only OUT endpoint here. The two-interface
// variant keeps the normal endpoints and changes just the interface count.
INSTANTIATE_TEST_SUITE_P(
    Variants, ConfigDescriptorTest,
    ::testing::Values(VariantCase{DescriptorVariant::kNormal, 1, {0x81, 0x02, 0x83}},
                      VariantCase{DescriptorVariant::kTwoInterfaces, 2, {0x81, 0x02, 0x83}},
                      VariantCase{DescriptorVariant::kNoInterruptEndpoint, 1, {0x02, 0x83}},
                      VariantCase{DescriptorVariant::kNoBulkEndpoints, 1, {0x81}},
                      VariantCase{DescriptorVariant::kTwoBulkIn, 1, {0x81, 0x02, 0x83, 0x84}}));

TEST(ConfigDescriptor, OnlyConfigurationZeroExists) {
  ChipHarness h;
  EXPECT_TRUE(h.chip().ConfigDescriptor(1).empty());
  // The high byte of wValue is the descriptor type and the low byte the index, so 0x0201 asks for
  // configuration 1. The empty descriptor seen above becomes a stall on the wire.
  EXPECT_EQ(h.Control(0x80, 0x06, 0x0201, 0, std::vector<uint8_t>(9))->outcome->status,
            TransferStatus::kStall);
}

// String descriptor 2 decoded to UTF-16 code units.
std::u16string String2(ChipHarness& h, size_t length = 255) {
  auto t = h.Control(0x80, 0x06, 0x0302, 0x0409, std::vector<uint8_t>(length));
  EXPECT_EQ(t->outcome->status, TransferStatus::kSuccess);
  const std::vector<uint8_t> d = t->Data();
  EXPECT_GE(d.size(), 2u);
  EXPECT_EQ(d[1], 0x03);
  std::u16string text;
  // Starts after the length and type bytes and joins pairs low byte first: 0x44, 0x01 gives
  // 0x0144. An odd byte at the end is ignored.
  for (size_t i = 2; i + 1 < d.size(); i += 2) text.push_back(static_cast<char16_t>(d[i] | (d[i + 1] << 8)));
  return text;
}

struct MarkerCase {
  int generation;
  Gen3Marker marker;
  bool low_d_at_22;
  bool low_c_at_23;
};

class String2Test : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(String2Test, MarkerCharacters) {
  const MarkerCase& c = GetParam();
  ChipConfig config = Generation(c.generation);
  config.string2_marker = c.marker;
  ChipHarness h(config);
  const std::u16string text = String2(h);
  // Only the low byte counts for a marker. Past the end it yields 0, which equals neither 0x44 nor
  // 0x43, so a short string reads as having no marker.
  auto low = [&](size_t i) { return i < text.size() ? (text[i] & 0xFF) : 0; };
  EXPECT_EQ(low(22) == 0x44, c.low_d_at_22);
  EXPECT_EQ(low(23) == 0x43, c.low_c_at_23);
  // With no marker expected, the string must also end before index 22 is reached, meaning at most
  // 22 characters.
  if (!c.low_d_at_22 && !c.low_c_at_23) {
    EXPECT_LT(text.size(), 23u);
  }
}

// kDefault follows the generation: 3 has both characters, 2 has neither. The other settings
// override it both ways, adding one character to generation 2 or taking both from generation 3.
INSTANTIATE_TEST_SUITE_P(Markers, String2Test,
                         ::testing::Values(MarkerCase{2, Gen3Marker::kDefault, false, false},
                                           MarkerCase{3, Gen3Marker::kDefault, true, true},
                                           MarkerCase{2, Gen3Marker::kAtIndex22, true, false},
                                           MarkerCase{2, Gen3Marker::kAtIndex23, false, true},
                                           MarkerCase{3, Gen3Marker::kNone, false, false}));

TEST(StringDescriptors, ExplicitStringAndLanguageList) {
  ChipConfig config;
  // Forty units take 82 bytes with the two-byte header, so the string fits the 255 bytes String2
  // asks for.
  config.string2 = std::u16string(40, u'\x0144');  // longer than 32 characters, low byte 0x44
  ChipHarness h(config);
  const std::u16string text = String2(h);
  EXPECT_EQ(text.size(), 40u);
  // Compares the full unit, which shows that the high byte survives as well.
  EXPECT_EQ(text[22], u'\x0144');
  auto langs = h.Control(0x80, 0x06, 0x0300, 0, std::vector<uint8_t>(255));
  // String index 0 is the language list: length 4, type 3, then the single language 0x0409, low
  // byte first.
  EXPECT_EQ(langs->Data(), (std::vector<uint8_t>{4, 0x03, 0x09, 0x04}));
  EXPECT_EQ(h.Control(0x80, 0x06, 0x0309, 0x0409, std::vector<uint8_t>(255))->outcome->status,
            TransferStatus::kStall);
}

TEST(StandardRequests, ConfigurationAndRemoteWakeup) {
  ChipHarness h;
  // On from the start, so the later CLEAR_FEATURE has something to turn off.
  EXPECT_TRUE(h.chip().RemoteWakeupEnabled());
  EXPECT_EQ(h.Control(0x00, 0x09, 1, 0)->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().Configuration(), 1);
  // GET_CONFIGURATION must report the value that SET_CONFIGURATION stored just before.
  EXPECT_EQ(h.Control(0x80, 0x08, 0, 0, std::vector<uint8_t>(1))->Data(), std::vector<uint8_t>{1});
  // The chip has one configuration, with value 1, so selecting 2 is refused.
  EXPECT_EQ(h.Control(0x00, 0x09, 2, 0)->outcome->status, TransferStatus::kStall);
  // CLEAR_FEATURE(DEVICE_REMOTE_WAKEUP), then GET_STATUS shows it off.
  EXPECT_EQ(h.Control(0x00, 0x01, 0x0001, 0)->outcome->status, TransferStatus::kSuccess);
  EXPECT_FALSE(h.chip().RemoteWakeupEnabled());
  // Remote wakeup is bit 1 of the first status byte, so it would read 2 if the feature were still
  // on.
  EXPECT_EQ(h.Control(0x80, 0x00, 0, 0, std::vector<uint8_t>(2))->Data(), (std::vector<uint8_t>{0, 0}));
  // Test mode and other features are refused.
  EXPECT_EQ(h.Control(0x00, 0x03, 0x0002, 0)->outcome->status, TransferStatus::kStall);
}

}  // namespace
}  // namespace chipsim::testing
