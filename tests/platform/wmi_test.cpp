// WMI blocks through the management query API.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"

namespace sample {
namespace {

class WmiTest : public Fixture {};

struct QueryCase {
  ULONG buffer;
  NTSTATUS status;
  ULONG size;
};

class WmiQueryTest : public Fixture, public ::testing::WithParamInterface<QueryCase> {};

TEST_P(WmiQueryTest, BufferBelowTheMinimumIsAnsweredByTheFramework) {
  platform::WmiResult r = platform::WmiQueryBlock(kWmiGuid, 0, GetParam().buffer);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.size, GetParam().size);
  if (NT_SUCCESS(r.status)) {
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
  std::vector<uint8_t> data(kWmiBlockSize, 1);
  EXPECT_EQ(platform::WmiSetBlock(kWmiGuid, 0, data), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(platform::WmiSetItem(kWmiGuid, 0, 1, data), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(platform::WmiExecuteMethod(kWmiGuid, 0, 1, data, 8).status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(WmiTest, UnknownBlocksAndInstancesAndRemovedDevices) {
  EXPECT_EQ(platform::WmiInstanceCount(kWmiGuid), 1u);
  EXPECT_EQ(platform::WmiQueryBlock(kWmiGuid, 1, 64).status, STATUS_WMI_INSTANCE_NOT_FOUND);
  EXPECT_EQ(platform::WmiQueryBlock(kInterfaceGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(platform::WmiInstanceCount(kWmiGuid), 0u);
  EXPECT_EQ(platform::WmiQueryBlock(kWmiGuid, 0, 64).status, STATUS_WMI_GUID_NOT_FOUND);
}

}  // namespace
}  // namespace sample
