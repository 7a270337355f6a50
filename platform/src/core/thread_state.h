// Per-thread kernel state the rest of the platform uses: the current IRQL, the spin locks a thread
// holds, and the checks that go with them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/nt.h"

namespace platform {

// Reports "blocking-above-passive" through the verifier when the calling thread runs above
// PASSIVE_LEVEL or holds a spin lock.  Every blocking platform operation calls it first; `what`
// names the operation in the report.  Returns true when blocking is allowed.
bool CheckBlockingAllowed(const char* what);

// Number of spin locks the calling thread holds.
size_t SpinLocksHeldByCurrentThread();

// Sets the calling thread's IRQL for the lifetime of the scope (executors use it around the items
// they run).  Restores the previous IRQL on exit.
class ScopedIrql {
 public:
  explicit ScopedIrql(KIRQL irql);
  ~ScopedIrql();
  ScopedIrql(const ScopedIrql&) = delete;
  ScopedIrql& operator=(const ScopedIrql&) = delete;

 private:
  KIRQL previous_;
};

// Checks that an executor item left the thread as it found it: reports "spin-lock-held-on-return"
// when the item returned still holding spin locks it took (and releases the bookkeeping), and
// "irql-not-restored" when it changed the IRQL without restoring it.
class ScopedItemCheck {
 public:
  explicit ScopedItemCheck(const char* what);
  ~ScopedItemCheck();
  ScopedItemCheck(const ScopedItemCheck&) = delete;
  ScopedItemCheck& operator=(const ScopedItemCheck&) = delete;

 private:
  const char* what_;
  size_t held_;
  KIRQL irql_;
};

// A small number naming the calling thread (1 for the first thread that asks, and so on); never 0.
uint32_t CurrentThreadNumber();

}  // namespace platform
