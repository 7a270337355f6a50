// The management tool's parts: the five standard serial blocks of each port, read from a source of
// management blocks (the daemon's control socket, or a system in this process), decoded, and
// printed as a table for people or as JSON for scripts.
#pragma once

#include <array>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "nt/types.h"
#include "platform/wmi.h"
#include "serial/serial_defs.h"

namespace vortcom_wmi {

// Exit statuses of the tool.
constexpr int kExitOk = 0;        // every block of every port shown
constexpr int kExitFailed = 1;    // a block could not be read (the others are shown)
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitNoPort = 3;    // no port, or not the one asked for
constexpr int kExitNoDaemon = 4;  // the daemon cannot be reached

// Where the blocks come from.
class BlockSource {
 public:
  virtual ~BlockSource() = default;
  // The names of the instances of `guid`, in index order (empty when none is registered).
  virtual NTSTATUS InstanceNames(const GUID& guid, std::vector<std::string>* names) = 0;
  virtual platform::WmiResult Query(const GUID& guid, ULONG instance_index, ULONG buffer_size) = 0;
};

// The blocks of a system in this process.
class LocalSource : public BlockSource {
 public:
  explicit LocalSource(platform::Wmi& wmi) : wmi_(wmi) {}
  NTSTATUS InstanceNames(const GUID& guid, std::vector<std::string>* names) override;
  platform::WmiResult Query(const GUID& guid, ULONG instance_index, ULONG buffer_size) override;

 private:
  platform::Wmi& wmi_;
};

// The five blocks, in the order the driver registers them.
enum class Block { kPortName, kCommInfo, kHardware, kPerformance, kProperties };
inline constexpr size_t kBlockCount = 5;
struct BlockKind {
  Block block;
  const char* key;    // in JSON
  const char* title;  // in the table
  GUID guid;
  ULONG size;  // the block's size (the port name's: at most)
};
extern const std::array<BlockKind, kBlockCount> kBlockKinds;

// A block as read: its status and bytes; decoded when it was read whole.
struct BlockRead {
  NTSTATUS status = STATUS_WMI_INSTANCE_NOT_FOUND;
  std::vector<uint8_t> data;
};

struct PortReport {
  std::string instance;  // the port-name instance's name (the devnode's instance ID and "_0")
  std::array<BlockRead, kBlockCount> reads;
  // Decoded; empty when its block was not read or is not well formed.
  std::optional<std::string> port_name;
  std::optional<SERIAL_WMI_COMM_DATA> comm;
  std::optional<SERIAL_WMI_HW_DATA> hardware;
  std::optional<SERIAL_WMI_PERF_DATA> performance;
  std::optional<SERIAL_WMI_COMM_PROPERTIES> properties;
  // Why a read block could not be decoded.
  std::array<std::string, kBlockCount> decode_errors;

  // The name to show: the port name, or the instance's when the name could not be read.
  std::string Label() const { return port_name.value_or(instance); }
  // Every block read and decoded.
  bool Complete() const;
};

// The port-name block's text: u16 length in bytes, then UTF-16LE characters; false with a reason
// when the bytes are not that.
bool DecodePortName(const std::vector<uint8_t>& data, std::string* name, std::string* error);

// Reads the five blocks of every port (instances of the port-name block), or of the one whose name
// or instance name is `only`; the blocks of one port are matched by instance name.
NTSTATUS CollectReports(BlockSource& source, const std::string& only, std::vector<PortReport>* reports);

// A table, one column per port; fields of a block that could not be read show its status.
void PrintTable(const std::vector<PortReport>& reports, std::FILE* out);
// {"ports":[{"instance":...,"name":...,"port_name":{...},"comm_info":{...},...}]}; a block that
// could not be read is {"status":"STATUS_..."}.
std::string ReportsJson(const std::vector<PortReport>& reports);

struct Options {
  std::string socket;  // empty: the daemon's usual place
  std::string port;    // empty: every port
  bool json = false;
};

// Collects and prints; errors go to `err`.  The exit status.
int RunWithSource(const Options& options, BlockSource& source, std::FILE* out, std::FILE* err);

}  // namespace vortcom_wmi
