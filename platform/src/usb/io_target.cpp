// I/O targets: outstanding-transfer tracking, start and stop, and the requests the driver creates,
// formats and sends (WdfRequestCreate, WdfRequestSend, completion routines and parameters).
#include <cstring>

#include "fx/device_access.h"
#include "platform/faults.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"
#include "usb/usb_access.h"
#include "usb/usb_internal.h"

namespace platform::usb {

const char* ToString(TransferStatus status) {
  switch (status) {
    case TransferStatus::kSuccess:
      return "success";
    case TransferStatus::kStall:
      return "stall";
    case TransferStatus::kCancelled:
      return "cancelled";
    case TransferStatus::kDeviceGone:
      return "device gone";
    case TransferStatus::kError:
      return "error";
  }
  return "?";
}

// A time limit works by cancelling the transfer, so a timeout shows as kCancelled together with
// timed_out. A transfer that succeeded just as its limit ran out keeps STATUS_SUCCESS. kStall and
// kError both become STATUS_UNSUCCESSFUL; the USBD status tells them apart.
NTSTATUS ToNtStatus(const TransferResult& result) {
  if (result.timed_out && result.status == TransferStatus::kCancelled) return STATUS_IO_TIMEOUT;
  switch (result.status) {
    case TransferStatus::kSuccess:
      return STATUS_SUCCESS;
    case TransferStatus::kStall:
      return STATUS_UNSUCCESSFUL;
    case TransferStatus::kCancelled:
      return STATUS_CANCELLED;
    case TransferStatus::kDeviceGone:
      return STATUS_NO_SUCH_DEVICE;
    case TransferStatus::kError:
      return STATUS_UNSUCCESSFUL;
  }
  return STATUS_UNSUCCESSFUL;
}

// timed_out is not consulted here, so a request that hit its time limit reports STATUS_IO_TIMEOUT
// beside USBD_STATUS_CANCELED.
USBD_STATUS ToUsbdStatus(const TransferResult& result) {
  switch (result.status) {
    case TransferStatus::kSuccess:
      return USBD_STATUS_SUCCESS;
    case TransferStatus::kStall:
      return USBD_STATUS_STALL_PID;
    case TransferStatus::kCancelled:
      return USBD_STATUS_CANCELED;
    case TransferStatus::kDeviceGone:
      return USBD_STATUS_DEVICE_GONE;
    case TransferStatus::kError:
      return USBD_STATUS_DEV_NOT_RESPONDING;
  }
  return USBD_STATUS_DEV_NOT_RESPONDING;
}

void StopDeviceUsbTargets(fx::Object* device) {
  for (UsbDevice* usb_device : UsbDevice::OfDevice(device)) {
    usb_device->StopAllTargets();
    usb_device->Dereference();
  }
}

}  // namespace platform::usb

namespace platform::fx {

using usb::TransferResult;
using usb::TransferSpec;

namespace {
bool MayWaitHere() {
  return KeGetCurrentIrql() == PASSIVE_LEVEL && SpinLocksHeldByCurrentThread() == 0;
}
}  // namespace

IoTarget::IoTarget(ObjectType type, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes,
                   usb::UsbDevice* usb_device)
    : Object(type, parent, attributes), usb_device_(usb_device), executor_(System::Current().executor()) {}

IoTarget::~IoTarget() = default;

usb::UsbBackend* IoTarget::backend() const {
  return usb_device_->backend_ptr();
}

namespace {
// The device is unplugged, or its devnode was told that it went away.
bool DeviceGone(usb::UsbDevice* usb_device, usb::UsbBackend* be) {
  // A null backend counts as gone, so a caller that got false may use the backend pointer without
  // testing it again.
  if (be == nullptr || !be->Connected()) return true;
  fx::Object* owner = usb_device->owner();
  return owner != nullptr && fx::DeviceGone(owner->device());
}
}  // namespace

bool IoTarget::started() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return started_;
}

size_t IoTarget::outstanding() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return outstanding_.size();
}

