// The serial port as applications and other drivers see it: the records the port's I/O controls
// exchange, their bits and values, every I/O control code the port answers (standard, internal and
// vendor), the management data blocks, and the device interface a port registers.
//
// Layouts are the standard serial ones, identical on 32-bit x86 and x86-64 (checked below): an
// application built for either width exchanges these records byte for byte with the driver.  Plain
// data only; the driver includes this through its device context, applications include it directly.
#pragma once

#include <cstddef>

#include "nt/types.h"

// ---------------------------------------------------------------------------------------------
// Records exchanged by the standard I/O controls
// ---------------------------------------------------------------------------------------------
// IOCTL_SERIAL_SET_BAUD_RATE / GET_BAUD_RATE: bits per second.
typedef struct _SERIAL_BAUD_RATE {
  ULONG BaudRate;
} SERIAL_BAUD_RATE, *PSERIAL_BAUD_RATE;

// IOCTL_SERIAL_SET_LINE_CONTROL / GET_LINE_CONTROL.
typedef struct _SERIAL_LINE_CONTROL {
  UCHAR StopBits;    // STOP_BIT_1, STOP_BITS_1_5, STOP_BITS_2
  UCHAR Parity;      // NO_PARITY ... SPACE_PARITY
  UCHAR WordLength;  // 5 to 8
} SERIAL_LINE_CONTROL, *PSERIAL_LINE_CONTROL;

// IOCTL_SERIAL_SET_TIMEOUTS / GET_TIMEOUTS, in milliseconds.
typedef struct _SERIAL_TIMEOUTS {
  ULONG ReadIntervalTimeout;
  ULONG ReadTotalTimeoutMultiplier;
  ULONG ReadTotalTimeoutConstant;
  ULONG WriteTotalTimeoutMultiplier;
  ULONG WriteTotalTimeoutConstant;
} SERIAL_TIMEOUTS, *PSERIAL_TIMEOUTS;

// IOCTL_SERIAL_SET_QUEUE_SIZE, in bytes.
typedef struct _SERIAL_QUEUE_SIZE {
  ULONG InSize;
  ULONG OutSize;
} SERIAL_QUEUE_SIZE, *PSERIAL_QUEUE_SIZE;

// IOCTL_SERIAL_SET_CHARS / GET_CHARS.
typedef struct _SERIAL_CHARS {
  UCHAR EofChar;
  UCHAR ErrorChar;
  UCHAR BreakChar;
  UCHAR EventChar;
  UCHAR XonChar;
  UCHAR XoffChar;
} SERIAL_CHARS, *PSERIAL_CHARS;

// IOCTL_SERIAL_SET_HANDFLOW / GET_HANDFLOW.
typedef struct _SERIAL_HANDFLOW {
  ULONG ControlHandShake;  // SERIAL_DTR_*, SERIAL_*_HANDSHAKE, SERIAL_DSR_SENSITIVITY, SERIAL_ERROR_ABORT
  ULONG FlowReplace;       // SERIAL_AUTO_*, SERIAL_ERROR_CHAR, SERIAL_NULL_STRIPPING, SERIAL_BREAK_CHAR,
                           // SERIAL_RTS_*, SERIAL_XOFF_CONTINUE
  LONG XonLimit;
  LONG XoffLimit;
} SERIAL_HANDFLOW, *PSERIAL_HANDFLOW;

// IOCTL_SERIAL_GET_COMMSTATUS.
typedef struct _SERIAL_STATUS {
  ULONG Errors;            // SERIAL_ERROR_* accumulated since the last query
  ULONG HoldReasons;       // SERIAL_TX_WAITING_*, SERIAL_RX_WAITING_FOR_DSR
  ULONG AmountInInQueue;   // bytes received and not yet read
  ULONG AmountInOutQueue;  // bytes written and not yet sent
  BOOLEAN EofReceived;
  BOOLEAN WaitForImmediate;
} SERIAL_STATUS, *PSERIAL_STATUS;

// IOCTL_SERIAL_XOFF_COUNTER.
typedef struct _SERIAL_XOFF_COUNTER {
  ULONG Timeout;   // milliseconds; 0: none
  LONG Counter;    // bytes to receive; must be above 0
  UCHAR XoffChar;  // the character sent
} SERIAL_XOFF_COUNTER, *PSERIAL_XOFF_COUNTER;

