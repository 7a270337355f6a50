// Hardware preparation: registry parameters, the USB target, chip start-up, controller defaults,
// the register shadow and the interrupt pipe's continuous reader.  Also the settings reset that
// pushes the current settings down to the chip.
#include "driver/driver_entry.h"
#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "usb/usb.h"

namespace {

// Rates the port reports as settable, scanned in this order (not sorted by mask).
struct RateRow {
  ULONG rate;
  ULONG mask;
};
// The last row is an end mark as well as the user-defined bit: loops stop at 0xFFFFFFFF, so a row
// placed after it would be ignored. The 134.5 rate is stored as 135 because rates are whole
// numbers.
constexpr RateRow kRateTable[] = {
    {75, SERIAL_BAUD_075},      {110, SERIAL_BAUD_110},         {135, SERIAL_BAUD_134_5},
    {150, SERIAL_BAUD_150},     {300, SERIAL_BAUD_300},         {600, SERIAL_BAUD_600},
    {1200, SERIAL_BAUD_1200},   {1800, SERIAL_BAUD_1800},       {2400, SERIAL_BAUD_2400},
    {4800, SERIAL_BAUD_4800},   {7200, SERIAL_BAUD_7200},       {9600, SERIAL_BAUD_9600},
    {14400, SERIAL_BAUD_14400}, {19200, SERIAL_BAUD_19200},     {38400, SERIAL_BAUD_38400},
    {56000, SERIAL_BAUD_56K},   {57600, SERIAL_BAUD_57600},     {115200, SERIAL_BAUD_115200},
    {128000, SERIAL_BAUD_128K}, {0xFFFFFFFF, SERIAL_BAUD_USER},
};

constexpr ULONG kDefaultClockRate = 1843200;

}  // namespace

// Reads a number from the device's hardware key. The output is zeroed first, so it is defined even
// when the key cannot be opened. FALSE covers both a failed open and a failed query, and callers
// supply their own default.
BOOLEAN SerialGetRegistryKeyValue(WDFDEVICE device, PCWSTR name, PULONG value) {
  *value = 0;
  WDFKEY key = nullptr;
  if (!NT_SUCCESS(WdfDeviceOpenRegistryKey(device, PLUGPLAY_REGKEY_DEVICE, STANDARD_RIGHTS_ALL,
                                           WDF_NO_OBJECT_ATTRIBUTES, &key))) {
    return FALSE;
  }
  UNICODE_STRING value_name;
  RtlInitUnicodeString(&value_name, name);
  const NTSTATUS status = WdfRegistryQueryULong(key, &value_name, value);
  WdfRegistryClose(key);
  return NT_SUCCESS(status) ? TRUE : FALSE;
}

// Maps the trigger levels 1, 4, 8 and 14 to the top two bits of the byte. Other values, such as 16
// or the 0 used for a missing entry, fall back to 0x00, the same as level 1.
UCHAR SerialRxFifoTrigger(ULONG rx_fifo) {
  switch (rx_fifo) {
    case 1:
      return 0x00;
    case 4:
      return 0x40;
    case 8:
      return 0x80;
    case 14:
      return 0xC0;
    default:
      return 0x00;
  }
}

// The steps build on each other: the USB target must exist before interfaces are selected and the
// device started, and the defaults are pushed to the chip only after that. The continuous reader
// is configured last and its status becomes the result.
NTSTATUS SerialEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST resources_raw,
                                  WDFCMRESLIST resources_translated) {
  UNREFERENCED_PARAMETER(resources_raw);
  UNREFERENCED_PARAMETER(resources_translated);
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialEvtPrepareHardware");

  SERIAL_CONTROLLER_CONFIG config{};
  // Defaults replace only failed reads, so a stored 0 is kept, also for ClockRate. A TxFifo of 0
  // becomes 1 later, in SerialInitController.
  if (!SerialGetRegistryKeyValue(device, u"RxFIFO", &config.RxFifo)) config.RxFifo = 0;
  if (!SerialGetRegistryKeyValue(device, u"TxFIFO", &config.TxFifo)) config.TxFifo = 0;
  if (!SerialGetRegistryKeyValue(device, u"ClockRate", &config.ClockRate))
    config.ClockRate = kDefaultClockRate;

  NTSTATUS status = WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &extension->UsbDevice);
  if (!NT_SUCCESS(status)) return status;

  // A device whose pipes were not found fails at the continuous reader below.
  SerialUSB_SelectInterfaces(device);

  status = SerialUSBStartDevice(device);
  if (!NT_SUCCESS(status)) return status;

  SerialInitController(extension, &config);

  if (!SerialUSB_IsEEPROMVEND(device)) SerialUSB_InitHW(device);
  // These reads follow the initialization above, so the shadow reflects the chip after it was
  // programmed.
  SerialUSB_GetDCR(extension, REG_DCR0);
  SerialUSB_GetDCR(extension, REG_DCR1);
  SerialUSB_GetDCR(extension, REG_DCR2);

  return SerialUSB_ConfigContReader(extension);
}

