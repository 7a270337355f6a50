// The I/O manager: namespace, open, IRPs with buffered I/O, cancellation, handle close, and the
// application-side handle API.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <new>

#include "fx/fx.h"
#include "io/io_internal.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform {

namespace {
// How long a close waits for the driver to complete the cancelled requests of the handle before
// it reports them as leaked (virtual time in the simulation).
constexpr Time100ns kCloseGrace = 30 * 10'000'000LL;

// The spellings of a symbolic link: the kernel's (\DosDevices\, \??\, \GLOBAL??\) and the
// application's device namespace (\\.\COM3); a bare name is a link name as it stands.
const std::u16string kPrefixes[] = {u"\\DOSDEVICES\\", u"\\??\\", u"\\GLOBAL??\\", u"\\\\.\\"};

std::u16string StripLinkPrefix(const std::u16string& upper) {
  for (const auto& p : kPrefixes)
    if (upper.rfind(p, 0) == 0) return upper.substr(p.size());
  return upper;
}

// The top two bits of an NTSTATUS are its severity and 3 is an error. STATUS_CANCELLED
// (0xC0000120) gives 3; a warning such as STATUS_BUFFER_OVERFLOW (0x80000005) gives 2 and so does
// not count as an error.
bool IsError(NTSTATUS s) {
  return (static_cast<ULONG>(s) >> 30) == 3;
}
}  // namespace

// Folds ASCII letters only. Names that differ in the case of any other letter get different keys.
std::u16string UpperName(const std::u16string& name) {
  std::u16string out = name;
  for (auto& c : out)
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  return out;
}

// Works per UTF-16 unit: each one outside ASCII becomes '?', so a surrogate pair yields two.
std::string Narrow(const std::u16string& text) {
  std::string out;
  out.reserve(text.size());
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

bool CallerIdentity::Has(const std::string& sid) const {
  return std::find(sids.begin(), sids.end(), sid) != sids.end();
}

// ---------------------------------------------------------------------------------------------
// IoOperation
// ---------------------------------------------------------------------------------------------
IoOperation::IoOperation() = default;
IoOperation::~IoOperation() = default;

bool IoOperation::Done() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return done_;
}

// Returns the final status, or STATUS_PENDING when blocking is not allowed on this thread and the
// operation is still unfinished. Callers must not take a return from here as proof of completion.
NTSTATUS IoOperation::Wait() {
  if (!Done() && CheckBlockingAllowed("IoOperation::Wait")) {
    // Outside any system (a program reaching the daemon's ports through its control socket) the
    // operation is finished by the client's own thread: wait as in real time.
    System* system = System::CurrentOrNull();
    if (system == nullptr || system->executor().Kind() == ExecutorKind::kRealTime) {
      // Woken by this request's completion alone, not by every Notify of the system: a waiting
      // application thread costs no wake-up per step of the I/O going on elsewhere.
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate is tested before sleeping, so a Finish that came between the Done check and
      // this lock is not missed.
      done_cv_.wait(lock, [this] { return done_; });
    } else {
      // Under a non-real-time executor the wait goes through the executor, and Finish's Notify
      // makes it look at the predicate again. Done takes mutex_ itself, so the lock must not be
      // held here.
      system->executor().WaitUntil([this] { return Done(); }, "waiting for an I/O request");
    }
  }
  return Status();
}

NTSTATUS IoOperation::Status() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return done_ ? result_.status : STATUS_PENDING;
}

// Unlike Status, this gives no sign that the operation is unfinished; the value means something
// only once Done is true.
ULONG_PTR IoOperation::Information() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return result_.information;
}

std::vector<uint8_t> IoOperation::Output() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return result_.output;
}

// Takes status, information and output under one lock, so they belong together, and reports
// STATUS_PENDING as long as Finish has not run.
IoResult IoOperation::Result() const {
  std::lock_guard<std::mutex> guard(mutex_);
  IoResult r = result_;
  if (!done_) r.status = STATUS_PENDING;
  return r;
}

// The callback runs once: later on the thread that calls Finish, or right here on the caller's
// thread when the operation is already done.
void IoOperation::OnComplete(std::function<void(const IoResult&)> callback) {
  std::unique_lock<std::mutex> guard(mutex_);
  if (!done_) {
    callbacks_.push_back(std::move(callback));
    return;
  }
  IoResult r = result_;
  // The mutex is not recursive; a callback that asks this operation for its status or output would
  // deadlock if it were still held.
  guard.unlock();
  callback(r);
}

