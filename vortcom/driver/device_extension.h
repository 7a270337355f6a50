// The device context of a serial port (SERIAL_DEVICE_EXTENSION), the standard serial structures and
// constants it is built from, and the trace routine.  Every subsystem of the driver includes this.
//
// The fields are grouped by the subsystem that owns them; the order of the groups and of the fields
// inside each group is part of the driver's layout and must not change.
#pragma once

#include "kernel/wdf.h"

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
// Standard serial structures (layouts as applications and other drivers exchange them)
// ---------------------------------------------------------------------------------------------
typedef struct _SERIAL_TIMEOUTS {
  ULONG ReadIntervalTimeout;
  ULONG ReadTotalTimeoutMultiplier;
  ULONG ReadTotalTimeoutConstant;
  ULONG WriteTotalTimeoutMultiplier;
  ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);

typedef struct _SERIAL_CHARS {
  UCHAR EofChar;
  UCHAR ErrorChar;
  UCHAR BreakChar;
  UCHAR EventChar;
  UCHAR XonChar;
  UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;
static_assert(sizeof(SERIAL_CHARS) == 6);

typedef struct _SERIAL_HANDFLOW {
  ULONG ControlHandShake;
  ULONG FlowReplace;
  LONG XonLimit;
  LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;
static_assert(sizeof(SERIAL_HANDFLOW) == 16);

typedef struct _SERIALPERF_STATS {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
} SERIALPERF_STATS, *PSERIALPERF_STATS;
static_assert(sizeof(SERIALPERF_STATS) == 24);

typedef struct _SERIAL_LINE_CONTROL {
  UCHAR StopBits;
  UCHAR Parity;
  UCHAR WordLength;
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);

// Management data blocks kept in the device context.
typedef struct _SERIAL_WMI_COMM_DATA {
  ULONG BaudRate;
  ULONG BitsPerByte;
  ULONG Parity;
  BOOLEAN ParityCheckEnable;
  ULONG StopBits;
  ULONG XoffCharacter;
  ULONG XoffXmitThreshold;
  ULONG XonCharacter;
  ULONG XonXmitThreshold;
  ULONG MaximumBaudRate;
  ULONG MaximumOutputBufferSize;
  ULONG MaximumInputBufferSize;
  BOOLEAN Support16BitMode;
  BOOLEAN SupportDTRDSR;
  BOOLEAN SupportIntervalTimeouts;
  BOOLEAN SupportParityCheck;
  BOOLEAN SupportRTSCTS;
  BOOLEAN SupportXonXoff;
  BOOLEAN SettableBaudRate;
  BOOLEAN SettableDataBits;
  BOOLEAN SettableFlowControl;
  BOOLEAN SettableParity;
  BOOLEAN SettableParityCheck;
  BOOLEAN SettableStopBits;
  BOOLEAN IsBusy;
} SERIAL_WMI_COMM_DATA, *PSERIAL_WMI_COMM_DATA;
static_assert(sizeof(SERIAL_WMI_COMM_DATA) == 64);
static_assert(offsetof(SERIAL_WMI_COMM_DATA, StopBits) == 16);
static_assert(offsetof(SERIAL_WMI_COMM_DATA, Support16BitMode) == 48);
static_assert(offsetof(SERIAL_WMI_COMM_DATA, IsBusy) == 60);

typedef struct _SERIAL_WMI_HW_DATA {
  ULONG IrqNumber;
  ULONG IrqVector;
  ULONG IrqLevel;
  alignas(8) ULONGLONG IrqAffinityMask;  // 8-aligned on both widths, as the block is laid out
  ULONG InterruptType;
  alignas(8) ULONGLONG BaseIOAddress;
} SERIAL_WMI_HW_DATA, *PSERIAL_WMI_HW_DATA;
static_assert(sizeof(SERIAL_WMI_HW_DATA) == 40);
static_assert(offsetof(SERIAL_WMI_HW_DATA, IrqAffinityMask) == 16);
static_assert(offsetof(SERIAL_WMI_HW_DATA, BaseIOAddress) == 32);

typedef struct _SERIAL_WMI_PERF_DATA {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
} SERIAL_WMI_PERF_DATA, *PSERIAL_WMI_PERF_DATA;
static_assert(sizeof(SERIAL_WMI_PERF_DATA) == 24);

#define SERIAL_WMI_PARITY_NONE 0
#define SERIAL_WMI_PARITY_ODD 1
#define SERIAL_WMI_PARITY_EVEN 2
#define SERIAL_WMI_PARITY_SPACE 3
#define SERIAL_WMI_PARITY_MARK 4
#define SERIAL_WMI_STOP_1 0
#define SERIAL_WMI_STOP_1_5 1
#define SERIAL_WMI_STOP_2 2

// ---------------------------------------------------------------------------------------------
// Standard serial constants
// ---------------------------------------------------------------------------------------------
// Handshake (ControlHandShake) and flow (FlowReplace) bits.
#define SERIAL_DTR_MASK ((ULONG)0x03)
#define SERIAL_DTR_CONTROL ((ULONG)0x01)
#define SERIAL_DTR_HANDSHAKE ((ULONG)0x02)
#define SERIAL_CTS_HANDSHAKE ((ULONG)0x08)
#define SERIAL_DSR_HANDSHAKE ((ULONG)0x10)
#define SERIAL_DCD_HANDSHAKE ((ULONG)0x20)
#define SERIAL_DSR_SENSITIVITY ((ULONG)0x40)
#define SERIAL_ERROR_ABORT ((ULONG)0x80000000)
#define SERIAL_AUTO_TRANSMIT ((ULONG)0x01)
#define SERIAL_AUTO_RECEIVE ((ULONG)0x02)
#define SERIAL_ERROR_CHAR ((ULONG)0x04)
#define SERIAL_NULL_STRIPPING ((ULONG)0x08)
#define SERIAL_BREAK_CHAR ((ULONG)0x10)
#define SERIAL_RTS_MASK ((ULONG)0xC0)
#define SERIAL_RTS_CONTROL ((ULONG)0x40)
#define SERIAL_RTS_HANDSHAKE ((ULONG)0x80)
#define SERIAL_TRANSMIT_TOGGLE ((ULONG)0xC0)
#define SERIAL_XOFF_CONTINUE ((ULONG)0x80000000)

// Settable-rate masks.
#define SERIAL_BAUD_075 ((ULONG)0x00000001)
#define SERIAL_BAUD_110 ((ULONG)0x00000002)
#define SERIAL_BAUD_134_5 ((ULONG)0x00000004)
#define SERIAL_BAUD_150 ((ULONG)0x00000008)
#define SERIAL_BAUD_300 ((ULONG)0x00000010)
#define SERIAL_BAUD_600 ((ULONG)0x00000020)
#define SERIAL_BAUD_1200 ((ULONG)0x00000040)
#define SERIAL_BAUD_1800 ((ULONG)0x00000080)
#define SERIAL_BAUD_2400 ((ULONG)0x00000100)
#define SERIAL_BAUD_4800 ((ULONG)0x00000200)
#define SERIAL_BAUD_7200 ((ULONG)0x00000400)
#define SERIAL_BAUD_9600 ((ULONG)0x00000800)
#define SERIAL_BAUD_14400 ((ULONG)0x00001000)
#define SERIAL_BAUD_19200 ((ULONG)0x00002000)
#define SERIAL_BAUD_38400 ((ULONG)0x00004000)
#define SERIAL_BAUD_56K ((ULONG)0x00008000)
#define SERIAL_BAUD_128K ((ULONG)0x00010000)
#define SERIAL_BAUD_115200 ((ULONG)0x00020000)
#define SERIAL_BAUD_57600 ((ULONG)0x00040000)
#define SERIAL_BAUD_USER ((ULONG)0x10000000)

// Events (wait mask bits).
#define SERIAL_EV_RXCHAR 0x0001
#define SERIAL_EV_RXFLAG 0x0002
#define SERIAL_EV_TXEMPTY 0x0004
#define SERIAL_EV_CTS 0x0008
#define SERIAL_EV_DSR 0x0010
#define SERIAL_EV_RLSD 0x0020
#define SERIAL_EV_BREAK 0x0040
#define SERIAL_EV_ERR 0x0080
#define SERIAL_EV_RING 0x0100
#define SERIAL_EV_PERR 0x0200
#define SERIAL_EV_RX80FULL 0x0400
#define SERIAL_EV_EVENT1 0x0800
#define SERIAL_EV_EVENT2 0x1000

// Line errors.
#define SERIAL_ERROR_BREAK 0x00000001
#define SERIAL_ERROR_FRAMING 0x00000002
#define SERIAL_ERROR_OVERRUN 0x00000004
#define SERIAL_ERROR_QUEUEOVERRUN 0x00000008
#define SERIAL_ERROR_PARITY 0x00000010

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

// The I/O controls the request engine tells apart.
#define IOCTL_SERIAL_SET_QUEUE_SIZE ((ULONG)0x001B0008)
#define IOCTL_SERIAL_IMMEDIATE_CHAR ((ULONG)0x001B0018)
#define IOCTL_SERIAL_GET_COMMSTATUS ((ULONG)0x001B006C)
#define IOCTL_SERIAL_XOFF_COUNTER ((ULONG)0x001B0070)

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
  UNICODE_STRING DeviceName;                // storage belongs to a framework string object of the device
  UNICODE_STRING InterfaceReferenceString;  // never filled: always empty
  PDRIVER_OBJECT DriverObject;

  // 2. Naming state
  BOOLEAN SymbolicLinkCreated;
  BOOLEAN DeviceMapEntryCreated;
  BOOLEAN SerialCountIncremented;
  ULONG SkipExternalNaming;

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

  // 16. RTS toggling
  LONG LowerRTSCount;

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

  // 26. Chip generation
  LONG ChipType;

  // 27. Write chunking
  ULONG BulkOutChunkLimit;

  // 28. Bulk-in state: set while a bulk-in read is outstanding.  Tested and changed without a common
  // lock; access it through SerialBulkInReadPending / SerialSetBulkInReadPending (usb/usb.h).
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
