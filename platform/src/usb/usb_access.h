// What the rest of the platform (the PnP manager) needs from the USB stack.
#pragma once

namespace platform::fx {
class Object;
}

namespace platform::usb {

// Removal, before the device's object tree is deleted (PASSIVE_LEVEL): stops every USB I/O target
// of the device (the target devices' default pipes and every pipe, with their continuous readers),
// cancelling what is still outstanding and waiting until the completion routines have run, so
// that no request the driver sent is still pending when the tree goes.
void StopDeviceUsbTargets(fx::Object* device);

}  // namespace platform::usb
