/*
 * Checks COM-PORT requests, frames the answers, translates values between the protocol and the
 * port, and filters status records out of received bytes. For a setting, the session converts the
 * client's value, changes the port, reads the result back and converts that for the answer, so
 * both directions of a translation must agree. Only StatusInsertionReader keeps state between
 * calls.
 */
#include "vortcomd/rfc2217/com_port.h"

#include <array>

#include "vortcomd/rfc2217/telnet.h"

namespace vortcomd::rfc2217 {

namespace {

// Value lengths of the client commands; -1: any length (a signature's text, or none to ask for
// the server's), -2: none or one byte (a notification sent by a client asks for the state now).
constexpr std::array<int, 13> kValueLength = {-1, 4, 1, 1, 1, 1, -2, -2, 0, 0, 1, 1, 1};

constexpr ULONG kOutboundHandshakes = SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE;

}  // namespace

// The command byte is checked against the table size before it serves as an index. The bytes 1, 0,
// 0, 0x25, 0x80 pass as command 1 with a four-byte value, which ReadBigEndian32 turns into 9600.
std::optional<ComPortRequest> ParseComPortRequest(std::span<const uint8_t> payload, std::string* why) {
  if (payload.empty()) {
    *why = "COM-PORT subnegotiation without a command";
    return std::nullopt;
  }
  const uint8_t command = payload[0];
  if (command >= kValueLength.size()) {
    *why = "unknown COM-PORT command " + std::to_string(command);
    return std::nullopt;
  }
  const std::span<const uint8_t> value = payload.subspan(1);
  const int expected = kValueLength[command];
  // Once this holds, a one-byte command is sure to have its value byte: command 5 alone is
  // refused, while command 7 passes with or without one.
  const bool fits = expected == -1 || (expected == -2 && value.size() <= 1) ||
                    (expected >= 0 && value.size() == static_cast<size_t>(expected));
  if (!fits) {
    *why = "COM-PORT command " + std::to_string(command) + " with " + std::to_string(value.size()) +
           " value bytes";
    return std::nullopt;
  }
  return ComPortRequest{command, {value.begin(), value.end()}};
}

void AppendComPortAnswer(uint8_t command, std::span<const uint8_t> value, std::vector<uint8_t>* out) {
  std::vector<uint8_t> payload;
  payload.reserve(value.size() + 1);
  payload.push_back(static_cast<uint8_t>(kServerOffset + command));
  payload.insert(payload.end(), value.begin(), value.end());
  AppendSubnegotiation(kOptionComPort, payload, out);
}

uint32_t ReadBigEndian32(std::span<const uint8_t> value) {
  uint32_t out = 0;
  for (size_t i = 0; i < 4 && i < value.size(); ++i) out = (out << 8) | value[i];
  return out;
}

std::vector<uint8_t> BigEndian32(uint32_t value) {
  return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 8),
          static_cast<uint8_t>(value)};
}

// The port's parity values run none, odd, even, mark, space from 0: RFC 2217's from 1.
std::optional<UCHAR> PortParity(uint8_t rfc) {
  // 0 and values above 5 give nullopt; the session then leaves the parity alone and only reports
  // the current one.
  if (rfc < 1 || rfc > 5) return std::nullopt;
  return static_cast<UCHAR>(rfc - 1);
}

uint8_t RfcParity(UCHAR parity) { return parity <= SPACE_PARITY ? static_cast<uint8_t>(parity + 1) : 1; }

namespace {
// RFC 2217's stop sizes 1, 2, 3 as the port's values.
constexpr std::array<UCHAR, 3> kStopBits = {STOP_BIT_1, STOP_BITS_2, STOP_BITS_1_5};
}  // namespace

std::optional<UCHAR> PortStopBits(uint8_t rfc) {
  if (rfc < 1 || rfc > kStopBits.size()) return std::nullopt;
  return kStopBits[rfc - 1];
}

uint8_t RfcStopBits(UCHAR stop_bits) {
  // The port numbers one and a half stop bits before two, so the table is searched instead of
  // adding 1 as for parity. A value not in the table is reported as 1.
  for (size_t i = 0; i < kStopBits.size(); ++i)
    if (kStopBits[i] == stop_bits) return static_cast<uint8_t>(i + 1);
  return 1;
}

