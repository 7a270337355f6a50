// One opened device behind the platform's UsbBackend interface.
//
// Locking: `mutex` guards the table of outstanding transfers, the gone flag and the handler.  It
// is held across libusb_submit_transfer and libusb_cancel_transfer (neither calls back into us;
// the event thread takes the lock only in our completion callback, where libusb holds none of its
// transfer locks), never while a completion or the disconnect handler runs.
#include <libusb.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>

#include "libusb_internal.h"

namespace platform::libusb {

using usb::Completion;
using usb::SetupPacket;
using usb::TransferId;
using usb::TransferStatus;

struct LibusbDevice::Transfer {
  Impl* impl = nullptr;
  TransferId id = 0;
  libusb_transfer* t = nullptr;  // null for a request carried out by a synchronous libusb call
  Completion done;
  bool control = false;
  bool in = false;
  std::span<uint8_t> data;
  std::vector<uint8_t> control_buffer;  // setup packet + data stage
  bool completed = false;
};

struct LibusbDevice::Impl {
  std::shared_ptr<UsbHost::Impl> host;
  libusb_device* dev = nullptr;
  libusb_device_handle* handle = nullptr;
  int interface_number = 0;
  std::vector<uint8_t> device_descriptor;
  std::vector<std::vector<uint8_t>> configs;
  std::set<uint8_t> interrupt_endpoints;  // of the first configuration
  LibusbDevice* self = nullptr;

  mutable std::mutex mutex;
  std::condition_variable idle;
  bool gone = false;
  bool handler_fired = false;
  std::function<void()> handler;
  TransferId next_id = 1;
  std::map<TransferId, Transfer*> inflight;

  // Completes `x` (already removed from nothing): maps a late status for a gone device, runs the
  // completion, then forgets the transfer.
  void Finish(Transfer* x, TransferStatus status, size_t length, bool device_gone_now);
  void RunSynchronous(TransferId id, SetupPacket setup);
};

namespace {

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

std::vector<uint8_t> DeviceDescriptorBytes(const libusb_device_descriptor& d) {
  std::vector<uint8_t> out{d.bLength, d.bDescriptorType};
  Put16(out, d.bcdUSB);
  out.insert(out.end(), {d.bDeviceClass, d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0});
  Put16(out, d.idVendor);
  Put16(out, d.idProduct);
  Put16(out, d.bcdDevice);
  out.insert(out.end(), {d.iManufacturer, d.iProduct, d.iSerialNumber, d.bNumConfigurations});
  return out;
}

// The configuration descriptor set as the device sent it, rebuilt from libusb's parse (which keeps
// every class-specific descriptor in the `extra` of what it follows), with no bus traffic.
std::vector<uint8_t> ConfigDescriptorBytes(const libusb_config_descriptor& c) {
  std::vector<uint8_t> out{
      c.bLength,        c.bDescriptorType, 0,         0, c.bNumInterfaces, c.bConfigurationValue,
      c.iConfiguration, c.bmAttributes,    c.MaxPower};
  out.insert(out.end(), c.extra, c.extra + c.extra_length);
  for (int i = 0; i < c.bNumInterfaces; ++i) {
    const libusb_interface& itf = c.interface[i];
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& d = itf.altsetting[a];
      out.insert(out.end(),
                 {d.bLength, d.bDescriptorType, d.bInterfaceNumber, d.bAlternateSetting, d.bNumEndpoints,
                  d.bInterfaceClass, d.bInterfaceSubClass, d.bInterfaceProtocol, d.iInterface});
      out.insert(out.end(), d.extra, d.extra + d.extra_length);
      for (int e = 0; e < d.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = d.endpoint[e];
        out.insert(out.end(), {ep.bLength, ep.bDescriptorType, ep.bEndpointAddress, ep.bmAttributes});
        Put16(out, ep.wMaxPacketSize);
        out.push_back(ep.bInterval);
        if (ep.bLength >= 9) out.insert(out.end(), {ep.bRefresh, ep.bSynchAddress});
        out.insert(out.end(), ep.extra, ep.extra + ep.extra_length);
      }
    }
  }
  const uint16_t total = static_cast<uint16_t>(out.size());
  out[2] = static_cast<uint8_t>(total & 0xFF);
  out[3] = static_cast<uint8_t>(total >> 8);
  return out;
}

TransferStatus MapStatus(libusb_transfer_status status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return TransferStatus::kSuccess;
    case LIBUSB_TRANSFER_STALL:
      return TransferStatus::kStall;
    case LIBUSB_TRANSFER_NO_DEVICE:
      return TransferStatus::kDeviceGone;
    case LIBUSB_TRANSFER_CANCELLED:
      return TransferStatus::kCancelled;
    default:  // error, overflow (babble), a time-out (none is ever set)
      return TransferStatus::kError;
  }
}

