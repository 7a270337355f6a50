// The framework's driver, device, queue, request and file objects as the platform sees them.
//
// Locking: each device has one state mutex (Device::io_mutex()) that guards its queues, the
// delivered requests' state and the file objects.  It is never held while a driver callback runs.
// Driver callbacks of the device's synchronisation scope run under the device's PassiveLock.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/object.h"
#include "fx/device_access.h"
#include "fx/request.h"
#include "platform/executor.h"

namespace platform {
struct IrpRecord;
struct PnpDeviceHooks;
}  // namespace platform

namespace platform::fx {

class Driver;
class Device;
class Queue;
class FileObject;

// ---------------------------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------------------------
class Driver : public Object {
 public:
  Driver(PDRIVER_OBJECT wdm, std::u16string registry_path, const WDF_OBJECT_ATTRIBUTES* attributes,
         const WDF_DRIVER_CONFIG& config);
  ~Driver() override;
  bool DriverMayDelete() const override { return false; }

  WDFDRIVER handle() { return handle_as<WDFDRIVER>(); }
  PDRIVER_OBJECT wdm() const { return wdm_; }
  const WDF_DRIVER_CONFIG& config() const { return config_; }
  std::u16string& registry_path() { return registry_path_; }

 protected:
  void OnDelete() override;

 private:
  PDRIVER_OBJECT wdm_;
  std::u16string registry_path_;
  WDF_DRIVER_CONFIG config_;
};

// The framework driver behind a WDM driver object (null when WdfDriverCreate was not called).
Driver* DriverFromWdm(PDRIVER_OBJECT wdm);

}  // namespace platform::fx

// ---------------------------------------------------------------------------------------------
// Device initialisation object
// ---------------------------------------------------------------------------------------------
struct WDFDEVICE_INIT {
  platform::fx::Driver* driver = nullptr;
  platform::PnpDeviceHooks* hooks = nullptr;  // the devnode creating the device (PnP manager)
  platform::usb::UsbBackend* usb = nullptr;
  ULONG characteristics = 0;
  std::optional<std::u16string> sddl;
  bool exclusive = false;
  ULONG device_type = FILE_DEVICE_UNKNOWN;
  bool has_request_attributes = false;
  WDF_OBJECT_ATTRIBUTES request_attributes{};
  WDF_PNPPOWER_EVENT_CALLBACKS pnp{};
  bool has_file_config = false;
  WDF_FILEOBJECT_CONFIG file_config{};
  bool has_file_attributes = false;
  WDF_OBJECT_ATTRIBUTES file_attributes{};
  std::array<PFN_WDFDEVICE_WDM_IRP_PREPROCESS, IRP_MJ_MAXIMUM_FUNCTION + 1> preprocess{};
  std::optional<std::u16string> name;
};

namespace platform::fx {

// ---------------------------------------------------------------------------------------------
// Delivered requests
// ---------------------------------------------------------------------------------------------
enum class RequestPlace {
  kNew,        // created, not yet presented to a queue
  kWaiting,    // waiting in a queue
  kDriver,     // owned by the driver (delivered, retrieved, or given to a file callback)
  kCompleted,  // completed; the object is gone or going
};

struct Request::DeliveredState {
  PIRP irp = nullptr;
  Device* device = nullptr;
  FileObject* file = nullptr;
  Queue* queue = nullptr;  // the queue it waits in, or the one that last delivered it
  RequestPlace place = RequestPlace::kNew;
  WDF_REQUEST_PARAMETERS params{};
  ULONG_PTR information = 0;
  bool cancelled = false;  // the I/O manager asked for cancellation
  PFN_WDF_REQUEST_CANCEL cancel_routine = nullptr;
  bool cancel_claimed = false;     // the cancel routine has been or is about to be called
  bool stop_offered = false;       // EvtIoStop offered, not yet acknowledged or completed
  bool canceled_on_queue_pending = false;  // on its way to EvtIoCanceledOnQueue: not the driver's yet
  bool stop_acknowledged = false;  // acknowledged without requeue (gets EvtIoResume)
  bool leak_reported = false;
};

const char* MajorName(UCHAR major);
std::string DescribeRequest(Request* r);

// ---------------------------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------------------------
class Queue : public Object {
 public:
  Queue(Device* device, const WDF_IO_QUEUE_CONFIG& config, const WDF_OBJECT_ATTRIBUTES* attributes);
  ~Queue() override;
  bool DriverMayDelete() const override { return false; }