// The first call decides the result and later ones are dropped. CloseHandle relies on this when it
// ends a request the driver still holds and the driver completes it afterwards.
void IoOperation::Finish(IoResult result) {
  std::vector<std::function<void(const IoResult&)>> callbacks;
  IoResult copy;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (done_) return;
    done_ = true;
    result_ = std::move(result);
    // Taking the list out under the lock means a concurrent OnComplete either gets into it before
    // the swap or sees done_ and runs its callback itself.
    callbacks.swap(callbacks_);
    copy = result_;
    // Under the mutex: a woken waiter may destroy the operation as soon as it can take it.
    done_cv_.notify_all();
  }
  // From here on only locals are used, since a woken waiter may already have destroyed the
  // operation.
  for (auto& cb : callbacks) cb(copy);
  // Makes an executor's WaitUntil look at its condition again. A thread outside any system has no
  // executor to notify.
  if (System* s = System::CurrentOrNull()) s->executor().Notify();
}

// ---------------------------------------------------------------------------------------------
// IRPs
// ---------------------------------------------------------------------------------------------
IrpRecord* IrpRecordOf(PIRP irp) {
  return irp != nullptr ? static_cast<IrpRecord*>(irp->PlatformIrp) : nullptr;
}

// The IRP may already be completed when this returns, because the driver can complete it inside
// the call. A caller that touches it afterwards needs its own reference to the record.
void DispatchIrp(fx::Device* device, PIRP irp) {
  const UCHAR major = irp->Stack.MajorFunction;
  PFN_WDFDEVICE_WDM_IRP_PREPROCESS routine = device->init().preprocess[major];
  if (routine != nullptr) {
    // Pool allocations made inside the driver's routine are attributed to this device.
    ScopedPoolAttribution pool(static_cast<fx::Object*>(device));
    routine(device->handle(), irp);
  } else {
    fx::FrameworkDispatch(device, irp);
  }
}

}  // namespace platform

// Ends an IRP: builds the result from IoStatus, frees the system buffer, takes the record off its
// handle and finishes the operation. The IRP lives inside the record, so the driver must not use
// it after this call. The second argument is ignored.
VOID IofCompleteRequest(PIRP irp, CHAR) {
  platform::IrpRecord* rec = platform::IrpRecordOf(irp);
  if (rec == nullptr) {
    platform::VerifierFail("irp-unknown", "IofCompleteRequest: not an IRP of the I/O manager");
    return;
  }
  // The atomic exchange lets just one of two racing completions through, so the buffer is freed
  // once.
  if (rec->completed.exchange(true)) {
    platform::VerifierFail("irp-completed-twice", std::string("IofCompleteRequest: the ") +
                                                      platform::fx::MajorName(irp->Stack.MajorFunction) +
                                                      " IRP was already completed");
    return;
  }
  // This is reported without a return: the request still completes, so its waiter is not left
  // hanging.
  if (size_t held = platform::SpinLocksHeldByCurrentThread(); held > 0) {
    platform::VerifierFail("irp-completed-under-spin-lock",
                           std::string("IofCompleteRequest: the ") +
                               platform::fx::MajorName(irp->Stack.MajorFunction) +
                               " IRP completed while the thread holds a spin lock");
  }
  platform::IoResult result;
  result.status = irp->IoStatus.Status;
  result.information = irp->IoStatus.Information;
  // Output is copied back for a status that is not an error, and for a cancellation: what a
  // cancelled request reports in Information (a read's bytes received before the cancel) is the
  // caller's.
  if (rec->copy_out && (!platform::IsError(result.status) || result.status == STATUS_CANCELLED)) {
    // Information comes from the driver and may exceed what the caller asked for. With 32 input
    // bytes, room for 8 output bytes and Information 20, the buffer holds 32 and 8 are copied.
    // Information itself is passed on as 20.
    size_t n = std::min<size_t>(result.information, rec->output_length);
    n = std::min(n, rec->buffer_size);
    try {
      result.output.assign(rec->buffer, rec->buffer + n);
    } catch (const std::bad_alloc&) {
      // The application's copy of the output cannot be made: the request fails, it still
      // completes once.
      result.status = STATUS_INSUFFICIENT_RESOURCES;
      result.information = 0;
    }
  }
  // Must follow the copy above. The pointer in the IRP is cleared too, so that it does not refer
  // to freed memory.
  if (rec->buffer != nullptr) {
    rec->pool->Free(rec->buffer, platform::kSystemBufferTag, "IofCompleteRequest");
    rec->buffer = nullptr;
    irp->AssociatedIrp.SystemBuffer = nullptr;
  }
  // The record refers to itself through self; dropping that reference ends the cycle. The local
  // copy keeps the record and the IRP inside it alive to the end of this function, since the erase
  // below may remove the last other reference.
  std::shared_ptr<platform::IrpRecord> keep = rec->self;
  rec->self.reset();
  if (rec->handle) {
    // The record leaves the pending list before Finish wakes anyone, so a woken CloseHandle or
    // PendingCount no longer counts it. The lock ends with this block because a completion
    // callback may submit to the same handle.
    std::lock_guard<std::mutex> guard(rec->handle->mutex);
    auto& p = rec->handle->pending;
    p.erase(std::remove(p.begin(), p.end(), keep), p.end());
  }
  rec->op->Finish(std::move(result));
}

