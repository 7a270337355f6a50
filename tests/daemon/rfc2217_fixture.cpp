/*
 * Runs the RFC 2217 server in front of a simulated serial port and talks to it over loopback TCP.
 * StartServer builds the hosted port, then the loop thread, then the server, and StopServer takes
 * them down in the opposite order, because the server uses both of the others. Start and Stop of
 * the server run on the loop's thread. The client is blocking: its waits pump the socket through
 * ReadSome, the decoder calls back on the same thread, and the callbacks fill the fields that the
 * waits test.
 */
#include "daemon/rfc2217_fixture.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include "driver/driver_entry.h"
#include "host/serial_port.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "vortcomd/rfc2217/com_port.h"

namespace rfc2217_test {

using namespace vortcomd::rfc2217;

HostedPort::HostedPort(chipsim::ChipConfig chip) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  system_ = std::make_unique<platform::System>(config);
  EXPECT_EQ(system_->pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
  chip_ = std::make_shared<chipsim::Chip>(system_->executor(), chip);
  chip_->Attach(plug_);
  platform::DeviceConfig device;
  device.usb = chip_;
  device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
  platform::DevNode* node = nullptr;
  EXPECT_EQ(system_->pnp().PlugDevice(device, &node), STATUS_SUCCESS);
  // The port by its COM name, or by its device name while the driver names none.
  for (const std::u16string& link : system_->io().SymbolicLinks()) {
    const std::u16string prefix = u"\\DosDevices\\";
    // A link \DosDevices\COM3 gives COM3. With several matching links the last one wins.
    if (link.rfind(prefix, 0) == 0) link_ = link.substr(prefix.size());
  }
  if (link_.empty() && !system_->io().DeviceNames().empty()) link_ = system_->io().DeviceNames().front();
  for (char16_t c : link_) name_.push_back(static_cast<char>(c));
  EXPECT_FALSE(name_.empty()) << "the port has no name";
}

HostedPort::~HostedPort() {
  // Devices go first, while the system still exists, then the system, then this reference to the
  // chip. Left to member order, plug_ would be destroyed first, while the chip it is attached to
  // still existed.
  system_->pnp().Shutdown();
  system_.reset();
  chip_.reset();
}

vortcomd::PortAccess HostedPort::Access() {
  // The opener holds a raw System pointer and its own copy of the link, so it must not be called
  // once this HostedPort is gone.
  platform::System* system = system_.get();
  const std::u16string link = link_;
  return {name_, [system, link](host::SerialPort* out) { return host::SerialPort::Open(system->io(), link, out); }};
}

// The work guard keeps run() from returning while nothing is queued. thread_ is the last member,
// so the loop starts when io_ and guard_ are already built.
EventLoop::EventLoop() : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}

EventLoop::~EventLoop() {
  guard_.reset();
  io_.stop();
  thread_.join();
}

