// The continuous reader: started with its pipe's target, delivers every packet at DISPATCH_LEVEL,
// keeps its reads pending, pauses while the target is stopped and recovers from failed reads.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_usb_backend.h"
#include "platform/verifier.h"

namespace usb_test {
namespace {

// Record that the callbacks fill and the tests read. Entry i of packets, irqls and buffers comes
// from the same delivered read, and failures and usbd_failures pair up the same way. The last two
// fields go in the other direction: tests set them to steer OnFailed and OnRead.
struct Delivered {
  std::vector<std::vector<uint8_t>> packets;
  std::vector<KIRQL> irqls;
  std::vector<WDFMEMORY> buffers;
  std::vector<NTSTATUS> failures;
  std::vector<USBD_STATUS> usbd_failures;
  BOOLEAN restart = FALSE;
  size_t header = 0;
};
// OnFailed gets no context argument, unlike OnRead, so it finds the running fixture's record
// through this pointer. It is valid only between SetUp and TearDown.
Delivered* g_delivered = nullptr;

VOID OnRead(WDFUSBPIPE, WDFMEMORY buffer, size_t bytes, WDFCONTEXT context) {
  auto* d = static_cast<Delivered*>(context);
  size_t size = 0;
  auto* data = static_cast<uint8_t*>(WdfMemoryGetBuffer(buffer, &size));
  // The byte count excludes the header, so the data lies after it: with a header of 4 and 10
  // bytes, offsets 4 to 13 are copied. Copying keeps the packet independent of what the buffer
  // holds once its read is sent again.
  d->packets.emplace_back(data + d->header, data + d->header + bytes);
  d->irqls.push_back(KeGetCurrentIrql());
  d->buffers.push_back(buffer);
}

BOOLEAN OnFailed(WDFUSBPIPE, NTSTATUS status, USBD_STATUS usbd) {
  g_delivered->failures.push_back(status);
  g_delivered->usbd_failures.push_back(usbd);
  return g_delivered->restart;
}

class UsbReaderTest : public UsbFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(Configure(), STATUS_SUCCESS);
    g_delivered = &delivered_;
    pipe_ = pipes_[0];
    target_ = WdfUsbTargetPipeGetIoTarget(pipe_);
    // ConfigureReader asks for 10-byte transfers, which need not be whole packets, so the length
    // check is lifted first.
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe_);
  }
  void TearDown() override {
    // The base fixture is torn down while the pointer is still set, so a failure callback running
    // that late would still reach a live record.
    UsbFixture::TearDown();
    g_delivered = nullptr;
  }

  // Zero reads selects the default number of pending reads, which is 2 in the checks below. The
  // result is returned unchecked so that tests can also expect an error.
  NTSTATUS ConfigureReader(UCHAR reads = 0, bool with_failed = false, size_t header = 0) {
    WDF_USB_CONTINUOUS_READER_CONFIG config;
    WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &delivered_, 10);
    config.NumPendingReads = reads;
    config.HeaderLength = header;
    delivered_.header = header;
    // Without this routine a failed read takes the timed retry path; with it, the routine's answer
    // decides.
    if (with_failed) config.EvtUsbTargetPipeReadersFailed = OnFailed;
    return WdfUsbTargetPipeConfigContinuousReader(pipe_, &config);
  }

  Delivered delivered_;
  WDFUSBPIPE pipe_ = nullptr;
  WDFIOTARGET target_ = nullptr;
};

TEST_F(UsbReaderTest, ReadsOnlyOnceTheTargetIsStarted) {
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  Run();
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u) << "configuring does not start reading";
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn),
            static_cast<size_t>(VP_USB_CONTINUOUS_READER_DEFAULT_PENDING_READS));
  for (const auto& t : fake_.transfers()) EXPECT_EQ(t.length, 10u);
}

TEST_F(UsbReaderTest, DeliversEachPacketAtDispatchLevelAndReadsAgain) {
  ASSERT_EQ(ConfigureReader(3, false, 4), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  ASSERT_EQ(fake_.PendingOn(kInterruptIn), 3u);
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {0xA1, 0xA2}));
  EXPECT_TRUE(delivered_.packets.empty()) << "delivery runs from the executor";
  Run();
  ASSERT_EQ(delivered_.packets.size(), 2u);
  EXPECT_EQ(delivered_.packets[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(delivered_.packets[1], (std::vector<uint8_t>{0xA1, 0xA2}));
  EXPECT_EQ(delivered_.irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL}));
  EXPECT_NE(delivered_.buffers[0], delivered_.buffers[1]) << "each pending read has its own buffer";
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 3u) << "every completed read is sent again";
}

