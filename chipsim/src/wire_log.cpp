/*
 * Keeps a bounded, mutex-guarded journal of USB transfers and answers queries about it. A transfer
 * enters through Record, which hands back a sequence number, and Complete later uses that number
 * to fill in the outcome. Entries stay in ascending sequence order, which Complete's binary search
 * depends on. Queries return copies, so their results outlive later trimming or clearing.
 */
#include "chipsim/wire_log.h"

#include <algorithm>
#include <cstdio>

namespace chipsim {

using platform::usb::TransferStatus;

// Yields one line such as "in 81 [64] 01 60 -> pending"; once a result is set, its name and the
// actual length in parentheses replace "pending".
std::string WireEntry::ToString() const {
  char head[96];
  switch (kind) {
    case Kind::kControl:
      std::snprintf(head, sizeof head, "ctl %02x %02x %04x %04x %u", setup.bmRequestType, setup.bRequest,
                    setup.wValue, setup.wIndex, static_cast<unsigned>(setup.wLength));
      break;
    case Kind::kBulkOut:
      std::snprintf(head, sizeof head, "out %02x [%u]", endpoint, static_cast<unsigned>(requested_length));
      break;
    case Kind::kBulkIn:
      std::snprintf(head, sizeof head, "in %02x [%u]", endpoint, static_cast<unsigned>(requested_length));
      break;
    case Kind::kInterruptIn:
      std::snprintf(head, sizeof head, "int %02x [%u]", endpoint, static_cast<unsigned>(requested_length));
      break;
  }
  std::string text = head;
  const size_t shown = std::min<size_t>(data.size(), 16);
  for (size_t i = 0; i < shown; ++i) {
    // Exactly a space, two hex digits and the terminator.
    char byte[4];
    std::snprintf(byte, sizeof byte, " %02x", data[i]);
    text += byte;
  }
  if (shown < data.size()) text += " ...";
  text += " -> ";
  text += result ? platform::usb::ToString(*result) : "pending";
  if (result) text += " (" + std::to_string(actual_length) + ")";
  return text;
}

// Turning logging off stops new entries only; Complete still updates those already recorded.
void WireLog::SetEnabled(bool enabled) {
  std::lock_guard lock(mutex_);
  enabled_ = enabled;
}

bool WireLog::enabled() const {
  std::lock_guard lock(mutex_);
  return enabled_;
}

void WireLog::SetLimit(size_t limit) {
  std::lock_guard lock(mutex_);
  // Zero means no limit. Trimming is immediate and drops the oldest: with sequences 1 to 5 held, a
  // limit of 3 leaves 3 to 5.
  limit_ = limit;
  while (limit_ != 0 && entries_.size() > limit_) entries_.pop_front();
}

uint64_t WireLog::Record(WireEntry entry) {
  std::lock_guard lock(mutex_);
  // Zero tells the caller nothing was logged, and Complete ignores it, so callers can pass the
  // number back unconditionally.
  if (!enabled_) return 0;
  // Numbering under the same lock as the append keeps the deque sorted.
  entry.sequence = next_sequence_++;
  entries_.push_back(std::move(entry));
  const uint64_t sequence = entries_.back().sequence;
  while (limit_ != 0 && entries_.size() > limit_) entries_.pop_front();
  return sequence;
}

void WireLog::Complete(uint64_t sequence, platform::Time100ns when, TransferStatus status,
                       size_t actual_length, const uint8_t* in_data) {
  if (sequence == 0) return;
  std::lock_guard lock(mutex_);
  // Entries are in sequence order; a Clear() or the limit may have dropped this one.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), sequence,
                             [](const WireEntry& e, uint64_t s) { return e.sequence < s; });
  if (it == entries_.end() || it->sequence != sequence) return;
  it->completed = when;
  it->result = status;
  it->actual_length = actual_length;
  // Input bytes exist only at completion; in_data must then hold actual_length bytes. Null leaves
  // the data stored by Record in place.
  if (in_data != nullptr) it->data.assign(in_data, in_data + actual_length);
}

template <typename Pred>
std::vector<WireEntry> WireLog::Select(Pred pred) const {
  // The lock is held while pred runs, so pred must not call back into this log.
  std::lock_guard lock(mutex_);
  std::vector<WireEntry> out;
  for (const WireEntry& e : entries_) {
    if (pred(e)) out.push_back(e);
  }
  return out;
}

std::vector<WireEntry> WireLog::All() const {
  return Select([](const WireEntry&) { return true; });
}

std::vector<WireEntry> WireLog::ControlRequests() const {
  return Select([](const WireEntry& e) { return e.kind == WireEntry::Kind::kControl; });
}

std::vector<WireEntry> WireLog::VendorWrites() const {
  return Select([](const WireEntry& e) { return e.IsVendorWrite(); });
}

std::vector<WireEntry> WireLog::VendorReads() const {
  return Select([](const WireEntry& e) { return e.IsVendorRead(); });
}

std::vector<WireEntry> WireLog::Find(uint8_t bm_request_type, uint8_t b_request) const {
  return Select([&](const WireEntry& e) {
    return e.kind == WireEntry::Kind::kControl && e.setup.bmRequestType == bm_request_type &&
           e.setup.bRequest == b_request;
  });
}

std::vector<WireEntry> WireLog::Find(uint8_t bm_request_type, uint8_t b_request, uint16_t w_value) const {
  return Select([&](const WireEntry& e) {
    return e.kind == WireEntry::Kind::kControl && e.setup.bmRequestType == bm_request_type &&
           e.setup.bRequest == b_request && e.setup.wValue == w_value;
  });
}

std::vector<WireEntry> WireLog::Transfers(uint8_t endpoint) const {
  // Control entries are left out even if their endpoint field matches.
  return Select(
      [&](const WireEntry& e) { return e.kind != WireEntry::Kind::kControl && e.endpoint == endpoint; });
}

std::vector<uint8_t> WireLog::BulkOutBytes() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const WireEntry& e : entries_) {
    // Pending transfers are skipped, but a failed one still contributes the bytes it reports as
    // moved.
    if (e.kind != WireEntry::Kind::kBulkOut || !e.result) continue;
    // With 64 bytes stored and 10 transferred, 10 are taken; the stored size caps a larger count.
    const size_t n = std::min(e.actual_length, e.data.size());
    out.insert(out.end(), e.data.begin(), e.data.begin() + static_cast<std::ptrdiff_t>(n));
  }
  return out;
}

size_t WireLog::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void WireLog::Clear() {
  std::lock_guard lock(mutex_);
  // The sequence counter is not reset, so a late Complete for a cleared entry cannot hit a newer
  // one.
  entries_.clear();
}

std::string WireLog::Dump() const {
  std::string text;
  // All takes the snapshot under the lock; formatting runs after it is released.
  for (const WireEntry& e : All()) text += e.ToString() + "\n";
  return text;
}

}  // namespace chipsim
