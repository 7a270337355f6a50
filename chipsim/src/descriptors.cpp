// The chip's USB descriptors, per generation and descriptor variant.
#include <algorithm>
#include <string>

#include "chipsim/chip.h"

namespace chipsim {

namespace {

// Puts the low byte first, the order USB uses for 16-bit fields: 0x0110 goes out as 10 01.
void Put16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value & 0xFF));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

// Yields the seven bytes that the leading length announces: four from the first insert, two for
// max_packet, one for interval.
void Endpoint(std::vector<uint8_t>& out, uint8_t address, uint8_t attributes, uint16_t max_packet,
              uint8_t interval) {
  out.insert(out.end(), {7, 0x05, address, attributes});
  Put16(out, max_packet);
  out.push_back(interval);
}

// Only declares the endpoint count; the caller appends that many Endpoint records after it, or the
// descriptor contradicts itself.
void Interface(std::vector<uint8_t>& out, uint8_t number, uint8_t endpoints) {
  out.insert(out.end(), {9, 0x04, number, 0, endpoints, 0xFF, 0x00, 0x00, 0});
}

// A configured string2 wins over both the marker and the generation and is used without padding.
std::u16string ProductString(const ChipConfig& config) {
  if (config.string2) return *config.string2;
  // 21 characters without a marker; with one, padded to 22 and followed by two characters.
  std::u16string text = u"Vortcom Serial Bridge";
  Gen3Marker marker = config.string2_marker;
  // After this, kDefault no longer occurs: generation 3 has become kBoth, the others kNone.
  if (marker == Gen3Marker::kDefault) marker = config.generation == 3 ? Gen3Marker::kBoth : Gen3Marker::kNone;
  switch (marker) {
    case Gen3Marker::kNone:
    case Gen3Marker::kDefault:
      break;
    case Gen3Marker::kAtIndex22:
      // The base text fills indices 0 to 20 and the space takes 21, so D lands at 22 and the
      // filler at 23.
      text += u" D-";
      break;
    case Gen3Marker::kAtIndex23:
      text += u" -C";
      break;
    case Gen3Marker::kBoth:
      text += u" DC";
      break;
  }
  return text;
}

std::vector<uint8_t> StringBytes(const std::u16string& text) {
  // bLength is one byte: a longer string is cut to what fits.
  const size_t chars = std::min<size_t>(text.size(), 126);
  std::vector<uint8_t> out;
  // 126 characters give 254; one more would give 256, which wraps to 0 in this byte.
  out.push_back(static_cast<uint8_t>(2 + 2 * chars));
  out.push_back(0x03);
  for (size_t i = 0; i < chars; ++i) Put16(out, static_cast<uint16_t>(text[i]));
  return out;
}

}  // namespace

// The generation sets default values first, so that an explicit device_class or max_packet_size0
// in the configuration can replace them afterwards.
std::vector<uint8_t> Chip::DeviceDescriptor() {
  uint8_t device_class = 0x00;
  uint8_t max_packet0 = 8;
  switch (config_.generation) {
    case -1:
      device_class = 0xEF;
      break;
    case 0:
      device_class = 0x02;
      break;
    case 1:
      break;
    default:
      max_packet0 = 64;
      break;
  }
  if (config_.device_class) device_class = *config_.device_class;
  if (config_.max_packet_size0) max_packet0 = *config_.max_packet_size0;
  std::vector<uint8_t> out{18, 0x01};
  Put16(out, config_.generation >= 2 ? 0x0200 : 0x0110);
  out.insert(out.end(), {device_class, 0x00, 0x00, max_packet0});
  Put16(out, config_.vendor_id);
  Put16(out, config_.product_id);
  Put16(out, config_.bcd_device);
  // String indices 1, 2 and 3 must match the cases in StringDescriptor, and the single
  // configuration matches ConfigDescriptor answering only index 0.
  out.insert(out.end(), {1, 2, 3, 1});
  return out;
}

// Builds the body before the header, because the header carries the total length of both.
std::vector<uint8_t> Chip::ConfigDescriptor(uint8_t index) {
  if (index != 0) return {};
  const DescriptorVariant variant = config_.descriptor_variant;
  std::vector<uint8_t> body;
  // Must agree with the Endpoint calls below: the usual 3 are one interrupt and two bulk
  // endpoints, and kTwoBulkIn adds a fourth.
  uint8_t endpoints = variant == DescriptorVariant::kNoInterruptEndpoint ? 2
                      : variant == DescriptorVariant::kNoBulkEndpoints   ? 1
                      : variant == DescriptorVariant::kTwoBulkIn         ? 4
                                                                         : 3;
  Interface(body, 0, endpoints);
  if (variant != DescriptorVariant::kNoInterruptEndpoint) {
    Endpoint(body, kInterruptInEndpoint, 0x03, config_.interrupt_max_packet, 1);
  }
  if (variant != DescriptorVariant::kNoBulkEndpoints) {
    Endpoint(body, kBulkOutEndpoint, 0x02, config_.bulk_max_packet, 0);
    Endpoint(body, kBulkInEndpoint, 0x02, config_.bulk_max_packet, 0);
  }
  if (variant == DescriptorVariant::kTwoBulkIn) {
    Endpoint(body, kSecondBulkInEndpoint, 0x02, config_.bulk_max_packet, 0);
  }
  uint8_t interfaces = 1;
  if (variant == DescriptorVariant::kTwoInterfaces) {
    Interface(body, 1, 0);
    interfaces = 2;
  }
  std::vector<uint8_t> out{9, 0x02};
  // One interface with three endpoints gives 9 + 9 + 3 * 7 = 39.
  Put16(out, static_cast<uint16_t>(9 + body.size()));
  // Configuration 1, bus powered, remote wakeup capable, 100 mA.
  out.insert(out.end(), {interfaces, 1, 0, 0xA0, 50});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::vector<uint8_t> Chip::StringDescriptor(uint8_t index) const {
  switch (index) {
    case 0:
      return {4, 0x03, 0x09, 0x04};  // US English only
    case 1:
      return StringBytes(u"Vortcom");
    case 2:
      return StringBytes(ProductString(config_));
    case 3:
      return StringBytes(u"VC0000000001");
    default:
      return {};
  }
}

std::array<uint8_t, 10> Chip::Notification(uint16_t state) {
  // Class, interface, device-to-host; SERIAL_STATE; wValue 0; interface 0; two data bytes.
  return {0xA1,
          0x20,
          0x00,
          0x00,
          0x00,
          0x00,
          0x02,
          0x00,
          static_cast<uint8_t>(state & 0xFF),
          static_cast<uint8_t>(state >> 8)};
}

}  // namespace chipsim
