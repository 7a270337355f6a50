// The request engine on the platform: a small driver of its own (the tests' "probe" driver) serves
// reads through the engine's slots, queues, timers, cancellation and references, with a simulated
// transfer path whose data arrive after a delay taken from the read's length.  Applications drive it
// through the I/O manager; the verifier checks that every request completes exactly once, with no
// spin lock held and never from a queue, and the tests check statuses, counts and order, across
// many seeds of the simulation's chaos mode.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "seeds.h"

namespace {

// ---- the probe driver --------------------------------------------------------------------------
// Reads of length n < kNoData get their data n ms after they start; longer reads never get data.
constexpr size_t kNoData = 1000;
// Total time-out of every read (ms); 0: none.
ULONG g_total_timeout_ms = 0;

// Control codes of the probe driver.
constexpr ULONG kIoctlPurgeReads = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Mask-slot requests that stay current without being marked cancelable, their purge, and the
// step that finishes the current one.
constexpr ULONG kIoctlPark = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlPurgeParked =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlFinishParked =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Immediate-character-like requests: made current by the dispatcher without the engine, and
// started by a second control, from the dispatcher, as the immediate character's start is.
constexpr ULONG kIoctlImmediate = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x804, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlStartImmediate =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS);
// The transfer path finishes the current read or write from the dispatcher (a queue callback), so
// that the next one is started there.
constexpr ULONG kIoctlFinishRead = CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG kIoctlFinishWrite =
    CTL_CODE(FILE_DEVICE_SERIAL_PORT, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS);

// Where a start routine lets a test cancel the request it is starting: just before it marks it
// (ControlLock held), just after (ControlLock still held: the cancellation meets a marked request
// whose start is not finished), or once the start routine has released ControlLock.
enum class MarkPoint { kNone, kBeforeMark, kAfterMarkUnderLock, kAfterRelease };
MarkPoint g_cancel_at = MarkPoint::kNone;
std::function<void()> g_cancel;  // runs once, at g_cancel_at, in the next start routine
// Calls of the kinds' cancel callbacks.
int g_kind_cancels = 0;
// Read starts so far, counted as each start routine reaches its marking; and how long (µs) the
// read start routine lingers under ControlLock just before and just after it marks (real-time
// races).
std::atomic<int> g_read_starts{0};
std::atomic<int> g_mark_dwell_us{0};

void Dwell() {
  const int us = g_mark_dwell_us.load(std::memory_order_relaxed);
  if (us == 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(us);
  while (std::chrono::steady_clock::now() < until) {
  }
}

void AtMark(MarkPoint point) {
  if (point != g_cancel_at || !g_cancel) return;
  std::function<void()> cancel = std::move(g_cancel);
  g_cancel = nullptr;
  g_cancel_at = MarkPoint::kNone;
  cancel();
}

PSERIAL_DEVICE_EXTENSION ExtensionOfQueue(WDFQUEUE queue) {
  return SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
}

VOID ProbeStartRead(PSERIAL_DEVICE_EXTENSION ext);
VOID ProbeStartWrite(PSERIAL_DEVICE_EXTENSION ext);

// Synchronising step: takes the read back from the transfer path when its data have not come.
BOOLEAN ProbeGrabRead(PSERIAL_DEVICE_EXTENSION ext) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(ext->CurrentReadRequest);
  if ((context->RefBits & REQ_REF_ISR) && WdfTimerStop(ext->LowerRTSTimer, FALSE)) {
    context->RefBits &= ~REQ_REF_ISR;
  }
  return FALSE;
}

VOID ProbeCancelRead(WDFREQUEST request) {
  ++g_kind_cancels;
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(WdfRequestGetIoQueue(request));
  SerialReleaseCurrent(ext, ProbeGrabRead, STATUS_CANCELLED, &ext->CurrentReadRequest, ext->ReadQueue,
                       nullptr, ext->ReadRequestTotalTimer, ProbeStartRead, SerialRetrieveNext,
                       REQ_REF_CANCEL);
}

VOID ProbeReadTimeout(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION ext = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  SerialReleaseCurrent(ext, ProbeGrabRead, STATUS_TIMEOUT, &ext->CurrentReadRequest, ext->ReadQueue, nullptr,
                       ext->ReadRequestTotalTimer, ProbeStartRead, SerialRetrieveNext, REQ_REF_TOTAL_TIMER);
}

