// The libusb host: context, event thread, helper thread, hotplug or polling, enumeration and open.
#include "platform/libusb_host.h"

#include <libusb.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <utility>

#include "libusb_internal.h"

#ifndef CHIP_VENDOR_ID
#define CHIP_VENDOR_ID 0x1209
#endif

namespace platform::libusb {

uint16_t BuildVendorId() {
  return static_cast<uint16_t>(CHIP_VENDOR_ID);
}

// ---------------------------------------------------------------------------------------------
// Matching and naming

DeviceMatch DeviceMatch::Chips() {
  DeviceMatch m;
  m.vendor_id = BuildVendorId();
  m.product_ids.assign(std::begin(kChipProductIds), std::end(kChipProductIds));
  return m;
}

DeviceMatch DeviceMatch::At(uint8_t bus, uint8_t address) {
  DeviceMatch m;
  m.bus = bus;
  m.address = address;
  return m;
}

// A full bus and address decide alone. Otherwise the vendor must be equal and the product in the
// list, where an empty list admits every product of that vendor.
bool DeviceMatch::Matches(uint16_t vendor, uint16_t product, uint8_t bus_number,
                          uint8_t device_address) const {
  if (bus && address) return *bus == bus_number && *address == device_address;
  if (vendor != vendor_id) return false;
  return product_ids.empty() ||
         std::find(product_ids.begin(), product_ids.end(), product) != product_ids.end();
}

// Tries three forms in turn: decimal bus/address ("3/12"), hex vendor:product ("1209:0001") and a
// hex vendor alone ("1209"). `*out` is written only on success.
bool DeviceMatch::Parse(const std::string& text, DeviceMatch* out) {
  unsigned a = 0, b = 0;
  char tail = 0;
  // The %c catches trailing text: "3/12" converts two fields, "3/12x" three, so a count of exactly
  // two means the whole string was used.
  if (std::sscanf(text.c_str(), "%u/%u%c", &a, &b, &tail) == 2) {
    // USB device addresses are seven bits, with 0 kept for a device not yet addressed, hence 1 to
    // 127; the bus has to fit its byte.
    if (a == 0 || a > 255 || b == 0 || b > 127) return false;
    *out = At(static_cast<uint8_t>(a), static_cast<uint8_t>(b));
    return true;
  }
  DeviceMatch m;
  if (std::sscanf(text.c_str(), "%x:%x%c", &a, &b, &tail) == 2 && text.find('/') == std::string::npos) {
    if (a > 0xFFFF || b > 0xFFFF) return false;
    m.vendor_id = static_cast<uint16_t>(a);
    m.product_ids = {static_cast<uint16_t>(b)};
    *out = m;
    return true;
  }
  // %x by itself would also take a sign, leading blanks or a 0x prefix; the character test refuses
  // those, and four digits at most keep the value within 16 bits.
  if (std::sscanf(text.c_str(), "%x%c", &a, &tail) == 1 && !text.empty() && text.size() <= 4 &&
      text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
    m.vendor_id = static_cast<uint16_t>(a);
    *out = m;
    return true;
  }
  return false;
}

std::string DeviceMatch::ToString() const {
  char text[64];
  if (bus && address) {
    std::snprintf(text, sizeof text, "bus %u address %u", *bus, *address);
    return text;
  }
  std::snprintf(text, sizeof text, "%04x:", vendor_id);
  std::string s = text;
  if (product_ids.empty()) return s + "*";
  for (size_t i = 0; i < product_ids.size(); ++i) {
    std::snprintf(text, sizeof text, "%s%04x", i ? "," : "", product_ids[i]);
    s += text;
  }
  return s;
}

std::string DeviceInfo::ToString() const {
  char text[128];
  std::snprintf(text, sizeof text, "bus %u address %u (%04x:%04x, port %s)", bus, address, vendor_id,
                product_id, port_path.c_str());
  return text;
}

// `step` is a phrase that reads on into "USB device", such as "claim the interface of"; `error` is
// a libusb code.
std::string OpenFailureMessage(const DeviceInfo& device, int error, const char* step) {
  char node[64];
  std::snprintf(node, sizeof node, "/dev/bus/usb/%03u/%03u", device.bus, device.address);
  std::string head = std::string("cannot ") + step + " USB device " + device.ToString() + ": ";
  switch (error) {
    case LIBUSB_ERROR_ACCESS:
      return head + "permission denied on " + node + ". Install the udev rule shipped with vortcom (" +
             kUdevRule +
             "): copy it to /etc/udev/rules.d/, run 'udevadm control --reload-rules && udevadm trigger', "
             "and plug the device in again; or run as root";
    case LIBUSB_ERROR_BUSY:
      return head + "the interface is claimed by another program";
    case LIBUSB_ERROR_NO_DEVICE:
      return head + "the device is gone";
    default:
      return head + libusb_strerror(static_cast<libusb_error>(error));
  }
}

// Needs no open handle, so it also works for devices this process may not open. If the descriptor
// cannot be read, the ids keep their initial values.
DeviceInfo InfoOf(libusb_device* dev) {
  DeviceInfo info;
  info.bus = libusb_get_bus_number(dev);
  info.address = libusb_get_device_address(dev);
  libusb_device_descriptor dd{};
  if (libusb_get_device_descriptor(dev, &dd) == 0) {
    info.vendor_id = dd.idVendor;
    info.product_id = dd.idProduct;
  }
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, sizeof ports);
  info.port_path = std::to_string(info.bus);
  // Bus 3, ports 1 then 4, gives "3-1.4". A root hub has no ports and an error is negative, so
  // both leave just the bus number.
  for (int i = 0; i < n; ++i) info.port_path += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
  return info;
}

