// The USB target device: descriptors, string queries, configuration selection and control
// transfers on the default pipe.
#include <algorithm>
#include <cstring>

#include "fx/device_access.h"
#include "platform/faults.h"
#include "core/thread_state.h"
#include "platform/system.h"
#include "platform/verifier.h"
#include "usb/usb_internal.h"

namespace platform::usb {

namespace {

// Target devices that currently exist, searched by OfDevice when a device is being removed. The
// UsbDevice constructor adds an entry; OnDelete and the destructor take it out. The mutex guards
// the vector only and is not held while transfers are cancelled.
struct DeviceRegistry {
  std::mutex mutex;
  std::vector<UsbDevice*> devices;
};

// Allocated on first use and never freed, so a target device destroyed during static destruction
// can still take itself out of the list.
DeviceRegistry& Registry() {
  static DeviceRegistry* registry = new DeviceRegistry;
  return *registry;
}

// Does nothing when d is not listed, which lets both OnDelete and the destructor call it.
void Unregister(UsbDevice* d) {
  DeviceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.devices.erase(std::remove(registry.devices.begin(), registry.devices.end(), d),
                         registry.devices.end());
}

// Copies the driver's setup packet, except that wLength comes from the size of the data stage and
// the driver's own wLength is ignored. The cast keeps 16 bits, so the size has to be checked
// against kMaxControlData before the packet is used: 0x10000 would become 0.
SetupPacket FromWdf(const WDF_USB_CONTROL_SETUP_PACKET& p, size_t length) {
  SetupPacket s;
  s.bmRequestType = p.Packet.bm.Byte;
  s.bRequest = p.Packet.bRequest;
  s.wValue = p.Packet.wValue.Value;
  s.wIndex = p.Packet.wIndex.Value;
  s.wLength = static_cast<uint16_t>(length);
  return s;
}

// wLength is a 16-bit field, so a data stage cannot be longer than this.
constexpr size_t kMaxControlData = 0xFFFF;
// A string descriptor gives its own length in one byte, so a request for 255 bytes covers the
// longest one.
constexpr uint16_t kStringRequestLength = 255;

}  // namespace

// The target device is its own IoTarget (the default pipe), so it passes itself to the base as the
// USB device; it is not fully built at that point, so the base can only store the pointer. It
// enters the registry last, when owner_, which OfDevice compares, is already set.
UsbDevice::UsbDevice(fx::Object* parent, UsbBackend* backend, const WDF_OBJECT_ATTRIBUTES* attributes)
    : IoTarget(fx::ObjectType::kUsbDevice, parent, attributes, this), backend_(backend), owner_(parent) {
  DeviceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  registry.devices.push_back(this);
}

UsbDevice::~UsbDevice() {
  Unregister(this);
}

// Finds the target devices created directly on the device as well as those whose parent belongs to
// it. Each one is returned with a reference taken under the registry lock, so the pointers stay
// valid after the lock is released; the caller has to drop every reference.
std::vector<UsbDevice*> UsbDevice::OfDevice(fx::Object* device) {
  std::vector<UsbDevice*> found;
  DeviceRegistry& registry = Registry();
  std::lock_guard<std::mutex> guard(registry.mutex);
  for (UsbDevice* d : registry.devices) {
    if (d->deleted()) continue;
    if (d->owner_ == device || d->owner_->device_object() == device) {
      d->Reference();
      found.push_back(d);
    }
  }
  return found;
}

// Leaves the registry first, so that a removal scan no longer finds this object, then drains the
// default pipe. The configured pipes are drained by their own OnDelete.
void UsbDevice::OnDelete() {
  Unregister(this);
  CancelAllAndDrain("USB target device deletion");
}

// Drains the configured pipes first and the default pipe last. Before a configuration is selected
// there is only the default pipe. CancelAllAndDrain waits only where the thread may block, so the
// caller must be at PASSIVE_LEVEL to rely on nothing being outstanding afterwards.
void UsbDevice::StopAllTargets() {
  if (interface_ != nullptr)
    for (UsbPipe* pipe : interface_->pipes()) pipe->CancelAllAndDrain("USB pipe stop at removal");
  CancelAllAndDrain("USB target device stop at removal");
}

// Checks the length and the type byte of each descriptor before copying it. A failure on the
// second one leaves the first already stored, which does no harm because CreateUsbDevice deletes
// the object on any failure.
NTSTATUS UsbDevice::ReadDescriptors() {
  if (backend_ == nullptr || !backend_->Connected()) return STATUS_NO_SUCH_DEVICE;
  std::vector<uint8_t> dd = backend_->DeviceDescriptor();
  if (dd.size() < sizeof(USB_DEVICE_DESCRIPTOR) || dd[1] != USB_DEVICE_DESCRIPTOR_TYPE)
    return STATUS_DEVICE_DATA_ERROR;
  std::memcpy(&device_descriptor_, dd.data(), sizeof(device_descriptor_));
  std::vector<uint8_t> cd = backend_->ConfigDescriptor(0);
  if (cd.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR) || cd[1] != USB_CONFIGURATION_DESCRIPTOR_TYPE)
    return STATUS_DEVICE_DATA_ERROR;
  // wTotalLength is little-endian at offsets 2 and 3: the bytes 0x20 0x00 give 32.
  const size_t total = static_cast<size_t>(cd[2]) | (static_cast<size_t>(cd[3]) << 8);
  // The total must cover at least the header, which SelectSingleInterface copies out without
  // checking again, and must not claim more bytes than the backend delivered.
  if (total < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total > cd.size()) return STATUS_DEVICE_DATA_ERROR;
  // Drops bytes beyond the declared total, so that cd.size() is the true end of the descriptor set
  // for the later walk and for drivers that retrieve it.
  cd.resize(total);
  config_descriptor_ = std::move(cd);
  return STATUS_SUCCESS;
}