namespace platform {

// ---------------------------------------------------------------------------------------------
// Namespace
// ---------------------------------------------------------------------------------------------
bool IoManager::Impl::NameExists(const std::u16string& name) const {
  std::lock_guard<std::mutex> guard(mutex);
  return devices.count(UpperName(name)) != 0;
}

// An entry with the same upper-cased name is replaced, its list of handles included.
void IoManager::Impl::RegisterDevice(const std::u16string& name, fx::Device* device) {
  std::lock_guard<std::mutex> guard(mutex);
  devices[UpperName(name)] = DeviceEntry{name, device, false, {}};
}

// Links and interfaces that name the device stay behind; Lookup through them then finds no device.
void IoManager::Impl::UnregisterDevice(const std::u16string& name) {
  std::lock_guard<std::mutex> guard(mutex);
  devices.erase(UpperName(name));
}

NTSTATUS IoManager::Impl::CreateSymbolicLink(const std::u16string& link, const std::u16string& target) {
  std::u16string key = StripLinkPrefix(UpperName(link));
  // A name that is nothing but a prefix leaves an empty key.
  if (key.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex);
  if (links.count(key) != 0) return STATUS_OBJECT_NAME_COLLISION;
  links[key] = LinkEntry{link, target};
  return STATUS_SUCCESS;
}

// Any spelling of the link will do, not just the one it was created with. An unknown link is
// ignored.
void IoManager::Impl::DeleteSymbolicLink(const std::u16string& link) {
  std::lock_guard<std::mutex> guard(mutex);
  links.erase(StripLinkPrefix(UpperName(link)));
}

// The interface starts disabled and cannot be opened or listed until SetInterfaceState enables it.
// The symbolic name is stored and returned as given.
std::u16string IoManager::Impl::AddInterface(const GUID& guid, const std::u16string& device_name,
                                             const std::u16string& symbolic) {
  std::lock_guard<std::mutex> guard(mutex);
  interfaces.push_back(InterfaceEntry{guid, symbolic, device_name, false});
  return symbolic;
}

// The name must match the stored one exactly, case included, although Lookup folds case when it
// opens an interface.
void IoManager::Impl::SetInterfaceState(const std::u16string& symbolic_name, bool enabled) {
  std::lock_guard<std::mutex> guard(mutex);
  for (auto& i : interfaces)
    if (i.symbolic_name == symbolic_name) i.enabled = enabled;
}

void IoManager::Impl::RemoveInterface(const std::u16string& symbolic_name) {
  std::lock_guard<std::mutex> guard(mutex);
  interfaces.erase(std::remove_if(interfaces.begin(), interfaces.end(),
                                  [&](const InterfaceEntry& i) { return i.symbolic_name == symbolic_name; }),
                   interfaces.end());
}

// Hands out names from a counter: the first is \Device\00000000 and the 27th is \Device\0000001a.
// It does not check whether a name is already registered.
std::u16string IoManager::Impl::AutoName() {
  std::lock_guard<std::mutex> guard(mutex);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "\\Device\\%08x", next_autoname++);
  return std::u16string(buf, buf + std::strlen(buf));
}

// Tries the name as a device, then as a symbolic link, then as an enabled interface. \\.\com3 is
// no device, becomes the key COM3, and that link's target is looked up among the devices. Only one
// step is followed: a link that points to another link finds nothing.
fx::Device* IoManager::Impl::Lookup(const std::u16string& name, std::u16string* device_name) {
  std::u16string upper = UpperName(name);
  std::lock_guard<std::mutex> guard(mutex);
  auto it = devices.find(upper);
  if (it == devices.end()) {
    std::u16string target;
    auto l = links.find(StripLinkPrefix(upper));
    if (l != links.end()) {
      target = l->second.target;
    } else {
      // Interface names are compared whole, with their prefix, unlike link names.
      for (const auto& i : interfaces)
        if (i.enabled && UpperName(i.symbolic_name) == upper) target = i.device_name;
    }
    if (target.empty()) return nullptr;
    it = devices.find(UpperName(target));
    if (it == devices.end()) return nullptr;
  }
  // Hands back the name as registered, not as the caller spelled it, so that the caller can find
  // the same entry again.
  if (device_name != nullptr) *device_name = it->second.name;
  return it->second.device;
}

// Must come before CloseAllHandles: Open and AttachAbove test the flag under the same mutex, so no
// handle can join the list after it has been set. Handles already open are left alone here.
void IoManager::Impl::MarkDeleting(fx::Device* device) {
  std::lock_guard<std::mutex> guard(mutex);
  for (auto& [key, e] : devices)
    if (e.device == device) e.deleting = true;
}

