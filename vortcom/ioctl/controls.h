// Inside the serial I/O-control dispatcher: one handler per standard control.  The dispatcher
// retrieves the buffers with the minimum lengths of its table, then calls the handler, which sets
// the request context's Information and returns the status to complete with, or STATUS_PENDING
// when it handed the request over to the request engine (which completes it later).
#pragma once

#include "ioctl/ioctl.h"

struct SERIAL_IOCTL_CALL {
  PSERIAL_DEVICE_EXTENSION Extension;
  WDFREQUEST Request;
  PREQUEST_CONTEXT Context;
  PVOID Input;  // the system buffer, when the table asks for an input minimum
  size_t InputLength;
  PVOID Output;  // the system buffer, when the table asks for an output minimum
  size_t OutputLength;
};

typedef NTSTATUS (*PSERIAL_IOCTL_HANDLER)(const SERIAL_IOCTL_CALL& call);

// One row of a dispatcher's table.
struct SerialIoctlEntry {
  ULONG Code;
  ULONG InputMinimum;   // 0: the input buffer is not retrieved
  ULONG OutputMinimum;  // 0: the output buffer is not retrieved
  PSERIAL_IOCTL_HANDLER Handler;
};

// Runs `io_control_code` by its row of `table`: a code not in it is STATUS_INVALID_PARAMETER; a
// buffer shorter than the row's minimum fails with the retrieve call's status; otherwise the
// handler's status.
NTSTATUS SerialDispatchIoctlTable(const SerialIoctlEntry* table, size_t count,
                                  PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request,
                                  PREQUEST_CONTEXT context, ULONG io_control_code);

// Returns `value` in the output buffer (at least sizeof(T) long, the table's minimum) and reports
// its size.
template <typename T>
NTSTATUS SerialReturnValue(const SERIAL_IOCTL_CALL& call, const T& value) {
  *static_cast<T*>(call.Output) = value;
  call.Context->Information = sizeof(T);
  return STATUS_SUCCESS;
}

// Line, rate, characters, handflow, time-outs, queue size and status insertion (settings.cpp).
NTSTATUS SerialIoctlSetBaudRate(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetBaudRate(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetQueueSize(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetLineControl(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetLineControl(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetTimeouts(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetTimeouts(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetChars(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetChars(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetHandflow(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetHandflow(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlLsrMstInsert(const SERIAL_IOCTL_CALL& call);
// TRUE when the handflow's XonLimit and XoffLimit lie within the receive ring (0 to RxBufferSize).
BOOLEAN SerialHandFlowLimitsFit(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_HANDFLOW& handflow);

// Output lines, break, XON/XOFF, modem status and control (lines.cpp).
NTSTATUS SerialIoctlSetBreakOn(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetBreakOff(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetDtr(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlClrDtr(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetRts(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlClrRts(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetXoff(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetXon(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetModemStatus(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetDtrRts(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetModemControl(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetModemControl(const SERIAL_IOCTL_CALL& call);

// Requests handed to the engine, status, properties and statistics (status.cpp).
NTSTATUS SerialIoctlImmediateChar(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlXoffCounter(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetWaitMask(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlSetWaitMask(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlWaitOnMask(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlPurge(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetCommStatus(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetProperties(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlConfigSize(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlGetStats(const SERIAL_IOCTL_CALL& call);
NTSTATUS SerialIoctlClearStats(const SERIAL_IOCTL_CALL& call);
// The controls that only succeed: IOCTL_SERIAL_RESET_DEVICE, IOCTL_SERIAL_SET_FIFO_CONTROL.
NTSTATUS SerialIoctlNothing(const SERIAL_IOCTL_CALL& call);
