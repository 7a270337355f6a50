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
#include "vortcomd/pty/pty_frontend.h"
#if __has_include("vortcomd/rfc2217/server.h")
#include "vortcomd/rfc2217/server.h"
#define VORTCOMD_HAS_RFC2217 1
#endif

namespace vortcomd {

namespace {

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

struct PortFrontend {
  std::string port;
  const char* kind;
  std::unique_ptr<Frontend> frontend;
};

std::unique_ptr<Frontend> MakePty(asio::io_context& io, PortAccess access, const std::string& dir) {
  pty::PtyOptions options;
  options.link_dir = dir;
  const std::string name = access.name;
  options.log = [name](pty::LogLevel level, const std::string& text) {
    Log(level == pty::LogLevel::kWarning ? LogLevel::kWarning : LogLevel::kInfo, "pty " + name + ": " + text);
  };
  return std::make_unique<pty::PtyFrontend>(io, std::move(access), std::move(options));
}

#ifdef VORTCOMD_HAS_RFC2217
std::unique_ptr<Frontend> MakeRfc2217(asio::io_context& io, PortAccess access, const DaemonConfig& config,
                                      const PortConfig& port, size_t index) {
  Rfc2217Options options;
  options.listen_address = config.rfc2217_address;
  if (port.rfc2217_port) {
    options.port = *port.rfc2217_port;
  } else if (config.rfc2217_base_port != 0) {
    options.port = static_cast<uint16_t>(config.rfc2217_base_port + index);
  }
  const std::string name = access.name;
  options.log = [name](std::string_view text) { LogInfo("rfc2217 " + name + ": " + std::string(text)); };
  return std::make_unique<Rfc2217Server>(io, std::move(access), std::move(options));
}
#endif

}  // namespace

int RunDaemon(const DaemonConfig& config, const DaemonOptions& options) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string runtime_dir = options.runtime_dir.empty() ? host::control::DefaultRuntimeDir() : options.runtime_dir;
  const std::string pty_dir = config.pty_dir.empty() ? runtime_dir : config.pty_dir;
  const std::string control_path = config.control_path.empty() ? runtime_dir + "/control" : config.control_path;

  asio::io_context io;
  HostedSystem hosted(config, io, pty_dir);
  std::vector<PortFrontend> frontends;
  std::unique_ptr<ControlServer> control;

  // Everything that holds a port handle lets it go before the devices are removed.
  bool serving = true;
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
    if (config.pty_enabled) frontends.push_back({port.name, "pty", MakePty(io, hosted.Access(port.index), pty_dir)});
#ifdef VORTCOMD_HAS_RFC2217
    if (config.rfc2217_enabled)
      frontends.push_back({port.name, "rfc2217",
                           MakeRfc2217(io, hosted.Access(port.index), config, config.ports[port.index], port.index)});
#endif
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

  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const asio::error_code& ec, int signal) {
    if (ec) return;
    LogInfo(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
    stop_serving();
    io.stop();
  });
  Say("ready");
  io.run();
  return finish(kExitOk);
}

}  // namespace vortcomd