  WDFQUEUE handle() { return handle_as<WDFQUEUE>(); }
  Device* owner() const { return device_; }
  const WDF_IO_QUEUE_CONFIG& config() const { return config_; }
  bool power_managed() const { return power_managed_; }
  std::string Name() const;

  // All of the following take the device's io_mutex themselves unless named ...Locked.
  // Presents a new or forwarded request.  Completes it (framework answer) when the queue refuses it.
  void Present(Request* r);
  WDF_IO_QUEUE_STATE State(ULONG* waiting, ULONG* owned);
  NTSTATUS RetrieveNext(Request** out);
  void Purge(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context, bool wait);
  void Stop(PFN_WDF_IO_QUEUE_STATE done, WDFCONTEXT context, bool wait);
  void Start();

  // Power management (PnP manager).
  void PowerStop();                   // stops delivering; marks PnpHeld
  void OfferStop(ULONG extra_flags);  // EvtIoStop for every request the driver owns from it
  bool StopSettled();                 // every offered request acknowledged or completed
  bool DeliveriesPending();           // deliveries (also to EvtIoCanceledOnQueue) posted whose callback has not started yet
  void PowerStart();                  // restarts; redelivers requeued, EvtIoResume for the acknowledged
  // Removal: refuse new requests, cancel waiting ones.
  void RemovalPurge();

  // The ways in and out of the queue for a request, under the device's io_mutex; what must run
  // once the lock is dropped goes to `after`.
  // A request arriving (presented or forwarded); the caller has checked that the queue accepts
  // it.  One cancelled already is cancelled on arrival instead of waiting.
  void AcceptLocked(Request* r, std::vector<std::function<void()>>* after);
  // A request the driver had from this queue, given back by its EvtIoStop: to the head of the
  // queue, or cancelled there when it was cancelled meanwhile.
  void RequeueLocked(Request* r, std::vector<std::function<void()>>* after);
  // The driver no longer owns a request it had from this queue (completed or forwarded); nothing
  // for a request it does not own from here.
  void ReleaseOwnedLocked(Request* r, std::vector<std::function<void()>>* after);
  // The I/O manager cancels a request waiting in this queue.
  void CancelLocked(Request* r, std::vector<std::function<void()>>* after);
  bool accepting_locked() const { return accepting_; }
  // The lock of synchronisation scope queue, or null.
  PassiveLock* scope_lock() const { return own_lock_.get(); }

 protected:
  void OnDelete() override;

 private:
  void Deliver(Request* r);  // runs the I/O callback for a request already marked as driver-owned
  void EnterLocked(Request* r, bool at_front, std::vector<std::function<void()>>* after);
  // The one way a cancelled request leaves the queue: arriving cancelled, cancelled while waiting,
  // or purged.  It goes to EvtIoCanceledOnQueue (owned by the driver from this queue, the pool use
  // of the callback attributed to the device), or the framework completes it.  Not in waiting_.
  void CancelInQueueLocked(Request* r, std::vector<std::function<void()>>* after);
  void AfterOwnedDroppedLocked(std::vector<std::function<void()>>* after);
  void CollectDeliveriesLocked(std::vector<std::function<void()>>* after);

  Device* device_;
  WDF_IO_QUEUE_CONFIG config_;
  bool power_managed_;
  std::deque<Request*> waiting_;
  int owned_ = 0;  // taken from this queue, not yet completed or given back
  int pending_deliveries_ = 0;
  bool accepting_ = true;
  bool driver_stopped_ = false;  // WdfIoQueueStop
  bool power_held_ = false;      // stopped by the power manager
  bool purged_ = false;          // WdfIoQueuePurge: refuses until Start
  bool removed_ = false;         // device being removed
  std::vector<std::pair<PFN_WDF_IO_QUEUE_STATE, WDFCONTEXT>> idle_callbacks_;
  std::vector<Request*> resume_list_;      // acknowledged without requeue
  std::unique_ptr<PassiveLock> own_lock_;  // synchronisation scope queue
  friend class Device;
};

// ---------------------------------------------------------------------------------------------
// File objects
// ---------------------------------------------------------------------------------------------
class FileObject : public Object {
 public:
  FileObject(Device* device, const WDF_OBJECT_ATTRIBUTES* attributes, PFILE_OBJECT wdm);
  bool DriverMayDelete() const override { return false; }
  WDFFILEOBJECT handle() { return handle_as<WDFFILEOBJECT>(); }
  Device* owner() const { return device_; }
  PFILE_OBJECT wdm() const { return wdm_; }

