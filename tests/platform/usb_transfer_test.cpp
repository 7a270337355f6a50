// Requests the driver sends to USB targets: formatting, asynchronous completion, refusals, the
// I/O target's stop actions, time limits and a device that goes away.
#include <gtest/gtest.h>

#include <cstring>

#include "fake_usb_backend.h"
#include "platform/verifier.h"
#include "usb/usb_access.h"

namespace usb_test {
namespace {

// What a completion routine saw.
struct Seen {
  int calls = 0;
  // Not a real IRQL, so a routine that never ran cannot pass for one run at DISPATCH_LEVEL.
  KIRQL irql = 0xFF;
  bool inside_send = false;
  WDFIOTARGET target = nullptr;
  WDF_REQUEST_COMPLETION_PARAMS params{};
  // Copy of what params points to, because that pointer need not outlive the request. Once the
  // routine has deleted the request, tests read this and not params.Parameters.Usb.Completion.
  WDF_USB_REQUEST_COMPLETION_PARAMS usb{};
  // Makes Record the request's owner. A test that sets it must not use or delete the request after
  // completion.
  bool delete_request = false;
};
// True only while Send is inside WdfRequestSend. Record copies it, so a routine called directly
// from the send shows up as inside_send.
bool g_in_send = false;

VOID Record(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
            WDFCONTEXT context) {
  auto* seen = static_cast<Seen*>(context);
  ++seen->calls;
  seen->irql = KeGetCurrentIrql();
  seen->inside_send = g_in_send;
  seen->target = target;
  seen->params = *params;
  if (params->Parameters.Usb.Completion != nullptr) seen->usb = *params->Parameters.Usb.Completion;
  // Comes last because the parameters just copied may belong to the request.
  if (seen->delete_request) WdfObjectDelete(request);
}

class UsbTransferTest : public UsbFixture {
 protected:
  void SetUp() override { ASSERT_EQ(Configure(), STATUS_SUCCESS); }

  WDFUSBPIPE interrupt_pipe() { return pipes_[0]; }
  WDFUSBPIPE bulk_out() { return pipes_[1]; }
  WDFUSBPIPE bulk_in() { return pipes_[2]; }

  WDFREQUEST NewRequest(WDFIOTARGET target) {
    WDFREQUEST request = nullptr;
    // Uses EXPECT because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns a handle.
    EXPECT_EQ(WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, target, &request), STATUS_SUCCESS);
    return request;
  }

  // A bulk-in read of `length` bytes with the recording routine attached.
  WDFREQUEST Read(size_t length, Seen* seen, WDFMEMORY* memory_out = nullptr) {
    WDFREQUEST request = NewRequest(WdfUsbTargetPipeGetIoTarget(bulk_in()));
    WDFMEMORY memory = Memory(length);
    // The null offset makes the transfer cover the whole memory, so the length must be a whole
    // number of packets unless the pipe's check was lifted.
    EXPECT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in(), request, memory, nullptr), STATUS_SUCCESS);
    WdfRequestSetCompletionRoutine(request, Record, seen);
    if (memory_out != nullptr) *memory_out = memory;
    return request;
  }

  BOOLEAN Send(WDFREQUEST request, WDFIOTARGET target,
               PWDF_REQUEST_SEND_OPTIONS options = WDF_NO_SEND_OPTIONS) {
    g_in_send = true;
    BOOLEAN sent = WdfRequestSend(request, target, options);
    g_in_send = false;
    return sent;
  }
};

