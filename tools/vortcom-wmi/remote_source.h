// The management blocks of the ports a running daemon hosts, reached over its control socket.
#pragma once

#include <memory>
#include <string>

#include "host/control_client.h"
#include "vortcom-wmi/report.h"

namespace vortcom_wmi {

class RemoteSource : public BlockSource {
 public:
  explicit RemoteSource(host::ControlClient& client) : client_(client) {}
  NTSTATUS InstanceNames(const GUID& guid, std::vector<std::string>* names) override;
  platform::WmiResult Query(const GUID& guid, ULONG instance_index, ULONG buffer_size) override;

 private:
  host::ControlClient& client_;
};

// Connects to the daemon (options.socket, or its usual place), collects and prints.  The exit
// status; kExitNoDaemon when the daemon cannot be reached.
int Run(const Options& options, std::FILE* out, std::FILE* err);

}  // namespace vortcom_wmi