void IoManager::Impl::CloseAllHandles(fx::Device* device) {
  // The handles are collected first and closed after the mutex is released, because CloseHandle
  // takes that mutex itself and may wait for the driver. The strong references keep the records
  // alive meanwhile.
  std::vector<std::shared_ptr<FileHandle::Record>> open;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [key, e] : devices) {
      if (e.device != device) continue;
      for (auto& w : e.handles)
        if (auto h = w.lock()) open.push_back(h);
    }
  }
  for (auto& h : open) CloseHandle(h, true);
}

// ---------------------------------------------------------------------------------------------
// Requests of a handle
// ---------------------------------------------------------------------------------------------
std::shared_ptr<IoOperation> IoManager::Impl::Submit(const std::shared_ptr<FileHandle::Record>& handle,
                                                     UCHAR major, const IO_STACK_LOCATION& params,
                                                     std::span<const uint8_t> input, size_t output_length,
                                                     bool copy_out) {
  // Refusals come back as an operation that is already finished, so callers always get one they
  // can wait on, never null.
  auto op = std::make_shared<IoOperation>();
  auto fail = [&op](NTSTATUS s) {
    IoResult r;
    r.status = s;
    op->Finish(std::move(r));
    return op;
  };
  if (!handle) return fail(STATUS_INVALID_HANDLE);
  // The request's length fields are ULONGs: a longer buffer cannot be described, let alone
  // allocated, and is refused before anything is.
  if (input.size() > kMaxRequestLength || output_length > kMaxRequestLength)
    return fail(STATUS_INVALID_PARAMETER);
  auto rec = std::make_shared<IrpRecord>();
  // The system buffer: the larger of the two lengths, from the pool (attributed to no device:
  // it is the I/O manager's, and is freed when the IRP completes).  Input copied in, the rest
  // zeroed so that no stale bytes can be copied out.
  const size_t size = std::max(input.size(), output_length);
  // With both lengths zero there is no buffer and the driver sees a null SystemBuffer.
  if (size > 0) {
    ScopedPoolAttribution unattributed(nullptr);
    void* block = system.pool().Allocate(NonPagedPool, size, kSystemBufferTag);
    if (block == nullptr) return fail(STATUS_INSUFFICIENT_RESOURCES);
    rec->buffer = static_cast<uint8_t*>(block);
    rec->buffer_size = size;
    rec->pool = &system.pool();
    if (!input.empty()) std::memcpy(rec->buffer, input.data(), input.size());
    // For 4 bytes of input and 10 of output the buffer has 10 bytes, and the last 6 are zeroed
    // here.
    std::memset(rec->buffer + input.size(), 0, size - input.size());
  }
  // For refusals after the allocation: the IRP will not reach IofCompleteRequest, which would
  // otherwise free the buffer.
  auto refuse = [&](NTSTATUS s) {
    if (rec->buffer != nullptr) rec->pool->Free(rec->buffer, kSystemBufferTag, "refused request");
    rec->buffer = nullptr;
    return fail(s);
  };
  {
    // The state check and the insertion into pending form one step under this lock. CloseHandle
    // sets closing and copies the list under the same lock, so a request is either refused or
    // among those it cancels.
    std::lock_guard<std::mutex> guard(handle->mutex);
    // These three run while the handle is not usable for anything else: create is sent before open
    // is set, cleanup and close after closing is set. They must skip the state check.
    const bool lifecycle = major == IRP_MJ_CREATE || major == IRP_MJ_CLEANUP || major == IRP_MJ_CLOSE;
    if (!lifecycle) {
      if (handle->detached) return refuse(STATUS_DEVICE_REMOVED);
      if (!handle->open || handle->closing) return refuse(STATUS_INVALID_HANDLE);
    }
    // The record holds itself until IofCompleteRequest lets go, so the raw pointers to it in the
    // IRP and the operation stay valid while the driver has the IRP, even if the application drops
    // the operation.
    rec->self = rec;
    rec->op = op;
    rec->handle = handle;
    rec->copy_out = copy_out;
    rec->output_length = output_length;
    IRP& irp = rec->irp;
    irp.IoStatus.Status = STATUS_PENDING;
    irp.AssociatedIrp.SystemBuffer = rec->buffer;
    irp.RequestorMode = handle->caller.kernel_mode ? KernelMode : UserMode;
    irp.CurrentLocation = 1;
    irp.StackCount = 1;
    // This copies the whole stack location, so the major function, device and file object must be
    // filled in after it.
    irp.Stack = params;
    irp.Stack.MajorFunction = major;
    irp.Stack.DeviceObject = handle->device->wdm();
    irp.Stack.FileObject = handle->without_file ? nullptr : &handle->wdm_file;
    irp.PlatformIrp = rec.get();
    op->irp_record = rec.get();
    handle->pending.push_back(rec);
  }
  // Called without the handle's lock, because the driver may complete the IRP before returning and
  // IofCompleteRequest takes that lock. The local rec keeps the IRP alive through the call.
  DispatchIrp(handle->device, &rec->irp);
  return op;
}