// The size of the data span replaces setup.wLength, so the length on the bus and the buffer always
// agree; an empty span means no data stage. *actual is cleared first, so an early refusal reports
// zero bytes.
NTSTATUS UsbDevice::ControlSynchronously(const SetupPacket& setup, std::span<uint8_t> data,
                                         PWDF_REQUEST_SEND_OPTIONS options, size_t* actual,
                                         const char* caller) {
  if (actual != nullptr) *actual = 0;
  // Must come before the narrowing cast below, which would turn 0x10000 bytes into a wLength of 0.
  if (data.size() > kMaxControlData) return STATUS_INVALID_PARAMETER;
  TransferSpec spec;
  spec.control = true;
  spec.setup = setup;
  spec.setup.wLength = static_cast<uint16_t>(data.size());
  spec.data = data;
  return RunSynchronously(this, spec, options, actual, caller);
}

// Works in three steps: collect the interface and endpoints from the cached descriptors, send
// SET_CONFIGURATION, then replace the objects. A bad descriptor or a failed request therefore
// returns with the previous interface and its pipes still in place.
NTSTATUS UsbDevice::SelectSingleInterface(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params,
                                          const WDF_OBJECT_ATTRIBUTES* pipe_attributes) {
  const std::vector<uint8_t>& cd = config_descriptor_;
  USB_CONFIGURATION_DESCRIPTOR config;
  // Copied rather than cast, since bytes inside the vector need not be aligned for the structure.
  std::memcpy(&config, cd.data(), sizeof(config));
  if (config.bNumInterfaces != 1) return STATUS_INVALID_PARAMETER;

  // Walk the descriptor set: the first interface (alternate setting 0) and the endpoints that
  // follow it up to the next interface descriptor.
  bool have_interface = false;
  // True while the walk is inside the chosen interface setting; endpoints met while it is false
  // are not collected.
  bool in_interface = false;
  USB_INTERFACE_DESCRIPTOR interface_descriptor{};
  std::vector<USB_ENDPOINT_DESCRIPTOR> endpoints;
  std::vector<uint8_t> interface_numbers;
  size_t pos = config.bLength;
  // Both the length and the type byte have to be readable before a descriptor can be examined.
  while (pos + 2 <= cd.size()) {
    const size_t length = cd[pos];
    const uint8_t type = cd[pos + 1];
    // A length of 0 would keep the walk on the same spot forever, and one past the end would let
    // the copies below read outside the vector.
    if (length < 2 || pos + length > cd.size()) return STATUS_DEVICE_DATA_ERROR;
    // Descriptors of other types, such as class-specific ones, match neither branch and are
    // stepped over by their length.
    if (type == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
      USB_INTERFACE_DESCRIPTOR d;
      std::memcpy(&d, &cd[pos], sizeof(d));
      // Collects distinct numbers, so alternate settings of one interface count once: settings 0
      // and 1 of interface 0 give one entry, while interfaces 0 and 1 give two and are refused
      // after the walk.
      if (std::find(interface_numbers.begin(), interface_numbers.end(), d.bInterfaceNumber) ==
          interface_numbers.end())
        interface_numbers.push_back(d.bInterfaceNumber);
      // Only the first setting 0 is taken. With setting 0 and two endpoints followed by setting 1
      // and two more, have_interface is already true at setting 1, so its endpoints are skipped
      // and two pipes result.
      in_interface = !have_interface && d.bAlternateSetting == 0;
      if (in_interface) {
        have_interface = true;
        interface_descriptor = d;
      }
    } else if (type == USB_ENDPOINT_DESCRIPTOR_TYPE && length >= sizeof(USB_ENDPOINT_DESCRIPTOR) &&
               in_interface) {
      USB_ENDPOINT_DESCRIPTOR e;
      std::memcpy(&e, &cd[pos], sizeof(e));
      endpoints.push_back(e);
    }
    pos += length;
  }
  // Checks the interfaces really found, since bNumInterfaces alone is only what the header claims.
  if (interface_numbers.size() > 1) return STATUS_INVALID_PARAMETER;
  if (!have_interface) return STATUS_DEVICE_DATA_ERROR;

  // A standard host-to-device request addressed to the device; it has no data stage and is sent
  // without send options.
  SetupPacket set_configuration;
  set_configuration.bmRequestType = 0x00;
  set_configuration.bRequest = USB_REQUEST_SET_CONFIGURATION;
  set_configuration.wValue = config.bConfigurationValue;
  NTSTATUS status =
      ControlSynchronously(set_configuration, {}, nullptr, nullptr, "WdfUsbTargetDeviceSelectConfig");
  if (!NT_SUCCESS(status)) return status;

  // A second selection replaces the interface and its pipes.
  if (interface_ != nullptr) {
    // interface_ is cleared before the deletion, so that configured_interface() and StopAllTargets
    // do not reach an object that is going away. The old pipes are children of the old interface
    // and go with it, which makes the driver's old pipe handles stale.
    UsbInterface* previous = interface_;
    interface_ = nullptr;
    previous->Delete();
  }
  auto* usb_interface = new UsbInterface(this, interface_descriptor);
  // Pipes are created as children of the interface, in descriptor order; that order is the pipe
  // index WdfUsbInterfaceGetConfiguredPipe takes. The same attributes apply to each pipe.
  for (const USB_ENDPOINT_DESCRIPTOR& e : endpoints)
    usb_interface->pipes().push_back(new UsbPipe(usb_interface, e, pipe_attributes));
  // Published only when the list of pipes is complete, because StopAllTargets walks it.
  interface_ = usb_interface;
  params->Types.SingleInterface.ConfiguredUsbInterface = usb_interface->handle();
  params->Types.SingleInterface.NumberConfiguredPipes = static_cast<UCHAR>(usb_interface->pipes().size());
  return STATUS_SUCCESS;
}

