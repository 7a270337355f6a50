/*
 * Received bytes run through a state machine whose state, verb and partial subnegotiation live in
 * members, so parsing resumes where the last chunk ended. Data gathers in data_ and is handed over
 * before any command that follows it, which keeps the sink's calls in stream order. The option
 * side keeps one state per option and direction and appends at most one answer per received
 * negotiation. The encoders only append to the caller's buffer, so several replies can be
 * collected before sending.
 */
#include "vortcomd/rfc2217/telnet.h"

#include <cstdio>

namespace vortcomd::rfc2217 {

namespace {
constexpr uint8_t kCr = '\r';
constexpr uint8_t kNul = 0;
}  // namespace

// The span given to the sink points into data_, which is cleared on return, so a sink that needs
// the bytes later must copy them.
void TelnetDecoder::FlushData(TelnetSink& sink) {
  if (data_.empty()) return;
  sink.OnData(data_);
  data_.clear();
}

// The flush comes first so that data ahead of the IAC is delivered before the command takes
// effect.
void TelnetDecoder::Command(uint8_t byte, TelnetSink& sink) {
  FlushData(sink);
  switch (byte) {
    case kWill:
    case kWont:
    case kDo:
    case kDont:
      verb_ = byte;
      state_ = State::kVerb;
      return;
    case kSb:
      state_ = State::kSbOption;
      return;
    case kSe:
      sink.OnMalformed("IAC SE outside a subnegotiation");
      break;
    default:
      sink.OnCommand(byte);
      break;
  }
  // Only one-byte commands get here; the verbs and SB returned above because they still need an
  // option byte.
  state_ = State::kData;
}

void TelnetDecoder::Feed(std::span<const uint8_t> bytes, TelnetSink& sink) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint8_t byte = bytes[i];
    switch (state_) {
      case State::kCr:
        // The CR itself is already in data_, so dropping the NUL is enough: 0D 00 41 gives 0D 41,
        // while 0D 0A falls through and keeps both bytes.
        state_ = State::kData;
        if (byte == kNul) break;  // CR NUL from a peer not in BINARY mode is a bare CR
        [[fallthrough]];
      case State::kData:
        if (byte == kIac) {
          state_ = State::kIac;
        } else {
          data_.push_back(byte);
          // The flag is read at each CR, so a sink that changes it during OnNegotiation affects
          // the rest of the same chunk.
          if (byte == kCr && !peer_binary_) state_ = State::kCr;
        }
        break;
      case State::kIac:
        if (byte == kIac) {
          data_.push_back(kIac);
          state_ = State::kData;
        } else {
          Command(byte, sink);
        }
        break;
      case State::kVerb:
        state_ = State::kData;
        sink.OnNegotiation(verb_, byte);
        break;
      case State::kSbOption:
        if (byte == kIac) {
          sink.OnMalformed("subnegotiation without an option");
          // This IAC already counts as the start of a command, so FF FA FF F0 is reported twice: a
          // missing option, then a stray SE.
          state_ = State::kIac;
        } else {
          sb_option_ = byte;
          sb_.clear();
          state_ = State::kSbData;
        }
        break;
      case State::kSbData:
        if (byte == kIac) {
          // The size is tested before storing and after the IAC check, so a payload of exactly 255
          // bytes can still be closed by IAC SE; a 256th byte starts the discard.
          state_ = State::kSbIac;
        } else if (sb_.size() == kMaxSubnegotiation) {
          sink.OnMalformed("unterminated subnegotiation (too long), dropped");
          state_ = State::kSbDiscard;
        } else {
          sb_.push_back(byte);
        }
        break;
      case State::kSbIac:
        if (byte == kSe) {
          // No flush is needed: Command emptied data_ at the SB, and nothing is added to it inside
          // a subnegotiation.
          state_ = State::kData;
          sink.OnSubnegotiation(sb_option_, sb_);
        } else if (byte == kIac) {
          if (sb_.size() == kMaxSubnegotiation) {
            sink.OnMalformed("unterminated subnegotiation (too long), dropped");
            state_ = State::kSbDiscard;
          } else {
            sb_.push_back(kIac);
            state_ = State::kSbData;
          }
        } else {
          sink.OnMalformed("unterminated subnegotiation (IAC command inside), dropped");
          Command(byte, sink);
        }
        break;
      case State::kSbDiscard:
        if (byte == kIac) state_ = State::kSbDiscardIac;
        break;
      case State::kSbDiscardIac:
        if (byte == kSe) {
          state_ = State::kData;
        } else if (byte == kIac) {
          // A doubled IAC is still payload, so FF FF F0 does not end the discard; only an
          // undoubled IAC before SE does.
          state_ = State::kSbDiscard;
        } else {
          Command(byte, sink);
        }
        break;
    }
  }
  // No data waits for the next chunk. A trailing CR is delivered now, and the kept kCr state still
  // drops a NUL that opens the next chunk.
  FlushData(sink);
}

