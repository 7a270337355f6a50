// Kernel pool accounting: every ExAllocatePool* block is tracked with its tag, size, pool type and
// the device it is attributed to, so that the verifier can report leaks by tag at device removal
// and at driver unload, and so that tests can make allocations fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "nt/types.h"

namespace platform {

// Tag of the blocks the platform allocates on the driver's behalf (counted strings returned by
// RtlUnicodeStringToAnsiString and RtlQueryRegistryValues); bytes "VpSt".
inline constexpr ULONG kPlatformStringTag = 0x74537056;

// "ABCD" for the tag whose bytes in memory are 'A' 'B' 'C' 'D'; non-printable bytes as '.'.
std::string TagToString(ULONG tag);

struct PoolBlock {
  void* address = nullptr;
  size_t bytes = 0;
  ULONG tag = 0;
  POOL_TYPE type = NonPagedPool;
  const void* owner = nullptr;  // the device the allocation is attributed to, or null
  uint64_t serial = 0;          // order of allocation
};

class PoolTracker {
 public:
  PoolTracker();
  ~PoolTracker();  // frees whatever is still outstanding (after the System reported it)
  PoolTracker(const PoolTracker&) = delete;
  PoolTracker& operator=(const PoolTracker&) = delete;

  // Null when the allocation fails (real exhaustion or an injected failure).
  void* Allocate(POOL_TYPE type, size_t bytes, ULONG tag);
  // Tag 0 frees whatever tag the block carries.  An unknown block, a block freed twice or a
  // non-zero tag that does not match are verifier violations ("pool-bad-free"); the block is then
  // left alone.
  void Free(void* block, ULONG tag, const char* caller);

  // Failure injection: the next `count` allocations fail; every allocation with `tag` fails
  // (until cleared); ClearFailures() undoes both.
  void FailNext(size_t count);
  void FailTag(ULONG tag);
  void ClearFailures();

  // Outstanding blocks, oldest first; optionally only those of one tag or one owner.
  std::vector<PoolBlock> Outstanding() const;
  size_t OutstandingCount() const;
  size_t OutstandingCount(ULONG tag) const;
  size_t OutstandingBytes() const;
  bool IsAllocated(const void* block) const;
  const PoolBlock* Find(const void* block) const;  // valid until the block is freed

  // Leak reports ("pool-leak", one violation per tag: count, bytes, when).  Each block is reported
  // at most once; the blocks stay allocated (the driver may still free them later).  Return the
  // number of blocks reported.
  //  - at device removal: the blocks attributed to `device`;
  //  - at driver unload and system shutdown: every block not yet reported.
  size_t ReportLeaksOfDevice(const void* device, const std::string& when);
  size_t ReportAllLeaks(const std::string& when);

 private:
  size_t ReportLeaks(const std::function<bool(const PoolBlock&)>& select, const std::string& when);

  struct Entry {
    PoolBlock block;
    bool reported = false;
  };
  mutable std::mutex mutex_;
  std::unordered_map<const void*, Entry> blocks_;
  uint64_t next_serial_ = 1;
  size_t fail_next_ = 0;
  std::vector<ULONG> fail_tags_;
};

// The device that pool allocations on this thread are attributed to, for the lifetime of the scope.
// The framework sets it around every driver callback of a device (the device's fx::Object*); the
// platform's own timer and DPC dispatch sets it too.  Scopes nest.
class ScopedPoolAttribution {
 public:
  explicit ScopedPoolAttribution(const void* device);
  ~ScopedPoolAttribution();
  ScopedPoolAttribution(const ScopedPoolAttribution&) = delete;
  ScopedPoolAttribution& operator=(const ScopedPoolAttribution&) = delete;

  static const void* Current();

 private:
  const void* previous_;
};

}  // namespace platform