// ---- interfaces ----
UsbInterface::UsbInterface(UsbDevice* usb_device, const USB_INTERFACE_DESCRIPTOR& descriptor)
    : Object(fx::ObjectType::kUsbInterface, usb_device, nullptr),
      usb_device_(usb_device),
      descriptor_(descriptor) {}

// Nothing to release here: pipes_ holds plain pointers, and the pipes are child objects that drain
// themselves in their own OnDelete.
void UsbInterface::OnDelete() {}

// ---- creation and handles ----
NTSTATUS CreateUsbDevice(fx::Object* parent, UsbBackend* backend, const WDF_OBJECT_ATTRIBUTES* attributes,
                         UsbDevice** out) {
  *out = nullptr;
  // Having no backend at all and having one with no device connected are reported with different
  // statuses.
  if (backend == nullptr) return STATUS_INVALID_DEVICE_STATE;
  if (!backend->Connected()) return STATUS_NO_SUCH_DEVICE;
  auto* d = new UsbDevice(parent, backend, attributes);
  NTSTATUS status = d->ReadDescriptors();
  if (!NT_SUCCESS(status)) {
    // The object is already in the registry and under its parent, so it has to go through Delete,
    // not a plain C++ delete. *out is still null here.
    d->Delete();
    return status;
  }
  *out = d;
  return STATUS_SUCCESS;
}