TEST_F(UsbTransferTest, ReadCompletesLaterAtDispatchLevelWithItsParameters) {
  Seen seen;
  WDFMEMORY memory = nullptr;
  WDFREQUEST request = Read(384, &seen, &memory);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_PENDING);
  Run();
  EXPECT_EQ(seen.calls, 0) << "nothing completes before the device answers";
  ASSERT_EQ(fake_.PendingOn(kBulkIn), 1u);
  EXPECT_EQ(fake_.transfers().back().length, 384u);

  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {'a', 'b', 'c'}));
  EXPECT_EQ(seen.calls, 0) << "the completion routine runs from the executor, not from the backend's thread";
  Run();
  ASSERT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.inside_send);
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  EXPECT_EQ(seen.target, target);
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_SUCCESS);
  // A short read: 384 bytes were asked for and the device sent 3. The same count appears as
  // PipeRead.Length.
  EXPECT_EQ(seen.params.IoStatus.Information, 3u);
  EXPECT_EQ(seen.usb.Type, WdfUsbRequestTypePipeRead);
  EXPECT_EQ(seen.usb.UsbdStatus, USBD_STATUS_SUCCESS);
  EXPECT_EQ(seen.usb.Parameters.PipeRead.Buffer, memory);
  EXPECT_EQ(seen.usb.Parameters.PipeRead.Length, 3u);
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_SUCCESS);
  char data[3];
  ASSERT_EQ(WdfMemoryCopyToBuffer(memory, 0, data, 3), STATUS_SUCCESS);
  EXPECT_EQ(std::string(data, 3), "abc");

  // The result can also be fetched from the request after its routine has returned, which is why
  // deletion waits until the end.
  WDF_REQUEST_COMPLETION_PARAMS later;
  WdfRequestGetCompletionParams(request, &later);
  EXPECT_EQ(later.IoStatus.Information, 3u);
  ASSERT_NE(later.Parameters.Usb.Completion, nullptr);
  EXPECT_EQ(later.Parameters.Usb.Completion->Parameters.PipeRead.Length, 3u);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, WriteCarriesTheMemoryFromItsOffset) {
  Seen seen;
  seen.delete_request = true;  // the routine owns the request, as the driver's do
  WDFREQUEST request = NewRequest(WdfUsbTargetPipeGetIoTarget(bulk_out()));
  void* buffer = nullptr;
  WDFMEMORY memory = Memory(8, &buffer);
  std::memcpy(buffer, "01234567", 8);
  // Offset 2 and length 3, so of "01234567" only bytes 2 to 4 go out. The reported length and
  // offset describe this window, not the 8-byte memory.
  WDFMEMORY_OFFSET offset{2, 3};
  ASSERT_EQ(WdfUsbTargetPipeFormatRequestForWrite(bulk_out(), request, memory, &offset), STATUS_SUCCESS);
  WdfRequestSetCompletionRoutine(request, Record, &seen);
  ASSERT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_out())));
  ASSERT_EQ(fake_.transfers().size(), 1u);
  EXPECT_EQ(fake_.transfers()[0].out, (std::vector<uint8_t>{'2', '3', '4'}));
  // No data or count is given, and the write then counts as complete, with all 3 bytes taken.
  ASSERT_TRUE(fake_.CompleteNext(kBulkOut));
  Run();
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.usb.Type, WdfUsbRequestTypePipeWrite);
  EXPECT_EQ(seen.usb.Parameters.PipeWrite.Length, 3u);
  EXPECT_EQ(seen.usb.Parameters.PipeWrite.Offset, 2u);
  EXPECT_EQ(seen.params.IoStatus.Information, 3u);
}

