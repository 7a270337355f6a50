// Open, close, flush and file information.  Not built yet: opens and closes succeed without
// touching the port, flush and file-information requests succeed with no data.
#include "engine/engine.h"

namespace {

NTSTATUS SerialCompleteIrp(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

}  // namespace

// Placeholder.
VOID SerialEvtDeviceFileCreate(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file_object) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(file_object);
  SerialCompleteWithInfo(request, STATUS_SUCCESS, 0);
}

// Placeholder.
VOID SerialEvtFileClose(WDFFILEOBJECT file_object) {
  UNREFERENCED_PARAMETER(file_object);
}

// Placeholders of the WDM routines: each completes its IRP itself.
NTSTATUS SerialWdmDeviceFileCreate(WDFDEVICE device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return SerialCompleteIrp(irp, STATUS_SUCCESS);
}
NTSTATUS SerialWdmFileClose(WDFDEVICE device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return SerialCompleteIrp(irp, STATUS_SUCCESS);
}
NTSTATUS SerialFlush(WDFDEVICE device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return SerialCompleteIrp(irp, STATUS_SUCCESS);
}
NTSTATUS SerialQueryInformationFile(WDFDEVICE device, PIRP irp) {
  UNREFERENCED_PARAMETER(device);
  return SerialCompleteIrp(irp, STATUS_SUCCESS);
}

// Placeholders of the open and close sequences and of the purge slot's start routine.
NTSTATUS SerialOpenWorker(WDFDEVICE device) {
  UNREFERENCED_PARAMETER(device);
  return STATUS_SUCCESS;
}
VOID SerialFileCloseWorker(WDFDEVICE device) {
  UNREFERENCED_PARAMETER(device);
}
VOID SerialStartPurge(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