 private:
  Device* device_;
  PFILE_OBJECT wdm_;
};

// ---------------------------------------------------------------------------------------------
// Devices
// ---------------------------------------------------------------------------------------------
struct DeviceInterface {
  GUID guid;
  std::u16string symbolic_name;
  bool enabled = false;
};

class Device : public Object {
 public:
  Device(WDFDEVICE_INIT& init, const WDF_OBJECT_ATTRIBUTES* attributes);
  ~Device() override;
  bool DriverMayDelete() const override { return false; }

  WDFDEVICE handle() { return handle_as<WDFDEVICE>(); }
  Driver* driver() const { return driver_; }
  const WDFDEVICE_INIT& init() const { return init_; }
  PDEVICE_OBJECT wdm() { return &wdm_; }
  PassiveLock& sync_lock() { return sync_lock_; }
  std::mutex& io_mutex() { return io_mutex_; }
  const std::u16string& name() const { return name_; }
  PnpDeviceHooks* hooks() const { return init_.hooks; }

  // The queues, in creation order; the default queue (or null).
  std::vector<Queue*> queues();
  Queue* default_queue() const { return default_queue_; }
  NTSTATUS AddQueue(Queue* q, bool is_default);

  // Runs a driver callback of `scope` (a queue or the device): inline on this thread when allowed
  // (passive level, the scope's lock free) and `may_inline`, else as deferred passive work.  The
  // object is referenced until the callback has run and the scope's lock has been released.
  void RunCallback(Object* scope, std::function<void()> callback, const char* what, bool may_inline);
  // Bookkeeping of RunCallback, when a callback it ran has returned.
  void CallbackReturned();

  // Requests the framework delivered and the driver has not completed (leak checks).
  std::vector<Request*>& live_requests() { return live_requests_; }
  // Recently completed requests, kept (referenced) so that a second completion is recognised.
  std::deque<Request*>& completed_requests() { return completed_requests_; }

  // Names.
  std::vector<std::u16string>& symbolic_links() { return symbolic_links_; }
  std::vector<DeviceInterface>& interfaces() { return interfaces_; }

  // PnP/power state the framework operations consult.
  std::atomic<bool> in_d0{false};
  std::atomic<bool> removing{false};
  // The hardware went away (surprise removal): USB transfers are refused with "device gone".
  std::atomic<bool> gone{false};
  // Driver callbacks handed to RunCallback (queued or running) that have not returned yet, and
  // whether a removal waits for them (the callback that brings the count to zero then tells the
  // devnode).
  std::atomic<int> callbacks_running{0};
  std::atomic<bool> removal_waits{false};
  std::atomic<int> power_references{0};
  std::atomic<int> static_stop_remove{0};
  std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnp_capabilities;
  std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wake_settings;

 protected:
  void OnDelete() override;

 private:
  Driver* driver_;
  WDFDEVICE_INIT init_;
  DEVICE_OBJECT wdm_{};
  std::u16string name_;
  PassiveLock sync_lock_;
  std::mutex io_mutex_;
  std::vector<Queue*> queues_;
  Queue* default_queue_ = nullptr;
  std::vector<Request*> live_requests_;
  std::deque<Request*> completed_requests_;
  std::vector<std::u16string> symbolic_links_;
  std::vector<DeviceInterface> interfaces_;
};

Device* DeviceFromWdm(PDEVICE_OBJECT wdm);

// ---------------------------------------------------------------------------------------------
// Request operations used by the I/O manager and the queues
// ---------------------------------------------------------------------------------------------
// A request for an IRP of `device`; null when it cannot be created.
Request* CreateDeliveredRequest(Device* device, PIRP irp, FileObject* file);
// Completes a request the framework itself answers (refused by a queue, zero-length, ...).
void FrameworkComplete(Request* r, NTSTATUS status, ULONG_PTR information);
// The I/O manager asks for cancellation of the request behind an IRP.
void CancelRequest(Request* r);
// Reports a request still owned by the driver (handle closed, device removed) once.
void ReportLeakedRequest(Request* r, const char* when);

// Runs a list of deferred actions collected under a lock.
inline void RunAll(std::vector<std::function<void()>>& actions) {
  for (auto& a : actions) a();
  actions.clear();
}

}  // namespace platform::fx