TEST_F(UsbTransferTest, AsynchronousControlTransferTakesItsLengthFromTheMemory) {
  // Answers control transfers by itself, so no CompleteNext is needed. The one-byte answer is
  // shorter than the two-byte memory, which lets the checks tell the length transferred from the
  // length requested.
  fake_.SetControlHandler([](const SetupPacket&) {
    return FakeUsbBackend::Answer{TransferStatus::kSuccess, {7}};
  });
  Seen seen;
  const WDFIOTARGET target = WdfUsbTargetDeviceGetIoTarget(usb_);
  WDFREQUEST request = NewRequest(target);
  WDFMEMORY memory = Memory(2);
  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0xC0;
  setup.Packet.bRequest = 1;
  setup.Packet.wValue.Value = 0x0080;
  ASSERT_EQ(WdfUsbTargetDeviceFormatRequestForControlTransfer(usb_, request, &setup, memory, nullptr),
            STATUS_SUCCESS);
  WdfRequestSetCompletionRoutine(request, Record, &seen);
  ASSERT_TRUE(Send(request, target));
  // The handler needs no further prompting, yet the routine still has to wait for the executor.
  EXPECT_EQ(seen.calls, 0);
  Run();
  ASSERT_EQ(seen.calls, 1);
  EXPECT_FALSE(seen.inside_send);
  EXPECT_EQ(seen.irql, DISPATCH_LEVEL);
  EXPECT_EQ(seen.usb.Type, WdfUsbRequestTypeDeviceControlTransfer);
  EXPECT_EQ(seen.usb.Parameters.DeviceControlTransfer.Length, 1u);
  // wLength was left at zero in the setup packet; formatting filled it from the 2-byte memory. The
  // Length above is 1, which is what the device returned.
  EXPECT_EQ(seen.usb.Parameters.DeviceControlTransfer.SetupPacket.Packet.wLength, 2);
  auto controls = fake_.controls();
  ASSERT_EQ(controls.size(), 2u);  // SET_CONFIGURATION, then ours
  EXPECT_EQ(controls[1].setup.bmRequestType, 0xC0);
  EXPECT_EQ(controls[1].setup.wValue, 0x0080);
  EXPECT_EQ(controls[1].setup.wLength, 2);
  WdfObjectDelete(request);
}

// Maps one bus outcome to both codes a driver sees: the NTSTATUS of the request and the USBD
// status in the USB parameters.
struct StatusCase {
  const char* name;
  TransferStatus bus;
  NTSTATUS status;
  USBD_STATUS usbd;
};

class UsbStatusTest : public UsbTransferTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(UsbStatusTest, BusOutcomeIsReportedToTheCompletionRoutine) {
  const StatusCase& c = GetParam();
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  ASSERT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in())));
  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {}, c.bus));
  Run();
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.params.IoStatus.Status, c.status);
  EXPECT_EQ(seen.usb.UsbdStatus, c.usbd);
  EXPECT_EQ(seen.params.IoStatus.Information, 0u);
  EXPECT_EQ(WdfRequestGetStatus(request), c.status);
  WdfObjectDelete(request);
}

// Stall and Error both become STATUS_UNSUCCESSFUL, so only the USBD status tells them apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbStatusTest,
    ::testing::Values(
        StatusCase{"Stall", TransferStatus::kStall, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID},
        StatusCase{"Cancelled", TransferStatus::kCancelled, STATUS_CANCELLED, USBD_STATUS_CANCELED},
        StatusCase{"DeviceGone", TransferStatus::kDeviceGone, STATUS_NO_SUCH_DEVICE, USBD_STATUS_DEVICE_GONE},
        StatusCase{"Error", TransferStatus::kError, STATUS_UNSUCCESSFUL, USBD_STATUS_DEV_NOT_RESPONDING}),
    [](const auto& info) { return info.param.name; });

// ---- refusals ----

enum class Refusal { kUnformatted, kStoppedTarget, kDeviceGone, kOtherTarget };
// Each reason spoils exactly one condition of an otherwise good send, so the status identifies the
// check that refused it.
struct RefusalCase {
  const char* name;
  Refusal why;
  NTSTATUS status;
};

