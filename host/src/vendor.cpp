/*
 * Sends the driver's vendor-specific control requests and unpacks the replies: chip and driver
 * information, USB descriptors, registers, EEPROM, pins and raw transfers. Methods hand Call a
 * code, input bytes and an output capacity and return the resulting status; argument checks fail
 * before any request is made. 16-bit values cross the buffer low byte first by way of Word and
 * WordAt, and Take trims a reply to its reported length. Output arguments are written only on
 * success.
 */
#include "host/vendor.h"

#include <array>

namespace host {
namespace {

// Low byte first whatever the host's byte order: 0x1234 becomes 0x34, 0x12.
std::array<uint8_t, 2> Word(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

// Inverse of Word that takes missing bytes as zero: a lone 0x34 gives 0x0034, and an empty reply
// gives 0. GetCb relies on this for its one-byte answers.
uint16_t WordAt(const std::vector<uint8_t>& bytes) {
  return static_cast<uint16_t>(bytes.size() > 0 ? bytes[0] : 0) |
         static_cast<uint16_t>((bytes.size() > 1 ? bytes[1] : 0) << 8);
}

// The output may be longer than what the driver filled in: 64 bytes with an information of 18 are
// cut to 18. It is never lengthened when information is the larger one.
std::vector<uint8_t> Take(const platform::IoResult& result) {
  std::vector<uint8_t> out = result.output;
  if (out.size() > result.information) out.resize(result.information);
  return out;
}

}  // namespace

NTSTATUS VendorPort::GetChipGeneration(int* generation) {
  const platform::IoResult result = Call(IOCTL_VORTCOM_GET_IC_TYPE, {}, 1);
  if (!NT_SUCCESS(result.status)) return result.status;
  // Both are tested because a success status alone does not prove that a byte arrived, and
  // output[0] on an empty vector would be undefined.
  if (result.information < 1 || result.output.empty()) return STATUS_INFO_LENGTH_MISMATCH;
  *generation = result.output[0] == 0xFF ? -1 : result.output[0];
  return result.status;
}

NTSTATUS VendorPort::GetDriverVersion(unsigned* version) {
  const platform::IoResult result = Call(IOCTL_VORTCOM_GET_DRIVER_VERSION, {}, 1);
  if (!NT_SUCCESS(result.status)) return result.status;
  if (result.information < 1 || result.output.empty()) return STATUS_INFO_LENGTH_MISMATCH;
  *version = result.output[0];
  return result.status;
}

NTSTATUS VendorPort::GetDeviceDescriptor(std::vector<uint8_t>* descriptor) {
  // 18 bytes is the fixed size of a USB device descriptor.
  const platform::IoResult result = Call(IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, {}, 18);
  if (NT_SUCCESS(result.status)) *descriptor = Take(result);
  return result.status;
}

NTSTATUS VendorPort::GetConfigDescriptor(std::vector<uint8_t>* descriptor_set) {
  // The first try with the configuration descriptor's own size tells the set's total length.
  platform::IoResult result = Call(IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, 9);
  size_t needed = result.information;
  // A set of 67 bytes, for example, fails the first call with 67 in information, and the second
  // call asks for exactly that. Without a larger size to go by there is no retry, and the first
  // status is returned.
  if (result.status == STATUS_BUFFER_TOO_SMALL && needed > 9) {
    result = Call(IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, needed);
  }
  if (NT_SUCCESS(result.status)) *descriptor_set = Take(result);
  return result.status;
}

NTSTATUS VendorPort::GetStringDescriptor(uint8_t index, std::u16string* text, size_t max_chars) {
  // The index travels in the first byte of the shared buffer.
  const std::array<uint8_t, 1> input{index};
  // max_chars counts UTF-16 units, so the capacity in bytes is twice that.
  const platform::IoResult result = Call(IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, input, max_chars * 2);
  if (!NT_SUCCESS(result.status)) return result.status;
  const std::vector<uint8_t> bytes = Take(result);
  std::u16string out;
  // Pairs are joined low byte first, so 0x41, 0x00 becomes 'A'. A trailing odd byte is dropped,
  // and writing the test as i + 1 keeps it from underflowing on an empty reply.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  *text = std::move(out);
  return result.status;
}

NTSTATUS VendorPort::ReadRegister(uint16_t read_address, size_t length, std::vector<uint8_t>* data) {
  const auto address = Word(read_address);  // word 0 of the shared buffer
  const platform::IoResult result = Call(IOCTL_VORTCOM_GET_ENCAP, address, length);
  if (NT_SUCCESS(result.status)) *data = Take(result);
  return result.status;
}

NTSTATUS VendorPort::WriteRegister(uint16_t write_address, uint16_t value) {
  const auto a = Word(write_address);
  const auto v = Word(value);
  // Address then value, low bytes first: address 0x0102 with value 0x0304 is sent as 02 01 04 03.
  const std::array<uint8_t, 4> input{a[0], a[1], v[0], v[1]};
  return Call(IOCTL_VORTCOM_SEND_ENCAP, input, 0).status;
}

NTSTATUS VendorPort::EepromRead(uint16_t start, size_t count, std::vector<uint8_t>* data) {
  const auto address = Word(start);  // word 0 of the shared buffer
  const platform::IoResult result = Call(IOCTL_VORTCOM_EEPROM_READ, address, count);
  if (NT_SUCCESS(result.status)) *data = Take(result);
  return result.status;
}

// Unlike EepromRead, which sends a 16-bit start address, the write has a single address byte in
// front of the data, so a write can start only at 0 to 255.
NTSTATUS VendorPort::EepromWrite(uint8_t start, std::span<const uint8_t> data) {
  std::vector<uint8_t> input;
  input.reserve(data.size() + 1);
  input.push_back(start);
  input.insert(input.end(), data.begin(), data.end());
  return Call(IOCTL_VORTCOM_EEPROM_WRITE, input, 0).status;
}

NTSTATUS VendorPort::SetPinOutputEnable(unsigned pin, bool enable) {
  // Without this check every pin other than 0 would act on GP1, because the code is chosen by pin
  // == 0 alone.
  if (pin > 1) return STATUS_INVALID_PARAMETER;
  const std::array<uint8_t, 1> flag{static_cast<uint8_t>(enable ? 1 : 0)};
  return Call(pin == 0 ? IOCTL_VORTCOM_GP0_OUTPUT_ENABLE : IOCTL_VORTCOM_GP1_OUTPUT_ENABLE, flag, 0).status;
}

NTSTATUS VendorPort::SetPinValue(unsigned pin, bool high) {
  if (pin > 1) return STATUS_INVALID_PARAMETER;
  const std::array<uint8_t, 1> flag{static_cast<uint8_t>(high ? 1 : 0)};
  return Call(pin == 0 ? IOCTL_VORTCOM_GP0_SET_VALUE : IOCTL_VORTCOM_GP1_SET_VALUE, flag, 0).status;
}

NTSTATUS VendorPort::GetPinValue(unsigned pin, bool* high) {
  if (pin > 1) return STATUS_INVALID_PARAMETER;
  const platform::IoResult result =
      Call(pin == 0 ? IOCTL_VORTCOM_GP0_GET_VALUE : IOCTL_VORTCOM_GP1_GET_VALUE, {}, 1);
  if (!NT_SUCCESS(result.status)) return result.status;
  if (result.information < 1 || result.output.empty()) return STATUS_INFO_LENGTH_MISMATCH;
  *high = result.output[0] != 0;
  return result.status;
}

// Shared by the getters of 16-bit values. output is the capacity offered to the driver, 2 for a
// full word or 1 for GetCb; one returned byte is enough, and the missing high byte reads as zero.
NTSTATUS VendorPort::GetWord(ULONG code, size_t output, uint16_t* value) {
  const platform::IoResult result = Call(code, {}, output);
  if (!NT_SUCCESS(result.status)) return result.status;
  if (result.information < 1) return STATUS_INFO_LENGTH_MISMATCH;
  *value = WordAt(Take(result));
  return result.status;
}

// Call returns only with the result, so the temporary from Word outlives its use as input.
NTSTATUS VendorPort::SetWord(ULONG code, uint16_t value) { return Call(code, Word(value), 0).status; }

NTSTATUS VendorPort::GetGp23Config(uint16_t* value) { return GetWord(IOCTL_VORTCOM_GP23_GET_CONFIG, 2, value); }
NTSTATUS VendorPort::SetGp23Config(uint16_t value) { return SetWord(IOCTL_VORTCOM_GP23_SET_CONFIG, value); }
NTSTATUS VendorPort::GetGp23Data(uint16_t* value) { return GetWord(IOCTL_VORTCOM_GP23_GET_DATA, 2, value); }
NTSTATUS VendorPort::SetGp23Data(uint16_t value) { return SetWord(IOCTL_VORTCOM_GP23_SET_DATA, value); }

NTSTATUS VendorPort::GetCb(unsigned which, uint8_t* value) {
  if (which != 1 && which != 2) return STATUS_INVALID_PARAMETER;
  uint16_t word = 0;
  // Only one byte is requested, so the cast below loses nothing, whereas SetCb sends a full 16-bit
  // word.
  const NTSTATUS status = GetWord(which == 1 ? IOCTL_VORTCOM_GET_CB1 : IOCTL_VORTCOM_GET_CB2, 1, &word);
  if (NT_SUCCESS(status)) *value = static_cast<uint8_t>(word);
  return status;
}

NTSTATUS VendorPort::SetCb(unsigned which, uint16_t value) {
  if (which != 1 && which != 2) return STATUS_INVALID_PARAMETER;
  return SetWord(which == 1 ? IOCTL_VORTCOM_SET_CB1 : IOCTL_VORTCOM_SET_CB2, value);
}

NTSTATUS VendorPort::GetInputSignalConfig(uint16_t* value) {
  return GetWord(IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, 2, value);
}
NTSTATUS VendorPort::SetInputSignalConfig(uint16_t value) {
  return SetWord(IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG, value);
}
NTSTATUS VendorPort::GetInputSignalData(uint16_t* value) {
  return GetWord(IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA, 2, value);
}
NTSTATUS VendorPort::SetInputSignalData(uint16_t value) {
  // This one takes its value from the output side of the shared buffer: the output must hold it.
  return Call(IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, Word(value), 2).status;
}

NTSTATUS VendorPort::WriteBulk(std::span<const uint8_t> data) {
  return Call(IOCTL_VORTCOM_WRITE_BULK, data, 0).status;
}

NTSTATUS VendorPort::ReadBulk(size_t length, std::vector<uint8_t>* data) {
  // length is the most the caller will take; a shorter transfer leaves *data with just the bytes
  // reported.
  const platform::IoResult result = Call(IOCTL_VORTCOM_READ_BULK, {}, length);
  if (NT_SUCCESS(result.status)) *data = Take(result);
  return result.status;
}

NTSTATUS VendorPort::ReadInterrupt(size_t length, std::vector<uint8_t>* data) {
  const platform::IoResult result = Call(IOCTL_VORTCOM_READ_INTERRUPT, {}, length);
  if (NT_SUCCESS(result.status)) *data = Take(result);
  return result.status;
}

// Texts for the user; any status not listed becomes a plain "failed", so a caller who needs the
// code must print it separately.
std::string DescribeVendorStatus(NTSTATUS status) {
  switch (status) {
    case STATUS_SUCCESS: return "done";
    case STATUS_NOT_SUPPORTED: return "this chip generation does not have it";
    case STATUS_ACCESS_DENIED: return "the port is in use by another program (the device is exclusive)";
    case STATUS_BUFFER_TOO_SMALL: return "the buffer is too small for the answer";
    case STATUS_INVALID_PARAMETER: return "the driver refused the request (invalid parameter)";
    case STATUS_NO_SUCH_DEVICE: return "the device is gone";
    case STATUS_CANCELLED: return "cancelled";
    case STATUS_DEVICE_NOT_CONNECTED: return "the device is not connected";
    default: return "failed";
  }
}

}  // namespace host
