// The PTY frontend's benchmark program, driven by bench/pty_bench.sh.  Three roles:
//
//   pty_bench host DIR [--rate N | --unpaced]
//       The port as the daemon serves it: the driver on the real-time executor, a simulated chip
//       with the loopback plug (paced at N bit/s, default 6000000, or unpaced), the PTY frontend
//       with its link in DIR.  Prints "link PATH" and serves until stdin closes.
//   pty_bench drive TTY BYTES [--pace BYTES_PER_SECOND] [--rate N]
//       A program on a tty: raw at N bit/s (default 6000000) with RTS/CTS, writes BYTES (paced
//       when asked) while it reads them back, checks them, and prints
//       "bytes B seconds S out_bps O in_bps I" (bytes per second each way).
//   pty_bench echo TTY
//       Sends back whatever it reads, until the tty goes away (the far end of a socat relay).
//
// Exit status 0, or 1 with a message (lost or changed bytes included).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "vortcomd/pty/pty_frontend.h"

// The kernel's termios2, for rates by number: its own header clashes with <termios.h>, which Asio
// includes.  The ioctl numbers below take its size.
struct termios2 {
  tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed, c_ospeed;
};
#include <sys/ioctl.h>
#ifndef BOTHER
#define BOTHER 0010000
#endif

namespace {

using Clock = std::chrono::steady_clock;

int Fail(const std::string& what) {
  std::fprintf(stderr, "pty_bench: %s\n", what.c_str());
  return 1;
}

uint64_t Number(const char* text) { return std::strtoull(text, nullptr, 10); }

int Host(const std::string& dir, bool unpaced, uint32_t rate) {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  platform::System system(config);
  if (system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}) != STATUS_SUCCESS)
    return Fail("the driver did not load");
  chipsim::ChipConfig chip_config;
  chip_config.unpaced = unpaced;
  // Unpaced, the chip's FIFO takes up what the flow-control loop through the plug lets over.
  chip_config.rx_fifo_size = size_t{64} << 20;
  chip_config.wire_log = false;
  auto chip = std::make_shared<chipsim::Chip>(system.executor(), chip_config);
  chipsim::LoopbackPlug plug;
  chip->Attach(plug);
  platform::DeviceConfig device;
  device.usb = chip;
  device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
  device.hardware_values = {platform::RegistryPreset::String(u"PortName", u"COM3")};
  platform::DevNode* node = nullptr;
  if (system.pnp().PlugDevice(device, &node) != STATUS_SUCCESS) return Fail("the device did not start");

  asio::io_context io;
  vortcomd::PortAccess access{"COM3", [&system](host::SerialPort* out) {
                                return host::SerialPort::Open(system.io(), u"\\Device\\QuillarkSerial0", out);
                              }};
  vortcomd::pty::PtyOptions options;
  options.link_dir = dir;
  options.initial_rate = rate;
  vortcomd::pty::PtyFrontend frontend(io, access, options);
  std::string error;
  if (!frontend.Start(&error)) return Fail(error);
  std::printf("link %s\n", frontend.Address().c_str());
  std::fflush(stdout);
  // Served until stdin closes.
  asio::posix::stream_descriptor input(io, ::dup(0));
  std::function<void()> wait_input = [&] {
    input.async_wait(asio::posix::stream_descriptor::wait_read, [&](const asio::error_code& ec) {
      char c;
      if (ec || ::read(input.native_handle(), &c, 1) <= 0) {
        frontend.Stop();
        input.close();
        return;
      }
      wait_input();
    });
  };
  wait_input();
  io.run();
  system.pnp().Shutdown();
  return 0;
}

bool SetRaw(int fd, uint32_t rate, bool rts_cts) {
  termios2 t{};
  if (::ioctl(fd, TCGETS2, &t) != 0) return false;
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = CS8 | CREAD | CLOCAL | BOTHER | (rts_cts ? CRTSCTS : 0);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  t.c_ispeed = t.c_ospeed = rate;
  return ::ioctl(fd, TCSETS2, &t) == 0;
}

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

