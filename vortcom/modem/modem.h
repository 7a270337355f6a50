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
// TRUE when DSR sensitivity holds reception and the byte is to be dropped.
BOOLEAN SerialCheckDsrHold(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialResumeReception(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialBreakOff(PSERIAL_DEVICE_EXTENSION extension);
// The caller adds 1 to LowerRTSCount just before the call (the timer callback excepted); the
// routine gives it back.
VOID SerialTryLowerRTS(PSERIAL_DEVICE_EXTENSION extension);
ULONG SerialCharacterTime(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStartTimerLowerRTS(WDFDPC dpc);
VOID SerialInvokePerhapsLowerRTS(WDFTIMER timer);
