// Requests the framework delivers: parameters, buffers, completion, cancellation, stop
// acknowledgement, forwarding.
#include <algorithm>
#include <cstdio>

#include "core/memory.h"
#include "fx/fx.h"
#include "io/io_internal.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {

namespace {
// The limit on finished requests that each device keeps referenced. When the 65th is added,
// FinishCompletion drops the oldest, so the list settles back to 64.
constexpr size_t kCompletedKept = 64;

std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%p", p);
  return buf;
}
}  // namespace

// Only a kDelivered request gets a DeliveredState. For any other origin delivered() stays null,
// and that null is what the Delivered() helper tests before an entry point touches the IRP, queue
// or device fields.
Request::Request(Origin origin, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object(ObjectType::kRequest, parent, attributes), origin_(origin) {
  if (origin == Origin::kDelivered) delivered_ = std::make_unique<DeliveredState>();
}

Request::~Request() = default;

const char* MajorName(UCHAR major) {
  switch (major) {
    case IRP_MJ_CREATE:
      return "IRP_MJ_CREATE";
    case IRP_MJ_CLOSE:
      return "IRP_MJ_CLOSE";
    case IRP_MJ_READ:
      return "IRP_MJ_READ";
    case IRP_MJ_WRITE:
      return "IRP_MJ_WRITE";
    case IRP_MJ_QUERY_INFORMATION:
      return "IRP_MJ_QUERY_INFORMATION";
    case IRP_MJ_SET_INFORMATION:
      return "IRP_MJ_SET_INFORMATION";
    case IRP_MJ_FLUSH_BUFFERS:
      return "IRP_MJ_FLUSH_BUFFERS";
    case IRP_MJ_DEVICE_CONTROL:
      return "IRP_MJ_DEVICE_CONTROL";
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      return "IRP_MJ_INTERNAL_DEVICE_CONTROL";
    case IRP_MJ_CLEANUP:
      return "IRP_MJ_CLEANUP";
  }
  return "IRP_MJ_?";
}

// Builds the text used in verifier reports, for example "request <pointer> (IRP_MJ_DEVICE_CONTROL
// 0x0000ABCD) of <queue name>". The control code appears just for the two device-control majors,
// and the queue part is left out when there is no queue. It does not lock io_mutex itself, so
// callers already holding that non-recursive mutex can use it.
std::string DescribeRequest(Request* r) {
  std::string text = "request " + Hex(r);
  if (auto* st = r->delivered(); st != nullptr && st->irp != nullptr) {
    const IO_STACK_LOCATION& loc = st->irp->Stack;
    text += std::string(" (") + MajorName(loc.MajorFunction);
    if (loc.MajorFunction == IRP_MJ_DEVICE_CONTROL || loc.MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
      char buf[32];
      std::snprintf(buf, sizeof(buf), " 0x%08X",
                    static_cast<unsigned>(loc.Parameters.DeviceIoControl.IoControlCode));
      text += buf;
    }
    text += ")";
    if (st->queue != nullptr) text += " of " + st->queue->Name();
  }
  return text;
}

// Builds a request for an IRP in two stages: first it fills in all the state and takes a snapshot
// of the stack location's parameters, then it publishes the request under io_mutex. The device is
// the parent, and the request attributes are passed on only when the device's init data has them.
Request* CreateDeliveredRequest(Device* device, PIRP irp, FileObject* file) {
  const WDF_OBJECT_ATTRIBUTES* attrs =
      device->init().has_request_attributes ? &device->init().request_attributes : nullptr;
  auto* r = new Request(Request::Origin::kDelivered, device, attrs);
  auto* st = r->delivered();
  st->irp = irp;
  st->device = device;
  st->file = file;
  r->set_status(STATUS_PENDING);
  // Zeroes the structure and sets its Size, so members that the switch below does not fill for a
  // given type read as zero. It has to come before the assignments, or it would wipe them.
  WDF_REQUEST_PARAMETERS_INIT(&st->params);
  const IO_STACK_LOCATION& loc = irp->Stack;
  st->params.MinorFunction = loc.MinorFunction;
  switch (loc.MajorFunction) {
    case IRP_MJ_CREATE:
      st->params.Type = WdfRequestTypeCreate;
      st->params.Parameters.Create.Options = loc.Parameters.Create.Options;
      st->params.Parameters.Create.ShareAccess = loc.Parameters.Create.ShareAccess;
      break;
    case IRP_MJ_READ:
      st->params.Type = WdfRequestTypeRead;
      st->params.Parameters.Read.Length = loc.Parameters.Read.Length;
      st->params.Parameters.Read.Key = loc.Parameters.Read.Key;
      st->params.Parameters.Read.DeviceOffset = loc.Parameters.Read.ByteOffset.QuadPart;
      break;
    case IRP_MJ_WRITE:
      st->params.Type = WdfRequestTypeWrite;
      st->params.Parameters.Write.Length = loc.Parameters.Write.Length;
      st->params.Parameters.Write.Key = loc.Parameters.Write.Key;
      st->params.Parameters.Write.DeviceOffset = loc.Parameters.Write.ByteOffset.QuadPart;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      // Both control majors use the same parameter layout and differ only in the reported type.
      st->params.Type = loc.MajorFunction == IRP_MJ_DEVICE_CONTROL ? WdfRequestTypeDeviceControl
                                                                   : WdfRequestTypeDeviceControlInternal;
      st->params.Parameters.DeviceIoControl.OutputBufferLength =
          loc.Parameters.DeviceIoControl.OutputBufferLength;
      st->params.Parameters.DeviceIoControl.InputBufferLength =
          loc.Parameters.DeviceIoControl.InputBufferLength;
      st->params.Parameters.DeviceIoControl.IoControlCode = loc.Parameters.DeviceIoControl.IoControlCode;
      break;
    case IRP_MJ_FLUSH_BUFFERS:
      st->params.Type = WdfRequestTypeFlushBuffers;
      break;
    case IRP_MJ_QUERY_INFORMATION:
      st->params.Type = WdfRequestTypeQueryInformation;
      // Query and set information have no member of their own here, so the length travels as an
      // integer in a pointer-sized argument. A length of 24 becomes the pointer value 0x18, which
      // must not be dereferenced. Going through uintptr_t widens the 32-bit length before the cast
      // to a pointer.
      st->params.Parameters.Others.Arg1 =
          reinterpret_cast<PVOID>(static_cast<uintptr_t>(loc.Parameters.QueryFile.Length));
      break;
    case IRP_MJ_SET_INFORMATION:
      st->params.Type = WdfRequestTypeSetInformation;
      st->params.Parameters.Others.Arg1 =
          reinterpret_cast<PVOID>(static_cast<uintptr_t>(loc.Parameters.SetFile.Length));
      break;
    case IRP_MJ_CLEANUP:
      st->params.Type = WdfRequestTypeCleanup;
      break;
    case IRP_MJ_CLOSE:
      st->params.Type = WdfRequestTypeClose;
      break;
    default:
      st->params.Type = WdfRequestTypeOther;
      break;
  }
  {
    // Publishing comes last, so that whoever finds the request under io_mutex sees it completely
    // filled in. The list entry and the link from the IRP record are set under one hold; the link
    // is what CancelIrp follows.
    std::lock_guard<std::mutex> guard(device->io_mutex());
    device->live_requests().push_back(r);
    if (IrpRecord* rec = IrpRecordOf(irp)) rec->request = r;
  }
  return r;
}

namespace {

// Takes the request out of the device's books (under io_mutex); returns false when it was already
// completed.  Collects what must run after the lock is dropped.
bool RetireLocked(Request* r, std::vector<std::function<void()>>* after) {
  auto* st = r->delivered();
  // This test and the assignment of kCompleted below happen under one hold of io_mutex, so of two
  // racing completions exactly one gets true. Only that caller may go on to FinishCompletion.
  if (st->place == RequestPlace::kCompleted) return false;
  // Must run before place is overwritten, because place is what shows that the driver held the
  // request. Work the queue wants done is added to the caller's list and must wait until io_mutex
  // is released.
  if (st->place == RequestPlace::kDriver && st->queue != nullptr) st->queue->ReleaseOwnedLocked(r, after);
  st->place = RequestPlace::kCompleted;
  st->stop_offered = false;
  // It stays on the device's list of live requests until FinishCompletion is done with it, so
  // that a removal waiting for that list to empty does not delete the device under a completion
  // still running on another processor.
  if (IrpRecord* rec = IrpRecordOf(st->irp)) rec->request = nullptr;
  return true;
}

// Second half of a completion, for the caller whose RetireLocked returned true. It must be called
// without io_mutex, which it takes itself. The device and IRP pointers are copied to locals first,
// and the steps then run in a fixed order: status, removal from the device's lists, IRP
// completion.
void FinishCompletion(Request* r, NTSTATUS status, ULONG_PTR information) {
  auto* st = r->delivered();
  Device* d = st->device;
  r->set_status(status);
  PIRP irp = st->irp;
  // The request is retired from its device before the IRP completes: completing the IRP wakes the
  // application, which may remove the device at once, and nothing here may touch the device or the
  // request after that.
  r->Reference();  // kept a while so that a late second completion is recognised
  // The reference taken just above keeps the object's memory in place across this call. That same
  // reference then passes to the completed list.
  r->Delete();
  Request* drop = nullptr;
  {
    std::lock_guard<std::mutex> guard(d->io_mutex());
    auto& live = d->live_requests();
    // Leaving this list is what lets a waiting removal proceed, so it happens only now, after the
    // last change to the request's own state.
    live.erase(std::remove(live.begin(), live.end(), r), live.end());
    // The list now owns the extra reference. While it does, Complete can still look at the
    // request's place and report a repeated completion by name.
    d->completed_requests().push_back(r);
    // One entry is pushed per completion, so removing one is enough to restore the limit: 64
    // entries become 65, the front one is taken out, and 64 remain.
    if (d->completed_requests().size() > kCompletedKept) {
      drop = d->completed_requests().front();
      d->completed_requests().pop_front();
    }
  }
  // Released outside the lock, so that if this is the final reference the destruction does not run
  // under io_mutex.
  if (drop != nullptr) drop->Dereference();
  if (irp != nullptr) {
    // The status block must be filled before IofCompleteRequest, since the IRP no longer belongs
    // to this code after that call.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IofCompleteRequest(irp, IO_NO_INCREMENT);
  }
  // Reached through System and not through the device, which may already be gone at this point.
  System::Current().executor().Notify();
}

}  // namespace

// Completion on the framework's own behalf. Unlike Complete, it makes no verifier report when the
// request is already completed: RetireLocked returns false, the work list stays empty and nothing
// happens. The request must be a delivered one, because delivered() is used unchecked.
void FrameworkComplete(Request* r, NTSTATUS status, ULONG_PTR information) {
  std::vector<std::function<void()>> after;
  bool ok;
  {
    std::lock_guard<std::mutex> guard(r->delivered()->device->io_mutex());
    ok = RetireLocked(r, &after);
  }
  RunAll(after);
  if (ok) FinishCompletion(r, status, information);
}

// Reports a request at most once. The flag is tested and set under io_mutex, so two threads cannot
// both report it, and the report is made after the lock is dropped. The text in when finishes the
// sentence of the message.
void ReportLeakedRequest(Request* r, const char* when) {
  auto* st = r->delivered();
  {
    std::lock_guard<std::mutex> guard(st->device->io_mutex());
    if (st->leak_reported || st->place == RequestPlace::kCompleted) return;
    st->leak_reported = true;
  }
  VerifierFail("request-leaked", DescribeRequest(r) + " is still owned by the driver, uncompleted, " + when);
}

// Calls the cancel routine of a request that was cancelled before it was marked, on the marking
// thread, before WdfRequestMarkCancelable returns (io_mutex not held).  A caller that holds the
// synchronisation scope of the routine (an I/O callback of the device) runs it inside that hold; a
// caller at PASSIVE_LEVEL that does not hold it takes it around the call; a caller at
// DISPATCH_LEVEL (a DPC, a timer, a completion routine, or any thread holding a spin lock) runs it
// there, at its own level, without the scope: a passive-level scope cannot be waited for at
// DISPATCH_LEVEL.
static void CallCancelRoutineInline(Request* r, PFN_WDF_REQUEST_CANCEL routine) {
  auto* st = r->delivered();
  Device* d = st->device;
  // The request's queue decides the synchronisation scope; a request without a queue uses the
  // device's.
  Object* scope = st->queue != nullptr ? static_cast<Object*>(st->queue) : static_cast<Object*>(d);
  PassiveLock* lock = nullptr;
  switch (scope->synchronization_scope()) {
    case WdfSynchronizationScopeDevice:
      lock = &d->sync_lock();
      break;
    case WdfSynchronizationScopeQueue:
      // Queue scope falls back to the device lock both when the request has no queue and when its
      // queue has no scope lock of its own.
      if (st->queue != nullptr) lock = st->queue->scope_lock();
      if (lock == nullptr) lock = &d->sync_lock();
      break;
    default:
      break;
  }
  // Decided once and reused for the release below, so acquire and release stay paired even if the
  // routine changes what the thread holds. For instance, an I/O callback that already holds the
  // scope gets false here and does not wait for itself, and so does a thread holding one spin
  // lock.
  const bool take_scope = lock != nullptr && !lock->HeldByCurrentThread() &&
                          KeGetCurrentIrql() == PASSIVE_LEVEL && SpinLocksHeldByCurrentThread() == 0;
  // Kept as RunCallback keeps a callback's objects: the scope (whose lock may live in it) until the
  // lock is released, and the device counted as running a callback, so that a removal waits.
  r->Reference();
  scope->Reference();
  d->callbacks_running.fetch_add(1);
  if (take_scope) lock->Acquire();
  {
    ScopedPoolAttribution pool(static_cast<Object*>(d));
    routine(r->handle());
  }
  if (take_scope) lock->Release();
  // Balances the fetch_add above. It follows the lock release because the lock may belong to the
  // device, and a removal may go ahead once the count has dropped.
  d->CallbackReturned();
  scope->Dereference();
  r->Dereference();
}

// Posts the cancel routine of a request whose cancellation was just claimed (io_mutex held by the
// caller; the routine runs later).
static void PostCancelRoutine(Request* r, PFN_WDF_REQUEST_CANCEL routine) {
  auto* st = r->delivered();
  Object* scope = st->queue != nullptr ? static_cast<Object*>(st->queue) : static_cast<Object*>(st->device);
  // This reference belongs to the posted callback, which drops it as its last step. It keeps r
  // valid between the claim and the moment the callback runs.
  r->Reference();
  Device* d = st->device;
  d->RunCallback(
      scope,
      [r, routine, d] {
        // The request can leave the driver's hands between the claim and this moment, for instance
        // when another thread completes it. Its place is then no longer kDriver and the routine is
        // skipped. The lock covers only the check, because a cancel routine normally completes the
        // request and completion takes io_mutex again.
        bool still_owned;
        {
          std::lock_guard<std::mutex> guard(d->io_mutex());
          still_owned = r->delivered()->place == RequestPlace::kDriver;
        }
        if (still_owned) {
          ScopedPoolAttribution pool(static_cast<Object*>(d));
          routine(r->handle());
        }
        r->Dereference();
      },
      "request cancel routine", false);
}

// Marks a request cancelled and acts on where it is. A waiting request is handed to its queue, and
// a driver-owned one with a cancel routine has that routine claimed and posted. A driver-owned one
// without a routine only gets the flags, which WdfRequestIsCanceled or a later
// WdfRequestMarkCancelable will see.
void CancelRequest(Request* r) {
  auto* st = r->delivered();
  Device* d = st->device;
  std::vector<std::function<void()>> after;
  PFN_WDF_REQUEST_CANCEL routine = nullptr;
  {
    std::lock_guard<std::mutex> guard(d->io_mutex());
    // Cancellation takes effect once: a repeated call, or one that loses the race to a completion,
    // changes nothing.
    if (st->place == RequestPlace::kCompleted || st->cancelled) return;
    st->cancelled = true;
    if (st->irp != nullptr) st->irp->Cancel = TRUE;
    if (st->place == RequestPlace::kWaiting && st->queue != nullptr) {
      st->queue->CancelLocked(r, &after);
    } else if (st->place == RequestPlace::kDriver && st->cancel_routine != nullptr && !st->cancel_claimed) {
      // The claim is made under io_mutex, which settles the race with WdfRequestUnmarkCancelable.
      // From here on unmarking returns STATUS_CANCELLED, and the routine pointer is cleared so the
      // request no longer counts as marked.
      st->cancel_claimed = true;
      routine = st->cancel_routine;
      st->cancel_routine = nullptr;
      PostCancelRoutine(r, routine);
    }
  }
  RunAll(after);
}

// Cancels by IRP record. The request pointer is read and referenced under one hold of io_mutex,
// since a completion on another thread could otherwise release the request before CancelRequest
// uses it. A null link means there is no request to cancel, as after RetireLocked has cleared it.
void CancelIrp(Device* device, IrpRecord* record) {
  Request* r = nullptr;
  {
    std::lock_guard<std::mutex> guard(device->io_mutex());
    r = record->request;
    if (r != nullptr) r->Reference();
  }
  if (r == nullptr) return;
  CancelRequest(r);
  r->Dereference();
}

}  // namespace platform::fx

