// The serial line between the chip's UART and the far end of the cable: line settings, the bytes
// that travel on it, the modem lines, and a transmitter model that gives every character the time
// its rate and framing take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "platform/executor.h"

namespace chipsim {

using platform::Time100ns;

enum class Parity : uint8_t { kNone = 0, kOdd = 1, kEven = 2, kMark = 3, kSpace = 4 };
// Stop bits as the line coding encodes them.
enum class StopBits : uint8_t { kOne = 0, kOneAndHalf = 1, kTwo = 2 };

struct LineSettings {
  uint32_t rate = 9600;  // bits per second; 0 = the UART is not clocked
  uint8_t data_bits = 8;
  Parity parity = Parity::kNone;
  StopBits stop_bits = StopBits::kOne;

  bool operator==(const LineSettings&) const = default;
  // Bits on the line per character: start + data + parity + stop, in half bits (1.5 stop bits).
  uint32_t HalfBitsPerChar() const;
  uint8_t DataMask() const { return static_cast<uint8_t>((1u << data_bits) - 1u); }
  // Duration of one character in 100-ns units, rounded down; 0 when the rate is 0.
  Time100ns CharTime() const;
};

// One character on the line, or a break condition (the line held at space for `break_length`).
struct LineByte {
  uint8_t value = 0;
  bool framing_error = false;
  bool parity_error = false;
  bool overrun = false;  // the sender asks the receiving UART to report an overrun with this byte
  bool is_break = false;
  Time100ns break_length = 0;
  // The receiving UART hands the value on as it stands, bits above its word length included (a
  // UART that leaves stray high bits), instead of masking it to its word length.
  bool unmasked = false;

  bool operator==(const LineByte&) const = default;
};

// What a receiver makes of a character sent with `sender` settings when it listens with `receiver`
// settings: the value masked to the receiver's word length (unless the character is unmasked), and
// framing or parity errors when the two sides disagree (rate off by more than 3 %, another word
// length, another parity).
LineByte ReceiveAs(const LineByte& sent, const LineSettings& sender, const LineSettings& receiver);

// The chip's modem inputs (driven by the far end) and outputs (driven by the host).
struct InputLines {
  bool cts = false;
  bool dsr = false;
  bool dcd = false;
  bool ri = false;
  bool operator==(const InputLines&) const = default;
};
struct OutputLines {
  bool dtr = false;
  bool rts = false;
  bool operator==(const OutputLines&) const = default;
};

// A UART transmitter on a virtual timeline.  Not thread-safe: the owner guards it.  The owner
// queues characters and calls Advance(now) whenever time passes or something changes (a new byte,
// a hold lifted, new settings); Advance reports every character whose last stop bit has left the
// line by `now`, with its exact end time, and returns when it must be called again.  Characters
// leave back to back while the queue holds some; a hold stops the next character from starting
// (the one being shifted out finishes).  Unpaced, characters take no time at all.
class Transmitter {
 public:
  struct Sent {
    LineByte byte;
    Time100ns end = 0;
  };

  void SetSettings(const LineSettings& settings) { settings_ = settings; }
  const LineSettings& settings() const { return settings_; }
  void SetUnpaced(bool unpaced) { unpaced_ = unpaced; }
  bool unpaced() const { return unpaced_; }
  void SetHeld(bool held) { held_ = held; }
  bool held() const { return held_; }

  void Push(const LineByte& byte) { queue_.push_back(byte); }
  // A flow-control character: goes out next, ahead of the queue, even while the queue is held.
  void PushPriority(const LineByte& byte) { priority_.push_back(byte); }
  // Characters waiting to start (not counting the one being shifted out).
  size_t Queued() const { return queue_.size(); }
  bool Shifting() const { return shifting_.has_value(); }
  bool Idle() const { return !shifting_ && queue_.empty() && priority_.empty(); }
  // Drops everything not yet started.
  void Flush() { queue_.clear(); }
  // Drops everything, the character being shifted out included (the UART loses power); returns
  // how many characters were dropped.
  size_t Reset() {
    const size_t n = queue_.size() + priority_.size() + (shifting_ ? 1 : 0);
    queue_.clear();
    priority_.clear();
    shifting_.reset();
    return n;
  }

  // At most `max_out` characters are reported per call (a receiver that answers with flow control
  // at once gets to stop the next one).
  std::optional<Time100ns> Advance(Time100ns now, std::vector<Sent>& out, size_t max_out = SIZE_MAX);

 private:
  // Exact times: whole 100-ns units plus a fraction rem/den of one.
  struct Exact {
    Time100ns whole = 0;
    uint64_t rem = 0;
  };
  bool CanStart() const { return !priority_.empty() || (!held_ && !queue_.empty()); }
  void StartNext(Exact at);

  LineSettings settings_;
  bool unpaced_ = false;
  bool held_ = false;
  std::deque<LineByte> queue_;
  std::deque<LineByte> priority_;
  std::optional<LineByte> shifting_;
  Exact end_;         // end of the character being shifted out
  uint64_t den_ = 1;  // denominator of end_.rem
  // The length of one character (num/den units) on the settings last used, as whole and rem.
  uint64_t char_num_ = 0;
  uint64_t char_den_ = 0;
  Time100ns char_whole_ = 0;
  uint64_t char_rem_ = 0;
};

// A UART's receive FIFO and the flow control it drives towards the far end.  Not thread-safe: the
// owner guards it.  Above the high-water level the FIFO asks the far end to stop (hardware RTS flow:
// RTS held low; XON/XOFF flow: one XOFF), at or below the low-water level to go on (RTS released;
// one XON if an XOFF was sent).  The owner sends the character a call returns and drives RTS from
// rts_throttled().
class ReceiveFifo {
 public:
  enum class FlowChar { kNone, kXon, kXoff };

  ReceiveFifo(size_t capacity, size_t high_water, size_t low_water)
      : capacity_(capacity), high_(high_water), low_(low_water) {}

  // Which flow controls act.  Switching XON/XOFF off after an XOFF asks for an XON, so that the
  // far end is never left stopped.
  FlowChar SetFlow(bool rts, bool xonxoff);
  // Stores a character; false when the FIFO is full and the character is lost.
  bool Push(uint8_t value);
  // Moves up to out.size() characters, oldest first, into `out`; returns how many.
  size_t Pop(std::span<uint8_t> out);
  void Clear() { fifo_.clear(); }
  // Empty, and the far end neither stopped nor throttled (power-up; no XON is asked for).
  void Reset() {
    fifo_.clear();
    rts_throttled_ = false;
    xoff_sent_ = false;
  }
  size_t size() const { return fifo_.size(); }
  bool empty() const { return fifo_.empty(); }
  // Re-evaluates the flow control after the level changed.
  FlowChar UpdateFlow();
  bool rts_throttled() const { return rts_throttled_; }

 private:
  size_t capacity_;
  size_t high_;
  size_t low_;
  std::deque<uint8_t> fifo_;
  bool rts_flow_ = false;
  bool xonxoff_flow_ = false;
  bool rts_throttled_ = false;
  bool xoff_sent_ = false;
};

}  // namespace chipsim
