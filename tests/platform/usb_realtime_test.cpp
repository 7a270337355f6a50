// The USB stack on the real-time executor: completions arrive from a backend thread while the
// driver's side sends requests and stops and starts targets.  Meant to run under ThreadSanitizer
// too; the checks are on counts, never on timing.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_usb_backend.h"

namespace usb_test {
namespace {

platform::SystemConfig RealTime() {
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  config.real_time = platform::RealTimeOptions{3, 4};
  return config;
}

// Incremented from executor callbacks and read by the test thread, hence atomic. CountPacket is
// registered with a null context, so the counts are globals, and SetUp resets them because they
// outlive a fixture.
std::atomic<int> g_packets{0};
std::atomic<int> g_completions{0};

VOID CountPacket(WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {
  g_packets.fetch_add(1);
}

// Owns both objects of an accepted send. The buffer is found through the completion parameters, so
// the request is deleted last.
VOID DeleteOnCompletion(WDFREQUEST request, WDFIOTARGET, PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT) {
  g_completions.fetch_add(1);
  WdfObjectDelete(params->Parameters.Usb.Completion->Parameters.PipeRead.Buffer);
  WdfObjectDelete(request);
}

class UsbRealTimeTest : public UsbFixture {
 protected:
  UsbRealTimeTest() : UsbFixture(RealTime()) {}
  void SetUp() override {
    g_packets = 0;
    g_completions = 0;
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
  }
};

TEST_F(UsbRealTimeTest, StopAndStartRaceWithCompletionsFromABackendThread) {
  WDFUSBPIPE interrupt = pipes_[0];
  WDFUSBPIPE bulk_in = pipes_[2];
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(interrupt);
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, CountPacket, nullptr, 10);
  config.NumPendingReads = 4;
  ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt, &config), STATUS_SUCCESS);
  const WDFIOTARGET reader_target = WdfUsbTargetPipeGetIoTarget(interrupt);
  const WDFIOTARGET bulk_target = WdfUsbTargetPipeGetIoTarget(bulk_in);
  ASSERT_EQ(WdfIoTargetStart(reader_target), STATUS_SUCCESS);

  std::atomic<bool> stop{false};
  std::atomic<int> delivered{0};
  std::thread device([&]() {
    while (!stop.load()) {
      // A packet is counted only when CompleteNext found a read to complete. Bulk completions need
      // no count here because they are compared with the number of accepted sends.
      if (fake_.CompleteNext(kInterruptIn, {1, 2, 3})) delivered.fetch_add(1);
      fake_.CompleteNext(kBulkIn, {4});
      std::this_thread::yield();
    }
  });

  int sent = 0;
  for (int round = 0; round < 200; ++round) {
    WDFREQUEST request = nullptr;
    ASSERT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, bulk_target, &request), STATUS_SUCCESS);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = parent_->handle();
    WDFMEMORY memory = nullptr;
    ASSERT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0x62735554, 64, &memory, nullptr), STATUS_SUCCESS);
    ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in, request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, DeleteOnCompletion, nullptr);
    // An accepted send hands memory and request to DeleteOnCompletion, which may already have run
    // by now, so neither may be touched on this branch. After a refusal no routine runs, and the
    // loop must free both.
    if (WdfRequestSend(request, bulk_target, WDF_NO_SEND_OPTIONS)) {
      ++sent;
    } else {
      WdfObjectDelete(memory);
      WdfObjectDelete(request);
    }
    if (round % 10 == 0) {
      WdfIoTargetStop(reader_target, WdfIoTargetCancelSentIo);
      // Holds although the device thread is still running: only the reader sends reads on this
      // pipe, and not until the next start.
      EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
      ASSERT_EQ(WdfIoTargetStart(reader_target), STATUS_SUCCESS);
    }
  }
  // The targets stop while the device thread is still completing transfers, so the final cancel
  // races too. The thread is joined before Run, so that nothing new is queued while the remaining
  // callbacks drain and the counts are final.
  WdfIoTargetStop(reader_target, WdfIoTargetCancelSentIo);
  WdfIoTargetStop(bulk_target, WdfIoTargetCancelSentIo);
  stop.store(true);
  device.join();
  Run();

  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 0u);
  EXPECT_EQ(g_completions.load(), sent) << "every accepted request completed exactly once";
  EXPECT_EQ(g_packets.load(), delivered.load()) << "every packet the device delivered reached the driver";
}

}  // namespace
}  // namespace usb_test
