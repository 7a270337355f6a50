// The sample driver of the platform tests (see fx_sample_driver.h).
#include "fx_sample_driver.h"

#include <cstring>

#include "platform/pool.h"
#include "platform/verifier.h"

namespace sample {

// A small framework driver and the fixture code that boots it on a simulated system. DriverEntry
// registers EvtDeviceAdd, which builds the device with a parallel default queue, a manual hold
// queue, a timer and a WMI instance. Writes are completed on arrival, while longer reads and
// several control codes park a request in the hold queue or in the shared State, where later
// controls, the timer, a cancellation or a power change pick it up. Callbacks and tests exchange
// settings, handles and counters through the one State returned here, which Fixture::Boot resets
// between systems.
State& S() {
  static State state;
  return state;
}

}  // namespace sample

struct SampleDeviceContext {
  ULONG marker;
};
// Attached to each request through the attributes set in EvtDeviceAdd. The framework hands it over
// zero-filled, which EvtIoRead checks by recording the field before changing it.
struct SampleRequestContext {
  ULONG seen;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SampleDeviceContext, SampleGetDeviceContext)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SampleRequestContext, SampleGetRequestContext)

namespace sample {
namespace {

// Handed out through kBindInfo together with its entry count, so both must keep using the same
// constant.
PVOID g_func_table[VP_WDF_PROVIDED_FUNC_COUNT];

// Wraps the text without copying it, so the text must outlive the UNICODE_STRING. Lengths are in
// bytes and Length leaves out the terminator: u"SampleValue" has 11 characters, giving Length 22
// and MaximumLength 24.
void InitString(UNICODE_STRING* s, const char16_t* text) {
  size_t n = std::char_traits<char16_t>::length(text);
  s->Buffer = const_cast<PWCH>(text);
  s->Length = static_cast<USHORT>(n * sizeof(WCHAR));
  s->MaximumLength = static_cast<USHORT>(s->Length + sizeof(WCHAR));
}

// Once this routine is called it owns the request and must complete it. It may run inside
// WdfRequestMarkCancelable or later from a cancellation; in_mark, raised around the marking calls
// under test, tells the two apart.
void CancelKept(WDFREQUEST request) {
  S().cancel_irql = KeGetCurrentIrql();
  S().cancel_routines++;
  if (S().in_mark) S().cancel_ran_inside_mark = true;
  // Compared first because a later control may have put another request in kept. Cleared before
  // the completion, after which the handle is no longer valid.
  if (S().kept == request) S().kept = nullptr;
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// The faulty form: takes the spin lock its marking caller holds (kMarkNowUnderLock).
void CancelKeptTakingLockA(WDFREQUEST request) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&S().lock_a);
  S().cancel_routines++;
  if (S().in_mark) S().cancel_ran_inside_mark = true;
  if (S().kept == request) S().kept = nullptr;
  KeReleaseSpinLock(&S().lock_a, old);
  WdfRequestComplete(request, STATUS_CANCELLED);
}

// System time in units of 100 ns. The timer and kStopWithTimer both use it, so their two
// timestamps can be compared directly.
LONGLONG Now() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return t.QuadPart;
}

// One timer serves two controls, and mark_in_timer selects the job. The flag is dropped first, so
// a later expiry goes back to completing the taken request.
VOID EvtTimer(WDFTIMER) {
  if (S().mark_in_timer) {  // kMarkFromTimer
    S().mark_in_timer = false;
    S().in_mark = true;
    // If the request was cancelled earlier, CancelKept runs within this call, completes it and
    // clears kept, so the handle must not be used afterwards.
    if (S().kept != nullptr) WdfRequestMarkCancelable(S().kept, CancelKept);
    S().in_mark = false;
    return;
  }
  // The other half of kStopWithTimer. The handle is cleared and the time stored before the
  // completion, since completing the request can let the waiting stop return and a test read both.
  if (WDFREQUEST k = S().taken) {
    S().taken = nullptr;
    S().taken_completed_at = Now();
    WdfRequestComplete(k, STATUS_SUCCESS);
  }
}

NTSTATUS EvtWmiQuery(WDFWMIINSTANCE instance, ULONG size, PVOID buffer, PULONG used) {
  if (WdfWmiInstanceGetDevice(instance) != S().device) ADD_FAILURE() << "WMI instance names another device";
  if (size < kWmiBlockSize) ADD_FAILURE() << "query callback reached with a short buffer";
  S().wmi_queries++;
  // Lets a test act while the query is in progress, before the buffer is filled.
  if (S().wmi_query_hook) S().wmi_query_hook();
  std::memset(buffer, 0xAB, kWmiBlockSize);
  *used = kWmiBlockSize;
  return STATUS_SUCCESS;
}