// Registers the transfer under a fresh key, then hands it to the backend, whose completion goes
// through Completed and RunFinishing to Finished, which calls finish. On a failure status finish
// is not called, so the caller undoes its own preparations; on success it may run even before this
// method returns. A timeout of 0 means no limit.
NTSTATUS IoTarget::StartTransfer(const TransferSpec& spec, bool ignore_state, Time100ns timeout,
                                 Finish finish, uint64_t* key_out) {
  usb::UsbBackend* be = backend();
  uint64_t key;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The state check and the insertion share one lock hold. Stop clears started_ under the same
    // mutex, so a racing transfer is either refused here or already in the map when Stop looks for
    // transfers to cancel.
    if (DeviceGone(usb_device_, be)) return STATUS_NO_SUCH_DEVICE;
    if (!started_ && !ignore_state) return STATUS_INVALID_DEVICE_STATE;
    key = next_key_++;
    outstanding_.emplace(key, Outstanding{});
  }
  if (key_out != nullptr) *key_out = key;
  Reference();  // released when the finish has run
  auto shared_finish = std::make_shared<Finish>(std::move(finish));
  usb::Completion done = [this, key, shared_finish](usb::TransferStatus status, size_t actual) {
    // The transfer's reference keeps the target alive until its finish has run.
    Completed([this, key, shared_finish, status, actual] {
      Finished(key, TransferResult{status, actual, false}, *shared_finish);
    });
  };
  TransferId id = spec.control ? be->SubmitControl(spec.setup, spec.data, std::move(done))
                               : be->SubmitTransfer(spec.endpoint_address, spec.data, std::move(done));
  // A zero id is taken as a refusal for which no completion will come, so the map entry and the
  // reference are given back here.
  if (id == 0) {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      outstanding_.erase(key);
    }
    executor_.Notify();
    // Read before Dereference, which may drop the last reference and destroy this object.
    const bool gone = DeviceGone(usb_device_, be);
    Dereference();
    return gone ? STATUS_NO_SUCH_DEVICE : STATUS_UNSUCCESSFUL;
  }
  bool cancel_now = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // The completion may have run already and erased the entry; then there is no id to store and
    // no timer to start.
    auto it = outstanding_.find(key);
    if (it != outstanding_.end()) {
      it->second.backend_id = id;
      // A cancel that came between the insertion and this point found backend_id 0 and could only
      // leave its flag. It is carried out below, once the lock is released.
      cancel_now = it->second.cancel_requested;
      if (timeout > 0 && !cancel_now) {
        Reference();  // held by the timer until it runs or is cancelled
        it->second.timer = executor_.ScheduleAt(
            executor_.Now() + timeout, [this, key]() { Timeout(key); }, "usb send time limit");
      }
    }
  }
  if (cancel_now) be->Cancel(id);
  return STATUS_SUCCESS;
}

// The first completion posts a RunFinishing item, and later ones join the queue while
// finishing_posted_ is set. If three arrive before the item runs, one post delivers all three in
// arrival order, so finishes of one target do not overlap.
void IoTarget::Completed(std::function<void()> finished) {
  bool post = false;
  {
    std::lock_guard<std::mutex> guard(finishing_mutex_);
    finishing_.push_back(std::move(finished));
    post = !finishing_posted_;
    finishing_posted_ = true;
  }
  if (!post) return;
  Reference();  // the delivering item's own, dropped as its last step
  executor_.PostDispatch([this] { RunFinishing(); }, "usb transfer completion");
}

void IoTarget::RunFinishing() {
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard<std::mutex> guard(finishing_mutex_);
      // The emptiness test and the reset of finishing_posted_ share one lock hold, so a completion
      // either lands in the queue before the test or sees false and posts a new item. None is left
      // behind.
      if (finishing_.empty()) {
        finishing_posted_ = false;
        break;
      }
      next = std::move(finishing_.front());
      finishing_.pop_front();
    }
    // Runs with finishing_mutex_ released, because the finish may call driver code that sends
    // again, and that transfer's completion takes the same mutex.
    next();
  }
  Dereference();
}

