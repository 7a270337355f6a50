// The receive holds, changed from contexts that share no lock (byte storage, the read start, read
// completion, purge, the I/O controls): every change of RXHolding is one compare-exchange, so of
// two parties lifting the same hold only one sees it lifted.  Private to the modem subsystem.
#pragma once

#include "driver/device_extension.h"

// RXHolding |= bits; returns the bits that were clear before (this caller set them).
inline ULONG SerialSetRxHold(PSERIAL_DEVICE_EXTENSION extension, ULONG bits) {
  auto* word = reinterpret_cast<LONG volatile*>(&extension->RXHolding);
  for (;;) {
    const LONG old = InterlockedCompareExchange(word, 0, 0);
    if (InterlockedCompareExchange(word, (LONG)((ULONG)old | bits), old) == old) return bits & ~(ULONG)old;
  }
}

// RXHolding &= ~bits; returns the bits that were set before (this caller lifted them).
inline ULONG SerialClearRxHold(PSERIAL_DEVICE_EXTENSION extension, ULONG bits) {
  auto* word = reinterpret_cast<LONG volatile*>(&extension->RXHolding);
  for (;;) {
    const LONG old = InterlockedCompareExchange(word, 0, 0);
    if (InterlockedCompareExchange(word, (LONG)((ULONG)old & ~bits), old) == old) return bits & (ULONG)old;
  }
}

inline ULONG SerialRxHolding(PSERIAL_DEVICE_EXTENSION extension) {
  return (ULONG)InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&extension->RXHolding), 0, 0);
}
