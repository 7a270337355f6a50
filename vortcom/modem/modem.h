// Modem status, line errors, wait-on-mask, flow control and the modem lines.
#pragma once

#include "engine/engine.h"

// Completion of the interrupt pipe's continuous reader (one status notification per read).
VOID SerialInterruptReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t num_bytes_transferred,
                                 WDFCONTEXT context);
UCHAR SerialUpdateModemStatus(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCommError(WDFDPC dpc);
VOID SerialCompleteWait(WDFDPC dpc);
BOOLEAN SerialGrabWaitFromIsr(PSERIAL_DEVICE_EXTENSION extension);
// Delivers RaisedEvents to a parked wait; ControlLock held.
VOID SerialSatisfyWait(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartMask(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCancelWait(WDFREQUEST request);

// Line state: SET_CONTROL_LINE_STATE with the given DTR (bit 0) and RTS (bit 1); ControlLineState
// takes the new value when the request succeeds.
NTSTATUS SerialSendLineState(PSERIAL_DEVICE_EXTENSION extension, UCHAR state);
VOID SerialRaiseDTR(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialLowerDTR(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialRaiseRTS(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialApplyHandFlow(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_HANDFLOW* handflow);
// The receive-flow triggers, run by byte storage for a byte that goes into the ring buffer, before
// it is stored (RxBytesBuffered still the level without it); ControlLock and BufferLock held.
// Lowers DTR or RTS, or sets RX_HOLD_XOFF (and sends the XOFF character below generation 2), as the
// ring passes the handshake thresholds.
VOID SerialReceiveFlowTriggers(PSERIAL_DEVICE_EXTENSION extension);
// TRUE when DSR sensitivity holds reception and the byte is to be dropped.
BOOLEAN SerialCheckDsrHold(PSERIAL_DEVICE_EXTENSION extension);
// Sends the XON (or XOFF) character of SpecialChars as a one-byte bulk-out transfer, beside any
// write in progress; its completion is not awaited.  Any IRQL up to DISPATCH_LEVEL.
VOID SerialSendXon(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialSendXoff(PSERIAL_DEVICE_EXTENSION extension);
// In transmit-toggle mode, an attempt to lower RTS one character time later: queues
// StartTimerLowerRTSDpc and counts it in LowerRTSCount when it was not queued already.  Used when
// transmission is held by an XOFF (received, or IOCTL_SERIAL_SET_XOFF).  Any IRQL up to
// DISPATCH_LEVEL, with or without ControlLock.
VOID SerialQueueLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
// IOCTL_SERIAL_SET_BREAK_ON: RTS up first in transmit-toggle mode, the break, then TX_HOLD_BREAK.
// PASSIVE_LEVEL.
VOID SerialBreakOn(PSERIAL_DEVICE_EXTENSION extension);
// IOCTL_SERIAL_SET_XOFF and IOCTL_SERIAL_SET_XON: transmission held or let go as if the peer had
// sent XOFF or XON (no character is sent).  Take ControlLock themselves.
VOID SerialSetXoff(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialSetXon(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialResumeReception(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialBreakOff(PSERIAL_DEVICE_EXTENSION extension);
// The caller adds 1 to LowerRTSCount just before the call (the timer callback excepted); the
// routine gives it back.
VOID SerialTryLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
ULONG SerialCharacterTime(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartTimerLowerRTS(WDFDPC dpc);
VOID SerialInvokePerhapsLowerRTS(WDFTIMER timer);