// Parks the read in the hold queue instead of answering it, so that tests decide when and how it
// ends.
VOID EvtIoRead(WDFQUEUE, WDFREQUEST request, size_t) {
  S().reads++;
  SampleRequestContext* ctx = SampleGetRequestContext(request);
  // Recorded before the overwrite below: a context reused without being cleared would show up here
  // as 0xFEED instead of 0.
  S().contexts_seen.push_back(ctx->seen);
  ctx->seen = 0xFEED;
  NTSTATUS s = WdfRequestForwardToIoQueue(request, S().hold_queue);
  // A failed forward leaves the request with the driver, which must then complete it. After a
  // successful one the queue owns it and it must not be touched.
  if (!NT_SUCCESS(s)) WdfRequestComplete(request, s);
}

VOID EvtIoWrite(WDFQUEUE, WDFREQUEST request, size_t length) {
  S().writes++;
  WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, length);
}

// A control is either completed here or handed on: forwarded to the hold queue or remembered in
// kept. Codes that act on another request deal with that one first and complete themselves last,
// so the effect is in place when the caller sees the result. The default queue is parallel, so a
// parked control does not block the next one.
VOID EvtIoDeviceControl(WDFQUEUE, WDFREQUEST request, size_t out_len, size_t in_len, ULONG code) {
  S().controls++;
  State& s = S();
  switch (code) {
    case kEcho:
    case kWriteAccess: {
      PVOID in = nullptr, out = nullptr;
      size_t in_size = 0, out_size = 0;
      // The minimum of 1 makes an empty input fail here, before anything is copied.
      NTSTATUS st = WdfRequestRetrieveInputBuffer(request, 1, &in, &in_size);
      // The input length is the minimum for the output: 4 bytes in with room for 8 returns 4,
      // while room for 2 fails with STATUS_BUFFER_TOO_SMALL.
      if (NT_SUCCESS(st)) st = WdfRequestRetrieveOutputBuffer(request, in_len, &out, &out_size);
      if (!NT_SUCCESS(st)) {
        WdfRequestComplete(request, st);
        return;
      }
      // With buffered I/O both pointers refer to the same system buffer, so the copy has to allow
      // overlap.
      std::memmove(out, in, in_len);
      WdfRequestCompleteWithInformation(request, STATUS_SUCCESS, in_len);
      return;
    }
    case kHold: {
      NTSTATUS st = WdfRequestForwardToIoQueue(request, s.hold_queue);
      if (!NT_SUCCESS(st)) WdfRequestComplete(request, st);
      return;
    }
    case kHoldCancelable:
      // Stored before the marking, because the cancel routine may run during the call and clears
      // kept. Storing afterwards would leave a handle to a completed request.
      s.kept = request;
      WdfRequestMarkCancelable(request, CancelKept);
      return;
    case kMarkAfterCancel:
    case kKeep:
      // The request stays with the driver without being cancelable. A cancellation meanwhile is
      // noted but calls nothing until the request is marked or forwarded.
      s.kept = request;
      return;
    case kMarkNow: {
      // A request cancelled already has its routine called inside the marking.
      s.in_mark = true;
      if (s.kept != nullptr) WdfRequestMarkCancelable(s.kept, CancelKept);
      s.in_mark = false;
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kMarkNowUnderLock: {
      // Marks while holding the spin lock its cancel routine takes: a self-deadlock when the
      // request was cancelled already.
      s.in_mark = true;
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&s.lock_a);
      if (s.kept != nullptr) WdfRequestMarkCancelable(s.kept, CancelKeptTakingLockA);
      KeReleaseSpinLock(&s.lock_a, old);
      s.in_mark = false;
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kUnmarkKept: {
      // STATUS_SUCCESS returns the request to the driver, which completes it below.
      // STATUS_CANCELLED means the cancel routine has claimed it and will complete it, so kept is
      // left for that routine to clear.
      NTSTATUS st = s.kept != nullptr ? WdfRequestUnmarkCancelable(s.kept) : STATUS_NOT_FOUND;
      s.unmark_status = st;
      if (st == STATUS_SUCCESS) {
        WDFREQUEST k = s.kept;
        s.kept = nullptr;
        WdfRequestComplete(k, STATUS_SUCCESS);
      }
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kReleaseHeld: {
      WDFREQUEST held = nullptr;
      // Takes the oldest waiting request. With an empty queue, STATUS_NO_MORE_ENTRIES becomes the
      // status of the control itself.
      NTSTATUS st = WdfIoQueueRetrieveNextRequest(s.hold_queue, &held);
      if (NT_SUCCESS(st)) {
        if (WDFQUEUE q = WdfRequestGetIoQueue(held); q != s.hold_queue)
          ADD_FAILURE() << "a retrieved request names another queue";
        WdfRequestCompleteWithInformation(held, STATUS_SUCCESS, 0);
      }
      WdfRequestComplete(request, st);
      return;
    }
    case kDoubleComplete:
      WdfRequestComplete(request, STATUS_SUCCESS);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kCompleteUnderLock: {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&s.lock_a);
      WdfRequestComplete(request, STATUS_SUCCESS);
      KeReleaseSpinLock(&s.lock_a, old);
      return;
    }
    case kBlockAtDispatch: {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&s.lock_a);
      LARGE_INTEGER delay;
      // Negative means relative to now, in units of 100 ns: -10'000 is 1 ms.
      delay.QuadPart = -10'000;
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      KeReleaseSpinLock(&s.lock_a, old);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kLockOrderA:
    case kLockOrderB: {
      // Both codes share this body with the two locks swapped. Release runs in reverse order, so
      // o2 returns to DISPATCH_LEVEL and o1 then to the level before the first acquisition.
      PKSPIN_LOCK first = code == kLockOrderA ? &s.lock_a : &s.lock_b;
      PKSPIN_LOCK second = code == kLockOrderA ? &s.lock_b : &s.lock_a;
      KIRQL o1 = KeAcquireSpinLockRaiseToDpc(first);
      KIRQL o2 = KeAcquireSpinLockRaiseToDpc(second);
      KeReleaseSpinLock(second, o2);
      KeReleaseSpinLock(first, o1);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    }
    case kQueueState: {
      PVOID out = nullptr;
      NTSTATUS st = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, nullptr);
      if (NT_SUCCESS(st)) *static_cast<ULONG*>(out) = WdfIoQueueGetState(s.hold_queue, nullptr, nullptr);
      // Information is the number of bytes copied back to the caller, hence 0 when no output
      // buffer could be obtained.
      WdfRequestCompleteWithInformation(request, st, NT_SUCCESS(st) ? sizeof(ULONG) : 0);
      return;
    }
    case kHasFileObject: {
      PVOID out = nullptr;
      NTSTATUS st = WdfRequestRetrieveOutputBuffer(request, sizeof(ULONG), &out, nullptr);
      if (NT_SUCCESS(st)) *static_cast<ULONG*>(out) = WdfRequestGetFileObject(request) != nullptr ? 1 : 0;
      WdfRequestCompleteWithInformation(request, st, NT_SUCCESS(st) ? sizeof(ULONG) : 0);
      return;
    }
    case kTakeHeld: {
      WDFREQUEST held = nullptr;
      NTSTATUS st = WdfIoQueueRetrieveNextRequest(s.hold_queue, &held);
      // Retrieved but not completed, the request now counts as driver-owned, which is what a
      // synchronous stop of the hold queue waits for. The timer, kCompleteTaken or a requeue in
      // EvtIoStop clears the handle.
      if (NT_SUCCESS(st)) s.taken = held;
      WdfRequestComplete(request, st);
      return;
    }
    case kForwardTwice:
      // Faulty: after the first forward the queue owns the request.
      WdfRequestForwardToIoQueue(request, s.hold_queue);
      WdfRequestForwardToIoQueue(request, s.hold_queue);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kForwardKept: {
      WDFREQUEST k = s.kept;
      // Cleared before the forward, because a request cancelled earlier can go straight to
      // EvtCanceledOnQueue and be completed there. With nothing kept, the control reports
      // STATUS_NOT_FOUND, which a caller can use to retry.
      s.kept = nullptr;
      NTSTATUS st = k != nullptr ? WdfRequestForwardToIoQueue(k, s.hold_queue) : STATUS_NOT_FOUND;
      if (k != nullptr && !NT_SUCCESS(st)) WdfRequestComplete(k, st);
      WdfRequestComplete(request, st);
      return;
    }
    case kStopIdle:
      // TRUE waits until the device is back in its working state, so this needs PASSIVE_LEVEL. A
      // successful call holds a power reference that kResumeIdle gives back.
      WdfRequestComplete(request, WdfDeviceStopIdle(s.device, TRUE));
      return;
    case kResumeIdle:
      WdfDeviceResumeIdle(s.device);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kCompleteTaken:
      if (WDFREQUEST t = s.taken) {
        s.taken = nullptr;
        WdfRequestComplete(t, STATUS_SUCCESS);
      }
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kMarkFromTimer:
      // Set before the timer starts, or an early expiry would take the branch for the taken
      // request.
      s.mark_in_timer = true;
      WdfTimerStart(s.timer, WDF_REL_TIMEOUT_IN_MS(1));
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kStopWithTimer:
      // Must start before the stop: the stop blocks this callback until the taken request is
      // completed, and here the timer does that 10 ms later.
      WdfTimerStart(s.timer, WDF_REL_TIMEOUT_IN_MS(10));
      WdfIoQueueStopSynchronously(s.hold_queue);
      s.stop_returned_at = Now();
      // Stopping is a lasting state, so the queue is started again for later requests.
      WdfIoQueueStart(s.hold_queue);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kStopHoldQueue:
      WdfIoQueueStopSynchronously(s.hold_queue);
      WdfIoQueueStart(s.hold_queue);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kPurgeHoldQueue:
      // Without a completion callback the purge does not wait. Requests waiting in the queue go to
      // EvtCanceledOnQueue, and new forwards are refused until kStartHoldQueue.
      WdfIoQueuePurge(s.hold_queue, nullptr, nullptr);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    case kStartHoldQueue:
      WdfIoQueueStart(s.hold_queue);
      WdfRequestComplete(request, STATUS_SUCCESS);
      return;
    default:
      (void)out_len;
      WdfRequestComplete(request, STATUS_INVALID_DEVICE_REQUEST);
      return;
  }
}

