// Driver entry, device creation, hardware preparation and power: what the system and the other
// subsystems call.
#pragma once

#include "driver/device_extension.h"

// The bind record the framework loader binds the driver image with, and its entry point.
extern WDF_BIND_INFO VortcomBindInfo;
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

VOID SerialEvtDriverContextCleanup(WDFOBJECT driver);
NTSTATUS SerialEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
NTSTATUS SerialCreateTimersAndDpcs(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialStopTimersAndDpcs(PSERIAL_DEVICE_EXTENSION extension);
VOID SerialEvtDeviceContextCleanup(WDFOBJECT device);
// Driver-wide counter of the device names tried ("\Device\QuillarkSerial<n>").
ULONG SerialDeviceNameCounter();

// Hardware preparation and controller defaults.
typedef struct _SERIAL_CONTROLLER_CONFIG {
  ULONG ClockRate;
  ULONG RxFifo;
  ULONG TxFifo;
} SERIAL_CONTROLLER_CONFIG, *PSERIAL_CONTROLLER_CONFIG;

NTSTATUS SerialEvtPrepareHardware(WDFDEVICE device, WDFCMRESLIST resources_raw,
                                  WDFCMRESLIST resources_translated);
NTSTATUS SerialEvtReleaseHardware(WDFDEVICE device, WDFCMRESLIST resources_translated);
BOOLEAN SerialGetRegistryKeyValue(WDFDEVICE device, PCWSTR name, PULONG value);
NTSTATUS SerialInitController(PSERIAL_DEVICE_EXTENSION extension, PSERIAL_CONTROLLER_CONFIG config);
BOOLEAN SerialResetSettings(PSERIAL_DEVICE_EXTENSION extension);
// The receive-FIFO trigger byte for a registry "RxFIFO" value.
UCHAR SerialRxFifoTrigger(ULONG rx_fifo);
// The management block of the communication settings, from the current settings.
VOID SerialFillWmiCommData(PSERIAL_DEVICE_EXTENSION extension);

// Power transitions.
NTSTATUS SerialEvtDeviceD0Entry(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state);
NTSTATUS SerialEvtDeviceD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state);
// Back in D0 with the queues running again: the manual queues left waiting are served.
NTSTATUS SerialEvtDeviceSelfManagedIoRestart(WDFDEVICE device);
