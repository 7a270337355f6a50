// Interfaces' configured pipes: information, bulk and interrupt transfers (formatted and
// synchronous) and the continuous reader.
#include <cstring>

#include "platform/faults.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"
#include "usb/usb_internal.h"

namespace platform::usb {

// Reported as the pipes' maximum transfer size.
constexpr ULONG kMaximumTransferSize = 0x10000;

// The interface is the parent, so a pipe is deleted together with its interface; the target
// device, which holds the backend, is taken from the interface.
UsbPipe::UsbPipe(UsbInterface* usb_interface, const USB_ENDPOINT_DESCRIPTOR& endpoint,
                 const WDF_OBJECT_ATTRIBUTES* attributes)
    : IoTarget(fx::ObjectType::kUsbPipe, usb_interface, attributes, usb_interface->usb_device()),
      endpoint_(endpoint) {}

UsbPipe::~UsbPipe() = default;

// The transfer type is a two-bit field, so after the three named cases only interrupt is left for
// the default.
WDF_USB_PIPE_TYPE UsbPipe::pipe_type() const {
  switch (endpoint_.bmAttributes & USB_ENDPOINT_TYPE_MASK) {
    case USB_ENDPOINT_TYPE_CONTROL:
      return WdfUsbPipeTypeControl;
    case USB_ENDPOINT_TYPE_ISOCHRONOUS:
      return WdfUsbPipeTypeIsochronous;
    case USB_ENDPOINT_TYPE_BULK:
      return WdfUsbPipeTypeBulk;
    default:
      return WdfUsbPipeTypeInterrupt;
  }
}

void UsbPipe::FillInformation(PWDF_USB_PIPE_INFORMATION info) const {
  info->Size = sizeof(*info);
  // Bits 0 to 10 hold the packet size; the bits above them have another meaning for high-speed
  // endpoints and are masked off. 0x1400 gives 0x400, or 1024 bytes.
  info->MaximumPacketSize = endpoint_.wMaxPacketSize & 0x07FF;
  info->EndpointAddress = endpoint_.bEndpointAddress;
  info->Interval = endpoint_.bInterval;
  info->SettingIndex = 0;
  info->PipeType = pipe_type();
  info->MaximumTransferSize = kMaximumTransferSize;
}

// Refuses control and isochronous pipes and transfers against the endpoint's direction. A read
// must also be a whole number of packets, unless the driver turned that check off: with 64-byte
// packets 128 passes and 100 fails. A length of 0 passes, and writes may have any length. The test
// for a zero packet size prevents a division by zero.
NTSTATUS UsbPipe::CheckTransfer(bool read, size_t length) const {
  const WDF_USB_PIPE_TYPE type = pipe_type();
  if (type != WdfUsbPipeTypeBulk && type != WdfUsbPipeTypeInterrupt) return STATUS_INVALID_DEVICE_REQUEST;
  if (read != is_in()) return STATUS_INVALID_DEVICE_REQUEST;
  const size_t packet = endpoint_.wMaxPacketSize & 0x07FF;
  if (read && !no_max_packet_check_.load() && packet != 0 && length % packet != 0)
    return STATUS_INVALID_BUFFER_SIZE;
  return STATUS_SUCCESS;
}

// A pipe takes one reader for its lifetime. No read is sent here; reading begins when
// OnTargetStarted calls the reader's Start. reader_ is set only after Init succeeded, so the
// driver may try again after a failure.
NTSTATUS UsbPipe::ConfigureReader(const WDF_USB_CONTINUOUS_READER_CONFIG& config) {
  if (reader_ != nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (config.TransferLength == 0 || config.EvtUsbTargetPipeReadComplete == nullptr)
    return STATUS_INVALID_PARAMETER;
  NTSTATUS status = CheckTransfer(true, config.TransferLength);
  if (!NT_SUCCESS(status)) return status;
  // Shared, because each pending read's completion holds its own reference to the reader.
  auto reader = std::make_shared<ContinuousReader>(this, config);
  status = reader->Init();
  if (!NT_SUCCESS(status)) return status;
  reader_ = std::move(reader);
  return STATUS_SUCCESS;
}

void UsbPipe::OnTargetStarted() {
  if (reader_ != nullptr) reader_->Start();
}

// Runs before the target cancels its transfers, so ReadDone finds running_ false and does not
// report the cancelled reads to the driver as failures.
void UsbPipe::OnTargetStopping() {
  if (reader_ != nullptr) reader_->Stop();
}

void UsbPipe::OnDelete() {
  // Detach must come before the cancellation: the completions that follow then return without
  // calling the driver.
  if (reader_ != nullptr) reader_->Detach();
  CancelAllAndDrain("USB pipe deletion");
}

UsbPipe* UsbPipeFromHandle(WDFUSBPIPE handle, const char* caller) {
  return fx::FromHandle<UsbPipe>(handle, fx::ObjectType::kUsbPipe, caller);
}

// ---------------------------------------------------------------------------------------------
// Continuous reader
// ---------------------------------------------------------------------------------------------
ContinuousReader::ContinuousReader(UsbPipe* pipe, const WDF_USB_CONTINUOUS_READER_CONFIG& config)
    : pipe_(pipe), config_(config) {
  // Zero selects the default number of reads. The vector is sized once and not resized afterwards,
  // so the buffers keep their addresses while memory objects and transfers refer to them.
  const size_t reads =
      config.NumPendingReads != 0 ? config.NumPendingReads : VP_USB_CONTINUOUS_READER_DEFAULT_PENDING_READS;
  slots_.resize(reads);
}

ContinuousReader::~ContinuousReader() = default;

// Gives each slot one buffer and a memory object laid over it. With a header of 8, a transfer of
// 64 and a trailer of 4 the buffer has 76 bytes, and the device's data lands in bytes 8 to 71.
NTSTATUS ContinuousReader::Init() {
  const size_t size = config_.HeaderLength + config_.TransferLength + config_.TrailerLength;
  for (Slot& slot : slots_) {
    slot.buffer.assign(size, 0);
    WDF_OBJECT_ATTRIBUTES attributes;
    if (config_.BufferAttributes != nullptr) {
      // Copied, so that filling in the parent below does not change the driver's structure.
      attributes = *config_.BufferAttributes;
    } else {
      WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    }
    if (attributes.ParentObject == nullptr) attributes.ParentObject = pipe_->handle();
    NTSTATUS status = WdfMemoryCreatePreallocated(&attributes, slot.buffer.data(), size, &slot.memory);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// The lock is released before SubmitIdle, which takes the same non-recursive mutex. A detached
// reader cannot be started again.
void ContinuousReader::Start() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (detached_) return;
    running_ = true;
  }
  SubmitIdle();
}

// Stops new reads only; those in flight are cancelled by the target. The timer is cancelled
// outside the lock because its callback takes the same mutex. A callback that is already running
// is harmless, since SubmitIdle checks running_ again.
void ContinuousReader::Stop() {
  Executor::TimerId timer;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    running_ = false;
    timer = restart_timer_;
    restart_timer_ = 0;
  }
  if (timer != 0) pipe_->executor().CancelScheduled(timer);
}

// detached_ is never cleared, so a later Start has no effect. It is set before Stop so that no
// completion can call the driver once this has returned from the lock.
void ContinuousReader::Detach() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    detached_ = true;
  }
  Stop();
}

