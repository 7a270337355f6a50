// WMI blocks through the management query API.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "fx_sample_driver.h"
#include "platform/faults.h"

namespace sample {
namespace {

// Exercises the sample driver's WMI block through the simulated system's query, set and method
// calls, checking the status, size and data that come back. Instances follow the device: plugging
// it in registers one, removing it takes the GUID away too, and a failed registration fails the
// plug. Separate suites cover the buffer-size limit, the GUID text conversion, which needs no
// booted system, and a real-time run in which a removal overlaps a query callback.
class WmiTest : public Fixture {};

struct QueryCase {
  ULONG buffer;
  NTSTATUS status;
  // The block size in each row: the size needed when the buffer is too small, the size returned on
  // success.
  ULONG size;
};

class WmiQueryTest : public Fixture, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(WmiQueryTest, BufferBelowTheMinimumIsAnsweredByTheFramework) {
  platform::WmiResult r = sys().wmi().QueryBlock(kWmiGuid, 0, GetParam().buffer);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.size, GetParam().size);
  if (NT_SUCCESS(r.status)) {
    // The data is as long as the block, not the buffer: the 64-byte row also expects kWmiBlockSize
    // bytes.
    EXPECT_EQ(r.data, std::vector<uint8_t>(kWmiBlockSize, 0xAB));
  } else {
    EXPECT_TRUE(r.data.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, WmiQueryTest,
                         ::testing::Values(QueryCase{0, STATUS_BUFFER_TOO_SMALL, kWmiBlockSize},
                                           QueryCase{kWmiBlockSize - 1, STATUS_BUFFER_TOO_SMALL,
                                                     kWmiBlockSize},
                                           QueryCase{kWmiBlockSize, STATUS_SUCCESS, kWmiBlockSize},
                                           QueryCase{64, STATUS_SUCCESS, kWmiBlockSize}));

TEST_F(WmiTest, SetAndMethodRequestsWithoutCallbacksAreRefused) {
  // The data has the block's full size, so the refusals below do not come from a wrong length.
  std::vector<uint8_t> data(kWmiBlockSize, 1);
  EXPECT_EQ(sys().wmi().SetBlock(kWmiGuid, 0, data), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(sys().wmi().SetItem(kWmiGuid, 0, 1, data), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(sys().wmi().ExecuteMethod(kWmiGuid, 0, 1, data, 8).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WmiTest, UnknownBlocksAndInstancesAndRemovedDevices) {
  EXPECT_EQ(sys().wmi().InstanceCount(kWmiGuid), 1u);
  // A known GUID with a bad index and an unknown GUID give different statuses. Once the only
  // instance is removed, the same GUID counts as unknown.
  EXPECT_EQ(sys().wmi().QueryBlock(kWmiGuid, 1, 64).status, STATUS_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(sys().wmi().QueryBlock(kInterfaceGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(sys().wmi().InstanceCount(kWmiGuid), 0u);
  EXPECT_EQ(sys().wmi().QueryBlock(kWmiGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, InstancesAreNamedAfterTheirDevnodeAndQueriedByName) {
  // The device's instance path ending in "\1", followed by "_0" for its first WMI instance.
  const std::u16string name = u"USB\\VID_1209&PID_0001\\1_0";
  EXPECT_EQ(sys().wmi().InstanceNames(kWmiGuid), std::vector<std::u16string>{name});
  EXPECT_EQ(sys().wmi().RegisteredGuids().size(), 1u);
  platform::WmiResult r = sys().wmi().QueryBlock(kWmiGuid, name, 64);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.data, std::vector<uint8_t>(kWmiBlockSize, 0xAB));
  // Adding a character gives "1_01", which must not match: names are compared whole, not by
  // prefix.
  EXPECT_EQ(sys().wmi().QueryBlock(kWmiGuid, name + u"1", 64).status, STATUS_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(sys().wmi().QueryBlock(kInterfaceGuid, name, 64).status, STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, EachSystemAnswersForItsOwnDevicesOnly) {
  EXPECT_EQ(sys().wmi().InstanceCount(kWmiGuid), 1u);
  // Boots a new system with no device; the instance counted above must not carry over into it.
  Boot(/*plug=*/false);
  EXPECT_TRUE(sys().wmi().RegisteredGuids().empty());
  EXPECT_EQ(sys().wmi().QueryBlock(kWmiGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
}

TEST_F(WmiTest, RegisteringFailsAsInjected) {
  // Starting without a device makes the plug below the first instance creation, the one that
  // FailNth is told to fail.
  Boot(/*plug=*/false);
  sys().faults().FailNth(platform::FaultKind::kWmiInstanceCreate, 1, STATUS_INSUFFICIENT_RESOURCES);
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\2";
  platform::DevNode* node = nullptr;
  EXPECT_EQ(sys().pnp().PlugDevice(config, &node), STATUS_INSUFFICIENT_RESOURCES);
  // Shows that the plug failed because of the injected fault and not for another reason that gives
  // the same status.
  EXPECT_EQ(sys().faults().Injected(platform::FaultKind::kWmiInstanceCreate), 1u);
  EXPECT_EQ(sys().wmi().InstanceCount(kWmiGuid), 0u);
}

struct GuidCase {
  const char* text;
  bool valid;
};
class GuidTextTest : public ::testing::TestWithParam<GuidCase> {};

TEST_P(GuidTextTest, ParsesTheRegistryFormAndPrintsItBack) {
  GUID guid{};
  ASSERT_EQ(platform::GuidFromString(GetParam().text, &guid), GetParam().valid);
  // Rejected text yields no GUID to compare, so the rest applies to accepted forms only.
  if (!GetParam().valid) return;
  EXPECT_EQ(guid, kWmiGuid);
  // Printing gives upper case with braces, whichever accepted form was parsed.
  EXPECT_EQ(platform::GuidToString(guid), "{0F8D2C11-5A3B-4C7E-8E21-6F4B9A0D1C22}");
}

// Braces are optional and case does not matter. The rejected texts have a last group of 11 digits
// instead of 12, a '+' in place of a dash, a non-hex 'X' in a group of the right length, and
// nothing at all.
INSTANTIATE_TEST_SUITE_P(Texts, GuidTextTest,
                         ::testing::Values(GuidCase{"{0F8D2C11-5A3B-4C7E-8E21-6F4B9A0D1C22}", true},
                                           GuidCase{"0f8d2c11-5a3b-4c7e-8e21-6f4b9a0d1c22", true},
                                           GuidCase{"{0F8D2C11-5A3B-4C7E-8E21-6F4B9A0D1C2}", false},
                                           GuidCase{"{0F8D2C11-5A3B-4C7E+8E21-6F4B9A0D1C22}", false},
                                           GuidCase{"{0F8D2C11-5A3B-4C7E-8E21-6F4B9A0D1CX2}", false},
                                           GuidCase{"", false}));

// On the real-time executor: a query whose callback is running holds off the deletion of its
// instance, and a query that comes after the deletion finds nothing.
class WmiRealTimeTest : public Fixture {
 public:
  // Replaces the base set-up: the executor must be chosen before Boot, and the state is reset so
  // that the query count starts from zero.
  void SetUp() override {
    S() = State{};
    config_.executor = platform::ExecutorKind::kRealTime;
    Boot();
  }
};

TEST_F(WmiRealTimeTest, RemovalWaitsForARunningQueryCallback) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The hook signals that the callback is running, then holds it there. It may run only once,
  // since setting a promise a second time throws.
  S().wmi_query_hook = [&entered, released] {
    entered.set_value();
    released.wait();
  };
  // Runs on its own thread because the call cannot return until the hook is released.
  auto query = std::async(std::launch::async, [this] { return sys().wmi().QueryBlock(kWmiGuid, 0, 64); });
  // Without this wait the removal could come first, and the query would find no instance.
  entered.get_future().wait();
  auto removal = std::async(std::launch::async, [this] { return sys().pnp().RemoveDevice(node()); });
  // The removal cannot finish while the callback runs (this cannot fail on a slow machine: the
  // removal can only be later than the pause, never earlier).
  EXPECT_EQ(removal.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  // Must come before the get() calls below, which would otherwise wait forever on the held
  // callback.
  release.set_value();
  EXPECT_EQ(query.get().status, STATUS_SUCCESS);
  EXPECT_EQ(removal.get(), STATUS_SUCCESS);
  EXPECT_EQ(sys().wmi().QueryBlock(kWmiGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
  // The query made after the removal was answered without reaching the driver's callback.
  EXPECT_EQ(S().wmi_queries, 1);
}

}  // namespace
}  // namespace sample