class UsbRefusalTest : public UsbTransferTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(UsbRefusalTest, RefusedSendReturnsFalseWithAStatusAndRunsNoRoutine) {
  const RefusalCase& c = GetParam();
  Seen seen;
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  WDFREQUEST request;
  if (c.why == Refusal::kUnformatted) {
    request = NewRequest(target);
    WdfRequestSetCompletionRoutine(request, Record, &seen);
  } else {
    request = Read(64, &seen);
  }
  // Applied after formatting, so the refusal comes from the send itself and not from a format call
  // that failed earlier.
  if (c.why == Refusal::kStoppedTarget) WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  if (c.why == Refusal::kDeviceGone) fake_.Disconnect();
  // The request was formatted for the bulk-in pipe; sending it to the interrupt pipe's target is
  // refused rather than redirected.
  const WDFIOTARGET send_to =
      c.why == Refusal::kOtherTarget ? WdfUsbTargetPipeGetIoTarget(interrupt_pipe()) : target;
  EXPECT_FALSE(Send(request, send_to));
  EXPECT_EQ(WdfRequestGetStatus(request), c.status);
  Run();
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 0u);
  // A refused request still belongs to the caller, and since its routine never runs, it must be
  // deleted here.
  WdfObjectDelete(request);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UsbRefusalTest,
    ::testing::Values(RefusalCase{"Unformatted", Refusal::kUnformatted, STATUS_INVALID_PARAMETER},
                      RefusalCase{"StoppedTarget", Refusal::kStoppedTarget, STATUS_INVALID_DEVICE_STATE},
                      RefusalCase{"DeviceGone", Refusal::kDeviceGone, STATUS_NO_SUCH_DEVICE},
                      RefusalCase{"OtherTarget", Refusal::kOtherTarget, STATUS_INVALID_DEVICE_REQUEST}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbTransferTest, EachSendNeedsItsOwnFormat) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {1}));
  Run();
  ASSERT_EQ(seen.calls, 1);
  // The first send used up the format, so this one is refused even though the request is idle and
  // the target is started.
  EXPECT_FALSE(Send(request, target));
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_INVALID_PARAMETER);
  WDFMEMORY memory = Memory(64);
  // Only the format has to be renewed: Record is still attached, as the second call to it shows.
  ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in(), request, memory, nullptr), STATUS_SUCCESS);
  ASSERT_TRUE(Send(request, target));
  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {1, 2}));
  Run();
  EXPECT_EQ(seen.calls, 2);
  EXPECT_EQ(seen.params.IoStatus.Information, 2u);
  WdfObjectDelete(request);
}

struct FormatCase {
  const char* name;
  int pipe;  // index in pipes_
  bool read;
  size_t length;
  bool no_packet_check;
  NTSTATUS status;
};

class UsbFormatTest : public UsbTransferTest, public ::testing::WithParamInterface<FormatCase> {};

TEST_P(UsbFormatTest, FormatChecksDirectionAndPacketSize) {
  const FormatCase& c = GetParam();
  WDFUSBPIPE pipe = pipes_[c.pipe];
  if (c.no_packet_check) WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
  WDFREQUEST request = NewRequest(WdfUsbTargetPipeGetIoTarget(pipe));
  WDFMEMORY memory = Memory(c.length);
  EXPECT_EQ(c.read ? WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr)
                   : WdfUsbTargetPipeFormatRequestForWrite(pipe, request, memory, nullptr),
            c.status);
  WdfObjectDelete(request);
}

// The wrong-direction cases lift the packet size check so that only the direction can be at fault.
// Writes need no whole packets: 5 bytes pass with the check on, while a 10-byte read fails until
// it is lifted.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsbFormatTest,
    ::testing::Values(FormatCase{"ReadOfWholePackets", 2, true, 384, false, STATUS_SUCCESS},
                      FormatCase{"ReadOfAPartPacket", 2, true, 10, false, STATUS_INVALID_BUFFER_SIZE},
                      FormatCase{"ReadOfAPartPacketUnchecked", 2, true, 10, true, STATUS_SUCCESS},
                      FormatCase{"WriteOfAnyLength", 1, false, 5, false, STATUS_SUCCESS},
                      FormatCase{"ReadOnAnOutPipe", 1, true, 64, true, STATUS_INVALID_DEVICE_REQUEST},
                      FormatCase{"WriteOnAnInPipe", 2, false, 64, true, STATUS_INVALID_DEVICE_REQUEST}),
    [](const auto& info) { return info.param.name; });

