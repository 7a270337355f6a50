// Control requests: the standard, class and vendor requests, the register file and the line coding.
#include <cstring>

#include "chip_internal.h"

namespace chipsim {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;
using namespace detail;

// Answers control requests by splitting them on the type bits of bmRequestType into standard,
// class and vendor handlers; 0xA1, for example, gives type 1, class. Each handler returns a status
// with the full answer, which ControlArrivesLocked clips to the host's buffer, and anything
// unsupported is stalled. Class requests set the line coding, the modem outputs and the break,
// while vendor requests reach the register file. The first three registers take effect through
// ApplyDcrLocked, which turns their bits into flow-control state. The handlers run with the chip's
// lock held.
Chip::ControlAnswer Chip::ProcessControlLocked(const SetupPacket& setup, std::span<const uint8_t> out) {
  const uint8_t type = (setup.bmRequestType >> 5) & 0x03;
  switch (type) {
    case 0:
      return StandardRequestLocked(setup);
    case 1:
      return ClassRequestLocked(setup, out);
    case 2:
      return VendorRequestLocked(setup);
    default:
      return {TransferStatus::kStall, {}};
  }
}

Chip::ControlAnswer Chip::StandardRequestLocked(const SetupPacket& setup) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  switch (setup.bmRequestType) {
    case 0x80:                       // device, device-to-host
      if (setup.bRequest == 0x06) {  // GET_DESCRIPTOR
        // The high byte selects the kind and the low byte the index: wValue 0x0302 asks for string
        // descriptor 2.
        const uint8_t kind = static_cast<uint8_t>(setup.wValue >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
        std::vector<uint8_t> bytes;
        if (kind == 0x01 && index == 0) bytes = DeviceDescriptor();
        if (kind == 0x02) bytes = ConfigDescriptor(index);
        if (kind == 0x03) bytes = StringDescriptor(index);
        // An empty result stands for a descriptor that does not exist, whether the kind is unknown
        // or the index is out of range.
        if (bytes.empty()) return stall;
        return {TransferStatus::kSuccess, std::move(bytes)};
      }
      // Bit 1 of the device status word reports remote wakeup.
      if (setup.bRequest == 0x00) return {TransferStatus::kSuccess, Le16(remote_wakeup_ ? 0x0002 : 0x0000)};
      if (setup.bRequest == 0x08) return {TransferStatus::kSuccess, {configuration_}};
      return stall;
    case 0x00:                       // device, host-to-device
      if (setup.bRequest == 0x09) {  // SET_CONFIGURATION
        // Value 0 returns the device to the unconfigured state, and 1 is the only configuration
        // that can be selected.
        if (setup.wValue > 1) return stall;
        configuration_ = static_cast<uint8_t>(setup.wValue);
        return ok;
      }
      if ((setup.bRequest == 0x01 || setup.bRequest == 0x03) && setup.wValue == 0x0001) {  // remote wakeup
        // Request 0x03 sets the feature and 0x01 clears it, so one comparison covers both.
        remote_wakeup_ = setup.bRequest == 0x03;
        return ok;
      }
      return stall;
    case 0x01:  // interface, host-to-device
      if (setup.bRequest == 0x0B && setup.wIndex == 0 && setup.wValue == 0) return ok;  // SET_INTERFACE
      return stall;
    case 0x81:
      if (setup.bRequest == 0x0A && setup.wIndex == 0) return {TransferStatus::kSuccess, {0}};
      if (setup.bRequest == 0x00 && setup.wIndex == 0) return {TransferStatus::kSuccess, Le16(0)};
      return stall;
    case 0x02:  // endpoint: CLEAR_FEATURE / SET_FEATURE of ENDPOINT_HALT
    case 0x82:
      (void)recipient;
      if (setup.bmRequestType == 0x02 && (setup.bRequest == 0x01 || setup.bRequest == 0x03) &&
          setup.wValue == 0)
        return ok;
      if (setup.bmRequestType == 0x82 && setup.bRequest == 0x00) return {TransferStatus::kSuccess, Le16(0)};
      return stall;
    default:
      return stall;
  }
}

Chip::ControlAnswer Chip::ClassRequestLocked(const SetupPacket& setup, std::span<const uint8_t> out) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  if ((setup.bmRequestType & 0x1F) != 0x01 || setup.wIndex != 0) return stall;  // interface 0 only
  if (setup.bmRequestType == 0xA1) {
    // Returns the seven bytes as the host last set them, so a rate given in divisor form reads
    // back in that form and not as bits per second.
    if (setup.bRequest == 0x21) return {TransferStatus::kSuccess, {line_coding_.begin(), line_coding_.end()}};
    if (setup.bRequest == 0x03 && setup.wValue == 0x0001)
      return {TransferStatus::kSuccess, Le16(comm_feature_)};
    return stall;
  }
  if (setup.bmRequestType != 0x21) return stall;
  switch (setup.bRequest) {
    case 0x20:  // SET_LINE_CODING
      return SetLineCodingLocked(out) ? ok : stall;
    case 0x22:  // SET_CONTROL_LINE_STATE
      host_dtr_ = (setup.wValue & 0x0001) != 0;
      host_rts_ = (setup.wValue & 0x0002) != 0;
      UpdateOutputsLocked();
      return ok;
    case 0x23: {  // SEND_BREAK: 0xFFFF until ended, 0 ends it, else that many milliseconds
      // A new request replaces the running break. Without this, the end timer of an earlier timed
      // break would cut the new one short.
      if (break_timer_) executor_.CancelScheduled(*break_timer_);
      break_timer_.reset();
      if (setup.wValue == 0) {
        SetBreakLocked(false);
      } else {
        SetBreakLocked(true);
        // A wValue of 250 schedules the end 250 ticks from now; 0xFFFF sets no timer and lasts
        // until another request or a suspend ends it.
        if (setup.wValue != 0xFFFF) {
          break_timer_ = ScheduleItem(
              executor_.Now() + Time100ns{setup.wValue} * platform::kTick,
              [this] {
                // Cleared because the timer has fired, so that later code does not try to cancel
                // it.
                break_timer_.reset();
                SetBreakLocked(false);
              },
              "chipsim break end");
        }
      }
      return ok;
    }
    case 0x02:  // SET_COMM_FEATURE, abstract state
      if (setup.wValue != 0x0001 || out.size() < 2) return stall;
      comm_feature_ = static_cast<uint16_t>(out[0] | (out[1] << 8));
      return ok;
    default:
      return stall;
  }
}