UsbDevice* UsbDeviceFromHandle(WDFUSBDEVICE handle, const char* caller) {
  return fx::FromHandle<UsbDevice>(handle, fx::ObjectType::kUsbDevice, caller);
}
UsbInterface* UsbInterfaceFromHandle(WDFUSBINTERFACE handle, const char* caller) {
  return fx::FromHandle<UsbInterface>(handle, fx::ObjectType::kUsbInterface, caller);
}

// Resolves an optional offset against the memory object's size. A BufferLength of 0 means up to
// the end: with 64 bytes and an offset of 16, length 0 gives 48 bytes, 48 is accepted and 49
// refused. An offset equal to the size gives an empty span. *offset_out receives the start, for
// recording on the request.
NTSTATUS SpanFromMemory(WDFMEMORY memory, PWDFMEMORY_OFFSET offset, std::span<uint8_t>* out,
                        size_t* offset_out) {
  *out = {};
  if (offset_out != nullptr) *offset_out = 0;
  size_t size = 0;
  void* buffer = WdfMemoryGetBuffer(memory, &size);
  if (buffer == nullptr && size != 0) return STATUS_INVALID_PARAMETER;
  if (buffer == nullptr && memory == nullptr) return STATUS_INVALID_PARAMETER;
  size_t begin = 0;
  size_t length = size;
  if (offset != nullptr) {
    begin = offset->BufferOffset;
    if (begin > size) return STATUS_INVALID_BUFFER_SIZE;
    length = offset->BufferLength == 0 ? size - begin : offset->BufferLength;
    // Compared with the remainder instead of testing begin + length, which could wrap around; the
    // check of begin above keeps the subtraction from going below zero.
    if (length > size - begin) return STATUS_INVALID_BUFFER_SIZE;
  }
  *out = std::span<uint8_t>(static_cast<uint8_t*>(buffer) + begin, length);
  if (offset_out != nullptr) *offset_out = begin;
  return STATUS_SUCCESS;
}