// The transfer path: the data have arrived; the completion DPC drops its reference.
VOID ProbeDataArrived(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION ext = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
  if (ext->CurrentReadRequest != nullptr) {
    PREQUEST_CONTEXT context = SerialGetRequestContext(ext->CurrentReadRequest);
    if (context->RefBits & REQ_REF_ISR) {
      context->Information = context->Length;
      WdfDpcEnqueue(ext->CompleteReadDpc);
    }
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
}

VOID ProbeCompleteRead(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION ext = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialReleaseCurrent(ext, nullptr, STATUS_SUCCESS, &ext->CurrentReadRequest, ext->ReadQueue, nullptr,
                       ext->ReadRequestTotalTimer, ProbeStartRead, SerialRetrieveNext, REQ_REF_ISR);
}

VOID ProbeStartRead(PSERIAL_DEVICE_EXTENSION ext) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
  WDFREQUEST request = ext->CurrentReadRequest;
  if (request == nullptr) {
    KeReleaseSpinLock(&ext->ControlLock, irql);
    return;
  }
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->RefBits = 0;
  context->Information = 0;
  AtMark(MarkPoint::kBeforeMark);
  g_read_starts.fetch_add(1);
  Dwell();
  SerialSetCancelRoutine(request, ProbeCancelRead);
  Dwell();
  AtMark(MarkPoint::kAfterMarkUnderLock);
  if (g_total_timeout_ms != 0 &&
      !WdfTimerStart(ext->ReadRequestTotalTimer, -(LONGLONG)g_total_timeout_ms * 10000)) {
    context->RefBits |= REQ_REF_TOTAL_TIMER;
  }
  if (context->Length < kNoData) {
    context->RefBits |= REQ_REF_ISR;
    WdfTimerStart(ext->LowerRTSTimer, -(LONGLONG)context->Length * 10000);
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
  AtMark(MarkPoint::kAfterRelease);
}

VOID ProbeEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(queue);
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->Length = (ULONG)length;
  context->RequestType = (UCHAR)WdfRequestTypeRead;
  if (SerialRejectOnError(ext, request) != STATUS_SUCCESS) return;
  SerialStartOrForward(ext, request, ext->ReadQueue, &ext->CurrentReadRequest, ProbeStartRead);
}

