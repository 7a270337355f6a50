// Open, close, flush, purge and file information.
//
// Opening allocates the receive ring buffer by the system's size class, resets the per-open state,
// keeps the device in D0 and unstoppable while the port is open, pushes the settings down to the
// chip and starts reception.  Closing lowers the lines in a fixed order with fixed waits, releases
// the buffer, cancels every pending request, drains the timers and DPCs and gives the holds back.
#include "driver/driver_entry.h"
#include "driver/spin_lock.h"
#include "engine/engine.h"
#include "modem/modem.h"
#include "receive/receive.h"
#include "usb/usb.h"

namespace {

NTSTATUS SerialCompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Ring-buffer sizes to try, largest first, by system size class.
struct RxSizeRule {
  MM_SYSTEMSIZE size_class;
  ULONG sizes[3];
  ULONG count;
};
constexpr RxSizeRule kRxSizeRules[] = {
    {MmSmallSystem, {128}, 1},
    {MmMediumSystem, {1024, 128}, 2},
    {MmLargeSystem, {4096, 1024, 128}, 3},
};

// Allocates the ring buffer into RxBuffer, setting RxBufferSize to each size before trying it.
// An unknown size class tries nothing and leaves RxBufferSize 0.
BOOLEAN SerialAllocateRxBuffer(PSERIAL_DEVICE_EXTENSION extension) {
  const MM_SYSTEMSIZE size_class = MmQuerySystemSize();
  for (const RxSizeRule& rule : kRxSizeRules) {
    if (rule.size_class != size_class) continue;
    for (ULONG i = 0; i < rule.count; ++i) {
      {
        // A management query reads the size under ControlLock while the port opens.
        SpinLockGuard control(&extension->ControlLock);
        extension->RxBufferSize = rule.sizes[i];
      }
      PUCHAR buffer = (PUCHAR)ExAllocatePoolWithTag(NonPagedPool, rule.sizes[i], SERIAL_POOL_TAG);
      if (buffer != nullptr) {
        SpinLockGuard control(&extension->ControlLock);
        SpinLockGuard lock(&extension->BufferLock);
        extension->RxBuffer = buffer;
        return TRUE;
      }
    }
  }
  return FALSE;
}

// Takes the ring buffer out of the device context under both locks (no reader or byte storage
// can be using it then) and frees it once the locks are released.  The ring's positions go with
// it: unread bytes are dropped, so that a read of no open file arriving later (an upper driver's)
// finds an empty ring instead of the released memory.  A read being filled directly keeps its fill
// positions, which the purge that follows takes back from the receive path.
VOID SerialReleaseRxBuffer(PSERIAL_DEVICE_EXTENSION extension) {
  PUCHAR buffer = nullptr;
  {
    SpinLockGuard control(&extension->ControlLock);
    SpinLockGuard lock(&extension->BufferLock);
    buffer = extension->RxBuffer;
    extension->RxBuffer = nullptr;
    // A D0 entry that re-opened the port while the close ran is undone with the release.
    extension->PortIsOpen = FALSE;
    extension->RxBytesBuffered = 0;
    extension->RxFirstUnread = nullptr;
    if (extension->RxFillBase == buffer) {
      extension->RxFillBase = nullptr;
      extension->RxFillNext = nullptr;
      extension->RxFillLast = nullptr;
    }
  }
  if (buffer != nullptr) ExFreePoolWithTag(buffer, 0);
}

// The flow-control limits and the 80 %-full mark follow the buffer size.
VOID SerialSetBufferLimits(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG size = extension->RxBufferSize;
  extension->HandFlow.XonLimit = (LONG)(size / 2);
  extension->HandFlow.XoffLimit = (LONG)(size / 8);
  extension->WmiCommData.XonXmitThreshold = size / 2;
  extension->WmiCommData.XoffXmitThreshold = size / 8;
  extension->Rx80FullCount = 3 * (size / 4) + size / 16;
}

// The chip's own flow control off, and the port marked closed (again).
VOID SerialChipFlowOff(PSERIAL_DEVICE_EXTENSION extension) {
  SerialUSB_SetHWRTS(extension, 0);
  SerialUSB_SetHWCTS(extension, 0);
  SerialUSB_SetXonXoffState(extension, 0);
  SerialSetPortIsOpen(extension, FALSE);
  extension->ReopenPending = FALSE;
}

// How often a flush looks again whether the writes before it have finished: one tick.
constexpr LONGLONG kFlushPollInterval = 10000;

VOID SerialDelay(LONGLONG time_100ns, BOOLEAN alertable) {
  LARGE_INTEGER interval;
  interval.QuadPart = -time_100ns;
  KeDelayExecutionThread(KernelMode, alertable, &interval);
}

// TRUE while a write is current or waits in the write queue.
BOOLEAN SerialWritesOutstanding(PSERIAL_DEVICE_EXTENSION extension) {
  SpinLockGuard lock(&extension->ControlLock);
  return extension->CurrentWriteRequest != nullptr || !SerialQueueIsIdle(extension->WriteQueue);
}

// Every queue and current request the port has, cancelled; each queue accepts requests again for
// the next open.  The immediate-character and XOFF-counter slots are left alone.
VOID SerialPurgePendingRequests(PSERIAL_DEVICE_EXTENSION extension) {
  struct QueueAndSlot {
    WDFQUEUE queue;
    WDFREQUEST* slot;
  };
  const QueueAndSlot pairs[] = {
      {extension->WriteQueue, &extension->CurrentWriteRequest},
      {extension->ReadQueue, &extension->CurrentReadRequest},
      {extension->PurgeQueue, &extension->CurrentPurgeRequest},
      {extension->MaskQueue, &extension->CurrentMaskRequest},
  };
  for (const QueueAndSlot& pair : pairs) {
    SerialPurgeQueueAndCurrent(pair.queue, pair.slot);
    WdfIoQueueStart(pair.queue);
  }
  SerialCancelCurrent(extension, &extension->CurrentWaitRequest);
}

}  // namespace