TransferStatus MapResult(int r) {
  switch (r) {
    case 0:
      return TransferStatus::kSuccess;
    case LIBUSB_ERROR_PIPE:
    case LIBUSB_ERROR_NOT_FOUND:  // no such configuration, interface, setting or endpoint: refused
      return TransferStatus::kStall;
    case LIBUSB_ERROR_NO_DEVICE:
      return TransferStatus::kDeviceGone;
    default:  // the stack reports a stall of these requests as "other"
      return TransferStatus::kError;
  }
}

// Standard requests the host stack keeps state of: carried out by libusb's own calls.
bool IsHostStateRequest(const SetupPacket& s) {
  if (s.bmRequestType == 0x00 && s.bRequest == 0x09) return true;                   // SET_CONFIGURATION
  if (s.bmRequestType == 0x01 && s.bRequest == 0x0B) return true;                   // SET_INTERFACE
  if (s.bmRequestType == 0x02 && s.bRequest == 0x01 && s.wValue == 0) return true;  // CLEAR_FEATURE(HALT)
  return false;
}

void LIBUSB_CALL TransferCallback(libusb_transfer* t);

}  // namespace

namespace {

void LIBUSB_CALL TransferCallback(libusb_transfer* t) {
  auto* x = static_cast<LibusbDevice::Transfer*>(t->user_data);
  LibusbDevice::Impl* impl = x->impl;
  TransferStatus status = MapStatus(t->status);
  size_t length = 0;
  if (status == TransferStatus::kSuccess || status == TransferStatus::kCancelled) {
    length = static_cast<size_t>(std::max(t->actual_length, 0));
    if (x->control) {
      length = std::min(length, x->data.size());
      if (x->in && length != 0)
        std::memcpy(x->data.data(), x->control_buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, length);
    }
  }
  // A cancel that came after data had arrived (the read completed while the cancel was on its
  // way) loses the race, as on the chip: the data is delivered as a success, never dropped.
  if (status == TransferStatus::kCancelled && x->in && length != 0) status = TransferStatus::kSuccess;
  impl->Finish(x, status, length, t->status == LIBUSB_TRANSFER_NO_DEVICE);
}

}  // namespace

void LibusbDevice::Impl::Finish(Transfer* x, TransferStatus status, size_t length, bool device_gone_now) {
  bool mark_gone = false;
  {
    std::lock_guard<std::mutex> guard(mutex);
    x->completed = true;
    if (device_gone_now && !gone) mark_gone = true;
    if ((gone || device_gone_now) && status != TransferStatus::kSuccess) {
      status = TransferStatus::kDeviceGone;
      length = 0;
    }
  }
  if (mark_gone) self->MarkGone();
  Completion done = std::move(x->done);
  if (done) done(status, length);
  libusb_transfer* t = x->t;
  {
    std::lock_guard<std::mutex> guard(mutex);
    inflight.erase(x->id);
    if (inflight.empty()) idle.notify_all();
  }
  if (t != nullptr) libusb_free_transfer(t);
  delete x;
}

void LibusbDevice::Impl::RunSynchronous(TransferId id, SetupPacket setup) {
  Transfer* x = nullptr;
  {
    std::lock_guard<std::mutex> guard(mutex);
    auto it = inflight.find(id);
    if (it == inflight.end()) return;
    x = it->second;
  }
  int r = 0;
  if (setup.bRequest == 0x09) {
    // The interface is released around the change, as the host stack refuses it otherwise; for the
    // configuration already active this is the stack's light reset of it.
    libusb_release_interface(handle, interface_number);
    r = libusb_set_configuration(handle, setup.wValue);
    if (setup.wValue != 0) {
      const int claim = libusb_claim_interface(handle, interface_number);
      if (r == 0) r = claim;
    }
  } else if (setup.bRequest == 0x0B) {
    r = libusb_set_interface_alt_setting(handle, setup.wIndex, setup.wValue);
  } else {
    r = libusb_clear_halt(handle, static_cast<unsigned char>(setup.wIndex & 0xFF));
  }
  Finish(x, MapResult(r), 0, r == LIBUSB_ERROR_NO_DEVICE);
}

LibusbDevice::LibusbDevice(std::unique_ptr<Impl> impl, DeviceInfo info)
    : impl_(std::move(impl)), info_(std::move(info)) {
  impl_->self = this;
}

