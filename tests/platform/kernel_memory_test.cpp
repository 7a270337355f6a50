// Memory and string objects, and the system settings the kernel services report.
#include <gtest/gtest.h>

#include "core/memory.h"
#include "kernel/wdf.h"
#include "platform/pool.h"
#include "platform/system.h"

namespace platform::fx {
namespace {

// Exercises WDF memory and string objects through their handles, then the settings and clock that
// the kernel services read from the live System. The fixture registers a driver object with a pool
// tag as the current driver, so objects created without attributes get a parent and allocations
// with tag 0 get a tag. system_ is declared before driver_, so it exists when the driver object is
// built; the destructor deletes that object while system_ is still alive and then clears the
// registration. The settings test skips the fixture and builds its own System from a SystemConfig.
class MemoryTest : public ::testing::Test {
 protected:
  MemoryTest() : driver_(new Object(ObjectType::kDriver, nullptr, nullptr)) {
    SetCurrentDriverObject(driver_, 0x584D4F43);
  }
  ~MemoryTest() override {
    driver_->Delete();
    SetCurrentDriverObject(nullptr, 0);
  }
  System system_;
  Object* driver_;
};

TEST_F(MemoryTest, CreateTracksThePoolUnderItsTagAndFreesWithTheObject) {
  WDFMEMORY memory;
  PVOID buffer;
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 384, &memory, &buffer),
            STATUS_SUCCESS);
  EXPECT_EQ(static_cast<Object*>(static_cast<void*>(memory))->parent(),
            driver_);                                          // no parent given: the driver
  EXPECT_EQ(system_.pool().OutstandingCount(0x584D4F43), 1u);  // tag 0: the driver's tag
  size_t size = 0;
  EXPECT_EQ(WdfMemoryGetBuffer(memory, &size), buffer);
  EXPECT_EQ(size, 384u);
  WDFMEMORY tagged;
  ASSERT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, PagedPool, 0x74736554, 4, &tagged, nullptr),
            STATUS_SUCCESS);
  EXPECT_EQ(system_.pool().OutstandingCount(0x74736554), 1u);
  WdfObjectDelete(memory);
  WdfObjectDelete(tagged);
  // Without a tag the count spans both allocations, so zero shows that deleting each handle also
  // returned its buffer.
  EXPECT_EQ(system_.pool().OutstandingCount(), 0u);
  system_.pool().FailNext(1);
  EXPECT_EQ(WdfMemoryCreate(WDF_NO_OBJECT_ATTRIBUTES, NonPagedPool, 0, 8, &memory, &buffer),
            STATUS_INSUFFICIENT_RESOURCES);
  // The variable still held the deleted object's handle, so null shows that a failed create
  // overwrites it.
  EXPECT_EQ(memory, nullptr);
}

TEST_F(MemoryTest, CopiesAreBoundsChecked) {
  uint8_t backing[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT(&a);
  // A separate device object as parent lets the test end the memory object's life through its
  // parent while the fixture's driver object stays.
  auto* parent = new Object(ObjectType::kDevice, driver_, nullptr);
  a.ParentObject = parent->handle();
  WDFMEMORY m;
  ASSERT_EQ(WdfMemoryCreatePreallocated(&a, backing, sizeof(backing), &m), STATUS_SUCCESS);
  struct Case {
    size_t offset, count;
    NTSTATUS status;
  };
  // The buffer has 8 bytes: 6 + 2 ends exactly at its end, 6 + 3 = 9 does not. Offset 8 is valid
  // for an empty copy, offset 9 is not even then. 1 + SIZE_MAX wraps to 0, so a check on the plain
  // sum would let it through.
  const Case cases[] = {{0, 8, STATUS_SUCCESS},          {6, 2, STATUS_SUCCESS},
                        {6, 3, STATUS_BUFFER_TOO_SMALL}, {9, 0, STATUS_BUFFER_TOO_SMALL},
                        {8, 0, STATUS_SUCCESS},          {1, SIZE_MAX, STATUS_BUFFER_TOO_SMALL}};
  for (const Case& c : cases) {
    // In the passing cases the second copy writes back the bytes the first one read, so backing is
    // unchanged for the checks after the loop.
    uint8_t out[8] = {};
    EXPECT_EQ(WdfMemoryCopyToBuffer(m, c.offset, out, c.count), c.status) << c.offset << "+" << c.count;
    EXPECT_EQ(WdfMemoryCopyFromBuffer(m, c.offset, out, c.count), c.status) << c.offset << "+" << c.count;
  }
  uint8_t in[2] = {0xAA, 0xBB};
  ASSERT_EQ(WdfMemoryCopyFromBuffer(m, 3, in, 2), STATUS_SUCCESS);
  EXPECT_EQ(backing[3], 0xAA);
  EXPECT_EQ(backing[4], 0xBB);
  uint8_t out[3];
  ASSERT_EQ(WdfMemoryCopyToBuffer(m, 2, out, 3), STATUS_SUCCESS);
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[1], 0xAA);
  parent->Delete();  // takes the memory object with it; the caller's buffer is not freed
  EXPECT_EQ(backing[0], 1);
}

