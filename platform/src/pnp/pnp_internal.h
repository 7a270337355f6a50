// What the framework device asks of the devnode that creates it.
#pragma once

#include <string>

#include "kernel/wdf.h"

namespace platform::fx {
class Device;
}

namespace platform {

struct PnpDeviceHooks {
  virtual ~PnpDeviceHooks() = default;
  virtual void OnDeviceCreated(fx::Device* device) = 0;
  virtual const std::u16string& HardwareKeyPath() const = 0;
  virtual const std::u16string& InstanceId() const = 0;
  virtual bool WakeCapable() const = 0;
  // True once the device has been started (interfaces created later are enabled at once).
  virtual bool Started() const = 0;
  // The last driver callback of the device running returned while a removal waited for it
  // (Device::removal_waits is set).  Any thread, any level; must not block.
  virtual void CallbacksReturned() = 0;
};

}  // namespace platform
