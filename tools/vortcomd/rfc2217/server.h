// The RFC 2217 frontend: one serial port offered over TCP as a Telnet COM-PORT-OPTION server.
//
// One client at a time: the port handle is opened when a client connects and closed when it
// goes; a second connection gets a refusal line and is closed.  Every COM-PORT command is
// answered with the value in effect, read back from the port after the change.  Data flows both
// ways with back-pressure: the server keeps one read pending on the port and stops reading from
// it while the client's side of the socket is full, so the port's own flow control holds the far
// end; it stops reading from the socket while the port has not taken what came before.  Modem
// line changes are pushed from a pending wait-on-mask; line errors, when the client's line-state
// mask asks for them, come from the port's status insertion into the receive stream.
#pragma once

#include <asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "vortcomd/frontend.h"

namespace vortcomd {

struct Rfc2217Options {
  // Where to listen; another address than the loopback one only when configured.
  std::string listen_address = "127.0.0.1";
  // 0: any free port (Address() and port() say which one).
  uint16_t port = 0;
  // Where the server reports what happens (connections, refusals, malformed input); none: quiet.
  std::function<void(std::string_view)> log;
};

class Rfc2217Session;

class Rfc2217Server : public Frontend {
 public:
  Rfc2217Server(asio::io_context& io, PortAccess access, Rfc2217Options options);
  ~Rfc2217Server() override;
  Rfc2217Server(const Rfc2217Server&) = delete;
  Rfc2217Server& operator=(const Rfc2217Server&) = delete;

  bool Start(std::string* error) override;
  void Stop() override;
  // "rfc2217://127.0.0.1:PORT".
  std::string Address() const override;
  // The TCP port bound (0 before Start).
  uint16_t port() const { return bound_port_; }

 private:
  void Accept();
  void Refuse(asio::ip::tcp::socket socket, const std::string& line);
  void Log(const std::string& text) const;

  asio::io_context& io_;
  PortAccess access_;
  Rfc2217Options options_;
  asio::ip::tcp::acceptor acceptor_;
  uint16_t bound_port_ = 0;
  // False once stopped: what the loop still runs of an earlier accept then leaves the server alone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(false);
  std::shared_ptr<Rfc2217Session> session_;  // the client being served
};

}  // namespace vortcomd