// The order matters: the timer is retired first, finish runs next, and the entry is erased after
// that, so WaitForIdle does not return while a finish is still running. mutex_ is free during
// finish, which may start another transfer on this target.
void IoTarget::Finished(uint64_t key, TransferResult result, const Finish& finish) {
  Executor::TimerId timer = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = outstanding_.find(key);
    if (it != outstanding_.end()) {
      result.timed_out = it->second.timed_out;
      timer = it->second.timer;
      it->second.timer = 0;
    }
  }
  // True means the timer will not run, so the reference it held is dropped here. Otherwise Timeout
  // drops it itself.
  if (timer != 0 && executor_.CancelScheduled(timer)) Dereference();
  if (finish) finish(result);
  {
    std::lock_guard<std::mutex> guard(mutex_);
    outstanding_.erase(key);
  }
  executor_.Notify();
  Dereference();
}

// timed_out is set when the limit is the first reason for cancelling. If CancelTransfer or Stop
// got there earlier, the cancelled transfer reports STATUS_CANCELLED and not STATUS_IO_TIMEOUT.
// The closing Dereference releases the timer's reference even when the entry is gone.
void IoTarget::Timeout(uint64_t key) {
  TransferId id = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = outstanding_.find(key);
    if (it != outstanding_.end() && !it->second.cancel_requested) {
      it->second.timed_out = true;
      it->second.cancel_requested = true;
      it->second.timer = 0;
      id = it->second.backend_id;
    }
  }
  if (id != 0) backend()->Cancel(id);
  Dereference();
}

// Asks for cancellation without waiting; the finish still comes by the usual path, and may report
// success if the transfer completed first. An unknown key means the transfer has ended, and
// nothing happens. Before the backend id is known, the flag alone is set and StartTransfer does
// the cancelling.
void IoTarget::CancelTransfer(uint64_t key) {
  TransferId id = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = outstanding_.find(key);
    if (it == outstanding_.end()) return;
    it->second.cancel_requested = true;
    id = it->second.backend_id;
  }
  if (id != 0) backend()->Cancel(id);
}

NTSTATUS IoTarget::Start() {
  usb::UsbBackend* be = backend();
  if (DeviceGone(usb_device_, be)) return STATUS_NO_SUCH_DEVICE;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    started_ = true;
  }
  OnTargetStarted();
  return STATUS_SUCCESS;
}

// Closes the target to new transfers, then treats those in flight as action says. Cancelling and
// waiting both end in WaitForIdle, while WdfIoTargetLeaveSentIoPending returns with transfers
// still outstanding. An unknown action is reported and handled as a cancel.
void IoTarget::Stop(WDF_IO_TARGET_SENT_IO_ACTION action, const char* caller) {
  if (action != WdfIoTargetCancelSentIo && action != WdfIoTargetWaitForSentIoToComplete &&
      action != WdfIoTargetLeaveSentIoPending) {
    VerifierFail("io-target-stop-action", std::string(caller) + ": invalid sent-I/O action " +
                                              std::to_string(static_cast<int>(action)) + " for " +
                                              Describe() + "; cancelling the sent I/O");
    action = WdfIoTargetCancelSentIo;
  }
  bool wait = action != WdfIoTargetLeaveSentIoPending;
  // Where blocking is not allowed the stop still goes ahead, but it returns without waiting, so
  // finishes may run afterwards.
  if (wait && !CheckBlockingAllowed(caller)) wait = false;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Cleared before the hook and the cancel sweep, so that no ordinary transfer can slip in
    // behind them. One sent with ignore_state still can: the sweep may miss it, yet WaitForIdle
    // waits for it.
    started_ = false;
  }
  OnTargetStopping();
  if (action == WdfIoTargetCancelSentIo) {
    std::vector<TransferId> ids;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& [key, o] : outstanding_) {
        o.cancel_requested = true;
        if (o.backend_id != 0) ids.push_back(o.backend_id);
      }
    }
    for (TransferId id : ids) backend()->Cancel(id);
  }
  if (wait) WaitForIdle(caller);
}

