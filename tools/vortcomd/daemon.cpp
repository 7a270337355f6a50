/*
 * Runs the daemon from a parsed configuration to its exit code. RunDaemon loads the hosted system,
 * builds and starts the frontends and the control server, optionally checks each port, and then
 * runs the event loop until SIGINT or SIGTERM. The io_context, the hosted system, the frontends
 * and the control server are its locals, shared with the shutdown lambdas by reference. Each
 * return goes through finish, which releases the users of the ports before the hosted system
 * stops.
 */
#include "vortcomd/daemon.h"

#include <asio.hpp>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include "host/control_protocol.h"
#include "vortcomd/control_server.h"
#include "vortcomd/frontend.h"
#include "vortcomd/hosted_system.h"
#include "vortcomd/log.h"
#include "vortcomd/text.h"
#include "vortcomd/pty/pty_frontend.h"
#include "vortcomd/rfc2217/server.h"

namespace vortcomd {

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Standard output is block-buffered when it is a pipe; without the flush a program reading these
  // lines would get them late.
  std::fflush(stdout);
}

// kind points to a string literal and is not owned.
struct PortFrontend {
  std::string port;
  const char* kind;
  std::unique_ptr<Frontend> frontend;
};

std::unique_ptr<Frontend> MakePty(asio::io_context& io, PortAccess access, const std::string& dir) {
  pty::PtyOptions options;
  options.link_dir = dir;
  // Copied before access is moved away below. The log callback holds its own copy because it is
  // called after this function has returned.
  const std::string name = access.name;
  options.log = [name](pty::LogLevel level, const std::string& text) {
    Log(level == pty::LogLevel::kWarning ? LogLevel::kWarning : LogLevel::kInfo, "pty " + name + ": " + text);
  };
  return std::make_unique<pty::PtyFrontend>(io, std::move(access), std::move(options));
}

std::unique_ptr<Frontend> MakeRfc2217(asio::io_context& io, PortAccess access, const DaemonConfig& config,
                                      const PortConfig& port, size_t index) {
  Rfc2217Options options;
  options.listen_address = config.rfc2217_address;
  // The port's own number wins, then base plus index; with a base of 0 the option keeps its
  // default. The index counts every port: with base 7000 and 7003 set on port 0, port 1 still gets
  // 7001.
  if (port.rfc2217_port) {
    options.port = *port.rfc2217_port;
  } else if (config.rfc2217_base_port != 0) {
    options.port = static_cast<uint16_t>(config.rfc2217_base_port + index);
  }
  const std::string name = access.name;
  options.log = [name](std::string_view text) { LogInfo("rfc2217 " + name + ": " + std::string(text)); };
  return std::make_unique<Rfc2217Server>(io, std::move(access), std::move(options));
}

// Opens the port in the daemon, sets a line and time-outs, and sees it answer: through a loopback
// plug the bytes written come back; with another far end the settings read back.
bool SelfCheck(HostedSystem& hosted, HostedPort& port, std::string* report) {
  host::SerialPort handle;
  NTSTATUS status = hosted.Access(port.index).open(&handle);
  if (!NT_SUCCESS(status)) {
    *report = "open: " + StatusText(status);
    return false;
  }
  // Closes the handle on each failure after the open, so a failed check does not keep the port.
  auto fail = [&](const std::string& what, NTSTATUS s) {
    *report = what + ": " + StatusText(s);
    handle.Close();
    return false;
  };
  if (!NT_SUCCESS(status = handle.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}))) return fail("set line", status);
  // The time-outs keep the check from hanging at start-up when nothing comes back. At 115200
  // bit/s, 32 characters of 10 bits take about 2.8 ms, far less than the 2000 ms allowed.
  if (!NT_SUCCESS(status = handle.SetTimeouts({0, 0, 2000, 0, 2000}))) return fail("set time-outs", status);
  ULONG baud = 0;
  if (!NT_SUCCESS(status = handle.GetBaudRate(&baud))) return fail("get baud rate", status);
  if (baud != 115200) return fail("the port reports " + std::to_string(baud) + " bit/s", STATUS_UNSUCCESSFUL);
  if (port.far_end_kind != FarEndConfig::Kind::kLoopback) {
    *report = "ok: the port answers (115200 8N1 set and read back)";
    return NT_SUCCESS(handle.Close());
  }
  std::vector<uint8_t> probe(32);
  // Gives 32 different values, 0xFF, 0xF7 and so on down to 0x07 (255 - 31 * 8 = 7), so a lost or
  // swapped byte shows. The first 16 have the top bit set, which a 7-bit line would lose.
  for (size_t i = 0; i < probe.size(); ++i) probe[i] = static_cast<uint8_t>(0xFF - i * 8);
  const platform::IoResult w = handle.Write(probe);
  if (!NT_SUCCESS(w.status) || w.information != probe.size()) return fail("write", w.status);
  const platform::IoResult r = handle.Read(probe.size());
  if (!NT_SUCCESS(r.status)) return fail("read", r.status);
  // NT_SUCCESS also accepts STATUS_TIMEOUT, so a read cut short can pass the status test;
  // comparing the bytes catches it.
  if (r.output != probe)
    return fail(std::to_string(r.output.size()) + " of " + std::to_string(probe.size()) + " bytes came back",
                STATUS_UNSUCCESSFUL);
  *report = "ok: " + std::to_string(probe.size()) + " bytes came back through the loopback plug";
  return NT_SUCCESS(handle.Close());
}

