// vortcomd's main job: the hosted system with its ports, per port the PTY and RFC 2217 frontends,
// the control socket, until SIGINT or SIGTERM; then every frontend and connection lets its handle
// go, the devices are removed and the driver unloaded, in that order.
//
// What it prints on stdout, one line each, for people and scripts alike:
//
//   port COM3 device \Device\QuillarkSerial0 generation 2
//   port COM3 far-end loopback plug
//   port COM3 pty /run/user/1000/vortcom/COM3
//   port COM3 rfc2217 rfc2217://127.0.0.1:7000
//   control /run/user/1000/vortcom/control
//   self-check COM3 ok: 32 bytes came back through the loopback plug     (--self-check)
//   ready
//   ...
//   stopped: devices removed, driver unloaded
//
// Threads: the main thread runs the Asio event loop (signals, sockets, PTY masters, the far ends'
// relays); the driver runs on the platform's real-time executor; the control socket's blocking
// requests run on its own small pool.
#pragma once

#include <string>

#include "vortcomd/config.h"

namespace vortcomd {

// Exit statuses of the daemon.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // a part did not start (driver, port, frontend, socket)
inline constexpr int kExitUsage = 2;      // bad command line
inline constexpr int kExitConfig = 3;     // bad configuration file
inline constexpr int kExitVerifier = 4;   // the run ended with verifier reports

struct DaemonOptions {
  // Before serving, each port is opened in the daemon and must answer (through a loopback plug:
  // bytes written come back); then how to reach the ports is printed for people.  A port that
  // does not answer ends the run (status 1).
  bool self_check = false;
  // Where the control socket, PTY links and PTY far ends go unless the configuration says;
  // empty: host::control::DefaultRuntimeDir().
  std::string runtime_dir;
};

// Runs until SIGINT or SIGTERM; the exit status.
int RunDaemon(const DaemonConfig& config, const DaemonOptions& options);

}  // namespace vortcomd