// A handflow can hold several of these at once but the answer names one, so the order of the tests
// decides: CTS handshake together with automatic transmit XON/XOFF reports 3.
uint8_t OutboundFlowOf(const SERIAL_HANDFLOW& handflow) {
  if ((handflow.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0) return kOutboundHardware;
  if ((handflow.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0) return kOutboundXonXoff;
  if ((handflow.ControlHandShake & SERIAL_DCD_HANDSHAKE) != 0) return kOutboundDcd;
  if ((handflow.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0) return kOutboundDsr;
  return kOutboundNone;
}

uint8_t InboundFlowOf(const SERIAL_HANDFLOW& handflow) {
  // The RTS mode is compared as a whole field because transmit toggle contains the handshake bit
  // and would otherwise pass for hardware flow control.
  if ((handflow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_RTS_HANDSHAKE) return kInboundHardware;
  if ((handflow.FlowReplace & SERIAL_AUTO_RECEIVE) != 0) return kInboundXonXoff;
  if ((handflow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) return kInboundDtr;
  return kInboundNone;
}

bool ApplyFlowControl(uint8_t value, bool dtr_on, bool rts_on, SERIAL_HANDFLOW* handflow) {
  bool outbound = false, inbound = false;
  switch (value) {
    case kOutboundNone:
    case kOutboundXonXoff:
    case kOutboundHardware:
      outbound = inbound = true;
      break;
    case kInboundNone:
    case kInboundXonXoff:
    case kInboundHardware:
    case kInboundDtr:
      inbound = true;
      break;
    default:
      // Queries end here too, before the handflow is touched, so the session skips the set and
      // just answers with the current state.
      return false;
  }
  if (outbound) {
    handflow->ControlHandShake &= ~kOutboundHandshakes;
    handflow->FlowReplace &= ~SERIAL_AUTO_TRANSMIT;
    if (value == kOutboundHardware) handflow->ControlHandShake |= SERIAL_CTS_HANDSHAKE;
    if (value == kOutboundXonXoff) handflow->FlowReplace |= SERIAL_AUTO_TRANSMIT;
  }
  if (inbound) {
    // Lines leaving handshake (or transmit toggle) keep the state they have now.
    handflow->FlowReplace &= ~(SERIAL_AUTO_RECEIVE | SERIAL_RTS_MASK);
    handflow->FlowReplace |= rts_on ? SERIAL_RTS_CONTROL : 0;
    if ((handflow->ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) {
      handflow->ControlHandShake &= ~SERIAL_DTR_MASK;
      handflow->ControlHandShake |= dtr_on ? SERIAL_DTR_CONTROL : 0;
    }
    if (value == kOutboundHardware || value == kInboundHardware) {
      // The RTS field may have just been given SERIAL_RTS_CONTROL to keep the line up, so it is
      // cleared again before handshake goes in.
      handflow->FlowReplace = (handflow->FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_HANDSHAKE;
    }
    if (value == kOutboundXonXoff || value == kInboundXonXoff) handflow->FlowReplace |= SERIAL_AUTO_RECEIVE;
    if (value == kInboundDtr) {
      handflow->ControlHandShake = (handflow->ControlHandShake & ~SERIAL_DTR_MASK) | SERIAL_DTR_HANDSHAKE;
    }
  }
  return true;
}

// The high four bits are the line levels, the low four the changes. CTS steady with DSR rising,
// 0x10 to 0x30, gives 0x32; RI falling, 0x50 to 0x10, gives 0x14, while RI rising sets no change
// bit.
uint8_t ModemState(uint8_t before, uint8_t now) {
  uint8_t state = now & 0xF0;
  const uint8_t changed = before ^ now;
  if ((changed & SERIAL_MSR_CTS) != 0) state |= SERIAL_MSR_DCTS;
  if ((changed & SERIAL_MSR_DSR) != 0) state |= SERIAL_MSR_DDSR;
  if ((changed & SERIAL_MSR_DCD) != 0) state |= SERIAL_MSR_DDCD;
  if ((before & SERIAL_MSR_RI) != 0 && (now & SERIAL_MSR_RI) == 0) state |= SERIAL_MSR_TERI;
  return state;
}

// Output is appended to both vectors, and state_ carries an unfinished record over to the next
// call. With escape 0xFE, the bytes 0x41 0xFE 0x01 0x02 0x42 give data 0x41 0x42 and line state
// 0x02.
void StatusInsertionReader::Feed(std::span<const uint8_t> bytes, std::vector<uint8_t>* data,
                                 std::vector<uint8_t>* line_states) {
  for (uint8_t byte : bytes) {
    switch (state_) {
      case State::kData:
        if (byte == escape_) {
          state_ = State::kEscape;
        } else {
          data->push_back(byte);
        }
        break;
      case State::kEscape:
        switch (byte) {
          case SERIAL_LSRMST_ESCAPE:
            data->push_back(escape_);
            state_ = State::kData;
            break;
          case SERIAL_LSRMST_LSR_DATA:
            state_ = State::kLsrData;
            break;
          case SERIAL_LSRMST_LSR_NODATA:
            state_ = State::kLsrNoData;
            break;
          case SERIAL_LSRMST_MST:
            state_ = State::kMst;
            break;
          default:
            // Not a record the port writes: both bytes are data.
            data->push_back(escape_);
            if (byte == escape_) break;  // and this one starts the next record
            data->push_back(byte);
            state_ = State::kData;
            break;
        }
        break;
      case State::kLsrData:
        line_states->push_back(byte);
        state_ = State::kLsrDataByte;
        break;
      case State::kLsrDataByte:
        // This is the received character that the status belongs to. It is taken without an escape
        // test, so a value equal to escape_ does not open a record here.
        data->push_back(byte);
        state_ = State::kData;
        break;
      case State::kLsrNoData:
        line_states->push_back(byte);
        state_ = State::kData;
        break;
      case State::kMst:
        state_ = State::kData;  // modem lines reach the server through its event wait
        break;
    }
  }
}

}  // namespace vortcomd::rfc2217
