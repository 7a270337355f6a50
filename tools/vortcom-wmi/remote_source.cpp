// The management blocks over the daemon's control socket.
#include "vortcom-wmi/remote_source.h"

#include "host/control_protocol.h"

namespace vortcom_wmi {

// Fetches the daemon's whole block list and keeps the instances of the block with this GUID. A
// GUID the daemon does not list gives success with no names, so callers see an absent block as
// empty, not as an error.
NTSTATUS RemoteSource::InstanceNames(const GUID& guid, std::vector<std::string>* names) {
  names->clear();
  std::vector<host::RemoteWmiBlock> blocks;
  const NTSTATUS status = client_.WmiBlocks(&blocks);
  if (!NT_SUCCESS(status)) return status;
  for (const host::RemoteWmiBlock& block : blocks)
    if (block.guid == guid) *names = block.instances;
  return STATUS_SUCCESS;
}

platform::WmiResult RemoteSource::Query(const GUID& guid, ULONG instance_index, ULONG buffer_size) {
  return client_.WmiQuery(guid, instance_index, buffer_size);
}

int Run(const Options& options, std::FILE* out, std::FILE* err) {
  const std::string path =
      options.socket.empty() ? host::control::DefaultControlSocketPath() : options.socket;
  std::string error;
  std::unique_ptr<host::ControlClient> client = host::ControlClient::Connect(path, &error);
  if (!client) {
    std::fprintf(err, "vortcom-wmi: cannot reach the daemon at %s: %s\n", path.c_str(), error.c_str());
    return kExitNoDaemon;
  }
  // The source holds a reference to the client, so the client must outlive it; here both last
  // until RunWithSource returns.
  RemoteSource source(*client);
  return RunWithSource(options, source, out, err);
}

}  // namespace vortcom_wmi
