// What the chip's source files share: the record of a pending transfer and small helpers.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "chipsim/chip.h"

namespace chipsim {

struct Chip::Pending {
  WireEntry::Kind kind = WireEntry::Kind::kControl;
  std::span<uint8_t> data;
  platform::usb::Completion done;
  size_t accepted = 0;      // bulk-out: bytes taken into the transmit FIFO
  size_t limit = SIZE_MAX;  // bulk-in: at most this many bytes (short-read fault)
  uint64_t log_sequence = 0;
  Time100ns delay = 0;  // slow-answer fault
  std::optional<platform::Executor::TimerId> delayed_timer;
  platform::usb::TransferStatus delayed_status = platform::usb::TransferStatus::kSuccess;
  size_t delayed_length = 0;
  bool in_data = false;              // the chip writes into `data` (device-to-host)
  platform::usb::SetupPacket setup;  // control requests
  uint8_t endpoint = 0;              // transfers
  bool endpoint_exists = true;
};

namespace detail {

constexpr uint8_t kRequestVendor = 0x01;

inline bool IsIn(WireEntry::Kind kind) {
  return kind == WireEntry::Kind::kBulkIn || kind == WireEntry::Kind::kInterruptIn;
}

inline void EraseId(std::deque<platform::usb::TransferId>& queue, platform::usb::TransferId id) {
  auto it = std::find(queue.begin(), queue.end(), id);
  if (it != queue.end()) queue.erase(it);
}

inline std::vector<uint8_t> Le16(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

}  // namespace detail
}  // namespace chipsim
