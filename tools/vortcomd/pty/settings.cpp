/*
 * Turns a termios reading into values for the port's I/O controls, and two readings into flags for
 * what changed. HandFlowFor and CharsFor edit a copy of the port's current structure, while
 * LineControlFor fills a new one. No state is kept between calls.
 */
#include "vortcomd/pty/settings.h"

namespace vortcomd::pty {

// extproc is not compared, so two readings that differ only there are unequal under operator== yet
// give changes whose Any() is false.
TermChanges Diff(const TermSettings& before, const TermSettings& after) {
  TermChanges c;
  c.rate = before.rate != after.rate;
  c.line = before.two_stop_bits != after.two_stop_bits;
  c.handflow = before.rts_cts != after.rts_cts || before.xon_xoff_out != after.xon_xoff_out ||
               before.xon_xoff_in != after.xon_xoff_in;
  c.chars = before.xon_char != after.xon_char || before.xoff_char != after.xoff_char;
  return c;
}

TermChanges All() { return {true, true, true, true}; }

SERIAL_HANDFLOW HandFlowFor(const SERIAL_HANDFLOW& current, const TermSettings& term) {
  SERIAL_HANDFLOW h = current;
  h.ControlHandShake &= ~(SERIAL_DTR_MASK | SERIAL_OUT_HANDSHAKEMASK);
  h.ControlHandShake |= SERIAL_DTR_CONTROL;
  if (term.rts_cts) h.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
  // The RTS mode spans two bits: handshake ORed over a leftover SERIAL_RTS_CONTROL would read as
  // transmit toggle, so the whole mask is cleared first.
  h.FlowReplace &= ~(SERIAL_RTS_MASK | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
  h.FlowReplace |= term.rts_cts ? SERIAL_RTS_HANDSHAKE : SERIAL_RTS_CONTROL;
  if (term.xon_xoff_out) h.FlowReplace |= SERIAL_AUTO_TRANSMIT;
  if (term.xon_xoff_in) h.FlowReplace |= SERIAL_AUTO_RECEIVE;
  return h;
}

SERIAL_LINE_CONTROL LineControlFor(const TermSettings& term, UCHAR word_length, UCHAR parity) {
  SERIAL_LINE_CONTROL line{};
  line.StopBits = term.two_stop_bits ? STOP_BITS_2 : STOP_BIT_1;
  line.Parity = parity;
  line.WordLength = word_length;
  return line;
}

SERIAL_CHARS CharsFor(const SERIAL_CHARS& current, const TermSettings& term) {
  SERIAL_CHARS chars = current;
  chars.XonChar = term.xon_char;
  chars.XoffChar = term.xoff_char;
  return chars;
}

// 9600 baud with one stop bit and only IXON set gives "9600 1 stop IXON".
std::string Describe(const TermSettings& term) {
  std::string out = std::to_string(term.rate) + (term.two_stop_bits ? " 2 stop" : " 1 stop");
  if (term.rts_cts) out += " RTS/CTS";
  if (term.xon_xoff_out) out += " IXON";
  if (term.xon_xoff_in) out += " IXOFF";
  return out;
}

}  // namespace vortcomd::pty
