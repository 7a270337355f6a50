// The simulated machine: one executor, the kernel's state (registry, pool, configuration counts,
// WDM version, system size), the verifier, the I/O manager, the PnP/power manager and the
// management (WMI) side.  Exactly one System exists at a time in a process; the kernel and
// framework entry points the driver calls find it through System::Current().
#pragma once

#include <cstdint>
#include <memory>

#include "platform/executor.h"

struct _CONFIGURATION_INFORMATION;

namespace platform {

class Verifier;
class FaultInjector;
class PoolTracker;
class Registry;
class IoManager;
class PnpManager;
class Wmi;

struct SystemConfig {
  ExecutorKind executor = ExecutorKind::kSimulation;
  SimOptions sim;
  RealTimeOptions real_time;
  // WDM version the platform reports to IoIsWdmVersionAvailable (1.30 by default, so drivers take
  // their framework file-object path; 1.20 makes them take their WDM pre-processing path).
  uint8_t wdm_major = 1;
  uint8_t wdm_minor = 0x30;
  // MmQuerySystemSize: 0 small, 1 medium, 2 large; any other value is returned as it stands, so
  // that a driver's answer to an unknown class can be tested.
  int system_size = 1;
  // Initial value of the system's serial-port count.
  uint32_t serial_count = 0;
};

// KeQuerySystemTime of virtual time 0: 2026-01-01 00:00 in 100-ns units since 1601.
inline constexpr int64_t kSystemTimeEpoch = 134116992000000000LL;

class System {
 public:
  explicit System(SystemConfig config = {});
  ~System();  // removes every device, unloads every driver, then reports leaks
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  // The system the calling code runs in; aborts with a message when none exists.
  static System& Current();
  static System* CurrentOrNull();

  SystemConfig& config() { return config_; }
  Executor& executor() { return *executor_; }
  // The simulation executor, or null in real time.
  SimExecutor* sim() { return sim_; }

  Verifier& verifier() { return *verifier_; }
  // Failure injection for the framework and kernel operations (platform/faults.h).
  FaultInjector& faults() { return *faults_; }
  PoolTracker& pool() { return *pool_; }
  Registry& registry() { return *registry_; }
  IoManager& io() { return *io_; }
  PnpManager& pnp() { return *pnp_; }
  // The management (WMI) side: the data blocks this system's devices registered.
  Wmi& wmi() { return *wmi_; }
  IoManager* io_or_null() { return io_.get(); }
  PnpManager* pnp_or_null() { return pnp_.get(); }
  _CONFIGURATION_INFORMATION& configuration_information() { return *configuration_; }

 private:
  SystemConfig config_;
  std::unique_ptr<FaultInjector> faults_;  // first made, last gone: every operation may reach it
  std::unique_ptr<Verifier> verifier_;
  std::unique_ptr<Executor> executor_;
  SimExecutor* sim_ = nullptr;
  std::unique_ptr<PoolTracker> pool_;
  std::unique_ptr<Registry> registry_;
  std::unique_ptr<_CONFIGURATION_INFORMATION> configuration_;
  std::unique_ptr<Wmi> wmi_;
  std::unique_ptr<IoManager> io_;
  std::unique_ptr<PnpManager> pnp_;
};

// The I/O manager and PnP manager of a system (defined with them).
std::unique_ptr<IoManager> MakeIoManager(System& system);
std::unique_ptr<PnpManager> MakePnpManager(System& system);

}  // namespace platform