NTSTATUS SerialEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST resources_translated) {
  UNREFERENCED_PARAMETER(device);
  UNREFERENCED_PARAMETER(resources_translated);
  return STATUS_SUCCESS;
}

// Decodes the line control byte and copies the settings into the block. It takes no lock itself;
// SerialInitController calls it with ControlLock held. For 0x1A it gives 7 data bits, even parity
// with checking enabled, and 1 stop bit.
VOID SerialFillWmiCommData(PSERIAL_DEVICE_EXTENSION extension) {
  SERIAL_WMI_COMM_DATA& data = extension->WmiCommData;
  const UCHAR line = extension->LineControl;
  data.BaudRate = extension->CurrentBaud;
  data.BitsPerByte = 5 + (line & 0x03);
  data.ParityCheckEnable = (line >> 3) & 1;
  switch (line & 0x38) {
    case 0x00:
      data.Parity = SERIAL_WMI_PARITY_NONE;
      break;
    case 0x08:
      data.Parity = SERIAL_WMI_PARITY_ODD;
      break;
    case 0x18:
      data.Parity = SERIAL_WMI_PARITY_EVEN;
      break;
    case 0x28:
      data.Parity = SERIAL_WMI_PARITY_MARK;
      break;
    case 0x38:
      data.Parity = SERIAL_WMI_PARITY_SPACE;
      break;
    // Reached when bit 3 is clear but a higher parity bit is set, as in 0x10. Parity is then off,
    // which agrees with ParityCheckEnable being 0.
    default:
      data.Parity = SERIAL_WMI_PARITY_NONE;
      break;
  }
  if ((line & 0x04) == 0) {
    data.StopBits = SERIAL_WMI_STOP_1;
  } else {
    // The same bit means 1.5 stop bits with 5 data bits and 2 otherwise: 0x04 gives 1.5, 0x07
    // gives 2.
    data.StopBits = data.BitsPerByte == 5 ? SERIAL_WMI_STOP_1_5 : SERIAL_WMI_STOP_2;
  }
  data.XoffCharacter = extension->SpecialChars.XoffChar;
  data.XoffXmitThreshold = (ULONG)extension->HandFlow.XoffLimit;
  data.XonCharacter = extension->SpecialChars.XonChar;
  data.XonXmitThreshold = (ULONG)extension->HandFlow.XonLimit;

  data.MaximumBaudRate = 0;
  for (const RateRow& row : kRateTable) {
    // The end mark must be left out, or 0xFFFFFFFF would win as the maximum. With the mask set by
    // SerialInitController the result is 128000.
    if (row.rate == 0xFFFFFFFF) break;
    if ((extension->SupportedBauds & row.mask) && row.rate > data.MaximumBaudRate)
      data.MaximumBaudRate = row.rate;
  }
  data.MaximumOutputBufferSize = 0xFFFFFFFF;
  data.MaximumInputBufferSize = 0xFFFFFFFF;
  data.Support16BitMode = FALSE;
  data.SupportDTRDSR = TRUE;
  data.SupportIntervalTimeouts = TRUE;
  data.SupportParityCheck = TRUE;
  data.SupportRTSCTS = TRUE;
  data.SupportXonXoff = TRUE;
  data.SettableBaudRate = TRUE;
  data.SettableDataBits = TRUE;
  data.SettableFlowControl = TRUE;
  data.SettableParity = TRUE;
  data.SettableParityCheck = TRUE;
  data.SettableStopBits = TRUE;
  data.IsBusy = FALSE;
}