// How a person reaches the ports.
void Greet(const std::vector<PortFrontend>& frontends, const std::string& control_path) {
  Say("");
  Say("How to connect (Ctrl-C stops the daemon):");
  for (const PortFrontend& f : frontends) {
    const std::string address = f.frontend->Address();
    if (std::string(f.kind) == "pty") {
      Say("  picocom -b 115200 " + address + "    # " + f.port + ", raw 8-bit: rate, stop bits, flow control");
    } else {
      Say("  python3 -m serial.tools.miniterm " + address + " 115200    # " + f.port +
          ", every setting, modem lines, break");
    }
  }
  // The example command uses the first port that has a frontend, or COM3, the default
  // configuration's name, when there is none.
  std::string port = frontends.empty() ? "COM3" : frontends.front().port;
  Say("  build/x64/tools/vortcom-util --socket " + control_path + " --port " + port +
      " info    # the vendor utility (while no other program has the port)");
  Say("  build/x64/tools/vortcom-wmi --socket " + control_path + "    # the management blocks");
  Say("");
}

}  // namespace

int RunDaemon(const DaemonConfig& config, const DaemonOptions& options) {
  // Writing to a peer that has gone then returns an error to the caller instead of killing the
  // whole daemon.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string runtime_dir = options.runtime_dir.empty() ? host::control::DefaultRuntimeDir() : options.runtime_dir;
  const std::string pty_dir = config.pty_dir.empty() ? runtime_dir : config.pty_dir;
  const std::string control_path = config.control_path.empty() ? runtime_dir + "/control" : config.control_path;

  // Declared first and so destroyed last: the objects below hold references to it.
  asio::io_context io;
  HostedSystem hosted(config, io, pty_dir);
  std::vector<PortFrontend> frontends;
  std::unique_ptr<ControlServer> control;

  // Everything that holds a port handle lets it go before the devices are removed.
  bool serving = true;
  // Runs once, though both the signal handler and finish call it. It can also follow a failed
  // start, so a frontend's Stop has to accept one that was never started.
  auto stop_serving = [&] {
    if (!serving) return;
    serving = false;
    for (PortFrontend& f : frontends) f.frontend->Stop();
    if (control) control->Stop();
  };
  auto finish = [&](int status) {
    stop_serving();
    frontends.clear();
    control.reset();
    // Called even when hosted.Start failed. Any verifier report overrides the status passed in, so
    // a run that would have returned kExitOk returns kExitVerifier.
    const size_t violations = hosted.Stop();
    if (violations != 0) {
      LogError(std::to_string(violations) + " verifier report(s) in this run");
      return kExitVerifier;
    }
    Say("stopped: devices removed, driver unloaded");
    return status;
  };

  std::string error;
  LogInfo("loading the driver and plugging in " + std::to_string(config.ports.size()) + " port(s)");
  if (!hosted.Start(&error)) {
    LogError(error);
    return finish(kExitFailed);
  }
  for (HostedPort& port : hosted.ports()) {
    Say("port " + port.name + " device " + port.device + " generation " + std::to_string(port.generation));
    Say("port " + port.name + " far-end " + port.far_end->Address());
    // Frontends are only built in this loop and started in the next, so the vector no longer grows
    // once any of them runs.
    if (config.pty_enabled) frontends.push_back({port.name, "pty", MakePty(io, hosted.Access(port.index), pty_dir)});
    if (config.rfc2217_enabled)
      frontends.push_back({port.name, "rfc2217",
                           MakeRfc2217(io, hosted.Access(port.index), config, config.ports[port.index], port.index)});
  }
  for (PortFrontend& f : frontends) {
    if (!f.frontend->Start(&error)) {
      LogError(std::string(f.kind) + " frontend of " + f.port + ": " + error);
      return finish(kExitFailed);
    }
    Say("port " + f.port + " " + f.kind + " " + f.frontend->Address());
  }
  if (config.control_enabled) {
    control = std::make_unique<ControlServer>(io, hosted, control_path);
    if (!control->Start(&error)) {
      LogError(error);
      return finish(kExitFailed);
    }
    Say("control " + control->path());
  }

  // The loop is not running yet, so a control client can connect by now but is not served until
  // the check has released the port.
  if (options.self_check) {
    for (HostedPort& port : hosted.ports()) {
      std::string report;
      const bool ok = SelfCheck(hosted, port, &report);
      Say("self-check " + port.name + " " + report);
      if (!ok) return finish(kExitFailed);
    }
    Greet(frontends, control_path);
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The pending wait also counts as work, so io.run() does not return early when every frontend is
  // off.
  signals.async_wait([&](const asio::error_code& ec, int signal) {
    if (ec) return;
    LogInfo(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    // Done here, while still on the loop's thread, because ControlServer::Stop belongs there;
    // io.stop() then makes run() return whatever handlers are left.
    stop_serving();
    io.stop();
  });
  // Printed last, after the frontends and the control socket have started and any self-check has
  // passed.
  Say("ready");
  io.run();
  return finish(kExitOk);
}

}  // namespace vortcomd