// Closes in a fixed order: stop new requests, cancel the pending ones and wait for them, send
// cleanup and then close, release the file object, and take the handle off the device's list. Of
// two concurrent calls only the first gets past the state check.
NTSTATUS IoManager::Impl::CloseHandle(const std::shared_ptr<FileHandle::Record>& handle, bool by_system) {
  std::vector<std::shared_ptr<IrpRecord>> pending;
  {
    std::lock_guard<std::mutex> guard(handle->mutex);
    if (!handle->open || handle->closing)
      return by_system || handle->detached ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
    handle->closing = true;
    if (by_system) handle->detached = true;
    // Work on a copy: completions caused by the cancelling below remove records from the handle's
    // own list.
    pending = handle->pending;
  }
  fx::Device* device = handle->device;
  Executor& ex = system.executor();
  if (!pending.empty()) {
    // The handle's lock is not held here, since cancelling can complete the IRP on this thread.
    // Cancel is set first so that the IRP already shows it when the cancel is handled.
    for (auto& rec : pending) {
      rec->irp.Cancel = TRUE;
      fx::CancelIrp(device, rec.get());
    }
    auto none_left = [&handle] {
      std::lock_guard<std::mutex> guard(handle->mutex);
      return handle->pending.empty();
    };
    // Where blocking is not allowed the grace period is skipped, and whatever is still pending
    // goes straight to the leak reports below.
    if (!none_left() && CheckBlockingAllowed("closing a handle")) {
      // The grace period is 300,000,000 units of 100 ns, which is 30 seconds.
      const Time100ns deadline = ex.Now() + kCloseGrace;
      // The timer's callback is empty; it is there so that something happens at the deadline and
      // the wait below checks the time again even if no request completes.
      Executor::TimerId tick = ex.ScheduleAt(
          deadline, [] {}, "close grace period");
      ex.WaitUntil([&] { return none_left() || ex.Now() >= deadline; }, "closing a handle: pending requests");
      ex.CancelScheduled(tick);
    }
    std::vector<std::shared_ptr<IrpRecord>> left;
    {
      std::lock_guard<std::mutex> guard(handle->mutex);
      left = handle->pending;
    }
    for (auto& rec : left) {
      fx::Request* r = nullptr;
      {
        // The record's request pointer changes only under io_mutex. The reference taken here keeps
        // the request alive once the lock is released, while it is being reported.
        std::lock_guard<std::mutex> guard(device->io_mutex());
        r = rec->request;
        if (r != nullptr) r->Reference();
      }
      if (r != nullptr) {
        fx::ReportLeakedRequest(r, "when its handle was closed");
        r->Dereference();
        // The application's wait ends; a late completion by the driver is then ignored.
        IoResult cancelled;
        cancelled.status = STATUS_CANCELLED;
        rec->op->Finish(std::move(cancelled));
      } else {
        VerifierFail("irp-leaked", std::string("a ") + fx::MajorName(rec->irp.Stack.MajorFunction) +
                                       " IRP is still pending in the driver when its handle was closed");
      }
    }
  }
  system.executor().Notify();
  NTSTATUS status = STATUS_SUCCESS;
  if (!handle->without_file) {
    IO_STACK_LOCATION params{};
    // Close may be sent only after cleanup has finished, hence the wait on each. Only the status
    // of the close is returned.
    Submit(handle, IRP_MJ_CLEANUP, params, {}, 0, false)->Wait();
    status = Submit(handle, IRP_MJ_CLOSE, params, {}, 0, false)->Wait();
  }
  {
    std::lock_guard<std::mutex> guard(handle->mutex);
    handle->open = false;
  }
  // Comes after the close IRP, whose handling may still need the framework file object.
  fx::ReleaseFileObject(*handle);
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [key, e] : devices) {
      if (e.device != device) continue;
      // Drops this handle together with any whose record has already gone.
      e.handles.erase(std::remove_if(e.handles.begin(), e.handles.end(),
                                     [&](const std::weak_ptr<FileHandle::Record>& w) {
                                       auto h = w.lock();
                                       return !h || h == handle;
                                     }),
                      e.handles.end());
    }
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// IoManager
// ---------------------------------------------------------------------------------------------
IoManager::IoManager(System& system) : impl_(std::make_shared<Impl>(system)) {}
IoManager::~IoManager() = default;