// IOCTL_SERIAL_GET_PROPERTIES.
typedef struct _SERIAL_COMMPROP {
  USHORT PacketLength;
  USHORT PacketVersion;
  ULONG ServiceMask;  // SERIAL_SP_SERIALCOMM
  ULONG Reserved1;
  ULONG MaxTxQueue;
  ULONG MaxRxQueue;
  ULONG MaxBaud;              // a SERIAL_BAUD_* bit
  ULONG ProvSubType;          // SERIAL_SP_RS232 ...
  ULONG ProvCapabilities;     // SERIAL_PCF_*
  ULONG SettableParams;       // SERIAL_SP_PARITY ...
  ULONG SettableBaud;         // SERIAL_BAUD_*
  USHORT SettableData;        // SERIAL_DATABITS_*
  USHORT SettableStopParity;  // SERIAL_STOPBITS_*, SERIAL_PARITY_*
  ULONG CurrentTxQueue;
  ULONG CurrentRxQueue;
  ULONG ProvSpec1;
  ULONG ProvSpec2;
  WCHAR ProvChar[1];
} SERIAL_COMMPROP, *PSERIAL_COMMPROP;

// IOCTL_SERIAL_GET_STATS.
typedef struct _SERIALPERF_STATS {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
} SERIALPERF_STATS, *PSERIALPERF_STATS;

// IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS (out) and IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS (in).
typedef struct _SERIAL_BASIC_SETTINGS {
  SERIAL_TIMEOUTS Timeouts;
  SERIAL_HANDFLOW HandFlow;
  ULONG RxFifo;
  ULONG TxFifo;
} SERIAL_BASIC_SETTINGS, *PSERIAL_BASIC_SETTINGS;

// ---------------------------------------------------------------------------------------------
// Line control values
// ---------------------------------------------------------------------------------------------
#define STOP_BIT_1 0
#define STOP_BITS_1_5 1
#define STOP_BITS_2 2

#define NO_PARITY 0
#define ODD_PARITY 1
#define EVEN_PARITY 2
#define MARK_PARITY 3
#define SPACE_PARITY 4

// ---------------------------------------------------------------------------------------------
// Handshake (ControlHandShake) and flow (FlowReplace) bits
// ---------------------------------------------------------------------------------------------
#define SERIAL_DTR_MASK ((ULONG)0x03)
#define SERIAL_DTR_CONTROL ((ULONG)0x01)
#define SERIAL_DTR_HANDSHAKE ((ULONG)0x02)
#define SERIAL_CTS_HANDSHAKE ((ULONG)0x08)
#define SERIAL_DSR_HANDSHAKE ((ULONG)0x10)
#define SERIAL_DCD_HANDSHAKE ((ULONG)0x20)
#define SERIAL_OUT_HANDSHAKEMASK ((ULONG)0x38)
#define SERIAL_DSR_SENSITIVITY ((ULONG)0x40)
#define SERIAL_ERROR_ABORT ((ULONG)0x80000000)
#define SERIAL_CONTROL_INVALID ((ULONG)0x7FFFFF84)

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
#define SERIAL_FLOW_INVALID ((ULONG)0x7FFFFF20)

// ---------------------------------------------------------------------------------------------
// Events (wait mask) and line errors
// ---------------------------------------------------------------------------------------------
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

#define SERIAL_ERROR_BREAK 0x00000001
#define SERIAL_ERROR_FRAMING 0x00000002
#define SERIAL_ERROR_OVERRUN 0x00000004
#define SERIAL_ERROR_QUEUEOVERRUN 0x00000008
#define SERIAL_ERROR_PARITY 0x00000010

// ---------------------------------------------------------------------------------------------
// Hold reasons (SERIAL_STATUS.HoldReasons)
// ---------------------------------------------------------------------------------------------
#define SERIAL_TX_WAITING_FOR_CTS ((ULONG)0x00000001)
#define SERIAL_TX_WAITING_FOR_DSR ((ULONG)0x00000002)
#define SERIAL_TX_WAITING_FOR_DCD ((ULONG)0x00000004)
#define SERIAL_TX_WAITING_FOR_XON ((ULONG)0x00000008)
#define SERIAL_TX_WAITING_XOFF_SENT ((ULONG)0x00000010)
#define SERIAL_TX_WAITING_ON_BREAK ((ULONG)0x00000020)
#define SERIAL_RX_WAITING_FOR_DSR ((ULONG)0x00000040)

