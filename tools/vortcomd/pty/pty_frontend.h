// The PTY frontend: each port as a pseudo-terminal, for programs that speak to a tty (picocom,
// screen, pyserial on the device path).
//
// A pseudo-terminal is made per port, with a stable symbolic link <dir>/<PortName> (by default
// $XDG_RUNTIME_DIR/vortcom/COM3, or /run/vortcom/COM3 as root) to its slave, mode 0600.  The
// port is opened when a program opens the slave and closed once the last program has closed it
// (after what it wrote has been handed to the port).  If the port cannot be opened (another
// client holds it: the device is exclusive) or is lost, the program is hung up, as a tty whose
// device went away, and the link names a fresh pseudo-terminal.
//
// What a program sets through termios reaches the port: the rate (custom rates through BOTHER
// included), one or two stop bits, CRTSCTS as the RTS/CTS handshake, IXON and IXOFF as the
// port's automatic XON/XOFF (with c_cc[VSTART]/[VSTOP] as the characters); tcflush becomes a
// purge of the port's receive or transmit side, tcflow(TCOOFF/TCOON) holds and releases the
// port's transmitter.  Data flows both ways with flow control end to end: the port is not read
// while the program does not take what was read, and what the program writes is taken only as
// fast as the port transmits it.
//
// Limits (what a pseudo-terminal cannot carry; use the RFC 2217 frontend for these):
//   - data bits and parity: the kernel forces 8 data bits and no parity on a PTY, so the port
//     runs with the word length and parity of the frontend's options (8, none by default);
//   - modem lines: TIOCMGET/TIOCMSET fail with ENOTTY on a PTY; DTR and RTS are held up while
//     the port is open (RTS follows the receive buffer under CRTSCTS), CTS, DSR, DCD and RI are
//     not seen;
//   - break: tcsendbreak on the slave is invisible to the master, and a received break is not
//     passed on;
//   - tcdrain returns at once: the kernel does not wait for the port's transmitter.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <asio.hpp>

#include "vortcomd/frontend.h"

namespace vortcomd::pty {

enum class LogLevel { kInfo, kWarning };

struct PtyOptions {
  // Where the links go; empty: $XDG_RUNTIME_DIR/vortcom, or /run/vortcom as root.
  std::string link_dir;
  // The slave's rate until a program sets one.
  uint32_t initial_rate = 9600;
  // The framing a PTY cannot express, set on the port at each open.
  UCHAR word_length = 8;
  UCHAR parity = NO_PARITY;
  // Bytes asked of the port per read, and the most bytes per write to it.
  size_t read_size = 16384;
  size_t write_size = 4096;
  // Writes to the port in flight at once; the program's output is not taken beyond them.
  size_t writes_in_flight = 4;
  // Once a program has cleared EXTPROC, termios is also read at this interval, so that no
  // change is missed between the program's set and EXTPROC being set again.
  std::chrono::milliseconds poll_interval{20};
  // How long the port stays open after the last program closed, for what it wrote to leave.
  std::chrono::milliseconds close_drain{30000};
  // Messages for people; warnings go to stderr when not set.
  std::function<void(LogLevel, const std::string&)> log;
};

class PtyFrontend : public Frontend {
 public:
  PtyFrontend(asio::io_context& io, PortAccess port, PtyOptions options = {});
  ~PtyFrontend() override;

  bool Start(std::string* error) override;
  void Stop() override;
  // The link's path (<dir>/<PortName>).
  std::string Address() const override;
  // The slave the link points at now.
  std::string SlavePath() const;

  struct Core;

 private:
  asio::io_context& io_;
  PortAccess port_;
  PtyOptions options_;
  std::shared_ptr<Core> core_;
};

}  // namespace vortcomd::pty
