// The simulated machine and its lifetime.
#include "platform/system.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "kernel/nt.h"
#include "platform/faults.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/verifier.h"
#include "platform/wmi.h"

namespace platform {
namespace {
std::atomic<System*> g_current{nullptr};
}

System::System(SystemConfig config) : config_(config) {
  System* expected = nullptr;
  if (!g_current.compare_exchange_strong(expected, this)) {
    std::fprintf(stderr,
                 "platform: a second System was created while one exists; only one may exist at a time\n");
    std::fflush(stderr);
    std::abort();
  }
  faults_ = std::make_unique<FaultInjector>();
  verifier_ = std::make_unique<Verifier>();
  if (config_.executor == ExecutorKind::kSimulation) {
    auto sim = std::make_unique<SimExecutor>(config_.sim);
    sim_ = sim.get();
    executor_ = std::move(sim);
  } else {
    executor_ = std::make_unique<RealTimeExecutor>(config_.real_time);
  }
  pool_ = std::make_unique<PoolTracker>();
  registry_ = std::make_unique<Registry>();
  configuration_ = std::make_unique<CONFIGURATION_INFORMATION>();
  *configuration_ = CONFIGURATION_INFORMATION{};
  configuration_->SerialCount = config_.serial_count;
  wmi_ = std::make_unique<Wmi>();
  io_ = MakeIoManager(*this);
  pnp_ = MakePnpManager(*this);
}

System::~System() {
  if (pnp_) pnp_->Shutdown();
  // Work still running on the real-time executor's threads (a DPC returning, a completion being
  // delivered) may reach the I/O manager or the executor itself: let it finish while both exist.
  if (auto* real_time = dynamic_cast<RealTimeExecutor*>(executor_.get())) real_time->Drain();
  pnp_.reset();
  io_.reset();
  wmi_.reset();
  pool_->ReportAllLeaks("system shutdown");
  // The executor is destroyed while executor() still answers with it, since what it runs while it
  // drains and joins its threads may ask for it.
  executor_.get_deleter()(executor_.get());
  executor_.release();
  sim_ = nullptr;
  configuration_.reset();
  registry_.reset();
  pool_.reset();
  g_current.store(nullptr);
}

System& System::Current() {
  System* s = g_current.load();
  if (s == nullptr) {
    std::fprintf(stderr, "platform: no System exists; create a platform::System first\n");
    std::fflush(stderr);
    std::abort();
  }
  return *s;
}

System* System::CurrentOrNull() {
  return g_current.load();
}

}  // namespace platform
