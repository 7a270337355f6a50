// Read requests: the immediate-return road ahead of the queues, the read start routine with its
// time-out decision, the hand-off to the receive path (read mode), the total and interval timers,
// the completion DPC, cancellation and the read's synchronising step, and the ring's growth by
// IOCTL_SERIAL_SET_QUEUE_SIZE, which travels through the read queue between two reads.
#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "receive/receive.h"

namespace {

// Every release of the read slot names the same slot, queue, timers and routines.
VOID SerialReleaseRead(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize, NTSTATUS status,
                       ULONG_PTR ref_type) {
  SerialReleaseCurrent(extension, synchronize, status, &extension->CurrentReadRequest, extension->ReadQueue,
                       extension->ReadRequestIntervalTimer, extension->ReadRequestTotalTimer, SerialStartRead,
                       SerialRetrieveNext, ref_type);
}

// The finishing party says how the read ends, before it releases, for a pending interval check.
VOID SerialMarkReadFinish(PSERIAL_DEVICE_EXTENSION extension, ULONG marker) {
  SpinLockGuard buffer_lock(&extension->BufferLock);
  extension->ReadIntervalMark = marker;
}

// Completes the request in the read slot with its Status and Information and makes the next one
// current; TRUE when there is a next one to start.
bool SerialFinishAndTakeNext(PSERIAL_DEVICE_EXTENSION extension) {
  WDFREQUEST next = nullptr;
  SerialRetrieveNext(&extension->CurrentReadRequest, extension->ReadQueue, &next, TRUE, extension);
  return next != nullptr;
}

LONGLONG SerialQuerySystemTime() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return now.QuadPart;
}

// IOCTL_SERIAL_SET_QUEUE_SIZE: the ring moves into the larger buffer the dispatcher allocated,
// its unread bytes in order at its start, with the flow-control limits recomputed for the new size.
// A size that is not larger (another resize may have grown the ring meanwhile) frees the buffer.
// The request is left finished for the caller to complete.
VOID SerialGrowRing(PSERIAL_DEVICE_EXTENSION extension, PREQUEST_CONTEXT context) {
  auto* new_buffer = static_cast<PUCHAR>(context->NewBuffer);
  const auto* queue_size = static_cast<const SERIAL_QUEUE_SIZE*>(context->SystemBuffer);
  const ULONG size = queue_size != nullptr ? queue_size->InSize : 0;
  PUCHAR unused = new_buffer;
  {
    SpinLockGuard lock(&extension->ControlLock);
    context->Information = 0;
    context->NewBuffer = nullptr;
    context->Status = STATUS_SUCCESS;
    SpinLockGuard buffer_lock(&extension->BufferLock);
    if (new_buffer != nullptr && size > extension->RxBufferSize) {
      unused = extension->RxBuffer;
      const ULONG count = SerialMoveToNewIntBuffer(extension, new_buffer);
      extension->RxFillNext = new_buffer + count;
      extension->HandFlow.XonLimit = (LONG)(size / 2);
      extension->HandFlow.XoffLimit = (LONG)(size / 8);
      extension->WmiCommData.XonXmitThreshold = size / 2;
      extension->WmiCommData.XoffXmitThreshold = size / 8;
      extension->RxBufferSize = size;
      extension->RxFillLast = new_buffer + size - 1;
      // RxBytesBuffered stays `count`.
      extension->RxFirstUnread = new_buffer;
      extension->RxFillBase = new_buffer;
      extension->RxBuffer = new_buffer;
      extension->Rx80FullCount = (size / 4) * 3 + size / 16;
      buffer_lock.Release();
      // The limits moved: holds the new XonLimit allows are lifted (takes BufferLock itself).
      SerialResumeReception(extension);
    }
  }
  if (unused != nullptr) ExFreePoolWithTag(unused, 0);
}

