// The simulated chip as a USB device that unmodified libusb finds, opens and talks to: a umockdev
// testbed holds the emulated sysfs entry (with the chip's descriptors) and device node, and every
// usbdevfs request on the node is answered from a chipsim::Chip, which is itself a UsbBackend:
// SUBMITURB goes to its SubmitControl / SubmitTransfer, the URB becomes reapable when the chip
// completes it, DISCARDURB is its Cancel.  Configuration, alternate setting and halt requests that
// the host stack carries out itself reach the chip as the control requests they stand for.
//
// The process must run with umockdev's preload library (the tests' CTest launcher arranges it).
// The chip runs on a real-time executor of its own, as a device runs on its own clock.
//
// Mechanics: the device node is a FIFO kept full (no POLLOUT) while nothing is reapable, and one
// page is drained when a URB completes, so libusb's poll() wakes exactly when there is work.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "chipsim/chip.h"
#include "platform/executor.h"

namespace usbmock {

// True when umockdev's preload library is active in this process.
bool Available();

// One emulated USB bus (bus 1) in a fresh umockdev testbed.
class Bus {
 public:
  Bus();
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  void* testbed() const { return testbed_; }  // UMockdevTestbed*
  uint8_t number() const { return 1; }
  uint8_t NextAddress() { return next_address_++; }

 private:
  void* testbed_;
  uint8_t next_address_ = 2;  // 1 is the root hub's
};

class EmulatedChip {
 public:
  struct Options {
    chipsim::ChipConfig chip;
    int port = 1;  // the root hub port: sysfs name 1-<port>
    // A kernel driver bound to interface 0 at plug time (the backend must detach it), or none.
    std::string kernel_driver;
  };

  // Plugs the chip in: enumeration (the host configures it), then the sysfs entry and its "add".
  EmulatedChip(Bus& bus, Options options);
  ~EmulatedChip();
  EmulatedChip(const EmulatedChip&) = delete;
  EmulatedChip& operator=(const EmulatedChip&) = delete;

  // The chip model of the current plug (a fresh one after each Replug).
  chipsim::Chip& chip();
  platform::Executor& clock();
  uint8_t bus_number() const;
  uint8_t address() const;
  bool plugged() const;

  // Surprise removal: the chip disconnects (its pending URBs fail as on a vanished device, new
  // ones are refused with ENODEV), then the "remove" uevent.
  void Unplug();
  // A fresh chip of the same configuration on the same port, at a new address ("add" uevent).
  void Replug();

  // The device node's real path in the testbed (a FIFO).
  std::string node_path() const;
  // The kernel driver bound to interface 0 now (empty: none, or usbfs's claim).
  std::string kernel_driver() const;
  struct Counters {
    uint64_t submitted = 0;
    uint64_t reaped = 0;
    uint64_t discarded = 0;
    uint64_t host_requests = 0;  // configuration, alternate setting, clear-halt
    uint64_t unhandled = 0;      // ioctls the emulation does not know
  };
  Counters counters() const;

  struct Plug;

 private:
  void PlugIn();

  Bus& bus_;
  Options options_;
  std::unique_ptr<platform::RealTimeExecutor> clock_;
  std::unique_ptr<Plug> plug_;
  std::vector<std::unique_ptr<Plug>> old_plugs_;
};

}  // namespace usbmock