// Checks all fields before storing any, so a refused request leaves the previous line coding in
// force. On success both the raw bytes and the decoded settings are updated.
bool Chip::SetLineCodingLocked(std::span<const uint8_t> coding) {
  if (coding.size() < 7) return false;
  const uint32_t word = static_cast<uint32_t>(coding[0]) | (static_cast<uint32_t>(coding[1]) << 8) |
                        (static_cast<uint32_t>(coding[2]) << 16) | (static_cast<uint32_t>(coding[3]) << 24);
  uint32_t rate = word;
  if ((word & 0x80000000u) != 0) {
    // Divisor form: 384 MHz / (M x 4^E), M in bits 0-8, E in bits 9-11, bits 12-30 zero.
    if (config_.generation < 2 || (word & 0x7FFFF000u) != 0) return false;
    const uint32_t mantissa = word & 0x1FF;
    const uint32_t exponent = (word >> 9) & 0x7;
    // A zero mantissa would divide by zero below.
    if (mantissa == 0) return false;
    // Shifting by twice the exponent multiplies by 4^E. The word 0x800004D0 has M = 208 and E = 2,
    // so the divisor is 3328 and the rate 115384, with the fraction cut off.
    rate = static_cast<uint32_t>(384'000'000ull / (uint64_t{mantissa} << (2 * exponent)));
  }
  // Byte 4 is the stop-bit code, byte 5 the parity code and byte 6 the number of data bits, of
  // which 5 to 8 are accepted. The range checks also keep the enum casts below within the codes
  // allowed here.
  if (coding[4] > 2 || coding[5] > 4 || coding[6] < 5 || coding[6] > 8) return false;
  std::copy_n(coding.begin(), 7, line_coding_.begin());
  settings_.rate = rate;
  settings_.stop_bits = static_cast<StopBits>(coding[4]);
  settings_.parity = static_cast<Parity>(coding[5]);
  settings_.data_bits = coding[6];
  tx_.SetSettings(settings_);
  PumpTxLocked();  // a UART that was stopped (rate 0) starts now
  return true;
}

