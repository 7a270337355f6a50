// What the daemon gives a frontend (the RFC 2217 server, the PTY) for one serial port, and how a
// frontend runs.
//
// Frontends run on the daemon's Asio event loop (one thread).  The driver runs on the platform's
// real-time executor: a frontend reaches the port only through host::SerialPort, as any program
// does, and brings completions back onto its loop (IoOperation::OnComplete posting to the
// io_context; the callback runs on the completing thread, or at once when the request is already
// done, and must not block).
#pragma once

#include <functional>
#include <string>

#include "host/serial_port.h"
#include "nt/types.h"

namespace vortcomd {

struct PortAccess {
  // The port's name as the driver published it ("COM3").
  std::string name;
  // Opens the port as an application does.  The device is exclusive: while another handle is
  // open this fails with STATUS_ACCESS_DENIED.  The driver keeps the port's settings across opens.
  std::function<NTSTATUS(host::SerialPort* out)> open;
};

class Frontend {
 public:
  virtual ~Frontend() = default;
  // Starts serving on the event loop it was built with; false with a message for people.
  virtual bool Start(std::string* error) = 0;
  // Stops serving: drops clients, cancels what is pending and closes the port handle.  Called on
  // the event loop's thread; once it returns nothing of the frontend runs any more.
  virtual void Stop() = 0;
  // Where a person reaches it ("rfc2217://127.0.0.1:7000", a PTY path).
  virtual std::string Address() const = 0;
};

}  // namespace vortcomd
