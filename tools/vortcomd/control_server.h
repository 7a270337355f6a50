// The daemon's side of the control socket (the protocol is host/control_protocol.h): local programs
// open the hosted ports by name and use them as they would in the daemon's own process.
//
// Threads: the socket and its frames live on the daemon's event loop; each connection's requests
// are handed, in the order they came, to a strand of a small pool of workers, because opening and
// closing a port block (the close waits for the handle's pending requests) and a request may wait
// for the chip at passive level.  Completions come from the driver's threads and are posted back
// to the loop, which writes the replies.
//
// A connection that ends, for whatever reason, has every handle it opened closed: the port is
// free again, and the daemon goes on.
#pragma once

#include <asio.hpp>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "vortcomd/hosted_system.h"

namespace vortcomd {

class ControlSession;

class ControlServer {
 public:
  ControlServer(asio::io_context& io, HostedSystem& hosted, std::string path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Creates the socket (mode 0600; its directory 0700 when created here) and starts accepting.
  // Fails when another daemon answers on the path; a stale socket is replaced.
  bool Start(std::string* error);
  // Stops accepting, ends every connection and closes the handles they opened (waits for that),
  // and removes the socket.  On the event loop's thread.
  void Stop();

  const std::string& path() const { return path_; }
  size_t connections() const;

 private:
  friend class ControlSession;
  void Accept();
  void Forget(ControlSession* session);

  asio::io_context& io_;
  HostedSystem& hosted_;
  std::string path_;
  std::shared_ptr<asio::thread_pool> workers_ = std::make_shared<asio::thread_pool>(4);
  asio::local::stream_protocol::acceptor acceptor_;
  mutable std::mutex mutex_;
  std::set<std::shared_ptr<ControlSession>> sessions_;
  bool stopped_ = false;
};

}  // namespace vortcomd
