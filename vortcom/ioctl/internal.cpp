// The internal I/O controls, sent by drivers stacked on the port (never by applications): arming and
// disarming wake from sleep, and saving the time-outs and handflow while forcing them to a plain
// state, then restoring them.  They are served whether the port is open or not.
#include "driver/spin_lock.h"
#include "ioctl/controls.h"
#include "modem/modem.h"

namespace {

// The wake settings handed to the framework: wake from the deepest state the device supports, not
// under the user's control; `enabled` arms (WdfUseDefault) or disarms (WdfFalse) it.
NTSTATUS SerialAssignWakeSettings(PSERIAL_DEVICE_EXTENSION extension, WDF_TRI_STATE enabled) {
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
  wake.DxState = PowerDeviceMaximum;
  wake.UserControlOfWakeSettings = WakeDoNotAllowUserControl;
  wake.Enabled = enabled;
  // On failure the framework keeps the settings it held.
  return WdfDeviceAssignSxWakeSettings(extension->Device, &wake);
}

NTSTATUS SerialInternalDoWaitWake(const SERIAL_IOCTL_CALL& call) {
  return SerialAssignWakeSettings(call.Extension, WdfUseDefault);
}

NTSTATUS SerialInternalCancelWaitWake(const SERIAL_IOCTL_CALL& call) {
  return SerialAssignWakeSettings(call.Extension, WdfFalse);
}

// Hands the caller the time-outs, the handflow and the FIFO values, then sets the time-outs to
// zero and switches every flow-control mode off.  The FIFO values stay as they are.
NTSTATUS SerialInternalBasicSettings(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  auto* basic = static_cast<SERIAL_BASIC_SETTINGS*>(call.Output);
  call.Context->SystemBuffer = basic;
  {
    // The time-outs under the lock, as IOCTL_SERIAL_SET_TIMEOUTS stores them.
    SpinLockGuard lock(&extension->ControlLock);
    basic->Timeouts = extension->Timeouts;
    basic->HandFlow = extension->HandFlow;
    basic->RxFifo = extension->RxFifoTrigger;
    basic->TxFifo = extension->TxFifoAmount;
    extension->Timeouts = SERIAL_TIMEOUTS{};
  }
  const SERIAL_HANDFLOW plain = {};
  SerialApplyHandFlow(extension, &plain);  // sends line and register requests: no lock held
  call.Context->Information = sizeof(SERIAL_BASIC_SETTINGS);
  return STATUS_SUCCESS;
}

// Puts back the time-outs and the handflow of a basic-settings answer; its FIFO values are ignored.
NTSTATUS SerialInternalRestoreSettings(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const SERIAL_BASIC_SETTINGS basic = *static_cast<const SERIAL_BASIC_SETTINGS*>(call.Input);
  // While the port is open its ring must hold the limits: a limit beyond the ring (saved before a
  // close and re-open gave the port a smaller ring, or values no basic-settings answer held)
  // would leave the receive holds never engaged or never lifted.  A closed port takes the limits of
  // its ring at the next open.
  BOOLEAN open = FALSE;
  {
    SpinLockGuard lock(&extension->ControlLock);
    open = extension->PortIsOpen;
  }
  if (open && !SerialHandFlowLimitsFit(extension, basic.HandFlow)) return STATUS_INVALID_PARAMETER;
  {
    SpinLockGuard lock(&extension->ControlLock);
    extension->Timeouts = basic.Timeouts;
  }
  SerialApplyHandFlow(extension, &basic.HandFlow);
  return STATUS_SUCCESS;
}

constexpr SerialIoctlEntry kInternalIoctls[] = {
    {IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0, 0, SerialInternalDoWaitWake},
    {IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0, 0, SerialInternalCancelWaitWake},
    {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0, sizeof(SERIAL_BASIC_SETTINGS), SerialInternalBasicSettings},
    {IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, sizeof(SERIAL_BASIC_SETTINGS), 0, SerialInternalRestoreSettings},
};

}  // namespace

VOID SerialEvtIoInternalDeviceControl(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                                      size_t input_buffer_length, ULONG io_control_code) {
  UNREFERENCED_PARAMETER(output_buffer_length);
  UNREFERENCED_PARAMETER(input_buffer_length);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(WdfIoQueueGetDevice(queue));
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_IOCTL, "internal control %x", io_control_code);

  // No check of PortIsOpen: these are served on a closed port too.
  if (SerialRejectOnError(extension, request) != STATUS_SUCCESS) return;

  PREQUEST_CONTEXT context = SerialGetRequestContext(request);
  context->Information = 0;
  context->Status = STATUS_SUCCESS;
  context->RequestType = (UCHAR)WdfRequestTypeDeviceControlInternal;

  const NTSTATUS status = SerialDispatchIoctlTable(kInternalIoctls, ARRAYSIZE(kInternalIoctls), extension,
                                                   request, context, io_control_code);
  if (!NT_SUCCESS(status)) context->Information = 0;
  context->Status = status;
  SerialCompleteWithInfo(request, status, context->Information);
}
