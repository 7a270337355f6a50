// A small fixture for driver tests: one simulated chip of a given generation, the driver loaded
// through the PnP manager, the device added and started; the wire log and the device context at
// hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "chipsim/chip.h"
#include "driver/driver_entry.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "usb/usb.h"

namespace vortcom_test {

inline constexpr char16_t kServiceName[] = u"vortcom";

struct BootOptions {
  chipsim::ChipConfig chip;
  std::vector<platform::RegistryPreset> hardware_values;
  platform::SystemConfig system;
  // "ExtBaudrate" of the service key, written before the driver loads.
  std::optional<std::u16string> ext_baudrate;
  // Faults armed on the chip before it is plugged.
  std::vector<chipsim::Fault> faults;
  // The PnP manager gives a hardware key without "PortName" a free COM name (COM3 for the first).
  bool assign_port_name = true;
  // The bus reports wake capability (the framework accepts wake settings).
  bool wake_capable = false;
};

class DriverTest : public testing::Test {
 public:
  // Control requests of the wire log as (bmRequestType, bRequest, wValue, wIndex).
  struct Setup {
    uint8_t type;
    uint8_t request;
    uint16_t value;
    uint16_t index;
    bool operator==(const Setup&) const = default;
  };

 protected:
  // Loads the driver and plugs one chip; returns the status of the plug (add and start).
  NTSTATUS Boot(BootOptions options = {}) {
    system_ = std::make_unique<platform::System>(options.system);
    if (options.ext_baudrate) {
      system_->registry().SetString(std::u16string(platform::kRegistryServices) + u"\\" + kServiceName,
                                    u"ExtBaudrate", *options.ext_baudrate);
    }
    EXPECT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
    assign_port_name_ = options.assign_port_name;
    wake_capable_ = options.wake_capable;
    return Plug(options.chip, options.hardware_values, options.faults);
  }

  NTSTATUS Plug(const chipsim::ChipConfig& chip_config,
                const std::vector<platform::RegistryPreset>& values = {},
                const std::vector<chipsim::Fault>& faults = {}) {
    chip_ = std::make_shared<chipsim::Chip>(system_->executor(), chip_config);
    for (const chipsim::Fault& fault : faults) chip_->AddFault(fault);
    platform::DeviceConfig device;
    device.usb = chip_;
    device.instance_id = u"USB\\VID_1209&PID_7C01\\" + std::u16string(1, char16_t(u'0' + plugged_++));
    device.hardware_values = values;
    device.assign_port_name = assign_port_name_;
    device.wake_capable = wake_capable_;
    return system_->pnp().PlugDevice(device, &node_);
  }

  void TearDown() override {
    if (system_) {
      system_->pnp().Shutdown();
      if (system_->sim()) system_->sim()->RunUntilIdle();
    }
    node_ = nullptr;
    system_.reset();
    chip_.reset();
  }

  WDFDEVICE Device() { return node_->device(); }
  PSERIAL_DEVICE_EXTENSION Ext() { return SerialGetDeviceExtension(node_->device()); }
  chipsim::Chip& Chip() { return *chip_; }
  chipsim::WireLog& Wire() { return chip_->wire_log(); }
  void Run() { system_->sim()->RunUntilIdle(); }
  platform::Time100ns Now() { return system_->executor().Now(); }
  platform::Executor& executor() { return system_->executor(); }

  // Waits until `done` holds or `timeout` has passed (virtual time on the simulation, real time
  // on the real-time executor); returns whether it holds.
  bool WaitFor(const std::function<bool()>& done, platform::Time100ns timeout, const char* what) {
    auto expired = std::make_shared<std::atomic<bool>>(false);
    platform::Executor& exec = executor();
    const auto timer = exec.ScheduleAt(
        exec.Now() + timeout,
        [expired, &exec] {
          expired->store(true);
          exec.Notify();
        },
        what);
    exec.WaitUntil([&] { return done() || expired->load(); }, what);
    exec.CancelScheduled(timer);
    return done();
  }
  // Lets `duration` pass.
  void Elapse(platform::Time100ns duration) { WaitFor([] { return false; }, duration, "elapse"); }

  std::vector<Setup> ControlSetups() {
    std::vector<Setup> out;
    for (const chipsim::WireEntry& e : Wire().ControlRequests()) {
      out.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex});
    }
    return out;
  }
  // Vendor writes of configuration register n, in order, as the values written.
  std::vector<uint16_t> DcrWrites(uint16_t n) {
    std::vector<uint16_t> out;
    for (const chipsim::WireEntry& e : Wire().Find(0x40, 0x01, n)) out.push_back(e.setup.wIndex);
    return out;
  }

  std::unique_ptr<platform::System> system_;
  std::shared_ptr<chipsim::Chip> chip_;
  platform::DevNode* node_ = nullptr;
  int plugged_ = 0;
  bool assign_port_name_ = true;
  bool wake_capable_ = false;
};

// True when `needle` occurs in `haystack` in order (not necessarily next to each other).
template <typename T>
bool IsSubsequence(const std::vector<T>& haystack, const std::vector<T>& needle) {
  size_t at = 0;
  for (const T& item : haystack) {
    if (at < needle.size() && item == needle[at]) ++at;
  }
  return at == needle.size();
}

}  // namespace vortcom_test
