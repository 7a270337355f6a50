// The plug-and-play and power manager: driver load and unload, device arrival (add and start),
// system sleep and resume, query-stop / query-remove, orderly and surprise removal.
//
// Everything here runs at PASSIVE_LEVEL on the caller's thread (a test, a tool); blocking steps
// (stopping queues, waiting for requests the driver holds) wait through Executor::WaitUntil.
//
// Sequences:
//  - Load: WdfVersionBind with the image's bind record (a refused version fails the load), the
//    service key \Registry\Machine\System\CurrentControlSet\Services\<service> created when absent,
//    then DriverEntry(driver object, registry path).  A failing DriverEntry unbinds again.
//  - Plug: devnode and hardware key (...\Enum\<instance_id>\Device Parameters, preset values
//    written, a free COM name as "PortName" where none was preset), EvtDriverDeviceAdd (on failure the
//    device, when created, is deleted), then start: EvtDevicePrepareHardware, EvtDeviceD0Entry(D3),
//    power-managed queues started, device interfaces enabled.  A failing start step removes the device again
//    (state kFailed).
//  - Sleep: power-managed queues stop delivering; EvtIoStop offered every request the driver holds
//    from them (WdfRequestStopActionSuspend, | WdfRequestStopRequestCancelable when it is marked
//    cancelable); waits until each is completed or acknowledged; EvtDeviceD0Exit(D3).
//    Resume: EvtDeviceD0Entry(D3), queues restarted, requeued requests delivered again, EvtIoResume
//    for the ones acknowledged without requeue, then EvtDeviceSelfManagedIoRestart.  A failing
//    D0 entry leaves the device failed (kPowerFailed): not torn down, out of D0 with its queues
//    held, until RemoveDevice (which asks nothing first) or shutdown removes it.
//  - Query-stop / query-remove: STATUS_DEVICE_BUSY while the driver holds the static stop-remove
//    count (WdfDeviceSetStaticStopRemove(FALSE)); otherwise the driver's EvtDeviceQueryStop /
//    EvtDeviceQueryRemove answer.
//  - Stop (resource rebalancing): query-stop, and when it succeeds: power-managed queues stop
//    delivering, EvtIoStop offered every request the driver holds from them (as for sleep),
//    EvtDeviceD0Exit(D3Final), I/O outstanding on the device's USB targets cancelled and its
//    completions run, EvtDeviceReleaseHardware; state kStopped.  Requests that arrive meanwhile
//    wait in the queues.  Restart: EvtDevicePrepareHardware, EvtDeviceD0Entry(D3Final), queues
//    restarted (requeued requests delivered again, EvtIoResume for the acknowledged ones),
//    EvtDeviceSelfManagedIoRestart; state kStarted.  A failing prepare or D0 entry removes the
//    device (state kFailed); a failing EvtDeviceSelfManagedIoRestart leaves it kPowerFailed.
//  - Removal: queues stop accepting and are purged, EvtDeviceD0Exit(D3Final) when in D0,
//    EvtDeviceReleaseHardware, symbolic links and interfaces removed, object tree deleted (cleanup
//    callbacks run), then the leak checks (requests still owned, pool outstanding).  A surprise
//    removal (the backend's disconnect, or SurpriseRemove) calls EvtDeviceSurpriseRemoval first and
//    runs as passive work.
//
// Each devnode's PnP and power operations (add and start, sleep, resume, query-stop, stop, restart,
// query-remove, removal, and the removals of unload and shutdown) run one at a time.  When the
// device goes away it is marked gone at once: its USB transfers fail with "device gone"
// (STATUS_NO_SUCH_DEVICE), and the callback in progress returns through its own error paths.
// Only then does the surprise removal run: after the operation in progress (on that operation's
// thread, before it returns) and once no driver callback of the device is queued or running.
// An operation that finds the device gone leaves it alone (sleep and resume skip it, query-stop
// and query-remove answer STATUS_NO_SUCH_DEVICE, RemoveDevice runs the surprise removal in place of
// the orderly one) and, as it ends, runs the removal still asked for.  A device unplugged while it was
// added or started ends kRemoved, whether its start failed or not.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kernel/wdf.h"

namespace platform {

class System;
namespace usb {
class UsbBackend;
}

struct DriverImage {
  std::u16string service_name;
  const WDF_BIND_INFO* bind_info = nullptr;
  PDRIVER_INITIALIZE entry = nullptr;
};

// A value written into the device's hardware key before the driver is added.
struct RegistryPreset {
  std::u16string name;
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;

