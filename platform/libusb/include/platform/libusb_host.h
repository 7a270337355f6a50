// Real chips: the platform's USB backend over libusb-1.0.
//
//  - UsbHost: one libusb context with ONE event thread that runs every completion and hotplug
//    callback, and a helper thread for the few synchronous libusb calls (configuration, alternate
//    setting, clearing a halt).  It finds devices by vendor and product ID or by bus and address,
//    opens them, and notices departures: through libusb's hotplug where the platform has it, by
//    polling the device list where it has not.
//  - LibusbDevice: one opened device behind platform::usb::UsbBackend.  Opening detaches a kernel
//    driver that holds the interface (it is re-attached when the device is closed) and claims the
//    interface.  Transfers use libusb's asynchronous API with no time limit; completions are mapped
//    to TransferStatus as the simulated chip reports them: stall, device gone, cancelled, short (a
//    success with the actual length), any other failure an error.  SET_CONFIGURATION, SET_INTERFACE
//    and CLEAR_FEATURE(ENDPOINT_HALT) are not sent as raw control transfers (the host stack keeps
//    its own state of them): they go through libusb's calls for them, on the helper thread.
//    When the device goes (hotplug, polling, or a transfer failing with "no device") every
//    outstanding transfer completes with kDeviceGone, new submits are refused and the disconnect
//    handler runs once.
//  - DeviceWatcher: plugs every matching device into the PnP manager when it appears (and those
//    present when it starts); the backend's departure turns into the PnP manager's surprise removal.
//
// The backend needs the real-time executor: completions arrive from libusb's thread.
// Destroy every LibusbDevice (in practice: the System holding them) before the UsbHost, and never
// drop the last reference to a device on the event thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/usb_backend.h"

namespace platform {
class System;
class DevNode;
}  // namespace platform

namespace platform::libusb {

// Product IDs the bridge chip family reports (every generation uses the same one).
inline constexpr uint16_t kChipProductIds[] = {0x7C01};
// The vendor ID of this build (CHIP_VENDOR_ID).
uint16_t BuildVendorId();
// Where the repository keeps the udev rule that lets users open the chips.
inline constexpr char kUdevRule[] = "packaging/udev/60-vortcom.rules";

// Which devices are wanted: by vendor and product IDs, or by bus number and device address.
struct DeviceMatch {
  uint16_t vendor_id = 0;
  std::vector<uint16_t> product_ids;  // empty: any product of the vendor
  std::optional<uint8_t> bus;         // with `address`: that one device, whatever its IDs
  std::optional<uint8_t> address;

  // The chip family of this build: CHIP_VENDOR_ID and kChipProductIds.
  static DeviceMatch Chips();
  static DeviceMatch At(uint8_t bus, uint8_t address);
  bool Matches(uint16_t vendor, uint16_t product, uint8_t bus_number, uint8_t device_address) const;
  // "VVVV:PPPP" (hex, product optional) or "bus/address" (decimal); false on anything else.
  static bool Parse(const std::string& text, DeviceMatch* out);
  std::string ToString() const;
};

struct DeviceInfo {
  uint8_t bus = 0;
  uint8_t address = 0;
  uint16_t vendor_id = 0;
  uint16_t product_id = 0;
  std::string port_path;         // "1-4.2": bus, then the hub ports
  std::string ToString() const;  // "bus 1 address 2 (1209:7c01, port 1-4.2)"
};

class UsbHost;

class LibusbDevice final : public usb::UsbBackend {
 public:
  ~LibusbDevice() override;  // cancels what is left, releases the interface, re-attaches the driver
  LibusbDevice(const LibusbDevice&) = delete;
  LibusbDevice& operator=(const LibusbDevice&) = delete;

  // UsbBackend.
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigDescriptor(uint8_t index) override;
  usb::TransferId SubmitControl(const usb::SetupPacket& setup, std::span<uint8_t> data,
                                usb::Completion done) override;
  usb::TransferId SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data,
                                 usb::Completion done) override;
  void Cancel(usb::TransferId id) override;
  bool Connected() const override;
  void SetDisconnectHandler(std::function<void()> handler) override;