// ---------------------------------------------------------------------------------------------
// Purge mask (IOCTL_SERIAL_PURGE)
// ---------------------------------------------------------------------------------------------
#define SERIAL_PURGE_TXABORT 0x00000001
#define SERIAL_PURGE_RXABORT 0x00000002
#define SERIAL_PURGE_TXCLEAR 0x00000004
#define SERIAL_PURGE_RXCLEAR 0x00000008

// ---------------------------------------------------------------------------------------------
// Modem and line state
// ---------------------------------------------------------------------------------------------
// IOCTL_SERIAL_GET_DTRRTS: the output lines.
#define SERIAL_DTR_STATE ((ULONG)0x00000001)
#define SERIAL_RTS_STATE ((ULONG)0x00000002)
// IOCTL_SERIAL_GET_MODEMSTATUS: the input lines, as a 16550 modem-status register reports them.
#define SERIAL_CTS_STATE ((ULONG)0x00000010)
#define SERIAL_DSR_STATE ((ULONG)0x00000020)
#define SERIAL_RI_STATE ((ULONG)0x00000040)
#define SERIAL_DCD_STATE ((ULONG)0x00000080)

// Modem-status register bits: changes (low nibble) and current states (high nibble).
#define SERIAL_MSR_DCTS 0x01
#define SERIAL_MSR_DDSR 0x02
#define SERIAL_MSR_TERI 0x04
#define SERIAL_MSR_DDCD 0x08
#define SERIAL_MSR_CTS 0x10
#define SERIAL_MSR_DSR 0x20
#define SERIAL_MSR_RI 0x40
#define SERIAL_MSR_DCD 0x80

// Line-status register bits.
#define SERIAL_LSR_DR 0x01       // data ready
#define SERIAL_LSR_OE 0x02       // overrun
#define SERIAL_LSR_PE 0x04       // parity error
#define SERIAL_LSR_FE 0x08       // framing error
#define SERIAL_LSR_BI 0x10       // break
#define SERIAL_LSR_THRE 0x20     // transmit holding register empty
#define SERIAL_LSR_TEMT 0x40     // transmitter empty
#define SERIAL_LSR_FIFOERR 0x80  // error in the receive FIFO

// Modem-control image (IOCTL_SERIAL_GET_MODEM_CONTROL / SET_MODEM_CONTROL).
#define SERIAL_IOC_MCR_DTR ((ULONG)0x00000001)
#define SERIAL_IOC_MCR_RTS ((ULONG)0x00000002)
#define SERIAL_IOC_MCR_OUT1 ((ULONG)0x00000004)
#define SERIAL_IOC_MCR_OUT2 ((ULONG)0x00000008)
#define SERIAL_IOC_MCR_LOOP ((ULONG)0x00000010)

// FIFO-control image (IOCTL_SERIAL_SET_FIFO_CONTROL).
#define SERIAL_IOC_FCR_FIFO_ENABLE ((ULONG)0x00000001)
#define SERIAL_IOC_FCR_RCVR_RESET ((ULONG)0x00000002)
#define SERIAL_IOC_FCR_XMIT_RESET ((ULONG)0x00000004)
#define SERIAL_IOC_FCR_DMA_MODE ((ULONG)0x00000008)
#define SERIAL_IOC_FCR_RES1 ((ULONG)0x00000010)
#define SERIAL_IOC_FCR_RES2 ((ULONG)0x00000020)
#define SERIAL_IOC_FCR_RCVR_TRIGGER_LSB ((ULONG)0x00000040)
#define SERIAL_IOC_FCR_RCVR_TRIGGER_MSB ((ULONG)0x00000080)

// Status insertion into the receive stream (IOCTL_SERIAL_LSRMST_INSERT): the escape character is
// followed by one of these, then the data the kind names.
#define SERIAL_LSRMST_ESCAPE ((UCHAR)0x00)      // a received byte equal to the escape character
#define SERIAL_LSRMST_LSR_DATA ((UCHAR)0x01)    // line-status image, then the received byte
#define SERIAL_LSRMST_LSR_NODATA ((UCHAR)0x02)  // line-status image
#define SERIAL_LSRMST_MST ((UCHAR)0x03)         // modem-status image

