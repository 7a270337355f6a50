// The serial I/O-control dispatcher: entry checks shared by the standard and vendor controls, the
// table of standard controls with their minimum buffer lengths, and completion.  The internal
// controls have their own callback (internal.cpp).
#include "ioctl/ioctl.h"

#include "driver/spin_lock.h"
#include "ioctl/controls.h"

namespace {

// The standard controls served.  IOCTL_SERIAL_GET_COMMCONFIG and IOCTL_SERIAL_SET_COMMCONFIG are not
// here: like every code missing from the table, they are refused.
constexpr SerialIoctlEntry kSerialIoctls[] = {
    {IOCTL_SERIAL_SET_BAUD_RATE, sizeof(SERIAL_BAUD_RATE), 0, SerialIoctlSetBaudRate},
    {IOCTL_SERIAL_SET_QUEUE_SIZE, sizeof(SERIAL_QUEUE_SIZE), 0, SerialIoctlSetQueueSize},
    {IOCTL_SERIAL_SET_LINE_CONTROL, sizeof(SERIAL_LINE_CONTROL), 0, SerialIoctlSetLineControl},
    {IOCTL_SERIAL_SET_BREAK_ON, 0, 0, SerialIoctlSetBreakOn},
    {IOCTL_SERIAL_SET_BREAK_OFF, 0, 0, SerialIoctlSetBreakOff},
    {IOCTL_SERIAL_IMMEDIATE_CHAR, sizeof(UCHAR), 0, SerialIoctlImmediateChar},
    {IOCTL_SERIAL_SET_TIMEOUTS, sizeof(SERIAL_TIMEOUTS), 0, SerialIoctlSetTimeouts},
    {IOCTL_SERIAL_GET_TIMEOUTS, 0, sizeof(SERIAL_TIMEOUTS), SerialIoctlGetTimeouts},
    {IOCTL_SERIAL_SET_DTR, 0, 0, SerialIoctlSetDtr},
    {IOCTL_SERIAL_CLR_DTR, 0, 0, SerialIoctlClrDtr},
    {IOCTL_SERIAL_RESET_DEVICE, 0, 0, SerialIoctlNothing},
    {IOCTL_SERIAL_SET_RTS, 0, 0, SerialIoctlSetRts},
    {IOCTL_SERIAL_CLR_RTS, 0, 0, SerialIoctlClrRts},
    {IOCTL_SERIAL_SET_XOFF, 0, 0, SerialIoctlSetXoff},
    {IOCTL_SERIAL_SET_XON, 0, 0, SerialIoctlSetXon},
    {IOCTL_SERIAL_GET_WAIT_MASK, 0, sizeof(ULONG), SerialIoctlGetWaitMask},
    {IOCTL_SERIAL_SET_WAIT_MASK, sizeof(ULONG), 0, SerialIoctlSetWaitMask},
    {IOCTL_SERIAL_WAIT_ON_MASK, 0, sizeof(ULONG), SerialIoctlWaitOnMask},
    {IOCTL_SERIAL_PURGE, sizeof(ULONG), 0, SerialIoctlPurge},
    {IOCTL_SERIAL_GET_BAUD_RATE, 0, sizeof(SERIAL_BAUD_RATE), SerialIoctlGetBaudRate},
    {IOCTL_SERIAL_GET_LINE_CONTROL, 0, sizeof(SERIAL_LINE_CONTROL), SerialIoctlGetLineControl},
    {IOCTL_SERIAL_GET_CHARS, 0, sizeof(SERIAL_CHARS), SerialIoctlGetChars},
    {IOCTL_SERIAL_SET_CHARS, sizeof(SERIAL_CHARS), 0, SerialIoctlSetChars},
    {IOCTL_SERIAL_GET_HANDFLOW, 0, sizeof(SERIAL_HANDFLOW), SerialIoctlGetHandflow},
    {IOCTL_SERIAL_SET_HANDFLOW, sizeof(SERIAL_HANDFLOW), 0, SerialIoctlSetHandflow},
    {IOCTL_SERIAL_GET_MODEMSTATUS, 0, sizeof(ULONG), SerialIoctlGetModemStatus},
    {IOCTL_SERIAL_GET_COMMSTATUS, 0, sizeof(SERIAL_STATUS), SerialIoctlGetCommStatus},
    {IOCTL_SERIAL_XOFF_COUNTER, sizeof(SERIAL_XOFF_COUNTER), 0, SerialIoctlXoffCounter},
    {IOCTL_SERIAL_GET_PROPERTIES, 0, sizeof(SERIAL_COMMPROP), SerialIoctlGetProperties},
    {IOCTL_SERIAL_GET_DTRRTS, 0, sizeof(ULONG), SerialIoctlGetDtrRts},
    {IOCTL_SERIAL_LSRMST_INSERT, sizeof(UCHAR), 0, SerialIoctlLsrMstInsert},
    {IOCTL_SERIAL_CONFIG_SIZE, 0, sizeof(ULONG), SerialIoctlConfigSize},
    {IOCTL_SERIAL_GET_STATS, 0, sizeof(SERIALPERF_STATS), SerialIoctlGetStats},
    {IOCTL_SERIAL_CLEAR_STATS, 0, 0, SerialIoctlClearStats},
    {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, sizeof(ULONG), SerialIoctlGetModemControl},
    {IOCTL_SERIAL_SET_MODEM_CONTROL, sizeof(ULONG), 0, SerialIoctlSetModemControl},
    {IOCTL_SERIAL_SET_FIFO_CONTROL, sizeof(ULONG), 0, SerialIoctlNothing},
};

}  // namespace

