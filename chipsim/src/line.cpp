/*
 * Works out when serial characters end, how a receiver on other settings sees them, and when the
 * receive buffer asks for a pause. Lengths are counted in half bits, which keeps one and a half
 * stop bits a whole number. The transmitter carries the fraction of a time unit into the next
 * character, so rounding does not add up over a run. The buffer returns flow characters for the
 * caller to send, so UpdateFlow has to follow pushes and pops.
 */
#include "chipsim/line.h"

#include <algorithm>

namespace chipsim {

namespace {
constexpr uint64_t kUnitsPerSecond = 10'000'000;  // 100-ns units

uint32_t HalfStopBits(StopBits stop) {
  switch (stop) {
    case StopBits::kOne:
      return 2;
    case StopBits::kOneAndHalf:
      return 3;
    case StopBits::kTwo:
      return 4;
  }
  return 2;
}
}  // namespace

// Start, data and parity bits count twice, stop bits as given: 8 data bits, no parity and one stop
// bit give 2 * 9 + 2 = 20.
uint32_t LineSettings::HalfBitsPerChar() const {
  const uint32_t parity_bits = parity == Parity::kNone ? 0 : 1;
  return 2 * (1 + data_bits + parity_bits) + HalfStopBits(stop_bits);
}

// Rounds down: 20 half bits at 9600 last 10416 units.
Time100ns LineSettings::CharTime() const {
  if (rate == 0) return 0;
  return static_cast<Time100ns>(uint64_t{HalfBitsPerChar()} * kUnitsPerSecond / (uint64_t{2} * rate));
}

LineByte ReceiveAs(const LineByte& sent, const LineSettings& sender, const LineSettings& receiver) {
  LineByte got = sent;
  if (sent.is_break) return got;
  if (!sent.unmasked) got.value = static_cast<uint8_t>(sent.value & sender.DataMask() & receiver.DataMask());
  // The comparison below is in integers: 9600 against 9888 passes, as 28800 is not above 28800;
  // 9889 fails.
  const uint64_t high = std::max(sender.rate, receiver.rate);
  const uint64_t low = std::min(sender.rate, receiver.rate);
  // More than 3 % apart: the receiver samples the wrong bits and misses the stop bit.
  if (receiver.rate == 0 || (high - low) * 100 > low * 3 || sender.data_bits != receiver.data_bits) {
    got.framing_error = true;
  } else if (sender.parity != receiver.parity) {
    if (receiver.parity == Parity::kNone) {
      got.framing_error = true;  // the parity bit lands where the stop bit should be
    } else {
      got.parity_error = true;
    }
  }
  return got;
}

void Transmitter::StartNext(Exact at) {
  LineByte byte;
  if (!priority_.empty()) {
    byte = priority_.front();
    priority_.pop_front();
  } else {
    byte = queue_.front();
    queue_.pop_front();
  }
  shifting_ = byte;
  if (unpaced_) {
    end_ = Exact{at.rem != 0 ? at.whole + 1 : at.whole, 0};
    den_ = 1;
    return;
  }
  const uint64_t den = uint64_t{2} * settings_.rate;
  if (den != den_ && at.rem != 0) at = Exact{at.whole + 1, 0};  // new rate: start on a whole unit
  den_ = den;
  uint64_t num = uint64_t{settings_.HalfBitsPerChar()} * kUnitsPerSecond;
  if (byte.is_break) {
    // A break holds the line at space for its length, and at least for one character.
    num = std::max<uint64_t>(num, static_cast<uint64_t>(std::max<Time100ns>(byte.break_length, 0)) * den);
  } else if (num == char_num_ && den == char_den_) {
    // A character on the settings of the one before: its length is known, no division needed.
    const uint64_t total_rem = at.rem + char_rem_;
    // Both remainders are below den, so one carry is enough.
    const bool carry = total_rem >= den;
    end_.whole = at.whole + char_whole_ + (carry ? 1 : 0);
    end_.rem = carry ? total_rem - den : total_rem;
    return;
  } else {
    char_num_ = num;
    char_den_ = den;
    // At 9600 with 20 half bits this is 10416 and the remainder 12800 of 19200; two characters
    // together take 20833 and 6400 of 19200.
    char_whole_ = static_cast<Time100ns>(num / den);
    char_rem_ = num % den;
  }
  const uint64_t total_rem = at.rem + num % den;
  end_.whole = at.whole + static_cast<Time100ns>(num / den + total_rem / den);
  end_.rem = total_rem % den;
}

std::optional<Time100ns> Transmitter::Advance(Time100ns now, std::vector<Sent>& out, size_t max_out) {
  auto end_time = [this] { return end_.rem != 0 ? end_.whole + 1 : end_.whole; };
  size_t reported = 0;
  for (;;) {
    if (shifting_) {
      // At the limit the character stays in shifting_ and its end time, perhaps already past, is
      // returned.
      if (end_time() > now || reported >= max_out) break;
      ++reported;
      out.push_back(Sent{*shifting_, end_time()});
      shifting_.reset();
      // Taken from the exact end and not from now, so a late call does not stretch the line time.
      const Exact line_free = end_;
      if (CanStart() && (unpaced_ || settings_.rate != 0)) {
        StartNext(line_free);  // the next character follows back to back
        continue;
      }
      break;
    }
    // With rate 0 nothing starts in paced mode, which keeps StartNext from dividing by zero.
    if (!CanStart() || (!unpaced_ && settings_.rate == 0)) break;
    StartNext(Exact{now, 0});
  }
  if (shifting_) return end_time();
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// ReceiveFifo

ReceiveFifo::FlowChar ReceiveFifo::SetFlow(bool rts, bool xonxoff) {
  rts_flow_ = rts;
  xonxoff_flow_ = xonxoff;
  if (!rts_flow_) rts_throttled_ = false;
  // Withdraws an XOFF already sent; without the XON the other side would stay stopped.
  if (!xonxoff_flow_ && xoff_sent_) {
    xoff_sent_ = false;
    return FlowChar::kXon;
  }
  return FlowChar::kNone;
}

bool ReceiveFifo::Push(uint8_t value) {
  if (fifo_.size() >= capacity_) return false;
  fifo_.push_back(value);
  return true;
}

size_t ReceiveFifo::Pop(std::span<uint8_t> out) {
  const size_t n = std::min(out.size(), fifo_.size());
  for (size_t i = 0; i < n; ++i) {
    out[i] = fifo_.front();
    fifo_.pop_front();
  }
  return n;
}

ReceiveFifo::FlowChar ReceiveFifo::UpdateFlow() {
  const size_t level = fifo_.size();
  // Between low_ and high_ nothing changes, so a level moving around one limit does not toggle the
  // flow.
  if (level >= high_) {
    if (rts_flow_) rts_throttled_ = true;
    if (xonxoff_flow_ && !xoff_sent_) {
      xoff_sent_ = true;
      return FlowChar::kXoff;
    }
  } else if (level <= low_) {
    rts_throttled_ = false;
    if (xoff_sent_) {
      xoff_sent_ = false;
      return FlowChar::kXon;
    }
  }
  return FlowChar::kNone;
}

}  // namespace chipsim
