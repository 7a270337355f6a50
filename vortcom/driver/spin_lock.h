// The driver's spin locks (ControlLock, BufferLock) held for a scope.  Acquiring raises to
// DISPATCH_LEVEL; the guard gives the lock back, at the IRQL it was taken from, when it goes out of
// scope, or earlier with Release() (a routine that must call out with no spin lock held).  Locks
// nest in the driver's order, ControlLock before BufferLock, released in the reverse order.
#pragma once

#include "kernel/wdf.h"

class SpinLockGuard {
 public:
  explicit SpinLockGuard(PKSPIN_LOCK lock) : lock_(lock) { old_irql_ = KeAcquireSpinLockRaiseToDpc(lock_); }
  ~SpinLockGuard() { Release(); }
  // Gives the lock back now; the guard then holds nothing.
  void Release() {
    if (lock_ != nullptr) {
      KeReleaseSpinLock(lock_, old_irql_);
      lock_ = nullptr;
    }
  }
  SpinLockGuard(const SpinLockGuard&) = delete;
  SpinLockGuard& operator=(const SpinLockGuard&) = delete;

 private:
  PKSPIN_LOCK lock_;
  KIRQL old_irql_ = PASSIVE_LEVEL;
};
