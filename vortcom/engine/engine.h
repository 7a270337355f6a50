// The request engine: the context every request carries, its reference bits, and the operations
// that make a request current, keep it alive while parties still hold it, and complete it exactly
// once.  Also the file-handling callbacks of the engine's subsystem (open, close, flush, file
// information).
#pragma once

#include "driver/device_extension.h"

// ---------------------------------------------------------------------------------------------
// Request context
// ---------------------------------------------------------------------------------------------
typedef struct _REQUEST_CONTEXT {
  ULONG_PTR Information;                     // byte count reported with the completion
  NTSTATUS Status;                           // status the request is completed with
  ULONG Length;                              // length of a read or write
  ULONG_PTR RefBits;                         // REQ_REF_* references held while the request is current
  PVOID SystemBuffer;                        // the request's data buffer
  UCHAR RequestType;                         // WDF_REQUEST_TYPE, truncated to a byte
  PFN_WDF_REQUEST_CANCEL CancelRoutine;      // callback the request is marked with, or none
  BOOLEAN Cancelled;                         // some release of this request carried STATUS_CANCELLED
  PVOID NewBuffer;                           // receive buffer of a pending IOCTL_SERIAL_SET_QUEUE_SIZE
  PSERIAL_DEVICE_EXTENSION DeviceExtension;  // owning device
  ULONG IoControlCode;                       // control code of a device-control request
  // Under ControlLock.  Set when the engine takes a current request out of service to complete it:
  // from then on its completion is under way, outside the lock, and a queue stop leaves it alone.
  // Cleared when a next-request step keeps the request in service (it is marked cancelable again).
  BOOLEAN Finishing;
  // Set when a queue stop handed the request back to the default queue while it was current in a
  // slot with a manual queue behind it: delivered again, it goes ahead of the requests waiting
  // there (they all came after it).  Cleared when it reaches the engine again or is completed.
  BOOLEAN ResumeAhead;
  // Under ControlLock.  Set when a queue stop left the request to a party that still held it, for
  // that party's release to complete it.  A next-request step that keeps it in service instead (an
  // XOFF counter whose character went out starts counting) owes the stop again.
  BOOLEAN StopPending;
} REQUEST_CONTEXT, *PREQUEST_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(REQUEST_CONTEXT, SerialGetRequestContext)

#define REQ_REF_ISR ((ULONG_PTR)0x01)
#define REQ_REF_CANCEL ((ULONG_PTR)0x02)
#define REQ_REF_TOTAL_TIMER ((ULONG_PTR)0x04)
#define REQ_REF_INTERVAL_TIMER ((ULONG_PTR)0x08)
#define REQ_REF_XOFF ((ULONG_PTR)0x10)

// ---------------------------------------------------------------------------------------------
// Pluggable routines of the request kinds
// ---------------------------------------------------------------------------------------------
// Start routine: finds its request in its slot (under ControlLock; an empty slot means there is
// nothing to start) and either leaves it current with references held or finishes it and calls
// SerialRetrieveNext with complete-old TRUE, repeating for each next request.
typedef VOID (*PSERIAL_START_ROUTINE)(PSERIAL_DEVICE_EXTENSION extension);
// Next-request step: completes the request in the slot (unless the kind keeps it), puts the next
// request of the queue (or none) into the slot and reports it through new_request.
typedef VOID (*PSERIAL_GET_NEXT_ROUTINE)(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request,
                                         BOOLEAN complete_old, PSERIAL_DEVICE_EXTENSION extension);
// Synchronising step: runs under ControlLock and BufferLock; takes the request back from the USB
// transfer path, sets Information and drops REQ_REF_ISR if the path held it.  Returns FALSE.
typedef BOOLEAN (*PSERIAL_SYNC_ROUTINE)(PSERIAL_DEVICE_EXTENSION extension);

// ---------------------------------------------------------------------------------------------
// Engine operations
// ---------------------------------------------------------------------------------------------
VOID SerialStartOrForward(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request, WDFQUEUE queue,
                          WDFREQUEST* current_slot, PSERIAL_START_ROUTINE start);
VOID SerialReleaseCurrent(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_SYNC_ROUTINE synchronize,
                          NTSTATUS status, WDFREQUEST* current_slot, WDFQUEUE queue, WDFTIMER interval_timer,
                          WDFTIMER total_timer, PSERIAL_START_ROUTINE start,
                          PSERIAL_GET_NEXT_ROUTINE get_next, ULONG_PTR ref_type);