TEST_F(MemoryTest, StringObjects) {
  UNICODE_STRING initial;
  RtlInitUnicodeString(&initial, u"\\Device\\QuillarkSerial0");
  WDFSTRING s;
  ASSERT_EQ(WdfStringCreate(&initial, WDF_NO_OBJECT_ATTRIBUTES, &s), STATUS_SUCCESS);
  UNICODE_STRING out;
  WdfStringGetUnicodeString(s, &out);
  EXPECT_EQ(std::u16string(out.Buffer, out.Length / 2), u"\\Device\\QuillarkSerial0");
  // Assign replaces the text behind the same handle, so the string is fetched again before out is
  // read. Length counts bytes: one UTF-16 character gives 2.
  StringFromHandle(s, "test")->Assign(u"x");
  WdfStringGetUnicodeString(s, &out);
  EXPECT_EQ(out.Length, 2);
  WdfObjectDelete(s);
  WDFSTRING empty;
  ASSERT_EQ(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &empty), STATUS_SUCCESS);
  WdfStringGetUnicodeString(empty, &out);
  EXPECT_EQ(out.Length, 0);
  WdfObjectDelete(empty);
}

TEST(SystemSettingsTest, KernelServicesReportTheConfiguration) {
  SystemConfig config;
  config.serial_count = 2;
  config.system_size = 0;
  System system(config);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
  // The pointer leads to the System's own record, not to a copy, so an increment through it is
  // visible from the other side.
  IoGetConfigurationInformation()->SerialCount++;
  EXPECT_EQ(system.configuration_information().SerialCount, 3u);
  EXPECT_EQ(MmQuerySystemSize(), MmSmallSystem);
  // Changed after construction: the size is looked up in the configuration on each call.
  system.config().system_size = 1;
  EXPECT_EQ(MmQuerySystemSize(), MmMediumSystem);
  system.config().system_size = 2;
  EXPECT_EQ(MmQuerySystemSize(), MmLargeSystem);
  // A value outside the three named sizes is passed through, not clamped.
  system.config().system_size = 7;
  EXPECT_EQ(static_cast<int>(MmQuerySystemSize()), 7);
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x30));
  EXPECT_TRUE(IoIsWdmVersionAvailable(1, 0x10));
  // The major number decides before the minor: with 0x20 configured, 2.0 is refused although its
  // minor is lower.
  system.config().wdm_minor = 0x20;
  EXPECT_FALSE(IoIsWdmVersionAvailable(1, 0x30));
  EXPECT_FALSE(IoIsWdmVersionAvailable(2, 0));

  LARGE_INTEGER t0, t1, delay;
  KeQuerySystemTime(&t0);
  // A negative delay is relative and counts 100 ns units: 500000 x 100 ns = 50 ms.
  delay.QuadPart = -500000;  // 50 ms
  EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &delay), STATUS_SUCCESS);
  KeQuerySystemTime(&t1);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 500000);
  delay.QuadPart = t1.QuadPart + 3 * kTick;  // absolute
  KeDelayExecutionThread(KernelMode, FALSE, &delay);
  KeQuerySystemTime(&t0);
  EXPECT_EQ(t0.QuadPart, delay.QuadPart);
}

}  // namespace
}  // namespace platform::fx