// Must not be called from a finish: that transfer's entry is erased after its finish returns, so
// the wait could not end.
void IoTarget::WaitForIdle(const char* what) {
  executor_.WaitUntil(
      [this]() {
        std::lock_guard<std::mutex> guard(mutex_);
        return outstanding_.empty();
      },
      what);
}

// Works like Stop with WdfIoTargetCancelSentIo, except that it skips the wait without a report
// where the thread may not block. The map can then still hold transfers on return, each keeping
// the target alive through its own reference.
void IoTarget::CancelAllAndDrain(const char* what) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    started_ = false;
  }
  OnTargetStopping();
  std::vector<TransferId> ids;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [key, o] : outstanding_) {
      o.cancel_requested = true;
      if (o.backend_id != 0) ids.push_back(o.backend_id);
    }
  }
  for (TransferId id : ids) backend()->Cancel(id);
  if (MayWaitHere()) WaitForIdle(what);
}

IoTarget* IoTargetFromHandle(WDFIOTARGET handle, const char* caller) {
  Object* o = ObjectFromHandle(handle, caller);
  if (o == nullptr) return nullptr;
  if (o->type() != ObjectType::kUsbDevice && o->type() != ObjectType::kUsbPipe) {
    VerifierFail("wrong-handle-type",
                 std::string(caller) + ": expected an I/O target handle, got " + o->Describe());
    return nullptr;
  }
  return static_cast<IoTarget*>(o);
}

}  // namespace platform::fx

// ---------------------------------------------------------------------------------------------
// Requests the driver sends
// ---------------------------------------------------------------------------------------------
namespace platform::usb {

namespace {

using fx::IoTarget;
using fx::Object;
using fx::ObjectType;
using fx::Request;

// Guards the send state of every request (SendState and SentRequestState).
std::mutex& SendMutex() {
  static std::mutex* mutex = new std::mutex;
  return *mutex;
}

// The platform's own per-request state, kept in a private context of the request.
struct SentRequestState {
  TransferSpec spec;
  WDFMEMORY memory = nullptr;  // the transfer memory of the current format, or none
  IoTarget* sent_to = nullptr;
  uint64_t key = 0;
};
struct SentRequestContext {
  SentRequestState* state;
};

void SentRequestCleanup(WDFOBJECT handle);
void SentRequestDestroy(WDFOBJECT handle);

// The structure points to itself as its unique type, so the framework tells this context apart by
// address and not by its name string.
const WDF_OBJECT_CONTEXT_TYPE_INFO kSentRequestContextType = {
    sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), "platform-sent-request", sizeof(SentRequestContext),
    &kSentRequestContextType, nullptr};

// Creates the context and the heap object on first use, so a request needs no preparation; null
// means the context could not be added. It must not lock SendMutex, because the cancel closure
// calls it with that mutex held and std::mutex is not recursive.
SentRequestState* StateOf(Request* r) {
  void* context = r->Context(&kSentRequestContextType);
  if (context == nullptr) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ContextTypeInfo = &kSentRequestContextType;
    attributes.EvtCleanupCallback = SentRequestCleanup;
    attributes.EvtDestroyCallback = SentRequestDestroy;
    if (!NT_SUCCESS(r->AddContext(&attributes, &context)) && context == nullptr) return nullptr;
  }
  auto* c = static_cast<SentRequestContext*>(context);
  if (c->state == nullptr) c->state = new SentRequestState();
  return c->state;
}

Request* AsRequest(WDFOBJECT handle) {
  return static_cast<Request*>(static_cast<Object*>(handle));
}