LibusbDevice::~LibusbDevice() {
  {
    std::unique_lock<std::mutex> lock(impl_->mutex);
    for (auto& [id, x] : impl_->inflight)
      if (x->t != nullptr && !x->completed) libusb_cancel_transfer(x->t);
    // Completions still due arrive from the event thread; a device whose transfers never come back
    // after a long while is left open rather than freed under libusb.
    if (!impl_->idle.wait_for(lock, std::chrono::seconds(30), [this] { return impl_->inflight.empty(); })) {
      std::fprintf(stderr, "vortcom: USB device %s: %zu transfers did not complete; leaving it open\n",
                   info_.ToString().c_str(), impl_->inflight.size());
      return;
    }
  }
  impl_->host->Unregister(this);
  if (!impl_->gone) {
    libusb_release_interface(impl_->handle, impl_->interface_number);
    if (detached_) libusb_attach_kernel_driver(impl_->handle, impl_->interface_number);
  }
  libusb_close(impl_->handle);
  libusb_unref_device(impl_->dev);
}

std::vector<uint8_t> LibusbDevice::DeviceDescriptor() {
  return impl_->device_descriptor;
}

std::vector<uint8_t> LibusbDevice::ConfigDescriptor(uint8_t index) {
  if (index >= impl_->configs.size()) return {};
  return impl_->configs[index];
}

// Hands a filled transfer to libusb (the device's mutex held through `lock`); a refusal frees it,
// and "no device" marks the device gone, after the lock is dropped.
TransferId LibusbDevice::SubmitFilled(Transfer* x, std::unique_lock<std::mutex>& lock) {
  impl_->inflight.emplace(x->id, x);
  const int r = libusb_submit_transfer(x->t);
  if (r != 0) {
    impl_->inflight.erase(x->id);
    libusb_free_transfer(x->t);
    delete x;
    lock.unlock();
    if (r == LIBUSB_ERROR_NO_DEVICE) MarkGone();
    return 0;
  }
  return x->id;
}

TransferId LibusbDevice::SubmitControl(const SetupPacket& setup, std::span<uint8_t> data, Completion done) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->gone) return 0;
  auto* x = new Transfer;
  x->impl = impl_.get();
  x->id = impl_->next_id++;
  x->done = std::move(done);
  x->control = true;
  x->in = setup.DeviceToHost();
  x->data = data;
  if (IsHostStateRequest(setup)) {
    impl_->inflight.emplace(x->id, x);
    const TransferId id = x->id;
    Impl* impl = impl_.get();
    lock.unlock();
    impl->host->Defer([impl, id, setup] { impl->RunSynchronous(id, setup); });
    return id;
  }
  x->control_buffer.resize(LIBUSB_CONTROL_SETUP_SIZE + data.size());
  libusb_fill_control_setup(x->control_buffer.data(), setup.bmRequestType, setup.bRequest, setup.wValue,
                            setup.wIndex, static_cast<uint16_t>(data.size()));
  if (!x->in && !data.empty())
    std::memcpy(x->control_buffer.data() + LIBUSB_CONTROL_SETUP_SIZE, data.data(), data.size());
  x->t = libusb_alloc_transfer(0);
  libusb_fill_control_transfer(x->t, impl_->handle, x->control_buffer.data(), TransferCallback, x, 0);
  return SubmitFilled(x, lock);
}

TransferId LibusbDevice::SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data, Completion done) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  if (impl_->gone) return 0;
  // The endpoint's type comes from the interface's descriptors; an unknown endpoint is sent as a
  // bulk transfer (the device stalls it).
  const bool interrupt = impl_->interrupt_endpoints.count(endpoint_address) != 0;
  auto* x = new Transfer;
  x->impl = impl_.get();
  x->id = impl_->next_id++;
  x->done = std::move(done);
  x->in = (endpoint_address & 0x80) != 0;
  x->data = data;
  x->t = libusb_alloc_transfer(0);
  // The caller's buffer stays valid until the completion: libusb reads from and writes into it.
  libusb_fill_bulk_transfer(x->t, impl_->handle, endpoint_address, data.data(), static_cast<int>(data.size()),
                            TransferCallback, x, 0);
  if (interrupt) x->t->type = LIBUSB_TRANSFER_TYPE_INTERRUPT;
  return SubmitFilled(x, lock);
}

void LibusbDevice::Cancel(TransferId id) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->inflight.find(id);
  if (it == impl_->inflight.end()) return;
  Transfer* x = it->second;
  // A request carried out by a synchronous call completes on its own.
  if (x->completed || x->t == nullptr) return;
  libusb_cancel_transfer(x->t);
}

bool LibusbDevice::Connected() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return !impl_->gone;
}