// A null descriptor is valid and means no data stage. So is a null buffer of length 0, while a
// null buffer with a length is refused. MDL descriptors are not supported.
NTSTATUS SpanFromDescriptor(PWDF_MEMORY_DESCRIPTOR descriptor, std::span<uint8_t>* out) {
  *out = {};
  if (descriptor == nullptr) return STATUS_SUCCESS;
  switch (descriptor->Type) {
    case WdfMemoryDescriptorTypeBuffer:
      if (descriptor->u.BufferType.Buffer == nullptr && descriptor->u.BufferType.Length != 0)
        return STATUS_INVALID_PARAMETER;
      if (descriptor->u.BufferType.Buffer != nullptr)
        *out = std::span<uint8_t>(static_cast<uint8_t*>(descriptor->u.BufferType.Buffer),
                                  descriptor->u.BufferType.Length);
      return STATUS_SUCCESS;
    case WdfMemoryDescriptorTypeHandle:
      return SpanFromMemory(descriptor->u.HandleType.Memory, descriptor->u.HandleType.Offsets, out, nullptr);
    case WdfMemoryDescriptorTypeMdl:
      return STATUS_NOT_SUPPORTED;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

}  // namespace platform::usb

using platform::usb::SetupPacket;
using platform::usb::UsbDevice;
using platform::usb::UsbDeviceFromHandle;

// *usb_device is cleared before anything can fail, so the driver sees a handle only on success.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes,
                                  WDFUSBDEVICE* usb_device) {
  if (usb_device == nullptr) return STATUS_INVALID_PARAMETER;
  *usb_device = nullptr;
  platform::fx::Device* d = platform::fx::DeviceFromHandle(device, "WdfUsbTargetDeviceCreate");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  // A device handle is its Object.
  auto* parent = static_cast<platform::fx::Object*>(static_cast<void*>(device));
  VP_INJECTABLE(kUsbDeviceCreate);
  UsbDevice* created = nullptr;
  NTSTATUS status =
      platform::usb::CreateUsbDevice(parent, platform::fx::DeviceUsbBackend(d), attributes, &created);
  if (NT_SUCCESS(status)) *usb_device = created->handle();
  return status;
}

WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE usb_device) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceGetIoTarget");
  return d != nullptr ? d->io_target_handle() : nullptr;
}

// There is no status to return, so with a bad handle the caller's structure is left as it was.
VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usb_device, PUSB_DEVICE_DESCRIPTOR descriptor) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceGetDeviceDescriptor");
  if (d == nullptr || descriptor == nullptr) return;
  *descriptor = d->device_descriptor();
}

// Meant to be called twice: with a null or short buffer it stores the needed size and returns
// STATUS_BUFFER_TOO_SMALL, then with a large enough buffer it copies the whole set. Nothing is
// copied in part.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usb_device, PVOID buffer, PUSHORT size) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceRetrieveConfigDescriptor");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  if (size == nullptr) return STATUS_INVALID_PARAMETER;
  const std::vector<uint8_t>& cd = d->config_descriptor();
  // Cannot lose bits, because ReadDescriptors cut the vector to a 16-bit total.
  const auto total = static_cast<USHORT>(cd.size());
  if (buffer == nullptr || *size < total) {
    *size = total;
    return STATUS_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, cd.data(), cd.size());
  *size = total;
  return STATUS_SUCCESS;
}

// With a null string it returns only the character count, so the driver can size its buffer.
// Otherwise it copies what fits: a 10-byte descriptor holds 4 characters, and with room for 3 it
// copies 3, sets the count to 3 and returns STATUS_BUFFER_OVERFLOW. No terminator is written or
// counted. The request handle is not used.
NTSTATUS WdfUsbTargetDeviceQueryString(WDFUSBDEVICE usb_device, WDFREQUEST, PWDF_REQUEST_SEND_OPTIONS options,
                                       PUSHORT string, PUSHORT num_characters, UCHAR string_index,
                                       USHORT lang_id) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceQueryString");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  if (num_characters == nullptr) return STATUS_INVALID_PARAMETER;
  std::vector<uint8_t> descriptor(platform::usb::kStringRequestLength);
  SetupPacket setup;
  setup.bmRequestType = 0x80;
  setup.bRequest = USB_REQUEST_GET_DESCRIPTOR;
  // Descriptor type in the high byte and index in the low byte: string 2 gives 0x0302.
  setup.wValue = static_cast<uint16_t>((USB_STRING_DESCRIPTOR_TYPE << 8) | string_index);
  setup.wIndex = lang_id;
  size_t actual = 0;
  NTSTATUS status =
      d->ControlSynchronously(setup, descriptor, options, &actual, "WdfUsbTargetDeviceQueryString");
  if (!NT_SUCCESS(status)) return status;
  if (actual < 2 || descriptor[1] != USB_STRING_DESCRIPTOR_TYPE) return STATUS_DEVICE_DATA_ERROR;
  // The smaller of the declared and the received length, so that a short transfer is not read past
  // its end. The first two bytes are the header; an odd last byte is dropped by the division, so 9
  // bytes give 3 characters.
  const size_t length = std::min<size_t>(descriptor[0], actual);
  if (length < 2) return STATUS_DEVICE_DATA_ERROR;
  const size_t characters = (length - 2) / 2;
  if (string == nullptr) {
    *num_characters = static_cast<USHORT>(characters);
    return STATUS_SUCCESS;
  }
  const size_t copied = std::min<size_t>(characters, *num_characters);
  // Characters are little-endian 16-bit units, put together byte by byte.
  for (size_t i = 0; i < copied; ++i)
    string[i] = static_cast<USHORT>(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8));
  *num_characters = static_cast<USHORT>(copied);
  return copied < characters ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usb_device, PWDF_OBJECT_ATTRIBUTES pipe_attributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceSelectConfig");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  // Size must match exactly before any other field of the structure is read.
  if (params == nullptr || params->Size != sizeof(*params)) return STATUS_INVALID_PARAMETER;
  if (params->Type != WdfUsbTargetDeviceSelectConfigTypeSingleInterface) return STATUS_NOT_SUPPORTED;
  VP_INJECTABLE(kUsbSelectConfig);
  return d->SelectSingleInterface(params, pipe_attributes);
}

