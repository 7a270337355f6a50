// The RFC 2217 frontend's benchmark parts, driven by bench/daemon_bench.sh:
//
//   rfc2217_bench serve [--unpaced]        hosts a port (simulated chip, loopback plug) behind the
//                                          RFC 2217 server; prints "port N", serves until stdin ends
//   rfc2217_bench client PORT BYTES [--baud N] [--seconds S]
//                                          sends BYTES through the server and the plug and reads them
//                                          back at once (both directions busy, at most 32 KiB on the
//                                          way); with --seconds, sends at the line's pace for that
//                                          long instead; prints MB/s
//   rfc2217_bench pty A B BYTES [--rate BYTES_PER_S]
//                                          the same traffic through a relayed PTY pair: A to B and B
//                                          to A at once (the same window, or at RATE)
//
// Output lines are "key value" pairs for the script.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "host/serial_port.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "vortcomd/rfc2217/com_port.h"
#include "vortcomd/rfc2217/server.h"
#include "vortcomd/rfc2217/telnet.h"

namespace {

using namespace vortcomd::rfc2217;
using Clock = std::chrono::steady_clock;
constexpr size_t kWindow = 32 * 1024;

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> out(n);
  uint32_t seed = 12345;
  for (uint8_t& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<uint8_t>(seed >> 16);
  }
  return out;
}

int Serve(bool unpaced) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  platform::System system(config);
  if (system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}) != STATUS_SUCCESS) return 1;
  chipsim::ChipConfig chip_config;
  chip_config.unpaced = unpaced;
  chip_config.wire_log = false;
  // The FIFOs of the port's own benchmark (bench/port_bench.cpp), so that the figures compare.
  chip_config.tx_fifo_size = 1 << 14;
  chip_config.rx_fifo_size = 1 << 16;
  auto chip = std::make_shared<chipsim::Chip>(system.executor(), chip_config);
  chipsim::LoopbackPlug plug;
  chip->Attach(plug);
  platform::DeviceConfig device;
  device.usb = chip;
  device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
  platform::DevNode* node = nullptr;
  if (system.pnp().PlugDevice(device, &node) != STATUS_SUCCESS) return 1;
  std::u16string name;
  for (const std::u16string& link : system.io().SymbolicLinks()) name = link;
  if (name.empty()) name = system.io().DeviceNames().front();
  vortcomd::PortAccess access{"port", [&](host::SerialPort* out) { return host::SerialPort::Open(system.io(), name, out); }};
  asio::io_context io;
  vortcomd::Rfc2217Server server(io, access, {});
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  std::printf("port %u\n", server.port());
  std::fflush(stdout);
  auto guard = asio::make_work_guard(io);
  std::thread loop([&] { io.run(); });
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  asio::post(io, [&] {
    server.Stop();
    guard.reset();
  });
  loop.join();
  system.pnp().Shutdown();
  return 0;
}

class Collector : public TelnetSink {
 public:
  std::atomic<size_t> data{0};
  std::atomic<int> answers{0};
  void OnData(std::span<const uint8_t> bytes) override { data += bytes.size(); }
  void OnNegotiation(uint8_t, uint8_t) override {}
  void OnSubnegotiation(uint8_t, std::span<const uint8_t>) override { ++answers; }
  void OnCommand(uint8_t) override {}
  void OnMalformed(std::string_view) override {}
};

void SendAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