void LibusbDevice::SetDisconnectHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->handler = std::move(handler);
  // A device that went before anybody listened still reports it, once, later.
  if (impl_->gone && !impl_->handler_fired && impl_->handler) {
    impl_->handler_fired = true;
    impl_->host->Defer(impl_->handler);
  }
}

void LibusbDevice::MarkGone() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (impl_->gone) return;
    impl_->gone = true;
    for (auto& [id, x] : impl_->inflight)
      if (x->t != nullptr && !x->completed) libusb_cancel_transfer(x->t);
    if (impl_->handler && !impl_->handler_fired) {
      impl_->handler_fired = true;
      handler = impl_->handler;
    }
  }
  if (handler) handler();
}

size_t LibusbDevice::outstanding() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->inflight.size();
}

std::u16string LibusbDevice::InstanceId() const {
  char text[96];
  std::snprintf(text, sizeof text, "USB\\VID_%04X&PID_%04X\\%s&%u", info_.vendor_id, info_.product_id,
                info_.port_path.c_str(), info_.address);
  std::u16string out;
  for (const char* p = text; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  return out;
}

std::string LibusbDevice::ReadString(uint8_t index) {
  if (index == 0) return {};
  unsigned char text[256];
  const int r = libusb_get_string_descriptor_ascii(impl_->handle, index, text, sizeof text);
  if (r < 0) return {};
  return std::string(reinterpret_cast<char*>(text), static_cast<size_t>(r));
}

// ---------------------------------------------------------------------------------------------
// Opening

std::shared_ptr<LibusbDevice> UsbHost::Open(const DeviceInfo& wanted, std::string* error) {
  libusb_device* dev = nullptr;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(impl_->ctx, &list);
  for (ssize_t i = 0; i < n; ++i)
    if (libusb_get_bus_number(list[i]) == wanted.bus && libusb_get_device_address(list[i]) == wanted.address)
      dev = libusb_ref_device(list[i]);
  if (list != nullptr) libusb_free_device_list(list, 1);
  if (dev == nullptr) {
    if (error) *error = OpenFailureMessage(wanted, LIBUSB_ERROR_NO_DEVICE, "open");
    return nullptr;
  }
  DeviceInfo info = InfoOf(dev);
  auto fail = [&](int r, const char* step, libusb_device_handle* h) {
    if (error) *error = OpenFailureMessage(info, r, step);
    if (h != nullptr) libusb_close(h);
    libusb_unref_device(dev);
    return nullptr;
  };

  auto impl = std::make_unique<LibusbDevice::Impl>();
  impl->host = impl_;
  impl->dev = dev;
  libusb_device_descriptor dd{};
  int r = libusb_get_device_descriptor(dev, &dd);
  if (r != 0) return fail(r, "read the device descriptor of", nullptr);
  impl->device_descriptor = DeviceDescriptorBytes(dd);
  for (uint8_t i = 0; i < dd.bNumConfigurations; ++i) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, i, &cfg) != 0) break;
    impl->configs.push_back(ConfigDescriptorBytes(*cfg));
    if (i == 0 && cfg->bNumInterfaces > 0 && cfg->interface[0].num_altsetting > 0)
      impl->interface_number = cfg->interface[0].altsetting[0].bInterfaceNumber;
    for (int f = 0; i == 0 && f < cfg->bNumInterfaces; ++f)
      for (int a = 0; a < cfg->interface[f].num_altsetting; ++a) {
        const libusb_interface_descriptor& d = cfg->interface[f].altsetting[a];
        for (int e = 0; e < d.bNumEndpoints; ++e)
          if ((d.endpoint[e].bmAttributes & 0x03) == LIBUSB_TRANSFER_TYPE_INTERRUPT)
            impl->interrupt_endpoints.insert(d.endpoint[e].bEndpointAddress);
      }
    libusb_free_config_descriptor(cfg);
  }

  libusb_device_handle* h = nullptr;
  r = libusb_open(dev, &h);
  if (r != 0) return fail(r, "open", nullptr);
  impl->handle = h;
  bool detached = false;
  r = libusb_kernel_driver_active(h, impl->interface_number);
  if (r == 1) {
    r = libusb_detach_kernel_driver(h, impl->interface_number);
    if (r != 0 && r != LIBUSB_ERROR_NOT_FOUND) return fail(r, "detach the kernel driver from", h);
    detached = r == 0;
  }
  r = libusb_claim_interface(h, impl->interface_number);
  if (r != 0) {
    if (detached) libusb_attach_kernel_driver(h, impl->interface_number);
    return fail(r, "claim the interface of", h);
  }
  std::shared_ptr<LibusbDevice> device(new LibusbDevice(std::move(impl), info));
  device->detached_ = detached;
  impl_->Register(dev, device);
  return device;
}

}  // namespace platform::libusb