VOID SerialSetPortIsOpen(PSERIAL_DEVICE_EXTENSION extension, BOOLEAN open) {
  SpinLockGuard control(&extension->ControlLock);
  SpinLockGuard lock(&extension->BufferLock);
  extension->PortIsOpen = open;
}

BOOLEAN SerialReopenPort(PSERIAL_DEVICE_EXTENSION extension) {
  SpinLockGuard control(&extension->ControlLock);
  SpinLockGuard lock(&extension->BufferLock);
  if (extension->RxBuffer == nullptr) return FALSE;
  extension->PortIsOpen = TRUE;
  return TRUE;
}

// ---- Open ----------------------------------------------------------------------------------------
NTSTATUS SerialOpenWorker(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialOpenWorker");

  {
    SpinLockGuard control(&extension->ControlLock);
    extension->RxBuffer = nullptr;
    extension->RxBufferSize = 0;
  }
  if (!SerialAllocateRxBuffer(extension)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "no receive buffer");
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  NTSTATUS status = WdfDeviceStopIdle(device, TRUE);
  if (!NT_SUCCESS(status)) {
    SerialReleaseRxBuffer(extension);
    return status;
  }

  // PortIsOpen is still FALSE: neither byte storage nor the status path acts on what is reset here.
  // Completions left over from the last open (the status notifications, a bulk-in read still
  // outstanding) may still look at these fields, under the locks that guard them: reset under both.
  {
    SpinLockGuard control(&extension->ControlLock);
    SpinLockGuard lock(&extension->BufferLock);
    SerialResetRing(extension);
    SerialSetBufferLimits(extension);
    extension->TxBytesQueued = 0;
    extension->XoffReceived = FALSE;
    extension->WriteHeld = FALSE;
    extension->MaskLocation = nullptr;
    extension->RaisedEvents = 0;
    extension->IsrWaitMask = 0;
    extension->PerfStats = SERIALPERF_STATS{};
    extension->WmiPerfData = SERIAL_WMI_PERF_DATA{};
    extension->LsrMstEscape = 0;
    extension->WmiCommData.IsBusy = TRUE;
  }

  WdfDeviceSetStaticStopRemove(device, FALSE);

  SerialResetSettings(extension);
  SerialUSB_ResetDataPipe(extension, TRUE);
  SerialUSB_ResetDataPipe(extension, FALSE);

  SerialUSB_PostBulkInRead(extension);  // unless a read is still outstanding

  SerialSetPortIsOpen(extension, TRUE);
  extension->LineErrors = 0;
  return STATUS_SUCCESS;
}

