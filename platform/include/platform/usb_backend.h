// The interface below the platform's USB stack: what a USB device (the simulated chip, or later a
// real chip reached through libusb) offers the host.  The platform's framework USB objects are
// built on it; nothing above the platform sees it.
//
// Contract:
//  - Submit* take a buffer that stays valid, and is not touched by anybody else, until the
//    transfer's completion has been called.  OUT data is read from it; IN data is written to it.
//  - A submit either accepts the transfer (returns a non-zero id; its completion will be called
//    exactly once, later) or refuses it (returns 0; no completion is ever called).  A device that
//    is gone refuses every submit.
//  - Completions may be called from any thread (a backend thread, or an executor item); they are
//    never called inside Submit*.  The platform re-posts every completion to its executor at
//    DISPATCH_LEVEL before the driver sees it.
//  - Cancel(id) of an accepted, not yet completed transfer completes it with kCancelled (later, as
//    any completion).  Cancelling a completed or unknown id does nothing.
//  - Suspend() and Resume() bracket a system sleep: the PnP manager suspends the bus below a device
//    after the device has left D0 and resumes it before the device enters D0 again, from its own
//    thread at PASSIVE_LEVEL, never from a completion.  While suspended the device moves no data:
//    accepted transfers stay pending (new ones are accepted and wait too) and complete after
//    Resume; cancellation and disconnection still complete them.  A device may lose its state
//    across a suspend and come back in its power-up state.  Suspending a suspended device or
//    resuming a running one does nothing.  The defaults do nothing, for a backend whose bus the
//    host suspends by itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace platform::usb {

struct SetupPacket {
  uint8_t bmRequestType = 0;
  uint8_t bRequest = 0;
  uint16_t wValue = 0;
  uint16_t wIndex = 0;
  uint16_t wLength = 0;
  bool DeviceToHost() const { return (bmRequestType & 0x80) != 0; }
};

enum class TransferStatus {
  kSuccess,
  kStall,       // the device refused the request (protocol stall)
  kCancelled,   // cancelled by the host
  kDeviceGone,  // the device was disconnected while the transfer was pending
  kError,       // any other bus error (CRC, babble, timeout on the wire)
};

const char* ToString(TransferStatus status);

using Completion = std::function<void(TransferStatus status, size_t actual_length)>;
using TransferId = uint64_t;

class UsbBackend {
 public:
  virtual ~UsbBackend() = default;

  // The 18-byte device descriptor.
  virtual std::vector<uint8_t> DeviceDescriptor() = 0;
  // The whole configuration descriptor set of configuration `index` (wTotalLength bytes).
  virtual std::vector<uint8_t> ConfigDescriptor(uint8_t index) = 0;

  // A control transfer on the default pipe.  setup.wLength equals data.size().
  virtual TransferId SubmitControl(const SetupPacket& setup, std::span<uint8_t> data, Completion done) = 0;
  // A bulk or interrupt transfer on the endpoint with this address (bit 7 set for IN).
  virtual TransferId SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data, Completion done) = 0;
  virtual void Cancel(TransferId id) = 0;

  // False once the device has been disconnected.
  virtual bool Connected() const = 0;
  // Called (from any thread) once when the device goes away; the platform turns it into a surprise
  // removal.  Set by the platform when it attaches to the backend.
  virtual void SetDisconnectHandler(std::function<void()> handler) = 0;

  // System sleep and resume of the bus below the device (see the contract above).
  virtual void Suspend() {}
  virtual void Resume() {}
};

}  // namespace platform::usb
