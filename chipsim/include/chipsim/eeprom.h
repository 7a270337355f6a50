// The chip's configuration EEPROM and its busy protocol.  Not thread-safe: the owner guards it.
//
// Byte-addressed, `size` bytes (addresses wrap).  A byte write takes an 8-bit address; a fetch a
// 16-bit one, and the fetched byte reaches the data latch when the busy status clears.  After each
// command the status reads busy for `busy_polls` polls; a command given while busy is ignored, as an
// EEPROM ignores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace chipsim {

class EepromStore {
 public:
  EepromStore(size_t size, int busy_polls);

  // The contents, for loading an image and for observation.
  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  // Stores `value` little-endian at `address` and the byte after it (wrapping).
  void Put16(size_t address, uint16_t value);

  // Commands; false when the command was ignored (busy).
  bool Write(uint8_t address, uint8_t data);
  bool Fetch(uint16_t address);
  // One status poll: 1 (busy, the poll counts down) or 0.
  uint8_t PollStatus();
  bool busy() const { return busy_ > 0; }
  // The byte the last fetch brought (0xFF at power-up).
  uint8_t data() const { return latch_; }
  uint64_t ignored() const { return ignored_; }
  // Power-up: not busy, no fetch under way, the latch blank; the contents stay.
  void PowerUp() {
    busy_ = 0;
    fetch_.reset();
    latch_ = 0xFF;
  }

 private:
  void LatchIfDone();

  std::vector<uint8_t> bytes_;
  int busy_polls_ = 1;
  int busy_ = 0;
  uint8_t latch_ = 0xFF;
  std::optional<uint16_t> fetch_;
  uint64_t ignored_ = 0;
};

}  // namespace chipsim