// ---------------------------------------------------------------------------------------------
// Properties (SERIAL_COMMPROP)
// ---------------------------------------------------------------------------------------------
#define SERIAL_SP_SERIALCOMM ((ULONG)0x00000001)  // ServiceMask

// ProvSubType.
#define SERIAL_SP_UNSPECIFIED ((ULONG)0x00000000)
#define SERIAL_SP_RS232 ((ULONG)0x00000001)
#define SERIAL_SP_PARALLEL ((ULONG)0x00000002)
#define SERIAL_SP_RS422 ((ULONG)0x00000003)
#define SERIAL_SP_RS423 ((ULONG)0x00000004)
#define SERIAL_SP_RS449 ((ULONG)0x00000005)
#define SERIAL_SP_MODEM ((ULONG)0x00000006)

// ProvCapabilities.
#define SERIAL_PCF_DTRDSR ((ULONG)0x0001)
#define SERIAL_PCF_RTSCTS ((ULONG)0x0002)
#define SERIAL_PCF_CD ((ULONG)0x0004)
#define SERIAL_PCF_PARITY_CHECK ((ULONG)0x0008)
#define SERIAL_PCF_XONXOFF ((ULONG)0x0010)
#define SERIAL_PCF_SETXCHAR ((ULONG)0x0020)
#define SERIAL_PCF_TOTALTIMEOUTS ((ULONG)0x0040)
#define SERIAL_PCF_INTTIMEOUTS ((ULONG)0x0080)
#define SERIAL_PCF_SPECIALCHARS ((ULONG)0x0100)
#define SERIAL_PCF_16BITMODE ((ULONG)0x0200)

// SettableParams.
#define SERIAL_SP_PARITY ((ULONG)0x0001)
#define SERIAL_SP_BAUD ((ULONG)0x0002)
#define SERIAL_SP_DATABITS ((ULONG)0x0004)
#define SERIAL_SP_STOPBITS ((ULONG)0x0008)
#define SERIAL_SP_HANDSHAKING ((ULONG)0x0010)
#define SERIAL_SP_PARITY_CHECK ((ULONG)0x0020)
#define SERIAL_SP_CARRIER_DETECT ((ULONG)0x0040)

// SettableData.
#define SERIAL_DATABITS_5 ((USHORT)0x0001)
#define SERIAL_DATABITS_6 ((USHORT)0x0002)
#define SERIAL_DATABITS_7 ((USHORT)0x0004)
#define SERIAL_DATABITS_8 ((USHORT)0x0008)
#define SERIAL_DATABITS_16 ((USHORT)0x0010)
#define SERIAL_DATABITS_16X ((USHORT)0x0020)

// SettableStopParity.
#define SERIAL_STOPBITS_10 ((USHORT)0x0001)
#define SERIAL_STOPBITS_15 ((USHORT)0x0002)
#define SERIAL_STOPBITS_20 ((USHORT)0x0004)
#define SERIAL_PARITY_NONE ((USHORT)0x0100)
#define SERIAL_PARITY_ODD ((USHORT)0x0200)
#define SERIAL_PARITY_EVEN ((USHORT)0x0400)
#define SERIAL_PARITY_MARK ((USHORT)0x0800)
#define SERIAL_PARITY_SPACE ((USHORT)0x1000)

// Settable-rate masks (SettableBaud, MaxBaud).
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