// Called for a request the driver owns when the device leaves its working state. Each path must
// complete the request, acknowledge the stop or leave the request to its cancel routine, or the
// power change would wait for it.
VOID EvtIoStop(WDFQUEUE, WDFREQUEST request, ULONG flags) {
  S().stops++;
  // A requeue gives the request back to its queue, so the driver must forget its handle before
  // acknowledging.
  if (S().taken == request && S().requeue_on_stop) S().taken = nullptr;
  S().stop_flags.push_back(flags);
  if (flags & WdfRequestStopRequestCancelable) {
    // Unmarking comes first, since a cancelable request could be completed by its routine at any
    // moment. STATUS_CANCELLED means that routine owns it, so it must be neither acknowledged nor
    // completed here.
    if (WdfRequestUnmarkCancelable(request) == STATUS_CANCELLED) return;
    if (S().complete_cancelable_in_stop) {
      if (S().kept == request) S().kept = nullptr;
      WdfRequestComplete(request, STATUS_CANCELLED);
      return;
    }
  }
  // TRUE puts the request back in its queue for a later delivery. FALSE keeps it with the driver,
  // and EvtIoResume is called for it when the device returns.
  WdfRequestStopAcknowledge(request, S().requeue_on_stop ? TRUE : FALSE);
}

VOID EvtIoResume(WDFQUEUE, WDFREQUEST request) {
  S().resumes++;
  // A kept cancelable request is marked again once the device is back.
  if (request == S().kept) WdfRequestMarkCancelable(request, CancelKept);
}