void EventLoop::Run(const std::function<void()>& work) {
  std::promise<void> done;
  // Capturing by reference works because the caller blocks until done is set. Called from the
  // loop's own thread this would wait forever, as the posted work could not begin.
  asio::post(io_, [&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

Client::~Client() { Disconnect(); }

bool Client::Connect(uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect, because TCP settles its window scaling during the handshake.
  if (receive_buffer_ > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer_, sizeof receive_buffer_);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return true;
}

void Client::Disconnect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void Client::Abort() {
  // Linger on with zero time makes close send a reset and drop unsent data.
  linger reset{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  Disconnect();
}

bool Client::Negotiate() {
  std::vector<uint8_t> out;
  AppendNegotiation(kWill, kOptionComPort, &out);
  AppendNegotiation(kWill, kOptionBinary, &out);
  AppendNegotiation(kDo, kOptionBinary, &out);
  SendRaw(out);
  decoder_.set_peer_binary(true);
  return WaitFor([&] { return modem_notifications_ > 0; });
}

void Client::SendRaw(const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    // send may take just a part, hence the loop. MSG_NOSIGNAL turns a closed peer into an error
    // instead of SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

void Client::SendData(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  AppendEscaped(bytes, &out);
  SendRaw(out);
}

void Client::SendCommand(uint8_t command, const std::vector<uint8_t>& value) {
  std::vector<uint8_t> payload{command};
  payload.insert(payload.end(), value.begin(), value.end());
  std::vector<uint8_t> out;
  AppendSubnegotiation(kOptionComPort, payload, &out);
  SendRaw(out);
}

std::optional<std::vector<uint8_t>> Client::Ask(uint8_t command, const std::vector<uint8_t>& value) {
  // An older answer to the same command would match at once, so the list is emptied, along with
  // the notifications collected in it.
  com_port_.clear();
  SendCommand(command, value);
  std::optional<std::vector<uint8_t>> answer;
  WaitFor([&] {
    for (const std::vector<uint8_t>& item : com_port_) {
      // Command 1 is answered as 101, the offset being 100. item[0] exists because
      // OnSubnegotiation drops empty payloads.
      if (item[0] == kServerOffset + command) {
        answer.emplace(item.begin() + 1, item.end());
        return true;
      }
    }
    return false;
  });
  return answer;
}

std::optional<uint8_t> Client::AskByte(uint8_t command, uint8_t value) {
  std::optional<std::vector<uint8_t>> answer = Ask(command, {value});
  if (!answer || answer->size() != 1) return std::nullopt;
  return (*answer)[0];
}

bool Client::ReadSome(Ms wait) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  uint8_t buffer[16384];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) {
    closed_ = true;
    return false;
  }
  decoder_.Feed(std::span(buffer, static_cast<size_t>(n)), *this);
  return true;
}

bool Client::WaitFor(const std::function<bool()>& done, Ms limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (closed_ || std::chrono::steady_clock::now() >= end) return done();
    ReadSome(Ms(20));
  }
  return true;
}

std::vector<uint8_t> Client::TakeData(size_t n, Ms limit) {
  WaitFor([&] { return data_.size() >= n; }, limit);
  // At the limit this yields fewer than n bytes, possibly none; bytes beyond n stay for the next
  // call.
  const size_t take = std::min(n, data_.size());
  std::vector<uint8_t> out(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(take));
  data_.erase(data_.begin(), data_.begin() + static_cast<ptrdiff_t>(take));
  return out;
}

bool Client::WaitClosed(Ms limit) {
  WaitFor([&] { return closed_; }, limit);
  return closed_;
}

void Client::OnNegotiation(uint8_t verb, uint8_t option) {
  if (verb == kWill) server_will_[option] = true;
  if (verb == kDo) server_do_[option] = true;
}

void Client::OnSubnegotiation(uint8_t option, std::span<const uint8_t> payload) {
  if (option != kOptionComPort || payload.empty()) return;
  if (payload[0] == kServerOffset + kNotifyModemState && payload.size() == 2) {
    modem_state_ = payload[1];
    ++modem_notifications_;
  }
  com_port_.emplace_back(payload.begin(), payload.end());
}

void Rfc2217Test::StartServer(chipsim::ChipConfig chip) {
  hosted_ = std::make_unique<HostedPort>(chip);
  loop_ = std::make_unique<EventLoop>();
  vortcomd::Rfc2217Options options;
  options.log = [this](std::string_view text) {
    std::lock_guard<std::mutex> lock(log_mutex_);
    log_.emplace_back(text);
  };
  server_ = std::make_unique<vortcomd::Rfc2217Server>(loop_->io(), hosted_->Access(), options);
  std::string error;
  bool started = false;
  loop_->Run([&] { started = server_->Start(&error); });
  ASSERT_TRUE(started) << error;
  ASSERT_NE(server_->port(), 0);
}

void Rfc2217Test::StopServer() {
  // A second call finds no loop and skips the stop, so a test may stop the server itself before
  // TearDown.
  if (loop_) loop_->Run([&] { server_->Stop(); });
  server_.reset();
  loop_.reset();
  hosted_.reset();
}

void Rfc2217Test::Connect(Client& client) {
  ASSERT_TRUE(client.Connect(server_->port()));
  ASSERT_TRUE(client.Negotiate()) << "no modem-state notification after the option was agreed";
}

}  // namespace rfc2217_test
