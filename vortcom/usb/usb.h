// USB transport and chip control: the control-request wire format, the vendor register map, the
// transfer routines, chip identification and start-up, the configuration registers and hardware
// flow control, line coding and baud rates, EEPROM access, and the signal registers with raw
// register access, class requests with caller data and pass-through transfers.
#pragma once

#include <atomic>

#include "driver/device_extension.h"

#ifndef CHIP_VENDOR_ID
#define CHIP_VENDOR_ID 0x1209
#endif

// ---------------------------------------------------------------------------------------------
// Control-request wire format
// ---------------------------------------------------------------------------------------------
// bmRequestType values.
#define SERIAL_REQTYPE_STANDARD_DEVICE_OUT 0x00
#define SERIAL_REQTYPE_CLASS_INTERFACE_OUT 0x21
#define SERIAL_REQTYPE_VENDOR_DEVICE_OUT 0x40
#define SERIAL_REQTYPE_VENDOR_DEVICE_IN 0xC0

// bRequest of every vendor register write and read.
#define VENDOR_REQUEST 1

// Communications-class requests.
#define SERIAL_CDC_SET_COMM_FEATURE 0x02
#define SERIAL_CDC_SET_LINE_CODING 0x20
#define SERIAL_CDC_SET_CONTROL_LINE_STATE 0x22
#define SERIAL_CDC_SEND_BREAK 0x23
// wValue of SET_COMM_FEATURE: the abstract state.
#define SERIAL_CDC_ABSTRACT_STATE 0x0001

// Standard request CLEAR_FEATURE, feature DEVICE_REMOTE_WAKEUP.
#define SERIAL_STD_CLEAR_FEATURE 0x01
#define SERIAL_FEATURE_DEVICE_REMOTE_WAKEUP 0x0001

// Transfer indexes of the pipe array and transfer sizes.
#define PIPE_INTERRUPT 0
#define PIPE_BULK_OUT 1
#define PIPE_BULK_IN 2
#define BULK_IN_READ_SIZE 384
#define INTERRUPT_READ_SIZE 10

// ---------------------------------------------------------------------------------------------
// Register map.  DCR[0..2] have write address n and read address 0x80 + n; every other register r
// has write address r * 0x0101 and read address (r + 0x80) * 0x0101.
// ---------------------------------------------------------------------------------------------
#define REG_DCR0 0
#define REG_DCR1 1
#define REG_DCR2 2
#define REG_EEPROM_DATA 3
#define REG_EEPROM_CONTROL 4
#define REG_XONXOFF_CHARS 5
#define REG_INPUT_SIGNAL_CONFIG 6
#define REG_INPUT_SIGNAL_DATA 7
#define REG_RESET_DOWNSTREAM 8
#define REG_RESET_UPSTREAM 9
#define REG_FLOW_THRESHOLD 11
#define REG_GP23_CONFIG 12
#define REG_GP23_DATA 13
#define REG_CB1 14
#define REG_CB2 15

constexpr USHORT SerialRegWriteAddress(ULONG reg) {
  return reg <= REG_DCR2 ? (USHORT)reg : (USHORT)(reg * 0x0101);
}
constexpr USHORT SerialRegReadAddress(ULONG reg) {
  return reg <= REG_DCR2 ? (USHORT)(0x80 + reg) : (USHORT)((reg + 0x80) * 0x0101);
}
static_assert(SerialRegWriteAddress(5) == 0x0505 && SerialRegReadAddress(6) == 0x8686);
static_assert(SerialRegWriteAddress(REG_DCR1) == 0x0001 && SerialRegReadAddress(REG_DCR2) == 0x0082);

// Bits of the configuration registers.
#define DCR0_XONXOFF 0xC0
#define DCR0_HW_CTS 0x40
#define DCR0_HW_RTS 0x20
#define DCR0_OVERRIDE_VALUE 0x31
#define DCR1_OVERRIDE_TRIGGER 0x08

// An 8-byte setup packet with wLength left for the transport to fill.
inline WDF_USB_CONTROL_SETUP_PACKET SerialUSB_SetupPacket(UCHAR request_type, UCHAR request, USHORT value,
                                                          USHORT index) {
  WDF_USB_CONTROL_SETUP_PACKET packet;
  memset(&packet, 0, sizeof(packet));
  packet.Packet.bm.Byte = request_type;
  packet.Packet.bRequest = request;
  packet.Packet.wValue.Value = value;
  packet.Packet.wIndex.Value = index;
  return packet;
}