// Sends a read for each slot that is not in use. Slots are claimed under the lock and submitted
// outside it, so two completions running at once cannot send the same buffer twice, and
// StartTransfer is not called with the mutex held.
void ContinuousReader::SubmitIdle() {
  std::vector<size_t> idle;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!running_ || detached_) return;
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].busy) {
        slots_[i].busy = true;
        idle.push_back(i);
      }
    }
    if (idle.empty()) return;
    // Keeps the pipe alive through the loop below, which uses it without the lock.
    pipe_->Reference();
  }
  bool unexpected_refusal = false;
  for (size_t i : idle) {
    TransferSpec spec;
    spec.endpoint_address = pipe_->endpoint().bEndpointAddress;
    // Leaves the header space free, so the driver can use it in front of the data; the trailer
    // space lies after this span.
    spec.data = std::span<uint8_t>(slots_[i].buffer.data() + config_.HeaderLength, config_.TransferLength);
    // The completion owns a reference to the reader, so the slot's buffer outlives the transfer.
    auto self = shared_from_this();
    NTSTATUS status = pipe_->StartTransfer(
        spec, false, 0, [self, i](const TransferResult& result) { self->ReadDone(i, result); });
    if (!NT_SUCCESS(status)) {
      // A refused transfer never runs its completion, so the slot has to be released here or it
      // would stay busy for good.
      std::lock_guard<std::mutex> guard(mutex_);
      slots_[i].busy = false;
      // A stopped target or a device that is gone ends reading; anything else is retried.
      if (status != STATUS_INVALID_DEVICE_STATE && status != STATUS_NO_SUCH_DEVICE) unexpected_refusal = true;
    }
  }
  // Tried again after a pause, since an immediate retry could be refused again at once.
  if (unexpected_refusal) ScheduleRestart();
  pipe_->Dereference();
}