// Writes stay current (cancelable) until cancelled: enough to watch the transmit accounting.
VOID ProbeCancelWrite(WDFREQUEST request) {
  ++g_kind_cancels;
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(WdfRequestGetIoQueue(request));
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
  if (ext->CurrentWriteRequest == request) {
    ext->TxBytesQueued -= SerialGetRequestContext(request)->Length;
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
  SerialReleaseCurrent(ext, nullptr, STATUS_CANCELLED, &ext->CurrentWriteRequest, ext->WriteQueue, nullptr,
                       nullptr, ProbeStartWrite, SerialRetrieveNext, REQ_REF_CANCEL);
}

VOID ProbeStartWrite(PSERIAL_DEVICE_EXTENSION ext) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
  const bool started = ext->CurrentWriteRequest != nullptr;
  if (started) {
    SerialGetRequestContext(ext->CurrentWriteRequest)->RefBits = 0;
    AtMark(MarkPoint::kBeforeMark);
    SerialSetCancelRoutine(ext->CurrentWriteRequest, ProbeCancelWrite);
    AtMark(MarkPoint::kAfterMarkUnderLock);
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (started) AtMark(MarkPoint::kAfterRelease);
}

// The immediate-like kind: one slot, no queue, no next step.
VOID ProbeCancelImmediate(WDFREQUEST request) {
  ++g_kind_cancels;
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(WdfRequestGetIoQueue(request));
  SerialReleaseCurrent(ext, nullptr, STATUS_CANCELLED, &ext->CurrentImmediateRequest, nullptr, nullptr,
                       nullptr, nullptr, nullptr, REQ_REF_CANCEL);
}

// Started by the dispatcher, not by the engine: it runs the owed cancellations itself once it
// has released ControlLock.
VOID ProbeStartImmediate(PSERIAL_DEVICE_EXTENSION ext) {
  KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
  WDFREQUEST request = ext->CurrentImmediateRequest;
  if (request != nullptr) {
    SerialGetRequestContext(request)->RefBits = 0;
    AtMark(MarkPoint::kBeforeMark);
    SerialSetCancelRoutine(request, ProbeCancelImmediate);
    AtMark(MarkPoint::kAfterMarkUnderLock);
  }
  KeReleaseSpinLock(&ext->ControlLock, irql);
  if (request != nullptr) AtMark(MarkPoint::kAfterRelease);
  SerialRunDeferredCancels(ext);
}

VOID ProbeEvtIoWrite(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(queue);
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->Length = (ULONG)length;
  context->RequestType = (UCHAR)WdfRequestTypeWrite;
  if (SerialRejectOnError(ext, request) != STATUS_SUCCESS) return;
  SerialStartOrForward(ext, request, ext->WriteQueue, &ext->CurrentWriteRequest, ProbeStartWrite);
}

VOID ProbeStartPark(PSERIAL_DEVICE_EXTENSION) {}

VOID ProbeEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG code) {
  PSERIAL_DEVICE_EXTENSION ext = ExtensionOfQueue(queue);
  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->RequestType = (UCHAR)WdfRequestTypeDeviceControl;
  if (SerialRejectOnError(ext, request) != STATUS_SUCCESS) return;
  if (code == IOCTL_SERIAL_GET_COMMSTATUS) {
    ext->LineErrors = 0;  // reading the status ends an error abort
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else if (code == kIoctlPark) {
    SerialStartOrForward(ext, request, ext->MaskQueue, &ext->CurrentMaskRequest, ProbeStartPark);
  } else if (code == kIoctlPurgeParked) {
    SerialPurgeQueueAndCurrent(ext->MaskQueue, &ext->CurrentMaskRequest);
    WdfIoQueueStart(ext->MaskQueue);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else if (code == kIoctlFinishParked) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
    if (ext->CurrentMaskRequest != nullptr) {
      SerialGetRequestContext(ext->CurrentMaskRequest)->Status = STATUS_SUCCESS;
      SerialGetRequestContext(ext->CurrentMaskRequest)->Information = 0;
    }
    KeReleaseSpinLock(&ext->ControlLock, irql);
    WDFREQUEST next = nullptr;
    SerialRetrieveNext(&ext->CurrentMaskRequest, ext->MaskQueue, &next, TRUE, ext);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, next != nullptr ? 1 : 0);
  } else if (code == kIoctlImmediate) {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
    const bool free_slot = ext->CurrentImmediateRequest == nullptr;
    if (free_slot) ext->CurrentImmediateRequest = request;
    KeReleaseSpinLock(&ext->ControlLock, irql);
    if (!free_slot) SerialCompleteWithInfo(request, STATUS_INVALID_PARAMETER, 0);
  } else if (code == kIoctlStartImmediate) {
    ProbeStartImmediate(ext);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else if (code == kIoctlFinishRead) {
    SerialReleaseCurrent(ext, ProbeGrabRead, STATUS_SUCCESS, &ext->CurrentReadRequest, ext->ReadQueue,
                         nullptr, ext->ReadRequestTotalTimer, ProbeStartRead, SerialRetrieveNext,
                         REQ_REF_ISR);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else if (code == kIoctlFinishWrite) {
    // The current write holds only its cancel reference: this release completes it.
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
    if (ext->CurrentWriteRequest != nullptr) {
      ext->TxBytesQueued -= SerialGetRequestContext(ext->CurrentWriteRequest)->Length;
    }
    KeReleaseSpinLock(&ext->ControlLock, irql);
    SerialReleaseCurrent(ext, nullptr, STATUS_SUCCESS, &ext->CurrentWriteRequest, ext->WriteQueue, nullptr,
                         nullptr, ProbeStartWrite, SerialRetrieveNext, REQ_REF_ISR);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else if (code == kIoctlPurgeReads) {
    SerialPurgeQueueAndCurrent(ext->ReadQueue, &ext->CurrentReadRequest);
    WdfIoQueueStart(ext->ReadQueue);
    SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
  } else {
    SerialCompleteWithInfo(request, STATUS_INVALID_DEVICE_REQUEST, 0);
  }
}

NTSTATUS ProbeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(init, &request_attributes);
  WdfDeviceInitSetExclusive(init, TRUE);
  UNICODE_STRING name;
  RtlInitUnicodeString(&name, u"\\Device\\EngineProbe0");
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(status)) return status;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, SERIAL_DEVICE_EXTENSION);
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device = nullptr;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;

  PSERIAL_DEVICE_EXTENSION ext = SerialGetDeviceExtension(device);
  ext->Device = device;
  KeInitializeSpinLock(&ext->ControlLock);
  KeInitializeSpinLock(&ext->BufferLock);

  WDF_IO_QUEUE_CONFIG config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
  config.EvtIoRead = ProbeEvtIoRead;
  config.EvtIoWrite = ProbeEvtIoWrite;
  config.EvtIoDeviceControl = ProbeEvtIoDeviceControl;
  config.EvtIoStop = SerialEvtIoStop;
  config.EvtIoResume = SerialEvtIoResume;
  config.EvtIoCanceledOnQueue = SerialEvtCanceledOnQueue;
  WDFQUEUE default_queue = nullptr;
  status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, &default_queue);
  if (!NT_SUCCESS(status)) return status;
  for (WDFQUEUE* queue : {&ext->ReadQueue, &ext->WriteQueue, &ext->MaskQueue}) {
    WDF_IO_QUEUE_CONFIG_INIT(&config, WdfIoQueueDispatchManual);
    config.EvtIoStop = SerialEvtIoStop;
    config.EvtIoResume = SerialEvtIoResume;
    config.EvtIoCanceledOnQueue = SerialEvtCanceledOnQueue;
    status = WdfIoQueueCreate(device, &config, WDF_NO_OBJECT_ATTRIBUTES, queue);
    if (!NT_SUCCESS(status)) return status;
  }

  auto make_timer = [&](PFN_WDF_TIMER callback, WDFTIMER* timer) {
    WDF_TIMER_CONFIG timer_config;
    WDF_TIMER_CONFIG_INIT(&timer_config, callback);
    timer_config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES timer_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&timer_attributes);
    timer_attributes.ParentObject = device;
    return WdfTimerCreate(&timer_config, &timer_attributes, timer);
  };
  status = make_timer(ProbeReadTimeout, &ext->ReadRequestTotalTimer);
  if (!NT_SUCCESS(status)) return status;
  status = make_timer(ProbeDataArrived, &ext->LowerRTSTimer);
  if (!NT_SUCCESS(status)) return status;
  WDF_DPC_CONFIG dpc_config;
  WDF_DPC_CONFIG_INIT(&dpc_config, ProbeCompleteRead);
  dpc_config.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES dpc_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&dpc_attributes);
  dpc_attributes.ParentObject = device;
  return WdfDpcCreate(&dpc_config, &dpc_attributes, &ext->CompleteReadDpc);
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, ProbeDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

PVOID g_probe_functions[VP_WDF_PROVIDED_FUNC_COUNT];
WDF_BIND_INFO g_probe_bind = {sizeof(WDF_BIND_INFO),      u"KmdfLibrary",    {1, 5, 6000},
                              VP_WDF_PROVIDED_FUNC_COUNT, g_probe_functions, nullptr};