// The driver owns the request here and must complete it. The count goes up before the completion,
// so a test that sees the request done also sees it counted.
VOID EvtCanceledOnQueue(WDFQUEUE, WDFREQUEST request) {
  S().canceled_on_queue++;
  if (S().canceled_on_queue_leak_tag != 0)
    ExAllocatePoolWithTag(NonPagedPool, 16, S().canceled_on_queue_leak_tag);
  // Passes on the status the request already carries, which is STATUS_CANCELLED for a cancelled or
  // purged one.
  WdfRequestCompleteWithInformation(request, WdfRequestGetStatus(request), 0);
}

VOID EvtFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file) {
  S().creates++;
  if (WdfFileObjectGetDevice(file) != device) ADD_FAILURE() << "file object names another device";
  if (WdfRequestGetFileObject(request) != file) ADD_FAILURE() << "create request names another file object";
  // Marks the device as not stoppable or removable while a file is open; EvtFileClose lifts this
  // again.
  if (S().hold_static_stop_remove) WdfDeviceSetStaticStopRemove(device, FALSE);
  WdfRequestComplete(request, STATUS_SUCCESS);
}

VOID EvtFileClose(WDFFILEOBJECT file) {
  S().closes++;
  if (S().hold_static_stop_remove) WdfDeviceSetStaticStopRemove(WdfFileObjectGetDevice(file), TRUE);
}