Chip::ControlAnswer Chip::VendorRequestLocked(const SetupPacket& setup) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  if (setup.bRequest != kRequestVendor || (setup.bmRequestType & 0x1F) != 0) return stall;
  const uint8_t high = static_cast<uint8_t>(setup.wValue >> 8);
  const uint8_t low = static_cast<uint8_t>(setup.wValue & 0xFF);
  if (setup.bmRequestType == 0x40) {
    // The first three registers are written with their plain number in wValue, and only the low
    // byte of wIndex counts.
    if (setup.wValue <= 2) {
      dcr_[setup.wValue] = static_cast<uint8_t>(setup.wIndex & 0xFF);
      ApplyDcrLocked();
      return ok;
    }
    // The other registers need their number in both bytes, so register 6 is written with wValue
    // 0x0606; 0x0006 or 0x0506 is stalled.
    if (high == low && high >= 3 && high <= 15 && RegisterPresent(high)) {
      return WriteRegisterLocked(high, setup.wIndex) ? ok : stall;
    }
    return stall;
  }
  if (setup.bmRequestType == 0xC0) {
    // Reads use the register number plus 0x80. For these three it stands in the low byte alone, so
    // 0x0081 reads the second register, and the reply is padded to two bytes.
    if (setup.wValue >= 0x80 && setup.wValue <= 0x82) {
      const size_t n = setup.wValue - 0x80u;
      return {TransferStatus::kSuccess, {n == 1 ? Dcr1ReadBackLocked() : dcr_[n], 0x00}};
    }
    // For the other registers the raised number is again in both bytes: 0x8686 reads register 6.
    if (high == low && high >= 0x83 && high <= 0x8F && RegisterPresent(high - 0x80)) {
      std::optional<std::vector<uint8_t>> value = ReadRegisterLocked(high - 0x80);
      if (!value) return stall;
      return {TransferStatus::kSuccess, std::move(*value)};
    }
    return stall;
  }
  return stall;
}

// Both vendor directions and RegisterValue ask here first, so a register that the configured
// generation lacks is stalled for the host and empty for an observer.
bool Chip::RegisterPresent(int reg) const {
  switch (reg) {
    case kRegEepromData:
    case kRegEepromControl:
    case kRegGp23Config:
    case kRegGp23Data:
      return true;
    case kRegXonXoffChars:
    case kRegInputSignalConfig:
    case kRegInputSignalData:
    case kRegResetDownstream:
    case kRegResetUpstream:
    case kRegFlowThreshold:
      return config_.generation >= 2;
    case kRegCb1:
    case kRegCb2:
      return config_.generation >= 3;
    default:
      return false;
  }
}

bool Chip::WriteRegisterLocked(int reg, uint16_t value) {
  switch (reg) {
    case kRegEepromData:  // store one byte: data in the high half, 8-bit address in the low half
      // A value of 0x5A10 stores 0x5A at address 0x10.
      eeprom_.Write(static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8));
      return true;
    case kRegEepromControl:  // fetch the byte at a 16-bit address
      eeprom_.Fetch(value);
      return true;
    case kRegXonXoffChars:
      xonxoff_chars_ = value;
      return true;
    case kRegInputSignalConfig:
      input_signal_config_ = value;
      return true;
    case kRegInputSignalData:
      input_signal_data_ = value;
      return true;
    case kRegResetDownstream:
      tx_.Flush();
      ++resets_downstream_;
      // The flush makes room in the transmit FIFO, so waiting bulk-out data can move on.
      PumpTxLocked();
      return true;
    case kRegResetUpstream:
      rx_fifo_.Clear();
      ++resets_upstream_;
      // Flow control towards the far end has to be worked out again now that the receive FIFO is
      // empty.
      UpdateRxFlowLocked();
      return true;
    case kRegFlowThreshold:
      flow_threshold_ = value;
      return true;
    case kRegGp23Config:
      gp23_config_ = value;
      return true;
    case kRegGp23Data:
      gp23_data_ = value;
      return true;
    case kRegCb1:
      cb1_ = value;
      return true;
    case kRegCb2:
      cb2_ = value;
      return true;
    default:
      return false;
  }
}