// The bulk-in mark: set while a bulk-in read is outstanding.  Setting it is a claim (one atomic
// exchange inside SerialUSB_AsyncTransfer), so that of several posters racing only one sends a read;
// the bulk-in completion and a refused send give it back.
inline BOOLEAN SerialBulkInReadPending(PSERIAL_DEVICE_EXTENSION extension) {
  return std::atomic_ref<BOOLEAN>(extension->BulkInReadPending).load();
}
// Claims the mark; TRUE when this caller set it (it was clear).
inline BOOLEAN SerialClaimBulkInRead(PSERIAL_DEVICE_EXTENSION extension) {
  return std::atomic_ref<BOOLEAN>(extension->BulkInReadPending).exchange(TRUE) ? FALSE : TRUE;
}
inline VOID SerialEndBulkInRead(PSERIAL_DEVICE_EXTENSION extension) {
  std::atomic_ref<BOOLEAN>(extension->BulkInReadPending).store(FALSE);
}

// ---------------------------------------------------------------------------------------------
// Transport
// ---------------------------------------------------------------------------------------------
NTSTATUS SerialUSB_SelectInterfaces(WDFDEVICE device);
NTSTATUS SerialUSB_SelectInterfaces1(WDFDEVICE device);
NTSTATUS SerialUSB_ConfigContReader(PSERIAL_DEVICE_EXTENSION extension);
// Synchronous at PASSIVE_LEVEL; above it the request is sent without waiting (an outgoing data
// stage is copied, an incoming one is dropped, bytes_transferred is left untouched).
NTSTATUS SerialUSB_ControlRequest(WDFUSBDEVICE usb_device, PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                  PVOID buffer, ULONG buffer_length, PULONG bytes_transferred);
VOID SerialUSB_ControlRequestComplete(WDFREQUEST request, WDFIOTARGET target,
                                      PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// What a bulk-out transfer carries.  Write chunks, the XON/XOFF characters the driver sends itself
// and the immediate character share the pipe and the completion routine; each bulk-out request
// carries this record in its context, so that its completion is matched to what it carried and
// only the current write's own chunk in flight moves the write on.
#define BULK_OUT_FLOW_CHAR 0    // an XON or XOFF of the driver's own flow control
#define BULK_OUT_WRITE_CHUNK 1  // a chunk of a write; Tag names the chunk (WriteChunkTag)
#define BULK_OUT_IMMEDIATE 2    // the immediate character
typedef struct _BULK_OUT_CONTEXT {
  ULONG Carries;
  ULONG Tag;
} BULK_OUT_CONTEXT, *PBULK_OUT_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(BULK_OUT_CONTEXT, SerialGetBulkOutContext)

// One bulk transfer.  A transfer whose pipe the device lacks fails with STATUS_INVALID_DEVICE_STATE
// and sends nothing.  A bulk-in read is sent only by the caller that claims the bulk-in mark; while
// another read is outstanding it returns STATUS_DEVICE_BUSY and sends nothing.  A bulk-out
// transfer records `carries` and `tag` in its request's context (reads ignore them).
NTSTATUS SerialUSB_AsyncTransfer(PSERIAL_DEVICE_EXTENSION extension, ULONG transfer_index, PVOID buffer,
                                 ULONG length, ULONG carries = BULK_OUT_FLOW_CHAR, ULONG tag = 0);
// Posts the next bulk-in read of BULK_IN_READ_SIZE bytes unless one is outstanding: the one way
// every part (open, D0 entry, the bulk-in completion, resumed reception) posts a read.
inline NTSTATUS SerialUSB_PostBulkInRead(PSERIAL_DEVICE_EXTENSION extension) {
  return SerialUSB_AsyncTransfer(extension, PIPE_BULK_IN, nullptr, BULK_IN_READ_SIZE);
}

// A control request whose data stage is wrapped as framework memory first (the data stage of
// register reads, the line coding and EEPROM reads); a failure to create the memory is returned
// without sending anything.
NTSTATUS SerialUSB_ControlRequestWithData(PSERIAL_DEVICE_EXTENSION extension,
                                          PWDF_USB_CONTROL_SETUP_PACKET setup_packet, PVOID buffer,
                                          ULONG buffer_length, PULONG bytes_transferred);

// ---------------------------------------------------------------------------------------------
// Chip identification and start-up
// ---------------------------------------------------------------------------------------------
NTSTATUS SerialUSBStartDevice(WDFDEVICE device);
BOOLEAN SerialUSB_IsEEPROMVEND(WDFDEVICE device);
NTSTATUS SerialUSB_InitHW(WDFDEVICE device);
NTSTATUS SerialUSB_ControlRemoteWakeup(PSERIAL_DEVICE_EXTENSION extension, ULONG unused);
// Generation from the device descriptor's class and control packet size (string test aside).
LONG SerialUSB_ClassifyChip(UCHAR device_class, UCHAR max_packet_size0);
// The generation-3 test on the first 32 characters of string descriptor 2.
BOOLEAN SerialUSB_IsExtendedString(const USHORT* characters);

// ---------------------------------------------------------------------------------------------
// Registers and hardware flow control
// ---------------------------------------------------------------------------------------------
BOOLEAN SerialUSB_SetDCR(PSERIAL_DEVICE_EXTENSION extension, ULONG reg);
BOOLEAN SerialUSB_GetDCR(PSERIAL_DEVICE_EXTENSION extension, ULONG reg);
BOOLEAN SerialUSB_UpdateFlowDCR(PSERIAL_DEVICE_EXTENSION extension);
NTSTATUS SerialUSB_SetHWRTS(PSERIAL_DEVICE_EXTENSION extension, UCHAR on);
NTSTATUS SerialUSB_SetHWCTS(PSERIAL_DEVICE_EXTENSION extension, UCHAR on);
NTSTATUS SerialUSB_SetXonXoffState(PSERIAL_DEVICE_EXTENSION extension, UCHAR on);
VOID SerialUSB_SetXonXoffSymbol(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_CHARS* chars);
NTSTATUS SerialUSB_SetBreak(PSERIAL_DEVICE_EXTENSION extension, UCHAR on);
NTSTATUS SerialUSB_ResetDataPipe(PSERIAL_DEVICE_EXTENSION extension, UCHAR upstream);
VOID SerialUSB_SetFlowThreshold(PSERIAL_DEVICE_EXTENSION extension);
// A vendor register write (wValue = write address, wIndex = value, no data stage).
NTSTATUS SerialUSB_WriteRegister(PSERIAL_DEVICE_EXTENSION extension, USHORT write_address, USHORT value);

// ---------------------------------------------------------------------------------------------
// Line coding and baud rates
// ---------------------------------------------------------------------------------------------
typedef struct _SERIAL_BAUD_ENTRY {
  ULONG Rate;
  ULONG RateWord;
} SERIAL_BAUD_ENTRY, *PSERIAL_BAUD_ENTRY;

#define SERIAL_BAUD_TABLE_ROWS 35
#define SERIAL_EXT_BAUD_MAX 10
extern const SERIAL_BAUD_ENTRY BaudTable[SERIAL_BAUD_TABLE_ROWS];
// Driver-wide extended rates, filled once at driver load.
extern SERIAL_BAUD_ENTRY ExtBaudTable[SERIAL_EXT_BAUD_MAX];
extern LONG ExtBaudCount;

// Row of BaudTable for a request: the first exact match, else the nearest-neighbour rule.
ULONG SerialUSB_FindBaudTableRow(ULONG requested_rate);
BOOLEAN SerialUSB_FindAvailExtBaudRate(ULONG requested_rate, PULONG index);

// What SerialUSB_SetBaud sends and records for a request on a chip generation.
typedef struct _SERIAL_BAUD_CHOICE {
  ULONG Rate;      // becomes CurrentBaud
  ULONG RateWord;  // dwDTERate of the line coding
  BOOLEAN ExtMatched;
  ULONG ChunkLimit;  // BulkOutChunkLimit
} SERIAL_BAUD_CHOICE;
SERIAL_BAUD_CHOICE SerialUSB_ChooseBaud(LONG chip_type, ULONG requested_rate);

// Parses an "ExtBaudrate" text of `length` characters into the table; returns the number of
// entries (0 for a malformed value).
LONG SerialUSB_ParseExtBaudrate(const char* text, size_t length, SERIAL_BAUD_ENTRY* table);

// Bytes 4-6 of the line coding (stop bits, parity, data bits) from a line byte; the rate word in
// bytes 0-3 is left as it is.
VOID SerialUSB_BuildLineCodingFormat(UCHAR line_control, UCHAR line_coding[SERIAL_LINE_CODING_SIZE]);
// Bytes 0-3 of the line coding: the rate word, little-endian.
VOID SerialUSB_StoreRateWord(ULONG rate_word, UCHAR line_coding[SERIAL_LINE_CODING_SIZE]);

NTSTATUS SerialUSB_SetLineControl(PSERIAL_DEVICE_EXTENSION extension);
NTSTATUS SerialUSB_SetBaud(PSERIAL_DEVICE_EXTENSION extension, ULONG rate);
NTSTATUS SerialUSB_RegReadExtBaudrate(PUNICODE_STRING registry_path);

// ---------------------------------------------------------------------------------------------
// EEPROM
// ---------------------------------------------------------------------------------------------
// Polls of the busy bit before an EEPROM command gives up with STATUS_IO_TIMEOUT.
#define SERIAL_EEPROM_BUSY_POLL_LIMIT 200
// Data bytes one EEPROM write may carry: as many as its 8-bit addresses.  A longer write, and a
// read that would pass address 0xFFFF, are refused with STATUS_INVALID_PARAMETER, nothing sent.
#define SERIAL_EEPROM_WRITE_MAX 256
BOOLEAN SerialUSB_EEPROM_ReadStatus(PSERIAL_DEVICE_EXTENSION extension);
NTSTATUS SerialUSB_EEPROM_Write(PSERIAL_DEVICE_EXTENSION extension, PUCHAR buffer, ULONG length);
NTSTATUS SerialUSB_EEPROM_ReadData(PSERIAL_DEVICE_EXTENSION extension, PUCHAR buffer, ULONG count,
                                   PULONG bytes);

// ---------------------------------------------------------------------------------------------
// Signal registers, raw register access, class requests with caller data and pass-through
// ---------------------------------------------------------------------------------------------
// Every routine here waits for its USB request (PASSIVE_LEVEL, no spin lock held).  A generation
// that lacks a register gets STATUS_NOT_SUPPORTED, nothing sent and 0 bytes.  Routines that
// receive report the bytes that came in `bytes` (0 when the request failed); without a buffer
// they report STATUS_NO_MEMORY, routines that only send STATUS_INVALID_PARAMETER.  A control
// transfer's data stage is at most 0xFFFF bytes: longer reads ask for that much.
NTSTATUS SerialUSB_GetInputSignalConfig(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes);
NTSTATUS SerialUSB_GetInputSignalData(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes);
NTSTATUS SerialUSB_SetInputSignalConfig(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
NTSTATUS SerialUSB_SetInputSignalData(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
NTSTATUS SerialUSB_GP23GetConfig(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes);
NTSTATUS SerialUSB_GP23GetData(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes);
NTSTATUS SerialUSB_GP23SetConfig(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
NTSTATUS SerialUSB_GP23SetData(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
NTSTATUS SerialUSB_GetCB1(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes);
NTSTATUS SerialUSB_GetCB2(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, PULONG bytes);
NTSTATUS SerialUSB_SetCB1(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
NTSTATUS SerialUSB_SetCB2(PSERIAL_DEVICE_EXTENSION extension, USHORT value);
// Raw vendor register access: a write with wValue = word 0 and wIndex = word 1 of `buffer`, and a
// read with wValue = word 0 of `buffer` whose answer overwrites the buffer.  Neither touches the
// shadow DCR.
NTSTATUS SerialUSB_SendEncap(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer);
NTSTATUS SerialUSB_GetEncap(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes);
// SET_COMM_FEATURE (abstract state) with word 0 of `buffer` as data, and SET_CONTROL_LINE_STATE
// with word 0 as wValue; neither changes the driver's own state (ControlLineState stays).
NTSTATUS SerialUSB_SetFeature(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer);
NTSTATUS SerialUSB_SendCtrlState(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer);
// Synchronous transfers on the data pipes, without a time limit, past the driver's own receive and
// transmit paths.  A transfer queues behind the ones already on its pipe (the driver's bulk-in
// read, the continuous reader's interrupt reads).
NTSTATUS SerialUSB_ReadInterrupt(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes);
NTSTATUS SerialUSB_WriteBulk(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length);
NTSTATUS SerialUSB_ReadBulk(PSERIAL_DEVICE_EXTENSION extension, PVOID buffer, ULONG length, PULONG bytes);