// Serves one control from the given table: finds its row, fetches the buffers the row asks for,
// then runs the row's handler. The request is never completed here. A refusal comes back as a
// status for the caller to complete with, while STATUS_PENDING means the handler has passed the
// request to the request engine.
NTSTATUS SerialDispatchIoctlTable(const SerialIoctlEntry* table, size_t count,
                                  PSERIAL_DEVICE_EXTENSION extension, WDFREQUEST request,
                                  PREQUEST_CONTEXT context, ULONG io_control_code) {
  const SerialIoctlEntry* entry = nullptr;
  // The first match ends the search, so a second row with the same code would never be reached.
  for (size_t i = 0; i < count && entry == nullptr; ++i) {
    if (table[i].Code == io_control_code) entry = &table[i];
  }
  if (entry == nullptr) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_IOCTL, "unknown control %x", io_control_code);
    return STATUS_INVALID_PARAMETER;
  }

  // Both buffers start as null with length 0 and stay so where the row's minimum is 0. A handler
  // may therefore use only the direction its row names: SerialIoctlSetBaudRate gets Input but a
  // null Output.
  SERIAL_IOCTL_CALL call = {extension, request, context, nullptr, 0, nullptr, 0};
  // A minimum of 0 skips the fetch, so IOCTL_SERIAL_SET_DTR works for a caller that passes no
  // buffer.
  if (entry->InputMinimum != 0) {
    // Handlers cast Input without checking its size because a short buffer ends here: 3 bytes for
    // IOCTL_SERIAL_SET_WAIT_MASK fail against sizeof(ULONG), which is 4. InputLength receives the
    // real length, which may exceed the minimum.
    const NTSTATUS status =
        WdfRequestRetrieveInputBuffer(request, entry->InputMinimum, &call.Input, &call.InputLength);
    if (!NT_SUCCESS(status)) return status;
  }
  if (entry->OutputMinimum != 0) {
    // The serial controls use buffered I/O, where input and output share one system buffer. It
    // isn't cleared for the handler, which must write each byte it counts in Information.
    const NTSTATUS status =
        WdfRequestRetrieveOutputBuffer(request, entry->OutputMinimum, &call.Output, &call.OutputLength);
    if (!NT_SUCCESS(status)) return status;
  }
  return entry->Handler(call);
}

// Takes a control through the open check, the error check and the context set-up, then routes it
// by code. The order matters: a refused request leaves before its context is filled in, and
// handlers rely on the context being ready.
VOID SerialEvtIoDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                              size_t input_buffer_length, ULONG io_control_code) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_IOCTL, "device control %x", io_control_code);

  // Standard and vendor controls alike work only while the port is open.  Close is not serialised
  // with this callback and changes the mark under ControlLock.
  BOOLEAN open = FALSE;
  {
    // The lock covers only the copy of the mark. Handlers such as SerialIoctlGetBaudRate take
    // ControlLock themselves, and a spin lock can't be taken twice by its holder.
    SpinLockGuard lock(&extension->ControlLock);
    open = extension->PortIsOpen;
  }
  if (open != 1) {
    SerialCompleteWithInfo(request, STATUS_INVALID_DEVICE_REQUEST, 0);
    return;
  }
  // Any status but STATUS_SUCCESS means the request is no longer this callback's to complete.
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;

  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  // Handlers that return no data, such as SerialIoctlSetDtr, leave Information alone, so this 0
  // becomes their byte count.
  context->Information = 0;
  context->Status = STATUS_SUCCESS;
  context->RequestType = (UCHAR)WdfRequestTypeDeviceControl;

  NTSTATUS status;
  // Both bounds are inclusive, and a code in this range never reaches the table. This branch has
  // no STATUS_PENDING exit, so a vendor control must be finished when SerialVendorIoControl
  // returns.
  if (io_control_code >= IOCTL_VORTCOM_FIRST && io_control_code <= IOCTL_VORTCOM_LAST) {
    // The vendor controls decide their Information themselves, on failure too.
    status =
        SerialVendorIoControl(extension, request, output_buffer_length, input_buffer_length, io_control_code);
  } else {
    status = SerialDispatchIoctlTable(kSerialIoctls, ARRAYSIZE(kSerialIoctls), extension, request, context,
                                      io_control_code);
    // The engine may already have completed the request by now, so neither it nor its context may
    // be touched after this point.
    if (status == STATUS_PENDING) return;  // the request engine completes it
    // A failed standard control reports no bytes, even if its handler had set a count.
    if (!NT_SUCCESS(status)) context->Information = 0;
  }
  context->Status = status;
  // For IOCTL_SERIAL_GET_LINE_CONTROL the count is sizeof(SERIAL_LINE_CONTROL), 3 bytes, as set by
  // its handler.
  SerialCompleteWithInfo(request, status, context->Information);
}
