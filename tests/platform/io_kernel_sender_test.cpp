// A kernel sender above the device (an upper driver's own IRPs, with no file object), and
// cancelling every pending request of a handle at once.
#include <gtest/gtest.h>

#include <cstring>

#include "fx_sample_driver.h"

namespace sample {
namespace {

// Attaches senders above the sample device with AttachAbove, pushes requests through them, then
// reads the counters in S() to see what reached the driver: a stray create, cleanup or close would
// show there. Overlapped requests are followed by RunUntilIdle, so they have settled in the driver
// or its hold queue before the test cancels, closes or removes. The last test cancels through an
// ordinary handle instead.
class KernelSenderTest : public Fixture {
 protected:
  static ULONG FileObjectSeen(platform::FileHandle& h) {
    const platform::IoResult r = h.DeviceIoControl(kHasFileObject, {}, sizeof(ULONG));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The driver answers 0 or 1, so 0xFF makes an output of the wrong size fail the caller's
    // comparison instead of passing for "no file object".
    ULONG seen = 0xFF;
    if (r.output.size() == sizeof(ULONG)) std::memcpy(&seen, r.output.data(), sizeof(ULONG));
    return seen;
  }
};

TEST_F(KernelSenderTest, ItsRequestsCarryNoFileObjectAndNoCreateOrCloseReachesTheDriver) {
  platform::FileHandle sender;
  ASSERT_EQ(sys().io().AttachAbove(kDeviceName, &sender), STATUS_SUCCESS);
  EXPECT_EQ(FileObjectSeen(sender), 0u);
  EXPECT_EQ(sender.Write(std::vector<uint8_t>{1, 2, 3}).status, STATUS_SUCCESS);
  // Internal controls are a kernel caller's: this one reaches the queue, which has no callback for it.
  EXPECT_EQ(sender.InternalDeviceControl(kEcho, std::vector<uint8_t>{1}, 1).status,
            STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(S().creates, 0);

  // The exclusive device still opens for an application, and its requests do carry a file object.
  OpenDefault();
  EXPECT_EQ(S().creates, 1);
  EXPECT_EQ(FileObjectSeen(H()), 1u);
  // The attached sender does not count as an open handle, and the exclusive device accepts another
  // attachment while the application holds it.
  EXPECT_EQ(sys().io().OpenHandleCount(kDeviceName), 1u);
  platform::FileHandle second;
  ASSERT_EQ(sys().io().AttachAbove(kLinkName, &second), STATUS_SUCCESS);

  EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  EXPECT_EQ(second.Close(), STATUS_SUCCESS);
  EXPECT_EQ(S().closes, 0);
  EXPECT_EQ(S().cleanups, 0);
  EXPECT_EQ(FileObjectSeen(H()), 1u);
}

TEST_F(KernelSenderTest, ClosingItCancelsAndWaitsForItsPendingRequests) {
  platform::FileHandle sender;
  ASSERT_EQ(sys().io().AttachAbove(kDeviceName, &sender), STATUS_SUCCESS);
  auto kept = sender.DeviceIoControlAsync(kHoldCancelable, {}, 0);
  auto held = sender.DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  EXPECT_EQ(sender.PendingCount(), 2u);
  EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  EXPECT_EQ(kept->Status(), STATUS_CANCELLED);
  EXPECT_EQ(held->Status(), STATUS_CANCELLED);
  // The first request waited in the driver with a cancel routine, the second in the hold queue, so
  // one count on each side shows that Close cancelled along both paths.
  EXPECT_EQ(S().cancel_routines, 1);
  EXPECT_EQ(S().canceled_on_queue, 1);
  EXPECT_EQ(S().closes, 0);
}

TEST_F(KernelSenderTest, RemovalDetachesItAndAnUnknownNameIsRefused) {
  platform::FileHandle missing;
  EXPECT_EQ(sys().io().AttachAbove(u"\\Device\\Nothing", &missing), STATUS_OBJECT_NAME_NOT_FOUND);
  platform::FileHandle sender;
  ASSERT_EQ(sys().io().AttachAbove(kDeviceName, &sender), STATUS_SUCCESS);
  auto held = sender.DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  // The sender is still attached, so it is the removal that has to cancel the held request.
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(held->Status(), STATUS_CANCELLED);
  EXPECT_EQ(sender.Write(std::vector<uint8_t>{1}).status, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(S().closes, 0);
}

TEST_F(KernelSenderTest, CancelAllCancelsEveryPendingRequestAndTheHandleGoesOn) {
  OpenDefault();
  auto kept = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  auto held1 = H().DeviceIoControlAsync(kHold, {}, 0);
  auto held2 = H().DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  // One request kept by the driver plus two in the hold queue make 3.
  EXPECT_EQ(H().CancelAll(), 3u);
  sim().RunUntilIdle();
  for (const auto& op : {kept, held1, held2}) EXPECT_EQ(op->Status(), STATUS_CANCELLED);
  EXPECT_EQ(H().PendingCount(), 0u);
  EXPECT_EQ(H().CancelAll(), 0u);
  EXPECT_EQ(Control(kEcho, {7}, 1).status, STATUS_SUCCESS);
  EXPECT_EQ(S().closes, 0);
}

}  // namespace
}  // namespace sample