// ---- fixture -----------------------------------------------------------------------------------
class EngineTest : public testing::Test {
 protected:
  void Boot(platform::SimOptions sim = {}) {
    g_total_timeout_ms = 0;
    g_mark_dwell_us = 0;
    g_cancel_at = MarkPoint::kNone;
    g_cancel = nullptr;
    g_kind_cancels = 0;
    platform::SystemConfig config;
    config.sim = sim;
    system_ = std::make_unique<platform::System>(config);
    ASSERT_EQ(system_->pnp().LoadDriver({u"probe", &g_probe_bind, &ProbeDriverEntry}), STATUS_SUCCESS);
    platform::DeviceConfig device;
    device.instance_id = u"ROOT\\PROBE\\0";
    ASSERT_EQ(system_->pnp().PlugDevice(device, &node_), STATUS_SUCCESS);
    ASSERT_EQ(system_->io().Open(u"\\Device\\EngineProbe0", platform::CallerIdentity::User(),
                                 GENERIC_READ | GENERIC_WRITE, &handle_),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    if (handle_.IsOpen()) handle_.Close();
    system_.reset();
    g_cancel_at = MarkPoint::kNone;
    g_cancel = nullptr;
    g_mark_dwell_us = 0;
  }
  PSERIAL_DEVICE_EXTENSION Ext() { return SerialGetDeviceExtension(node_->device()); }
  void Run() { system_->sim()->RunUntilIdle(); }
  void RunFor(LONGLONG ms) { system_->sim()->AdvanceBy(ms * platform::kTick); }
  std::shared_ptr<platform::IoOperation> Read(size_t length) { return handle_.ReadAsync(length); }

  std::unique_ptr<platform::System> system_;
  platform::DevNode* node_ = nullptr;
  platform::FileHandle handle_;
};

TEST_F(EngineTest, ReadsCompleteInOrderWithTheirData) {
  Boot();
  auto first = Read(30);
  auto second = Read(5);  // forwarded behind the first although its data would come sooner
  auto third = Read(5);
  EXPECT_FALSE(first->Done());
  {
    const ULONG state = (ULONG)WdfIoQueueGetState(Ext()->ReadQueue, nullptr, nullptr);
    EXPECT_EQ(state & WdfIoQueueNoRequests, 0u) << "the later reads wait in the read queue";
  }
  std::vector<int> order;
  first->OnComplete([&](const platform::IoResult&) { order.push_back(1); });
  second->OnComplete([&](const platform::IoResult&) { order.push_back(2); });
  third->OnComplete([&](const platform::IoResult&) { order.push_back(3); });
  Run();
  ASSERT_TRUE(first->Done() && second->Done() && third->Done());
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(first->Information(), 30u);
  EXPECT_EQ(third->Information(), 5u);
  EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
}

TEST_F(EngineTest, TotalTimeoutCompletesAReadWithoutData) {
  Boot();
  g_total_timeout_ms = 20;
  auto read = Read(kNoData);
  RunFor(19);
  EXPECT_FALSE(read->Done());
  Run();
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), STATUS_TIMEOUT);
  EXPECT_EQ(read->Information(), 0u);
}

TEST_F(EngineTest, CancellingTheCurrentReadStartsTheNext) {
  Boot();
  auto first = Read(kNoData);
  auto second = Read(10);
  Run();
  EXPECT_FALSE(first->Done());
  EXPECT_FALSE(second->Done());
  EXPECT_TRUE(handle_.Cancel(first));
  Run();
  ASSERT_TRUE(first->Done());
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(first->Information(), 0u);
  ASSERT_TRUE(second->Done());
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  EXPECT_EQ(second->Information(), 10u);
}

TEST_F(EngineTest, CancellingAWaitingReadLeavesTheCurrentOne) {
  Boot();
  auto first = Read(50);
  auto second = Read(kNoData);
  auto third = Read(5);
  EXPECT_TRUE(handle_.Cancel(second));
  Run();
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(third->Status(), STATUS_SUCCESS);
}

TEST_F(EngineTest, WritesCountTowardsTheTransmitTotalUntilTheyLeave) {
  Boot();
  std::vector<uint8_t> a(7, 'a'), b(11, 'b');
  auto first = handle_.WriteAsync(a);
  auto second = handle_.WriteAsync(b);
  Run();
  EXPECT_EQ(Ext()->TxBytesQueued, 18u);
  EXPECT_TRUE(handle_.Cancel(second));  // cancelled while it waits in the write queue
  Run();
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_EQ(Ext()->TxBytesQueued, 7u);
  EXPECT_TRUE(handle_.Cancel(first));
  Run();
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
}

TEST_F(EngineTest, ErrorAbortRefusesRequestsUntilTheStatusIsRead) {
  Boot();
  Ext()->HandFlow.ControlHandShake = SERIAL_ERROR_ABORT;
  Ext()->LineErrors = SERIAL_ERROR_FRAMING;
  EXPECT_EQ(handle_.Read(5).status, STATUS_CANCELLED);
  EXPECT_EQ(handle_.Write(std::vector<uint8_t>{1}).status, STATUS_CANCELLED);
  EXPECT_EQ(handle_.DeviceIoControl(kIoctlPurgeReads, {}, 0).status, STATUS_CANCELLED);
  EXPECT_EQ(handle_.DeviceIoControl(IOCTL_SERIAL_GET_COMMSTATUS, {}, 0).status, STATUS_SUCCESS);
  const platform::IoResult after = handle_.Read(5);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(after.information, 5u);
}

TEST_F(EngineTest, PurgeCancelsTheCurrentAndTheWaitingReads) {
  Boot();
  auto first = Read(kNoData);
  auto second = Read(kNoData);
  Run();
  EXPECT_EQ(handle_.DeviceIoControl(kIoctlPurgeReads, {}, 0).status, STATUS_SUCCESS);
  Run();
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  // The queue takes reads again.
  const platform::IoResult after = handle_.Read(3);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
}