// A request that is not pending needs nothing here. For a pending one the target and key are
// copied out first, so that CancelTransfer, which locks the target's own mutex, runs with
// SendMutex free.
void SentRequestCleanup(WDFOBJECT handle) {
  Request* r = AsRequest(handle);
  IoTarget* target = nullptr;
  uint64_t key = 0;
  {
    std::lock_guard<std::mutex> guard(SendMutex());
    if (!r->send().pending) return;
    auto* c = static_cast<SentRequestContext*>(r->Context(&kSentRequestContextType));
    if (c != nullptr && c->state != nullptr) {
      target = c->state->sent_to;
      key = c->state->key;
    }
  }
  bool parent_going = false;
  for (Object* o = r->parent(); o != nullptr; o = o->parent()) parent_going = parent_going || o->deleted();
  VerifierFail("sent-request-deleted",
               parent_going ? r->Describe() +
                                  " still pending on its I/O target when its parent was deleted; the "
                                  "USB targets must be stopped (sent I/O cancelled) before the tree goes"
                            : r->Describe() +
                                  " deleted while it is still pending on its I/O target; delete a sent "
                                  "request only from its completion routine or after it");
  // The completion routine will not be called for it; the transfer is cancelled.
  if (target != nullptr && key != 0) target->CancelTransfer(key);
}

// The state is freed at destruction and not at cleanup, because a sent request can be deleted
// while its reference keeps it in use until the completion has run.
void SentRequestDestroy(WDFOBJECT handle) {
  Request* r = AsRequest(handle);
  auto* c = static_cast<SentRequestContext*>(r->Context(&kSentRequestContextType));
  if (c != nullptr) {
    delete c->state;
    c->state = nullptr;
  }
}

Object* MemoryObject(WDFMEMORY memory) {
  if (memory == nullptr || !Object::IsLive(memory)) return nullptr;
  return static_cast<Object*>(static_cast<void*>(memory));
}

// Finishes an asynchronous send: writes the results, calls the driver's routine, then drops the
// references WdfRequestSend took on the memory and the request. Both are held until the routine
// has returned, since it may still read the buffer and the parameters.
void CompleteSent(Request* r, IoTarget* target, WDFMEMORY memory, const TransferResult& result) {
  const NTSTATUS status = ToNtStatus(result);
  PFN_WDF_REQUEST_COMPLETION_ROUTINE routine;
  WDFCONTEXT context;
  {
    std::lock_guard<std::mutex> guard(SendMutex());
    Request::SendState& s = r->send();
    s.params.IoStatus.Status = status;
    s.params.IoStatus.Information = result.actual;
    s.params.Parameters.Usb.Completion = &s.usb_params;
    s.usb_params.UsbdStatus = ToUsbdStatus(result);
    // Formatting stored the requested length; it now becomes the number of bytes moved. A 64-byte
    // read that got 10 bytes changes from 64 to 10.
    switch (s.usb_params.Type) {
      case WdfUsbRequestTypePipeRead:
        s.usb_params.Parameters.PipeRead.Length = result.actual;
        break;
      case WdfUsbRequestTypePipeWrite:
        s.usb_params.Parameters.PipeWrite.Length = result.actual;
        break;
      case WdfUsbRequestTypeDeviceControlTransfer:
        s.usb_params.Parameters.DeviceControlTransfer.Length = static_cast<ULONG>(result.actual);
        break;
      default:
        break;
    }
    // Cleared before the routine runs, so the routine can format and send the same request again;
    // with pending set, both would refuse. The routine is called without SendMutex because those
    // functions lock it.
    s.pending = false;
    r->set_status(status);
    routine = s.routine;
    context = s.context;
  }
  // A request deleted while pending was reported at its deletion; its routine is not called.
  ScopedPoolAttribution pool(target->device_object());
  if (routine != nullptr && !r->deleted())
    routine(r->handle(), target->io_target_handle(), &r->send().params, context);
  if (Object* m = MemoryObject(memory)) m->Dereference();
  r->Dereference();
}

// Returns a delay in 100 ns units, with 0 for no limit. A negative Timeout is a delay already:
// -50000000 gives 50000000, or 5 seconds. A positive one is a point in system time, from which the
// current time is subtracted. If that point has passed, the result is 1 and not 0, so the transfer
// still gets a time limit.
Time100ns RelativeTimeout(const WDF_REQUEST_SEND_OPTIONS* options, Executor& executor) {
  if (options == nullptr || (options->Flags & WDF_REQUEST_SEND_OPTION_TIMEOUT) == 0 || options->Timeout == 0)
    return 0;
  if (options->Timeout < 0) return -options->Timeout;
  Time100ns relative = options->Timeout - (kSystemTimeEpoch + executor.Now());
  return relative > 0 ? relative : 1;
}

}  // namespace