// The reply length depends on the register: the EEPROM registers and cb1_ and cb2_ give one byte,
// the others two bytes with the low one first. An empty result makes the caller stall.
std::optional<std::vector<uint8_t>> Chip::ReadRegisterLocked(int reg) {
  switch (reg) {
    case kRegEepromData:
      return std::vector<uint8_t>{eeprom_.data()};
    case kRegEepromControl:
      return std::vector<uint8_t>{eeprom_.PollStatus()};
    case kRegInputSignalConfig:
      return Le16(input_signal_config_);
    case kRegInputSignalData:
      return Le16(input_signal_data_);
    case kRegGp23Config:
      return Le16(gp23_config_);
    case kRegGp23Data:
      return Le16(Gp23DataReadBackLocked());
    case kRegCb1:
      return std::vector<uint8_t>{static_cast<uint8_t>(cb1_ & 0xFF)};
    case kRegCb2:
      return std::vector<uint8_t>{static_cast<uint8_t>(cb2_ & 0xFF)};
    default:
      return std::nullopt;  // write-only
  }
}

// An output pin shows its latch, an input pin the level set from outside. Pins 0 and 1 live in
// dcr_[1], with direction in bits 4 and 5 and latch in bits 6 and 7; pins 2 and 3 use bits 0 and 1
// of the two gp23 registers.
GpioPin Chip::GpioLocked(int pin) const {
  bool output = false;
  bool latch = false;
  switch (pin) {
    case 0:
    case 1:
      output = (dcr_[1] & (0x10 << pin)) != 0;
      latch = (dcr_[1] & (0x40 << pin)) != 0;
      break;
    case 2:
    case 3:
      output = (gp23_config_ & (1u << (pin - 2))) != 0;
      latch = (gp23_data_ & (1u << (pin - 2))) != 0;
      break;
    default:
      return {};
  }
  return {output, output ? latch : gpio_inputs_[static_cast<size_t>(pin)]};
}

// Replaces the two latch bits with the pin levels. With dcr_[1] at 0x50, pin 0 drives high and pin
// 1 is an input; if pin 1 is held high from outside, the result is 0xD0.
uint8_t Chip::Dcr1ReadBackLocked() const {
  uint8_t value = dcr_[1] & 0x3F;
  if (GpioLocked(0).level) value |= 0x40;
  if (GpioLocked(1).level) value |= 0x80;
  return value;
}

uint16_t Chip::Gp23DataReadBackLocked() const {
  // The lowest two bits are replaced by the levels of pins 2 and 3; the other bits read back as
  // written.
  uint16_t value = gp23_data_ & 0xFFFC;
  if (GpioLocked(2).level) value |= 0x0001;
  if (GpioLocked(3).level) value |= 0x0002;
  return value;
}

// Runs at power-up and after each write to the first three registers. It derives the flow modes
// first, then what depends on them, and pumps the transmitter last so that it works with the new
// hold state.
void Chip::ApplyDcrLocked() {
  // The two bits form one field: 0x40 selects CTS flow control and 0xC0 XON/XOFF, so they must be
  // compared together and not tested singly.
  const uint8_t flow = dcr_[0] & 0xC0;
  xonxoff_flow_ = flow == 0xC0;
  cts_flow_ = flow == 0x40;
  rts_flow_ = (dcr_[0] & 0x20) != 0;
  // With XON/XOFF off, an XOFF received earlier must not go on holding the transmitter.
  if (!xonxoff_flow_) xoff_received_ = false;
  // Switching XON/XOFF off never leaves the far end stopped.
  if (rx_fifo_.SetFlow(rts_flow_, xonxoff_flow_) == ReceiveFifo::FlowChar::kXon)
    tx_.PushPriority(LineByte{static_cast<uint8_t>(xonxoff_chars_ & 0xFF)});
  UpdateRxFlowLocked();
  UpdateTxHoldLocked();
  UpdateOutputsLocked();
  PumpTxLocked();
}

}  // namespace chipsim
