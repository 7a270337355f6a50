// USB descriptors decoded for people and for --json: the device descriptor and a configuration
// descriptor set (configuration, interfaces, endpoints, and any other descriptor by type).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vortcom_util {

struct DeviceDescriptor {
  uint16_t usb_version = 0;  // bcdUSB
  uint8_t device_class = 0, device_subclass = 0, device_protocol = 0;
  uint8_t max_packet_size0 = 0;
  uint16_t vendor_id = 0, product_id = 0, device_version = 0;  // bcdDevice
  uint8_t manufacturer_index = 0, product_index = 0, serial_index = 0;
  uint8_t configurations = 0;
};

struct Endpoint {
  uint8_t address = 0;     // bit 7: IN
  uint8_t attributes = 0;  // bits 0-1: control, isochronous, bulk, interrupt
  uint16_t max_packet_size = 0;
  uint8_t interval = 0;
};

struct Interface {
  uint8_t number = 0, alternate = 0;
  uint8_t interface_class = 0, interface_subclass = 0, interface_protocol = 0;
  uint8_t string_index = 0;
  std::vector<Endpoint> endpoints;
};

struct Configuration {
  uint16_t total_length = 0;
  uint8_t value = 0, string_index = 0, attributes = 0;
  unsigned max_power_ma = 0;
  std::vector<Interface> interfaces;
  std::vector<uint8_t> other_types;  // descriptors of other types met, by type
};

// False with a reason when the bytes are not a well-formed descriptor.
bool ParseDeviceDescriptor(const std::vector<uint8_t>& bytes, DeviceDescriptor* out, std::string* error);
bool ParseConfiguration(const std::vector<uint8_t>& bytes, Configuration* out, std::string* error);

// "bulk IN", "interrupt IN", ...
std::string EndpointKind(const Endpoint& endpoint);
// bcd 0x0110 as "1.10".
std::string BcdText(uint16_t bcd);

}  // namespace vortcom_util
