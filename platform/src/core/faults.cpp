/*
 * Decides, for an operation that asks, whether it should fail on purpose, and counts both the
 * calls and the failures handed out. InjectedFailure is the way in: it finds the current System
 * and passes the kind to that system's injector, whose OnCall picks the status. FailNth and
 * FailAll raise a flag that OnCall reads first, so with nothing armed a call costs one counter
 * increment and no lock. The mutex guards the armed failures and the injected counts, while the
 * call counters are atomics.
 */
#include "platform/faults.h"

#include "platform/system.h"

namespace platform {

const char* ToString(FaultKind kind) {
  switch (kind) {
    case FaultKind::kDriverCreate:
      return "driver-create";
    case FaultKind::kDeviceCreate:
      return "device-create";
    case FaultKind::kQueueCreate:
      return "queue-create";
    case FaultKind::kTimerCreate:
      return "timer-create";
    case FaultKind::kDpcCreate:
      return "dpc-create";
    case FaultKind::kMemoryCreate:
      return "memory-create";
    case FaultKind::kStringCreate:
      return "string-create";
    case FaultKind::kRequestCreate:
      return "request-create";
    case FaultKind::kWmiInstanceCreate:
      return "wmi-instance-create";
    case FaultKind::kWmiRegister:
      return "wmi-register";
    case FaultKind::kUsbDeviceCreate:
      return "usb-device-create";
    case FaultKind::kUsbSelectConfig:
      return "usb-select-config";
    case FaultKind::kContinuousReader:
      return "continuous-reader";
    case FaultKind::kIoTargetStart:
      return "io-target-start";
    case FaultKind::kRegistryKeyOpen:
      return "registry-key-open";
    case FaultKind::kRegistryValueWrite:
      return "registry-value-write";
    case FaultKind::kDeviceInterfaceCreate:
      return "device-interface-create";
    case FaultKind::kSymbolicLinkCreate:
      return "symbolic-link-create";
    case FaultKind::kPowerReference:
      return "power-reference";
    case FaultKind::kPoolAllocate:
      return "pool-allocate";
    case FaultKind::kCount:
      break;
  }
  return "?";
}

// Counting starts at the moment of arming. With n = 3 the entry stores remaining = 2, so two calls
// of the kind pass and bring it to 0, and the third one fails.
void FaultInjector::FailNth(FaultKind kind, uint64_t n, NTSTATUS status) {
  if (kind == FaultKind::kCount || n == 0) return;
  std::lock_guard lock(mutex_);
  armed_.push_back({kind, n - 1, status});
  UpdateActiveLocked();
}

void FaultInjector::FailAll(FaultKind kind, NTSTATUS status) {
  if (kind == FaultKind::kCount) return;
  std::lock_guard lock(mutex_);
  fail_all_[static_cast<size_t>(kind)] = true;
  fail_all_status_[static_cast<size_t>(kind)] = status;
  UpdateActiveLocked();
}

// The caller must hold mutex_. This has to follow each change to armed_ or fail_all_, or OnCall
// would miss a new failure on its lock-free path.
void FaultInjector::UpdateActiveLocked() {
  bool any = !armed_.empty();
  for (bool all : fail_all_) any = any || all;
  active_.store(any);
}

void FaultInjector::Clear() {
  std::lock_guard lock(mutex_);
  armed_.clear();
  fail_all_ = {};
  UpdateActiveLocked();
}

// Reports only failures still waiting from FailNth; a FailAll setting does not show here.
bool FaultInjector::Armed() const {
  std::lock_guard lock(mutex_);
  return !armed_.empty();
}

uint64_t FaultInjector::Calls(FaultKind kind) const {
  return kind == FaultKind::kCount ? 0 : calls_[static_cast<size_t>(kind)].load();
}

// Each counter is read on its own without the lock, so the result is not one snapshot if calls run
// meanwhile.
FaultInjector::Counts FaultInjector::AllCalls() const {
  Counts counts{};
  for (size_t k = 0; k < kFaultKindCount; ++k) counts[k] = calls_[k].load();
  return counts;
}

uint64_t FaultInjector::Injected(FaultKind kind) const {
  std::lock_guard lock(mutex_);
  return kind == FaultKind::kCount ? 0 : injected_[static_cast<size_t>(kind)];
}

uint64_t FaultInjector::InjectedTotal() const {
  std::lock_guard lock(mutex_);
  uint64_t total = 0;
  for (uint64_t n : injected_) total += n;
  return total;
}

void FaultInjector::ResetCounts() {
  std::lock_guard lock(mutex_);
  for (auto& calls : calls_) calls.store(0);
  injected_ = {};
}

NTSTATUS FaultInjector::OnCall(FaultKind kind) {
  if (kind == FaultKind::kCount) return STATUS_SUCCESS;
  const size_t k = static_cast<size_t>(kind);
  if (!active_.load()) {
    calls_[k].fetch_add(1, std::memory_order_relaxed);
    return STATUS_SUCCESS;
  }
  std::lock_guard lock(mutex_);
  calls_[k].fetch_add(1, std::memory_order_relaxed);
  NTSTATUS status = STATUS_SUCCESS;
  // A failing FailAll status takes precedence. Armed entries still count down and are spent on
  // this call, but their status is then dropped.
  if (fail_all_[k]) status = fail_all_status_[k];
  // Every armed failure of the kind counts this call; those due on it are spent, the first fires.
  for (auto it = armed_.begin(); it != armed_.end();) {
    if (it->kind != kind) {
      ++it;
    } else if (it->remaining != 0) {
      --it->remaining;
      ++it;
    } else {
      if (NT_SUCCESS(status)) status = it->status;
      it = armed_.erase(it);
    }
  }
  if (!NT_SUCCESS(status)) ++injected_[k];
  // Spending the last armed entry lowers the flag again, which returns later calls to the
  // lock-free path.
  UpdateActiveLocked();
  return status;
}

NTSTATUS InjectedFailure(FaultKind kind) {
  System* system = System::CurrentOrNull();
  return system != nullptr ? system->faults().OnCall(kind) : STATUS_SUCCESS;
}

}  // namespace platform