// Completion of one slot's read. Success hands the buffer to the driver and then sends the slot
// again. Failure frees the slot at once and goes to the driver's failure callback or, without one,
// to a timed restart. The driver's callbacks run without mutex_ held.
void ContinuousReader::ReadDone(size_t slot, const TransferResult& result) {
  bool running;
  WDFMEMORY memory;
  const bool success = result.status == TransferStatus::kSuccess;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // A slot whose read succeeded stays busy until the driver has seen its buffer, so that another
    // slot's completion does not hand the same buffer to the device meanwhile.
    if (!success || detached_ || pipe_->deleted()) slots_[slot].busy = false;
    // After detaching, or once the pipe is deleted, the driver is not called any more.
    if (detached_ || pipe_->deleted()) return;
    // A snapshot taken under the lock; it tells a cancellation caused by stopping from one that
    // happened while reading was on.
    running = running_;
    memory = slots_[slot].memory;
  }
  ScopedPoolAttribution pool(pipe_->device_object());
  if (success) {
    auto* memory_object = static_cast<fx::Object*>(static_cast<void*>(memory));
    // Keeps the memory object alive until the driver's callback has returned.
    memory_object->Reference();
    // The byte count covers only what the device sent, while the memory object covers the whole
    // buffer including the header and trailer space.
    config_.EvtUsbTargetPipeReadComplete(pipe_->handle(), memory, result.actual,
                                         config_.EvtUsbTargetPipeReadCompleteContext);
    memory_object->Dereference();
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // The driver is done with the buffer, so SubmitIdle may now claim it. If the reader was
      // stopped meanwhile, SubmitIdle sends nothing.
      slots_[slot].busy = false;
    }
    SubmitIdle();
    return;
  }
  // A read cancelled because the target stopped is not a failure.
  if (result.status == TransferStatus::kCancelled && !running) return;
  // A device that is gone is not read again, even when the failure callback asks for a restart.
  const bool gone = result.status == TransferStatus::kDeviceGone;
  // The driver decides: TRUE sends the idle slots again at once, with no pause. The timed restart
  // serves only readers without this callback.
  if (config_.EvtUsbTargetPipeReadersFailed != nullptr) {
    const BOOLEAN restart =
        config_.EvtUsbTargetPipeReadersFailed(pipe_->handle(), ToNtStatus(result), ToUsbdStatus(result));
    if (restart && !gone) SubmitIdle();
    return;
  }
  if (!gone) ScheduleRestart();
}