  static RegistryPreset Dword(std::u16string name, ULONG value);
  static RegistryPreset String(std::u16string name, const std::u16string& value);  // REG_SZ, terminated
};

struct DeviceConfig {
  std::shared_ptr<usb::UsbBackend> usb;
  std::u16string instance_id;  // e.g. u"USB\\VID_1209&PID_0001\\5&1"
  std::vector<RegistryPreset> hardware_values;
  bool wake_capable = false;
  // The ports class installer's part: when the hardware key holds no "PortName" once the presets
  // are written, the lowest COM<n> from COM3 up (COM1 and COM2 count as the machine's own ports)
  // that no other devnode's hardware key names and no symbolic link uses is written there as
  // "PortName" before the driver is added.  False leaves the key as the presets made it.
  bool assign_port_name = true;
  // The driver that handles the device; empty: the most recently loaded one.
  std::u16string service_name;
};

enum class DeviceState {
  kAdded,            // EvtDriverDeviceAdd returned; not yet started
  kStarted,          // running (in D0 or, while the system sleeps, in D3)
  kStopped,          // stopped for rebalancing: hardware released, waiting for its restart
  kSurpriseRemoved,  // the device went away; removal follows
  kRemoved,          // removed, object tree deleted
  kFailed,           // add or start failed; the device was torn down
  kPowerFailed,      // a resume (or restart) could not power it up again: the device stays, out of
                     // D0 with its queues held, a devnode with a problem until it is removed
};
const char* ToString(DeviceState state);

class DevNode {
 public:
  virtual ~DevNode() = default;
  virtual const std::u16string& instance_id() const = 0;
  virtual DeviceState state() const = 0;
  virtual DEVICE_POWER_STATE power_state() const = 0;  // PowerDeviceD0 / PowerDeviceD3
  // The framework device while it exists (null before add and after removal).
  virtual WDFDEVICE device() const = 0;
  // Why add or start failed (STATUS_SUCCESS otherwise).
  virtual NTSTATUS failure_status() const = 0;
  // Recorded by WdfDeviceSetPnpCapabilities / WdfDeviceAssignSxWakeSettings.
  virtual std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnp_capabilities() const = 0;
  virtual std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wake_settings() const = 0;
  // Static stop-remove count held by the driver and power references (WdfDeviceStopIdle).
  virtual int static_stop_remove_count() const = 0;
  virtual int power_references() const = 0;
  // Full path of the hardware key (…\Enum\<instance>\Device Parameters).
  virtual std::u16string hardware_key_path() const = 0;
  virtual usb::UsbBackend* usb() const = 0;
};

class PnpManager {
 public:
  virtual ~PnpManager() = default;

  virtual NTSTATUS LoadDriver(const DriverImage& image) = 0;
  // Devices of the driver must be gone (removes them first when they are not, reporting it);
  // EvtDriverUnload, driver object deleted, leak report, WdfVersionUnbind.
  virtual NTSTATUS UnloadDriver(const std::u16string& service_name) = 0;
  virtual bool DriverLoaded(const std::u16string& service_name) const = 0;
  virtual WDFDRIVER Driver(const std::u16string& service_name) const = 0;

  // Adds and starts a device.  *node (when given) receives the devnode even when add or start
  // fails; the devnode lives as long as the manager.
  virtual NTSTATUS PlugDevice(const DeviceConfig& config, DevNode** node) = 0;
  virtual DevNode* FindDevNode(const std::u16string& instance_id) const = 0;
  virtual DevNode* FindDevNode(WDFDEVICE device) const = 0;
  virtual std::vector<DevNode*> DevNodes() const = 0;

  // System sleep and resume for every started device.
  virtual NTSTATUS Sleep() = 0;
  virtual NTSTATUS Resume() = 0;

  virtual NTSTATUS QueryStop(DevNode* node) = 0;
  // Query-stop, then stop when it succeeded (its status otherwise); see above.
  virtual NTSTATUS StopDevice(DevNode* node) = 0;
  // Starts a stopped device again; STATUS_INVALID_DEVICE_STATE when it is not stopped.
  virtual NTSTATUS RestartDevice(DevNode* node) = 0;
  virtual NTSTATUS QueryRemove(DevNode* node) = 0;
  // Orderly removal: query-remove, then removal when it succeeded (its status otherwise).
  virtual NTSTATUS RemoveDevice(DevNode* node) = 0;
  // The device is gone: marked so at once, then surprise removal and removal, run as passive work
  // (see above); returns once done.
  virtual void SurpriseRemove(DevNode* node) = 0;

  // Removes every device and unloads every driver (System's destructor calls it).
  virtual void Shutdown() = 0;
};

std::unique_ptr<PnpManager> MakePnpManager(System& system);

}  // namespace platform