// Sends and waits without a request object. *actual is zeroed up front, so a failure before the
// wait leaves it 0. The lambda and this frame share Outcome through a shared_ptr, so neither
// depends on the other's lifetime.
NTSTATUS RunSynchronously(IoTarget* target, const TransferSpec& spec, PWDF_REQUEST_SEND_OPTIONS options,
                          size_t* actual, const char* caller) {
  if (actual != nullptr) *actual = 0;
  if (!CheckBlockingAllowed(caller)) return STATUS_INVALID_DEVICE_STATE;
  struct Outcome {
    std::atomic<bool> done{false};
    TransferResult result;
  };
  auto outcome = std::make_shared<Outcome>();
  const bool ignore_state =
      options != nullptr && (options->Flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0;
  NTSTATUS status = target->StartTransfer(spec, ignore_state, RelativeTimeout(options, target->executor()),
                                          [outcome](const TransferResult& result) {
                                            outcome->result = result;
                                            // Stored after result, so a waiting thread that sees
                                            // done also sees the finished result.
                                            outcome->done.store(true);
                                          });
  if (!NT_SUCCESS(status)) return status;
  target->executor().WaitUntil([outcome]() { return outcome->done.load(); }, caller);
  if (actual != nullptr) *actual = outcome->result.actual;
  return ToNtStatus(outcome->result);
}

// Records a format on the request: what goes on the bus and what the completion parameters say.
NTSTATUS FormatRequest(WDFREQUEST request, IoTarget* target, const TransferSpec& spec, WDFMEMORY memory,
                       size_t offset, WDF_USB_REQUEST_TYPE type, const WDF_USB_CONTROL_SETUP_PACKET* setup,
                       const char* caller) {
  Request* r = fx::FromHandle<Request>(request, ObjectType::kRequest, caller);
  if (r == nullptr) return STATUS_INVALID_HANDLE;
  SentRequestState* state = StateOf(r);
  if (state == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::lock_guard<std::mutex> guard(SendMutex());
  Request::SendState& s = r->send();
  // The completion will write into the same parameters that a new format clears, so a pending
  // request is refused.
  if (s.pending) {
    VerifierFail("request-formatted-while-pending",
                 std::string(caller) + ": " + r->Describe() + " is still pending on an I/O target");
    return STATUS_INVALID_DEVICE_STATE;
  }
  state->spec = spec;
  state->memory = memory;
  s.target = target;
  s.formatted = true;
  s.params = WDF_REQUEST_COMPLETION_PARAMS{};
  s.params.Size = sizeof(s.params);
  s.params.Type = WdfRequestTypeUsb;
  s.params.IoStatus.Status = STATUS_SUCCESS;
  s.params.Parameters.Usb.Completion = &s.usb_params;
  s.usb_params = WDF_USB_REQUEST_COMPLETION_PARAMS{};
  s.usb_params.Type = type;
  switch (type) {
    case WdfUsbRequestTypePipeRead:
      s.usb_params.Parameters.PipeRead = {memory, spec.data.size(), offset};
      break;
    case WdfUsbRequestTypePipeWrite:
      s.usb_params.Parameters.PipeWrite = {memory, spec.data.size(), offset};
      break;
    case WdfUsbRequestTypeDeviceControlTransfer:
      s.usb_params.Parameters.DeviceControlTransfer.Buffer = memory;
      if (setup != nullptr) s.usb_params.Parameters.DeviceControlTransfer.SetupPacket = *setup;
      s.usb_params.Parameters.DeviceControlTransfer.Length = static_cast<ULONG>(spec.data.size());
      break;
    default:
      break;
  }
  // The closure looks up the target and key when it is called, so it acts on whichever send is
  // current then, and does nothing if none is pending. It is stored inside r and so holds a plain
  // pointer; a counted reference would keep r alive through itself.
  s.cancel = [r]() {
    IoTarget* t = nullptr;
    uint64_t key = 0;
    {
      std::lock_guard<std::mutex> g(SendMutex());
      if (!r->send().pending) return;
      if (SentRequestState* st = StateOf(r)) {
        t = st->sent_to;
        key = st->key;
      }
    }
    if (t != nullptr && key != 0) t->CancelTransfer(key);
  };
  return STATUS_SUCCESS;
}

}  // namespace platform::usb

using platform::fx::IoTarget;
using platform::fx::IoTargetFromHandle;
using platform::fx::Object;
using platform::fx::ObjectType;
using platform::fx::Request;
using platform::usb::SentRequestState;

// The parent is the one named in the attributes, else the target's device object, else the owner
// of its USB device. With neither a named parent nor a target, the call fails with
// STATUS_INVALID_PARAMETER.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET io_target, WDFREQUEST* request) {
  if (request == nullptr) return STATUS_INVALID_PARAMETER;
  *request = nullptr;
  IoTarget* target = nullptr;
  if (io_target != nullptr) {
    target = IoTargetFromHandle(io_target, "WdfRequestCreate");
    if (target == nullptr) return STATUS_INVALID_HANDLE;
  }
  Object* parent = nullptr;
  if (attributes != nullptr && attributes->ParentObject != nullptr) {
    parent = platform::fx::ObjectFromHandle(attributes->ParentObject, "WdfRequestCreate");
    if (parent == nullptr) return STATUS_INVALID_HANDLE;
  } else if (target != nullptr) {
    parent = target->device_object();
    if (parent == nullptr) parent = target->usb_device()->owner();
  }
  if (parent == nullptr) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kRequestCreate);
  auto* r = new Request(Request::Origin::kCreated, parent, attributes);
  {
    std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
    r->send().target = target;
  }
  // Sets up the send state now, so a shortage shows here rather than at the first format or send.
  if (platform::usb::StateOf(r) == nullptr) {
    r->Delete();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  *request = r->handle();
  return STATUS_SUCCESS;
}