int Client(uint16_t port, size_t bytes, uint32_t baud, double seconds) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  Collector collector;
  TelnetDecoder decoder;
  decoder.set_peer_binary(true);
  std::atomic<bool> done{false};
  std::thread reader([&] {
    std::vector<uint8_t> buffer(65536);
    while (!done) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      decoder.Feed(std::span(buffer.data(), static_cast<size_t>(n)), collector);
    }
  });
  std::vector<uint8_t> setup;
  AppendNegotiation(kWill, kOptionComPort, &setup);
  AppendNegotiation(kWill, kOptionBinary, &setup);
  AppendNegotiation(kDo, kOptionBinary, &setup);
  const std::vector<uint8_t> baud_value = BigEndian32(baud);
  std::vector<uint8_t> payload = {kSetBaudRate};
  payload.insert(payload.end(), baud_value.begin(), baud_value.end());
  AppendSubnegotiation(kOptionComPort, payload, &setup);
  for (std::vector<uint8_t> p : {std::vector<uint8_t>{kSetDataSize, 8}, std::vector<uint8_t>{kSetParity, 1},
                                 std::vector<uint8_t>{kSetStopSize, 1}, std::vector<uint8_t>{kSetControl, kOutboundHardware}})
    AppendSubnegotiation(kOptionComPort, p, &setup);
  SendAll(fd, setup);
  while (collector.answers < 6) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // settings and a notification
  const size_t base = collector.data;
  // Paced: a line of `baud` carries baud / 10 bytes a second (8N1).
  if (seconds > 0) bytes = static_cast<size_t>(seconds * baud / 10);
  const std::vector<uint8_t> data = Pattern(bytes);
  const auto start = Clock::now();
  // At most kWindow bytes on their way at a time: the simulated chip's receive FIFO takes that
  // much without the plug having to react to RTS, so no byte is lost on the simulated line.
  // Paced, the client sends at the line's rate instead (flow control then acts per character).
  const double pace = seconds > 0 ? baud / 10.0 : 0;
  std::thread sender([&] {
    constexpr size_t kChunk = 4096;
    for (size_t sent = 0; sent < data.size(); sent += kChunk) {
      if (pace > 0) {
        std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                  std::chrono::duration<double>(sent / pace)));
      } else {
        while (sent - (collector.data - base) > kWindow) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      std::vector<uint8_t> escaped;
      AppendEscaped(std::span(data).subspan(sent, std::min(kChunk, data.size() - sent)), &escaped);
      SendAll(fd, escaped);
    }
  });
  while (collector.data - base < bytes) {
    if (Clock::now() - start > std::chrono::seconds(120)) {
      std::fprintf(stderr, "rfc2217_bench: %zu of %zu bytes came back\n", collector.data - base, bytes);
      std::fflush(stderr);
      std::_Exit(1);  // the sender and the reader may be blocked for good
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sender.join();
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  ::close(fd);
  std::printf("bytes %zu\nseconds %.3f\nmbps %.2f\n", bytes, elapsed, bytes / elapsed / 1e6);
  return 0;
}

int OpenRaw(const char* path) {
  const int fd = ::open(path, O_RDWR | O_NOCTTY);
  if (fd < 0) return -1;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

int Pty(const char* a, const char* b, size_t bytes, double rate) {
  const int fa = OpenRaw(a), fb = OpenRaw(b);
  if (fa < 0 || fb < 0) return 1;
  const std::vector<uint8_t> data = Pattern(bytes);
  const auto start = Clock::now();
  std::atomic<size_t> received[2] = {0, 0};
  auto writer = [&](int fd, int peer) {
    size_t sent = 0;
    while (sent < data.size()) {
      while (rate == 0 && sent - received[peer] > kWindow)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      size_t chunk = std::min<size_t>(4096, data.size() - sent);
      if (rate > 0) {
        const auto due = start + std::chrono::duration<double>(sent / rate);
        std::this_thread::sleep_until(due);
      }
      const ssize_t n = ::write(fd, data.data() + sent, chunk);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  };
  auto reader = [&](int fd, int me) {
    std::vector<uint8_t> buffer(65536);
    while (received[me] < data.size()) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n <= 0) return;
      received[me] += static_cast<size_t>(n);
    }
  };
  // A to B is read on B (counter 0), B to A on A (counter 1).
  std::thread w1(writer, fa, 0), w2(writer, fb, 1), r1(reader, fb, 0), r2(reader, fa, 1);
  w1.join();
  w2.join();
  r1.join();
  r2.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("bytes %zu\nseconds %.3f\nmbps %.2f\n", bytes, elapsed, bytes / elapsed / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto option = [&](const std::string& name, double fallback) {
    for (size_t i = 0; i + 1 < args.size(); ++i)
      if (args[i] == name) return std::atof(args[i + 1].c_str());
    return fallback;
  };
  if (!args.empty() && args[0] == "serve") {
    bool unpaced = false;
    for (const std::string& a : args) unpaced |= a == "--unpaced";
    return Serve(unpaced);
  }
  if (args.size() >= 3 && args[0] == "client") {
    return Client(static_cast<uint16_t>(std::atoi(args[1].c_str())), std::strtoull(args[2].c_str(), nullptr, 10),
                  static_cast<uint32_t>(option("--baud", 6000000)), option("--seconds", 0));
  }
  if (args.size() >= 4 && args[0] == "pty") {
    return Pty(args[1].c_str(), args[2].c_str(), std::strtoull(args[3].c_str(), nullptr, 10), option("--rate", 0));
  }
  std::fprintf(stderr, "usage: rfc2217_bench serve [--unpaced] | client PORT BYTES [--baud N] [--seconds S] | "
                       "pty A B BYTES [--rate R]\n");
  return 2;
}