TEST_F(UsbTransferTest, OffsetBeyondTheMemoryIsRefused) {
  WDFREQUEST request = NewRequest(WdfUsbTargetPipeGetIoTarget(bulk_out()));
  WDFMEMORY memory = Memory(8);
  // Offset 6 plus length 3 ends at 9, one byte past the 8-byte memory.
  WDFMEMORY_OFFSET offset{6, 3};
  EXPECT_EQ(WdfUsbTargetPipeFormatRequestForWrite(bulk_out(), request, memory, &offset),
            STATUS_INVALID_BUFFER_SIZE);
  WdfObjectDelete(request);
}

// ---- synchronous pipe transfers ----

TEST_F(UsbTransferTest, SynchronousPipeTransfersWaitForTheDevice) {
  // The device answers 5 ms from now, while the caller waits.
  sim().ScheduleAt(
      sim().Now() + 5 * platform::kTick,
      [this]() { fake_.CompleteNext(kBulkOut, {}, TransferStatus::kSuccess, 2); }, "device takes the write");
  // The device accepts 2 of these 4 bytes and the call still succeeds; the caller learns of the
  // short write only from the count.
  uint8_t out[4] = {1, 2, 3, 4};
  WDF_MEMORY_DESCRIPTOR descriptor;
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, out, sizeof(out));
  ULONG written = 0;
  EXPECT_EQ(WdfUsbTargetPipeWriteSynchronously(bulk_out(), WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &descriptor,
                                               &written),
            STATUS_SUCCESS);
  EXPECT_EQ(written, 2u);

  // The answer is queued before the blocking read below, because nothing after that call runs
  // until it returns.
  sim().ScheduleAt(
      sim().Now() + 5 * platform::kTick,
      [this]() {
        fake_.CompleteNext(kBulkIn, {9, 8, 7});
      },
      "device sends data");
  // Needed because the 10-byte buffer is not a whole number of packets.
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(bulk_in());
  uint8_t in[10] = {};
  WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, in, sizeof(in));
  ULONG read = 0;
  EXPECT_EQ(
      WdfUsbTargetPipeReadSynchronously(bulk_in(), WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &descriptor, &read),
      STATUS_SUCCESS);
  EXPECT_EQ(read, 3u);
  EXPECT_EQ(in[0], 9);
  EXPECT_EQ(in[2], 7);
}

TEST_F(UsbTransferTest, SynchronousSendWaitsAndRunsNoRoutine) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  sim().ScheduleAt(
      sim().Now() + 5 * platform::kTick,
      [this]() {
        fake_.CompleteNext(kBulkIn, {1, 2});
      },
      "device sends data");
  // The timeout member is 0 and its flag is not set, so only the synchronous option applies.
  WDF_REQUEST_SEND_OPTIONS options{sizeof(WDF_REQUEST_SEND_OPTIONS), WDF_REQUEST_SEND_OPTION_SYNCHRONOUS, 0};
  EXPECT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in()), &options));
  // The request is already complete when the send returns, so its status and parameters can be
  // read without Run.
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_SUCCESS);
  WDF_REQUEST_COMPLETION_PARAMS params;
  WdfRequestGetCompletionParams(request, &params);
  EXPECT_EQ(params.IoStatus.Information, 2u);
  // Gives a queued routine the chance to run: Record is attached, but a synchronous send must not
  // call it.
  Run();
  EXPECT_EQ(seen.calls, 0);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, SendingAPendingRequestAgainIsAVerifierViolation) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  {
    // Scoped to the bad send alone, so that a violation elsewhere in the test would not be counted
    // as this one.
    platform::ScopedViolationRecorder recorder;
    EXPECT_FALSE(Send(request, target));
    EXPECT_EQ(recorder.Count("request-sent-while-pending"), 1u);
  }
  // One transfer, not two: the bad send neither reaches the device nor disturbs the first.
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 1u);
  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {1}));
  Run();
  EXPECT_EQ(seen.calls, 1);
  WdfObjectDelete(request);
}