using platform::VerifierFail;
using platform::fx::Device;
using platform::fx::Queue;
using platform::fx::Request;
using platform::fx::RequestPlace;

namespace {
// The common gate of the entry points that need delivered state. It resolves the handle as a
// request and then rejects driver-created ones with a report. A null result means the caller must
// stop, and after a non-null one delivered() can be used without a check.
Request* Delivered(WDFREQUEST h, const char* caller) {
  auto* r = platform::fx::FromHandle<Request>(h, platform::fx::ObjectType::kRequest, caller);
  if (r == nullptr) return nullptr;
  if (r->delivered() == nullptr) {
    VerifierFail("request-wrong-kind", std::string(caller) + ": " + r->Describe() +
                                           " is a driver-created request, not one the framework delivered");
    return nullptr;
  }
  return r;
}

// The system buffer and its lengths for a buffered request.
struct Buffers {
  PVOID buffer = nullptr;
  // Zero means that the request carries no data in this direction; Retrieve answers that with
  // STATUS_BUFFER_TOO_SMALL.
  size_t input = 0;
  size_t output = 0;
};
// Both directions share the one system buffer. A device control with 16 bytes in and 64 out yields
// a single pointer with input 16 and output 64, so writing output overwrites input that has not
// been read yet. Majors not listed keep both lengths at zero.
Buffers BuffersOf(Request* r) {
  Buffers b;
  auto* st = r->delivered();
  if (st->irp == nullptr) return b;
  b.buffer = st->irp->AssociatedIrp.SystemBuffer;
  const IO_STACK_LOCATION& loc = st->irp->Stack;
  switch (loc.MajorFunction) {
    case IRP_MJ_READ:
      b.output = loc.Parameters.Read.Length;
      break;
    case IRP_MJ_WRITE:
      b.input = loc.Parameters.Write.Length;
      break;
    case IRP_MJ_DEVICE_CONTROL:
    case IRP_MJ_INTERNAL_DEVICE_CONTROL:
      b.input = loc.Parameters.DeviceIoControl.InputBufferLength;
      b.output = loc.Parameters.DeviceIoControl.OutputBufferLength;
      break;
    case IRP_MJ_QUERY_INFORMATION:
      b.output = loc.Parameters.QueryFile.Length;
      break;
    case IRP_MJ_SET_INFORMATION:
      b.input = loc.Parameters.SetFile.Length;
      break;
    default:
      break;
  }
  return b;
}

NTSTATUS Retrieve(WDFREQUEST request, size_t minimum, PVOID* buffer, size_t* length, bool input,
                  const char* caller) {
  // The results are cleared before any check, so each failure leaves null and 0 behind. Either
  // pointer may be null when the caller does not want that value.
  if (buffer != nullptr) *buffer = nullptr;
  if (length != nullptr) *length = 0;
  Request* r = Delivered(request, caller);
  if (r == nullptr) return STATUS_INVALID_PARAMETER;
  auto* st = r->delivered();
  UCHAR major = st->irp != nullptr ? st->irp->Stack.MajorFunction : 0;
  // Asking for the direction a request cannot have, such as the input of a read, is a wrong
  // request and not a short buffer, so it is answered before the lengths are looked at.
  if ((input && (major == IRP_MJ_READ || major == IRP_MJ_QUERY_INFORMATION)) ||
      (!input && (major == IRP_MJ_WRITE || major == IRP_MJ_SET_INFORMATION)))
    return STATUS_INVALID_DEVICE_REQUEST;
  Buffers b = BuffersOf(r);
  size_t len = input ? b.input : b.output;
  // An empty buffer fails even when minimum is 0. With a length of 8, a minimum of 16 fails on the
  // next line, while a minimum of 4 succeeds and reports the full 8.
  if (len == 0 || b.buffer == nullptr) return STATUS_BUFFER_TOO_SMALL;
  if (len < minimum) return STATUS_BUFFER_TOO_SMALL;
  if (buffer != nullptr) *buffer = b.buffer;
  if (length != nullptr) *length = len;
  return STATUS_SUCCESS;
}

// Completion on behalf of the driver. It reports misuse, retires the request under io_mutex, runs
// the collected work with the lock dropped, and then finishes the IRP. A request still waiting in
// a queue is refused and left where it is.
void Complete(WDFREQUEST request, NTSTATUS status, ULONG_PTR information, bool with_information,
              const char* caller) {
  // A second completion arrives with a handle that may point at a request already gone: look at it
  // before the generic handle check so that the report names the real fault.
  if (platform::fx::Object::IsLive(request)) {
    auto* o = static_cast<platform::fx::Object*>(static_cast<void*>(request));
    if (o->type() == platform::fx::ObjectType::kRequest) {
      auto* r = static_cast<Request*>(o);
      bool completed = false;
      if (auto* st = r->delivered(); st != nullptr) {
        std::lock_guard<std::mutex> guard(st->device->io_mutex());
        completed = st->place == RequestPlace::kCompleted;
      }
      if (completed) {
        VerifierFail(
            "request-completed-twice",
            std::string(caller) + ": " + platform::fx::DescribeRequest(r) + " was already completed");
        return;
      }
    }
  }
  Request* r = Delivered(request, caller);
  if (r == nullptr) return;
  auto* st = r->delivered();
  // There is no return in this branch: holding a spin lock is reported, but it does not stop the
  // completion.
  if (size_t held = platform::SpinLocksHeldByCurrentThread(); held > 0) {
    VerifierFail("request-completed-under-spin-lock",
                 std::string(caller) + ": " + platform::fx::DescribeRequest(r) +
                     " completed while the thread holds " + std::to_string(held) + " spin lock(s)");
  }
  std::vector<std::function<void()>> after;
  ULONG_PTR info = with_information ? information : 0;
  {
    std::lock_guard<std::mutex> guard(st->device->io_mutex());
    // Repeats the earlier check, because another thread may have completed the request since that
    // lock was dropped. This hold also covers RetireLocked, so its result needs no test.
    if (st->place == RequestPlace::kCompleted) {
      VerifierFail("request-completed-twice",
                   std::string(caller) + ": " + platform::fx::DescribeRequest(r) + " was already completed");
      return;
    }
    if (st->place == RequestPlace::kWaiting) {
      VerifierFail("request-completed-in-queue",
                   std::string(caller) + ": " + platform::fx::DescribeRequest(r) +
                       " is still waiting in its queue; the driver does not own it");
      return;
    }
    // A completion without an explicit value uses the one stored by WdfRequestSetInformation.
    // After storing 12, WdfRequestComplete delivers 12, while WdfRequestCompleteWithInformation
    // with 5 delivers 5.
    if (!with_information) info = st->information;
    platform::fx::RetireLocked(r, &after);
  }
  platform::fx::RunAll(after);
  platform::fx::FinishCompletion(r, status, info);
}
}  // namespace