// ---------------------------------------------------------------------------------------------
// The host's shared state

namespace {

// Runs on the thread handling libusb's events, so what it calls must not wait for a transfer to
// complete.
int LIBUSB_CALL HotplugCallback(libusb_context*, libusb_device* dev, libusb_hotplug_event event, void* user) {
  auto* impl = static_cast<UsbHost::Impl*>(user);
  if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
    impl->Arrived(InfoOf(dev));
  } else {
    impl->Left(dev, InfoOf(dev));
  }
  // Zero keeps the callback registered; any other value would make libusb drop it.
  return 0;
}

}  // namespace

// The event thread ends first, as completions on it can still queue work; then the worker empties
// its queue, and the context goes last. Both threads are joined, so the last reference must not be
// dropped on one of them.
UsbHost::Impl::~Impl() {
  stopping = true;
  if (ctx != nullptr) libusb_interrupt_event_handler(ctx);
  if (events.joinable()) events.join();
  {
    std::lock_guard<std::mutex> guard(work_mutex);
    work_stop = true;
  }
  work_cv.notify_all();
  if (worker.joinable()) worker.join();
  if (ctx != nullptr) libusb_exit(ctx);
}

// The task runs later on the worker, not inside this call, so a caller may hold its own locks, and
// the task may block on libusb while the event thread keeps completing transfers.
void UsbHost::Impl::Defer(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> guard(work_mutex);
    work.push_back(std::move(task));
  }
  work_cv.notify_one();
}

void UsbHost::Impl::WorkLoop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(work_mutex);
      work_cv.wait(lock, [this] { return work_stop || !work.empty(); });
      // Stopping alone does not end the loop: tasks queued before it still run, so a deferred
      // control request gets its completion.
      if (work.empty()) return;
      task = std::move(work.front());
      work.pop_front();
    }
    task();
  }
}

void UsbHost::Impl::EventLoop() {
  while (!stopping) {
    timeval tv{0, 200000};
    libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }
}

void UsbHost::Impl::Register(libusb_device* dev, const std::shared_ptr<LibusbDevice>& device) {
  std::lock_guard<std::mutex> guard(mutex);
  open.push_back(OpenDevice{dev, device->info().bus, device->info().address, device});
}

void UsbHost::Impl::Unregister(const LibusbDevice* device) {
  std::lock_guard<std::mutex> guard(mutex);
  open.erase(std::remove_if(open.begin(), open.end(),
                            [device](const OpenDevice& o) {
                              // When the device's destructor calls this, the last shared reference
                              // is gone and lock() gives null, so the null test is what removes
                              // its entry.
                              auto d = o.device.lock();
                              return d == nullptr || d.get() == device;
                            }),
             open.end());
}

// The functions are copied under the lock and called without it, so a listener may add or remove
// listeners. In return, a removed one can still get a call already collected here.
void UsbHost::Impl::Arrived(const DeviceInfo& info) {
  std::vector<std::function<void(const DeviceInfo&)>> calls;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (auto& [key, l] : listeners)
      if (l.arrived && l.match.Matches(info.vendor_id, info.product_id, info.bus, info.address))
        calls.push_back(l.arrived);
  }
  for (auto& call : calls) call(info);
}

