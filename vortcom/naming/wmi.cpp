// The management data blocks: the five standard serial blocks, one instance each, registered at
// device creation and read-only.  The communication, hardware and performance blocks are copies
// the other subsystems keep up to date in the device context; the port name is read from the
// hardware key at each query; the properties are those IOCTL_SERIAL_GET_PROPERTIES reports.
// Queries come at PASSIVE_LEVEL, whatever the power state and beside everything else the device
// does; they read the device context and the hardware key only.
#include <array>
#include <cstring>

#include "driver/spin_lock.h"
#include "ioctl/ioctl.h"
#include "naming/naming.h"

namespace {

PSERIAL_DEVICE_EXTENSION SerialWmiExtension(WDFWMIINSTANCE instance) {
  return SerialGetDeviceExtension(WdfWmiInstanceGetDevice(instance));
}

// MSSerial_CommInfo, MSSerial_HardwareConfiguration, MSSerial_PerformanceInformation: a copy of
// the block the device context keeps (the framework has checked the buffer's size).  The writers
// of the settings and the counters hold ControlLock, so a copy taken under it is one moment's:
// never half of a line-control change, never a counter cleared beside one not yet cleared.
template <auto Block>
NTSTATUS SerialWmiQueryCopy(WDFWMIINSTANCE instance, ULONG out_buffer_size, PVOID out_buffer,
                            PULONG buffer_used) {
  UNREFERENCED_PARAMETER(out_buffer_size);
  PSERIAL_DEVICE_EXTENSION extension = SerialWmiExtension(instance);
  const auto& block = extension->*Block;
  SpinLockGuard lock(&extension->ControlLock);
  memcpy(out_buffer, &block, sizeof(block));
  *buffer_used = sizeof(block);
  return STATUS_SUCCESS;
}

// The port name is read into 256 bytes: 127 wide characters and the terminating null.
constexpr ULONG kSerialPortNameBytes = 256;

// MSSerial_PortName: the name's length in bytes as a USHORT, then its wide characters without the
// terminating null.  A buffer too small gets STATUS_BUFFER_TOO_SMALL and the size it needs.
NTSTATUS SerialWmiQueryPortName(WDFWMIINSTANCE instance, ULONG out_buffer_size, PVOID out_buffer,
                                PULONG buffer_used) {
  WCHAR name[kSerialPortNameBytes / sizeof(WCHAR)];
  ULONG length = sizeof(name);
  const NTSTATUS status = SerialReadPortName(WdfWmiInstanceGetDevice(instance), name, &length);
  if (!NT_SUCCESS(status)) return status;
  *buffer_used = length + sizeof(USHORT);
  if (out_buffer_size < length + sizeof(USHORT)) return STATUS_BUFFER_TOO_SMALL;
  auto* out = static_cast<UCHAR*>(out_buffer);
  const USHORT counted = (USHORT)length;
  memcpy(out, &counted, sizeof(counted));
  memcpy(out + sizeof(counted), name, length);
  return STATUS_SUCCESS;
}

// MSSerial_CommProperties: the fields of the properties up to ProvSpec2, then a count of 0
// provider-specific characters and four zero bytes.
NTSTATUS SerialWmiQueryProperties(WDFWMIINSTANCE instance, ULONG out_buffer_size, PVOID out_buffer,
                                  PULONG buffer_used) {
  UNREFERENCED_PARAMETER(out_buffer_size);
  PSERIAL_DEVICE_EXTENSION extension = SerialWmiExtension(instance);
  SERIAL_COMMPROP properties;
  {
    SpinLockGuard lock(&extension->ControlLock);
    SerialFillProperties(extension, &properties);
  }
  SERIAL_WMI_COMM_PROPERTIES block;
  memset(&block, 0, sizeof(block));
  memcpy(&block, &properties, offsetof(SERIAL_COMMPROP, ProvChar));
  block.ProvCharSize = 0;
  memcpy(out_buffer, &block, sizeof(block));
  *buffer_used = sizeof(block);
  return STATUS_SUCCESS;
}

struct SERIAL_WMI_BLOCK {
  const GUID* Guid;
  ULONG MinInstanceBufferSize;
  PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE Query;
};

// In registration order.
constexpr std::array<SERIAL_WMI_BLOCK, 5> kSerialWmiBlocks = {{
    {&MSSerial_PortName_GUID, 0, SerialWmiQueryPortName},
    {&MSSerial_CommInfo_GUID, sizeof(SERIAL_WMI_COMM_DATA),
     SerialWmiQueryCopy<&SERIAL_DEVICE_EXTENSION::WmiCommData>},
    {&MSSerial_HardwareConfiguration_GUID, sizeof(SERIAL_WMI_HW_DATA),
     SerialWmiQueryCopy<&SERIAL_DEVICE_EXTENSION::WmiHwData>},
    {&MSSerial_PerformanceInformation_GUID, sizeof(SERIAL_WMI_PERF_DATA),
     SerialWmiQueryCopy<&SERIAL_DEVICE_EXTENSION::WmiPerfData>},
    {&MSSerial_CommProperties_GUID, sizeof(SERIAL_WMI_COMM_PROPERTIES), SerialWmiQueryProperties},
}};

}  // namespace

NTSTATUS SerialWmiRegistration(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  memset(&extension->WmiPerfData, 0, sizeof(extension->WmiPerfData));

  for (const SERIAL_WMI_BLOCK& block : kSerialWmiBlocks) {
    WDF_WMI_PROVIDER_CONFIG provider;
    WDF_WMI_PROVIDER_CONFIG_INIT(&provider, block.Guid);
    provider.MinInstanceBufferSize = block.MinInstanceBufferSize;

    WDF_WMI_INSTANCE_CONFIG instance;
    WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER_CONFIG(&instance, &provider);
    instance.Register = TRUE;
    instance.EvtWmiInstanceQueryInstance = block.Query;

    // The instances are children of the device: a failure here leaves those already made to the
    // device's deletion.
    const NTSTATUS status = WdfWmiInstanceCreate(device, &instance, WDF_NO_OBJECT_ATTRIBUTES, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
      SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "WMI instance creation failed %x", status);
      return status;
    }
  }
  return STATUS_SUCCESS;
}
