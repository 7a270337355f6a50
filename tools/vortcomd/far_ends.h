// What is plugged into the far end of a simulated chip's cable, and whatever carries its bytes:
//
//  - loopback: the loopback plug (TX to RX, RTS to CTS, DTR to DSR and DCD);
//  - tcp: the line as a byte stream over a TCP connection, accepted on a listening address (one
//    connection at a time; a second one is closed at once) or made to an address (tried again
//    every second until it answers, and again after it drops).  Two daemons, or two ports, whose
//    far ends meet this way are two machines joined by a null-modem cable without modem lines;
//  - pty: the line as a pseudo-terminal, its slave linked at <dir>/<port name>.far, for a second
//    program (the daemon keeps the slave open, so the far end stays up between programs);
//  - none: nothing plugged in (inputs low).
//
// Bytes reach the stream at the chip's line rate (paced) and come back on the chip's own settings.
// With nobody on the other side, the chip's transmitted bytes are lost, as on an open line.
#pragma once

#include <asio.hpp>

#include <memory>
#include <string>

#include "chipsim/far_end.h"
#include "vortcomd/config.h"

namespace vortcomd {

class FarEndLink {
 public:
  virtual ~FarEndLink() = default;
  // What to attach to the chip; null when nothing is plugged in.
  virtual chipsim::FarEnd* far_end() = 0;
  // Where its other side is, for people ("loopback plug", "tcp 127.0.0.1:40112 (listening)",
  // "/run/user/0/vortcom/COM3.far").
  virtual std::string Address() const = 0;
  // Drops connections and stops the relay; on the event loop's thread.
  virtual void Stop() {}
};

// Builds the far end of port `port_name`; null with a message on failure.  `dir` is where PTY
// links go.
std::unique_ptr<FarEndLink> MakeFarEnd(const FarEndConfig& config, asio::io_context& io,
                                       const std::string& port_name, const std::string& dir, std::string* error);

}  // namespace vortcomd
