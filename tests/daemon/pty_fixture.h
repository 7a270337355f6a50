// A fixture for the PTY frontend in-process: the driver on the real-time executor with one
// simulated chip named COM3, a far end on its line (the loopback plug unless a test brings its
// own), an Asio loop on a thread of its own, and the frontend on that loop with its links in a
// fresh directory.  Tests act as programs on the slave (open, termios, read, write) and look at
// the port through a kernel sender beside it, which the device's exclusivity leaves out.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio.hpp>

#include "chipsim/far_end.h"
#include "platform/io_manager.h"
#include "serial/serial_defs.h"
#include "vortcom/driver_fixture.h"
#include "vortcomd/pty/pty_frontend.h"

namespace vortcomd_test {

// Sets a rate by number (BOTHER), as a program does for rates without a B-constant.
bool SetCustomRate(int fd, uint32_t rate);

inline constexpr char16_t kDeviceName[] = u"\\Device\\QuillarkSerial0";

struct PtyTestOptions {
  // The simulation in chaos mode with this seed instead of the real-time executor: the test's
  // thread then runs the event loop and the simulation in turn.
  std::optional<uint64_t> chaos_seed;
  bool unpaced = true;
  // The chip's receive FIFO: big enough that its own RTS/CTS loop through the plug cannot overrun
  // it before the transmitter sees CTS fall, even when a loaded machine runs a timer late and the
  // transmitter catches up on the characters due in one burst.
  size_t rx_fifo_size = size_t{1} << 16;
  chipsim::FarEnd* far_end = nullptr;  // the fixture's loopback plug when null
  vortcomd::pty::PtyOptions pty;
};

class PtyTest : public vortcom_test::DriverTest {
 protected:
  void Start(PtyTestOptions options = {}) {
    char dir[] = "/tmp/vortcom-pty-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    vortcom_test::BootOptions boot;
    if (options.chaos_seed) {
      boot.system.sim.chaos = true;
      boot.system.sim.seed = *options.chaos_seed;
    } else {
      boot.system.executor = platform::ExecutorKind::kRealTime;
    }
    boot.chip.unpaced = options.unpaced;
    boot.chip.rx_fifo_size = options.rx_fifo_size;
    boot.hardware_values = {platform::RegistryPreset::String(u"PortName", u"COM3")};
    ASSERT_EQ(Boot(boot), STATUS_SUCCESS);
    Chip().Attach(options.far_end != nullptr ? *options.far_end : plug_);
    ASSERT_EQ(system_->io().AttachAbove(kDeviceName, &beside_), STATUS_SUCCESS);

    if (system_->sim() == nullptr) loop_ = std::thread([this] { io_.run(); });
    options.pty.link_dir = dir_ + "/vortcom";
    options.pty.log = [](vortcomd::pty::LogLevel, const std::string& text) {
      if (std::getenv("VORTCOM_PTY_LOG") != nullptr) std::fprintf(stderr, "pty: %s\n", text.c_str());
    };
    // Opened by its device name: the frontend only needs a name for its link.
    vortcomd::PortAccess access{"COM3", [this](host::SerialPort* out) {
                                  return host::SerialPort::Open(system_->io(), kDeviceName, out);
                                }};
    frontend_ = std::make_unique<vortcomd::pty::PtyFrontend>(io_, access, options.pty);
    std::string error;
    bool started = false;
    OnLoop([&] { started = frontend_->Start(&error); });
    ASSERT_TRUE(started) << error;
    OnLoop([&] { link_ = frontend_->Address(); });
  }

  // The line timed: the chip's flow control then acts between characters, as on a real line.
  void StartPaced(chipsim::FarEnd* far_end = nullptr) {
    PtyTestOptions options;
    options.unpaced = false;
    options.far_end = far_end;
    Start(options);
  }

  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    if (frontend_ && (loop_.joinable() || (system_ && system_->sim() != nullptr))) OnLoop([&] { frontend_->Stop(); });
    work_.reset();
    if (loop_.joinable()) loop_.join();
    // Completions posted after the stop find nothing to do.
    io_.restart();
    io_.poll();
    frontend_.reset();
    beside_.Close();
    DriverTest::TearDown();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // Runs `fn` on the loop's thread and waits for it (on the simulation, here).
  void OnLoop(const std::function<void()>& fn) {
    if (system_ && system_->sim() != nullptr) {
      fn();
      return;
    }
    std::promise<void> done;
    asio::post(io_, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }

  // Polls `done` every few milliseconds for up to `seconds`; whether it came true.  On the
  // simulation each poll first runs the event loop and a millisecond of virtual time.
  bool Eventually(const std::function<bool()>& done, double seconds = 20) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      if (system_ && system_->sim() != nullptr) {
        io_.poll();
        system_->sim()->AdvanceBy(10000);
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(system_ && system_->sim() != nullptr ? 0 : 2));
    }
  }

