// The RFC 2217 server tested in-process: the driver on the real-time executor with one simulated
// chip and a loopback plug (RTS to CTS, DTR to DSR and DCD, transmit to receive), the server on
// an Asio loop thread of its own, and a small Telnet client over a real TCP connection.
#pragma once

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "vortcomd/frontend.h"
#include "vortcomd/rfc2217/server.h"
#include "vortcomd/rfc2217/telnet.h"

namespace rfc2217_test {

// The machine: a System on the real-time executor, the driver loaded, one chip plugged in.
class HostedPort {
 public:
  explicit HostedPort(chipsim::ChipConfig chip = {});
  ~HostedPort();
  const std::string& name() const { return name_; }
  vortcomd::PortAccess Access();
  chipsim::Chip& chip() { return *chip_; }
  platform::System& system() { return *system_; }

 private:
  std::unique_ptr<platform::System> system_;
  std::shared_ptr<chipsim::Chip> chip_;
  chipsim::LoopbackPlug plug_;
  std::string name_;
  std::u16string link_;
};

// An Asio loop on a thread of its own.
class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  asio::io_context& io() { return io_; }
  // Runs `work` on the loop's thread and waits for it.
  void Run(const std::function<void()>& work);

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// A Telnet client with blocking calls that give up after a generous limit.
class Client : private vortcomd::rfc2217::TelnetSink {
 public:
  using Ms = std::chrono::milliseconds;
  static constexpr Ms kLimit{10000};

  Client() = default;
  ~Client();
  bool Connect(uint16_t port);
  // Before Connect: the socket's receive buffer, in bytes.
  void LimitReceiveBuffer(int bytes) { receive_buffer_ = bytes; }
  // Accepts the server's options and says WILL COM-PORT; true once the first modem-state
  // notification has arrived.
  bool Negotiate();
  void Disconnect();
  // Resets the connection (as the system does for a program killed while data comes in).
  void Abort();

  void SendRaw(const std::vector<uint8_t>& bytes);
  void SendData(const std::vector<uint8_t>& bytes);  // IAC doubled
  void SendCommand(uint8_t command, const std::vector<uint8_t>& value);
  // Sends a COM-PORT command and waits for its answer; the answer's value.
  std::optional<std::vector<uint8_t>> Ask(uint8_t command, const std::vector<uint8_t>& value);
  std::optional<uint8_t> AskByte(uint8_t command, uint8_t value);

  // Waits until `done` holds, reading what arrives; false at the limit or when the server closed
  // the connection first.
  bool WaitFor(const std::function<bool()>& done, Ms limit = kLimit);
  // Waits for `n` data bytes and takes them.
  std::vector<uint8_t> TakeData(size_t n, Ms limit = kLimit);
  // Waits for the server to close the connection.
  bool WaitClosed(Ms limit = kLimit);

  std::vector<uint8_t>& data() { return data_; }
  // Server notifications and answers (command byte, then value), oldest first.
  std::vector<std::vector<uint8_t>>& com_port() { return com_port_; }
  // The last NOTIFY-MODEMSTATE value, if any arrived.
  std::optional<uint8_t> modem_state() const { return modem_state_; }
  int modem_notifications() const { return modem_notifications_; }
  bool server_will(uint8_t option) const { return server_will_[option]; }
  bool server_do(uint8_t option) const { return server_do_[option]; }

 private:
  bool ReadSome(Ms wait);
  void OnData(std::span<const uint8_t> data) override { data_.insert(data_.end(), data.begin(), data.end()); }
  void OnNegotiation(uint8_t verb, uint8_t option) override;
  void OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) override;
  void OnCommand(uint8_t) override {}
  void OnMalformed(std::string_view) override { ++malformed_; }

  int fd_ = -1;
  int receive_buffer_ = 0;
  bool closed_ = false;
  vortcomd::rfc2217::TelnetDecoder decoder_;
  std::vector<uint8_t> data_;
  std::vector<std::vector<uint8_t>> com_port_;
  std::optional<uint8_t> modem_state_;
  int modem_notifications_ = 0;
  int malformed_ = 0;
  bool server_will_[256] = {};
  bool server_do_[256] = {};
};

// The server on the loop in front of the hosted port.
class Rfc2217Test : public testing::Test {
 protected:
  void SetUp() override { StartServer(); }
  void TearDown() override {
    StopServer();
    if (HasFailure()) {
      for (const std::string& line : log_) std::printf("server: %s\n", line.c_str());
    }
  }
  void StartServer(chipsim::ChipConfig chip = {});
  void StopServer();
  // Connects a client and negotiates.
  void Connect(Client& client);
  // Opens the port as another program would (fails while a client holds it).
  NTSTATUS OpenPortDirectly(host::SerialPort* port) { return hosted_->Access().open(port); }

  std::unique_ptr<HostedPort> hosted_;
  std::unique_ptr<EventLoop> loop_;
  std::unique_ptr<vortcomd::Rfc2217Server> server_;
  std::vector<std::string> log_;
  std::mutex log_mutex_;
};

}  // namespace rfc2217_test