// Starts the read in the slot.  TRUE when it finished at once (its Status and Information set, to
// be completed by the caller); FALSE when it is in service.
bool SerialStartOneRead(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request, PREQUEST_CONTEXT context) {
  SERIAL_TIMEOUTS timeouts;
  ULONG length;
  {
    SpinLockGuard lock(&extension->ControlLock);
    extension->ReadCharsNeeded = context->Length;
    timeouts = extension->Timeouts;
    length = context->Length;
  }
  WdfTimerStop(extension->ReadRequestTotalTimer, FALSE);
  WdfTimerStop(extension->ReadRequestIntervalTimer, FALSE);
  const SERIAL_READ_TIMEOUT_PLAN plan = SerialReadTimeoutPlan(timeouts, length);

  // From the first copy out of the ring to the arming: no bulk-in batch runs in between.
  SpinLockGuard lock(&extension->ControlLock);
  if (plan.UseIntervalTimer) {
    extension->ReadIntervalLength = (LONGLONG)timeouts.ReadIntervalTimeout * 10000;
    extension->IntervalPollPeriod = extension->ReadIntervalLength >= extension->IntervalPollCutover
                                        ? &extension->IntervalPollLong
                                        : &extension->IntervalPollShort;
  }
  ULONG copied = SerialGetCharsFromIntBuffer(extension);

  if (plan.ReturnWithWhatIsPresent || extension->ReadCharsNeeded == 0 ||
      (plan.ReturnOnFirstData && context->Information != 0)) {
    {
      SpinLockGuard buffer_lock(&extension->BufferLock);
      extension->RxBytesBuffered -= copied;
    }
    SerialResumeReception(extension);
    context->Status = STATUS_SUCCESS;
    return true;
  }

  context->RefBits = 0;
  if (plan.CrunchDownToOne) {
    // Nothing came from the ring: the read now waits for a single byte.
    extension->ReadCharsNeeded = 1;
    context->Length = 1;
  }
  BOOLEAN all_done = FALSE;
  SerialGiveReadToIsr(extension, &copied, &all_done);
  if (all_done) {
    context->Status = STATUS_SUCCESS;
    return true;
  }

  SerialSetCancelRoutine(request, SerialCancelRead);
  if (plan.UseTotalTimer && !WdfTimerStart(extension->ReadRequestTotalTimer, plan.TotalDueTime)) {
    context->RefBits |= REQ_REF_TOTAL_TIMER;
  }
  if (plan.UseIntervalTimer) {
    extension->LastReadProgressTime = SerialQuerySystemTime();
    if (!WdfTimerStart(extension->ReadRequestIntervalTimer, *extension->IntervalPollPeriod)) {
      context->RefBits |= REQ_REF_INTERVAL_TIMER;
    }
  }
  return false;
}

}  // namespace

SERIAL_READ_TIMEOUT_PLAN SerialReadTimeoutPlan(const SERIAL_TIMEOUTS& timeouts, ULONG chars_needed) {
  SERIAL_READ_TIMEOUT_PLAN plan = {};
  const ULONG interval = timeouts.ReadIntervalTimeout;
  ULONG multiplier = timeouts.ReadTotalTimeoutMultiplier;
  const ULONG constant = timeouts.ReadTotalTimeoutConstant;

  if (interval != 0 && interval != MAXULONG) plan.UseIntervalTimer = TRUE;
  if (interval == MAXULONG) {
    if (multiplier == 0 && constant == 0) {
      plan.ReturnWithWhatIsPresent = TRUE;
    } else if (constant != MAXULONG) {
      plan.UseTotalTimer = TRUE;
      plan.ReturnOnFirstData = TRUE;
      if (multiplier == MAXULONG) {
        plan.CrunchDownToOne = TRUE;
        multiplier = 0;
      }
    }
    // Otherwise no timer: the read waits for all its bytes.
  } else if (multiplier != 0 || constant != 0) {
    plan.UseTotalTimer = TRUE;
  }
  plan.TotalDueTime = -(LONGLONG)(((ULONGLONG)chars_needed * multiplier + constant) * 10000);
  return plan;
}

VOID SerialEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_READ, "SerialEvtIoRead %u", (ULONG)length);
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;

  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  WDF_REQUEST_PARAMETERS params;
  WDF_REQUEST_PARAMETERS_INIT(&params);
  WdfRequestGetParameters(request, &params);
  context->RequestType = (UCHAR)params.Type;
  context->Length = (ULONG)length;

  PVOID buffer = nullptr;
  const NTSTATUS status = WdfRequestRetrieveOutputBuffer(request, length, &buffer, nullptr);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_READ, "read buffer not retrieved %x", status);
    SerialCompleteWithInfo(request, status, 0);
    return;
  }
  context->SystemBuffer = buffer;
  SerialStartOrForward(extension, request, extension->ReadQueue, &extension->CurrentReadRequest, SerialStartRead);
}