VOID EvtFileCleanup(WDFFILEOBJECT) {
  S().cleanups++;
}

// Reads of one byte are answered at once from here; others go on to the framework.
NTSTATUS PreprocessRead(WDFDEVICE device, PIRP irp) {
  S().preprocessed_reads++;
  PIO_STACK_LOCATION loc = IoGetCurrentIrpStackLocation(irp);
  if (loc->Parameters.Read.Length == 1) {
    *static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) = 0x42;
    // Status and byte count must be set before IoCompleteRequest, after which the IRP no longer
    // belongs to this routine.
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 1;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }
  // Gives the framework the same stack location this routine received, so it sees the read
  // unchanged. The dispatch below then owns the IRP and supplies the return value.
  IoSkipCurrentIrpStackLocation(irp);
  return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
}

// The registry and name lookups only record what they find: a failure leaves the State field at
// its earlier value, and the result comes from prepare_status alone.
NTSTATUS EvtPrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  S().prepares++;
  WDFKEY key = nullptr;
  if (NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, KEY_READ, WDF_NO_OBJECT_ATTRIBUTES,
                                          &key))) {
    UNICODE_STRING name;
    InitString(&name, u"SampleValue");
    ULONG v = 0;
    if (NT_SUCCESS(WdfRegistryQueryULong(key, &name, &v))) S().registry_value = v;
    WdfRegistryClose(key);
  }
  WDFSTRING str = nullptr;
  if (NT_SUCCESS(WdfStringCreate(nullptr, WDF_NO_OBJECT_ATTRIBUTES, &str))) {
    if (NT_SUCCESS(WdfDeviceRetrieveDeviceName(device, str))) {
      UNICODE_STRING u;
      WdfStringGetUnicodeString(str, &u);
      // The UNICODE_STRING points into the string object, so the text is copied before that object
      // is deleted. Length is in bytes: 24 bytes make 12 characters.
      S().device_name.assign(u.Buffer, u.Length / sizeof(WCHAR));
    }
    WdfObjectDelete(str);
  }
  if (S().pool_tag_leak != 0) ExAllocatePoolWithTag(NonPagedPool, 16, S().pool_tag_leak);
  return S().prepare_status;
}
NTSTATUS EvtRelease(WDFDEVICE, WDFCMRESLIST) {
  S().releases++;
  return STATUS_SUCCESS;
}
NTSTATUS EvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  S().d0_entries++;
  // The first entry, at device start, succeeds regardless. The configured status applies from the
  // second one, so a test can let the device start and make its resume fail.
  return S().d0_entries > 1 ? S().resume_d0_status : STATUS_SUCCESS;
}
// Runs when the device returns to its working state, not on its first start. It notes whether the
// hold queue is dispatching by then.
NTSTATUS EvtSelfManagedIoRestart(WDFDEVICE) {
  S().self_managed_restarts++;
  S().restart_found_queues_running =
      ((ULONG)WdfIoQueueGetState(S().hold_queue, nullptr, nullptr) & WdfIoQueueDispatchRequests) != 0;
  return STATUS_SUCCESS;
}
NTSTATUS EvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE target) {
  S().d0_exits++;
  S().d0_exit_targets.push_back(target);
  return STATUS_SUCCESS;
}
VOID EvtSurprise(WDFDEVICE) {
  S().surprise++;
}
VOID EvtDeviceCleanup(WDFOBJECT) {
  S().device_cleanups++;
}

