// Arrival of matching devices into the PnP manager.  Departures need nothing here: the backend's
// disconnect handler, set by the PnP manager, runs the surprise removal.
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "platform/libusb_host.h"
#include "platform/pnp.h"
#include "platform/system.h"

namespace platform::libusb {

namespace {

// What the host's listener posts to; shared so that a listener call still running while the
// watcher goes finds it alive.
struct Inbox {
  std::mutex mutex;
  std::condition_variable cv;
  struct Item {
    bool arrival;
    DeviceInfo device;
  };
  std::deque<Item> items;
  bool stop = false;

  // Only queues: it can run on libusb's event thread or the host's poll thread, where the slow
  // work of opening a device would hold up further events.
  void Post(bool arrival, const DeviceInfo& device) {
    {
      std::lock_guard<std::mutex> guard(mutex);
      items.push_back({arrival, device});
    }
    cv.notify_all();
  }
};

// Works per UTF-16 unit, so a surrogate pair comes out as two question marks.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace

struct DeviceWatcher::Impl {
  UsbHost& host;
  System& system;
  DeviceMatch match;
  std::u16string service_name;
  std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
  std::function<void(const Event&)> callback;
  uint64_t listener = 0;
  std::thread thread;
  mutable std::mutex mutex;
  std::vector<DevNode*> plugged;
  // (bus, address) of the devices started and not yet reported gone. A failed start is not
  // entered, so a further arrival of that device is tried again.
  std::set<std::pair<uint8_t, uint8_t>> served;

  Impl(UsbHost& h, System& s, DeviceMatch m, std::u16string service)
      : host(h), system(s), match(std::move(m)), service_name(std::move(service)) {}

  void Report(const Event& event) {
    if (callback) callback(event);
  }

  // Runs on the watcher thread, the one thread that changes `served`, so checking it first and
  // filling it after the start, under separate locks, lets no second arrival in between.
  void HandleArrival(const DeviceInfo& device) {
    const std::pair<uint8_t, uint8_t> key{device.bus, device.address};
    {
      std::lock_guard<std::mutex> guard(mutex);
      if (served.count(key)) return;
    }
    std::string error;
    std::shared_ptr<LibusbDevice> backend = host.Open(device, &error);
    if (!backend) {
      Report({Event::Kind::kFailed, device, error, nullptr});
      return;
    }
    DeviceConfig config;
    config.usb = backend;
    config.instance_id = backend->InstanceId();
    config.service_name = service_name;
    DevNode* node = nullptr;
    const NTSTATUS status = system.pnp().PlugDevice(config, &node);
    backend.reset();  // the devnode holds it from now on
    if (!NT_SUCCESS(status)) {
      char text[96];
      // The cast keeps the eight hex digits of a negative status: -1073741823 prints as
      // 0xC0000001.
      std::snprintf(text, sizeof text, "device start failed: 0x%08X", static_cast<unsigned>(status));
      Report({Event::Kind::kFailed, device, text, node});
      return;
    }
    {
      std::lock_guard<std::mutex> guard(mutex);
      served.insert(key);
      plugged.push_back(node);
    }
    // Reported with the mutex free, so the callback may call plugged(), which takes it.
    Report({Event::Kind::kPlugged, device, Narrow(config.instance_id), node});
  }

  void Loop() {
    for (;;) {
      Inbox::Item item;
      {
        std::unique_lock<std::mutex> lock(inbox->mutex);
        inbox->cv.wait(lock, [this] { return inbox->stop || !inbox->items.empty(); });
        // Tested before the queue is looked at: arrivals still waiting when Stop runs are dropped,
        // not opened.
        if (inbox->stop) return;
        item = inbox->items.front();
        inbox->items.pop_front();
      }
      if (item.arrival) {
        HandleArrival(item.device);
      } else {
        {
          std::lock_guard<std::mutex> guard(mutex);
          // Frees the address, so the next device to get the same bus and address is not taken for
          // a duplicate.
          served.erase({item.device.bus, item.device.address});
        }
        Report({Event::Kind::kLeft, item.device, {}, nullptr});
      }
    }
  }
};

DeviceWatcher::DeviceWatcher(UsbHost& host, System& system, DeviceMatch match, std::u16string service_name)
    : impl_(std::make_unique<Impl>(host, system, std::move(match), std::move(service_name))) {}

DeviceWatcher::~DeviceWatcher() {
  Stop();
}

// Call before Start: the watcher thread reads the callback without a lock.
void DeviceWatcher::OnEvent(std::function<void(const Event&)> callback) {
  impl_->callback = std::move(callback);
}

void DeviceWatcher::Start() {
  if (impl_->thread.joinable()) return;
  std::shared_ptr<Inbox> inbox = impl_->inbox;
  UsbHost::Listener listener;
  listener.match = impl_->match;
  listener.arrived = [inbox](const DeviceInfo& d) { inbox->Post(true, d); };
  listener.left = [inbox](const DeviceInfo& d) { inbox->Post(false, d); };
  // Listening starts before the enumeration; the other way round, a device plugged in between the
  // two would be missed.
  impl_->listener = impl_->host.AddListener(std::move(listener));
  // Devices already present; one that also arrives meanwhile is served once.
  for (const DeviceInfo& d : impl_->host.Enumerate(impl_->match)) inbox->Post(true, d);
  impl_->thread = std::thread([this] { impl_->Loop(); });
}

void DeviceWatcher::Stop() {
  // The host may already have copied the listener's function out, so a late Post can still reach
  // the shared inbox after this.
  if (impl_->listener != 0) impl_->host.RemoveListener(impl_->listener);
  impl_->listener = 0;
  {
    std::lock_guard<std::mutex> guard(impl_->inbox->mutex);
    impl_->inbox->stop = true;
  }
  impl_->inbox->cv.notify_all();
  // Waits for an arrival being handled, its callback included, so Stop must not be called from
  // that callback.
  if (impl_->thread.joinable()) impl_->thread.join();
}

// A snapshot of the devnodes started so far, in order, those whose device has left included.
std::vector<DevNode*> DeviceWatcher::plugged() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  return impl_->plugged;
}

}  // namespace platform::libusb
