// The line controls: DTR and RTS, break, XON/XOFF asked for by the application, the modem status
// and the modem-control image.  Line-state and break requests that fail are not reported.
#include "driver/spin_lock.h"
#include "ioctl/controls.h"
#include "modem/modem.h"

namespace {

bool SerialDtrHandshake(PSERIAL_DEVICE_EXTENSION extension) {
  return (extension->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
}

// RTS belongs to the flow control under RTS handshake and transmit toggle.
bool SerialRtsOwnedByFlow(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG mode = extension->HandFlow.FlowReplace & SERIAL_RTS_MASK;
  return mode == SERIAL_RTS_HANDSHAKE || mode == SERIAL_TRANSMIT_TOGGLE;
}

}  // namespace

// ---- DTR and RTS ----------------------------------------------------------------------------------
NTSTATUS SerialIoctlSetDtr(const SERIAL_IOCTL_CALL& call) {
  if (SerialDtrHandshake(call.Extension)) return STATUS_INVALID_PARAMETER;
  SerialRaiseDTR(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlClrDtr(const SERIAL_IOCTL_CALL& call) {
  if (SerialDtrHandshake(call.Extension)) return STATUS_INVALID_PARAMETER;
  SerialLowerDTR(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlSetRts(const SERIAL_IOCTL_CALL& call) {
  if (SerialRtsOwnedByFlow(call.Extension)) return STATUS_INVALID_PARAMETER;
  SerialRaiseRTS(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlClrRts(const SERIAL_IOCTL_CALL& call) {
  if (SerialRtsOwnedByFlow(call.Extension)) return STATUS_INVALID_PARAMETER;
  SerialLowerRTS(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlGetDtrRts(const SERIAL_IOCTL_CALL& call) {
  return SerialReturnValue(call,
                           (ULONG)(call.Extension->ControlLineState & (SERIAL_DTR_STATE | SERIAL_RTS_STATE)));
}

NTSTATUS SerialIoctlGetModemControl(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, (ULONG)call.Extension->ControlLineState);
}

// The image's low byte goes into ControlLineState as it is (bits other than DTR and RTS are sent
// along), then DTR and RTS are sent by its bits 0 and 1, whatever the handshake modes.  Each
// line-state request carries both lines, so ControlLineState is what the chip has once either
// request got through; when neither did, it goes back to the value the chip still has.
NTSTATUS SerialIoctlSetModemControl(const SERIAL_IOCTL_CALL& call) {
  PSERIAL_DEVICE_EXTENSION extension = call.Extension;
  const UCHAR image = (UCHAR) * static_cast<const ULONG*>(call.Input);
  const UCHAR sent_before = extension->ControlLineState;
  extension->ControlLineState = image;

  // What SerialRaiseDTR / SerialLowerDTR and SerialRaiseRTS / SerialLowerRTS send, with their
  // statuses kept.
  const UCHAR with_dtr = (image & SERIAL_IOC_MCR_DTR) ? (UCHAR)(extension->ControlLineState | 0x01)
                                                      : (UCHAR)(extension->ControlLineState & 0xFE);
  const NTSTATUS dtr_status = SerialSendLineState(extension, with_dtr);
  const UCHAR with_rts = (extension->ControlLineState & SERIAL_IOC_MCR_RTS)
                             ? (UCHAR)(extension->ControlLineState | 0x02)
                             : (UCHAR)(extension->ControlLineState & 0xFD);
  const NTSTATUS rts_status = SerialSendLineState(extension, with_rts);
  if (!NT_SUCCESS(dtr_status) && !NT_SUCCESS(rts_status)) extension->ControlLineState = sent_before;
  return STATUS_SUCCESS;
}

// ---- Break and the application's XON/XOFF (no character is sent) -------------------------------
NTSTATUS SerialIoctlSetBreakOn(const SERIAL_IOCTL_CALL& call) {
  SerialBreakOn(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlSetBreakOff(const SERIAL_IOCTL_CALL& call) {
  SerialBreakOff(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlSetXoff(const SERIAL_IOCTL_CALL& call) {
  SerialSetXoff(call.Extension);
  return STATUS_SUCCESS;
}

NTSTATUS SerialIoctlSetXon(const SERIAL_IOCTL_CALL& call) {
  SerialSetXon(call.Extension);
  return STATUS_SUCCESS;
}

// ---- Modem status ---------------------------------------------------------------------------------
// The update also moves the CTS and DSR holds and raises modem events, as each status notification
// does, so it runs under ControlLock like the notification's.
NTSTATUS SerialIoctlGetModemStatus(const SERIAL_IOCTL_CALL& call) {
  SpinLockGuard lock(&call.Extension->ControlLock);
  return SerialReturnValue(call, (ULONG)SerialUpdateModemStatus(call.Extension));
}
