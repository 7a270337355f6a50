// Failure injection: "fail the n-th call of this kind with this status", per-kind call counts,
// and hooked operations that return the injected status having created nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/object.h"
#include "platform/faults.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/system.h"

namespace platform {
namespace {

// Puts seven framework and kernel calls through one table, so that each gets the same checks on
// its count, its failing call and what it leaves behind. An entry of kOperations makes its call
// and reports the status and whether anything was produced; the tests arm the FaultInjector of the
// fixture's System and run entries in a loop or by index. Counts and armed failures belong to that
// System, so they carry over from one entry to the next until reset or cleared. Created framework
// objects hang under one Parent and go when the fixture deletes it.
class Parent : public fx::Object {
 public:
  Parent() : Object(fx::ObjectType::kQueue, nullptr, Attributes()) {}
  // Static, because the constructor is handed a pointer that must stay valid after the return.
  // Each call fills in the same values again. Level and scope are stated outright, as a root has
  // no parent to inherit them from.
  static const WDF_OBJECT_ATTRIBUTES* Attributes() {
    static WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.ExecutionLevel = WdfExecutionLevelDispatch;
    a.SynchronizationScope = WdfSynchronizationScopeNone;
    return &a;
  }
};

// Stored low byte first, 0x54 0x65 0x73 0x74, which is how the value reads as text in memory. A
// pool block must be freed with the tag it was allocated with.
constexpr ULONG kTestTag = 0x74736554;  // "Test"

// The create calls need a callback address, but no timer is started and no DPC queued here, so
// empty bodies are enough.
void OnTimer(WDFTIMER) {}
void OnDpc(WDFDPC) {}

class FaultInjectionTest : public testing::Test {
 protected:
  FaultInjectionTest() : parent_(new Parent()) {}
  // Goes through Delete, which also takes down the children the operations made. The destructor
  // body runs before the members are destroyed, so system_ is still there.
  ~FaultInjectionTest() override { parent_->Delete(); }

  FaultInjector& faults() { return system_.faults(); }

  // Must stay declared before parent_: members are built in this order, and the Parent is created
  // with the System already in place.
  System system_;
  Parent* parent_;
};

// One failable operation: runs it once; returns its status and whether it produced anything.
struct Operation {
  const char* name;
  FaultKind kind;
  // Sets *produced on success and on failure alike, so a caller can reuse one variable between
  // calls.
  std::function<NTSTATUS(Parent*, bool* produced)> run;
};

// The tests below pick entries by position (0 timer, 1 dpc, 3 string), so new entries belong at
// the end.
const Operation kOperations[] = {
    {"timer", FaultKind::kTimerCreate,
     [](Parent* parent, bool* produced) {
       WDF_TIMER_CONFIG config;
       WDF_TIMER_CONFIG_INIT(&config, OnTimer);
       // The init call turns automatic serialisation on, but the parent has synchronization scope
       // none and so no lock to serialise with.
       config.AutomaticSerialization = FALSE;
       WDF_OBJECT_ATTRIBUTES a;
       WDF_OBJECT_ATTRIBUTES_INIT(&a);
       a.ParentObject = parent->handle();
       // Starts non-null on purpose: a null afterwards proves that the failing call cleared the
       // handle, where a null start would hide an untouched output.
       WDFTIMER timer = reinterpret_cast<WDFTIMER>(1);
       NTSTATUS status = WdfTimerCreate(&config, &a, &timer);
       *produced = timer != nullptr;
       return status;
     }},
    {"dpc", FaultKind::kDpcCreate,
     [](Parent* parent, bool* produced) {
       WDF_DPC_CONFIG config;
       WDF_DPC_CONFIG_INIT(&config, OnDpc);
       config.AutomaticSerialization = FALSE;
       WDF_OBJECT_ATTRIBUTES a;
       WDF_OBJECT_ATTRIBUTES_INIT(&a);
       a.ParentObject = parent->handle();
       WDFDPC dpc = reinterpret_cast<WDFDPC>(1);
       NTSTATUS status = WdfDpcCreate(&config, &a, &dpc);
       *produced = dpc != nullptr;
       return status;
     }},
    {"memory", FaultKind::kMemoryCreate,
     [](Parent* parent, bool* produced) {
       WDF_OBJECT_ATTRIBUTES a;
       WDF_OBJECT_ATTRIBUTES_INIT(&a);
       a.ParentObject = parent->handle();
       WDFMEMORY memory = reinterpret_cast<WDFMEMORY>(1);
       PVOID buffer = nullptr;
       // Taken before the call, so that a block kept by a call that reports failure also counts as
       // produced, even if both outputs are null.
       const size_t before = System::Current().pool().OutstandingCount();
       NTSTATUS status = WdfMemoryCreate(&a, NonPagedPool, kTestTag, 16, &memory, &buffer);
       *produced =
           memory != nullptr || buffer != nullptr || System::Current().pool().OutstandingCount() != before;
       return status;
     }},
    {"string", FaultKind::kStringCreate,
     [](Parent* parent, bool* produced) {
       WDF_OBJECT_ATTRIBUTES a;
       WDF_OBJECT_ATTRIBUTES_INIT(&a);
       a.ParentObject = parent->handle();
       WDFSTRING string = reinterpret_cast<WDFSTRING>(1);
       NTSTATUS status = WdfStringCreate(nullptr, &a, &string);
       *produced = string != nullptr;
       return status;
     }},
    {"pool", FaultKind::kPoolAllocate,
     [](Parent*, bool* produced) {
       void* block = ExAllocatePoolWithTag(NonPagedPool, 8, kTestTag);
       *produced = block != nullptr;
       // Freed at once, since a raw pool block has no parent object that would release it later.
       if (block != nullptr) ExFreePoolWithTag(block, kTestTag);
       // The allocator returns a pointer and no status, so an injected status cannot get through.
       // Null is mapped to one fixed status, which the test below expects for this kind.
       return block != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
     }},
    {"registry write", FaultKind::kRegistryValueWrite,
     [](Parent*, bool* produced) {
       ULONG value = 7;
       // Removes what the previous call wrote. Otherwise the failing third call would find the
       // value of the second and seem to have produced it.
       System::Current().registry().DeleteValue(u"\\Registry\\Machine\\Software\\FaultTest", u"V");
       NTSTATUS status =
           RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\Software\\FaultTest", u"V",
                                 REG_DWORD, &value, sizeof(value));
       *produced = System::Current()
                       .registry()
                       .GetValue(u"\\Registry\\Machine\\Software\\FaultTest", u"V")
                       .has_value();
       return status;
     }},
    {"ZwOpenKey", FaultKind::kRegistryKeyOpen,
     [](Parent*, bool* produced) {
       UNICODE_STRING name;
       RtlInitUnicodeString(&name, u"\\Registry\\Machine\\System");
       OBJECT_ATTRIBUTES attributes;
       // Keeps a pointer to name, so name has to live until ZwOpenKey has returned.
       InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr,
                                  nullptr);
       HANDLE key = reinterpret_cast<HANDLE>(1);
       NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
       *produced = key != nullptr;
       // A key handle is not a child of the parent object, so it is closed here, and only if the
       // open succeeded.
       if (NT_SUCCESS(status)) ZwClose(key);
       return status;
     }},
};