VOID SerialEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file_object) {
  UNREFERENCED_PARAMETER(file_object);
  WdfRequestComplete(request, SerialOpenWorker(device));
}

NTSTATUS SerialWdmDeviceFileCreate(WDFDEVICE device, PIRP irp) {
  return SerialCompleteIrp(irp, SerialOpenWorker(device), 0);
}

// ---- Close ---------------------------------------------------------------------------------------
// By the time close runs every request of the handle has been completed or cancelled; what may
// still run are USB completions, status notifications, DPCs and timers.  So the port is marked
// closed first (the receive path and the status handling stop acting), transmit toggling is left
// to settle, the buffer is released under the locks, and only then are timers and DPCs drained.
VOID SerialFileCloseWorker(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialFileCloseWorker");
  const LONGLONG char_time = SerialCharacterTime(extension);

  SerialSetPortIsOpen(extension, FALSE);
  extension->ReopenPending = FALSE;
  SerialBreakOff(extension);

  SerialChipFlowOff(extension);
  SerialDelay(10 * char_time, TRUE);
  SerialChipFlowOff(extension);

  SerialLowerDTR(extension);
  while (InterlockedCompareExchange(&extension->LowerRTSCount, 0, 0) != 0) {
    SerialDelay(char_time, FALSE);
  }
  SerialLowerRTS(extension);

  {
    // Late completions may still look at the holds: the transmit holds are ControlLock's, and the
    // receive holds change only by interlocked operations.
    SpinLockGuard lock(&extension->ControlLock);
    InterlockedExchange(reinterpret_cast<LONG volatile*>(&extension->RXHolding), 0);
    extension->TXHolding = 0;
    // A management query reads these two under ControlLock.
    extension->RxBufferSize = 0;
    extension->WmiCommData.IsBusy = FALSE;
  }
  SerialReleaseRxBuffer(extension);

  SerialPurgePendingRequests(extension);
  SerialStopTimersAndDpcs(extension);

  WdfDeviceResumeIdle(device);
  WdfDeviceSetStaticStopRemove(device, TRUE);
}

VOID SerialEvtFileClose(WDFFILEOBJECT file_object) {
  SerialFileCloseWorker(WdfFileObjectGetDevice(file_object));
}

NTSTATUS SerialWdmFileClose(WDFDEVICE device, PIRP irp) {
  SerialFileCloseWorker(device);
  return SerialCompleteIrp(irp, STATUS_SUCCESS, 0);
}

// ---- Flush and file information ------------------------------------------------------------------
// Returns once the writes sent before it are finished.  The synchronous stop waits only for writes
// the driver took from the write queue; a write made current straight away (the first of a burst)
// and any waiting behind it while the stop began are waited for one tick at a time.
NTSTATUS SerialFlush(WDFDEVICE device, PIRP irp) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  WdfIoQueueStopSynchronously(extension->WriteQueue);
  WdfIoQueueStart(extension->WriteQueue);
  while (SerialWritesOutstanding(extension)) SerialDelay(kFlushPollInterval, FALSE);
  return SerialCompleteIrp(irp, STATUS_SUCCESS, 0);
}

