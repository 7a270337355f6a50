// USB transport: configuration and pipes, the continuous reader of the interrupt pipe, control
// requests on the default pipe and asynchronous bulk transfers.
#include "modem/modem.h"
#include "receive/receive.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

NTSTATUS SerialUSB_SelectInterfaces(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  SerialTrace(SERIAL_TRACE_VERBOSE, SERIAL_TRACE_PNP, "SerialUSB_SelectInterfaces enter");

  USHORT size = 0;
  NTSTATUS status = WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->UsbDevice, nullptr, &size);
  if (status != STATUS_BUFFER_TOO_SMALL) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "config descriptor size query failed %x", status);
    return status;
  }

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = extension->UsbDevice;
  WDFMEMORY memory = nullptr;
  PVOID buffer = nullptr;
  status = WdfMemoryCreate(&attributes, NonPagedPool, SERIAL_POOL_TAG, size, &memory, &buffer);
  if (!NT_SUCCESS(status)) return status;

  status = WdfUsbTargetDeviceRetrieveConfigDescriptor(extension->UsbDevice, buffer, &size);
  if (NT_SUCCESS(status)) {
    const auto* config = static_cast<const USB_CONFIGURATION_DESCRIPTOR*>(buffer);
    if (config->bNumInterfaces != 1) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      status = SerialUSB_SelectInterfaces1(device);
    }
  }
  WdfObjectDelete(memory);
  return status;
}

NTSTATUS SerialUSB_SelectInterfaces1(WDFDEVICE device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);

  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
  WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
  NTSTATUS status = WdfUsbTargetDeviceSelectConfig(extension->UsbDevice, WDF_NO_OBJECT_ATTRIBUTES, &params);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "select config failed %x", status);
    return status;
  }
  extension->UsbInterface = params.Types.SingleInterface.ConfiguredUsbInterface;

  const UCHAR pipes = params.Types.SingleInterface.NumberConfiguredPipes;
  for (UCHAR index = 0; index < pipes; ++index) {
    WDF_USB_PIPE_INFORMATION info;
    WDF_USB_PIPE_INFORMATION_INIT(&info);
    WDFUSBPIPE pipe = WdfUsbInterfaceGetConfiguredPipe(extension->UsbInterface, index, &info);
    if (pipe == nullptr) continue;
    WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(pipe);
    if (info.PipeType == WdfUsbPipeTypeInterrupt) {
      extension->InterruptPipe = pipe;
    } else if (info.PipeType == WdfUsbPipeTypeBulk) {
      if (WdfUsbTargetPipeIsInEndpoint(pipe)) {
        extension->BulkInPipe = pipe;
      } else if (WdfUsbTargetPipeIsOutEndpoint(pipe)) {
        extension->BulkOutPipe = pipe;
      }
    }
  }

  if (extension->BulkOutPipe == nullptr || extension->BulkInPipe == nullptr ||
      extension->InterruptPipe == nullptr) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "a data pipe is missing");
    return STATUS_INVALID_DEVICE_STATE;
  }
  return status;
}

NTSTATUS SerialUSB_ConfigContReader(PSERIAL_DEVICE_EXTENSION extension) {
  if (extension->InterruptPipe == nullptr) return STATUS_UNSUCCESSFUL;

  WDF_USB_CONTINUOUS_READER_CONFIG config;
  WDF_USB_CONTINUOUS_READER_CONFIG_INIT(&config, SerialInterruptReadComplete, extension, INTERRUPT_READ_SIZE);
  config.HeaderLength = 0;
  config.TrailerLength = 0;
  config.NumPendingReads = 0;  // the framework's default number
  config.BufferAttributes = WDF_NO_OBJECT_ATTRIBUTES;
  config.EvtUsbTargetPipeReadersFailed = nullptr;
  return WdfUsbTargetPipeConfigContinuousReader(extension->InterruptPipe, &config);
}

NTSTATUS SerialUSB_ControlRequest(WDFUSBDEVICE usb_device, PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                  PVOID buffer, ULONG buffer_length, PULONG bytes_transferred) {
  if (buffer == nullptr) buffer_length = 0;
  setup_packet->Packet.wLength = (USHORT)buffer_length;

  if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
    // Synchronous: the data stage is the caller's buffer itself.
    WDF_MEMORY_DESCRIPTOR descriptor;
    PWDF_MEMORY_DESCRIPTOR data = nullptr;
    if (buffer_length != 0) {
      WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&descriptor, buffer, buffer_length);
      data = &descriptor;
    }
    ULONG transferred = 0;
    const NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(
        usb_device, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, setup_packet, data, &transferred);
    if (bytes_transferred != nullptr) *bytes_transferred = transferred;
    return status;
  }

  // Asynchronous: the data stage lives in memory owned by the request, since the caller's buffer
  // may be gone as soon as this returns.  An incoming data stage is dropped at completion.
  WDFREQUEST request = nullptr;
  NTSTATUS status =
      WdfRequestCreate(WDF_NO_OBJECT_ATTRIBUTES, WdfUsbTargetDeviceGetIoTarget(usb_device), &request);
  if (!NT_SUCCESS(status)) return status;

  WDFMEMORY memory = nullptr;
  if (buffer_length != 0) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = request;
    PVOID data = nullptr;
    status = WdfMemoryCreate(&attributes, NonPagedPool, 0, buffer_length, &memory, &data);
    if (NT_SUCCESS(status)) {
      if (setup_packet->Packet.bm.Byte & 0x80) {
        memset(data, 0, buffer_length);
      } else {
        memcpy(data, buffer, buffer_length);
      }
    }
  }
  if (NT_SUCCESS(status)) {
    status =
        WdfUsbTargetDeviceFormatRequestForControlTransfer(usb_device, request, setup_packet, memory, nullptr);
  }
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(request);
    return status;
  }

  WdfRequestSetCompletionRoutine(request, SerialUSB_ControlRequestComplete, WDF_NO_CONTEXT);
  if (!WdfRequestSend(request, WdfUsbTargetDeviceGetIoTarget(usb_device), WDF_NO_SEND_OPTIONS)) {
    status = WdfRequestGetStatus(request);
    WdfObjectDelete(request);
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "control request refused %x", status);
    return status;
  }
  return STATUS_SUCCESS;
}