TEST_F(FaultInjectionTest, TheNthCallOfAKindFailsOnceWithTheGivenStatusAndProducesNothing) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    // Gives each entry counts of its own, so the totals of 4 calls and 1 injection below do not
    // include earlier entries.
    faults().ResetCounts();
    bool produced = false;
    // Differs from the status used when none is given, so seeing it come back shows that the
    // requested status was passed on.
    faults().FailNth(op.kind, 3, STATUS_DEVICE_BUSY);
    // Calls 1 and 2 show that the failure does not come early, call 3 takes it, and call 4 shows
    // that it happens once.
    for (int call = 1; call <= 4; ++call) {
      SCOPED_TRACE(call);
      const NTSTATUS status = op.run(parent_, &produced);
      if (call == 3) {
        EXPECT_EQ(status,
                  op.kind == FaultKind::kPoolAllocate ? STATUS_INSUFFICIENT_RESOURCES : STATUS_DEVICE_BUSY);
        EXPECT_FALSE(produced);
      } else {
        EXPECT_EQ(status, STATUS_SUCCESS);
        EXPECT_TRUE(produced);
      }
    }
    EXPECT_EQ(faults().Calls(op.kind), 4u);
    EXPECT_EQ(faults().Injected(op.kind), 1u);
    EXPECT_FALSE(faults().Armed());
  }
}

TEST_F(FaultInjectionTest, KindsAreCountedAndFailedIndependently) {
  faults().FailNth(FaultKind::kTimerCreate, 1);
  bool produced = false;
  EXPECT_EQ(kOperations[1].run(parent_, &produced), STATUS_SUCCESS);  // a DPC: not the armed kind
  EXPECT_TRUE(faults().Armed());
  EXPECT_EQ(kOperations[0].run(parent_, &produced), STATUS_INSUFFICIENT_RESOURCES);
  const FaultInjector::Counts counts = faults().AllCalls();
  // The failed timer call is counted like a successful one, while the DPC call was counted without
  // using up the timer's failure.
  EXPECT_EQ(counts[size_t(FaultKind::kTimerCreate)], 1u);
  EXPECT_EQ(counts[size_t(FaultKind::kDpcCreate)], 1u);
  EXPECT_EQ(faults().InjectedTotal(), 1u);
}

TEST_F(FaultInjectionTest, FailAllHoldsUntilClearedAndClearDisarmsPendingFailures) {
  bool produced = false;
  faults().FailAll(FaultKind::kStringCreate, STATUS_NO_MEMORY);
  // Armed for the second timer call, and none is made before Clear. The two timer calls further
  // down would hit it if it were still pending.
  faults().FailNth(FaultKind::kTimerCreate, 2);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(kOperations[3].run(parent_, &produced), STATUS_NO_MEMORY);
  faults().Clear();
  EXPECT_FALSE(faults().Armed());
  EXPECT_EQ(kOperations[3].run(parent_, &produced), STATUS_SUCCESS);
  EXPECT_EQ(kOperations[0].run(parent_, &produced), STATUS_SUCCESS);
  EXPECT_EQ(kOperations[0].run(parent_, &produced), STATUS_SUCCESS);
  EXPECT_EQ(faults().Injected(FaultKind::kStringCreate), 3u);
  // Clear disarms but keeps the counts: three failed calls plus the one after it make 4, of which
  // 3 were injected.
  EXPECT_EQ(faults().Calls(FaultKind::kStringCreate), 4u);
}

TEST_F(FaultInjectionTest, EveryKindHasAName) {
  // Walks the values from 0 to kFaultKindCount - 1, so a kind added without a name fails here with
  // its number.
  for (size_t k = 0; k < kFaultKindCount; ++k) EXPECT_STRNE(ToString(FaultKind(k)), "?") << k;
}

}  // namespace
}  // namespace platform