TelnetOptions::TelnetOptions(std::vector<uint8_t> local_ok, std::vector<uint8_t> remote_ok) {
  for (uint8_t option : local_ok) local_ok_[option] = true;
  for (uint8_t option : remote_ok) remote_ok_[option] = true;
}

void TelnetOptions::Offer(uint8_t option, std::vector<uint8_t>* out) {
  // Only an option that is off and not yet requested is offered, so repeated calls send nothing
  // more.
  if (!local_ok_[option] || local_[option] != Q::kNo) return;
  local_[option] = Q::kWantYes;
  AppendNegotiation(kWill, option, out);
}

void TelnetOptions::Ask(uint8_t option, std::vector<uint8_t>* out) {
  if (!remote_ok_[option] || remote_[option] != Q::kNo) return;
  remote_[option] = Q::kWantYes;
  AppendNegotiation(kDo, option, out);
}

// Answers go out only when the peer's request meets a settled state. With option 3 allowed, a
// first DO 3 yields FF FB 03 and a second yields nothing; a disallowed DO 1 yields FF FC 01 and
// stays off.
void TelnetOptions::Step(Q& q, bool ok, bool yes, uint8_t agree, uint8_t refuse, uint8_t option,
                         std::vector<uint8_t>* out) {
  if (yes) {
    switch (q) {
      case Q::kNo:
        if (ok) {
          q = Q::kYes;
          AppendNegotiation(agree, option, out);
        } else {
          AppendNegotiation(refuse, option, out);
        }
        break;
      case Q::kYes:
        break;  // already so: no answer
      case Q::kWantNo:
        q = Q::kNo;  // a "yes" to our "no": the peer is wrong, the option stays off
        break;
      case Q::kWantYes:
        q = Q::kYes;  // the answer to our request
        break;
    }
  } else {
    switch (q) {
      case Q::kNo:
        break;
      case Q::kYes:
        q = Q::kNo;
        AppendNegotiation(refuse, option, out);
        break;
      case Q::kWantNo:
      // A refusal of our own request is itself the answer, so replying again could start a loop.
      case Q::kWantYes:
        q = Q::kNo;
        break;
    }
  }
}

void TelnetOptions::Receive(uint8_t verb, uint8_t option, std::vector<uint8_t>* out) {
  switch (verb) {
    case kWill:
    case kWont:
      Step(remote_[option], remote_ok_[option], verb == kWill, kDo, kDont, option, out);
      break;
    case kDo:
    case kDont:
      Step(local_[option], local_ok_[option], verb == kDo, kWill, kWont, option, out);
      break;
    default:
      break;
  }
}

// The data must not lie inside *out, since growing the vector may move its storage.
void AppendEscaped(std::span<const uint8_t> data, std::vector<uint8_t>* out) {
  out->reserve(out->size() + data.size());
  for (uint8_t byte : data) {
    out->push_back(byte);
    if (byte == kIac) out->push_back(kIac);
  }
}

void AppendNegotiation(uint8_t verb, uint8_t option, std::vector<uint8_t>* out) {
  out->insert(out->end(), {kIac, verb, option});
}

// Only the payload is escaped: option 44 with payload 01 FF becomes FF FA 2C 01 FF FF FF F0.
void AppendSubnegotiation(uint8_t option, std::span<const uint8_t> payload, std::vector<uint8_t>* out) {
  out->insert(out->end(), {kIac, kSb, option});
  AppendEscaped(payload, out);
  out->insert(out->end(), {kIac, kSe});
}

std::string NegotiationText(uint8_t verb, uint8_t option) {
  const char* v = verb == kWill ? "WILL" : verb == kWont ? "WONT" : verb == kDo ? "DO" : verb == kDont ? "DONT" : "?";
  const char* name = option == kOptionBinary           ? "BINARY"
                     : option == kOptionEcho           ? "ECHO"
                     : option == kOptionSuppressGoAhead ? "SGA"
                     : option == kOptionComPort        ? "COM-PORT"
                                                       : nullptr;
  char buf[32];
  if (name != nullptr) {
    std::snprintf(buf, sizeof buf, "%s %s", v, name);
  } else {
    std::snprintf(buf, sizeof buf, "%s %u", v, option);
  }
  return buf;
}

}  // namespace vortcomd::rfc2217