NTSTATUS SerialWdmFileRead(WDFDEVICE device, PIRP irp) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SERIAL_TIMEOUTS timeouts;
  {
    SpinLockGuard lock(&extension->ControlLock);
    timeouts = extension->Timeouts;
  }
  if (timeouts.ReadIntervalTimeout != MAXULONG || timeouts.ReadTotalTimeoutMultiplier != 0 ||
      timeouts.ReadTotalTimeoutConstant != 0) {
    IoSkipCurrentIrpStackLocation(irp);
    return WdfDeviceWdmDispatchPreprocessedIrp(device, irp);
  }

  // Immediate return: whatever the ring holds, possibly nothing, ahead of any read in the queue.
  // While an error abort is pending it fails like every other read.
  ULONG_PTR count = 0;
  {
    SpinLockGuard lock(&extension->ControlLock);
    if ((extension->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) && extension->LineErrors != 0) {
      lock.Release();
      irp->IoStatus.Status = STATUS_CANCELLED;
      irp->IoStatus.Information = 0;
      IofCompleteRequest(irp, IO_NO_INCREMENT);
      return STATUS_CANCELLED;
    }
    extension->FastReadIrp = irp;
    irp->IoStatus.Information = 0;
    const ULONG copied = SerialGetCharsFromIntBuffer2(extension);
    {
      SpinLockGuard buffer_lock(&extension->BufferLock);
      extension->RxBytesBuffered -= copied;
    }
    SerialResumeReception(extension);
    extension->FastReadIrp = nullptr;
    count = irp->IoStatus.Information;
  }
  irp->IoStatus.Status = STATUS_SUCCESS;
  irp->IoStatus.Information = count;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_SUCCESS;
}

VOID SerialStartRead(PSERIAL_DEVICE_EXTENSION extension) {
  for (;;) {
    WDFREQUEST request = nullptr;
    {
      SpinLockGuard lock(&extension->ControlLock);
      request = extension->CurrentReadRequest;
    }
    if (request == nullptr) return;
    PREQUEST_CONTEXT context = SerialGetRequestContext(request);
    if (context->RequestType != WdfRequestTypeRead) {
      SerialGrowRing(extension, context);
    } else if (!SerialStartOneRead(extension, request, context)) {
      return;  // in service
    }
    if (!SerialFinishAndTakeNext(extension)) return;
  }
}

ULONG SerialGetCharsFromIntBuffer(PSERIAL_DEVICE_EXTENSION extension) {
  PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentReadRequest);
  const ULONG count = extension->RxBytesBuffered < extension->ReadCharsNeeded ? extension->RxBytesBuffered
                                                                              : extension->ReadCharsNeeded;
  if (count == 0) return 0;
  SerialCopyFromRing(extension,
                     static_cast<PUCHAR>(context->SystemBuffer) + (context->Length - extension->ReadCharsNeeded),
                     count);
  extension->ReadCharsNeeded -= count;
  context->Information += count;
  return count;
}

ULONG SerialGetCharsFromIntBuffer2(PSERIAL_DEVICE_EXTENSION extension) {
  PIRP irp = extension->FastReadIrp;
  const ULONG length = IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length;
  const ULONG held = (ULONG)irp->IoStatus.Information;
  const ULONG room = length - held;
  const ULONG count = extension->RxBytesBuffered < room ? extension->RxBytesBuffered : room;
  if (count == 0) return 0;
  SerialCopyFromRing(extension, static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer) + held, count);
  irp->IoStatus.Information += count;
  return count;
}