// Resolves the name, checks access, lists the handle with the device and sends IRP_MJ_CREATE. The
// handle accepts requests only after the driver has let the create succeed; on failure *out is
// left untouched.
NTSTATUS IoManager::Open(std::u16string name, const CallerIdentity& caller, ACCESS_MASK desired,
                         FileHandle* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  Impl& m = *impl_;
  std::u16string device_name;
  fx::Device* device = m.Lookup(name, &device_name);
  if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Generic rights are turned into specific ones first, because both the DACL check and the later
  // checks on each read or write compare specific bits.
  ACCESS_MASK wanted = MapGenericFileRights(desired);
  ACCESS_MASK granted = wanted;
  // Kernel callers, and devices without a security descriptor, get every right asked for.
  if (!caller.kernel_mode && device->init().sddl.has_value()) {
    ACCESS_MASK allowed = GrantedAccess(*device->init().sddl, caller);
    // All or nothing: asking for read and write (bits 1 and 2) where only read (1) is allowed
    // leaves 3 & ~1 = 2, and the open is refused rather than reduced.
    if ((wanted & ~allowed) != 0) return STATUS_ACCESS_DENIED;
  }
  auto handle = std::make_shared<FileHandle::Record>();
  handle->io = impl_;
  handle->device = device;
  handle->caller = caller;
  handle->granted = granted;
  handle->device_name = device_name;
  handle->wdm_file.Type = 5;
  handle->wdm_file.Size = sizeof(FILE_OBJECT);
  handle->wdm_file.DeviceObject = device->wdm();
  {
    // Lookup released the mutex, so the device may have been unregistered or marked for deletion
    // since. It is looked up again under the lock that also guards the insertion.
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.devices.find(UpperName(device_name));
    if (it == m.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.deleting || device->removing.load()) return STATUS_DELETE_PENDING;
    auto& hs = it->second.handles;
    hs.erase(std::remove_if(hs.begin(), hs.end(), [](const auto& w) { return w.expired(); }), hs.end());
    // Handles from AttachAbove do not count against an exclusive device.
    const bool file_open = std::any_of(hs.begin(), hs.end(), [](const auto& w) {
      auto h = w.lock();
      return h && !h->without_file;
    });
    if (device->init().exclusive && file_open) return STATUS_ACCESS_DENIED;
    // Listed before the create is sent, so a second open of an exclusive device is refused even
    // while the first is still in the driver.
    hs.push_back(handle);
  }
  IO_STACK_LOCATION params{};
  params.Parameters.Create.DesiredAccess = desired;
  NTSTATUS status = m.Submit(handle, IRP_MJ_CREATE, params, {}, 0, false)->Wait();
  // A failed create gets no cleanup or close; only the framework file object and the entry in the
  // device's list have to be undone.
  if (!NT_SUCCESS(status)) {
    fx::ReleaseFileObject(*handle);
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.devices.find(UpperName(device_name));
    if (it != m.devices.end()) {
      auto& hs = it->second.handles;
      hs.erase(std::remove_if(hs.begin(), hs.end(),
                              [&](const auto& w) {
                                auto h = w.lock();
                                return !h || h == handle;
                              }),
               hs.end());
    }
    return status;
  }
  {
    std::lock_guard<std::mutex> guard(handle->mutex);
    handle->open = true;
  }
  *out = FileHandle(handle);
  return status;
}

bool IoManager::DeviceExists(const std::u16string& device_name) const {
  return impl_->NameExists(device_name);
}

// Returns the target as stored, without checking that such a device exists.
std::optional<std::u16string> IoManager::ResolveSymbolicLink(const std::u16string& link) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->links.find(StripLinkPrefix(UpperName(link)));
  if (it == impl_->links.end()) return std::nullopt;
  return it->second.target;
}

std::vector<std::u16string> IoManager::SymbolicLinks() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<std::u16string> out;
  for (const auto& [k, l] : impl_->links) out.push_back(l.link);
  return out;
}

std::vector<std::u16string> IoManager::DeviceNames() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<std::u16string> out;
  for (const auto& [k, e] : impl_->devices) out.push_back(e.name);
  return out;
}

std::vector<std::u16string> IoManager::DeviceInterfaces(const GUID& interface_class) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<std::u16string> out;
  for (const auto& i : impl_->interfaces)
    if (i.enabled && i.guid == interface_class) out.push_back(i.symbolic_name);
  return out;
}

// Takes a device name only; links are not resolved, and an unknown name gives 0. Handles closed by
// the system and those from AttachAbove are left out.
size_t IoManager::OpenHandleCount(const std::u16string& device_name) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->devices.find(UpperName(device_name));
  if (it == impl_->devices.end()) return 0;
  size_t n = 0;
  for (const auto& w : it->second.handles)
    if (auto h = w.lock(); h && !h->detached && !h->without_file) ++n;
  return n;
}