// Everything set through init must come before WdfDeviceCreate, which consumes it; queues, link,
// timer and WMI instance need the device and come after. A failure return makes the framework tear
// down a device already created, along with its child objects.
NTSTATUS EvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  State& s = S();
  s.adds++;
  if (s.add_fails) return STATUS_INSUFFICIENT_RESOURCES;
  WdfDeviceInitSetCharacteristics(init, FILE_DEVICE_SECURE_OPEN, TRUE);
  UNICODE_STRING sddl;
  InitString(&sddl, u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)");
  NTSTATUS st = WdfDeviceInitAssignSDDLString(init, &sddl);
  if (!NT_SUCCESS(st)) return st;
  WdfDeviceInitSetExclusive(init, s.exclusive ? TRUE : FALSE);
  WdfDeviceInitSetDeviceType(init, FILE_DEVICE_SERIAL_PORT);
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, SampleRequestContext);
  WdfDeviceInitSetRequestAttributes(init, &request_attributes);
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = EvtPrepare;
  pnp.EvtDeviceReleaseHardware = EvtRelease;
  pnp.EvtDeviceD0Entry = EvtD0Entry;
  pnp.EvtDeviceD0Exit = EvtD0Exit;
  pnp.EvtDeviceSelfManagedIoRestart = EvtSelfManagedIoRestart;
  pnp.EvtDeviceSurpriseRemoval = EvtSurprise;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  WDF_FILEOBJECT_CONFIG file_config;
  WDF_FILEOBJECT_CONFIG_INIT(&file_config, EvtFileCreate, EvtFileClose, EvtFileCleanup);
  WDF_OBJECT_ATTRIBUTES file_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&file_attributes);
  // Keeps file callbacks out of the device-wide lock chosen below, so an open or close does not
  // wait for a running queue callback.
  file_attributes.SynchronizationScope = WdfSynchronizationScopeNone;
  WdfDeviceInitSetFileObjectConfig(init, &file_config, &file_attributes);
  st = WdfDeviceInitAssignWdmIrpPreprocessCallback(init, PreprocessRead, IRP_MJ_READ, nullptr, 0);
  if (!NT_SUCCESS(st)) return st;
  // Registers the same major function again and keeps the status for a test to check. It is not
  // returned, as this refusal must not stop the device from being added.
  s.second_preprocess_status =
      WdfDeviceInitAssignWdmIrpPreprocessCallback(init, PreprocessRead, IRP_MJ_READ, nullptr, 0);
  UNICODE_STRING name;
  InitString(&name, kDeviceName);
  st = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(st)) return st;

  WDF_OBJECT_ATTRIBUTES device_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&device_attributes, SampleDeviceContext);
  device_attributes.EvtCleanupCallback = EvtDeviceCleanup;
  // The control handler makes blocking calls, such as the synchronous queue stop, which need
  // PASSIVE_LEVEL.
  device_attributes.ExecutionLevel = WdfExecutionLevelPassive;
  // Queue callbacks run one at a time despite parallel dispatch, which keeps their updates of
  // State from racing each other.
  device_attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device;
  st = WdfDeviceCreate(&init, &device_attributes, &device);
  if (!NT_SUCCESS(st)) return st;
  s.device = device;
  // Done before the queues exist, so no control can reach a lock that is not initialised.
  KeInitializeSpinLock(&s.lock_a);
  KeInitializeSpinLock(&s.lock_b);

  WDF_IO_QUEUE_CONFIG qc;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&qc, WdfIoQueueDispatchParallel);
  // When FALSE, the framework completes zero-length reads and writes with success itself and the
  // handlers do not see them.
  qc.AllowZeroLengthRequests = s.allow_zero_length ? TRUE : FALSE;
  qc.EvtIoRead = EvtIoRead;
  qc.EvtIoWrite = EvtIoWrite;
  qc.EvtIoDeviceControl = EvtIoDeviceControl;
  qc.EvtIoStop = EvtIoStop;
  qc.EvtIoResume = EvtIoResume;
  qc.EvtIoCanceledOnQueue = EvtCanceledOnQueue;
  st = WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &s.default_queue);
  if (!NT_SUCCESS(st)) return st;
  // Initialising again clears the default queue's handlers from qc. A manual queue needs no read,
  // write or control handler, as requests wait in it until retrieved.
  WDF_IO_QUEUE_CONFIG_INIT(&qc, WdfIoQueueDispatchManual);
  qc.EvtIoStop = EvtIoStop;
  qc.EvtIoResume = EvtIoResume;
  qc.EvtIoCanceledOnQueue = EvtCanceledOnQueue;
  st = WdfIoQueueCreate(device, &qc, WDF_NO_OBJECT_ATTRIBUTES, &s.hold_queue);
  if (!NT_SUCCESS(st)) return st;

  UNICODE_STRING link;
  InitString(&link, kLinkName);
  st = WdfDeviceCreateSymbolicLink(device, &link);
  if (!NT_SUCCESS(st)) return st;
  st = WdfDeviceCreateDeviceInterface(device, &kInterfaceGuid, nullptr);
  if (!NT_SUCCESS(st)) return st;
  if (s.wake_settings) {
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
    WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
    st = WdfDeviceAssignSxWakeSettings(device, &wake);
    if (!NT_SUCCESS(st)) return st;
  }
  WDF_TIMER_CONFIG tc;
  WDF_TIMER_CONFIG_INIT(&tc, EvtTimer);
  // The timer callback runs at DISPATCH_LEVEL and cannot share the lock of a passive-level device.
  // It must also be able to run while kStopWithTimer blocks inside a queue callback.
  tc.AutomaticSerialization = FALSE;
  WDF_OBJECT_ATTRIBUTES ta;
  WDF_OBJECT_ATTRIBUTES_INIT(&ta);
  ta.ParentObject = device;
  st = WdfTimerCreate(&tc, &ta, &s.timer);
  if (!NT_SUCCESS(st)) return st;
  WDF_WMI_PROVIDER_CONFIG pc;
  WDF_WMI_PROVIDER_CONFIG_INIT(&pc, &kWmiGuid);
  // Shorter query buffers are turned away by the framework, so EvtWmiQuery can fill a whole block.
  pc.MinInstanceBufferSize = kWmiBlockSize;
  WDF_WMI_INSTANCE_CONFIG ic;
  WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER_CONFIG(&ic, &pc);
  ic.Register = TRUE;
  ic.EvtWmiInstanceQueryInstance = EvtWmiQuery;
  st = WdfWmiInstanceCreate(device, &ic, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(st)) return st;
  WDF_DEVICE_PNP_CAPABILITIES caps;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&caps);
  caps.SurpriseRemovalOK = WdfTrue;
  WdfDeviceSetPnpCapabilities(device, &caps);
  return STATUS_SUCCESS;
}

}  // namespace

