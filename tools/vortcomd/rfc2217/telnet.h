// Telnet as an RFC 2217 server speaks it: the byte stream of a connection taken apart into data,
// option negotiations and subnegotiations (TelnetDecoder), the option states of both sides with
// the answer every negotiation gets (TelnetOptions), and the encoders for what the server sends.
// Pure code: no sockets, no port; the server feeds it what arrives and writes what it returns.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vortcomd::rfc2217 {

// Telnet command bytes.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

// Options this server knows.
inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// The longest subnegotiation payload taken (the option byte excluded); a longer one is dropped
// as unterminated.  COM-PORT commands carry at most four value bytes, a signature some text.
inline constexpr size_t kMaxSubnegotiation = 255;

// Receives what the decoder finds, in the order it occurs in the stream.
class TelnetSink {
 public:
  virtual ~TelnetSink() = default;
  // A run of data bytes, IAC IAC already undoubled (and CR NUL already made CR).
  virtual void OnData(std::span<const uint8_t> data) = 0;
  // WILL, WONT, DO or DONT for `option`.
  virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
  // A complete IAC SB <option> <payload> IAC SE, with IAC IAC in the payload undoubled.
  virtual void OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) = 0;
  // Any other two-byte command (NOP, AYT, GA, ...): taken and ignored by this server.
  virtual void OnCommand(uint8_t command) = 0;
  // Something that is not well-formed Telnet; what was dropped and why, for the log.
  virtual void OnMalformed(std::string_view why) = 0;
};

// Takes a connection's byte stream apart.  A command, negotiation or subnegotiation may be split
// anywhere across the chunks fed.
//  - IAC inside a subnegotiation followed by anything but IAC or SE ends that subnegotiation as
//    malformed, and the IAC starts a command as it would outside one.
//  - A subnegotiation longer than kMaxSubnegotiation is dropped as unterminated; bytes up to the
//    next IAC SE (or IAC command) are dropped with it.
//  - From a peer that does not send in BINARY mode, a CR followed by NUL gives the CR alone.
class TelnetDecoder {
 public:
  // Whether the peer sends in BINARY mode (its WILL BINARY agreed); off at first.
  void set_peer_binary(bool binary) { peer_binary_ = binary; }
  bool peer_binary() const { return peer_binary_; }

  void Feed(std::span<const uint8_t> bytes, TelnetSink& sink);

 private:
  enum class State { kData, kCr, kIac, kVerb, kSbOption, kSbData, kSbIac, kSbDiscard, kSbDiscardIac };
  void FlushData(TelnetSink& sink);
  // An IAC followed by `byte` outside data (after IAC in data or inside a subnegotiation).
  void Command(uint8_t byte, TelnetSink& sink);

  State state_ = State::kData;
  bool peer_binary_ = false;
  uint8_t verb_ = 0;
  uint8_t sb_option_ = 0;
  std::vector<uint8_t> data_;
  std::vector<uint8_t> sb_;
};

// The option states of both sides (the "Q method" of RFC 1143 without its queue bits), and the
// answer each negotiation gets: a request that changes nothing gets none, so two sides never
// loop.  "Local" options are the ones this side performs (it says WILL), "remote" the ones the
// peer performs (it says WILL, this side answers DO).
class TelnetOptions {
 public:
  // The options this side agrees to perform and to let the peer perform; all others are refused.
  TelnetOptions(std::vector<uint8_t> local_ok, std::vector<uint8_t> remote_ok);

  // Asks to enable an option on this side (WILL) or the peer's (DO); appends what to send.
  void Offer(uint8_t option, std::vector<uint8_t>* out);
  void Ask(uint8_t option, std::vector<uint8_t>* out);
  // Takes a received WILL, WONT, DO or DONT; appends the answer, if any.
  void Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>* out);

  bool LocalEnabled(uint8_t option) const { return local_[option] == Q::kYes; }
  bool RemoteEnabled(uint8_t option) const { return remote_[option] == Q::kYes; }

 private:
  enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
  // One side's state machine: `yes` is WILL (remote) or DO (local) as received.
  static void Step(Q& q, bool ok, bool yes, uint8_t agree, uint8_t refuse, uint8_t option,
                   std::vector<uint8_t>* out);

  std::array<Q, 256> local_{};
  std::array<Q, 256> remote_{};
  std::array<bool, 256> local_ok_{};
  std::array<bool, 256> remote_ok_{};
};

// Appends `data` with every 0xFF doubled.
void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>* out);
// Appends IAC <verb> <option>.
void AppendNegotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>* out);
// Appends IAC SB <option> <payload, IAC doubled> IAC SE.
void AppendSubnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>* out);

// "DO 44", "WILL BINARY": a negotiation for the log.
std::string NegotiationText(uint8_t verb, uint8_t option);

}  // namespace vortcomd::rfc2217
