#include "vortcomd/pty/pty_frontend.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "vortcomd/pty/pty_device.h"
#include "vortcomd/text.h"

namespace vortcomd::pty {
namespace {

// A read waits this long for its first byte, then is asked again.
constexpr ULONG kReadWaitMs = 60000;

bool CarriesData(NTSTATUS status) {
  return status == STATUS_SUCCESS || status == STATUS_TIMEOUT || status == STATUS_CANCELLED;
}

}  // namespace

// Everything of one port's pseudo-terminal.  It lives on the event loop's thread; completions of
// the port's requests reach it through asio::post with a weak reference, so that nothing runs
// once the frontend has stopped.
struct PtyFrontend::Core : std::enable_shared_from_this<PtyFrontend::Core> {
  enum class State {
    kIdle,      // no program has the slave open; the port is closed
    kOpen,      // a program has it open; the port is open
    kDraining,  // the last program closed it; the port is open until its writes are done
  };

  Core(asio::io_context& io, PortAccess access, PtyOptions options)
      : io(io),
        access(std::move(access)),
        options(std::move(options)),
        master(io),
        notify(io),
        poll_timer(io),
        drain_timer(io) {}

  asio::io_context& io;
  PortAccess access;
  PtyOptions options;
  std::string link_dir;
  std::string link_path;

  PseudoTerminal pty;
  asio::posix::stream_descriptor master;
  asio::posix::stream_descriptor notify;  // inotify on the slave
  int watch = -1;
  asio::steady_timer poll_timer;
  asio::steady_timer drain_timer;
  bool stopped = false;
  bool extproc_locked = false;

  State state = State::kIdle;
  host::SerialPort port;
  uint64_t session = 0;  // one per open of the port
  TermSettings applied;
  bool polling = false;

  // Port to program.
  std::vector<uint8_t> to_master;
  size_t to_master_at = 0;
  uint64_t read_id = 0;       // the read in flight (0: none)
  uint64_t last_read_id = 0;  // ids handed out
  uint64_t dropped_read = 0;  // a read whose bytes a flush discarded
  bool waiting_writable = false;

  // Program to port.
  size_t writes_in_flight = 0;
  bool waiting_readable = false;
  bool waiting_control = false;

  void Log(LogLevel level, const std::string& text) const {
    const std::string line = access.name + ": " + text;
    if (options.log) {
      options.log(level, line);
    } else if (level == LogLevel::kWarning) {
      std::fprintf(stderr, "vortcomd: %s\n", line.c_str());
    }
  }

  // ---- the pseudo-terminal ----

