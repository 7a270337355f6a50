// The receive path and read requests: the ring buffer and every write into it, the bulk-in
// completion, the read callbacks, the read start routine with its time-out decision, the read
// timers and completion DPC, the read's synchronising step and the ring's growth.
#pragma once

#include "engine/engine.h"

// Markers of ReadIntervalMark: set by the party that is finishing the current read, so that a
// pending interval-timer callback knows how the read ends.  Any other value is a byte count.
#define SERIAL_COMPLETE_READ_CANCEL ((ULONG)0xFFFFFFFF)
#define SERIAL_COMPLETE_READ_TOTAL ((ULONG)0xFFFFFFFE)
#define SERIAL_COMPLETE_READ_COMPLETE ((ULONG)0xFFFFFFFD)

// ---- bulk-in data and the ring buffer ----------------------------------------------------------
VOID SerialBulkInComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                          WDFCONTEXT context);
// Stores one received byte into the read in service (read mode) or the ring buffer, with the
// receive-flow triggers, the XOFF counter, the 80 %-full event and the overrun rules.  Called with
// ControlLock and BufferLock held (every caller holds both: the bulk-in completion and the
// line-status processing).  DISPATCH_LEVEL, no allocation.
VOID SerialStoreReceivedChar(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte);
// Ring mode with the ring empty.  Called with BufferLock held (and ControlLock, except by a receive
// purge while the fill is in ring mode).
VOID SerialResetRing(PSERIAL_DEVICE_EXTENSION extension);
// Copies `count` unread bytes (at most RxBytesBuffered), oldest first, out of the ring and moves
// RxFirstUnread past them; RxBytesBuffered is left to the caller.  ControlLock held, ring mode.
VOID SerialCopyFromRing(PSERIAL_DEVICE_EXTENSION extension, PUCHAR destination, ULONG count);
// Copies the ring's unread bytes, oldest first, to `new_buffer`; returns their number.  Both locks
// held.
ULONG SerialMoveToNewIntBuffer(PSERIAL_DEVICE_EXTENSION extension, PUCHAR new_buffer);

// ---- read requests -----------------------------------------------------------------------------
VOID SerialEvtIoRead(WDFQUEUE queue, WDFREQUEST request, size_t length);
NTSTATUS SerialWdmFileRead(WDFDEVICE device, PIRP irp);
// Start routine of the read slot: reads and IOCTL_SERIAL_SET_QUEUE_SIZE requests.
VOID SerialStartRead(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCompleteRead(WDFDPC dpc);
VOID SerialReadTimeout(WDFTIMER timer);
VOID SerialIntervalReadTimeout(WDFTIMER timer);
VOID SerialCancelRead(WDFREQUEST request);
// Synchronising step of the read releases; both locks held.
BOOLEAN SerialGrabReadFromIsr(PSERIAL_DEVICE_EXTENSION extension);
// Copy from the ring into the current read (ControlLock held) or into FastReadIrp; the callers
// take the count off RxBytesBuffered.
ULONG SerialGetCharsFromIntBuffer(PSERIAL_DEVICE_EXTENSION extension);
ULONG SerialGetCharsFromIntBuffer2(PSERIAL_DEVICE_EXTENSION extension);
// Hands the current read to the receive path (read mode) unless the ring already filled it.
// ControlLock held, so no batch of received bytes runs in between; it takes BufferLock around the
// count updates and the hand-off, and lifts receive holds (SerialResumeReception takes BufferLock
// itself) between them.
BOOLEAN SerialGiveReadToIsr(PSERIAL_DEVICE_EXTENSION extension, PULONG copied, PBOOLEAN all_done);

// The read time-out decision for a read of `chars_needed` bytes under `timeouts` (the read
// time-out table).
typedef struct _SERIAL_READ_TIMEOUT_PLAN {
  BOOLEAN ReturnWithWhatIsPresent;  // complete at once with what the ring holds
  BOOLEAN ReturnOnFirstData;        // complete at once if the ring gave any byte
  BOOLEAN CrunchDownToOne;          // otherwise wait for one byte only
  BOOLEAN UseTotalTimer;
  BOOLEAN UseIntervalTimer;
  LONGLONG TotalDueTime;  // relative, 100-ns units (negative)
} SERIAL_READ_TIMEOUT_PLAN;
SERIAL_READ_TIMEOUT_PLAN SerialReadTimeoutPlan(const SERIAL_TIMEOUTS& timeouts, ULONG chars_needed);