void UsbHost::Impl::Left(libusb_device* dev, const DeviceInfo& info) {
  std::vector<std::shared_ptr<LibusbDevice>> gone;
  std::vector<std::function<void(const DeviceInfo&)>> calls;
  {
    std::lock_guard<std::mutex> guard(mutex);
    for (OpenDevice& o : open) {
      const bool same = dev != nullptr ? o.dev == dev : (o.bus == info.bus && o.address == info.address);
      if (!same) continue;
      if (auto d = o.device.lock()) gone.push_back(std::move(d));
    }
    for (auto& [key, l] : listeners)
      if (l.left && l.match.Matches(info.vendor_id, info.product_id, info.bus, info.address))
        calls.push_back(l.left);
  }
  // Open devices go first, so cancelling their transfers is under way before the listeners are
  // told. The host's mutex is free here, since a disconnect handler may lead back into the host.
  for (auto& d : gone) d->MarkGone();
  // The references are dropped on this thread: the device's owner (the PnP manager) still holds
  // its own, so this is never the last one.
  gone.clear();
  for (auto& call : calls) call(info);
}

std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> UsbHost::Impl::Present() {
  std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> now;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    DeviceInfo info = InfoOf(list[i]);
    now[{info.bus, info.address}] = info;
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return now;
}

// Compares each listing with the one before. A device going from address 12 to 13 on bus 3 between
// two polls is reported as 12 left, then 13 arrived.
void UsbHost::Impl::PollLoop(std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> present) {
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(poll_mutex);
      if (poll_cv.wait_for(lock, std::chrono::milliseconds(options.poll_interval_ms),
                           [this] { return poll_stop; }))
        return;
    }
    std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> now = Present();
    for (auto& [key, info] : present)
      if (!now.count(key)) Left(nullptr, info);
    for (auto& [key, info] : now)
      if (!present.count(key)) Arrived(info);
    present = std::move(now);
  }
}

// ---------------------------------------------------------------------------------------------
// UsbHost

std::unique_ptr<UsbHost> UsbHost::Create(const Options& options, std::string* error) {
  auto impl = std::make_shared<Impl>();
  impl->options = options;
  int r = libusb_init(&impl->ctx);
  if (r != 0) {
    impl->ctx = nullptr;
    if (error)
      *error = std::string("cannot initialise libusb: ") + libusb_strerror(static_cast<libusb_error>(r));
    return nullptr;
  }
  if (options.libusb_log_level > 0)
    libusb_set_option(impl->ctx, LIBUSB_OPTION_LOG_LEVEL, options.libusb_log_level);
  // The threads get a bare pointer: a shared one would keep Impl alive for good, and the
  // destructor that stops them would never run.
  impl->events = std::thread([p = impl.get()] { p->EventLoop(); });
  impl->worker = std::thread([p = impl.get()] { p->WorkLoop(); });
  if (!options.force_polling && libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
    // No flag asks for devices already present, so as with polling the caller has to enumerate
    // those itself.
    r = libusb_hotplug_register_callback(
        impl->ctx,
        static_cast<libusb_hotplug_event>(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED |
                                          LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
        LIBUSB_HOTPLUG_NO_FLAGS, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
        HotplugCallback, impl.get(), &impl->hotplug_handle);
    impl->hotplug = r == 0;
  }
  // Polling: what is present now is the baseline (the host's user enumerates it), so a device
  // that comes after this call is always reported.
  if (!impl->hotplug)
    impl->poller = std::thread([p = impl.get(), present = impl->Present()] { p->PollLoop(present); });
  return std::unique_ptr<UsbHost>(new UsbHost(std::move(impl)));
}

UsbHost::UsbHost(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Ends the sources of arrivals and departures, then drops the listeners. Impl itself outlives this
// object while an open device holds a reference, so completions and deferred work go on until
// then.
UsbHost::~UsbHost() {
  if (impl_->hotplug) libusb_hotplug_deregister_callback(impl_->ctx, impl_->hotplug_handle);
  {
    std::lock_guard<std::mutex> guard(impl_->poll_mutex);
    impl_->poll_stop = true;
  }
  impl_->poll_cv.notify_all();
  if (impl_->poller.joinable()) impl_->poller.join();
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->listeners.clear();
  }
  // The event thread stops with the last device still open on it.
}

bool UsbHost::hotplug() const {
  return impl_->hotplug;
}

// A failed listing has a negative count, so the loop is skipped and the result is empty.
std::vector<DeviceInfo> UsbHost::Enumerate(const DeviceMatch& match) {
  std::vector<DeviceInfo> out;
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(impl_->ctx, &list);
  for (ssize_t i = 0; i < n; ++i) {
    DeviceInfo info = InfoOf(list[i]);
    if (match.Matches(info.vendor_id, info.product_id, info.bus, info.address)) out.push_back(info);
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  return out;
}

uint64_t UsbHost::AddListener(Listener listener) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  const uint64_t key = impl_->next_listener++;
  impl_->listeners.emplace(key, std::move(listener));
  return key;
}

// Does not wait for a call already under way; an unknown key changes nothing.
void UsbHost::RemoveListener(uint64_t key) {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  impl_->listeners.erase(key);
}

}  // namespace platform::libusb
