// Requests the I/O manager refuses before the driver sees them: lengths the system's requests
// cannot carry, system buffers that cannot be allocated, flushes without write access, and
// handles that outlive their system.  Whatever the form (synchronous or overlapped), the caller
// gets a status, nothing is allocated or leaked, and the handle goes on working.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cctype>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "fx_sample_driver.h"
#include "platform/pool.h"

namespace sample {
namespace {

using platform::FileHandle;

// 4 GiB + 7 bytes: the length a cut to 32 bits turns into 7.
constexpr uint64_t kHuge = (uint64_t{1} << 32) + 7;

// An address range of kHuge bytes that faults on any access: a request that touched the bytes of
// such a buffer would crash the test, so a refusal proves nothing was copied.
class HugeRange {
 public:
  HugeRange() {
    if constexpr (sizeof(size_t) > 4) {
      void* p = ::mmap(nullptr, static_cast<size_t>(kHuge), PROT_NONE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (p != MAP_FAILED) base_ = static_cast<const uint8_t*>(p);
    }
  }
  ~HugeRange() {
    if (base_ != nullptr) ::munmap(const_cast<uint8_t*>(base_), static_cast<size_t>(kHuge));
  }
  HugeRange(const HugeRange&) = delete;
  HugeRange& operator=(const HugeRange&) = delete;
  bool ok() const { return base_ != nullptr; }
  std::span<const uint8_t> span() const { return {base_, static_cast<size_t>(kHuge)}; }

 private:
  const uint8_t* base_ = nullptr;
};

// Lengths as size_t; only called where size_t holds them.
size_t Len(uint64_t n) {
  return static_cast<size_t>(n);
}

NTSTATUS Sync(platform::IoResult r) {
  return r.status;
}
NTSTATUS Async(const std::shared_ptr<platform::IoOperation>& op) {
  EXPECT_TRUE(op->Done()) << "refused requests complete at once";
  return op->Status();
}

// Test names from the cases' descriptions.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p != '\0'; ++p)
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  return name;
}

template <typename Case>
void PrintCase(const Case& c, std::ostream* os) {
  *os << c.what;
}

struct RefusalCase {
  const char* what;
  ACCESS_MASK access;
  bool fail_system_buffers;  // every system-buffer allocation fails
  bool needs_64_bit_lengths;
  std::function<NTSTATUS(FileHandle&, std::span<const uint8_t> huge)> call;
  NTSTATUS expected;
  bool kernel_caller = false;  // internal controls are for kernel callers
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  PrintCase(c, os);
}

const std::vector<uint8_t> kThree = {1, 2, 3};
constexpr ACCESS_MASK kRw = GENERIC_READ | GENERIC_WRITE;
constexpr ACCESS_MASK kRo = GENERIC_READ;
constexpr size_t kMaxLength = MAXULONG;

const RefusalCase kRefusals[] = {
    // Lengths beyond the 32 bits of the request's length fields.
    {"read 4 GiB + 7", kRw, false, true, [](FileHandle& h, auto) { return Sync(h.Read(Len(kHuge))); },
     STATUS_INVALID_PARAMETER},
    {"overlapped read 4 GiB + 7", kRw, false, true,
     [](FileHandle& h, auto) { return Async(h.ReadAsync(Len(kHuge))); }, STATUS_INVALID_PARAMETER},
    {"overlapped read 4 GiB", kRw, false, true,
     [](FileHandle& h, auto) { return Async(h.ReadAsync(Len(kMaxLength + uint64_t{1}))); },
     STATUS_INVALID_PARAMETER},
    {"write 4 GiB + 7", kRw, false, true, [](FileHandle& h, auto huge) { return Sync(h.Write(huge)); },
     STATUS_INVALID_PARAMETER},
    {"overlapped write 4 GiB + 7", kRw, false, true,
     [](FileHandle& h, auto huge) { return Async(h.WriteAsync(huge)); }, STATUS_INVALID_PARAMETER},
    {"control with 4 GiB + 7 of output", kRw, false, true,
     [](FileHandle& h, auto) { return Sync(h.DeviceIoControl(kEcho, kThree, Len(kHuge))); },
     STATUS_INVALID_PARAMETER},
    {"overlapped control with 4 GiB + 7 of output", kRw, false, true,
     [](FileHandle& h, auto) { return Async(h.DeviceIoControlAsync(kEcho, kThree, Len(kHuge))); },
     STATUS_INVALID_PARAMETER},
    {"control with 4 GiB + 7 of input", kRw, false, true,
     [](FileHandle& h, auto huge) { return Sync(h.DeviceIoControl(kEcho, huge, 3)); },
     STATUS_INVALID_PARAMETER},
    {"overlapped control with 4 GiB + 7 of input", kRw, false, true,
     [](FileHandle& h, auto huge) { return Async(h.DeviceIoControlAsync(kEcho, huge, 3)); },
     STATUS_INVALID_PARAMETER},
    {"internal control with 4 GiB + 7 of output", kRw, false, true,
     [](FileHandle& h, auto) { return Sync(h.InternalDeviceControl(kEcho, kThree, Len(kHuge))); },
     STATUS_INVALID_PARAMETER, true},
    {"overlapped internal control with 4 GiB + 7 of input", kRw, false, true,
     [](FileHandle& h, auto huge) { return Async(h.InternalDeviceControlAsync(kEcho, huge, 3)); },
     STATUS_INVALID_PARAMETER, true},
    {"query information into 4 GiB + 7", kRw, false, true,
     [](FileHandle& h, auto) { return Sync(h.QueryInformation(FileStandardInformation, Len(kHuge))); },
     STATUS_INVALID_PARAMETER},
    {"set information from 4 GiB + 7", kRw, false, true,
     [](FileHandle& h, auto huge) { return Sync(h.SetInformation(FileBasicInformation, huge)); },
     STATUS_INVALID_PARAMETER},
    // The largest length a request carries is passed on: it fails only at the allocation.
    {"overlapped read of the largest length, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Async(h.ReadAsync(kMaxLength)); }, STATUS_INSUFFICIENT_RESOURCES},
    // The system buffer cannot be allocated.
    {"read, no pool", kRw, true, false, [](FileHandle& h, auto) { return Sync(h.Read(16)); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"write, no pool", kRw, true, false, [](FileHandle& h, auto) { return Sync(h.Write(kThree)); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"overlapped write, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Async(h.WriteAsync(kThree)); }, STATUS_INSUFFICIENT_RESOURCES},
    {"control, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Sync(h.DeviceIoControl(kEcho, kThree, 3)); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"overlapped control with output only, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Async(h.DeviceIoControlAsync(kQueueState, {}, sizeof(ULONG))); },
     STATUS_INSUFFICIENT_RESOURCES},
    {"internal control, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Sync(h.InternalDeviceControl(kEcho, kThree, 3)); },
     STATUS_INSUFFICIENT_RESOURCES, true},
    {"query information, no pool", kRw, true, false,
     [](FileHandle& h, auto) { return Sync(h.QueryInformation(FileStandardInformation, 24)); },
     STATUS_INSUFFICIENT_RESOURCES},
    // Flushing needs write access, as writing does.
    {"flush, read-only handle", kRo, false, false, [](FileHandle& h, auto) { return Sync(h.Flush()); },
     STATUS_ACCESS_DENIED},
    {"overlapped flush, read-only handle", kRo, false, false,
     [](FileHandle& h, auto) { return Async(h.FlushAsync()); }, STATUS_ACCESS_DENIED},
};

class RefusalTest : public Fixture, public ::testing::WithParamInterface<RefusalCase> {};
class FlushAccessTest : public Fixture {};
class OrphanDestroyTest : public Fixture {};

TEST_P(RefusalTest, RefusedBeforeTheDriverSeesItWithNothingLeft) {
  const RefusalCase& c = GetParam();
  if (c.needs_64_bit_lengths && sizeof(size_t) <= 4) {
    GTEST_SKIP() << "size_t holds 32 bits here";
  }
  HugeRange huge;
  if (c.needs_64_bit_lengths) {
    ASSERT_TRUE(huge.ok()) << "cannot reserve the address range";
  }
  S().exclusive = false;
  Boot();
  FileHandle h;
  ASSERT_EQ(Open(&h, c.kernel_caller ? platform::CallerIdentity::Kernel() : platform::CallerIdentity::User(),
                 c.access),
            STATUS_SUCCESS);
  const size_t pool_before = sys().pool().OutstandingCount();
  if (c.fail_system_buffers) sys().pool().FailTag(platform::kSystemBufferTag);

  EXPECT_EQ(c.call(h, huge.span()), c.expected) << c.what;

  sys().pool().ClearFailures();
  EXPECT_EQ(S().reads + S().writes + S().controls, 0) << c.what << ": the driver saw the request";
  EXPECT_EQ(h.PendingCount(), 0u) << c.what;
  EXPECT_EQ(sys().pool().OutstandingCount(), pool_before) << c.what;
  // The handle goes on working, and closes as usual.
  const std::vector<uint8_t> in = {5, 6};
  EXPECT_EQ(h.DeviceIoControl(kEcho, in, 2).output, in) << c.what;
  EXPECT_EQ(h.Close(), STATUS_SUCCESS) << c.what;
  EXPECT_EQ(sys().io().OpenHandleCount(kDeviceName), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusalTest, ::testing::ValuesIn(kRefusals), CaseName<RefusalCase>);

TEST_F(FlushAccessTest, WriteAccessLetsTheFlushThrough) {
  FileHandle h;
  ASSERT_EQ(Open(&h, platform::CallerIdentity::User(), GENERIC_WRITE), STATUS_SUCCESS);
  EXPECT_NE(h.Flush().status, STATUS_ACCESS_DENIED);
  EXPECT_NE(h.FlushAsync()->Wait(), STATUS_ACCESS_DENIED);
}

// A handle kept after its system shut down (the system closed it when it removed the device):
// it reports itself closed, every call fails with STATUS_INVALID_HANDLE without reaching any
// system, the one that follows included, and closing or destroying it is harmless.
struct OrphanCall {
  const char* what;
  std::function<NTSTATUS(FileHandle&)> call;
};

void PrintTo(const OrphanCall& c, std::ostream* os) {
  PrintCase(c, os);
}

const OrphanCall kOrphanCalls[] = {
    {"read", [](FileHandle& h) { return h.Read(4).status; }},
    {"overlapped read", [](FileHandle& h) { return h.ReadAsync(4)->Status(); }},
    {"write", [](FileHandle& h) { return h.Write(kThree).status; }},
    {"overlapped write", [](FileHandle& h) { return h.WriteAsync(kThree)->Status(); }},
    {"control", [](FileHandle& h) { return h.DeviceIoControl(kEcho, kThree, 3).status; }},
    {"overlapped control", [](FileHandle& h) { return h.DeviceIoControlAsync(kEcho, kThree, 3)->Status(); }},
    {"internal control", [](FileHandle& h) { return h.InternalDeviceControl(kEcho, kThree, 3).status; }},
    {"overlapped internal control",
     [](FileHandle& h) { return h.InternalDeviceControlAsync(kEcho, kThree, 3)->Status(); }},
    {"flush", [](FileHandle& h) { return h.Flush().status; }},
    {"overlapped flush", [](FileHandle& h) { return h.FlushAsync()->Status(); }},
    {"query information",
     [](FileHandle& h) { return h.QueryInformation(FileStandardInformation, 24).status; }},
    {"set information", [](FileHandle& h) { return h.SetInformation(FileBasicInformation, kThree).status; }},
    {"close", [](FileHandle& h) { return h.Close(); }},
};

class OrphanTest : public Fixture, public ::testing::WithParamInterface<OrphanCall> {};

TEST_P(OrphanTest, HandleOutlivingItsSystemFailsCleanly) {
  const OrphanCall& c = GetParam();
  for (bool next_system : {false, true}) {
    SCOPED_TRACE(next_system ? "a new system runs" : "no system runs");
    Boot();
    FileHandle orphan;
    ASSERT_EQ(Open(&orphan, platform::CallerIdentity::Kernel(), GENERIC_READ | GENERIC_WRITE),
              STATUS_SUCCESS);
    auto pending = orphan.ReadAsync(4);  // held by the driver until the removal cancels it
    system_.reset();
    EXPECT_EQ(pending->Status(), STATUS_CANCELLED);
    if (next_system) Boot();
    const State seen = S();

    EXPECT_FALSE(orphan.IsOpen()) << c.what;
    EXPECT_EQ(c.call(orphan), STATUS_INVALID_HANDLE) << c.what;
    EXPECT_FALSE(orphan.IsOpen()) << c.what;
    EXPECT_FALSE(orphan.Cancel(pending)) << c.what;
    EXPECT_EQ(orphan.PendingCount(), 0u) << c.what;
    EXPECT_EQ(orphan.Close(), STATUS_INVALID_HANDLE) << c.what;
    if (next_system) {
      EXPECT_EQ(S().creates + S().reads + S().writes + S().controls + S().closes,
                seen.creates + seen.reads + seen.writes + seen.controls + seen.closes)
          << c.what << ": the next system saw the call";
      EXPECT_EQ(sys().io().OpenHandleCount(kDeviceName), 0u);
    }
  }
}

// Destroying (or overwriting) such a handle, with or without a system, is harmless too.
TEST_F(OrphanDestroyTest, DestroyingAnOrphanIsHarmless) {
  for (bool next_system : {false, true}) {
    Boot();
    auto orphan = std::make_unique<FileHandle>();
    ASSERT_EQ(Open(orphan.get()), STATUS_SUCCESS);
    system_.reset();
    if (next_system) Boot();
    *orphan = FileHandle();
    EXPECT_FALSE(orphan->IsOpen());
    Boot();
    ASSERT_EQ(Open(orphan.get()), STATUS_SUCCESS);
    system_.reset();
    if (next_system) Boot();
    orphan.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, OrphanTest, ::testing::ValuesIn(kOrphanCalls), CaseName<OrphanCall>);

}  // namespace
}  // namespace sample