VOID WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters) {
  Request* r = Delivered(request, "WdfRequestGetParameters");
  if (r == nullptr || parameters == nullptr) return;
  // The copy below overwrites the whole structure, so the caller's Size is saved and put back. If
  // it was zero, the Size from the stored parameters stays.
  USHORT size = parameters->Size;
  *parameters = r->delivered()->params;
  if (size != 0) parameters->Size = size;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum_required_length, PVOID* buffer,
                                       size_t* length) {
  return Retrieve(request, minimum_required_length, buffer, length, true, "WdfRequestRetrieveInputBuffer");
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum_required_length, PVOID* buffer,
                                        size_t* length) {
  return Retrieve(request, minimum_required_length, buffer, length, false, "WdfRequestRetrieveOutputBuffer");
}

namespace {
NTSTATUS RetrieveMemory(WDFREQUEST request, WDFMEMORY* memory, bool input, const char* caller) {
  if (memory == nullptr) return STATUS_INVALID_PARAMETER;
  *memory = nullptr;
  PVOID buffer = nullptr;
  size_t length = 0;
  // A minimum of 1 asks for a buffer that is not empty. Retrieve also validates the handle, which
  // is why the cast below needs no check of its own. On failure *memory stays null.
  NTSTATUS status = Retrieve(request, 1, &buffer, &length, input, caller);
  if (!NT_SUCCESS(status)) return status;
  // A memory object over the system buffer; the request is its parent, so it goes with it.
  auto* r = static_cast<Request*>(static_cast<platform::fx::Object*>(static_cast<void*>(request)));
  // Each call creates another memory object over the same bytes; nothing is copied.
  auto* m = new platform::fx::Memory(r, nullptr, buffer, length, false);
  *memory = m->handle();
  return STATUS_SUCCESS;
}
}  // namespace

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory) {
  return RetrieveMemory(request, memory, true, "WdfRequestRetrieveInputMemory");
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory) {
  return RetrieveMemory(request, memory, false, "WdfRequestRetrieveOutputMemory");
}

