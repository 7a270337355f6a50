// Posting bulk-in reads: one read outstanding whoever posts, and a device whose descriptor lacks the
// bulk endpoints starts but sends no transfer.  The driver's transfer routines are called directly
// from the test and observed on the chip's wire log.
#include <atomic>
#include <thread>
#include <vector>

#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

TEST_F(DriverTest, ASecondBulkInPostWhileOneIsOutstandingSendsNothing) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  EXPECT_EQ(SerialUSB_PostBulkInRead(Ext()), STATUS_SUCCESS);
  EXPECT_EQ(SerialUSB_PostBulkInRead(Ext()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), PIPE_BULK_IN, nullptr, BULK_IN_READ_SIZE), STATUS_DEVICE_BUSY);
  Run();
  EXPECT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), 1u);
  EXPECT_TRUE(SerialBulkInReadPending(Ext()));
}

TEST_F(DriverTest, BulkInPostersRacingOnThreadsSendOneRead) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  constexpr int kPosters = 8;
  std::atomic<int> go{0};
  std::atomic<int> sent{0};
  std::vector<std::thread> posters;
  for (int i = 0; i < kPosters; ++i) {
    posters.emplace_back([&] {
      go.fetch_add(1);
      while (go.load() < kPosters) {
      }
      KIRQL old_irql;
      KeRaiseIrql(DISPATCH_LEVEL, &old_irql);
      if (SerialUSB_PostBulkInRead(Ext()) == STATUS_SUCCESS) sent.fetch_add(1);
      KeLowerIrql(old_irql);
    });
  }
  for (std::thread& t : posters) t.join();
  Run();
  EXPECT_EQ(sent.load(), 1);
  EXPECT_EQ(Wire().Transfers(chipsim::kBulkInEndpoint).size(), 1u);
}

TEST_F(DriverTest, ADeviceWithoutBulkEndpointsStartsButSendsNoBulkTransfer) {
  BootOptions options;
  options.chip.descriptor_variant = chipsim::DescriptorVariant::kNoBulkEndpoints;
  Boot(options);
  ASSERT_NE(node_, nullptr);
  ASSERT_EQ(Ext()->BulkInPipe, nullptr);
  UCHAR byte = 0x41;
  EXPECT_EQ(SerialUSB_PostBulkInRead(Ext()), STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(SerialUSB_AsyncTransfer(Ext(), PIPE_BULK_OUT, &byte, 1), STATUS_INVALID_DEVICE_STATE);
  EXPECT_FALSE(SerialBulkInReadPending(Ext())) << "a refused post leaves the mark clear";
  Run();
  EXPECT_TRUE(Wire().Transfers(chipsim::kBulkInEndpoint).empty());
  EXPECT_TRUE(Wire().Transfers(chipsim::kBulkOutEndpoint).empty());
}

}  // namespace
}  // namespace vortcom_test