// Puts defaults in the extension first, then sends them to the chip through SerialResetSettings,
// and fills the management block last so that it shows the outcome. It returns STATUS_SUCCESS on
// every path.
NTSTATUS SerialInitController(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_CONTROLLER_CONFIG config) {
  extension->ClockRate = config->ClockRate;
  extension->RxFifoTrigger = SerialRxFifoTrigger(config->RxFifo);

  const ULONG buffer_size = extension->RxBufferSize;
  extension->SpecialChars.XonChar = 0x11;
  extension->TxFifoAmount = config->TxFifo != 0 ? config->TxFifo : 1;
  // Limits are fractions of the receive buffer in integer division. For 4096 bytes, XonLimit is
  // 2048 and XoffLimit is 512.
  extension->HandFlow.XonLimit = (LONG)(buffer_size / 2);
  extension->HandFlow.XoffLimit = (LONG)(buffer_size / 8);
  extension->SpecialChars.XoffChar = 0x13;
  extension->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
  extension->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
  extension->LineControl = 0x1A;  // 7 data bits, even parity, 1 stop bit
  // Must match the 7 data bits in LineControl: the mask clears the eighth bit.
  extension->DataBitsMask = 0x7F;
  extension->CurrentBaud = 1200;
  // Three quarters plus a sixteenth, about 81 percent: 4096 bytes give 3072 + 256 = 3328.
  extension->Rx80FullCount = 3 * (buffer_size / 4) + buffer_size / 16;

  {
    // The management properties query reads the rate set under ControlLock (a restart sets it
    // again while queries may come).
    SpinLockGuard lock(&extension->ControlLock);
    // The mask restarts with the user bit alone and grows row by row, so a reader without the lock
    // could see a partial set. The loop skips the user row because its bit is already here.
    extension->SupportedBauds = SERIAL_BAUD_USER;
    for (const RateRow& row : kRateTable) {
      if (row.rate == 0xFFFFFFFF) break;
      extension->SupportedBauds |= row.mask;
    }
  }

  extension->PortIsOpen = FALSE;
  extension->ReopenPending = FALSE;

  extension->IntervalPollShort = -1;
  extension->IntervalPollLong = -10000000;
  extension->IntervalPollCutover = 200000000;

  SerialSendLineState(extension, 0);
  extension->LsrMstEscape = 0;
  SerialResetSettings(extension);

  SerialUSB_SetHWRTS(extension, 0);
  SerialUSB_SetHWCTS(extension, 0);
  SerialUSB_SetXonXoffState(extension, 0);
  extension->PortIsOpen = FALSE;
  extension->ReopenPending = FALSE;
  SerialLowerRTS(extension);
  SerialLowerDTR(extension);

  {
    // A management query may read the block meanwhile (a restart after a stop), under ControlLock.
    SpinLockGuard lock(&extension->ControlLock);
    SerialFillWmiCommData(extension);
  }
  return STATUS_SUCCESS;
}

// Takes ControlLock itself, and spin locks are not recursive, so callers must not hold it. The
// chip is initialized again only if a type is known and the EEPROM test fails. The result is FALSE
// on every path and says nothing about success.
BOOLEAN SerialResetSettings(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->ChipType != CHIP_TYPE_NONE && !SerialUSB_IsEEPROMVEND(extension->Device)) {
    SerialUSB_InitHW(extension->Device);
  }
  SerialUSB_ControlRemoteWakeup(extension, 0);
  SerialUSB_SetLineControl(extension);
  SerialApplyHandFlow(extension, &extension->HandFlow);
  {
    // The interrupt reader may deliver a notification meanwhile: the modem state is ControlLock's.
    SpinLockGuard lock(&extension->ControlLock);
    SerialUpdateModemStatus(extension);
  }

  const ULONG rate = extension->CurrentBaud;
  // The field is 0 while SerialUSB_SetBaud runs, so the old rate has to be saved first. A saved
  // rate of 0 skips the call and leaves the field at 0.
  extension->CurrentBaud = 0;
  if (rate != 0) SerialUSB_SetBaud(extension, rate);

  // The comparison relies on the order of the chip type values: the threshold is programmed for
  // the enhanced type and those ranked above it.
  if (extension->ChipType >= CHIP_TYPE_ENHANCED) SerialUSB_SetFlowThreshold(extension);
  extension->TxHoldingEmpty = TRUE;
  return FALSE;
}
