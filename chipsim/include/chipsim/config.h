// Configuration of a simulated bridge chip and the faults it can inject.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"

#ifndef CHIP_VENDOR_ID
#define CHIP_VENDOR_ID 0x1209
#endif

namespace chipsim {

inline constexpr uint16_t kChipVendorId = CHIP_VENDOR_ID;

// Endpoint addresses of the chip's one interface.
inline constexpr uint8_t kInterruptInEndpoint = 0x81;
inline constexpr uint8_t kBulkOutEndpoint = 0x02;
inline constexpr uint8_t kBulkInEndpoint = 0x83;
inline constexpr uint8_t kSecondBulkInEndpoint = 0x84;  // DescriptorVariant::kTwoBulkIn only

// Configuration descriptor shapes; the odd ones exist to test how the host copes with them.
enum class DescriptorVariant {
  kNormal,               // one interface: interrupt-in, bulk-out, bulk-in
  kTwoInterfaces,        // bNumInterfaces 2 (a second interface without endpoints)
  kNoInterruptEndpoint,  // one interface: bulk-out, bulk-in
  kNoBulkEndpoints,      // one interface: interrupt-in only
  kTwoBulkIn,            // one interface: interrupt-in, bulk-out, bulk-in 0x83, bulk-in 0x84
};

// What string descriptor 2 carries at its characters 22 and 23 (zero-based): the marker that sets
// generation-3 chips apart from generation-2 ones.
enum class Gen3Marker {
  kDefault,    // both characters on generation 3, none on the others
  kNone,       // a string of 21 characters
  kAtIndex22,  // 0x44 at index 22 only
  kAtIndex23,  // 0x43 at index 23 only
  kBoth,
};

struct ChipConfig {
  // -1 (unrecognised descriptor), 0 (communications class), 1, 2, 3.
  int generation = 2;
  uint16_t vendor_id = kChipVendorId;
  uint16_t product_id = 0x7C01;
  uint16_t bcd_device = 0x0300;
  // Device descriptor fields that decide the generation; by default they follow `generation`:
  // -1: class 0xEF, bMaxPacketSize0 8; 0: class 0x02, 8; 1: class 0x00, 8; 2 and 3: class 0x00, 64.
  std::optional<uint8_t> device_class;
  std::optional<uint8_t> max_packet_size0;
  DescriptorVariant descriptor_variant = DescriptorVariant::kNormal;
  Gen3Marker string2_marker = Gen3Marker::kDefault;
  // Replaces string descriptor 2 (UTF-16 code units) when set; the marker is then not applied.
  std::optional<std::u16string> string2;
  uint16_t bulk_max_packet = 64;
  uint16_t interrupt_max_packet = 16;

  // EEPROM: `eeprom_size` bytes (addresses wrap), blank (0xFF) unless an image is given; the vendor
  // ID is stored little-endian at each position of `eeprom_vendor_id_at` (0x00, 0x20, ...).
  size_t eeprom_size = 256;
  std::vector<uint8_t> eeprom_image;
  std::vector<uint16_t> eeprom_vendor_id_at;
  // After each EEPROM command the status register reads busy for this many polls.
  int eeprom_busy_polls = 1;

  // Power-up values of the three configuration registers; by default {0x01, 0x00, 0x24}, or
  // {0x01, 0x00, 0x44} on generations 2 and 3.
  std::optional<std::array<uint8_t, 3>> initial_dcr;

  size_t tx_fifo_size = 256;
  size_t rx_fifo_size = 512;
  // Receive FIFO levels at which the chip's own flow control (hardware RTS, XON/XOFF) stops and
  // resumes the far end; 0 = 3/4 and 1/4 of the FIFO.
  size_t rx_high_water = 0;
  size_t rx_low_water = 0;
  // Characters take no time on the line (throughput work); flow control still acts.
  bool unpaced = false;
  // The chip has a state word to report from power-up: the first interrupt-in read gets it.
  bool initial_notification = true;
  bool wire_log = true;
  size_t wire_log_limit = 0;  // newest entries kept; 0 = all
};

// A fault the chip injects on a request of one kind.  Build with the factories and the chained
// setters, e.g. Fault::Control(0xC0, 0x01, 0x0082).Nth(2).Stall().
struct Fault {
  enum class Target { kControl, kEndpoint };
  enum class Action {
    kStall,       // the request is refused with a protocol stall, nothing done
    kError,       // the request fails with a bus error, nothing done
    kShortRead,   // a device-to-host control request answers with at most `short_length` bytes
    kDelay,       // the answer comes `delay` later than it would
    kDisconnect,  // the device goes away as this request arrives (it fails with kDeviceGone)
  };

  Target target = Target::kControl;
  std::optional<uint8_t> bm_request_type;
  std::optional<uint8_t> b_request;
  std::optional<uint16_t> w_value;
  uint8_t endpoint = 0;
  int nth = 1;    // the n-th matching request after the fault was added (1 = the next one)
  int times = 1;  // how many matching requests from the n-th on; 0 = every one
  Action action = Action::kStall;
  size_t short_length = 0;
  platform::Time100ns delay = 0;

  static Fault Control(std::optional<uint8_t> bm_request_type, std::optional<uint8_t> b_request,
                       std::optional<uint16_t> w_value = std::nullopt) {
    Fault f;
    f.target = Target::kControl;
    f.bm_request_type = bm_request_type;
    f.b_request = b_request;
    f.w_value = w_value;
    return f;
  }
  static Fault Endpoint(uint8_t endpoint_address) {
    Fault f;
    f.target = Target::kEndpoint;
    f.endpoint = endpoint_address;
    return f;
  }
  Fault& Nth(int n) {
    nth = n;
    return *this;
  }
  Fault& Times(int n) {
    times = n;
    return *this;
  }
  Fault& Stall() {
    action = Action::kStall;
    return *this;
  }
  Fault& Fail() {
    action = Action::kError;
    return *this;
  }
  Fault& ShortRead(size_t length) {
    action = Action::kShortRead;
    short_length = length;
    return *this;
  }
  Fault& Delay(platform::Time100ns by) {
    action = Action::kDelay;
    delay = by;
    return *this;
  }
  Fault& DisconnectDevice() {
    action = Action::kDisconnect;
    return *this;
  }
};

// Faults drawn at random, request by request, from a seeded generator: chaos runs explore faults
// as well as orderings.  Each probability is per request of the kinds enabled; at most one fault
// per request, tried in the order stall, error, short answer, late answer.  Explicit faults
// (Chip::AddFault) take precedence.  A short answer returns a random part of what was asked (never
// all of it); a late answer comes 1 tick to `max_delay` later.  An interrupt-in read may in
// addition be answered first by a spurious packet: random bytes, 1 to 10 of them (short or
// foreign), ahead of the notification.
struct RandomFaultProfile {
  double stall = 0;
  double error = 0;
  double short_answer = 0;  // device-to-host requests only
  double delay = 0;
  platform::Time100ns max_delay = 200000;  // 20 ms
  double spurious_interrupt = 0;           // per interrupt-in read
  bool control = true;                     // which requests may be hit
  bool bulk = true;
  bool interrupt = true;

  // A profile of its own for each seed: every probability drawn between 0 and `max_probability`.
  static RandomFaultProfile FromSeed(uint64_t seed, double max_probability = 0.05);
};

}  // namespace chipsim
