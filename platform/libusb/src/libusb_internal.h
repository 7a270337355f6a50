// Shared state of the libusb host and its devices.
#pragma once

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/libusb_host.h"

namespace platform::libusb {

DeviceInfo InfoOf(libusb_device* dev);

// Lives as long as the host object or any device opened through it, whichever is longer: the
// event thread keeps running until the last device is closed.
struct UsbHost::Impl {
  ~Impl();

  // Runs `task` on the helper thread (synchronous libusb calls; never on the event thread).
  void Defer(std::function<void()> task);
  void Register(libusb_device* dev, const std::shared_ptr<LibusbDevice>& device);
  void Unregister(const LibusbDevice* device);
  void Arrived(const DeviceInfo& info);
  // `dev` null: identified by bus and address (polling).
  void Left(libusb_device* dev, const DeviceInfo& info);

  void EventLoop();
  void WorkLoop();
  void PollLoop(std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> present);
  std::map<std::pair<uint8_t, uint8_t>, DeviceInfo> Present();

  libusb_context* ctx = nullptr;
  UsbHost::Options options;
  bool hotplug = false;
  libusb_hotplug_callback_handle hotplug_handle = 0;
  std::atomic<bool> stopping{false};
  std::thread events;

  std::mutex work_mutex;
  std::condition_variable work_cv;
  std::deque<std::function<void()>> work;
  bool work_stop = false;
  std::thread worker;

  std::mutex poll_mutex;
  std::condition_variable poll_cv;
  bool poll_stop = false;
  std::thread poller;

  struct OpenDevice {
    libusb_device* dev;
    uint8_t bus;
    uint8_t address;
    std::weak_ptr<LibusbDevice> device;
  };
  std::mutex mutex;  // open devices and listeners
  std::vector<OpenDevice> open;
  std::map<uint64_t, UsbHost::Listener> listeners;
  uint64_t next_listener = 1;
};

}  // namespace platform::libusb