int Drive(const std::string& tty, uint64_t bytes, uint64_t pace, uint32_t rate) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return Fail(tty + ": " + std::strerror(errno));
  if (!SetRaw(fd, rate, true)) return Fail("cannot set " + tty + " raw");
  // Let the port take the settings before the data.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = Clock::now();
  std::atomic<double> out_seconds{0};
  std::thread writer([&] {
    std::vector<uint8_t> chunk(4096);
    uint64_t sent = 0;
    while (sent < bytes) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - sent));
      for (size_t i = 0; i < n; ++i) chunk[i] = PatternByte(sent + i);
      size_t at = 0;
      while (at < n) {
        const ssize_t w = ::write(fd, chunk.data() + at, n - at);
        if (w <= 0) return;
        at += static_cast<size_t>(w);
      }
      sent += n;
      if (pace != 0) {
        const auto due = start + std::chrono::duration<double>(static_cast<double>(sent) / static_cast<double>(pace));
        std::this_thread::sleep_until(due);
      }
    }
    out_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  });
  std::vector<uint8_t> buffer(65536);
  uint64_t got = 0;
  bool same = true;
  while (got < bytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) break;
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) same = same && buffer[static_cast<size_t>(i)] == PatternByte(got + static_cast<uint64_t>(i));
    got += static_cast<uint64_t>(n);
  }
  const double in_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  ::close(fd);
  if (got != bytes) return Fail("read back " + std::to_string(got) + " of " + std::to_string(bytes) + " bytes");
  if (!same) return Fail("the bytes read back differ from those sent");
  std::printf("bytes %llu seconds %.3f out_bps %.0f in_bps %.0f\n", static_cast<unsigned long long>(bytes), in_seconds,
              static_cast<double>(bytes) / out_seconds.load(), static_cast<double>(bytes) / in_seconds);
  return 0;
}

// Reads whenever there is something to read and keeps it until the tty takes it back, so that
// a relay that blocks on its writes (socat) never waits on the echo.
int Echo(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(tty + ": " + std::strerror(errno));
  if (!SetRaw(fd, 6000000, false)) return Fail("cannot set " + tty + " raw");
  std::vector<uint8_t> held;
  size_t at = 0;
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    pollfd p{fd, static_cast<short>(POLLIN | (at < held.size() ? POLLOUT : 0)), 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return 0;
    if ((p.revents & POLLIN) != 0) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return 0;
      if (n > 0) held.insert(held.end(), buffer.begin(), buffer.begin() + n);
    } else if ((p.revents & (POLLHUP | POLLERR)) != 0) {
      return 0;
    }
    if ((p.revents & POLLOUT) != 0 && at < held.size()) {
      const ssize_t w = ::write(fd, held.data() + at, held.size() - at);
      if (w > 0) at += static_cast<size_t>(w);
      if (at == held.size()) {
        held.clear();
        at = 0;
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = argc > 1 ? argv[1] : "";
  auto option = [&](const char* name) -> const char* {
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return nullptr;
  };
  auto flag = [&](const char* name) {
    for (int i = 2; i < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return true;
    return false;
  };
  const uint32_t rate = option("--rate") != nullptr ? static_cast<uint32_t>(Number(option("--rate"))) : 6000000;
  if (role == "host" && argc >= 3) return Host(argv[2], flag("--unpaced"), rate);
  if (role == "drive" && argc >= 4)
    return Drive(argv[2], Number(argv[3]), option("--pace") != nullptr ? Number(option("--pace")) : 0, rate);
  if (role == "echo" && argc >= 3) return Echo(argv[2]);
  std::fprintf(stderr,
               "usage: pty_bench host DIR [--rate N | --unpaced]\n"
               "       pty_bench drive TTY BYTES [--pace BYTES_PER_SECOND] [--rate N]\n"
               "       pty_bench echo TTY\n");
  return 2;
}