// One timer serves all slots, because SubmitIdle picks up each idle one; when several reads fail
// together, only the first failure schedules it.
void ContinuousReader::ScheduleRestart() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!running_ || detached_ || restart_timer_ != 0) return;
  // Weak, so a pending restart does not keep the reader alive after its pipe has dropped it.
  std::weak_ptr<ContinuousReader> weak = weak_from_this();
  Executor& executor = pipe_->executor();
  // Scheduled with the lock held: the callback needs the same mutex to clear the id, so it cannot
  // do so before the id has been stored.
  restart_timer_ = executor.ScheduleAt(
      executor.Now() + kRestartPause,
      [weak]() {
        auto self = weak.lock();
        if (self == nullptr) return;
        {
          // Cleared before SubmitIdle, so that another refusal there can schedule the next
          // restart.
          std::lock_guard<std::mutex> guard(self->mutex_);
          self->restart_timer_ = 0;
        }
        self->SubmitIdle();
      },
      "usb continuous reader restart");
}

}  // namespace platform::usb

using platform::usb::UsbInterfaceFromHandle;
using platform::usb::UsbPipe;
using platform::usb::UsbPipeFromHandle;

// An invalid handle gives 0, the same as an interface without endpoints.
UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usb_interface) {
  auto* i = UsbInterfaceFromHandle(usb_interface, "WdfUsbInterfaceGetNumConfiguredPipes");
  return i != nullptr ? static_cast<UCHAR>(i->pipes().size()) : 0;
}

// 0 is also a valid interface number, so the result does not reveal an invalid handle.
UCHAR WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE usb_interface) {
  auto* i = UsbInterfaceFromHandle(usb_interface, "WdfUsbInterfaceGetInterfaceNumber");
  return i != nullptr ? i->descriptor().bInterfaceNumber : 0;
}

// pipe_index counts from 0 in the order of the endpoint descriptors. An index past the end gives
// null, which lets a driver loop until it gets null. pipe_info is optional.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usb_interface, UCHAR pipe_index,
                                            PWDF_USB_PIPE_INFORMATION pipe_info) {
  auto* i = UsbInterfaceFromHandle(usb_interface, "WdfUsbInterfaceGetConfiguredPipe");
  if (i == nullptr || pipe_index >= i->pipes().size()) return nullptr;
  UsbPipe* pipe = i->pipes()[pipe_index];
  if (pipe_info != nullptr) pipe->FillInformation(pipe_info);
  return pipe->handle();
}

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeGetIoTarget");
  return p != nullptr ? p->io_target_handle() : nullptr;
}

VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, PWDF_USB_PIPE_INFORMATION pipe_info) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeGetInformation");
  if (p != nullptr && pipe_info != nullptr) p->FillInformation(pipe_info);
}

WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE pipe) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeGetType");
  return p != nullptr ? p->pipe_type() : WdfUsbPipeTypeInvalid;
}

// An invalid handle gives FALSE here and in WdfUsbTargetPipeIsOutEndpoint, so FALSE alone does not
// prove the opposite direction.
BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE pipe) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeIsInEndpoint");
  return p != nullptr && p->is_in() ? TRUE : FALSE;
}

BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE pipe) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeIsOutEndpoint");
  return p != nullptr && !p->is_in() ? TRUE : FALSE;
}