// ---- target stop ----

TEST_F(UsbTransferTest, StopWithCancelCancelsAndReturnsAfterTheCompletionsRan) {
  Seen first, second;
  WDFREQUEST a = Read(64, &first);
  WDFREQUEST b = Read(64, &second);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(a, target));
  ASSERT_TRUE(Send(b, target));
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  // Checked with no Run in between, so the stop itself must have let both routines run.
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(second.calls, 1);
  EXPECT_EQ(first.params.IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(second.usb.UsbdStatus, USBD_STATUS_CANCELED);
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 0u);

  WDFMEMORY memory = Memory(64);
  // Formatting works on a stopped target; only the send is refused. That refusal leaves the format
  // in place, which is why the send after the restart needs no new one.
  ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in(), a, memory, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(Send(a, target));
  EXPECT_EQ(WdfRequestGetStatus(a), STATUS_INVALID_DEVICE_STATE);
  ASSERT_EQ(WdfIoTargetStart(target), STATUS_SUCCESS);
  EXPECT_TRUE(Send(a, target));
  WdfIoTargetStop(target, WdfIoTargetCancelSentIo);
  // One call for each accepted send; the refused one added none.
  EXPECT_EQ(first.calls, 2);
  WdfObjectDelete(a);
  WdfObjectDelete(b);
}

TEST_F(UsbTransferTest, StopWaitingForSentIoLetsItFinish) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  // The completion must be scheduled before the stop, which blocks until the sent request
  // finishes.
  sim().ScheduleAt(
      sim().Now() + 20 * platform::kTick, [this]() { fake_.CompleteNext(kBulkIn, {5}); },
      "device sends data");
  const platform::Time100ns before = sim().Now();
  WdfIoTargetStop(target, WdfIoTargetWaitForSentIoToComplete);
  // Simulated time moves while the stop waits, and exactly as far as the completion 20 ticks on.
  EXPECT_EQ(sim().Now() - before, 20 * platform::kTick);
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_SUCCESS);
  EXPECT_EQ(fake_.cancels(), 0u);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, StopLeavingSentIoPendingReturnsAtOnce) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  // The transfer stays with the device, and a stopped target still delivers the completion of I/O
  // sent earlier, as the CompleteNext below shows.
  WdfIoTargetStop(target, WdfIoTargetLeaveSentIoPending);
  Run();
  EXPECT_EQ(seen.calls, 0);
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 1u);
  ASSERT_TRUE(fake_.CompleteNext(kBulkIn, {5}));
  Run();
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_SUCCESS);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, SendTimeLimitCancelsTheTransfer) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  // A negative time is relative to the send, so the limit is 30 ticks from now. Advancing by 29
  // and then 1 checks both sides of the boundary.
  WDF_REQUEST_SEND_OPTIONS options{sizeof(WDF_REQUEST_SEND_OPTIONS), WDF_REQUEST_SEND_OPTION_TIMEOUT,
                                   -30 * platform::kTick};
  ASSERT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in()), &options));
  sim().AdvanceBy(29 * platform::kTick);
  EXPECT_EQ(seen.calls, 0);
  sim().AdvanceBy(1 * platform::kTick);
  Run();
  ASSERT_EQ(seen.calls, 1);
  // Reported as a timeout and not as STATUS_CANCELLED, so a driver can tell an expired limit from
  // a stopped target.
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_IO_TIMEOUT);
  WdfObjectDelete(request);
}

// ---- device gone and removal ----