  const DeviceInfo& info() const { return info_; }
  // The PnP instance ID the watcher gives the device: USB\VID_vvvv&PID_pppp\<port path>.
  std::u16string InstanceId() const;
  // String descriptor `index` read from the device as text (synchronous; not on the event thread).
  std::string ReadString(uint8_t index);
  // True when opening detached a kernel driver from the interface.
  bool detached_kernel_driver() const { return detached_; }
  // Transfers accepted and not yet completed.
  size_t outstanding() const;

  // The device went away: outstanding transfers fail with kDeviceGone, the disconnect handler
  // runs (once).  Called by the host on departure; tests may call it.
  void MarkGone();

  // Internals (defined with the backend).
  struct Impl;
  struct Transfer;

 private:
  friend class UsbHost;
  explicit LibusbDevice(std::unique_ptr<Impl> impl, DeviceInfo info);
  usb::TransferId SubmitFilled(Transfer* x, std::unique_lock<std::mutex>& lock);

  std::unique_ptr<Impl> impl_;
  DeviceInfo info_;
  bool detached_ = false;
};

class UsbHost {
 public:
  struct Options {
    // Poll the device list instead of using libusb's hotplug (used anyway where it is missing).
    bool force_polling = false;
    int poll_interval_ms = 200;
    // libusb's own log level (0 none .. 4 debug), to stderr.
    int libusb_log_level = 0;
  };
  // Departures and arrivals of matching devices, called on the event thread (hotplug) or the
  // polling thread; they must not block.
  struct Listener {
    DeviceMatch match;
    std::function<void(const DeviceInfo&)> arrived;
    std::function<void(const DeviceInfo&)> left;
  };

  // Null with *error set when libusb cannot be initialised.
  static std::unique_ptr<UsbHost> Create(const Options& options, std::string* error);
  static std::unique_ptr<UsbHost> Create(std::string* error) { return Create(Options{}, error); }
  ~UsbHost();
  UsbHost(const UsbHost&) = delete;
  UsbHost& operator=(const UsbHost&) = delete;

  bool hotplug() const;  // departures come from libusb's hotplug (else from polling)

  std::vector<DeviceInfo> Enumerate(const DeviceMatch& match);
  // Opens the device, detaches a kernel driver holding its interface and claims the interface.
  // Null with *error saying why (for a permission problem: which udev rule to install).
  std::shared_ptr<LibusbDevice> Open(const DeviceInfo& device, std::string* error);

  // Returns a key for RemoveListener.  Arrivals of devices already present are not reported.
  uint64_t AddListener(Listener listener);
  void RemoveListener(uint64_t key);

  struct Impl;

 private:
  explicit UsbHost(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The message for a device that cannot be opened or claimed (libusb error code `error`).
std::string OpenFailureMessage(const DeviceInfo& device, int error, const char* step);

// Serves every matching device through the PnP manager of `system`: each one present at Start()
// and each one that arrives later is opened and plugged (the driver of `service_name`, or the
// most recently loaded one); each one that leaves is surprise-removed by its backend's disconnect.
// Arrivals are handled on the watcher's own thread, one at a time.
class DeviceWatcher {
 public:
  struct Event {
    enum class Kind { kPlugged, kFailed, kLeft } kind;
    DeviceInfo device;
    std::string message;  // what went wrong (kFailed), or the port's names (kPlugged)
    DevNode* node = nullptr;
  };
  DeviceWatcher(UsbHost& host, System& system, DeviceMatch match, std::u16string service_name = {});
  ~DeviceWatcher();  // stops watching; plugged devices stay with the PnP manager
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // Called on the watcher's thread for every arrival handled and every departure seen.
  void OnEvent(std::function<void(const Event&)> callback);
  void Start();
  void Stop();
  // Devices plugged so far (successfully), in order.
  std::vector<DevNode*> plugged() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform::libusb