// ---------------------------------------------------------------------------------------------
// Standard I/O controls (IRP_MJ_DEVICE_CONTROL)
// ---------------------------------------------------------------------------------------------
#define SERIAL_IOCTL(function) CTL_CODE(FILE_DEVICE_SERIAL_PORT, (function), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_SERIAL_SET_BAUD_RATE SERIAL_IOCTL(1)
#define IOCTL_SERIAL_SET_QUEUE_SIZE SERIAL_IOCTL(2)
#define IOCTL_SERIAL_SET_LINE_CONTROL SERIAL_IOCTL(3)
#define IOCTL_SERIAL_SET_BREAK_ON SERIAL_IOCTL(4)
#define IOCTL_SERIAL_SET_BREAK_OFF SERIAL_IOCTL(5)
#define IOCTL_SERIAL_IMMEDIATE_CHAR SERIAL_IOCTL(6)
#define IOCTL_SERIAL_SET_TIMEOUTS SERIAL_IOCTL(7)
#define IOCTL_SERIAL_GET_TIMEOUTS SERIAL_IOCTL(8)
#define IOCTL_SERIAL_SET_DTR SERIAL_IOCTL(9)
#define IOCTL_SERIAL_CLR_DTR SERIAL_IOCTL(10)
#define IOCTL_SERIAL_RESET_DEVICE SERIAL_IOCTL(11)
#define IOCTL_SERIAL_SET_RTS SERIAL_IOCTL(12)
#define IOCTL_SERIAL_CLR_RTS SERIAL_IOCTL(13)
#define IOCTL_SERIAL_SET_XOFF SERIAL_IOCTL(14)
#define IOCTL_SERIAL_SET_XON SERIAL_IOCTL(15)
#define IOCTL_SERIAL_GET_WAIT_MASK SERIAL_IOCTL(16)
#define IOCTL_SERIAL_SET_WAIT_MASK SERIAL_IOCTL(17)
#define IOCTL_SERIAL_WAIT_ON_MASK SERIAL_IOCTL(18)
#define IOCTL_SERIAL_PURGE SERIAL_IOCTL(19)
#define IOCTL_SERIAL_GET_BAUD_RATE SERIAL_IOCTL(20)
#define IOCTL_SERIAL_GET_LINE_CONTROL SERIAL_IOCTL(21)
#define IOCTL_SERIAL_GET_CHARS SERIAL_IOCTL(22)
#define IOCTL_SERIAL_SET_CHARS SERIAL_IOCTL(23)
#define IOCTL_SERIAL_GET_HANDFLOW SERIAL_IOCTL(24)
#define IOCTL_SERIAL_SET_HANDFLOW SERIAL_IOCTL(25)
#define IOCTL_SERIAL_GET_MODEMSTATUS SERIAL_IOCTL(26)
#define IOCTL_SERIAL_GET_COMMSTATUS SERIAL_IOCTL(27)
#define IOCTL_SERIAL_XOFF_COUNTER SERIAL_IOCTL(28)
#define IOCTL_SERIAL_GET_PROPERTIES SERIAL_IOCTL(29)
#define IOCTL_SERIAL_GET_DTRRTS SERIAL_IOCTL(30)
#define IOCTL_SERIAL_LSRMST_INSERT SERIAL_IOCTL(31)
#define IOCTL_SERIAL_CONFIG_SIZE SERIAL_IOCTL(32)
#define IOCTL_SERIAL_GET_COMMCONFIG SERIAL_IOCTL(33)  // not served: STATUS_INVALID_PARAMETER
#define IOCTL_SERIAL_SET_COMMCONFIG SERIAL_IOCTL(34)  // not served: STATUS_INVALID_PARAMETER
#define IOCTL_SERIAL_GET_STATS SERIAL_IOCTL(35)
#define IOCTL_SERIAL_CLEAR_STATS SERIAL_IOCTL(36)
#define IOCTL_SERIAL_GET_MODEM_CONTROL SERIAL_IOCTL(37)
#define IOCTL_SERIAL_SET_MODEM_CONTROL SERIAL_IOCTL(38)
#define IOCTL_SERIAL_SET_FIFO_CONTROL SERIAL_IOCTL(39)

// ---------------------------------------------------------------------------------------------
// Internal I/O controls (IRP_MJ_INTERNAL_DEVICE_CONTROL, kernel callers only).  Their values
// overlap the standard ones; the major function tells them apart.
// ---------------------------------------------------------------------------------------------
#define IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE SERIAL_IOCTL(1)
#define IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE SERIAL_IOCTL(2)
#define IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS SERIAL_IOCTL(3)
#define IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS SERIAL_IOCTL(4)