TEST_F(UsbTransferTest, DeviceGoneFailsPendingTransfersAndRefusesNewOnes) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  const WDFIOTARGET target = WdfUsbTargetPipeGetIoTarget(bulk_in());
  ASSERT_TRUE(Send(request, target));
  fake_.Disconnect();
  Run();
  ASSERT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(seen.usb.UsbdStatus, USBD_STATUS_DEVICE_GONE);

  WDFMEMORY memory = Memory(64);
  // Formatting still succeeds with the device gone; the loss is reported when sending.
  ASSERT_EQ(WdfUsbTargetPipeFormatRequestForRead(bulk_in(), request, memory, nullptr), STATUS_SUCCESS);
  EXPECT_FALSE(Send(request, target));
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_NO_SUCH_DEVICE);

  WDF_USB_CONTROL_SETUP_PACKET setup{};
  setup.Packet.bm.Byte = 0x40;
  EXPECT_EQ(WdfUsbTargetDeviceSendControlTransferSynchronously(usb_, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS,
                                                               &setup, nullptr, nullptr),
            STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(WdfIoTargetStart(target), STATUS_NO_SUCH_DEVICE);
  Run();
  // Still the one call from the disconnect: neither the refused send nor the failed start ran the
  // routine again.
  EXPECT_EQ(seen.calls, 1);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, RefusingBackendFailsTheSend) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  // The device is still connected and the target started; the backend itself turns the transfer
  // down. The status is therefore the general STATUS_UNSUCCESSFUL, not STATUS_NO_SUCH_DEVICE.
  fake_.set_refuse(true);
  EXPECT_FALSE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in())));
  EXPECT_EQ(WdfRequestGetStatus(request), STATUS_UNSUCCESSFUL);
  Run();
  EXPECT_EQ(seen.calls, 0);
  WdfObjectDelete(request);
}

TEST_F(UsbTransferTest, DeletingAPendingRequestIsAVerifierViolation) {
  Seen seen;
  WDFREQUEST request = Read(64, &seen);
  ASSERT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in())));
  {
    platform::ScopedViolationRecorder recorder;
    // The handle must not be used after this, so there is no deletion at the end as in the other
    // tests.
    WdfObjectDelete(request);
    EXPECT_EQ(recorder.Count("sent-request-deleted"), 1u);
  }
  Run();
  EXPECT_EQ(seen.calls, 0) << "a deleted request's routine is not called";
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 0u) << "its transfer was cancelled";
}

TEST_F(UsbTransferTest, RemovalStopsEveryTargetAndWaitsForTheCompletions) {
  Seen seen;
  // Record deletes the request during the removal, so the test has no deletion of its own.
  seen.delete_request = true;
  WDFREQUEST request = Read(64, &seen);
  ASSERT_TRUE(Send(request, WdfUsbTargetPipeGetIoTarget(bulk_in())));
  WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(interrupt_pipe());
  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(
      &config, [](WDFUSBPIPE, WDFMEMORY, size_t, WDFCONTEXT) {}, nullptr, 10);
  ASSERT_EQ(WdfUsbTargetPipeConfigContinuousReader(interrupt_pipe(), &config), STATUS_SUCCESS);
  ASSERT_EQ(WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(interrupt_pipe())), STATUS_SUCCESS);
  // Removal now has both kinds of pending I/O to deal with: one read sent by the driver and the
  // reader's own two on another pipe.
  ASSERT_EQ(fake_.PendingOn(kInterruptIn), 2u);

  platform::usb::StopDeviceUsbTargets(parent_);
  // Read directly after the call, without Run, so the removal itself must have waited for the
  // routine.
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.params.IoStatus.Status, STATUS_CANCELLED);
  EXPECT_EQ(fake_.PendingOn(kInterruptIn), 0u);
  EXPECT_EQ(fake_.PendingOn(kBulkIn), 0u);
}

}  // namespace
}  // namespace usb_test