  bool MakeTerminal(std::string* error) {
    if (!pty.Create(options.initial_rate, error)) return false;
    extproc_locked = pty.LockExtproc();
    link_path = PlaceLink(link_dir, access.name, pty.slave_path(), error);
    if (link_path.empty()) return false;
    asio::error_code ec;
    master.assign(pty.master(), ec);
    if (ec) {
      *error = "cannot watch " + pty.slave_path() + ": " + ec.message();
      return false;
    }
    watch = ::inotify_add_watch(notify.native_handle(), pty.slave_path().c_str(),
                                IN_OPEN | IN_CLOSE_WRITE | IN_CLOSE_NOWRITE);
    if (watch < 0) {
      *error = "cannot watch " + pty.slave_path() + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }

  void DropTerminal() {
    asio::error_code ec;
    master.cancel(ec);
    if (master.is_open()) master.release();
    if (watch >= 0 && notify.is_open()) ::inotify_rm_watch(notify.native_handle(), watch);
    watch = -1;
    pty.Close();
  }

  bool Start(std::string* error) {
    link_dir = options.link_dir.empty() ? DefaultLinkDirectory() : options.link_dir;
    if (link_dir.empty()) {
      *error = "no directory for the PTY links: XDG_RUNTIME_DIR is not set";
      return false;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
      *error = std::string("cannot watch pseudo-terminals: ") + std::strerror(errno);
      return false;
    }
    notify.assign(fd);
    if (!MakeTerminal(error)) {
      Stop();
      return false;
    }
    Log(LogLevel::kInfo, link_path + " -> " + pty.slave_path() +
                             (extproc_locked ? "" : " (termios watched through EXTPROC, re-set when cleared)"));
    WaitNotify();
    return true;
  }

  void Stop() {
    if (stopped) return;
    stopped = true;
    poll_timer.cancel();
    drain_timer.cancel();
    if (state != State::kIdle) ClosePort();
    const std::string slave = pty.slave_path();
    DropTerminal();
    asio::error_code ec;
    notify.close(ec);
    if (!link_path.empty()) RemoveLink(link_path, slave);
  }

  // A program whose port cannot be served is hung up: the master goes, and the link names a
  // fresh pseudo-terminal.
  void HangUp() {
    if (state != State::kIdle) ClosePort();
    const std::string old_slave = pty.slave_path();
    DropTerminal();
    std::string error;
    if (!MakeTerminal(&error)) {
      Log(LogLevel::kWarning, "the PTY cannot be made again: " + error);
      RemoveLink(link_dir + "/" + access.name, old_slave);
      return;
    }
    Log(LogLevel::kInfo, link_path + " -> " + pty.slave_path());
  }

  void WaitNotify() {
    notify.async_wait(asio::posix::stream_descriptor::wait_read,
                      [weak = weak_from_this()](const asio::error_code& ec) {
                        auto self = weak.lock();
                        if (!self || self->stopped || ec == asio::error::operation_aborted) return;
                        self->OnNotify();
                      });
  }

  void OnNotify() {
    alignas(inotify_event) char buffer[4096];
    bool opened = false;
    for (;;) {
      const ssize_t n = ::read(notify.native_handle(), buffer, sizeof buffer);
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        // Events of a watch dropped with an earlier pseudo-terminal are not this one's.
        if (event->wd == watch && (event->mask & IN_OPEN) != 0) opened = true;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    if (opened) OnSlaveOpened();
    WaitNotify();
  }

  // ---- the port ----

  void OnSlaveOpened() {
    switch (state) {
      case State::kOpen:
        return;  // a further program; the port is served already
      case State::kDraining:
        drain_timer.cancel();
        state = State::kOpen;
        Pump();
        return;
      case State::kIdle:
        OpenPort();
        return;
    }
  }

  void OpenPort() {
    const NTSTATUS status = access.open(&port);
    if (!NT_SUCCESS(status)) {
      Log(LogLevel::kWarning,
          "a program opened " + link_path + " but the port cannot be opened (" +
              (status == STATUS_ACCESS_DENIED ? std::string("in use by another client") : StatusText(status)) +
              "); the program is hung up");
      HangUp();
      return;
    }
    ++session;
    state = State::kOpen;
    // A read returns at once with what the port holds, or waits for the first byte.
    if (const NTSTATUS s = port.SetTimeouts({MAXULONG, MAXULONG, kReadWaitMs, 0, 0}); !NT_SUCCESS(s)) {
      LosePort("setting the time-outs failed: " + StatusText(s));
      return;
    }
    ApplyTermios(/*all=*/true);
    Log(LogLevel::kInfo, "opened by a program: " + Describe(applied));
    Pump();
  }

  void ClosePort() {
    poll_timer.cancel();
    drain_timer.cancel();
    polling = false;
    // Completions still to come belong to the session that ends here.
    ++session;
    read_id = 0;
    to_master.clear();
    to_master_at = 0;
    writes_in_flight = 0;
    const NTSTATUS status = port.Close();
    if (!NT_SUCCESS(status)) Log(LogLevel::kWarning, "closing the port: " + StatusText(status));
    state = State::kIdle;
    Log(LogLevel::kInfo, "closed");
  }

  // The port failed under the program: it is hung up.
  void LosePort(const std::string& why) {
    Log(LogLevel::kWarning, why + "; the program is hung up");
    HangUp();
  }

  void OnSlaveClosed() {
    if (state != State::kOpen) return;
    state = State::kDraining;
    if (writes_in_flight == 0) {
      ClosePort();
      return;
    }
    drain_timer.expires_after(options.close_drain);
    drain_timer.async_wait([weak = weak_from_this()](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->stopped || ec == asio::error::operation_aborted) return;
      if (self->state == State::kDraining) {
        self->Log(LogLevel::kWarning, "what the program wrote did not leave the port in time; the rest is dropped");
        self->ClosePort();
      }
    });
  }

  // ---- termios ----

  // Reads the slave's settings and gives the port what changed since the last reading (all of
  // it at an open).
  void ApplyTermios(bool all) {
    TermSettings now;
    if (!pty.Read(&now)) {
      Log(LogLevel::kWarning, std::string("cannot read the PTY's settings: ") + std::strerror(errno));
      return;
    }
    if (!now.extproc && !extproc_locked) {
      if (!pty.RestoreExtproc())
        Log(LogLevel::kWarning, std::string("cannot set EXTPROC again: ") + std::strerror(errno));
      StartPolling();
    }
    const TermChanges changes = all ? All() : Diff(applied, now);
    if (changes.rate) {
      if (now.rate == 0) {
        // B0 asks a modem to hang up; the port has no modem line to drop and keeps its rate.
      } else if (const NTSTATUS s = port.SetBaudRate(now.rate); !NT_SUCCESS(s)) {
        ULONG in_effect = 0;
        port.GetBaudRate(&in_effect);
        Log(LogLevel::kWarning, "the port refuses " + std::to_string(now.rate) + " bit/s (" + StatusText(s) +
                                    "); it stays at " + std::to_string(in_effect));
      }
    }
    if (changes.line) {
      const NTSTATUS s = port.SetLineControl(LineControlFor(now, options.word_length, options.parity));
      if (!NT_SUCCESS(s)) Log(LogLevel::kWarning, "setting the stop bits failed: " + StatusText(s));
    }
    // The characters before the flow control that uses them.
    if (changes.chars) {
      SERIAL_CHARS chars{};
      NTSTATUS s = port.GetChars(&chars);
      if (NT_SUCCESS(s)) s = port.SetChars(CharsFor(chars, now));
      if (!NT_SUCCESS(s)) Log(LogLevel::kWarning, "setting the XON/XOFF characters failed: " + StatusText(s));
    }
    if (changes.handflow) {
      SERIAL_HANDFLOW flow{};
      NTSTATUS s = port.GetHandFlow(&flow);
      if (NT_SUCCESS(s)) s = port.SetHandFlow(HandFlowFor(flow, now));
      if (!NT_SUCCESS(s)) Log(LogLevel::kWarning, "setting the flow control failed: " + StatusText(s));
    }
    if (!all && changes.Any()) Log(LogLevel::kInfo, "settings: " + Describe(now));
    applied = now;
  }

  void StartPolling() {
    if (polling) return;
    polling = true;
    Log(LogLevel::kInfo, "the program cleared EXTPROC; its settings are also polled");
    SchedulePoll();
  }

  void SchedulePoll() {
    poll_timer.expires_after(options.poll_interval);
    poll_timer.async_wait([weak = weak_from_this(), session = session](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!self || self->stopped || ec == asio::error::operation_aborted) return;
      if (self->session != session || !self->polling || self->state != State::kOpen) return;
      self->ApplyTermios(false);
      self->SchedulePoll();
    });
  }

