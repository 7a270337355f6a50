// Modem status, wait-on-mask and flow control.  The line-state requests and the character time are
// complete; status notifications, waits, handflow and RTS toggling are not built yet.
#include "modem/modem.h"

#include "usb/usb.h"

// Placeholder: status notifications are not processed yet.
VOID SerialInterruptReadComplete(WDFUSBPIPE pipe, WDFMEMORY buffer, size_t num_bytes_transferred,
                                 WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(pipe);
  UNREFERENCED_PARAMETER(buffer);
  UNREFERENCED_PARAMETER(num_bytes_transferred);
  UNREFERENCED_PARAMETER(context);
}

// Placeholder: no modem image yet.
UCHAR SerialUpdateModemStatus(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return 0;
}

// Placeholders of the DPCs and the wait's synchronising step: nothing queues them yet.
VOID SerialCommError(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
VOID SerialCompleteWait(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
BOOLEAN SerialGrabWaitFromIsr(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}
VOID SerialStartTimerLowerRTS(WDFDPC dpc) {
  UNREFERENCED_PARAMETER(dpc);
}
VOID SerialInvokePerhapsLowerRTS(WDFTIMER timer) {
  UNREFERENCED_PARAMETER(timer);
}

// Placeholder: the handshake modes are not applied to the chip yet.
VOID SerialApplyHandFlow(PSERIAL_DEVICE_EXTENSION extension, const SERIAL_HANDFLOW* handflow) {
  UNREFERENCED_PARAMETER(extension);
  UNREFERENCED_PARAMETER(handflow);
}

NTSTATUS SerialSendLineState(PSERIAL_DEVICE_EXTENSION extension, UCHAR state) {
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_CLASS_INTERFACE_OUT, SERIAL_CDC_SET_CONTROL_LINE_STATE, state, 0);
  const NTSTATUS status = SerialUSB_ControlRequest(extension->UsbDevice, &setup, nullptr, 0, nullptr);
  if (NT_SUCCESS(status)) extension->ControlLineState = state;
  return status;
}

VOID SerialRaiseDTR(PSERIAL_DEVICE_EXTENSION extension) {
  SerialSendLineState(extension, (UCHAR)(extension->ControlLineState | 0x01));
}
VOID SerialLowerDTR(PSERIAL_DEVICE_EXTENSION extension) {
  SerialSendLineState(extension, (UCHAR)(extension->ControlLineState & 0xFE));
}
VOID SerialRaiseRTS(PSERIAL_DEVICE_EXTENSION extension) {
  SerialSendLineState(extension, (UCHAR)(extension->ControlLineState | 0x02));
}
VOID SerialLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  SerialSendLineState(extension, (UCHAR)(extension->ControlLineState & 0xFD));
}

ULONG SerialCharacterTime(PSERIAL_DEVICE_EXTENSION extension) {
  const ULONG data_bits = 5 + (extension->LineControl & 0x03);
  const ULONG parity_bits = (extension->LineControl & 0x38) ? 1 : 0;
  const ULONG stop_bits = (extension->LineControl & 0x04) ? 2 : 1;
  if (extension->CurrentBaud == 0) extension->CurrentBaud = 9600;
  const ULONG bit_time = (10000000 + extension->CurrentBaud - 1) / extension->CurrentBaud;
  return bit_time * (1 + data_bits + parity_bits + stop_bits);
}

// Placeholders of event delivery, the mask slot's start routine, wait cancellation, DSR
// sensitivity, lifting receive holds, break off and the transmit-toggle lowering.
VOID SerialSatisfyWait(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
// The mask slot's requests are refused one after another.
VOID SerialStartMask(PSERIAL_DEVICE_EXTENSION extension) {
  WDFREQUEST next = nullptr;
  do {
    SerialGetRequestContext(extension->CurrentMaskRequest)->Status = STATUS_NOT_IMPLEMENTED;
    SerialRetrieveNext(&extension->CurrentMaskRequest, extension->MaskQueue, &next, TRUE, extension);
  } while (next != nullptr);
}
VOID SerialCancelWait(WDFREQUEST request) {
  UNREFERENCED_PARAMETER(request);
}
BOOLEAN SerialCheckDsrHold(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return FALSE;
}
VOID SerialResumeReception(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialBreakOff(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialTryLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  InterlockedDecrement(&extension->LowerRTSCount);
}
VOID SerialReceiveFlowTriggers(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialSendXon(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialSendXoff(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialQueueLowerRTS(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialBreakOn(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialSetXoff(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
VOID SerialSetXon(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