// Like Open but for a kernel sender: there is no access check, no test for exclusive use and no
// create IRP, so the handle is open as soon as it is listed.
NTSTATUS IoManager::AttachAbove(std::u16string name, FileHandle* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  Impl& m = *impl_;
  std::u16string device_name;
  fx::Device* device = m.Lookup(name, &device_name);
  if (device == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto handle = std::make_shared<FileHandle::Record>();
  handle->io = impl_;
  handle->device = device;
  handle->caller = CallerIdentity::Kernel();
  handle->granted = MapGenericFileRights(GENERIC_ALL);
  handle->device_name = device_name;
  handle->without_file = true;
  {
    std::lock_guard<std::mutex> guard(m.mutex);
    auto it = m.devices.find(UpperName(device_name));
    if (it == m.devices.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (it->second.deleting || device->removing.load()) return STATUS_DELETE_PENDING;
    it->second.handles.push_back(handle);
  }
  {
    std::lock_guard<std::mutex> guard(handle->mutex);
    handle->open = true;
  }
  *out = FileHandle(handle);
  return STATUS_SUCCESS;
}

std::unique_ptr<IoManager> MakeIoManager(System& system) {
  return std::make_unique<IoManager>(system);
}

// ---------------------------------------------------------------------------------------------
// FileHandle
// ---------------------------------------------------------------------------------------------
FileHandle::FileHandle() = default;
FileHandle::FileHandle(std::shared_ptr<Record> record) : record_(std::move(record)) {}
// Destroying a handle closes it, which sends IRPs to the driver and may wait for pending requests.
FileHandle::~FileHandle() {
  if (record_) Close();
}
FileHandle::FileHandle(FileHandle&& other) noexcept : record_(std::move(other.record_)) {}
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
  if (this != &other) {
    // The handle held so far is closed before it is replaced; otherwise its record would be
    // dropped without cleanup and close.
    if (record_) Close();
    record_ = std::move(other.record_);
  }
  return *this;
}

// Tells only whether there is a record whose I/O manager still exists. A handle closed by the
// system still returns true, and its requests are refused with STATUS_DEVICE_REMOVED.
bool FileHandle::IsOpen() const {
  return record_ != nullptr && !record_->io.expired();
}

namespace {

// The I/O manager of a handle, or null when the handle is closed or its system is gone.
std::shared_ptr<IoManager::Impl> Link(const std::shared_ptr<FileHandle::Record>& record) {
  // The returned pointer also keeps the manager's state alive for the length of the caller's
  // operation.
  return record ? record->io.lock() : nullptr;
}

std::shared_ptr<IoOperation> Refused(NTSTATUS status) {
  auto op = std::make_shared<IoOperation>();
  IoResult r;
  r.status = status;
  op->Finish(std::move(r));
  return op;
}

constexpr ACCESS_MASK kFileAppendData = 0x0004u;

// Every bit in needed must have been granted; needed == 0 always passes.
bool Granted(const FileHandle::Record& h, ACCESS_MASK needed) {
  return h.caller.kernel_mode || (h.granted & needed) == needed;
}

// Bits 14 and 15 of a control code state the access it requires. 0x0022E004 gives 3, so both read
// and write are needed; 0x00222004 gives 0 and any handle may send it.
ACCESS_MASK ControlAccess(ULONG code) {
  ULONG access = (code >> 14) & 3;
  ACCESS_MASK needed = 0;
  if (access & FILE_READ_ACCESS) needed |= FILE_READ_DATA;
  if (access & FILE_WRITE_ACCESS) needed |= FILE_WRITE_DATA;
  return needed;
}

// Where waiting is not allowed this returns at once, and the result still says STATUS_PENDING.
IoResult WaitFor(const std::shared_ptr<IoOperation>& op) {
  op->Wait();
  return op->Result();
}

}  // namespace

std::shared_ptr<IoOperation> FileHandle::ReadAsync(size_t length) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE);
  if (!Granted(*record_, FILE_READ_DATA)) return Refused(STATUS_ACCESS_DENIED);
  IO_STACK_LOCATION p{};
  // The cast can cut off a huge length (0x100000005 becomes 5), but Submit gets the full size_t
  // and refuses it before the driver sees anything.
  p.Parameters.Read.Length = static_cast<ULONG>(length);
  return io->Submit(record_, IRP_MJ_READ, p, {}, length, true);
}

// Submit copies the data into the system buffer, so the caller's span need not outlive this call.
std::shared_ptr<IoOperation> FileHandle::WriteAsync(std::span<const uint8_t> data) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE);
  if (!Granted(*record_, FILE_WRITE_DATA)) return Refused(STATUS_ACCESS_DENIED);
  IO_STACK_LOCATION p{};
  p.Parameters.Write.Length = static_cast<ULONG>(data.size());
  return io->Submit(record_, IRP_MJ_WRITE, p, data, 0, false);
}

std::shared_ptr<IoOperation> FileHandle::DeviceIoControlAsync(ULONG code, std::span<const uint8_t> input,
                                                              size_t output_capacity) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE);
  if (!Granted(*record_, ControlAccess(code))) return Refused(STATUS_ACCESS_DENIED);
  IO_STACK_LOCATION p{};
  p.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(output_capacity);
  p.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
  p.Parameters.DeviceIoControl.IoControlCode = code;
  // Input and output share one system buffer as large as the longer of the two; what the driver
  // writes there replaces the input.
  return io->Submit(record_, IRP_MJ_DEVICE_CONTROL, p, input, output_capacity, true);
}

