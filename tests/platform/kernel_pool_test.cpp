// Pool accounting: tags, frees, failure injection, quota raise and leak reports.
#include <gtest/gtest.h>

#include "kernel/nt.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform {
namespace {

// Allocates and frees through the kernel calls and checks what the System's PoolTracker recorded.
// A block is recorded with its size, tag, type and the owner named by the innermost live
// ScopedPoolAttribution; frees and leak reports are judged against that record. Bad frees and
// leaks surface as violations, which a ScopedViolationRecorder collects in the fixture's tests.
// The shutdown test installs its own handler instead, because its report comes while the System is
// being destroyed.
constexpr ULONG kComx = 0x584D4F43;  // "COMX"

class PoolTest : public ::testing::Test {
 protected:
  System system_;
  PoolTracker& pool() { return system_.pool(); }
};

TEST_F(PoolTest, TracksTagSizeTypeAndAttribution) {
  int device_a = 0;
  void* p;
  {
    ScopedPoolAttribution attribution(&device_a);
    p = ExAllocatePoolWithTag(NonPagedPool, 384, kComx);
  }
  ASSERT_NE(p, nullptr);
  const PoolBlock* b = pool().Find(p);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->bytes, 384u);
  EXPECT_EQ(b->tag, kComx);
  EXPECT_EQ(b->type, NonPagedPool);
  EXPECT_EQ(b->owner, &device_a);
  // The low byte is the first character: 0x43 'C', 0x4F 'O', 0x4D 'M', 0x58 'X'.
  EXPECT_EQ(TagToString(kComx), "COMX");
  // Tag 0 matches a block of another tag, so this free is accepted.
  ExFreePoolWithTag(p, 0);
  EXPECT_FALSE(pool().IsAllocated(p));
}

TEST_F(PoolTest, BadFreesAreReported) {
  void* p = ExAllocatePoolWithTag(PagedPool, 8, kComx);
  ScopedViolationRecorder recorder;
  ExFreePoolWithTag(p, 0x41414141);  // wrong tag: left allocated
  EXPECT_TRUE(pool().IsAllocated(p));
  ExFreePoolWithTag(p, kComx);
  ExFreePoolWithTag(p, kComx);  // twice
  int local = 0;
  ExFreePoolWithTag(&local, 0);  // never allocated
  // One violation per bad call; the correct free between them adds none.
  EXPECT_EQ(recorder.Count("pool-bad-free"), 3u);
  EXPECT_EQ(pool().OutstandingCount(), 0u);
}

TEST_F(PoolTest, InjectedFailuresAndTheQuotaRaise) {
  // The count is shared by both entry points: the plain call uses the first failure and returns
  // null, the quota call uses the second and raises, and the third allocation succeeds.
  pool().FailNext(2);
  EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kComx), nullptr);
  EXPECT_THROW(ExAllocatePoolWithQuotaTag(NonPagedPool, 16, kComx), KERNEL_EXCEPTION);
  void* ok = ExAllocatePoolWithQuotaTag(NonPagedPool, 16, kComx);
  EXPECT_NE(ok, nullptr);
  ExFreePoolWithTag(ok, kComx);

  pool().FailTag(kComx);
  try {
    ExAllocatePoolWithQuotaTag(NonPagedPool, 16, kComx);
    // Reached only when nothing was raised; without it a quota call that returned normally would
    // go unnoticed.
    ADD_FAILURE() << "no exception";
  } catch (const KERNEL_EXCEPTION& e) {
    EXPECT_EQ(e.Status, STATUS_INSUFFICIENT_RESOURCES);
  }
  void* other = ExAllocatePoolWithTag(NonPagedPool, 16, 0x2074734B);
  EXPECT_NE(other, nullptr);
  ExFreePoolWithTag(other, 0);
  pool().ClearFailures();
  void* again = ExAllocatePoolWithTag(NonPagedPool, 16, kComx);
  EXPECT_NE(again, nullptr);
  ExFreePoolWithTag(again, 0);
}

TEST_F(PoolTest, LeaksAreReportedByTagOncePerBlock) {
  int device_a = 0, device_b = 0;
  void *a1, *a2, *b1;
  {
    ScopedPoolAttribution attribution(&device_a);
    a1 = ExAllocatePoolWithTag(NonPagedPool, 100, kComx);
    a2 = ExAllocatePoolWithTag(NonPagedPool, 28, kComx);
    {
      // The inner owner takes over for b1, and the end of this scope brings back the outer one.
      ScopedPoolAttribution nested(&device_b);
      b1 = ExAllocatePoolWithTag(PagedPool, 5, 0x74736554);
    }
    EXPECT_EQ(ScopedPoolAttribution::Current(), &device_a);
  }
  ScopedViolationRecorder recorder;
  // The result counts blocks, but blocks of one tag share a violation: 100 + 28 = 128 bytes in a
  // single message.
  EXPECT_EQ(pool().ReportLeaksOfDevice(&device_a, "removal of device A"), 2u);
  ASSERT_EQ(recorder.violations().size(), 1u);
  std::string message = recorder.violations()[0].message;
  EXPECT_NE(message.find("2 block(s), 128 bytes"), std::string::npos) << message;
  EXPECT_NE(message.find("'COMX'"), std::string::npos) << message;
  // A's blocks are still allocated here but were reported above, so they are not counted again.
  EXPECT_EQ(pool().ReportAllLeaks("driver unload"), 1u);  // only B's block is new
  EXPECT_EQ(recorder.Count("pool-leak"), 2u);
  ExFreePoolWithTag(a1, 0);
  ExFreePoolWithTag(a2, 0);
  ExFreePoolWithTag(b1, 0);
  EXPECT_EQ(pool().OutstandingCount(), 0u);
}

TEST(PoolShutdownTest, SystemShutdownReportsWhatIsLeft) {
  // Declared outside the inner scope because the handler still writes to it during the System's
  // destruction.
  std::vector<Violation> seen;
  {
    System system;
    system.verifier().SetHandler([&seen](const Violation& v) { seen.push_back(v); });
    ExAllocatePoolWithTag(NonPagedPool, 1, 0x584D4F43);
  }
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].rule, "pool-leak");
}

}  // namespace
}  // namespace platform