  void OnPacket(unsigned char status) {
    if ((status & kPacketFlushRead) != 0) {
      // What the port received and the program has not taken yet is discarded.
      if (read_id != 0) dropped_read = read_id;
      to_master.clear();
      to_master_at = 0;
      const NTSTATUS s = port.Purge(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR);
      if (!NT_SUCCESS(s)) Log(LogLevel::kWarning, "purging the receive side failed: " + StatusText(s));
    }
    if ((status & kPacketFlushWrite) != 0) {
      const NTSTATUS s = port.Purge(SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR);
      if (!NT_SUCCESS(s)) Log(LogLevel::kWarning, "purging the transmit side failed: " + StatusText(s));
    }
    if ((status & (kPacketIoctl | kPacketNoStop | kPacketDoStop)) != 0) ApplyTermios(false);
    if ((status & kPacketStop) != 0) port.EscapeFunction(host::Escape::kSetXoff);
    if ((status & kPacketStart) != 0) port.EscapeFunction(host::Escape::kSetXon);
  }

  // ---- data ----

  // Arms whatever the state asks for.  Every descriptor is read or written until it would block
  // before a wait is armed (the event loop reports edges, not levels).
  void Pump() {
    if (stopped) return;
    if (state == State::kDraining && writes_in_flight == 0) {
      ClosePort();
      return;
    }
    if (state != State::kOpen) return;
    ProgramToPort();
    if (state != State::kOpen) return;
    if (!to_master.empty()) WriteMaster();
    if (to_master.empty() && read_id == 0) ReadPort();
  }

  // What the program wrote, while writes to the port may be added; control bytes always.
  void ProgramToPort() {
    std::vector<uint8_t> buffer(options.write_size + 1);
    for (;;) {
      if (writes_in_flight >= options.writes_in_flight) {
        // What the program wrote waits in the PTY until a write completes (which pumps again); a
        // control byte is taken at once.  Waiting for the master to be readable would end at once
        // again and again while data waits.
        if (TakeControl() && state == State::kOpen)
          WaitMaster(asio::posix::stream_descriptor::wait_error, &Core::waiting_control);
        return;
      }
      const ssize_t n = ::read(pty.master(), buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) break;
      if (n <= 0) {
        // EIO: the last program has closed the slave.
        OnSlaveClosed();
        return;
      }
      if (buffer[0] != kPacketData) {
        OnPacket(buffer[0]);
      } else if (n > 1) {
        WritePort(std::vector<uint8_t>(buffer.begin() + 1, buffer.begin() + n));
      }
      if (state != State::kOpen) return;
    }
    WaitMaster(asio::posix::stream_descriptor::wait_read, &Core::waiting_readable);
  }