std::shared_ptr<IoOperation> FileHandle::InternalDeviceControlAsync(ULONG code,
                                                                    std::span<const uint8_t> input,
                                                                    size_t output_capacity) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE);
  // Only kernel callers may send internal controls; the access bits in the code are not consulted
  // for them.
  if (!record_->caller.kernel_mode) return Refused(STATUS_ACCESS_DENIED);
  IO_STACK_LOCATION p{};
  p.Parameters.DeviceIoControl.OutputBufferLength = static_cast<ULONG>(output_capacity);
  p.Parameters.DeviceIoControl.InputBufferLength = static_cast<ULONG>(input.size());
  p.Parameters.DeviceIoControl.IoControlCode = code;
  return io->Submit(record_, IRP_MJ_INTERNAL_DEVICE_CONTROL, p, input, output_capacity, true);
}

std::shared_ptr<IoOperation> FileHandle::FlushAsync() {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE);
  // Flushing pushes out written data: it takes the right to write, as on the real system.
  if (!Granted(*record_, FILE_WRITE_DATA) && !Granted(*record_, kFileAppendData))
    return Refused(STATUS_ACCESS_DENIED);
  IO_STACK_LOCATION p{};
  return io->Submit(record_, IRP_MJ_FLUSH_BUFFERS, p, {}, 0, false);
}

// The blocking forms start the asynchronous one and wait. Refusals arrive by the same path, as
// operations that are already finished.
IoResult FileHandle::Read(size_t length) {
  return WaitFor(ReadAsync(length));
}
IoResult FileHandle::Write(std::span<const uint8_t> data) {
  return WaitFor(WriteAsync(data));
}
IoResult FileHandle::DeviceIoControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity) {
  return WaitFor(DeviceIoControlAsync(code, input, output_capacity));
}
IoResult FileHandle::InternalDeviceControl(ULONG code, std::span<const uint8_t> input,
                                           size_t output_capacity) {
  return WaitFor(InternalDeviceControlAsync(code, input, output_capacity));
}
IoResult FileHandle::Flush() {
  return WaitFor(FlushAsync());
}

IoResult FileHandle::QueryInformation(FILE_INFORMATION_CLASS info_class, size_t length) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE)->Result();
  IO_STACK_LOCATION p{};
  p.Parameters.QueryFile.Length = static_cast<ULONG>(length);
  p.Parameters.QueryFile.FileInformationClass = info_class;
  // The requested length serves as the output size, so the caller gets back at most that many
  // bytes.
  return WaitFor(io->Submit(record_, IRP_MJ_QUERY_INFORMATION, p, {}, length, true));
}

IoResult FileHandle::SetInformation(FILE_INFORMATION_CLASS info_class, std::span<const uint8_t> data) {
  auto io = Link(record_);
  if (!io) return Refused(STATUS_INVALID_HANDLE)->Result();
  IO_STACK_LOCATION p{};
  p.Parameters.SetFile.Length = static_cast<ULONG>(data.size());
  p.Parameters.SetFile.FileInformationClass = info_class;
  return WaitFor(io->Submit(record_, IRP_MJ_SET_INFORMATION, p, data, 0, false));
}

// True means that cancellation was requested, not that the request ended as cancelled: the driver
// may still complete it normally. The outcome is in the operation's status.
bool FileHandle::Cancel(const std::shared_ptr<IoOperation>& op) {
  auto io = Link(record_);
  if (!io || !op) return false;
  std::shared_ptr<IrpRecord> rec;
  {
    std::lock_guard<std::mutex> guard(record_->mutex);
    // Only the lookup is done under the lock. CancelIrp may complete the IRP, and completion takes
    // this same mutex.
    for (auto& p : record_->pending)
      if (p->op == op) rec = p;
  }
  // The operation has already completed or belongs to another handle.
  if (!rec) return false;
  rec->irp.Cancel = TRUE;
  fx::CancelIrp(record_->device, rec.get());
  return true;
}

// Returns how many requests were pending when the list was copied, which may include some that
// complete by themselves before their cancel arrives.
size_t FileHandle::CancelAll() {
  auto io = Link(record_);
  if (!io) return 0;
  std::vector<std::shared_ptr<IrpRecord>> pending;
  {
    std::lock_guard<std::mutex> guard(record_->mutex);
    pending = record_->pending;
  }
  for (auto& rec : pending) {
    rec->irp.Cancel = TRUE;
    fx::CancelIrp(record_->device, rec.get());
  }
  return pending.size();
}

NTSTATUS FileHandle::Close() {
  // The handle is emptied before the close begins, so a second Close, or the destructor, finds
  // nothing left to close.
  std::shared_ptr<Record> r = std::move(record_);
  record_.reset();
  auto io = Link(r);
  if (!io) return STATUS_INVALID_HANDLE;
  return io->CloseHandle(r, false);
}

size_t FileHandle::PendingCount() const {
  if (Link(record_) == nullptr) return 0;
  std::lock_guard<std::mutex> guard(record_->mutex);
  return record_->pending.size();
}

}  // namespace platform