BOOLEAN SerialGiveReadToIsr(PSERIAL_DEVICE_EXTENSION extension, PULONG copied, PBOOLEAN all_done) {
  {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    extension->RxBytesBuffered -= *copied;
  }
  SerialResumeReception(extension);
  // Bytes that reached the ring since the first copy.
  *copied = SerialGetCharsFromIntBuffer(extension);
  {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    extension->RxBytesBuffered -= *copied;
  }
  SerialResumeReception(extension);

  if (extension->ReadCharsNeeded == 0) {
    *all_done = TRUE;
    return FALSE;
  }
  SpinLockGuard buffer_lock(&extension->BufferLock);
  // Read mode: the receive path now fills the read's buffer after the bytes it holds.
  PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentReadRequest);
  auto* buffer = static_cast<PUCHAR>(context->SystemBuffer);
  extension->ReadCharsSinceCheck = 0;
  extension->ReadIntervalMark = (ULONG)context->Information;
  extension->RxFillBase = buffer;
  extension->RxFillNext = buffer + context->Information;
  extension->RxFillLast = buffer + context->Length - 1;
  context->RefBits |= REQ_REF_ISR;
  *all_done = FALSE;
  return FALSE;
}

BOOLEAN SerialGrabReadFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->RxFillBase != extension->RxBuffer) {
    PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentReadRequest);
    context->Information = (ULONG_PTR)(extension->RxFillNext - static_cast<PUCHAR>(context->SystemBuffer));
    SerialResetRing(extension);
    context->RefBits &= ~REQ_REF_ISR;
  }
  return FALSE;
}

VOID SerialCompleteRead(WDFDPC dpc) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfDpcGetParentObject(dpc));
  SerialMarkReadFinish(extension, SERIAL_COMPLETE_READ_COMPLETE);
  SerialReleaseRead(extension, nullptr, STATUS_SUCCESS, REQ_REF_ISR);
}

VOID SerialReadTimeout(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  SerialMarkReadFinish(extension, SERIAL_COMPLETE_READ_TOTAL);
  SerialReleaseRead(extension, SerialGrabReadFromIsr, STATUS_TIMEOUT, REQ_REF_TOTAL_TIMER);
}

// A read cancelled in read mode keeps the bytes it holds: the synchronising step counts them in its
// Information, and the engine reports them with STATUS_CANCELLED.
VOID SerialCancelRead(WDFREQUEST request) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(WdfRequestGetIoQueue(request)));
  SerialMarkReadFinish(extension, SERIAL_COMPLETE_READ_CANCEL);
  SerialReleaseRead(extension, SerialGrabReadFromIsr, STATUS_CANCELLED, REQ_REF_CANCEL);
}

// Every tick (or second, for long intervals) while the read is in service: the interval starts
// with the first byte, and progress is sampled from the bytes stored since the last check.
VOID SerialIntervalReadTimeout(WDFTIMER timer) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfTimerGetParentObject(timer));
  bool release = false;
  NTSTATUS status = STATUS_TIMEOUT;
  {
    SpinLockGuard buffer_lock(&extension->BufferLock);
    switch (extension->ReadIntervalMark) {
      case SERIAL_COMPLETE_READ_TOTAL:
        release = true;
        status = STATUS_TIMEOUT;
        break;
      case SERIAL_COMPLETE_READ_COMPLETE:
        release = true;
        status = STATUS_SUCCESS;
        break;
      case SERIAL_COMPLETE_READ_CANCEL:
        release = true;
        status = STATUS_CANCELLED;
        break;
      default:
        if (extension->RxFillBase == extension->RxBuffer) {
          // The read is no longer being filled and nobody said how it ends: its buffer is full
          // (the completion DPC, which holds the read, completes it) or a queue stop took it back
          // (and waits for this timer to let go).  There is nothing left to watch.
          release = true;
          status = STATUS_SUCCESS;
        } else if (extension->ReadCharsSinceCheck != 0) {
          extension->ReadIntervalMark = extension->ReadCharsSinceCheck;
          extension->ReadCharsSinceCheck = 0;
          extension->LastReadProgressTime = SerialQuerySystemTime();
        } else if (extension->ReadIntervalMark != 0 &&
                   SerialQuerySystemTime() - extension->LastReadProgressTime >= extension->ReadIntervalLength) {
          release = true;
          status = STATUS_TIMEOUT;
        }
        break;
    }
  }
  if (release) {
    SerialReleaseRead(extension, SerialGrabReadFromIsr, status, REQ_REF_INTERVAL_TIMER);
  } else {
    WdfTimerStart(extension->ReadRequestIntervalTimer, *extension->IntervalPollPeriod);
  }
}