TEST_F(UsbReaderTest, PausesWhileStoppedAndResumesOnStart) {
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);
  // No Run comes before this check: a stop with cancel returns only after the reads have left the
  // backend.
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_EQ(fake_.cancels(), 2u);
  sim().AdvanceBy(100 * platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u) << "cancelled reads are not retried while stopped";
  EXPECT_TRUE(delivered_.packets.empty());

  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 2u);
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {7}));
  Run();
  ASSERT_EQ(delivered_.packets.size(), 1u);
  EXPECT_EQ(delivered_.packets[0], std::vector<uint8_t>{7});
}

TEST_F(UsbReaderTest, FailedReadIsRetriedAfterAShortPause) {
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {}, TransferStatus::kError));
  RunNow();
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 1u);
  // Steps to one tick before the pause ends and then over it, which pins the retry to exactly
  // kRestartPause after the failure. Meanwhile the other default read stays pending, hence 1 and
  // not 0.
  sim().AdvanceBy(platform::usb::ContinuousReader::kRestartPause - platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 1u);
  sim().AdvanceBy(platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 2u);
  EXPECT_TRUE(delivered_.packets.empty());
}

TEST_F(UsbReaderTest, StopDropsAPendingRetry) {
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {}, TransferStatus::kStall));
  RunNow();
  // The retry is the only timed work queued, so the zero below proves that stopping removed it,
  // not merely that it did nothing when it fired.
  ASSERT_EQ(sim().PendingTimed(), 1u);
  WdfIoTargetStop(target_, WdfIoTargetCancelSentIo);
  sim().AdvanceBy(100 * platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_EQ(sim().PendingTimed(), 0u);
}

// pending_after counts the reads left on the interrupt pipe once one of the two default reads has
// stalled: 2 if it is sent again, 1 if only the untouched one remains.
struct FailedCase {
  const char* name;
  BOOLEAN restart;
  size_t pending_after;
};

class UsbReadersFailedTest : public UsbReaderTest, public ::testing::WithParamInterface<FailedCase> {};

TEST_P(UsbReadersFailedTest, ReadersFailedRoutineDecidesWhetherToRestart) {
  const FailedCase& c = GetParam();
  // Set before anything can fail, since OnFailed reads it when Run delivers the stall.
  delivered_.restart = c.restart;
  ASSERT_EQ(ConfigureReader(0, true), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  ASSERT_TRUE(fake_.CompleteNext(kInterruptIn, {}, TransferStatus::kStall));
  Run();
  ASSERT_EQ(delivered_.failures.size(), 1u);
  EXPECT_EQ(delivered_.failures[0], STATUS_UNSUCCESSFUL);
  EXPECT_EQ(delivered_.usbd_failures[0], USBD_STATUS_STALL_PID);
  sim().AdvanceBy(100 * platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), c.pending_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, UsbReadersFailedTest,
                         ::testing::Values(FailedCase{"Restart", TRUE, 2}, FailedCase{"Halt", FALSE, 1}),
                         [](const auto& info) { return info.param.name; });

TEST_F(UsbReaderTest, DeviceGoneEndsReading) {
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(target_), STATUS_SUCCESS);
  fake_.Disconnect();
  sim().AdvanceBy(100 * platform::kTick);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_TRUE(delivered_.packets.empty());
  EXPECT_EQ(sim().PendingTimed(), 0u) << "no retry is scheduled for a device that is gone";
}

TEST_F(UsbReaderTest, ConfigurationIsCheckedAndHappensOnce) {
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &delivered_, 10);
  EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[1], &config), STATUS_INVALID_DEVICE_REQUEST)
      << "an OUT pipe cannot be read";
  // Lifting the length check leaves the missing callback as the only thing wrong with this 10-byte
  // configuration.
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipes_[2]);
  config.EvtUsbTargetPipeReadComplete = nullptr;
  EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[2], &config), STATUS_INVALID_PARAMETER);
  ASSERT_EQ(ConfigureReader(), STATUS_SUCCESS);
  EXPECT_EQ(ConfigureReader(), STATUS_INVALID_DEVICE_STATE);
}

TEST_F(UsbReaderTest, TransferLengthMustBeWholePacketsWithoutTheOverride) {
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, OnRead, &delivered_, 10);
  EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[2], &config), STATUS_INVALID_BUFFER_SIZE);
  // The refused attempt leaves the pipe unconfigured, so the same config can be tried again. 128
  // bytes is a whole number of packets on this pipe and 10 is not.
  config.TransferLength = 128;
  EXPECT_EQ(WdfUsbTargetPipeConfigContinuousReader(pipes_[2], &config), STATUS_SUCCESS);
}

}  // namespace
}  // namespace usb_test