// Answers query-information and set-information alike: the standard and position classes with
// zeros, every other class refused.
NTSTATUS SerialQueryInformationFile(WDFDEVICE device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  const PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  const FILE_INFORMATION_CLASS info_class = stack->Parameters.QueryFile.FileInformationClass;
  const ULONG length = stack->Parameters.QueryFile.Length;
  PVOID buffer = irp->AssociatedIrp.SystemBuffer;

  switch (info_class) {
    case FileStandardInformation: {
      if (length < sizeof(FILE_STANDARD_INFORMATION))
        return SerialCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      auto* info = static_cast<FILE_STANDARD_INFORMATION*>(buffer);
      RtlZeroMemory(info, sizeof(*info));
      return SerialCompleteIrp(irp, STATUS_SUCCESS, sizeof(FILE_STANDARD_INFORMATION));
    }
    case FilePositionInformation: {
      if (length < sizeof(FILE_POSITION_INFORMATION))
        return SerialCompleteIrp(irp, STATUS_BUFFER_TOO_SMALL, 0);
      static_cast<FILE_POSITION_INFORMATION*>(buffer)->CurrentByteOffset.QuadPart = 0;
      return SerialCompleteIrp(irp, STATUS_SUCCESS, sizeof(FILE_POSITION_INFORMATION));
    }
    default:
      return SerialCompleteIrp(irp, STATUS_INVALID_PARAMETER, 0);
  }
}

// ---- Purge ---------------------------------------------------------------------------------------
// Serves the current purge request and every one waiting behind it.
VOID SerialStartPurge(PSERIAL_DEVICE_EXTENSION extension) {
  for (;;) {
    WDFREQUEST request;
    {
      SpinLockGuard lock(&extension->ControlLock);
      request = extension->CurrentPurgeRequest;
    }
    if (request == nullptr) return;
    PREQUEST_CONTEXT context = SerialGetRequestContext(request);
    // The dispatcher checked the input length before handing the request over.
    const ULONG mask =
        context->SystemBuffer != nullptr ? *static_cast<const ULONG*>(context->SystemBuffer) : 0;

    if (mask & SERIAL_PURGE_TXABORT) {
      SerialPurgeQueueAndCurrent(extension->WriteQueue, &extension->CurrentWriteRequest);
      WdfIoQueueStart(extension->WriteQueue);
      // XOFF counters wait in the write queue too.
      SerialPurgeQueueAndCurrent(extension->WriteQueue, &extension->CurrentXoffRequest);
      WdfIoQueueStart(extension->WriteQueue);
    }
    if (mask & SERIAL_PURGE_RXABORT) {
      SerialPurgeQueueAndCurrent(extension->ReadQueue, &extension->CurrentReadRequest);
      WdfIoQueueStart(extension->ReadQueue);
    }
    if (mask & SERIAL_PURGE_RXCLEAR) {
      // Readers move the first unread byte under ControlLock and byte storage fills under
      // BufferLock: the ring is emptied under both.  A read being filled directly has an empty
      // ring, which is left alone.
      bool emptied = false;
      {
        SpinLockGuard control(&extension->ControlLock);
        SpinLockGuard lock(&extension->BufferLock);
        if (extension->RxBuffer != nullptr && extension->RxFillBase == extension->RxBuffer) {
          SerialResetRing(extension);
          emptied = true;
        }
      }
      // Lifting the receive holds takes BufferLock itself.
      if (emptied) SerialResumeReception(extension);
    }
    // TXCLEAR: the driver keeps no transmit buffer.

    {
      SpinLockGuard lock(&extension->ControlLock);
      context->Status = STATUS_SUCCESS;
      context->Information = 0;
    }
    WDFREQUEST next = nullptr;
    SerialRetrieveNext(&extension->CurrentPurgeRequest, extension->PurgeQueue, &next, TRUE, extension);
    if (next == nullptr) return;
  }
}
