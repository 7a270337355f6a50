// The utility's way to its port: the daemon's control socket, then the port by name.
#include <cstdio>

#include "host/control_client.h"
#include "host/control_protocol.h"
#include "vortcom-util/commands.h"
#include "vortcomd/text.h"

namespace vortcom_util {

// Two failures end in kExitNoPort before any port is touched: no connection to the daemon, and no
// port to pick when none was named. Once a port is open, the result is whatever RunOnPort returns.
int Run(const Options& options) {
  const std::string socket = options.socket.empty() ? host::control::DefaultControlSocketPath() : options.socket;
  std::string error;
  auto client = host::ControlClient::Connect(socket, &error);
  if (client == nullptr) {
    std::fprintf(stderr, "vortcom-util: no daemon at %s: %s (is vortcomd running?)\n", socket.c_str(), error.c_str());
    return kExitNoPort;
  }
  std::string name = options.port;
  if (name.empty()) {
    std::vector<host::RemotePort> ports;
    const NTSTATUS listed = client->ListPorts(&ports);
    if (!NT_SUCCESS(listed) || ports.empty()) {
      std::fprintf(stderr, "vortcom-util: the daemon at %s hosts no port\n", socket.c_str());
      return kExitNoPort;
    }
    // With no --port, the first listed port is taken. A port without a name is addressed by its
    // device string instead, so OpenPort still gets something to look up.
    name = ports.front().name.empty() ? ports.front().device : ports.front().name;
  }
  host::SerialPort port;
  const NTSTATUS opened = client->OpenPort(name, &port);
  // This test must come before the general one, since STATUS_ACCESS_DENIED also fails NT_SUCCESS
  // and would lose its specific advice.
  if (opened == STATUS_ACCESS_DENIED) {
    std::fprintf(stderr, "vortcom-util: %s is in use by another program (the port is exclusive); close it there first\n",
                 name.c_str());
    return kExitFailed;
  }
  if (!NT_SUCCESS(opened)) {
    std::fprintf(stderr, "vortcom-util: cannot open %s: %s\n", name.c_str(), vortcomd::StatusText(opened).c_str());
    // An unknown name counts as "no such port" (3); other open failures count as a refusal (1).
    return opened == STATUS_OBJECT_NAME_NOT_FOUND ? kExitNoPort : kExitFailed;
  }
  const int exit = RunOnPort(options, port, stdout, stderr);
  port.Close();
  return exit;
}

}  // namespace vortcom_util