VOID SerialRetrieveNext(WDFREQUEST* current_slot, WDFQUEUE queue, WDFREQUEST* new_request,
                        BOOLEAN complete_old, PSERIAL_DEVICE_EXTENSION extension);
// Part of SerialReleaseCurrent; called with ControlLock held.
VOID SerialReclaimReferences(WDFREQUEST* current_slot, WDFTIMER interval_timer, WDFTIMER total_timer,
                             PSERIAL_DEVICE_EXTENSION extension, ULONG_PTR ref_type);
VOID SerialPurgeQueueAndCurrent(WDFQUEUE queue, WDFREQUEST* current_slot);
// The second half of SerialPurgeQueueAndCurrent, for a slot without a queue (the wait): a current
// request marked cancelable is cancelled exactly as the framework would; one that is not is left
// alone.  Called without ControlLock.
VOID SerialCancelCurrent(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST* current_slot);
// Both are called with ControlLock held by the callers that own the request's slot.
// SerialSetCancelRoutine marks the request with SerialEvtRequestCancel, which calls
// cancel_routine; when the request turns out cancelled during the marking, cancel_routine is owed
// and runs from SerialRunDeferredCancels once ControlLock is released (see engine.cpp).
VOID SerialSetCancelRoutine(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel_routine);
NTSTATUS SerialClearCancelRoutine(WDFREQUEST request, BOOLEAN drop_reference);
// The framework's cancel callback of every request the engine marks.
VOID SerialEvtRequestCancel(WDFREQUEST request);
// Calls the cancel callbacks owed by markings that met a cancellation.  Called with no spin lock
// held: by the engine after each start routine and next-request step it calls, and by any routine
// that marks a request outside those (the immediate character's start) after it releases
// ControlLock.
VOID SerialRunDeferredCancels(PSERIAL_DEVICE_EXTENSION extension);
BOOLEAN SerialQueueIsIdle(WDFQUEUE queue);
// Serves every manual queue whose slot is empty: its oldest waiting request becomes current and
// starts, unless a request handed back by a queue stop is still to be delivered again ahead of it.
// Called without a spin lock after the power-managed queues have been restarted: a request that
// finished while its queue was held left the next one waiting there with nobody to take it out.
VOID SerialServeWaitingQueues(PSERIAL_DEVICE_EXTENSION extension);
// A request's share of TxBytesQueued: a write's Length, 1 for IOCTL_SERIAL_IMMEDIATE_CHAR and
// IOCTL_SERIAL_XOFF_COUNTER, 0 for anything else.  Counted by SerialStartOrForward and given back,
// by the same measure, by whoever takes the request out of the accounting.
ULONG SerialTransmitShare(const REQUEST_CONTEXT* context);
VOID SerialCompleteWithInfo(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
NTSTATUS SerialRejectOnError(PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request);

// Queue callbacks shared by all five queues.
VOID SerialEvtIoStop(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);
VOID SerialEvtIoResume(WDFQUEUE queue, WDFREQUEST request);
VOID SerialEvtCanceledOnQueue(WDFQUEUE queue, WDFREQUEST request);

// ---------------------------------------------------------------------------------------------
// Open, close, flush and file information (framework and WDM entry points)
// ---------------------------------------------------------------------------------------------
VOID SerialEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file_object);
VOID SerialEvtFileClose(WDFFILEOBJECT file_object);
NTSTATUS SerialWdmDeviceFileCreate(WDFDEVICE device, PIRP irp);
NTSTATUS SerialWdmFileClose(WDFDEVICE device, PIRP irp);
NTSTATUS SerialFlush(WDFDEVICE device, PIRP irp);
NTSTATUS SerialQueryInformationFile(WDFDEVICE device, PIRP irp);
NTSTATUS SerialOpenWorker(WDFDEVICE device);
// PortIsOpen is read by byte storage under BufferLock and by the status path under ControlLock; it
// changes under both (open, close, power transitions), so each of them sees the port open or
// closed, never a change half made.
VOID SerialSetPortIsOpen(PSERIAL_DEVICE_EXTENSION extension, BOOLEAN open);
// D0 entry's re-opening of a port that was open at D0 exit: the port is marked open again only
// while it still has its ring buffer.  A close is not serialised with power transitions and may
// have released the buffer meanwhile; then the port stays closed and FALSE is returned.
BOOLEAN SerialReopenPort(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialFileCloseWorker(WDFDEVICE device);
// Start routine of the purge slot (IOCTL_SERIAL_PURGE).
VOID SerialStartPurge(PSERIAL_DEVICE_EXTENSION extension);