// The data stage's size decides wLength, whatever the setup packet says; a null memory descriptor
// sends none. The request handle is not used.
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST,
                                                            PWDF_REQUEST_SEND_OPTIONS options,
                                                            PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                                            PWDF_MEMORY_DESCRIPTOR memory_descriptor,
                                                            PULONG bytes_transferred) {
  if (bytes_transferred != nullptr) *bytes_transferred = 0;
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceSendControlTransferSynchronously");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  if (setup_packet == nullptr) return STATUS_INVALID_PARAMETER;
  std::span<uint8_t> data;
  NTSTATUS status = platform::usb::SpanFromDescriptor(memory_descriptor, &data);
  if (!NT_SUCCESS(status)) return status;
  size_t actual = 0;
  status = d->ControlSynchronously(platform::usb::FromWdf(*setup_packet, data.size()), data, options, &actual,
                                   "WdfUsbTargetDeviceSendControlTransferSynchronously");
  // Stored before the status is looked at, so a failed transfer still reports the bytes it moved.
  if (bytes_transferred != nullptr) *bytes_transferred = static_cast<ULONG>(actual);
  return status;
}

// Only records the transfer on the request; nothing is sent here. Without transfer memory there is
// no data stage and the offset is ignored.
NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                                           PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                                           WDFMEMORY transfer_memory,
                                                           PWDFMEMORY_OFFSET transfer_offset) {
  UsbDevice* d = UsbDeviceFromHandle(usb_device, "WdfUsbTargetDeviceFormatRequestForControlTransfer");
  if (d == nullptr) return STATUS_INVALID_HANDLE;
  if (setup_packet == nullptr) return STATUS_INVALID_PARAMETER;
  std::span<uint8_t> data;
  size_t offset = 0;
  if (transfer_memory != nullptr) {
    NTSTATUS status = platform::usb::SpanFromMemory(transfer_memory, transfer_offset, &data, &offset);
    if (!NT_SUCCESS(status)) return status;
  }
  // Must precede FromWdf, which cuts the size to 16 bits.
  if (data.size() > platform::usb::kMaxControlData) return STATUS_INVALID_PARAMETER;
  platform::usb::TransferSpec spec;
  spec.control = true;
  spec.setup = platform::usb::FromWdf(*setup_packet, data.size());
  spec.data = data;
  // A copy, so the driver's packet stays untouched; its wLength is set to what goes on the bus,
  // and the completion parameters then show that length.
  WDF_USB_CONTROL_SETUP_PACKET recorded = *setup_packet;
  recorded.Packet.wLength = static_cast<USHORT>(data.size());
  return platform::usb::FormatRequest(request, d, spec, transfer_memory, offset,
                                      WdfUsbRequestTypeDeviceControlTransfer, &recorded,
                                      "WdfUsbTargetDeviceFormatRequestForControlTransfer");
}
