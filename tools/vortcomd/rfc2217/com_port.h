// The COM-PORT option (Telnet option 44, RFC 2217): its commands, the check of what a client
// sends, the translation between its values and the port's settings (parity, stop bits, flow
// control, modem and line state), and the reader that takes the line-status records the port
// inserts into the receive stream back out of it.  Pure code over the public serial definitions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "serial/serial_defs.h"

namespace vortcomd::rfc2217 {

// Client commands; the server answers each at kServerOffset + command.
enum ComPortCommand : uint8_t {
  kSignature = 0,
  kSetBaudRate = 1,
  kSetDataSize = 2,
  kSetParity = 3,
  kSetStopSize = 4,
  kSetControl = 5,
  kNotifyLineState = 6,
  kNotifyModemState = 7,
  kFlowControlSuspend = 8,
  kFlowControlResume = 9,
  kSetLineStateMask = 10,
  kSetModemStateMask = 11,
  kPurgeData = 12,
};
inline constexpr uint8_t kServerOffset = 100;

// SET-CONTROL values.
enum ControlValue : uint8_t {
  kQueryOutboundFlow = 0,
  kOutboundNone = 1,
  kOutboundXonXoff = 2,
  kOutboundHardware = 3,
  kQueryBreak = 4,
  kBreakOn = 5,
  kBreakOff = 6,
  kQueryDtr = 7,
  kDtrOn = 8,
  kDtrOff = 9,
  kQueryRts = 10,
  kRtsOn = 11,
  kRtsOff = 12,
  kQueryInboundFlow = 13,
  kInboundNone = 14,
  kInboundXonXoff = 15,
  kInboundHardware = 16,
  kOutboundDcd = 17,
  kInboundDtr = 18,
  kOutboundDsr = 19,
};

// PURGE-DATA values.
inline constexpr uint8_t kPurgeReceive = 1;
inline constexpr uint8_t kPurgeTransmit = 2;
inline constexpr uint8_t kPurgeBoth = 3;

// Line-state bits.
inline constexpr uint8_t kLineOverrun = 0x02;
inline constexpr uint8_t kLineParity = 0x04;
inline constexpr uint8_t kLineFraming = 0x08;
inline constexpr uint8_t kLineBreak = 0x10;
// The line-state bits this server can report: the port's line errors.
inline constexpr uint8_t kLineErrors = kLineOverrun | kLineParity | kLineFraming | kLineBreak;

// The masks in force when a client has set none (RFC 2217's defaults).
inline constexpr uint8_t kDefaultLineStateMask = 0x00;
inline constexpr uint8_t kDefaultModemStateMask = 0xFF;

// A client's COM-PORT subnegotiation, checked: the command and its value bytes.
struct ComPortRequest {
  uint8_t command = 0;
  std::vector<uint8_t> value;
};
// Checks the payload after the option byte; on failure `why` says what is wrong (an unknown
// command, or a value of the wrong length).
std::optional<ComPortRequest> ParseComPortRequest(std::span<const uint8_t> payload, std::string* why);

// The server's answer to `command`: IAC SB 44 <100 + command> <value> IAC SE, appended to `out`.
void AppendComPortAnswer(uint8_t command, std::span<const uint8_t> value, std::vector<uint8_t>* out);

// Big-endian 32-bit values (SET-BAUDRATE).
uint32_t ReadBigEndian32(std::span<const uint8_t> value);
std::vector<uint8_t> BigEndian32(uint32_t value);

// Parity: RFC 2217 (1 none, 2 odd, 3 even, 4 mark, 5 space) to the port's and back.
std::optional<UCHAR> PortParity(uint8_t rfc);
uint8_t RfcParity(UCHAR parity);
// Stop size: RFC 2217 (1 one, 2 two, 3 one and a half) to the port's and back.
std::optional<UCHAR> PortStopBits(uint8_t rfc);
uint8_t RfcStopBits(UCHAR stop_bits);

// Flow control as SET-CONTROL names it, read from a handflow: outbound (what holds the port's
// transmitter: 1 none, 2 XON/XOFF, 3 hardware) and inbound (how the port holds the far end: 14
// none, 15 XON/XOFF, 16 hardware, 18 DTR).
uint8_t OutboundFlowOf(const SERIAL_HANDFLOW& handflow);
uint8_t InboundFlowOf(const SERIAL_HANDFLOW& handflow);
// `handflow` changed as SET-CONTROL `value` asks; false when `value` is no flow-control setting
// this port can take (DCD and DSR flow control, which the port does not act on).  1, 2 and 3
// set both directions, as clients that know no inbound setting expect.  `dtr_on` and `rts_on`
// are the lines' states now: a line that leaves handshake mode keeps its state.
bool ApplyFlowControl(uint8_t value, bool dtr_on, bool rts_on, SERIAL_HANDFLOW* handflow);

// The NOTIFY-MODEMSTATE byte for the input lines `now` (a modem-status image, SERIAL_MSR_*),
// with the change bits against `before` (CTS, DSR, DCD changes; RI's trailing edge).
uint8_t ModemState(uint8_t before, uint8_t now);

// Takes the port's status insertion (IOCTL_SERIAL_LSRMST_INSERT with `escape`) back out of the
// receive stream: data bytes go to `data`, each line-status image to `line_states`.  Records may
// be split across the chunks fed.
class StatusInsertionReader {
 public:
  explicit StatusInsertionReader(uint8_t escape) : escape_(escape) {}
  uint8_t escape() const { return escape_; }
  void Feed(std::span<const uint8_t> bytes, std::vector<uint8_t>* data, std::vector<uint8_t>* line_states);

 private:
  enum class State { kData, kEscape, kLsrData, kLsrDataByte, kLsrNoData, kMst };
  uint8_t escape_;
  State state_ = State::kData;
};

}  // namespace vortcomd::rfc2217