VOID SerialUSB_ControlRequestComplete(WDFREQUEST request, WDFIOTARGET target,
                                      PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(target);
  UNREFERENCED_PARAMETER(params);
  UNREFERENCED_PARAMETER(context);
  // The outcome is not reported; the data-stage memory goes with the request.
  WdfObjectDelete(request);
}

NTSTATUS SerialUSB_ControlRequestWithData(PSERIAL_DEVICE_EXTENSION extension,
                                          PWDF_USB_CONTROL_SETUP_PACKET setup_packet, PVOID buffer,
                                          ULONG buffer_length, PULONG bytes_transferred) {
  WDFMEMORY memory = nullptr;
  NTSTATUS status = WdfMemoryCreatePreallocated(WDF_NO_OBJECT_ATTRIBUTES, buffer, buffer_length, &memory);
  if (!NT_SUCCESS(status)) return status;
  status =
      SerialUSB_ControlRequest(extension->UsbDevice, setup_packet, buffer, buffer_length, bytes_transferred);
  WdfObjectDelete(memory);
  return status;
}

NTSTATUS SerialUSB_AsyncTransfer(PSERIAL_DEVICE_EXTENSION extension, ULONG transfer_index, PVOID buffer,
                                 ULONG length, ULONG carries, ULONG tag) {
  if (transfer_index != PIPE_BULK_OUT && transfer_index != PIPE_BULK_IN) return STATUS_INVALID_PARAMETER;
  WDFUSBPIPE pipe = extension->Pipes[transfer_index];
  // A device whose descriptor lacks the endpoint still starts (the pipe selection's result is not
  // examined); its transfers fail here instead of reaching a pipe that does not exist.
  if (pipe == nullptr) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "no pipe for transfer index %u", transfer_index);
    return STATUS_INVALID_DEVICE_STATE;
  }
  if (length == 0) length = 1;

  const bool read = transfer_index == PIPE_BULK_IN;
  // Posting a read is a claim on the bulk-in mark, taken before anything is created, so that of
  // posters racing (the completion's next read, resumed reception, open, D0 entry) one sends it.
  // It is set before sending, so a completion that runs at once gives it back after it was set.
  if (read && !SerialClaimBulkInRead(extension)) return STATUS_DEVICE_BUSY;

  // A bulk-out request carries the record of what it carries.
  WDF_OBJECT_ATTRIBUTES request_attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, BULK_OUT_CONTEXT);
  WDFREQUEST request = nullptr;
  NTSTATUS status = WdfRequestCreate(read ? WDF_NO_OBJECT_ATTRIBUTES : &request_attributes,
                                     WdfUsbTargetPipeGetIoTarget(pipe), &request);
  if (!NT_SUCCESS(status)) {
    if (read) SerialEndBulkInRead(extension);
    return status;
  }
  if (!read) *SerialGetBulkOutContext(request) = {carries, tag};

  // The buffer is a child of the request, so that deleting the request (the completion routine's
  // duty) releases both; whoever deletes them deletes the buffer first or only the request, never
  // the buffer after its parent.
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.ParentObject = request;
  WDFMEMORY memory = nullptr;
  PVOID data = nullptr;
  status = WdfMemoryCreate(&attributes, NonPagedPool, 0, length, &memory, &data);
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(request);
    if (read) SerialEndBulkInRead(extension);
    return status;
  }

  if (read) {
    status = WdfUsbTargetPipeFormatRequestForRead(pipe, request, memory, nullptr);
    if (NT_SUCCESS(status)) WdfRequestSetCompletionRoutine(request, SerialBulkInComplete, extension);
  } else {
    if (buffer != nullptr) {
      memcpy(data, buffer, length);
    } else {
      memset(data, 0, length);
    }
    status = WdfUsbTargetPipeFormatRequestForWrite(pipe, request, memory, nullptr);
    if (NT_SUCCESS(status)) WdfRequestSetCompletionRoutine(request, SerialBulkOutComplete, extension);
  }
  if (!NT_SUCCESS(status)) {
    WdfObjectDelete(request);
    if (read) SerialEndBulkInRead(extension);
    return status;
  }

  if (!WdfRequestSend(request, WdfUsbTargetPipeGetIoTarget(pipe), WDF_NO_SEND_OPTIONS)) {
    status = WdfRequestGetStatus(request);
    WdfObjectDelete(request);
    if (read) SerialEndBulkInRead(extension);
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "bulk transfer refused %x", status);
    return status;
  }
  return STATUS_SUCCESS;
}
