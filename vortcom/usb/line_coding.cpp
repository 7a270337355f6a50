// Line coding (SET_LINE_CODING), the baud rate with its rate word and write-chunk limit, and the
// driver-wide extended rates read from the service key's "ExtBaudrate" value.
#include "driver/spin_lock.h"
#include "usb/usb.h"

NTSTATUS SerialUSB_SetLineControl(PSERIAL_DEVICE_EXTENSION extension) {
  SerialUSB_BuildLineCodingFormat(extension->LineControl, extension->LineCoding);
  WDF_USB_CONTROL_SETUP_PACKET setup =
      SerialUSB_SetupPacket(SERIAL_REQTYPE_CLASS_INTERFACE_OUT, SERIAL_CDC_SET_LINE_CODING, 0, 0);
  return SerialUSB_ControlRequestWithData(extension, &setup, extension->LineCoding, SERIAL_LINE_CODING_SIZE,
                                          nullptr);
}

NTSTATUS SerialUSB_SetBaud(PSERIAL_DEVICE_EXTENSION extension, ULONG rate) {
  // The rate change waits for the chip; it is only made at passive level.
  if (KeGetCurrentIrql() != PASSIVE_LEVEL) return STATUS_SUCCESS;
  if (rate == 0) return STATUS_SUCCESS;

  extension->ExtBaudMatched = FALSE;
  const SERIAL_BAUD_CHOICE choice = SerialUSB_ChooseBaud(extension->ChipType, rate);
  extension->ExtBaudMatched = choice.ExtMatched;
  SerialUSB_StoreRateWord(choice.RateWord, extension->LineCoding);

  const NTSTATUS status = SerialUSB_SetLineControl(extension);

  {
    // The write path reads the chunk limit, and the character time the rate, under ControlLock.
    SpinLockGuard lock(&extension->ControlLock);
    extension->CurrentBaud = choice.Rate;
    extension->WmiCommData.BaudRate = choice.Rate;
    extension->BulkOutChunkLimit = choice.ChunkLimit;
  }

  // Let the chip settle at the new rate before data is sent.
  LARGE_INTEGER settle;
  settle.QuadPart = -500000;  // 50 ms
  KeDelayExecutionThread(KernelMode, FALSE, &settle);
  return status;
}

NTSTATUS SerialUSB_RegReadExtBaudrate(PUNICODE_STRING registry_path) {
  ExtBaudCount = 0;

  const SIZE_T path_bytes = (SIZE_T)registry_path->Length + sizeof(WCHAR);
  auto* path = static_cast<PWCHAR>(ExAllocatePoolWithTag(PagedPool, path_bytes, SERIAL_POOL_TAG));
  if (path == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  memcpy(path, registry_path->Buffer, registry_path->Length);
  path[registry_path->Length / sizeof(WCHAR)] = u'\0';

  static WCHAR empty[] = u"";
  UNICODE_STRING value = {0, 0, nullptr};
  RTL_QUERY_REGISTRY_TABLE table[2];
  memset(table, 0, sizeof(table));
  table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
  table[0].Name = const_cast<PWSTR>(u"ExtBaudrate");
  table[0].EntryContext = &value;
  table[0].DefaultType = REG_SZ;
  table[0].DefaultData = empty;
  table[0].DefaultLength = 0;
  const NTSTATUS status =
      RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE | RTL_REGISTRY_OPTIONAL, path, table, nullptr, nullptr);
  ExFreePoolWithTag(path, SERIAL_POOL_TAG);
  if (!NT_SUCCESS(status)) {
    // The string stays empty; whatever the query left is released.
    if (value.Buffer != nullptr && value.Buffer != empty) RtlFreeUnicodeString(&value);
    value = {0, 0, nullptr};
  }

  ANSI_STRING text = {0, 0, nullptr};
  if (value.Length != 0 && NT_SUCCESS(RtlUnicodeStringToAnsiString(&text, &value, TRUE)) &&
      text.Length != 0) {
    ExtBaudCount = SerialUSB_ParseExtBaudrate(text.Buffer, text.Length, ExtBaudTable);
  } else {
    ExtBaudCount = 0;
  }

  if (value.Buffer != nullptr && value.Buffer != empty) RtlFreeUnicodeString(&value);
  if (text.Buffer != nullptr) RtlFreeAnsiString(&text);
  return status;
}
