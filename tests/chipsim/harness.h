// A simulated chip on a SimExecutor, driven directly through its UsbBackend interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "chipsim/chip.h"
#include "platform/executor.h"

namespace chipsim::testing {

using platform::usb::SetupPacket;
using platform::usb::TransferStatus;

// The outcome of one transfer, filled in by its completion.
struct Outcome {
  int calls = 0;
  TransferStatus status = TransferStatus::kError;
  size_t length = 0;
  uint64_t order = 0;  // when it completed, counted over the harness's transfers
  bool done() const { return calls > 0; }
};

// A transfer with its own buffer that lives as long as the handle.
struct Transfer {
  std::vector<uint8_t> buffer;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  platform::usb::TransferId id = 0;
  std::vector<uint8_t> Data() const {
    return {buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(outcome->length)};
  }
};

class ChipHarness {
 public:
  explicit ChipHarness(ChipConfig config = {}, platform::SimOptions options = {})
      : sim_(options), chip_(std::make_unique<Chip>(sim_, std::move(config))) {}

  platform::SimExecutor& sim() { return sim_; }
  Chip& chip() { return *chip_; }

  platform::usb::Completion Record(const std::shared_ptr<Outcome>& outcome) {
    return [outcome, counter = completions_](TransferStatus status, size_t length) {
      ++outcome->calls;
      outcome->order = ++*counter;
      outcome->status = status;
      outcome->length = length;
    };
  }

  // Submits a control request; the completion runs when the executor runs.
  std::shared_ptr<Transfer> SubmitControl(uint8_t bm_request_type, uint8_t b_request, uint16_t w_value,
                                          uint16_t w_index, std::vector<uint8_t> data = {}) {
    auto t = std::make_shared<Transfer>();
    transfers_.push_back(t);
    t->buffer = std::move(data);
    SetupPacket setup{bm_request_type, b_request, w_value, w_index, static_cast<uint16_t>(t->buffer.size())};
    t->id = chip_->SubmitControl(setup, t->buffer, Record(t->outcome));
    return t;
  }

  // Submits a control request and runs what is ready; returns the completed transfer.
  std::shared_ptr<Transfer> Control(uint8_t bm_request_type, uint8_t b_request, uint16_t w_value,
                                    uint16_t w_index, std::vector<uint8_t> data = {}) {
    auto t = SubmitControl(bm_request_type, b_request, w_value, w_index, std::move(data));
    sim_.RunReady();
    return t;
  }

  TransferStatus VendorWrite(uint16_t w_value, uint16_t w_index) {
    auto t = Control(0x40, 0x01, w_value, w_index);
    EXPECT_EQ(t->outcome->calls, 1);
    return t->outcome->status;
  }
  // The bytes a vendor read returned, or none when it failed.
  std::optional<std::vector<uint8_t>> VendorRead(uint16_t w_value, size_t length) {
    auto t = Control(0xC0, 0x01, w_value, 0, std::vector<uint8_t>(length, 0xEE));
    EXPECT_EQ(t->outcome->calls, 1);
    if (t->outcome->status != TransferStatus::kSuccess) return std::nullopt;
    return t->Data();
  }

  std::shared_ptr<Transfer> SubmitTransfer(uint8_t endpoint, std::vector<uint8_t> data) {
    auto t = std::make_shared<Transfer>();
    transfers_.push_back(t);
    t->buffer = std::move(data);
    t->id = chip_->SubmitTransfer(endpoint, t->buffer, Record(t->outcome));
    return t;
  }
  std::shared_ptr<Transfer> Write(std::vector<uint8_t> bytes) {
    return SubmitTransfer(kBulkOutEndpoint, std::move(bytes));
  }
  std::shared_ptr<Transfer> Read(size_t length, uint8_t endpoint = kBulkInEndpoint) {
    return SubmitTransfer(endpoint, std::vector<uint8_t>(length, 0));
  }
  std::shared_ptr<Transfer> ReadInterrupt(size_t length = 10) {
    return SubmitTransfer(kInterruptInEndpoint, std::vector<uint8_t>(length, 0));
  }

  // SET_LINE_CODING with a rate word and framing.
  TransferStatus SetLineCoding(uint32_t rate_word, uint8_t char_format = 0, uint8_t parity = 0,
                               uint8_t data_bits = 8) {
    auto t = Control(0x21, 0x20, 0, 0,
                     {static_cast<uint8_t>(rate_word), static_cast<uint8_t>(rate_word >> 8),
                      static_cast<uint8_t>(rate_word >> 16), static_cast<uint8_t>(rate_word >> 24),
                      char_format, parity, data_bits});
    return t->outcome->status;
  }
  TransferStatus SetControlLines(bool dtr, bool rts) {
    return Control(0x21, 0x22, static_cast<uint16_t>((dtr ? 1 : 0) | (rts ? 2 : 0)), 0)->outcome->status;
  }

 private:
  platform::SimExecutor sim_;
  // Every transfer's buffer lives until the chip is gone (the chip may write into a pending read).
  std::vector<std::shared_ptr<Transfer>> transfers_;
  std::shared_ptr<uint64_t> completions_ = std::make_shared<uint64_t>(0);
  std::unique_ptr<Chip> chip_;
};

inline ChipConfig Generation(int generation) {
  ChipConfig config;
  config.generation = generation;
  return config;
}

}  // namespace chipsim::testing