  // One wait of a kind on the master at a time (`armed` says it is pending); it ends in Pump.
  void WaitMaster(asio::posix::stream_descriptor::wait_type type, bool Core::*armed) {
    if (this->*armed) return;
    this->*armed = true;
    master.async_wait(type, [weak = weak_from_this(), armed](const asio::error_code&) {
      auto self = weak.lock();
      if (!self || self->stopped) return;
      (*self).*armed = false;
      self->Pump();
    });
  }

  // Control bytes waiting before data not taken yet (a flush while the port holds the program's
  // output): packet mode gives a pending control byte ahead of any data, and reports it as
  // priority data.  False once the slave has hung up (the next read after a write sees it).
  bool TakeControl() {
    for (;;) {
      pollfd p{pty.master(), POLLPRI, 0};
      if (::poll(&p, 1, 0) != 1) return true;
      if ((p.revents & POLLPRI) == 0) return (p.revents & POLLHUP) == 0;
      unsigned char status = 0;
      if (::read(pty.master(), &status, 1) != 1) return true;
      if (status != kPacketData) OnPacket(status);
      if (state != State::kOpen) return false;
    }
  }

  // What the port received, as far as the program takes it; the port is not read again until
  // it has taken all of it.
  void WriteMaster() {
    while (to_master_at < to_master.size()) {
      const ssize_t n = ::write(pty.master(), to_master.data() + to_master_at, to_master.size() - to_master_at);
      if (n > 0) {
        to_master_at += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        WaitMaster(asio::posix::stream_descriptor::wait_write, &Core::waiting_writable);
        return;
      }
      // The slave has gone: nobody takes these.
      break;
    }
    to_master.clear();
    to_master_at = 0;
  }

  void ReadPort() {
    const uint64_t id = ++last_read_id;
    read_id = id;
    std::shared_ptr<platform::IoOperation> op = port.ReadAsync(options.read_size);
    op->OnComplete([weak = weak_from_this(), &io = io, id](const platform::IoResult& result) {
      asio::post(io, [weak, id, result] {
        if (auto self = weak.lock(); self && !self->stopped) self->OnPortRead(id, result);
      });
    });
  }

  void OnPortRead(uint64_t id, const platform::IoResult& result) {
    if (id != read_id) return;  // of a session that has ended
    read_id = 0;
    if (!CarriesData(result.status)) {
      LosePort("reading the port failed: " + StatusText(result.status));
      return;
    }
    if (id != dropped_read && !result.output.empty()) {
      to_master = result.output;
      to_master_at = 0;
    }
    Pump();
  }

  void WritePort(std::vector<uint8_t> data) {
    ++writes_in_flight;
    auto bytes = std::make_shared<std::vector<uint8_t>>(std::move(data));
    std::shared_ptr<platform::IoOperation> op = port.WriteAsync(*bytes);
    op->OnComplete([weak = weak_from_this(), &io = io, session = session, bytes](const platform::IoResult& result) {
      asio::post(io, [weak, session, status = result.status] {
        if (auto self = weak.lock(); self && !self->stopped) self->OnPortWrite(session, status);
      });
    });
  }

  void OnPortWrite(uint64_t of_session, NTSTATUS status) {
    if (of_session != session) return;
    --writes_in_flight;
    // A cancelled write was purged by the program's flush.
    if (status != STATUS_SUCCESS && status != STATUS_CANCELLED) {
      LosePort("writing to the port failed: " + StatusText(status));
      return;
    }
    Pump();
  }
};

PtyFrontend::PtyFrontend(asio::io_context& io, PortAccess port, PtyOptions options)
    : io_(io), port_(std::move(port)), options_(std::move(options)) {}

PtyFrontend::~PtyFrontend() { Stop(); }

bool PtyFrontend::Start(std::string* error) {
  Stop();
  core_ = std::make_shared<Core>(io_, port_, options_);
  if (!core_->Start(error)) {
    core_.reset();
    return false;
  }
  return true;
}

void PtyFrontend::Stop() {
  if (!core_) return;
  core_->Stop();
  core_.reset();
}

std::string PtyFrontend::Address() const { return core_ ? core_->link_path : std::string(); }

std::string PtyFrontend::SlavePath() const { return core_ ? core_->pty.slave_path() : std::string(); }

}  // namespace vortcomd::pty