VOID WdfRequestComplete(WDFREQUEST request, NTSTATUS status) {
  Complete(request, status, 0, false, "WdfRequestComplete");
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information) {
  Complete(request, status, information, true, "WdfRequestCompleteWithInformation");
}

VOID WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information) {
  Request* r = Delivered(request, "WdfRequestSetInformation");
  if (r == nullptr) return;
  std::lock_guard<std::mutex> guard(r->delivered()->device->io_mutex());
  r->delivered()->information = information;
}

// A rejected handle also gives 0, which the caller cannot tell from a stored 0.
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestGetInformation");
  if (r == nullptr) return 0;
  std::lock_guard<std::mutex> guard(r->delivered()->device->io_mutex());
  return r->delivered()->information;
}

// Uses the plain handle check instead of Delivered, so driver-created requests are accepted too. A
// delivered request starts at STATUS_PENDING and takes its final status in FinishCompletion.
NTSTATUS WdfRequestGetStatus(WDFREQUEST request) {
  auto* r =
      platform::fx::FromHandle<Request>(request, platform::fx::ObjectType::kRequest, "WdfRequestGetStatus");
  return r != nullptr ? r->status() : STATUS_INVALID_PARAMETER;
}

// Registers a cancel routine for a request the driver owns. If cancellation came first, the
// routine is called on this thread before the function returns, so the caller must be ready for
// the request to be completed by then.
VOID WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel_routine) {
  Request* r = Delivered(request, "WdfRequestMarkCancelable");
  if (r == nullptr) return;
  if (cancel_routine == nullptr) {
    VerifierFail("request-mark-cancelable-null",
                 "WdfRequestMarkCancelable: no cancel routine for " + platform::fx::DescribeRequest(r));
    return;
  }
  auto* st = r->delivered();
  {
    std::lock_guard<std::mutex> guard(st->device->io_mutex());
    if (st->place != RequestPlace::kDriver) {
      VerifierFail("request-not-owned", "WdfRequestMarkCancelable: " + platform::fx::DescribeRequest(r) +
                                            " is not owned by the driver");
      return;
    }
    // Reported without leaving: if the request is not yet cancelled, the new routine replaces the
    // old one.
    if (st->cancel_routine != nullptr) {
      VerifierFail("request-marked-twice", "WdfRequestMarkCancelable: " + platform::fx::DescribeRequest(r) +
                                               " is already marked cancelable");
    }
    // With no cancellation yet, the routine is stored for CancelRequest to find. If a cancellation
    // has already claimed a routine, nothing is stored, so no second one runs. Only cancelled but
    // unclaimed falls through to the direct call.
    if (!st->cancelled || st->cancel_claimed) {
      if (!st->cancel_claimed) st->cancel_routine = cancel_routine;
      return;
    }
    // Already cancelled: claimed here, and the routine is called before this call returns.
    st->cancel_claimed = true;
    st->cancel_routine = nullptr;
  }
  // On this thread, with nothing of the framework's held: a caller holding a spin lock that the
  // routine takes deadlocks here, exactly as it would on the real system (the verifier reports the
  // second acquisition instead of spinning).
  platform::fx::CallCancelRoutineInline(r, cancel_routine);
}