WDF_BIND_INFO kBindInfo = {sizeof(WDF_BIND_INFO),      u"KmdfLibrary", {1, 5, 6000},
                           VP_WDF_PROVIDED_FUNC_COUNT, g_func_table,   nullptr};

// Only registers the driver; the device is built when EvtDeviceAdd is called for a plugged one.
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, EvtDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

// Can be called again within a test to start over. The handle goes before the system it belongs
// to, and the system before the State reset, so that callbacks during teardown do not count in the
// new State.
void Fixture::Boot(bool plug) {
  handle_ = platform::FileHandle();
  system_.reset();
  // A fresh start keeps the behaviour asked for and forgets what the previous system observed.
  State old = S();
  // Fields not copied below return to their defaults, for example prepare_status and
  // resume_d0_status. A test that needs those sets them after this call, with plug false if they
  // must act during the device start.
  S() = State{};
  S().exclusive = old.exclusive;
  S().allow_zero_length = old.allow_zero_length;
  S().requeue_on_stop = old.requeue_on_stop;
  S().add_fails = old.add_fails;
  S().wake_settings = old.wake_settings;
  S().hold_static_stop_remove = old.hold_static_stop_remove;
  S().pool_tag_leak = old.pool_tag_leak;
  S().complete_cancelable_in_stop = old.complete_cancelable_in_stop;
  system_ = std::make_unique<platform::System>(config_);
  ASSERT_EQ(sys().pnp().LoadDriver({kServiceName, &kBindInfo, DriverEntry}), STATUS_SUCCESS);
  if (!plug) return;
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\1";
  config.wake_capable = true;
  // EvtPrepare reads this value back into registry_value, so a started device shows 1234 there.
  config.hardware_values.push_back(platform::RegistryPreset::Dword(u"SampleValue", 1234));
  ASSERT_EQ(sys().pnp().PlugDevice(config, &node_), STATUS_SUCCESS);
}

NTSTATUS Fixture::Open(platform::FileHandle* out, const platform::CallerIdentity& who, ACCESS_MASK access) {
  return sys().io().Open(kLinkName, who, access, out);
}

// The assertion leaves this function but not the calling test, which continues with a closed
// handle if the open fails.
void Fixture::OpenDefault() {
  ASSERT_EQ(Open(&handle_), STATUS_SUCCESS);
}

}  // namespace sample
