/*
 * Turns raw USB descriptor bytes into plain structs and formats two of their values as text. Both
 * parsers check sizes and type before reading fields, build the result in a local, and assign it
 * to the output at the end, so a failed parse leaves the output untouched and sets the error text.
 */
#include "vortcom-util/usb_descriptors.h"

#include <cstdio>

namespace vortcom_util {
namespace {

// Reads the low byte first: 10 01 gives 0x0110. The caller must make sure that at + 1 is inside
// the vector.
uint16_t Le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

constexpr uint8_t kTypeDevice = 1, kTypeConfiguration = 2, kTypeInterface = 4, kTypeEndpoint = 5;

}  // namespace

bool ParseDeviceDescriptor(const std::vector<uint8_t>& b, DeviceDescriptor* out, std::string* error) {
  if (b.size() < 18 || b[0] < 18 || b[1] != kTypeDevice) {
    *error = "not a device descriptor (" + std::to_string(b.size()) + " bytes)";
    return false;
  }
  DeviceDescriptor d;
  d.usb_version = Le16(b, 2);
  d.device_class = b[4];
  d.device_subclass = b[5];
  d.device_protocol = b[6];
  d.max_packet_size0 = b[7];
  d.vendor_id = Le16(b, 8);
  d.product_id = Le16(b, 10);
  d.device_version = Le16(b, 12);
  d.manufacturer_index = b[14];
  d.product_index = b[15];
  d.serial_index = b[16];
  d.configurations = b[17];
  *out = d;
  return true;
}

bool ParseConfiguration(const std::vector<uint8_t>& b, Configuration* out, std::string* error) {
  if (b.size() < 9 || b[0] < 9 || b[1] != kTypeConfiguration) {
    *error = "not a configuration descriptor";
    return false;
  }
  Configuration c;
  c.total_length = Le16(b, 2);
  c.value = b[5];
  c.string_index = b[6];
  c.attributes = b[7];
  // The byte counts units of 2 mA, so 50 means 100 mA.
  c.max_power_ma = b[8] * 2u;
  if (c.total_length > b.size()) {
    *error = "the set is cut short: " + std::to_string(b.size()) + " of " + std::to_string(c.total_length) + " bytes";
    return false;
  }
  for (size_t at = b[0]; at < c.total_length;) {
    const uint8_t length = b[at];
    // A length below 2 has no room for the type byte, and a length of 0 would keep the loop at the
    // same offset for good.
    if (length < 2 || at + length > c.total_length) {
      *error = "a descriptor at offset " + std::to_string(at) + " runs past the set";
      return false;
    }
    const uint8_t type = b[at + 1];
    if (type == kTypeInterface && length >= 9) {
      Interface i;
      i.number = b[at + 2];
      i.alternate = b[at + 3];
      i.interface_class = b[at + 5];
      i.interface_subclass = b[at + 6];
      i.interface_protocol = b[at + 7];
      i.string_index = b[at + 8];
      c.interfaces.push_back(i);
    } else if (type == kTypeEndpoint && length >= 7) {
      if (c.interfaces.empty()) {
        *error = "an endpoint descriptor comes before any interface";
        return false;
      }
      // Endpoints carry no interface number, so order decides: an endpoint belongs to the
      // interface descriptor met last. Alternate settings get entries of their own.
      c.interfaces.back().endpoints.push_back(Endpoint{b[at + 2], b[at + 3], Le16(b, at + 4), b[at + 6]});
    } else {
      // Interface or endpoint descriptors too short for their fields land here too.
      c.other_types.push_back(type);
    }
    at += length;
  }
  *out = std::move(c);
  return true;
}

std::string EndpointKind(const Endpoint& endpoint) {
  static const char* const kKinds[] = {"control", "isochronous", "bulk", "interrupt"};
  return std::string(kKinds[endpoint.attributes & 3]) + ((endpoint.address & 0x80) ? " IN" : " OUT");
}

std::string BcdText(uint16_t bcd) {
  char text[16];
  // BCD digits read correctly when printed as hex: 0x0210 gives "2.10", where decimal would give
  // "2.16".
  std::snprintf(text, sizeof text, "%x.%02x", bcd >> 8, bcd & 0xFF);
  return text;
}

}  // namespace vortcom_util