// ---------------------------------------------------------------------------------------------
// Vendor I/O controls (IRP_MJ_DEVICE_CONTROL): the chip's registers, pins and EEPROM, raw
// transfers on its pipes, its descriptors and identification.  Functions from 0x800 upwards of
// the unknown device type.  Multi-byte values in their buffers are little-endian.
// ---------------------------------------------------------------------------------------------
#define VORTCOM_IOCTL_FUNCTION_BASE 0x800
#define VORTCOM_IOCTL(index) \
  CTL_CODE(FILE_DEVICE_UNKNOWN, VORTCOM_IOCTL_FUNCTION_BASE + (index), METHOD_BUFFERED, FILE_ANY_ACCESS)

#define IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR VORTCOM_IOCTL(0x00)
#define IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR VORTCOM_IOCTL(0x01)
#define IOCTL_VORTCOM_GET_STRING_DESCRIPTOR VORTCOM_IOCTL(0x02)
#define IOCTL_VORTCOM_SEND_ENCAP VORTCOM_IOCTL(0x03)
#define IOCTL_VORTCOM_GET_ENCAP VORTCOM_IOCTL(0x04)
#define IOCTL_VORTCOM_READ_INTERRUPT VORTCOM_IOCTL(0x05)
#define IOCTL_VORTCOM_WRITE_BULK VORTCOM_IOCTL(0x06)
#define IOCTL_VORTCOM_READ_BULK VORTCOM_IOCTL(0x07)
#define IOCTL_VORTCOM_SEND_CTRL_STATE VORTCOM_IOCTL(0x08)
#define IOCTL_VORTCOM_SET_FEATURE VORTCOM_IOCTL(0x09)
#define IOCTL_VORTCOM_EEPROM_WRITE VORTCOM_IOCTL(0x0A)
#define IOCTL_VORTCOM_EEPROM_READ VORTCOM_IOCTL(0x0B)
#define IOCTL_VORTCOM_NO_OPERATION VORTCOM_IOCTL(0x0C)
#define IOCTL_VORTCOM_DELETE_REG VORTCOM_IOCTL(0x0D)
// Functions 0x80E to 0x813 are not assigned.
#define IOCTL_VORTCOM_GP0_OUTPUT_ENABLE VORTCOM_IOCTL(0x14)
#define IOCTL_VORTCOM_GP1_OUTPUT_ENABLE VORTCOM_IOCTL(0x15)
#define IOCTL_VORTCOM_GP0_SET_VALUE VORTCOM_IOCTL(0x16)
#define IOCTL_VORTCOM_GP1_SET_VALUE VORTCOM_IOCTL(0x17)
#define IOCTL_VORTCOM_GP0_GET_VALUE VORTCOM_IOCTL(0x18)
#define IOCTL_VORTCOM_GP1_GET_VALUE VORTCOM_IOCTL(0x19)
#define IOCTL_VORTCOM_GET_IC_TYPE VORTCOM_IOCTL(0x1A)
#define IOCTL_VORTCOM_GET_CB1 VORTCOM_IOCTL(0x1B)
#define IOCTL_VORTCOM_SET_CB1 VORTCOM_IOCTL(0x1C)
#define IOCTL_VORTCOM_GET_CB2 VORTCOM_IOCTL(0x1D)
#define IOCTL_VORTCOM_SET_CB2 VORTCOM_IOCTL(0x1E)
#define IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG VORTCOM_IOCTL(0x1F)
#define IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG VORTCOM_IOCTL(0x20)
#define IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA VORTCOM_IOCTL(0x21)
#define IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA VORTCOM_IOCTL(0x22)
#define IOCTL_VORTCOM_GP23_SET_CONFIG VORTCOM_IOCTL(0x23)
#define IOCTL_VORTCOM_GP23_GET_CONFIG VORTCOM_IOCTL(0x24)
#define IOCTL_VORTCOM_GP23_SET_DATA VORTCOM_IOCTL(0x25)
#define IOCTL_VORTCOM_GP23_GET_DATA VORTCOM_IOCTL(0x26)
// Functions 0x827 and 0x828 are not assigned.
#define IOCTL_VORTCOM_GET_DRIVER_VERSION VORTCOM_IOCTL(0x29)

// The first and the last code of the vendor range; codes between them that are not assigned above
// are refused like any unknown code.
#define IOCTL_VORTCOM_FIRST IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR
#define IOCTL_VORTCOM_LAST IOCTL_VORTCOM_GET_DRIVER_VERSION