// Cannot be undone for this pipe. It has to be called before a read of uneven length is formatted
// or a continuous reader with such a length is configured, because the check runs at that time.
VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe) {
  if (UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeSetNoMaximumPacketSizeCheck"))
    p->set_no_max_packet_check();
}

namespace {

// Shared by the read and write forms; only records the transfer on the request. Memory is required
// here, unlike for a control transfer.
NTSTATUS FormatPipe(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY memory, PWDFMEMORY_OFFSET offset,
                    bool read, const char* caller) {
  UsbPipe* p = UsbPipeFromHandle(pipe, caller);
  if (p == nullptr) return STATUS_INVALID_HANDLE;
  if (memory == nullptr) return STATUS_INVALID_PARAMETER;
  std::span<uint8_t> data;
  size_t begin = 0;
  NTSTATUS status = platform::usb::SpanFromMemory(memory, offset, &data, &begin);
  if (!NT_SUCCESS(status)) return status;
  // Checks the part the offset selects, not the whole object: 64 bytes out of a 100-byte memory
  // pass on a pipe with 64-byte packets.
  status = p->CheckTransfer(read, data.size());
  if (!NT_SUCCESS(status)) return status;
  platform::usb::TransferSpec spec;
  spec.endpoint_address = p->endpoint().bEndpointAddress;
  spec.data = data;
  return platform::usb::FormatRequest(request, p, spec, memory, begin,
                                      read ? WdfUsbRequestTypePipeRead : WdfUsbRequestTypePipeWrite, nullptr,
                                      caller);
}

// Shared by the synchronous read and write. *bytes is cleared first, so each early refusal reports
// 0. A null descriptor gives an empty span, which CheckTransfer accepts, so a zero-length transfer
// is sent.
NTSTATUS PipeSynchronously(WDFUSBPIPE pipe, PWDF_REQUEST_SEND_OPTIONS options,
                           PWDF_MEMORY_DESCRIPTOR descriptor, PULONG bytes, bool read, const char* caller) {
  if (bytes != nullptr) *bytes = 0;
  UsbPipe* p = UsbPipeFromHandle(pipe, caller);
  if (p == nullptr) return STATUS_INVALID_HANDLE;
  std::span<uint8_t> data;
  NTSTATUS status = platform::usb::SpanFromDescriptor(descriptor, &data);
  if (!NT_SUCCESS(status)) return status;
  status = p->CheckTransfer(read, data.size());
  if (!NT_SUCCESS(status)) return status;
  platform::usb::TransferSpec spec;
  spec.endpoint_address = p->endpoint().bEndpointAddress;
  spec.data = data;
  size_t actual = 0;
  status = platform::usb::RunSynchronously(p, spec, options, &actual, caller);
  // Set even when the transfer failed, so the driver learns how much was moved.
  if (bytes != nullptr) *bytes = static_cast<ULONG>(actual);
  return status;
}

}  // namespace

// On an IN pipe this fails with STATUS_INVALID_DEVICE_REQUEST when formatting, before anything is
// sent.
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY write_memory,
                                               PWDFMEMORY_OFFSET write_offset) {
  return FormatPipe(pipe, request, write_memory, write_offset, false,
                    "WdfUsbTargetPipeFormatRequestForWrite");
}

NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY read_memory,
                                              PWDFMEMORY_OFFSET read_offset) {
  return FormatPipe(pipe, request, read_memory, read_offset, true, "WdfUsbTargetPipeFormatRequestForRead");
}

// The request handle is not used, here or in the write form.
NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS options,
                                           PWDF_MEMORY_DESCRIPTOR memory_descriptor, PULONG bytes_read) {
  return PipeSynchronously(pipe, options, memory_descriptor, bytes_read, true,
                           "WdfUsbTargetPipeReadSynchronously");
}

NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS options,
                                            PWDF_MEMORY_DESCRIPTOR memory_descriptor, PULONG bytes_written) {
  return PipeSynchronously(pipe, options, memory_descriptor, bytes_written, false,
                           "WdfUsbTargetPipeWriteSynchronously");
}

// The reader keeps its own copy of the configuration, so the driver's structure need not outlive
// this call.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, PWDF_USB_CONTINUOUS_READER_CONFIG config) {
  UsbPipe* p = UsbPipeFromHandle(pipe, "WdfUsbTargetPipeConfigContinuousReader");
  if (p == nullptr) return STATUS_INVALID_HANDLE;
  if (config == nullptr || config->Size != sizeof(*config)) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kContinuousReader);
  return p->ConfigureReader(*config);
}
