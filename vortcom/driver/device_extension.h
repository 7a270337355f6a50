// The device context of a serial port (SERIAL_DEVICE_EXTENSION), the driver's own constants and the
// trace routine.  Every subsystem of the driver includes this; the standard serial structures and
// constants the context is built from are the public ones of serial/serial_defs.h.
//
// The fields are grouped by the subsystem that owns them; the order of the groups and of the fields
// inside each group is part of the driver's layout and must not change.
#pragma once

#include "kernel/wdf.h"
#include "serial/serial_defs.h"

// ---------------------------------------------------------------------------------------------
// Tracing: trace points stay in the code, the routine discards everything.
// ---------------------------------------------------------------------------------------------
inline void SerialTrace(ULONG /*level*/, ULONG /*component*/, const char* /*format*/, ...) {}
#define SERIAL_TRACE_ERROR 2
#define SERIAL_TRACE_INFO 4
#define SERIAL_TRACE_VERBOSE 5
#define SERIAL_TRACE_CHIP 0x1
#define SERIAL_TRACE_PNP 0x2
#define SERIAL_TRACE_POWER 0x4
#define SERIAL_TRACE_IOCTL 0x10
#define SERIAL_TRACE_WRITE 0x20
#define SERIAL_TRACE_READ 0x40

// Pool tag of the driver's own allocations and memory objects ("COMX" in memory).
#define SERIAL_POOL_TAG ((ULONG)0x584D4F43)

// ---------------------------------------------------------------------------------------------
// Driver constants (the standard serial ones come from serial/serial_defs.h)
// ---------------------------------------------------------------------------------------------
// Transmit and receive holds.
#define TX_HOLD_CTS 0x01
#define TX_HOLD_DSR 0x02
#define TX_HOLD_DCD 0x04
#define TX_HOLD_XOFF 0x08
#define TX_HOLD_BREAK 0x10
#define RX_HOLD_DTR 0x01
#define RX_HOLD_XOFF 0x02
#define RX_HOLD_RTS 0x04
#define RX_HOLD_DSR 0x08

// Chip generations (ChipType).
#define CHIP_TYPE_NONE (-1)
#define CHIP_TYPE_COMM_CLASS 0
#define CHIP_TYPE_BASIC 1
#define CHIP_TYPE_ENHANCED 2
#define CHIP_TYPE_EXTENDED 3

// Length of the line coding data stage.
#define SERIAL_LINE_CODING_SIZE 7

