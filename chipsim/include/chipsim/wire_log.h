// The chip's record of everything the host sent it: every control request (setup packet, data
// stage, result) and every bulk and interrupt transfer (endpoint, bytes, result), in the order the
// chip received them, with virtual timestamps.  Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/executor.h"
#include "platform/usb_backend.h"

namespace chipsim {

struct WireEntry {
  enum class Kind { kControl, kBulkOut, kBulkIn, kInterruptIn };

  Kind kind = Kind::kControl;
  uint64_t sequence = 0;  // order of arrival, from 1
  platform::usb::TransferId id = 0;
  platform::Time100ns submitted = 0;
  std::optional<platform::Time100ns> completed;  // none while pending
  platform::usb::SetupPacket setup;              // control requests
  uint8_t endpoint = 0;                          // transfers (address, bit 7 for IN)
  size_t requested_length = 0;
  // Host-to-device: the bytes the host sent.  Device-to-host: the bytes the chip returned.
  std::vector<uint8_t> data;
  std::optional<platform::usb::TransferStatus> result;  // none while pending
  size_t actual_length = 0;

  bool IsVendorWrite() const { return kind == Kind::kControl && setup.bmRequestType == 0x40; }
  bool IsVendorRead() const { return kind == Kind::kControl && setup.bmRequestType == 0xC0; }
  bool Succeeded() const { return result == platform::usb::TransferStatus::kSuccess; }
  // One line, e.g. "ctl 40 01 0000 0044 0 -> success" or "out 02 [3] 41 42 43 -> success".
  std::string ToString() const;
};

class WireLog {
 public:
  void SetEnabled(bool enabled);
  bool enabled() const;
  // Keeps only the newest `limit` entries (0: all), for long runs such as a daemon's.
  void SetLimit(size_t limit);

  // Recording (the chip's side).  Record returns the entry's sequence number, 0 when disabled.
  uint64_t Record(WireEntry entry);
  void Complete(uint64_t sequence, platform::Time100ns when, platform::usb::TransferStatus status,
                size_t actual_length, const uint8_t* in_data = nullptr);

  // Queries (the test's side); each returns copies in arrival order.
  std::vector<WireEntry> All() const;
  std::vector<WireEntry> ControlRequests() const;
  std::vector<WireEntry> VendorWrites() const;  // bmRequestType 0x40
  std::vector<WireEntry> VendorReads() const;   // bmRequestType 0xC0
  std::vector<WireEntry> Find(uint8_t bm_request_type, uint8_t b_request) const;
  std::vector<WireEntry> Find(uint8_t bm_request_type, uint8_t b_request, uint16_t w_value) const;
  std::vector<WireEntry> Transfers(uint8_t endpoint) const;
  // All bytes of the successful (or partly accepted) bulk-out transfers, concatenated.
  std::vector<uint8_t> BulkOutBytes() const;
  size_t Size() const;
  void Clear();
  // Every entry's ToString(), one per line: for failure messages.
  std::string Dump() const;

 private:
  template <typename Pred>
  std::vector<WireEntry> Select(Pred pred) const;

  mutable std::mutex mutex_;
  bool enabled_ = true;
  size_t limit_ = 0;
  uint64_t next_sequence_ = 1;
  std::deque<WireEntry> entries_;
};

}  // namespace chipsim
