// Pool allocation with tags, attribution, failure injection and leak reports.
#include "platform/pool.h"

#include "kernel/nt.h"

#include <algorithm>
#include <cstdlib>
#include <map>

#include "platform/faults.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform {
namespace {

// Hands out pool memory from malloc and keeps a record of each block until it is freed, so bad
// frees and leaks can be reported by tag. The Ex* functions at the end forward to the current
// System's tracker, whose records and failure settings are guarded by one mutex.
// ScopedPoolAttribution sets this per-thread owner, Allocate stamps it on new blocks, and
// ReportLeaksOfDevice later selects by it.
thread_local const void* t_attribution = nullptr;

std::string Hex(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", p);
  return buffer;
}

}  // namespace

std::string TagToString(ULONG tag) {
  std::string s;
  // Takes the low byte first, so 0x64636261 reads "abcd"; unprintable bytes become '.', which
  // makes a zero tag "....".
  for (int i = 0; i < 4; ++i) {
    char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
    s += (c >= 0x20 && c < 0x7F) ? c : '.';
  }
  return s;
}

PoolTracker::PoolTracker() = default;

PoolTracker::~PoolTracker() {
  // Leak reports leave the memory alone, so blocks still recorded are released here.
  for (auto& [address, entry] : blocks_) std::free(const_cast<void*>(address));
}

void* PoolTracker::Allocate(POOL_TYPE type, size_t bytes, ULONG tag) {
  if (!NT_SUCCESS(InjectedFailure(FaultKind::kPoolAllocate))) return nullptr;
  std::lock_guard<std::mutex> guard(mutex_);
  // The count is used up only by requests that got past the injected failure above, and before
  // tags are looked at.
  if (fail_next_ > 0) {
    --fail_next_;
    return nullptr;
  }
  if (std::find(fail_tags_.begin(), fail_tags_.end(), tag) != fail_tags_.end()) return nullptr;
  // malloc(0) may return null, which would look like a failure; the record still keeps the
  // requested size of 0.
  void* p = std::malloc(bytes == 0 ? 1 : bytes);
  if (p == nullptr) return nullptr;
  Entry entry;
  entry.block = PoolBlock{p, bytes, tag, type, t_attribution, next_serial_++};
  blocks_.emplace(p, entry);
  return p;
}

// A zero tag matches any block. On a mismatch the block stays allocated and recorded, so it can
// still be freed with the right tag or show up as a leak.
void PoolTracker::Free(void* block, ULONG tag, const char* caller) {
  std::string problem;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = blocks_.find(block);
    if (it == blocks_.end()) {
      problem = std::string(caller) + ": " + Hex(block) +
                " is not an allocated pool block (freed twice, or never allocated)";
    } else if (tag != 0 && tag != it->second.block.tag) {
      problem = std::string(caller) + ": block " + Hex(block) + " has tag '" +
                TagToString(it->second.block.tag) + "', freed with tag '" + TagToString(tag) + "'";
    } else {
      blocks_.erase(it);
      std::free(block);
      return;
    }
  }
  // Reported after the guard's scope ends, because std::mutex is not recursive and a report
  // handler that called back into the tracker would block.
  VerifierFail("pool-bad-free", problem);
}

void PoolTracker::FailNext(size_t count) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Replaces any count still pending instead of adding to it.
  fail_next_ = count;
}

void PoolTracker::FailTag(ULONG tag) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Stays in force for each later allocation with this tag until ClearFailures.
  fail_tags_.push_back(tag);
}

void PoolTracker::ClearFailures() {
  std::lock_guard<std::mutex> guard(mutex_);
  fail_next_ = 0;
  fail_tags_.clear();
}

std::vector<PoolBlock> PoolTracker::Outstanding() const {
  std::vector<PoolBlock> out;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto& [address, entry] : blocks_) out.push_back(entry.block);
  }
  // Serials rise with each allocation, so this gives the order in which the blocks were allocated.
  std::sort(out.begin(), out.end(),
            [](const PoolBlock& a, const PoolBlock& b) { return a.serial < b.serial; });
  return out;
}

size_t PoolTracker::OutstandingCount() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return blocks_.size();
}

size_t PoolTracker::OutstandingCount(ULONG tag) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const auto& [address, entry] : blocks_)
    if (entry.block.tag == tag) ++n;
  return n;
}

size_t PoolTracker::OutstandingBytes() const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const auto& [address, entry] : blocks_) n += entry.block.bytes;
  return n;
}

bool PoolTracker::IsAllocated(const void* block) const {
  std::lock_guard<std::mutex> guard(mutex_);
  return blocks_.count(block) != 0;
}

// The result points into the tracker's own entry, so it must not be used once that block has been
// freed.
const PoolBlock* PoolTracker::Find(const void* block) const {
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = blocks_.find(block);
  return it == blocks_.end() ? nullptr : &it->second.block;
}

size_t PoolTracker::ReportLeaksOfDevice(const void* device, const std::string& when) {
  return ReportLeaks([device](const PoolBlock& b) { return b.owner == device; }, when);
}

size_t PoolTracker::ReportAllLeaks(const std::string& when) {
  return ReportLeaks([](const PoolBlock&) { return true; }, when);
}

size_t PoolTracker::ReportLeaks(const std::function<bool(const PoolBlock&)>& select,
                                const std::string& when) {
  struct Sum {
    size_t count = 0;
    size_t bytes = 0;
  };
  std::map<ULONG, Sum> by_tag;
  size_t total = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [address, entry] : blocks_) {
      // A block is reported once: a later call counts only leaks not yet marked, so a device
      // report followed by ReportAllLeaks does not repeat them.
      if (entry.reported || !select(entry.block)) continue;
      entry.reported = true;
      Sum& s = by_tag[entry.block.tag];
      ++s.count;
      s.bytes += entry.block.bytes;
      ++total;
    }
  }
  // Gives one failure per tag: leaked blocks of 16 and 32 bytes sharing a tag become "2 block(s),
  // 48 bytes", and the return value is 2.
  for (const auto& [tag, sum] : by_tag)
    VerifierFail("pool-leak", when + ": " + std::to_string(sum.count) + " block(s), " +
                                  std::to_string(sum.bytes) + " bytes, with tag '" + TagToString(tag) +
                                  "' still allocated");
  return total;
}

// Saving the previous owner lets scopes nest; they must end in reverse order on the thread that
// opened them.
ScopedPoolAttribution::ScopedPoolAttribution(const void* device) : previous_(t_attribution) {
  t_attribution = device;
}
ScopedPoolAttribution::~ScopedPoolAttribution() {
  t_attribution = previous_;
}
const void* ScopedPoolAttribution::Current() {
  return t_attribution;
}

}  // namespace platform

using platform::System;

PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag) {
  return System::Current().pool().Allocate(pool_type, bytes, tag);
}

PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag) {
  void* p = System::Current().pool().Allocate(pool_type, bytes, tag);
  // Unlike ExAllocatePoolWithTag, failure arrives here as an exception, so a caller that gets a
  // return value has a block.
  if (p == nullptr) throw KERNEL_EXCEPTION{STATUS_INSUFFICIENT_RESOURCES};
  return p;
}

VOID ExFreePoolWithTag(PVOID block, ULONG tag) {
  System::Current().pool().Free(block, tag, "ExFreePoolWithTag");
}
