// The USB stack under the simulation's chaos mode: whatever order the executor picks among
// runnable completions, deliveries and stops, every accepted request completes once, every packet
// is delivered once, and a stopped target has nothing outstanding.
#include <gtest/gtest.h>

#include "fake_usb_backend.h"
#include "seeds.h"

namespace usb_test {
namespace {

// The seed is the only thing that differs between two chaos runs, so it is passed in rather than
// drawn here.
platform::SystemConfig Chaos(uint64_t seed) {
  platform::SystemConfig config;
  config.sim.chaos = true;
  config.sim.seed = seed;
  return config;
}

// The callbacks are plain functions registered with a null context, so their counts live at
// namespace scope. Each seed runs in the same process, hence the reset in SetUp.
int g_packets = 0;
int g_completions = 0;
int g_cancelled = 0;

VOID CountPacket(WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {
  ++g_packets;
}

// The routine owns the request once it completes. The status is read from params first, because
// the deletion ends the request.
VOID CountCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
  ++g_completions;
  if (params->IoStatus.Status == STATUS_CANCELLED) ++g_cancelled;
  WdfObjectDelete(request);
}

// The seed must reach the fixture base through its constructor. Configure stays in SetUp, since a
// fatal assertion cannot return from a constructor.
class UsbChaosTest : public UsbFixture, public ::testing::WithParamInterface<uint64_t> {
 protected:
  UsbChaosTest() : UsbFixture(Chaos(GetParam())) {}
  void SetUp() override {
    g_packets = g_completions = g_cancelled = 0;
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
  }

 private:
  vortcom_test::SeedReplay replay_{GetParam()};
};

TEST_P(UsbChaosTest, CompletionsAndStopsInAnyOrder) {
  WDFUSBPIPE interrupt = pipes_[0];
  WDFUSBPIPE bulk_in = pipes_[2];
  // Neither read length is a multiple of its endpoint's packet size (10 bytes against 16 here, 16
  // against 64 for bulk), so the check is turned off on both pipes.
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(interrupt);
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, CountPacket, nullptr, 10);
  config.NumPendingReads = 3;
  ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt, &config), STATUS_SUCCESS);
  const WDFIOTARGET reader_target = WdfUsbTargetPipeGetIoTarget(interrupt);
  const WDFIOTARGET bulk_target = WdfUsbTargetPipeGetIoTarget(bulk_in);
  ASSERT_EQ(WdfIoTargetStart(reader_target), STATUS_SUCCESS);

  WDFMEMORY memory = Memory(64);
  // The four reads share one buffer without overlapping: read 3 covers bytes 48 to 63.
  for (int i = 0; i < 4; ++i) {
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, bulk_target, &request), STATUS_SUCCESS);
    WDFMEMORY_OFFSET part{static_cast<size_t>(i) * 16, 16};
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(bulk_in);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in, request, memory, &part), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, CountCompletion, nullptr);
    ASSERT_TRUE(WdfRequestSend(request, bulk_target, WDF_NO_SEND_OPTIONS));
  }
  int delivered = 0;
  // Only completions that found a pending read count. Three of these five do, and after RunNow has
  // let the reader send its reads again, three more do: 6.
  for (int i = 0; i < 5; ++i) delivered += fake_.CompleteNext(kInterruptIn, {1, 2}) ? 1 : 0;
  fake_.CompleteNext(kBulkIn, {9});
  fake_.CompleteNext(kBulkIn, {8});
  RunNow();
  for (int i = 0; i < 3; ++i) delivered += fake_.CompleteNext(kInterruptIn, {3}) ? 1 : 0;

  // Two bulk reads were answered and two are still pending, so the stop cancels 2 and the total is
  // 4. Nothing runs the executor before the checks, so the stop itself must wait for the
  // completion routines.
  WdfIoTargetStop(bulk_target, WdfIoTargetCancelSentIo);
  EXPECT_EQ(g_completions, 4);
  EXPECT_EQ(g_cancelled, 2);
  WdfIoTargetStop(reader_target, WdfIoTargetCancelSentIo);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_EQ(delivered, 6) << "three reads pending, each completed read sent again";
  EXPECT_EQ(g_packets, delivered);
}

INSTANTIATE_TEST_SUITE_P(Seeds, UsbChaosTest, vortcom_test::ChaosSeeds(1, 8), vortcom_test::SeedName);

}  // namespace
}  // namespace usb_test