// ---------------------------------------------------------------------------------------------
// Management (WMI) data blocks
// ---------------------------------------------------------------------------------------------
// MSSerial_CommInfo: the communication settings.
typedef struct _SERIAL_WMI_COMM_DATA {
  ULONG BaudRate;
  ULONG BitsPerByte;
  ULONG Parity;  // SERIAL_WMI_PARITY_*
  BOOLEAN ParityCheckEnable;
  ULONG StopBits;  // SERIAL_WMI_STOP_*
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

#define SERIAL_WMI_PARITY_NONE 0
#define SERIAL_WMI_PARITY_ODD 1
#define SERIAL_WMI_PARITY_EVEN 2
#define SERIAL_WMI_PARITY_SPACE 3
#define SERIAL_WMI_PARITY_MARK 4
#define SERIAL_WMI_STOP_1 0
#define SERIAL_WMI_STOP_1_5 1
#define SERIAL_WMI_STOP_2 2

// MSSerial_HardwareConfiguration.  The 64-bit fields are 8-aligned on both widths, as the block is
// laid out.
typedef struct _SERIAL_WMI_HW_DATA {
  ULONG IrqNumber;
  ULONG IrqVector;
  ULONG IrqLevel;
  alignas(8) ULONGLONG IrqAffinityMask;
  ULONG InterruptType;
  alignas(8) ULONGLONG BaseIOAddress;
} SERIAL_WMI_HW_DATA, *PSERIAL_WMI_HW_DATA;

// MSSerial_PerformanceInformation: the counters of SERIALPERF_STATS, in the same order.
typedef struct _SERIAL_WMI_PERF_DATA {
  ULONG ReceivedCount;
  ULONG TransmittedCount;
  ULONG FrameErrorCount;
  ULONG SerialOverrunErrorCount;
  ULONG BufferOverrunErrorCount;
  ULONG ParityErrorCount;
} SERIAL_WMI_PERF_DATA, *PSERIAL_WMI_PERF_DATA;

// MSSerial_CommProperties: the fields of SERIAL_COMMPROP up to ProvSpec2, then the number of
// provider-specific characters (always 0 here) and four zero bytes.
typedef struct _SERIAL_WMI_COMM_PROPERTIES {
  USHORT PacketLength;
  USHORT PacketVersion;
  ULONG ServiceMask;
  ULONG Reserved1;
  ULONG MaxTxQueue;
  ULONG MaxRxQueue;
  ULONG MaxBaud;
  ULONG ProvSubType;
  ULONG ProvCapabilities;
  ULONG SettableParams;
  ULONG SettableBaud;
  USHORT SettableData;
  USHORT SettableStopParity;
  ULONG CurrentTxQueue;
  ULONG CurrentRxQueue;
  ULONG ProvSpec1;
  ULONG ProvSpec2;
  ULONG ProvCharSize;
  UCHAR ProvChar[4];
} SERIAL_WMI_COMM_PROPERTIES, *PSERIAL_WMI_COMM_PROPERTIES;

// The blocks' GUIDs, as published for the standard serial classes.
// {A0EC11A8-B16C-11D1-BD98-00A0C906BE2D}
inline constexpr GUID MSSerial_PortName_GUID = {
    0xA0EC11A8, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
// {EDB16A62-B16C-11D1-BD98-00A0C906BE2D}
inline constexpr GUID MSSerial_CommInfo_GUID = {
    0xEDB16A62, 0xB16C, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
// {270B9B86-B16D-11D1-BD98-00A0C906BE2D}
inline constexpr GUID MSSerial_HardwareConfiguration_GUID = {
    0x270B9B86, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
// {56415ACC-B16D-11D1-BD98-00A0C906BE2D}
inline constexpr GUID MSSerial_PerformanceInformation_GUID = {
    0x56415ACC, 0xB16D, 0x11D1, {0xBD, 0x98, 0x00, 0xA0, 0xC9, 0x06, 0xBE, 0x2D}};
// {8209EC2A-2D6B-11D2-BA49-00A0C9062910}
inline constexpr GUID MSSerial_CommProperties_GUID = {
    0x8209EC2A, 0x2D6B, 0x11D2, {0xBA, 0x49, 0x00, 0xA0, 0xC9, 0x06, 0x29, 0x10}};

// ---------------------------------------------------------------------------------------------
// Device interface of every COM port
// ---------------------------------------------------------------------------------------------
// {86E0D1E0-8089-11D0-9CE4-08003E301F73}
inline constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};

// ---------------------------------------------------------------------------------------------
// Layouts, identical on both widths
// ---------------------------------------------------------------------------------------------
static_assert(sizeof(SERIAL_BAUD_RATE) == 4);
static_assert(sizeof(SERIAL_LINE_CONTROL) == 3);
static_assert(offsetof(SERIAL_LINE_CONTROL, StopBits) == 0 && offsetof(SERIAL_LINE_CONTROL, Parity) == 1 &&
              offsetof(SERIAL_LINE_CONTROL, WordLength) == 2);
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(offsetof(SERIAL_TIMEOUTS, WriteTotalTimeoutConstant) == 16);
static_assert(sizeof(SERIAL_QUEUE_SIZE) == 8);
static_assert(sizeof(SERIAL_CHARS) == 6);
static_assert(offsetof(SERIAL_CHARS, XonChar) == 4 && offsetof(SERIAL_CHARS, XoffChar) == 5);
static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(offsetof(SERIAL_HANDFLOW, XonLimit) == 8 && offsetof(SERIAL_HANDFLOW, XoffLimit) == 12);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(offsetof(SERIAL_STATUS, EofReceived) == 16 && offsetof(SERIAL_STATUS, WaitForImmediate) == 17);
static_assert(sizeof(SERIAL_XOFF_COUNTER) == 12);
static_assert(offsetof(SERIAL_XOFF_COUNTER, Counter) == 4 && offsetof(SERIAL_XOFF_COUNTER, XoffChar) == 8);
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(offsetof(SERIAL_COMMPROP, ServiceMask) == 4 && offsetof(SERIAL_COMMPROP, MaxBaud) == 20 &&
              offsetof(SERIAL_COMMPROP, SettableBaud) == 36 &&
              offsetof(SERIAL_COMMPROP, SettableData) == 40 &&
              offsetof(SERIAL_COMMPROP, SettableStopParity) == 42 &&
              offsetof(SERIAL_COMMPROP, CurrentTxQueue) == 44 && offsetof(SERIAL_COMMPROP, ProvSpec2) == 56 &&
              offsetof(SERIAL_COMMPROP, ProvChar) == 60);
static_assert(sizeof(SERIALPERF_STATS) == 24);
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44);
static_assert(offsetof(SERIAL_BASIC_SETTINGS, HandFlow) == 20 &&
              offsetof(SERIAL_BASIC_SETTINGS, RxFifo) == 36 && offsetof(SERIAL_BASIC_SETTINGS, TxFifo) == 40);
static_assert(sizeof(SERIAL_WMI_COMM_DATA) == 64);
static_assert(offsetof(SERIAL_WMI_COMM_DATA, ParityCheckEnable) == 12 &&
              offsetof(SERIAL_WMI_COMM_DATA, StopBits) == 16 &&
              offsetof(SERIAL_WMI_COMM_DATA, MaximumInputBufferSize) == 44 &&
              offsetof(SERIAL_WMI_COMM_DATA, Support16BitMode) == 48 &&
              offsetof(SERIAL_WMI_COMM_DATA, SettableStopBits) == 59 &&
              offsetof(SERIAL_WMI_COMM_DATA, IsBusy) == 60);
static_assert(sizeof(SERIAL_WMI_HW_DATA) == 40);
static_assert(offsetof(SERIAL_WMI_HW_DATA, IrqAffinityMask) == 16 &&
              offsetof(SERIAL_WMI_HW_DATA, InterruptType) == 24 &&
              offsetof(SERIAL_WMI_HW_DATA, BaseIOAddress) == 32);
static_assert(sizeof(SERIAL_WMI_PERF_DATA) == 24);
static_assert(sizeof(SERIAL_WMI_COMM_PROPERTIES) == 68);
static_assert(offsetof(SERIAL_WMI_COMM_PROPERTIES, ProvSpec2) == 56 &&
              offsetof(SERIAL_WMI_COMM_PROPERTIES, ProvCharSize) == 60 &&
              offsetof(SERIAL_WMI_COMM_PROPERTIES, ProvChar) == 64);
