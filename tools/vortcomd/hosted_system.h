// The system the daemon hosts: a platform::System on the real-time executor with the driver
// loaded, and one device per configured port, each a simulated chip with its far end plugged in.
//
// Start loads the driver (the service key's "ExtBaudrate" written first when configured) and
// plugs the ports in order, each with its hardware-key values, learning the name the driver gave
// it.  Stop removes every device and unloads the driver; every handle must be closed by then.
// The verifier's reports are logged as errors when they happen and counted; a clean run ends with
// none (violations() after the System is gone, leak checks included).
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "chipsim/chip.h"
#include "host/serial_port.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "vortcomd/config.h"
#include "vortcomd/far_ends.h"
#include "vortcomd/frontend.h"

namespace vortcomd {

struct HostedPort {
  size_t index = 0;          // in the configuration
  std::string name;          // as the driver published it ("COM3"); the device name when it has none
  std::string device;        // "\Device\QuillarkSerial0"
  std::string instance;      // the devnode's instance ID
  int generation = 2;
  platform::DevNode* node = nullptr;
  std::shared_ptr<chipsim::Chip> chip;
  FarEndConfig::Kind far_end_kind = FarEndConfig::Kind::kLoopback;
  std::unique_ptr<FarEndLink> far_end;
};

class HostedSystem {
 public:
  // `runtime_dir` is where PTY far ends put their links.
  HostedSystem(const DaemonConfig& config, asio::io_context& io, std::string runtime_dir);
  ~HostedSystem();  // Stop() when still running
  HostedSystem(const HostedSystem&) = delete;
  HostedSystem& operator=(const HostedSystem&) = delete;

  // False with a message when the driver does not load or a port does not start; what was set up
  // is taken down again.
  bool Start(std::string* error);
  // Removes the devices, unloads the driver and ends the System.  The verifier's reports over the
  // whole run.
  size_t Stop();

  platform::System& system() { return *system_; }
  std::vector<HostedPort>& ports() { return ports_; }
  // A port by name (without regard to case), or null.
  HostedPort* Find(const std::string& name);
  // What a frontend gets for port `index`.
  PortAccess Access(size_t index);

  // Verifier reports so far (errors logged as they came).
  size_t violations() const { return violations_->load(); }

 private:
  DaemonConfig config_;
  asio::io_context& io_;
  std::string runtime_dir_;
  std::unique_ptr<platform::System> system_;
  std::vector<HostedPort> ports_;
  std::shared_ptr<std::atomic<size_t>> violations_ = std::make_shared<std::atomic<size_t>>(0);
  bool started_ = false;
};

std::u16string Widen(const std::string& text);
std::string Narrow(const std::u16string& text);

}  // namespace vortcomd
