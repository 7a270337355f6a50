// The vendor utility's controls as typed calls over a host::SerialPort: descriptors, raw register
// access, pass-through transfers, the EEPROM, the general-purpose pins, the CB and input-signal
// registers, and identification of the chip generation and the driver.
//
// Each call returns the request's NTSTATUS and fills its out-parameters only on success.  A chip
// generation that lacks a register answers STATUS_NOT_SUPPORTED and the chip sees nothing; the
// device is exclusive, so these work on the port handle the caller holds.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "host/serial_port.h"

namespace host {

// Register numbers of the chip's register map and their two address forms: the configuration
// registers 0-2 read at 0x80 + n and write at n; every other register r reads at (r + 0x80) * 0x0101
// and writes at r * 0x0101.
constexpr uint16_t RegisterReadAddress(unsigned reg) {
  return reg <= 2 ? static_cast<uint16_t>(0x80 + reg) : static_cast<uint16_t>((reg + 0x80) * 0x0101);
}
constexpr uint16_t RegisterWriteAddress(unsigned reg) {
  return reg <= 2 ? static_cast<uint16_t>(reg) : static_cast<uint16_t>(reg * 0x0101);
}

class VendorPort {
 public:
  explicit VendorPort(SerialPort& port) : port_(port) {}

  // Identification: the chip generation (-1 when the device matched none) and the driver's
  // interface version.
  NTSTATUS GetChipGeneration(int* generation);
  NTSTATUS GetDriverVersion(unsigned* version);

  // Descriptors.  The configuration descriptor set is fetched whole (its size first).
  NTSTATUS GetDeviceDescriptor(std::vector<uint8_t>* descriptor);
  NTSTATUS GetConfigDescriptor(std::vector<uint8_t>* descriptor_set);
  NTSTATUS GetStringDescriptor(uint8_t index, std::u16string* text, size_t max_chars = 126);

  // Raw register access: a vendor read of `length` bytes at `read_address`, and a vendor write
  // with wValue `write_address` and wIndex `value`.  Raw writes bypass the driver's shadow copies.
  NTSTATUS ReadRegister(uint16_t read_address, size_t length, std::vector<uint8_t>* data);
  NTSTATUS WriteRegister(uint16_t write_address, uint16_t value);

  // EEPROM: read `count` bytes from `start`; write `data` from `start` (one byte address).
  NTSTATUS EepromRead(uint16_t start, size_t count, std::vector<uint8_t>* data);
  NTSTATUS EepromWrite(uint8_t start, std::span<const uint8_t> data);

  // General-purpose pins 0 and 1 (in the second configuration register).
  NTSTATUS SetPinOutputEnable(unsigned pin, bool enable);
  NTSTATUS SetPinValue(unsigned pin, bool high);
  NTSTATUS GetPinValue(unsigned pin, bool* high);
  // Pins 2 and 3: their configuration and data registers, raw.
  NTSTATUS GetGp23Config(uint16_t* value);
  NTSTATUS SetGp23Config(uint16_t value);
  NTSTATUS GetGp23Data(uint16_t* value);
  NTSTATUS SetGp23Data(uint16_t value);

  // CB registers 1 and 2 (generation 3).
  NTSTATUS GetCb(unsigned which, uint8_t* value);
  NTSTATUS SetCb(unsigned which, uint16_t value);

  // Input-signal registers (generation 2 and later).
  NTSTATUS GetInputSignalConfig(uint16_t* value);
  NTSTATUS SetInputSignalConfig(uint16_t value);
  NTSTATUS GetInputSignalData(uint16_t* value);
  NTSTATUS SetInputSignalData(uint16_t value);

  // Pass-through transfers on the data pipes, bypassing the driver's own paths.
  NTSTATUS WriteBulk(std::span<const uint8_t> data);
  NTSTATUS ReadBulk(size_t length, std::vector<uint8_t>* data);
  NTSTATUS ReadInterrupt(size_t length, std::vector<uint8_t>* data);

 private:
  platform::IoResult Call(ULONG code, std::span<const uint8_t> input, size_t output) {
    return port_.Control(code, input, output);
  }
  NTSTATUS GetWord(ULONG code, size_t output, uint16_t* value);
  NTSTATUS SetWord(ULONG code, uint16_t value);

  SerialPort& port_;
};

// Why a vendor control failed, in words for people ("the chip's generation has no such register").
std::string DescribeVendorStatus(NTSTATUS status);

}  // namespace host