  // A program opens the link; the descriptor is closed at the end of the test.
  int OpenSlave(int flags = O_RDWR | O_NOCTTY) {
    const int fd = ::open(link_.c_str(), flags);
    EXPECT_GE(fd, 0) << link_ << ": " << std::strerror(errno);
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  void CloseSlave(int fd) {
    std::erase(fds_, fd);
    ::close(fd);
  }

  // Raw settings as a terminal program makes them, at `speed` (a B-constant).
  static termios Raw(int fd, speed_t speed) {
    termios t{};
    EXPECT_EQ(::tcgetattr(fd, &t), 0);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, speed);
    ::cfsetospeed(&t, speed);
    return t;
  }
  // A program opens the slave and sets it raw at 921600 with RTS/CTS; -1 unless the port
  // followed.
  int OpenWithRtsCts() {
    const int fd = OpenSlave();
    if (!Eventually([&] { return PortOpen(); })) return -1;
    termios t = Raw(fd, B921600);
    t.c_cflag |= CRTSCTS;
    if (::tcsetattr(fd, TCSANOW, &t) != 0) return -1;
    if (!Eventually([&] { return (HandFlow().ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0; })) return -1;
    return fd;
  }

  bool PortOpen() { return system_->io().OpenHandleCount(kDeviceName) > 0; }

  // The port's settings as the driver reports them; zeros while the port is closed (the driver
  // answers controls only while it is open).
  template <typename T>
  T Get(ULONG code) {
    T value{};
    const platform::IoResult r = beside_.DeviceIoControl(code, {}, sizeof(T));
    if (r.status == STATUS_SUCCESS && r.output.size() == sizeof(T)) std::memcpy(&value, r.output.data(), sizeof(T));
    return value;
  }
  ULONG Baud() { return Get<SERIAL_BAUD_RATE>(IOCTL_SERIAL_GET_BAUD_RATE).BaudRate; }
  SERIAL_HANDFLOW HandFlow() { return Get<SERIAL_HANDFLOW>(IOCTL_SERIAL_GET_HANDFLOW); }
  SERIAL_LINE_CONTROL LineControl() { return Get<SERIAL_LINE_CONTROL>(IOCTL_SERIAL_GET_LINE_CONTROL); }
  SERIAL_STATUS CommStatus() { return Get<SERIAL_STATUS>(IOCTL_SERIAL_GET_COMMSTATUS); }

  // Writes all of `data` to `fd` (blocking).
  static bool WriteAll(int fd, const std::vector<uint8_t>& data) {
    size_t at = 0;
    while (at < data.size()) {
      const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads from `fd` until `length` bytes came or nothing came for `quiet_seconds`.
  static std::vector<uint8_t> ReadFor(int fd, size_t length, double quiet_seconds = 10) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> buffer(65536);
    while (out.size() < length) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(quiet_seconds * 1000)) != 1) break;
      const ssize_t n = ::read(fd, buffer.data(), std::min(buffer.size(), length - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    return out;
  }
  static std::vector<uint8_t> Pattern(size_t length, uint32_t seed = 1) {
    std::vector<uint8_t> out(length);
    uint32_t x = seed;
    for (uint8_t& b : out) {
      x = x * 1103515245u + 12345u;
      b = static_cast<uint8_t>(x >> 16);
    }
    return out;
  }

  chipsim::LoopbackPlug plug_;
  platform::FileHandle beside_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::thread loop_;
  std::unique_ptr<vortcomd::pty::PtyFrontend> frontend_;
  std::string dir_;
  std::string link_;
  std::vector<int> fds_;
};

}  // namespace vortcomd_test