// Decides under io_mutex who finishes the request. If this call comes first, the routine is
// removed and cannot be posted, and the driver goes on to complete the request itself. If the
// claim came first, STATUS_CANCELLED tells the driver to leave completion to the cancel routine.
// Unmarking a request that was never marked also succeeds.
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestUnmarkCancelable");
  if (r == nullptr) return STATUS_INVALID_PARAMETER;
  auto* st = r->delivered();
  std::lock_guard<std::mutex> guard(st->device->io_mutex());
  if (st->cancel_claimed) return STATUS_CANCELLED;
  st->cancel_routine = nullptr;
  return STATUS_SUCCESS;
}

// Reads the flag set by CancelRequest, so a driver can poll for cancellation without marking the
// request cancelable.
BOOLEAN WdfRequestIsCanceled(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestIsCanceled");
  if (r == nullptr) return FALSE;
  std::lock_guard<std::mutex> guard(r->delivered()->device->io_mutex());
  return r->delivered()->cancelled ? TRUE : FALSE;
}

VOID WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue) {
  Request* r = Delivered(request, "WdfRequestStopAcknowledge");
  if (r == nullptr) return;
  auto* st = r->delivered();
  Device* d = st->device;
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(d->io_mutex());
    if (st->place != RequestPlace::kDriver || st->queue == nullptr) {
      VerifierFail("request-not-owned", "WdfRequestStopAcknowledge: " + platform::fx::DescribeRequest(r) +
                                            " is not owned by the driver");
      return;
    }
    if (!st->stop_offered) {
      VerifierFail(
          "request-stop-not-offered",
          "WdfRequestStopAcknowledge: " + platform::fx::DescribeRequest(r) + " was not offered to EvtIoStop");
      return;
    }
    // Each offer can be answered once; a second acknowledgement without a new offer ends in the
    // report above.
    st->stop_offered = false;
    Queue* q = st->queue;
    if (requeue) {
      // A requeued request goes back to the queue's care, so a routine left from the driver's
      // ownership must not stay attached.
      st->cancel_routine = nullptr;
      q->RequeueLocked(r, &after);
    } else {
      // Without requeue the driver keeps the request, and only the acknowledgement is recorded.
      st->stop_acknowledged = true;
    }
  }
  platform::fx::RunAll(after);
  platform::System::Current().executor().Notify();
}

WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestGetIoQueue");
  if (r == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(r->delivered()->device->io_mutex());
  Queue* q = r->delivered()->queue;
  return q != nullptr ? q->handle() : nullptr;
}

// The file is set in CreateDeliveredRequest before the request is published, so it is read here
// without io_mutex.
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestGetFileObject");
  if (r == nullptr || r->delivered()->file == nullptr) return nullptr;
  return r->delivered()->file->handle();
}

// Falls back to UserMode, the more restrictive answer, when the handle is rejected or there is no
// IRP.
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestGetRequestorMode");
  if (r == nullptr || r->delivered()->irp == nullptr) return UserMode;
  return r->delivered()->irp->RequestorMode;
}

PIRP WdfRequestWdmGetIrp(WDFREQUEST request) {
  Request* r = Delivered(request, "WdfRequestWdmGetIrp");
  return r != nullptr ? r->delivered()->irp : nullptr;
}

NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destination_queue) {
  // Both handles are resolved before either result is tested, so each goes through its own check.
  Request* r = Delivered(request, "WdfRequestForwardToIoQueue");
  auto* dest = platform::fx::FromHandle<Queue>(destination_queue, platform::fx::ObjectType::kQueue,
                                               "WdfRequestForwardToIoQueue");
  if (r == nullptr || dest == nullptr) return STATUS_INVALID_PARAMETER;
  auto* st = r->delivered();
  Device* d = st->device;
  // Both queues must belong to one device, because only that device's io_mutex is taken for the
  // move.
  if (dest->owner() != d) {
    VerifierFail("request-forward-other-device",
                 "WdfRequestForwardToIoQueue: " + platform::fx::DescribeRequest(r) + " forwarded to " +
                     dest->Name() + " of another device");
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  std::vector<std::function<void()>> after;
  {
    std::lock_guard<std::mutex> guard(d->io_mutex());
    if (st->place != RequestPlace::kDriver) {
      VerifierFail(
          "request-forward-not-owned",
          "WdfRequestForwardToIoQueue: " + platform::fx::DescribeRequest(r) + " is not owned by the driver");
      return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Tested before anything is changed, so on this failure the driver still owns the request and
    // any cancel routine stays in place.
    if (!dest->accepting_locked()) return STATUS_INVALID_DEVICE_STATE;
    // The mark is reported and then dropped, and the forward goes on. Otherwise the routine would
    // stay attached while the request is in the destination queue.
    if (st->cancel_routine != nullptr) {
      VerifierFail(
          "request-forward-cancelable",
          "WdfRequestForwardToIoQueue: " + platform::fx::DescribeRequest(r) + " is still marked cancelable");
      st->cancel_routine = nullptr;
    }
    // The old queue lets go before the new one accepts, within one hold of io_mutex, so no other
    // thread sees the request between the two. The stop flags are cleared in between because they
    // answer an offer made under the previous ownership.
    if (st->queue != nullptr) st->queue->ReleaseOwnedLocked(r, &after);
    st->stop_offered = false;
    st->stop_acknowledged = false;
    dest->AcceptLocked(r, &after);
  }
  // The work collected from both queues runs with io_mutex released, in the same way as after a
  // completion or a cancellation.
  platform::fx::RunAll(after);
  return STATUS_SUCCESS;
}
