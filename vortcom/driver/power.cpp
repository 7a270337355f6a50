// Power transitions: D0 entry programs the chip again from the device context and restarts the
// interrupt reader; D0 exit stops it and remembers an open port; once the queues run again after
// a sleep or a stop, the manual queues the power-down left waiting are served.
#include "driver/driver_entry.h"
#include "driver/spin_lock.h"
#include "engine/engine.h"
#include "modem/modem.h"
#include "usb/usb.h"

NTSTATUS SerialEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state) {
  UNREFERENCED_PARAMETER(previous_state);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_POWER, "SerialEvtDeviceD0Entry");

  const ULONG saved = extension->CurrentBaud;
  if (!SerialUSB_IsEEPROMVEND(device)) SerialUSB_InitHW(device);

  NTSTATUS status = SerialUSB_SetBaud(extension, 1);
  if (!NT_SUCCESS(status)) return status;

  if (extension->ControlLineState & 0x01) SerialRaiseDTR(extension);
  if (extension->ControlLineState & 0x02) SerialRaiseRTS(extension);
  if (extension->HwRtsFlow) SerialUSB_SetHWRTS(extension, 1);
  if (extension->HwCtsFlow) SerialUSB_SetHWCTS(extension, 1);
  if (saved != 0) SerialUSB_SetBaud(extension, saved);

  status = WdfIoTargetStart(WdfUsbTargetPipeGetIoTarget(extension->InterruptPipe));
  if (!NT_SUCCESS(status)) return status;

  if (extension->ReopenPending) {
    extension->ReopenPending = FALSE;
    // Unless a close running meanwhile has released the ring buffer.
    if (SerialReopenPort(extension)) SerialUSB_PostBulkInRead(extension);  // unless one is outstanding
  }
  return status;
}

NTSTATUS SerialEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state) {
  UNREFERENCED_PARAMETER(target_state);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_POWER, "SerialEvtDeviceD0Exit");

  const BOOLEAN was_open = extension->PortIsOpen;
  SerialSetPortIsOpen(extension, FALSE);
  if (was_open) {
    extension->ReopenPending = TRUE;
    SerialCharacterTime(extension);
    // The queue stop has already handed these requests back (SerialEvtIoStop); the slots are empty
    // by now unless a request was still being finished, in which case it has been completed.
    {
      SpinLockGuard lock(&extension->ControlLock);
      extension->CurrentWaitRequest = nullptr;
      extension->MaskLocation = nullptr;
      extension->CurrentReadRequest = nullptr;
    }
  } else {
    extension->ReopenPending = FALSE;
  }

  WdfIoTargetStop(WdfUsbTargetPipeGetIoTarget(extension->InterruptPipe), WdfIoTargetCancelSentIo);
  return STATUS_SUCCESS;
}

// A request that finished while the power-managed queues were held left the next one of its
// manual queue waiting there (taking it out is refused until the queues run again), and a queue
// stop hands the current requests back.  Each manual queue with waiting requests and an empty slot
// is served again, oldest first; one whose current request went back to the default queue waits
// for it to be delivered again (it goes ahead of them).
NTSTATUS SerialEvtDeviceSelfManagedIoRestart(WDFDEVICE device) {
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_POWER, "SerialEvtDeviceSelfManagedIoRestart");
  SerialServeWaitingQueues(SerialGetDeviceExtension(device));
  return STATUS_SUCCESS;
}
