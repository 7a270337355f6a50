// Failure injection for the framework and kernel operations that can fail for want of resources:
// object creation, I/O target start, registry key opens and value writes, device interfaces,
// symbolic links, power references, management registration and pool allocation.  Each hooked operation
// counts its calls per kind, so that a test can count the calls a path makes on a clean run and then fail
// each of them in turn ("fail the n-th call of this kind with this status").  A failed call
// returns the injected status having created, registered or allocated nothing.
//
// The System owns one injector (System::faults()); the operations reach it through
// InjectedFailure().  Thread-safe.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nt/types.h"

namespace platform {

enum class FaultKind : int {
  kDriverCreate,           // WdfDriverCreate
  kDeviceCreate,           // WdfDeviceCreate
  kQueueCreate,            // WdfIoQueueCreate
  kTimerCreate,            // WdfTimerCreate
  kDpcCreate,              // WdfDpcCreate
  kMemoryCreate,           // WdfMemoryCreate, WdfMemoryCreatePreallocated
  kStringCreate,           // WdfStringCreate
  kRequestCreate,          // WdfRequestCreate
  kWmiInstanceCreate,      // WdfWmiInstanceCreate
  kWmiRegister,            // WdfWmiInstanceCreate of an instance registered at creation
  kUsbDeviceCreate,        // WdfUsbTargetDeviceCreate
  kUsbSelectConfig,        // WdfUsbTargetDeviceSelectConfig (interface and pipe objects)
  kContinuousReader,       // WdfUsbTargetPipeConfigContinuousReader (its requests and buffers)
  kIoTargetStart,          // WdfIoTargetStart
  kRegistryKeyOpen,        // WdfDeviceOpenRegistryKey and the other framework key opens, ZwOpenKey,
                           // RtlQueryRegistryValues
  kRegistryValueWrite,     // WdfRegistryAssign*, RtlWriteRegistryValue
  kDeviceInterfaceCreate,  // WdfDeviceCreateDeviceInterface
  kSymbolicLinkCreate,     // WdfDeviceCreateSymbolicLink
  kPowerReference,         // WdfDeviceStopIdle (the power reference is not taken)
  kPoolAllocate,           // every pool allocation (ExAllocatePool*, framework memory buffers)
  kCount
};
inline constexpr size_t kFaultKindCount = static_cast<size_t>(FaultKind::kCount);
const char* ToString(FaultKind kind);

class FaultInjector {
 public:
  using Counts = std::array<uint64_t, kFaultKindCount>;

  // The n-th call of `kind` from now on (1: the next one) fails with `status`.  Several failures
  // may be armed, of one kind or of several.
  void FailNth(FaultKind kind, uint64_t n, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
  // Every call of `kind` from now on fails with `status`, until Clear().
  void FailAll(FaultKind kind, NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES);
  // Disarms every failure; the counts stay.
  void Clear();
  // True while an armed FailNth has not yet fired.
  bool Armed() const;

  // Calls of each kind since construction or ResetCounts(), failed ones included.
  uint64_t Calls(FaultKind kind) const;
  Counts AllCalls() const;
  // Calls failed by injection.
  uint64_t Injected(FaultKind kind) const;
  uint64_t InjectedTotal() const;
  void ResetCounts();

  // For the hooked operations: counts the call; the status to fail it with, or STATUS_SUCCESS.
  NTSTATUS OnCall(FaultKind kind);

 private:
  struct Pending {
    FaultKind kind;
    uint64_t remaining;  // calls of the kind still to pass; 0 fires on the next one
    NTSTATUS status;
  };
  void UpdateActiveLocked();

  mutable std::mutex mutex_;
  std::vector<Pending> armed_;
  std::array<bool, kFaultKindCount> fail_all_{};
  std::array<NTSTATUS, kFaultKindCount> fail_all_status_{};
  // Whether anything is armed: while nothing is, a call only counts itself, without the mutex.
  std::atomic<bool> active_{false};
  std::array<std::atomic<uint64_t>, kFaultKindCount> calls_{};
  Counts injected_{};
};

// The hook at the top of each failable operation: counts the call with the current system's
// injector and returns the status to fail it with, or STATUS_SUCCESS (always, without a system).
NTSTATUS InjectedFailure(FaultKind kind);

}  // namespace platform

// The same, as one line at the top of an operation returning NTSTATUS: returns the injected
// failure when one is due.  `kind` is a FaultKind enumerator (kQueueCreate, ...).
#define VP_INJECTABLE(kind)                                                                 \
  do {                                                                                      \
    const NTSTATUS vp_injected_ = ::platform::InjectedFailure(::platform::FaultKind::kind); \
    if (!NT_SUCCESS(vp_injected_)) return vp_injected_;                                     \
  } while (0)
