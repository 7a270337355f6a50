// The part of a pseudo-terminal's termios that a serial port can follow, and how it maps onto the
// port's settings.  Pure functions: the PTY itself is read in pty_device.h.
#pragma once

#include <cstdint>
#include <string>

#include "nt/types.h"
#include "serial/serial_defs.h"

namespace vortcomd::pty {

// What a program said through termios on the slave, in the port's terms.  Data bits and parity
// are not here: the kernel forces CS8 and clears PARENB on every set on a PTY.
struct TermSettings {
  uint32_t rate = 9600;        // c_ospeed (custom rates through BOTHER included); 0 is B0
  bool two_stop_bits = false;  // CSTOPB
  bool rts_cts = false;        // CRTSCTS
  bool xon_xoff_out = false;   // IXON: transmission obeys XON/XOFF from the far end
  bool xon_xoff_in = false;    // IXOFF: XOFF/XON sent as the port's receive buffer fills and drains
  uint8_t xon_char = 0x11;     // c_cc[VSTART]
  uint8_t xoff_char = 0x13;    // c_cc[VSTOP]
  bool extproc = false;        // EXTPROC still set (changes are reported by packet events)
  bool operator==(const TermSettings&) const = default;
};

// What differs between two readings, grouped by the I/O control that carries it.
struct TermChanges {
  bool rate = false;
  bool line = false;      // stop bits
  bool handflow = false;  // RTS/CTS, XON/XOFF either way
  bool chars = false;     // the XON and XOFF characters
  bool Any() const { return rate || line || handflow || chars; }
};
TermChanges Diff(const TermSettings& before, const TermSettings& after);
// Everything, for the first reading of an open.
TermChanges All();

// The port's handflow with the termios flow bits put in: CRTSCTS gives CTS handshake with RTS
// handshake, without it RTS is held up; DTR is held up (a PTY has no modem lines to move it);
// IXON and IXOFF give automatic transmit and receive XON/XOFF.  Limits and the other bits stay.
SERIAL_HANDFLOW HandFlowFor(const SERIAL_HANDFLOW& current, const TermSettings& term);
// The port's line control with the stop bits of `term`; data bits and parity are `word_length`
// and `parity` (a PTY cannot carry them).
SERIAL_LINE_CONTROL LineControlFor(const TermSettings& term, UCHAR word_length, UCHAR parity);
// The port's special characters with the XON and XOFF characters of `term`.
SERIAL_CHARS CharsFor(const SERIAL_CHARS& current, const TermSettings& term);

// "115200 1 stop RTS/CTS" style text for logs.
std::string Describe(const TermSettings& term);

}  // namespace vortcomd::pty
