// Opening by name: the namespace, the security descriptor against caller identities, exclusivity,
// and the controls a handle may send.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"

namespace sample {
namespace {

using platform::CallerIdentity;

// Opens the sample device under different names, identities and access masks, and checks both the
// returned status and the driver's counters, since a refusal must leave the counters untouched.
// The fixture boots an exclusive device by default, so tests that open more than once either close
// the earlier handle first, expect a refusal, or boot again with a shared device. Further tests
// send controls and writes through handles whose caller or granted access does not permit them.
class OpenTest : public Fixture {};

// One open attempt; the expected status also decides whether the driver must have counted a create
// and whether the handle ends up open.
struct AccessCase {
  const char* who;
  CallerIdentity caller;
  ACCESS_MASK desired;
  NTSTATUS expected;
};

class AccessTest : public Fixture, public ::testing::WithParamInterface<AccessCase> {};

// "D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)"
TEST_P(AccessTest, DaclDecidesBeforeTheDriverSeesTheCreate) {
  const AccessCase& c = GetParam();
  platform::FileHandle h;
  EXPECT_EQ(Open(&h, c.caller, c.desired), c.expected) << c.who;
  EXPECT_EQ(S().creates, c.expected == STATUS_SUCCESS ? 1 : 0) << c.who;
  EXPECT_EQ(h.IsOpen(), c.expected == STATUS_SUCCESS);
}

// A request passes only if all the rights it asks for are granted. For example, WD grants GR and
// GW, so a user's read and write succeeds, while GENERIC_EXECUTE or GENERIC_ALL is denied
// outright, not reduced to the granted part. RC has GR alone, so its write fails. The "nobody"
// caller carries no identities, so not even the WD entry matches.
INSTANTIATE_TEST_SUITE_P(
    Identities, AccessTest,
    ::testing::Values(
        AccessCase{"user rw", CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, STATUS_SUCCESS},
        AccessCase{"user all", CallerIdentity::User(), GENERIC_ALL, STATUS_ACCESS_DENIED},
        AccessCase{"user execute", CallerIdentity::User(), GENERIC_EXECUTE, STATUS_ACCESS_DENIED},
        AccessCase{"admin rwx", CallerIdentity::Admin(), GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE,
                   STATUS_SUCCESS},
        AccessCase{"admin all", CallerIdentity::Admin(), GENERIC_ALL, STATUS_ACCESS_DENIED},
        AccessCase{"system all", CallerIdentity::SystemCaller(), GENERIC_ALL, STATUS_SUCCESS},
        AccessCase{"restricted read", CallerIdentity{{"RC"}, false}, GENERIC_READ, STATUS_SUCCESS},
        AccessCase{"restricted write", CallerIdentity{{"RC"}, false}, GENERIC_WRITE, STATUS_ACCESS_DENIED},
        AccessCase{"nobody", CallerIdentity{{}, false}, GENERIC_READ, STATUS_ACCESS_DENIED},
        AccessCase{"kernel all", CallerIdentity::Kernel(), GENERIC_ALL, STATUS_SUCCESS}));

TEST_F(OpenTest, ExclusiveDeviceRefusesASecondOpenWhileAHandleIsOpen) {
  platform::FileHandle first, second;
  ASSERT_EQ(Open(&first), STATUS_SUCCESS);
  EXPECT_EQ(Open(&second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(S().creates, 1);
  EXPECT_EQ(first.Close(), STATUS_SUCCESS);
  EXPECT_EQ(Open(&second), STATUS_SUCCESS);
  // The count goes from 1 to 2 across three attempts, because the refused one never reached the
  // driver.
  EXPECT_EQ(S().creates, 2);
}

TEST_F(OpenTest, SharedDeviceTakesSeveralHandles) {
  // SetUp has already booted an exclusive device, so the flag takes effect only with the second
  // Boot, which must leave S() as set here.
  S().exclusive = false;
  Boot();
  platform::FileHandle first, second;
  ASSERT_EQ(Open(&first), STATUS_SUCCESS);
  EXPECT_EQ(Open(&second), STATUS_SUCCESS);
  EXPECT_EQ(sys().io().OpenHandleCount(kDeviceName), 2u);
}

TEST_F(OpenTest, EveryNameSpellingReachesTheDevice) {
  auto interfaces = sys().io().DeviceInterfaces(kInterfaceGuid);
  // The loop below indexes interfaces[0], so an empty list has to stop the test here.
  ASSERT_EQ(interfaces.size(), 1u);
  for (std::u16string name : {std::u16string(kDeviceName), std::u16string(kLinkName),
                              std::u16string(u"\\??\\SAMPLE1"), std::u16string(u"\\\\.\\SAMPLE1"),
                              std::u16string(u"SAMPLE1"), std::u16string(u"sample1"), interfaces[0]}) {
    platform::FileHandle h;
    EXPECT_EQ(Open(&h, CallerIdentity::User(), GENERIC_READ), STATUS_SUCCESS);
    platform::FileHandle by_name;
    // The device is exclusive, so this handle must be closed before the open by name. That second
    // handle is released at the end of each pass, which lets the next pass open again.
    h.Close();
    EXPECT_EQ(sys().io().Open(name, CallerIdentity::User(), GENERIC_READ, &by_name), STATUS_SUCCESS);
  }
  platform::FileHandle h;
  EXPECT_EQ(sys().io().Open(u"COM99", CallerIdentity::User(), GENERIC_READ, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
  // Resolution accepts the bare name as well as the prefixed one, ignores case, and yields the
  // device name.
  EXPECT_EQ(sys().io().ResolveSymbolicLink(u"SAMPLE1"), std::u16string(kDeviceName));
  EXPECT_EQ(sys().io().ResolveSymbolicLink(u"\\\\.\\sample1"), std::u16string(kDeviceName));
  EXPECT_EQ(sys().io().Open(u"\\\\.\\SAMPLE2", CallerIdentity::User(), GENERIC_READ, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(OpenTest, InternalControlsAreForKernelCallersOnly) {
  OpenDefault();
  EXPECT_EQ(H().InternalDeviceControl(kEcho, std::vector<uint8_t>{1}, 1).status, STATUS_ACCESS_DENIED);
  // The refusal comes before the driver, so its control callback has not run.
  EXPECT_EQ(S().controls, 0);
  H().Close();
  platform::FileHandle k;
  ASSERT_EQ(Open(&k, CallerIdentity::Kernel(), GENERIC_READ | GENERIC_WRITE), STATUS_SUCCESS);
  // The sample has no internal-control callback: the framework answers once it reached the queue.
  EXPECT_EQ(k.InternalDeviceControl(kEcho, std::vector<uint8_t>{1}, 1).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(OpenTest, ControlCodeAccessBitsAreCheckedAgainstTheHandle) {
  platform::FileHandle ro;
  ASSERT_EQ(Open(&ro, CallerIdentity::User(), GENERIC_READ), STATUS_SUCCESS);
  EXPECT_EQ(ro.DeviceIoControl(kWriteAccess, std::vector<uint8_t>{7}, 1).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(ro.Write(std::vector<uint8_t>{1}).status, STATUS_ACCESS_DENIED);
  // A sum of zero shows that neither the control nor the write got through to the driver.
  EXPECT_EQ(S().controls + S().writes, 0);
  ro.Close();
  platform::FileHandle rw;
  ASSERT_EQ(Open(&rw), STATUS_SUCCESS);
  EXPECT_EQ(rw.DeviceIoControl(kWriteAccess, std::vector<uint8_t>{7}, 1).output, std::vector<uint8_t>{7});
}

}  // namespace
}  // namespace sample