TEST_F(EngineTest, PurgeLeavesACurrentRequestThatIsNotCancelable) {
  Boot();
  auto parked = handle_.DeviceIoControlAsync(kIoctlPark, {}, 0);
  auto waiting = handle_.DeviceIoControlAsync(kIoctlPark, {}, 0);
  Run();
  EXPECT_EQ(handle_.DeviceIoControl(kIoctlPurgeParked, {}, 0).status, STATUS_SUCCESS);
  Run();
  EXPECT_EQ(waiting->Status(), STATUS_CANCELLED);
  EXPECT_FALSE(parked->Done()) << "a current request that is not cancelable is left alone";
  auto next = handle_.DeviceIoControlAsync(kIoctlPark, {}, 0);
  const platform::IoResult finish = handle_.DeviceIoControl(kIoctlFinishParked, {}, 0);
  EXPECT_EQ(finish.information, 1u) << "the next request became current";
  EXPECT_EQ(parked->Status(), STATUS_SUCCESS);
  EXPECT_EQ(handle_.DeviceIoControl(kIoctlFinishParked, {}, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(next->Status(), STATUS_SUCCESS);
}

TEST_F(EngineTest, ACancelThatIsNotLastLeavesTheStatusToTheLastRelease) {
  Boot();
  std::vector<uint8_t> data(3, 'x');
  auto write = handle_.WriteAsync(data);
  Run();
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  ASSERT_NE(ext->CurrentWriteRequest, nullptr);
  PREQUEST_CONTEXT context = SerialGetRequestContext(ext->CurrentWriteRequest);
  {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&ext->ControlLock);
    context->RefBits |= REQ_REF_ISR;  // the transfer path holds it too
    context->Information = 3;
    context->Status = STATUS_PENDING;  // a marker: a release that is not last must not record its status
    KeReleaseSpinLock(&ext->ControlLock, irql);
  }
  EXPECT_TRUE(handle_.Cancel(write));
  Run();
  EXPECT_FALSE(write->Done());
  EXPECT_TRUE(context->Cancelled);
  EXPECT_EQ(context->RefBits, REQ_REF_ISR);
  EXPECT_EQ(context->Status, STATUS_PENDING) << "not recorded while a reference remains";
  SerialReleaseCurrent(ext, nullptr, STATUS_SUCCESS, &ext->CurrentWriteRequest, ext->WriteQueue, nullptr,
                       nullptr, ProbeStartWrite, SerialRetrieveNext, REQ_REF_ISR);
  Run();
  ASSERT_TRUE(write->Done());
  EXPECT_EQ(write->Status(), STATUS_SUCCESS);
  EXPECT_EQ(write->Information(), 3u);
  EXPECT_EQ(ext->CurrentWriteRequest, nullptr);
}

TEST_F(EngineTest, SleepWhileTheCurrentReadIsBeingCancelledCompletesItOnce) {
  Boot();
  g_total_timeout_ms = 50;
  auto read = Read(kNoData);
  system_->sim()->RunReady();  // started, its time-out still far off
  ASSERT_FALSE(read->Done());
  EXPECT_TRUE(handle_.Cancel(read));  // its cancel routine is deferred work, not run yet
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  Run();
  ASSERT_TRUE(read->Done());
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(handle_.Read(2).status, STATUS_SUCCESS);
}

TEST_F(EngineTest, SleepHandsCurrentReadsBackAndResumeServesThemAgain) {
  Boot();
  auto first = Read(kNoData);
  auto second = Read(kNoData);
  Run();
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
  EXPECT_FALSE(first->Done());
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  auto third = Read(4);  // serves the queue again from its oldest read
  Run();
  EXPECT_FALSE(first->Done());
  EXPECT_TRUE(handle_.Cancel(first));
  EXPECT_TRUE(handle_.Cancel(second));
  Run();
  EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  ASSERT_TRUE(third->Done());
  EXPECT_EQ(third->Status(), STATUS_SUCCESS);
}

// ---- cancelled at the marking -----------------------------------------------------------------
// A start routine marks its request while holding ControlLock; the request is cancelled just
// before the marking (its cancel callback is then called inside the marking, on the marking
// thread), just after it (still under ControlLock), or after the start routine has released the
// lock.  The start runs from a DPC (the previous read got its data), from a cancel callback (the
// previous request was cancelled) or from a queue callback (the dispatcher finished the previous
// request, or started the immediate-like request itself).  Every time the request completes once,
// with STATUS_CANCELLED and no bytes, its kind's cancel callback runs once, the next request is
// served, and the verifier (which fails the test on any report: recursion, lock order, a
// completion under a spin lock or a second completion) stays silent.
enum class Kind { kRead, kWrite, kImmediate };
enum class StartFrom { kDpc, kCancelCallback, kQueueCallback };

struct MarkCase {
  Kind kind;
  StartFrom from;
  MarkPoint point;
};

std::string MarkCaseName(Kind kind, StartFrom from, MarkPoint point) {
  std::string name = kind == Kind::kRead ? "Read" : kind == Kind::kWrite ? "Write" : "Immediate";
  name += from == StartFrom::kDpc              ? "_FromDpc"
          : from == StartFrom::kCancelCallback ? "_FromCancelCallback"
                                               : "_FromQueueCallback";
  name += point == MarkPoint::kBeforeMark           ? "_CancelledBeforeMark"
          : point == MarkPoint::kAfterMarkUnderLock ? "_CancelledAfterMarkUnderLock"
                                                    : "_CancelledAfterRelease";
  return name;
}

class EngineMark : public EngineTest, public testing::WithParamInterface<MarkCase> {
 protected:
  // Arms the start routine of the next request to cancel `op` at `point`.
  void CancelAt(MarkPoint point, std::shared_ptr<platform::IoOperation> op) {
    g_cancel_at = point;
    g_cancel = [this, op] { EXPECT_TRUE(handle_.Cancel(op)); };
  }
  static void ExpectCancelled(const std::shared_ptr<platform::IoOperation>& op) {
    ASSERT_TRUE(op->Done());
    EXPECT_EQ(op->Status(), STATUS_CANCELLED);
    EXPECT_EQ(op->Information(), 0u);
  }
};

TEST_P(EngineMark, TheRequestCompletesOnceCancelled) {
  const MarkCase& c = GetParam();
  Boot();
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  if (c.kind == Kind::kImmediate) {
    auto immediate = handle_.DeviceIoControlAsync(kIoctlImmediate, {}, 0);
    Run();
    ASSERT_FALSE(immediate->Done());
    CancelAt(c.point, immediate);
    EXPECT_EQ(handle_.DeviceIoControl(kIoctlStartImmediate, {}, 0).status, STATUS_SUCCESS);
    if (c.point == MarkPoint::kBeforeMark) {
      EXPECT_TRUE(immediate->Done()) << "finished by its start, once the lock was released";
    }
    Run();
    EXPECT_FALSE(g_cancel) << "the start routine reached the point";
    ExpectCancelled(immediate);
    EXPECT_EQ(g_kind_cancels, 1);
    EXPECT_EQ(ext->CurrentImmediateRequest, nullptr);
    // The slot serves the next one, whose cancellation takes the ordinary way.
    auto next = handle_.DeviceIoControlAsync(kIoctlImmediate, {}, 0);
    EXPECT_EQ(handle_.DeviceIoControl(kIoctlStartImmediate, {}, 0).status, STATUS_SUCCESS);
    Run();
    EXPECT_FALSE(next->Done());
    EXPECT_TRUE(handle_.Cancel(next));
    Run();
    ExpectCancelled(next);
    EXPECT_EQ(g_kind_cancels, 2);
    return;
  }

  const bool read = c.kind == Kind::kRead;
  auto submit = [&](size_t length) {
    return read ? Read(length) : handle_.WriteAsync(std::vector<uint8_t>(length, 'w'));
  };
  // The first is current; the second waits, and is cancelled as it starts; the third follows it.
  auto first = submit(c.from == StartFrom::kDpc ? 5 : kNoData);
  auto second = submit(7);
  auto third = submit(3);
  ASSERT_FALSE(first->Done());
  CancelAt(c.point, second);
  switch (c.from) {
    case StartFrom::kDpc:
      break;  // the first read's data arrive after 5 ms; its completion DPC starts the second
    case StartFrom::kCancelCallback:
      EXPECT_TRUE(handle_.Cancel(first));
      break;
    case StartFrom::kQueueCallback:
      EXPECT_EQ(handle_.DeviceIoControl(read ? kIoctlFinishRead : kIoctlFinishWrite, {}, 0).status,
                STATUS_SUCCESS);
      break;
  }
  Run();
  EXPECT_FALSE(g_cancel) << "the second request's start reached the point";
  ASSERT_TRUE(first->Done());
  if (c.from == StartFrom::kCancelCallback) {
    EXPECT_EQ(first->Status(), STATUS_CANCELLED);
  } else {
    EXPECT_EQ(first->Status(), STATUS_SUCCESS);
    EXPECT_EQ(first->Information(), c.from == StartFrom::kDpc ? 5u : 0u);
  }
  ExpectCancelled(second);
  EXPECT_EQ(g_kind_cancels, c.from == StartFrom::kCancelCallback ? 2 : 1);
  if (read) {
    ASSERT_TRUE(third->Done());
    EXPECT_EQ(third->Status(), STATUS_SUCCESS);
    EXPECT_EQ(third->Information(), 3u);
    EXPECT_EQ(ext->CurrentReadRequest, nullptr);
  } else {
    EXPECT_FALSE(third->Done()) << "the third write is current";
    EXPECT_NE(ext->CurrentWriteRequest, nullptr);
    EXPECT_EQ(ext->TxBytesQueued, 3u);
    EXPECT_TRUE(handle_.Cancel(third));
    Run();
    ExpectCancelled(third);
    EXPECT_EQ(ext->CurrentWriteRequest, nullptr);
    EXPECT_EQ(ext->TxBytesQueued, 0u);
  }
}

std::vector<MarkCase> MarkCases() {
  std::vector<MarkCase> cases;
  for (MarkPoint point : {MarkPoint::kBeforeMark, MarkPoint::kAfterMarkUnderLock, MarkPoint::kAfterRelease}) {
    for (StartFrom from : {StartFrom::kDpc, StartFrom::kCancelCallback, StartFrom::kQueueCallback})
      cases.push_back({Kind::kRead, from, point});
    for (StartFrom from : {StartFrom::kCancelCallback, StartFrom::kQueueCallback})
      cases.push_back({Kind::kWrite, from, point});
    cases.push_back({Kind::kImmediate, StartFrom::kQueueCallback, point});
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, EngineMark, testing::ValuesIn(MarkCases()),
                         [](const testing::TestParamInfo<MarkCase>& info) {
                           return MarkCaseName(info.param.kind, info.param.from, info.param.point);
                         });

// The same race with the chaos mode ordering everything else that falls on the tick where the
// second read starts: the first read's data, its total time-out and the application's cancellation
// of the first read.  Whichever ends the first read, the second is started by that party and
// cancelled at its marking; it completes once, cancelled, and the third is served.
class EngineMarkChaos : public EngineTest,
                        public testing::WithParamInterface<std::tuple<MarkPoint, uint64_t>> {
 protected:
  vortcom_test::SeedReplay replay_{std::get<1>(GetParam())};
};

TEST_P(EngineMarkChaos, TheRequestCompletesOnceCancelled) {
  const auto& [point, seed] = GetParam();
  Boot(platform::SimOptions{seed, true});
  g_total_timeout_ms = 5;
  auto first = Read(5);
  auto second = Read(5);
  auto third = Read(5);
  g_cancel_at = point;
  g_cancel = [this, second] { EXPECT_TRUE(handle_.Cancel(second)); };
  system_->executor().ScheduleAt(
      system_->executor().Now() + 5 * platform::kTick, [this, first] { handle_.Cancel(first); },
      "application cancel");
  Run();
  EXPECT_FALSE(g_cancel) << "the second read's start reached the point";
  ASSERT_TRUE(first->Done() && second->Done() && third->Done());
  EXPECT_TRUE(first->Status() == STATUS_SUCCESS || first->Status() == STATUS_TIMEOUT ||
              first->Status() == STATUS_CANCELLED)
      << std::hex << first->Status();
  EXPECT_EQ(second->Status(), STATUS_CANCELLED);
  EXPECT_EQ(second->Information(), 0u);
  EXPECT_TRUE(third->Status() == STATUS_SUCCESS || third->Status() == STATUS_TIMEOUT)
      << std::hex << third->Status();
  EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineMarkChaos,
                         testing::Combine(testing::Values(MarkPoint::kBeforeMark,
                                                          MarkPoint::kAfterMarkUnderLock,
                                                          MarkPoint::kAfterRelease),
                                          vortcom_test::ChaosSeeds(1, 20)),
                         [](const testing::TestParamInfo<std::tuple<MarkPoint, uint64_t>>& info) {
                           const MarkPoint point = std::get<0>(info.param);
                           std::string name = point == MarkPoint::kBeforeMark ? "CancelledBeforeMark"
                                              : point == MarkPoint::kAfterMarkUnderLock
                                                  ? "CancelledAfterMarkUnderLock"
                                                  : "CancelledAfterRelease";
                           return name + "_Seed" + std::to_string(std::get<1>(info.param));
                         });

// Data, total time-out and cancellation of the same read fall on the same tick; the chaos mode
// picks their order.  Whatever it is, each read completes exactly once (the verifier fails the test
// otherwise), with the status of the party that released it last and a byte count that fits it.
struct RaceCase {
  size_t data_ms;
  ULONG timeout_ms;
  LONGLONG cancel_at_ms;  // < 0: no cancellation
};

class EngineRace : public EngineTest, public testing::WithParamInterface<std::tuple<RaceCase, uint64_t>> {
  vortcom_test::SeedReplay replay_{std::get<1>(GetParam())};
};

TEST_P(EngineRace, EveryReadCompletesOnceWithAConsistentResult) {
  const auto& [race, seed] = GetParam();
  Boot(platform::SimOptions{seed, true});
  g_total_timeout_ms = race.timeout_ms;
  std::vector<std::shared_ptr<platform::IoOperation>> reads;
  for (int i = 0; i < 4; ++i) reads.push_back(Read(race.data_ms));
  if (race.cancel_at_ms >= 0) {
    // The application's cancellation lands on the same tick as the data and the time-out, as one
    // more item for the chaos mode to order.
    system_->executor().ScheduleAt(
        system_->executor().Now() + race.cancel_at_ms * platform::kTick,
        [&] {
          handle_.Cancel(reads[0]);
          handle_.Cancel(reads[2]);
        },
        "application cancel");
  }
  Run();
  for (size_t i = 0; i < reads.size(); ++i) {
    ASSERT_TRUE(reads[i]->Done()) << "read " << i;
    const NTSTATUS status = reads[i]->Status();
    const ULONG_PTR information = reads[i]->Information();
    if (status == STATUS_SUCCESS) {
      EXPECT_EQ(information, race.data_ms) << "read " << i;
    } else if (status == STATUS_CANCELLED) {
      // A cancelled read reports the bytes it holds: none, or all of them when its data came first.
      EXPECT_TRUE(information == 0 || information == race.data_ms) << "read " << i;
    } else {
      EXPECT_EQ(status, STATUS_TIMEOUT) << "read " << i;
      EXPECT_TRUE(information == 0 || information == race.data_ms) << "read " << i;
    }
  }
  EXPECT_EQ(Ext()->CurrentReadRequest, nullptr);
}

std::string RaceName(const testing::TestParamInfo<std::tuple<RaceCase, uint64_t>>& info) {
  const RaceCase& race = std::get<0>(info.param);
  std::string name = race.data_ms == kNoData ? "NoData" : "Data" + std::to_string(race.data_ms);
  name += "_Timeout" + std::to_string(race.timeout_ms);
  name += race.cancel_at_ms < 0 ? "_NoCancel" : "_Cancel" + std::to_string(race.cancel_at_ms);
  return name + "_Seed" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Seeds, EngineRace,
                         testing::Combine(testing::Values(RaceCase{10, 10, -1}, RaceCase{10, 10, 10},
                                                          RaceCase{5, 10, 10}, RaceCase{10, 5, 5},
                                                          RaceCase{kNoData, 10, 10}),
                                          vortcom_test::ChaosSeeds(1, 40)),
                         RaceName);

}  // namespace

namespace {

// The same probe driver on the real-time executor: DPC worker threads, the timer thread and the
// test thread race for real.  Run under ThreadSanitizer by the sanitizer preset.
class EngineStress : public EngineTest {
 protected:
  void BootRealTime() {
    g_total_timeout_ms = 0;
    g_mark_dwell_us = 0;
    g_cancel_at = MarkPoint::kNone;
    g_cancel = nullptr;
    g_kind_cancels = 0;
    platform::SystemConfig config;
    config.executor = platform::ExecutorKind::kRealTime;
    system_ = std::make_unique<platform::System>(config);
    ASSERT_EQ(system_->pnp().LoadDriver({u"probe", &g_probe_bind, &ProbeDriverEntry}), STATUS_SUCCESS);
    platform::DeviceConfig device;
    device.instance_id = u"ROOT\\PROBE\\0";
    ASSERT_EQ(system_->pnp().PlugDevice(device, &node_), STATUS_SUCCESS);
    ASSERT_EQ(system_->io().Open(u"\\Device\\EngineProbe0", platform::CallerIdentity::User(),
                                 GENERIC_READ | GENERIC_WRITE, &handle_),
              STATUS_SUCCESS);
  }
};

// The next request is started on a DPC thread (the current read's data arrived) or on a cancel
// callback's thread (the current write was cancelled) while the test thread cancels it: the
// cancellation lands in its queue, before, during or after its marking.  Each completes exactly
// once (the verifier fails the test otherwise), cancelled (with the byte it may hold) or served in full.
TEST_F(EngineStress, RequestsCancelledAsTheyStartCompleteExactlyOnce) {
  BootRealTime();
  // The read start lingers 30 µs on each side of its marking, and the test thread cancels the
  // next read 0 to 60 µs after its start began: before, during and after the marking.
  g_mark_dwell_us = 30;
  int cancelled_reads = 0;
  for (int round = 0; round < 150; ++round) {
    const int starts = g_read_starts.load();
    auto current = Read(1);
    auto next = Read(1);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_read_starts.load() < starts + 2 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(5 * (round % 13));
    while (std::chrono::steady_clock::now() < until) {
    }
    handle_.Cancel(next);
    EXPECT_EQ(current->Wait(), STATUS_SUCCESS) << "round " << round;
    const NTSTATUS status = next->Wait();
    if (status == STATUS_CANCELLED) {
      ++cancelled_reads;
      // Cancelled with the byte it held, if its data came first.
      EXPECT_LE(next->Information(), 1u) << "round " << round;
      EXPECT_EQ(next->Output().size(), next->Information()) << "round " << round;
    } else {
      EXPECT_EQ(status, STATUS_SUCCESS) << "round " << round;
      EXPECT_EQ(next->Information(), 1u) << "round " << round;
    }

    std::vector<uint8_t> data(2, 'w');
    auto first_write = handle_.WriteAsync(data);
    auto second_write = handle_.WriteAsync(data);
    handle_.Cancel(first_write);   // its cancel callback starts the second ...
    handle_.Cancel(second_write);  // ... while this cancellation arrives
    EXPECT_EQ(first_write->Wait(), STATUS_CANCELLED) << "round " << round;
    EXPECT_EQ(second_write->Wait(), STATUS_CANCELLED) << "round " << round;
  }
  EXPECT_GT(cancelled_reads, 0);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
  handle_.Close();
}

TEST_F(EngineStress, ReadsRacingTimeoutsAndCancellationCompleteExactlyOnce) {
  BootRealTime();
  g_total_timeout_ms = 2;
  std::vector<std::shared_ptr<platform::IoOperation>> reads;
  for (int round = 0; round < 40; ++round) {
    std::vector<std::shared_ptr<platform::IoOperation>> batch;
    for (int i = 0; i < 5; ++i) batch.push_back(Read(1 + (round + i) % 3));
    handle_.Cancel(batch[round % 5]);
    handle_.Cancel(batch[(round + 2) % 5]);
    for (auto& op : batch) reads.push_back(op);
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    const NTSTATUS status = reads[i]->Wait();
    const ULONG_PTR information = reads[i]->Information();
    EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_TIMEOUT || status == STATUS_CANCELLED)
        << "read " << i << " status " << std::hex << status;
    if (status == STATUS_CANCELLED) {
      // A cancelled read reports the bytes it holds: none, or all of them when its data came first.
      EXPECT_TRUE(information == 0 || information == 1 + (i / 5 + i % 5) % 3) << "read " << i;
    }
    if (status == STATUS_SUCCESS) {
      EXPECT_GE(information, 1u) << "read " << i;
    }
  }
  // The device goes away at once: a completion reaches the application while the DPC that
  // completed the request may still be returning, and the removal must cope with that.
  handle_.Close();
}

}  // namespace
