// What the other parts of the platform need to know about a framework device, without depending on
// the device's full declaration.
#pragma once

#include "kernel/wdf.h"

namespace platform {
class System;
class PassiveLock;
namespace usb {
class UsbBackend;
}
}  // namespace platform

namespace platform::fx {

class Device;

// The USB device the PnP manager attached this device to (null for a device without one).
usb::UsbBackend* DeviceUsbBackend(Device* device);
// The lock of the device's synchronisation scope (queue callbacks, cancel callbacks).
PassiveLock& DeviceSyncLock(Device* device);
// True once the device's hardware went away (its devnode was told so); false for null.
bool DeviceGone(Device* device);
// Device from its handle (verified), or null.
Device* DeviceFromHandle(WDFDEVICE device, const char* caller);
WDFDEVICE DeviceHandle(Device* device);

}  // namespace platform::fx
