// vortcomd: hosts the vortcom driver with its ports (simulated chips) and offers each port to
// ordinary programs through a PTY and an RFC 2217 server, and to local programs through the
// control socket.  See vortcomd/daemon.h for what it prints and vortcomd/config.h for the
// configuration file.  `vortcomd demo` and `vortcomd --usb` are the demonstration and the
// real-chip server (vortcomd/demo.h).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>

#include "host/control_protocol.h"
#include "vortcomd/config.h"
#include "vortcomd/daemon.h"
#include "vortcomd/demo.h"
#include "vortcomd/log.h"
#include "vortcomd/version.h"

namespace {

const char kFooter[] = R"(Without --config: one port COM3, a generation-2 chip with a loopback plug, the PTY and the
RFC 2217 server on, the control socket at <runtime dir>/control.  The runtime dir is
$XDG_RUNTIME_DIR/vortcom, else /run/vortcom as root, else /tmp/vortcom-<uid>.

Frontends:
  PTY       <dir>/<PortName>, mode 0600, for raw 8-bit programs (picocom, screen, pyserial on
            the tty).  A pseudo-terminal carries the rate, stop bits, CRTSCTS (RTS/CTS), IXON and
            IXOFF (XON/XOFF) and flushes; it cannot carry data bits or parity (always 8N), the
            modem lines (DTR, RTS, CTS, DSR, DCD, RI) or break.  Use RFC 2217 for those.
  RFC 2217  rfc2217://127.0.0.1:<base_port + n>, every setting, modem lines, break, purge; one
            client per port at a time.

Other commands:
  vortcomd demo [--json] ...   the port at work once, on a simulated machine (demo --help)
  vortcomd --usb ...           serve real chips plugged into this machine (--usb --help)

Exit status: 0 stopped cleanly by SIGINT or SIGTERM, 1 a part did not start, 2 bad command line,
3 bad configuration file, 4 the run ended with verifier reports.)";

// "demo" counts only as the first argument, "--usb" at any position. This is decided before the
// parser below is built, which knows neither and would reject them.
bool IsDemo(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "demo") == 0) return true;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--usb") == 0) return true;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (IsDemo(argc, argv)) {
    // IsDemo() returned true, so argv[1] exists. The shift drops the program's name and lets
    // "demo" stand in its place: `vortcomd demo --json` arrives as two arguments, "demo" and
    // "--json". It also wins when "--usb" follows.
    if (std::strcmp(argv[1], "demo") == 0) return vortcomd::DemoMain(argc - 1, argv + 1);
    // Passed on whole, "--usb" included.
    return vortcomd::DemoMain(argc, argv);
  }

  CLI::App app{"vortcomd " + std::string(vortcomd::Version()) +
                   ": the vortcom serial driver's ports for Linux programs (PTY, RFC 2217, control socket)",
               "vortcomd"};
  app.footer(kFooter);
  std::string config_path, log_level, runtime_dir;
  bool check_only = false;
  app.add_option("-c,--config", config_path, "TOML configuration file");
  app.add_option("--log-level", log_level, "error, warning, info (default) or debug");
  int verbose = 0;
  app.add_flag("-v,--verbose", verbose, "log more (debug)");
  app.add_option("--runtime-dir", runtime_dir, "where the control socket and PTY links go");
  app.add_flag("--check-config", check_only, "read the configuration, report, and exit");
  bool self_check = false;
  app.add_flag("--self-check", self_check,
               "before serving, see each port answer (through a loopback plug: bytes come back) and "
               "print how to connect");
  app.set_version_flag("--version", vortcomd::Version());
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "vortcomd: %s\nRun with --help for more information.\n", e.what());
    return vortcomd::kExitUsage;
  }

  vortcomd::DaemonConfig config = vortcomd::DaemonConfig::Default();
  if (!config_path.empty()) {
    std::string error;
    if (!vortcomd::LoadConfigFile(config_path, &config, &error)) {
      std::fprintf(stderr, "vortcomd: %s\n", error.c_str());
      return vortcomd::kExitConfig;
    }
  }
  // Later sources override earlier ones: the configuration, then -v, then --log-level. With
  // "warning" in the file, -v and --log-level error together, the level ends as error. An unknown
  // name stops the program before any level is set.
  vortcomd::LogLevel level = config.log_level;
  if (verbose > 0) level = vortcomd::LogLevel::kDebug;
  if (!log_level.empty() && !vortcomd::ParseLogLevel(log_level, &level)) {
    std::fprintf(stderr, "vortcomd: --log-level %s: expected error, warning, info or debug\n", log_level.c_str());
    return vortcomd::kExitUsage;
  }
  vortcomd::SetLogLevel(level);
  // Comes after the file and the log level have been checked, so a mistake in either still gives
  // its own exit status, and before RunDaemon, so a check starts no port and no server.
  if (check_only) {
    std::printf("%s: %zu port(s), configuration good\n", config_path.empty() ? "(no file)" : config_path.c_str(),
                config.ports.size());
    return vortcomd::kExitOk;
  }
  vortcomd::DaemonOptions options;
  // Stays empty when the option was not given.
  options.runtime_dir = runtime_dir;
  options.self_check = self_check;
  return vortcomd::RunDaemon(config, options);
}
