/*
 * Keeps a byte array behind a busy counter: an accepted Write or Fetch sets the counter, each
 * PollStatus lowers it, and the fetched byte reaches the latch only once it is zero.
 */
#include "chipsim/eeprom.h"

#include <algorithm>

namespace chipsim {

EepromStore::EepromStore(size_t size, int busy_polls)
    : bytes_(std::max<size_t>(size, 1), 0xFF), busy_polls_(busy_polls) {}

void EepromStore::Put16(size_t address, uint16_t value) {
  bytes_[address % bytes_.size()] = static_cast<uint8_t>(value & 0xFF);
  bytes_[(address + 1) % bytes_.size()] = static_cast<uint8_t>(value >> 8);
}

bool EepromStore::Write(uint8_t address, uint8_t data) {
  if (busy_ > 0) {
    ++ignored_;
    return false;
  }
  bytes_[address % bytes_.size()] = data;
  busy_ = busy_polls_;
  return true;
}

bool EepromStore::Fetch(uint16_t address) {
  if (busy_ > 0) {
    ++ignored_;
    return false;
  }
  fetch_ = address;
  busy_ = busy_polls_;
  // With zero busy polls no PollStatus would ever latch the byte, so it is tried here too.
  LatchIfDone();
  return true;
}

uint8_t EepromStore::PollStatus() {
  if (busy_ <= 0) return 0x00;
  --busy_;
  LatchIfDone();
  return 0x01;
}

void EepromStore::LatchIfDone() {
  if (busy_ > 0 || !fetch_) return;
  latch_ = bytes_[*fetch_ % bytes_.size()];
  fetch_.reset();
}

}  // namespace chipsim