// ---------------------------------------------------------------------------------------------
// The device context
// ---------------------------------------------------------------------------------------------
typedef struct _SERIAL_DEVICE_EXTENSION {
  // 1. Identity
  WDFDEVICE Device;
  PDEVICE_OBJECT DeviceObject;
  UNICODE_STRING DeviceName;                // storage belongs to DeviceNameString
  UNICODE_STRING InterfaceReferenceString;  // never filled: always empty
  PDRIVER_OBJECT DriverObject;

  // 2. Naming state.  DeviceNameString holds DeviceName's storage: the driver is its parent, not
  // the device, since the device's children are deleted before the context cleanup removes the
  // device-map value named after DeviceName; SerialUndoExternalNaming deletes it then.
  BOOLEAN SymbolicLinkCreated;
  BOOLEAN DeviceMapEntryCreated;
  BOOLEAN SerialCountIncremented;
  ULONG SkipExternalNaming;
  WDFSTRING DeviceNameString;

  // 3. Open and power flags
  BOOLEAN PortIsOpen;
  BOOLEAN ReopenPending;

  // 4. Manual queues
  WDFQUEUE ReadQueue;
  WDFQUEUE WriteQueue;
  WDFQUEUE MaskQueue;
  WDFQUEUE PurgeQueue;

  // 5. Current requests
  WDFREQUEST CurrentReadRequest;
  PIRP FastReadIrp;
  WDFREQUEST CurrentWriteRequest;
  WDFREQUEST CurrentMaskRequest;
  WDFREQUEST CurrentPurgeRequest;
  WDFREQUEST CurrentWaitRequest;
  WDFREQUEST CurrentImmediateRequest;
  WDFREQUEST CurrentXoffRequest;
  // Cancellation met while a request is being marked cancelable under ControlLock (request
  // engine): the request being marked, changed only by interlocked operations; and, under
  // ControlLock, the cancel callbacks called during such a marking, one per slot at most, that the
  // engine runs once the lock is released.
  PVOID volatile MarkingRequest;
  WDFREQUEST DeferredCancelRequest[7];
  PFN_WDF_REQUEST_CANCEL DeferredCancelRoutine[7];
  // Under ControlLock: per manual queue (read, write, mask, purge), the request a queue stop
  // handed back to the default queue while it was current there, until it is delivered again or
  // completed.  While it is named here its queue is not served, so that it keeps its place ahead.
  WDFREQUEST HandedBackRequest[4];
  // Under ControlLock: per slot (in the engine's order), how many runs of the slot's start routine
  // the engine has under way; and the queue stops the engine owes, with their queues: one that
  // found its request being started (finished when the run ends), or left it to a party whose
  // release kept it in service.  One per slot at most.
  LONG StartRunning[7];
  WDFREQUEST StopOwedRequest[7];
  WDFQUEUE StopOwedQueue[7];

  // 6. Controller parameters
  ULONG ClockRate;
  ULONG TxFifoAmount;

  // 7. Read interval timing (100-ns units)
  LONGLONG ReadIntervalLength;
  LONGLONG IntervalPollShort;
  LONGLONG IntervalPollLong;
  LONGLONG IntervalPollCutover;
  LONGLONG LastReadProgressTime;
  LONGLONG* IntervalPollPeriod;

  // 8. Write progress
  ULONG WriteRemaining;
  PUCHAR WriteNextByte;

  // 9. Receive ring buffer
  PUCHAR RxBuffer;
  PUCHAR RxFillBase;
  ULONG RxBytesBuffered;
  PUCHAR RxFillNext;
  PUCHAR RxFillLast;
  PUCHAR RxFirstUnread;
  ULONG RxBufferSize;
  ULONG Rx80FullCount;
  ULONG ReadCharsNeeded;

  // 10. Events
  ULONG IsrWaitMask;
  ULONG RaisedEvents;
  PULONG MaskLocation;

  // 11. Holds and errors
  ULONG TXHolding;
  ULONG RXHolding;
  ULONG LineErrors;

  // 12. Transmit count
  ULONG TxBytesQueued;

  // 13. Read progress
  ULONG ReadIntervalMark;
  ULONG ReadCharsSinceCheck;

  // 14. Baud rate (bits per second)
  ULONG CurrentBaud;

  // 15. XOFF counter
  ULONG XoffCountdown;

  // 16. RTS toggling.  TxDrainChecks: the one-character checks a lowering attempt still lets pass
  // before it counts the transmitter as idle once nothing is on its way to the chip (time for the
  // chip to send what its transmit FIFO holds); changed only by interlocked operations.
  LONG LowerRTSCount;
  LONG TxDrainChecks;

  // 17. Supported rates
  ULONG SupportedBauds;

  // 18. Serial settings
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_CHARS SpecialChars;
  SERIAL_HANDFLOW HandFlow;
  SERIALPERF_STATS PerfStats;

  // 19. Line byte and byte flags
  UCHAR LineControl;
  BOOLEAN TxHoldingEmpty;
  BOOLEAN ImmediateInProgress;
  BOOLEAN EmptiedTransmit;  // the transmit-emptied flag of the write path
  UCHAR ImmediateByte;
  UCHAR DataBitsMask;
  UCHAR LsrMstEscape;
  UCHAR RxFifoTrigger;

  // 20. DPCs, in their order here (creation order differs: see SerialCreateTimersAndDpcs)
  WDFDPC CompleteWriteDpc;
  WDFDPC CompleteReadDpc;
  WDFDPC CommErrorDpc;
  WDFDPC CommWaitDpc;
  WDFDPC CompleteImmediateDpc;
  WDFDPC XoffCountCompleteDpc;
  WDFDPC StartTimerLowerRTSDpc;

  // 21. Timers
  WDFTIMER ReadRequestTotalTimer;
  WDFTIMER ReadRequestIntervalTimer;
  WDFTIMER WriteRequestTotalTimer;
  WDFTIMER ImmediateTotalTimer;
  WDFTIMER XoffCountTimer;
  WDFTIMER LowerRTSTimer;

  // 22. Management data
  SERIAL_WMI_COMM_DATA WmiCommData;
  SERIAL_WMI_HW_DATA WmiHwData;
  SERIAL_WMI_PERF_DATA WmiPerfData;

  // 23. USB objects.  The three pipes also form an array indexed by transfer index
  // (0 interrupt, PIPE_BULK_OUT 1, PIPE_BULK_IN 2).
  WDFUSBDEVICE UsbDevice;
  WDFUSBINTERFACE UsbInterface;
  union {
    struct {
      WDFUSBPIPE InterruptPipe;
      WDFUSBPIPE BulkOutPipe;
      WDFUSBPIPE BulkInPipe;
    };
    WDFUSBPIPE Pipes[3];
  };
  USB_DEVICE_DESCRIPTOR DeviceDescriptor;

  // 24. Line and modem state
  UCHAR ControlLineState;  // bit 0 DTR, bit 1 RTS as last sent
  USHORT UartState;
  USHORT PrevUartState;

  // 25. Transmit path
  ULONG WriteInFlight;
  BOOLEAN XoffReceived;
  BOOLEAN WriteHeld;
  // Names the write chunk now on the bulk-out pipe (a new value per chunk, under ControlLock); the
  // transfer carries the same value, so that only that chunk's completion moves the write on.
  ULONG WriteChunkTag;
  // Names the immediate character's transfer now on the bulk-out pipe (a new value per character,
  // under ControlLock), so that a late completion of one taken back does not end the next.
  ULONG ImmediateTag;

  // 26. Chip generation
  LONG ChipType;

  // 27. Write chunking
  ULONG BulkOutChunkLimit;

  // 28. Bulk-in state: set while a bulk-in read is outstanding.  Changed without a common lock, only
  // by atomic operations: claimed by the one poster that sends a read, given back by the bulk-in
  // completion or a refused send (SerialUSB_PostBulkInRead and the mark's helpers in usb/usb.h).
  BOOLEAN BulkInReadPending;

  // 29. Chip flow control and configuration
  BOOLEAN HwRtsFlow;
  BOOLEAN HwCtsFlow;
  UCHAR DCR[3];

  // 30. Line-control request copy: the last SERIAL_LINE_CONTROL received
  SERIAL_LINE_CONTROL LastLineControl;

  // 31. Line coding
  UCHAR LineCoding[SERIAL_LINE_CODING_SIZE];
  BOOLEAN ExtBaudMatched;

  // 32. Spin locks (ControlLock before BufferLock when both are taken)
  KSPIN_LOCK ControlLock;
  KSPIN_LOCK BufferLock;

  // 33. Chip probing data
  USHORT EepromProbeWord;
  UCHAR EepromStatus;
  BOOLEAN Dcr0Override;
} SERIAL_DEVICE_EXTENSION, *PSERIAL_DEVICE_EXTENSION;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SERIAL_DEVICE_EXTENSION, SerialGetDeviceExtension)

static_assert(offsetof(SERIAL_DEVICE_EXTENSION, BulkOutPipe) ==
              offsetof(SERIAL_DEVICE_EXTENSION, Pipes) + sizeof(WDFUSBPIPE));
static_assert(offsetof(SERIAL_DEVICE_EXTENSION, BulkInPipe) ==
              offsetof(SERIAL_DEVICE_EXTENSION, Pipes) + 2 * sizeof(WDFUSBPIPE));
