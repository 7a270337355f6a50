// Modem status, line errors, wait-on-mask, flow control and the modem lines.
#pragma once

#include "engine/engine.h"

// Completion of the interrupt pipe's continuous reader (one status notification per read).
VOID SerialInterruptReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t num_bytes_transferred,
                                 WDFCONTEXT context);
// The modem-status image of the last notification (CTS 0x10, DSR 0x20, RI 0x40, DCD 0x80), with
// the CTS and DSR holds and the modem events brought up to date.  ControlLock held (the
// notification, IOCTL_SERIAL_GET_MODEMSTATUS and the settings reset take it).
UCHAR SerialUpdateModemStatus(PSERIAL_DEVICE_EXTENSION extension);
// Line errors of the last notification: counters, LineErrors, status and replacement characters
// into the receive stream, the error abort.  Returns the line-status image.  ControlLock held.
UCHAR SerialProcessLineStatus(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCommError(WDFDPC dpc);
VOID SerialCompleteWait(WDFDPC dpc);
BOOLEAN SerialGrabWaitFromIsr(PSERIAL_DEVICE_EXTENSION extension);
// Delivers RaisedEvents to a parked wait; ControlLock held.
VOID SerialSatisfyWait(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartMask(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialCancelWait(WDFREQUEST request);

// Line state: SET_CONTROL_LINE_STATE with the given DTR (bit 0) and RTS (bit 1); ControlLineState
// takes the new value when the request succeeds.  Any IRQL up to DISPATCH_LEVEL; no spin lock may be
// held at PASSIVE_LEVEL (the request waits for the chip there).
NTSTATUS SerialSendLineState(PSERIAL_DEVICE_EXTENSION extension, UCHAR state);
VOID SerialRaiseDTR(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialLowerDTR(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialRaiseRTS(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
// Applies a new handflow step by step (all steps while the port is not open) and stores it.
// PASSIVE_LEVEL, no spin lock held.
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
// transmission is held by an XOFF (received, or IOCTL_SERIAL_SET_XOFF); nothing while the port is
// closed.  ControlLock held, any IRQL up to DISPATCH_LEVEL.
VOID SerialQueueLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
// IOCTL_SERIAL_SET_BREAK_ON: RTS up first in transmit-toggle mode, the break, then TX_HOLD_BREAK.
// PASSIVE_LEVEL.
VOID SerialBreakOn(PSERIAL_DEVICE_EXTENSION extension);
// IOCTL_SERIAL_SET_XOFF and IOCTL_SERIAL_SET_XON: transmission held or let go as if the peer had
// sent XOFF or XON (no character is sent).  Take ControlLock themselves.
VOID SerialSetXoff(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialSetXon(PSERIAL_DEVICE_EXTENSION extension);
// Lifts the DTR, RTS and XOFF receive holds once the ring has drained to XonLimit, posting a
// bulk-in read where reading was paused.  With ControlLock held or no lock (takes BufferLock).
VOID SerialResumeReception(PSERIAL_DEVICE_EXTENSION extension);
// Ends a break begun by SerialBreakOn (nothing otherwise).  PASSIVE_LEVEL, no spin lock held.
VOID SerialBreakOff(PSERIAL_DEVICE_EXTENSION extension);
// Lowers RTS in transmit-toggle mode when nothing is left to send, or checks again one character
// time later.  The caller adds 1 to LowerRTSCount just before the call (the timer callback
// excepted); the routine gives it back.  Takes ControlLock: callers hold no spin lock.
VOID SerialTryLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
ULONG SerialCharacterTime(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartTimerLowerRTS(WDFDPC dpc);
VOID SerialInvokePerhapsLowerRTS(WDFTIMER timer);