// A null routine is accepted, and CompleteSent then skips the call. The pair is read at completion
// time and is not cleared by formatting or sending. Synchronous sends do not call it.
VOID WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine,
                                    WDFCONTEXT context) {
  Request* r =
      platform::fx::FromHandle<Request>(request, ObjectType::kRequest, "WdfRequestSetCompletionRoutine");
  if (r == nullptr) return;
  std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
  r->send().routine = routine;
  r->send().context = context;
}

// The copy is shallow: after a format, Parameters.Usb.Completion points at usb_params inside the
// request, so what it shows changes with the next format and is valid no longer than the request.
VOID WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params) {
  if (params == nullptr) return;
  Request* r =
      platform::fx::FromHandle<Request>(request, ObjectType::kRequest, "WdfRequestGetCompletionParams");
  if (r == nullptr) return;
  std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
  *params = r->send().params;
}

// TRUE means the transfer was started, not that it succeeded; the outcome arrives through the
// completion routine, or through the request's status for a synchronous send. The request must
// have been formatted for this same target, and one format serves one successful send.
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options) {
  Request* r = platform::fx::FromHandle<Request>(request, ObjectType::kRequest, "WdfRequestSend");
  if (r == nullptr) return FALSE;
  IoTarget* t = IoTargetFromHandle(target, "WdfRequestSend");
  if (t == nullptr) {
    r->set_status(STATUS_INVALID_HANDLE);
    return FALSE;
  }
  const ULONG flags = options != nullptr ? options->Flags : 0;
  const bool synchronous = (flags & WDF_REQUEST_SEND_OPTION_SYNCHRONOUS) != 0;
  if (synchronous && !platform::CheckBlockingAllowed("WdfRequestSend(synchronous)")) {
    r->set_status(STATUS_INVALID_DEVICE_STATE);
    return FALSE;
  }
  SentRequestState* state = platform::usb::StateOf(r);
  if (state == nullptr) {
    r->set_status(STATUS_INSUFFICIENT_RESOURCES);
    return FALSE;
  }
  platform::usb::TransferSpec spec;
  WDFMEMORY memory;
  {
    std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
    Request::SendState& s = r->send();
    // No status is set on this path, since the status belongs to the send still in flight.
    if (s.pending) {
      platform::VerifierFail("request-sent-while-pending",
                             "WdfRequestSend: " + r->Describe() + " was sent again before it completed");
      return FALSE;
    }
    if (!s.formatted) {
      r->set_status(STATUS_INVALID_PARAMETER);
      return FALSE;
    }
    if (s.target != t) {
      r->set_status(STATUS_INVALID_DEVICE_REQUEST);
      return FALSE;
    }
    // Claimed under the same lock as the checks, so if two threads send the same request at once,
    // the second sees pending or a used-up format.
    s.pending = true;
    s.formatted = false;
    state->sent_to = t;
    state->key = 0;
    spec = state->spec;
    memory = state->memory;
    r->set_status(STATUS_PENDING);
  }
  r->Reference();  // released by the completion
  r->Reference();  // this call's own: the completion may run, and the request go, before StartTransfer
                   // returns
  if (Object* m = platform::usb::MemoryObject(memory)) m->Reference();
  auto done = std::make_shared<std::atomic<bool>>(false);
  uint64_t key = 0;
  NTSTATUS status = t->StartTransfer(
      spec, (flags & WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE) != 0,
      platform::usb::RelativeTimeout(options, t->executor()),
      [r, t, memory, done, synchronous](const platform::usb::TransferResult& result) {
        if (synchronous) {
          // A synchronous send reports through the request's status only.
          {
            std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
            r->send().pending = false;
            r->send().params.IoStatus.Status = platform::usb::ToNtStatus(result);
            r->send().params.IoStatus.Information = result.actual;
            r->send().usb_params.UsbdStatus = platform::usb::ToUsbdStatus(result);
            r->set_status(platform::usb::ToNtStatus(result));
          }
          if (Object* m = platform::usb::MemoryObject(memory)) m->Dereference();
          r->Dereference();
        } else {
          platform::usb::CompleteSent(r, t, memory, result);
        }
        done->store(true);
      },
      &key);
  // StartTransfer does not run the finish on failure, so what was taken for the send is given back
  // here: the memory reference, the completion's reference and this call's own.
  if (!NT_SUCCESS(status)) {
    {
      std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
      r->send().pending = false;
      r->send().formatted = true;  // nothing went out: the format still holds
      r->set_status(status);
    }
    if (Object* m = platform::usb::MemoryObject(memory)) m->Dereference();
    r->Dereference();
    r->Dereference();
    return FALSE;
  }
  {
    std::lock_guard<std::mutex> guard(platform::usb::SendMutex());
    if (r->send().pending) state->key = key;
  }
  r->Dereference();
  // Waits on done and not on r, because the reference that kept r valid for this call has just
  // been dropped.
  if (synchronous) t->executor().WaitUntil([done]() { return done->load(); }, "WdfRequestSend(synchronous)");
  return TRUE;
}

NTSTATUS WdfIoTargetStart(WDFIOTARGET target) {
  IoTarget* t = IoTargetFromHandle(target, "WdfIoTargetStart");
  if (t == nullptr) return STATUS_INVALID_HANDLE;
  VP_INJECTABLE(kIoTargetStart);
  return t->Start();
}

// With the cancel or wait action, the finishes of the sent transfers have returned by the time
// this does, provided the thread was allowed to block.
VOID WdfIoTargetStop(WDFIOTARGET target, WDF_IO_TARGET_SENT_IO_ACTION action) {
  IoTarget* t = IoTargetFromHandle(target, "WdfIoTargetStop");
  if (t == nullptr) return;
  t->Stop(action, "WdfIoTargetStop");
}
