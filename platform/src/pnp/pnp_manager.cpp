// The PnP and power manager: driver load/unload, device add and start, sleep and resume,
// query-stop / query-remove, orderly and surprise removal.
#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <string>

#include "core/thread_state.h"
#include "fx/fx.h"
#include "io/io_internal.h"
#include "platform/pnp.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "platform/usb_backend.h"
#include "platform/verifier.h"
#include "pnp/pnp_internal.h"
#include "usb/usb_access.h"

namespace platform {

RegistryPreset RegistryPreset::Dword(std::u16string name, ULONG value) {
  RegistryPreset p{std::move(name), REG_DWORD, std::vector<uint8_t>(4)};
  std::memcpy(p.data.data(), &value, 4);
  return p;
}

RegistryPreset RegistryPreset::String(std::u16string name, const std::u16string& value) {
  RegistryPreset p{std::move(name), REG_SZ, std::vector<uint8_t>((value.size() + 1) * 2)};
  std::memcpy(p.data.data(), value.c_str(), p.data.size());
  return p;
}

const char* ToString(DeviceState state) {
  switch (state) {
    case DeviceState::kAdded:
      return "added";
    case DeviceState::kStarted:
      return "started";
    case DeviceState::kStopped:
      return "stopped";
    case DeviceState::kSurpriseRemoved:
      return "surprise-removed";
    case DeviceState::kRemoved:
      return "removed";
    case DeviceState::kFailed:
      return "failed";
    case DeviceState::kPowerFailed:
      return "power-failed";
  }
  return "?";
}

namespace {

// How long removal waits for the driver to complete the requests it was asked to give up.
constexpr Time100ns kRemovalGrace = 30 * 10'000'000LL;

std::string Narrow16(const std::u16string& s) {
  return Narrow(s);
}

struct LoadedDriver {
  DriverImage image;
  DRIVER_OBJECT wdm{};
  std::u16string path;
  UNICODE_STRING path_string{};
  PWDF_DRIVER_GLOBALS globals = nullptr;
  fx::Driver* driver() { return fx::DriverFromWdm(&wdm); }
};

class Manager;

class Node : public DevNode, public PnpDeviceHooks {
 public:
  Node(DeviceConfig config, LoadedDriver* driver, Manager* manager)
      : config_(std::move(config)), driver_(driver), manager_(manager) {
    key_ = std::u16string(kRegistryMachine) + u"\\System\\CurrentControlSet\\Enum\\" + config_.instance_id +
           u"\\Device Parameters";
  }

  // DevNode
  const std::u16string& instance_id() const override { return config_.instance_id; }
  DeviceState state() const override { return state_; }
  DEVICE_POWER_STATE power_state() const override {
    return device_ != nullptr && device_->in_d0.load() ? PowerDeviceD0 : PowerDeviceD3;
  }
  WDFDEVICE device() const override { return device_ != nullptr ? device_->handle() : nullptr; }
  NTSTATUS failure_status() const override { return failure_; }
  std::optional<WDF_DEVICE_PNP_CAPABILITIES> pnp_capabilities() const override {
    if (device_ == nullptr) return caps_;
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    return device_->pnp_capabilities;
  }
  std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wake_settings() const override {
    if (device_ == nullptr) return wake_;
    std::lock_guard<std::mutex> guard(device_->io_mutex());
    return device_->wake_settings;
  }
  int static_stop_remove_count() const override {
    return device_ != nullptr ? device_->static_stop_remove.load() : 0;
  }
  int power_references() const override { return device_ != nullptr ? device_->power_references.load() : 0; }
  std::u16string hardware_key_path() const override { return key_; }
  usb::UsbBackend* usb() const override { return config_.usb.get(); }

  // PnpDeviceHooks
  void OnDeviceCreated(fx::Device* device) override {
    device->Reference();
    std::lock_guard<std::mutex> guard(op_mutex_);
    device->gone.store(gone_);
    device_ = device;
  }
  const std::u16string& HardwareKeyPath() const override { return key_; }
  const std::u16string& InstanceId() const override { return config_.instance_id; }
  bool WakeCapable() const override { return config_.wake_capable; }
  bool Started() const override { return started_; }
  void CallbacksReturned() override;

  DeviceConfig config_;
  LoadedDriver* driver_;
  Manager* manager_;
  std::u16string key_;
  std::atomic<DeviceState> state_{DeviceState::kAdded};
  NTSTATUS failure_ = STATUS_SUCCESS;
  fx::Device* device_ = nullptr;
  bool started_ = false;
  // Between a successful EvtDevicePrepareHardware and its EvtDeviceReleaseHardware.
  bool prepared_ = false;
  bool removal_started_ = false;
  std::optional<WDF_DEVICE_PNP_CAPABILITIES> caps_;
  std::optional<WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS> wake_;

  // The devnode's PnP and power operations (add and start, sleep, resume, query-stop,
  // query-remove, removal) run one at a time: `busy_` while one runs.  The hardware going away
  // marks the devnode `gone_` at once and asks for a surprise removal (`removal_requested_`),
  // which runs when the operation in progress has ended and no driver callback of the device is
  // queued or running.  `device_` is written only with op_mutex_ held.
  mutable std::mutex op_mutex_;
  bool busy_ = false;
  bool gone_ = false;
  bool removal_requested_ = false;
};

class Manager : public PnpManager {
 public:
  explicit Manager(System& system) : system_(system) {}
  ~Manager() override = default;

  NTSTATUS LoadDriver(const DriverImage& image) override {
    if (image.entry == nullptr || image.bind_info == nullptr || image.service_name.empty())
      return STATUS_INVALID_PARAMETER;
    if (FindDriver(image.service_name) != nullptr) return STATUS_OBJECT_NAME_COLLISION;
    auto d = std::make_unique<LoadedDriver>();
    d->image = image;
    d->path = std::u16string(kRegistryServices) + u"\\" + image.service_name;
    d->path_string.Buffer = d->path.data();
    d->path_string.Length = static_cast<USHORT>(d->path.size() * sizeof(WCHAR));
    d->path_string.MaximumLength = static_cast<USHORT>(d->path_string.Length + sizeof(WCHAR));
    d->wdm.Type = 4;
    d->wdm.Size = sizeof(DRIVER_OBJECT);
    d->wdm.DriverName = d->path_string;
    system_.registry().CreateKey(d->path);
    NTSTATUS status =
        WdfVersionBind(&d->wdm, &d->path_string, const_cast<PWDF_BIND_INFO>(image.bind_info), &d->globals);
    if (!NT_SUCCESS(status)) return status;
    status = image.entry(&d->wdm, &d->path_string);
    if (!NT_SUCCESS(status)) {
      if (fx::Driver* drv = d->driver()) drv->Delete();
      WdfVersionUnbind(&d->path_string, const_cast<PWDF_BIND_INFO>(image.bind_info), d->globals);
      return status;
    }
    if (d->driver() == nullptr) {
      VerifierFail("driver-entry-no-driver", "DriverEntry of " + Narrow16(image.service_name) +
                                                 " succeeded without creating its framework driver object");
    }
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_.push_back(std::move(d));
    return STATUS_SUCCESS;
  }

  NTSTATUS UnloadDriver(const std::u16string& service_name) override {
    LoadedDriver* d = FindDriver(service_name);
    if (d == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (Node* n : NodesSnapshot()) {
      if (n->driver_ != d) continue;
      Operation op(*this, n, "driver unload: the devnode's operation in progress");
      if (n->device_ == nullptr) continue;
      VerifierFail("driver-unload-with-devices", "driver " + Narrow16(service_name) +
                                                     " unloaded while device " + Narrow16(n->instance_id()) +
                                                     " still exists; removing it first");
      Remove(n, false);
    }
    if (fx::Driver* drv = d->driver()) {
      if (drv->config().EvtDriverUnload != nullptr) drv->config().EvtDriverUnload(drv->handle());
      drv->Delete();
    }
    system_.pool().ReportAllLeaks("at unload of driver " + Narrow16(service_name));
    WdfVersionUnbind(&d->path_string, const_cast<PWDF_BIND_INFO>(d->image.bind_info), d->globals);
    std::lock_guard<std::mutex> guard(mutex_);
    drivers_.erase(
        std::remove_if(drivers_.begin(), drivers_.end(), [d](const auto& p) { return p.get() == d; }),
        drivers_.end());
    return STATUS_SUCCESS;
  }

  bool DriverLoaded(const std::u16string& service_name) const override {
    return FindDriver(service_name) != nullptr;
  }

  WDFDRIVER Driver(const std::u16string& service_name) const override {
    LoadedDriver* d = FindDriver(service_name);
    if (d == nullptr || d->driver() == nullptr) return nullptr;
    return d->driver()->handle();
  }

  NTSTATUS PlugDevice(const DeviceConfig& config, DevNode** out) override {
    if (out != nullptr) *out = nullptr;
    LoadedDriver* d = nullptr;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      if (config.service_name.empty()) {
        if (!drivers_.empty()) d = drivers_.back().get();
      } else {
        for (auto& p : drivers_)
          if (UpperName(p->image.service_name) == UpperName(config.service_name)) d = p.get();
      }
    }
    if (d == nullptr || d->driver() == nullptr) return STATUS_NO_SUCH_DEVICE;
    auto node_owner = std::make_unique<Node>(config, d, this);
    Node* node = node_owner.get();
    node->busy_ = true;  // add and start are the devnode's first operation
    Operation op(*this, node);
    {
      std::lock_guard<std::mutex> guard(mutex_);
      nodes_.push_back(std::move(node_owner));
    }
    if (out != nullptr) *out = node;
    // From now on an unplug marks the device gone at once; its removal waits for add and start.
    if (config.usb) config.usb->SetDisconnectHandler([this, node] { DeviceGone(node); });
    Registry& reg = system_.registry();
    reg.CreateKey(node->key_);
    for (const auto& v : config.hardware_values)
      reg.SetValue(node->key_, v.name, RegistryValue{v.type, v.data});
    if (config.assign_port_name && !reg.GetValue(node->key_, u"PortName"))
      reg.SetString(node->key_, u"PortName", FreePortName(node));

    fx::Driver* drv = d->driver();
    if (drv->config().EvtDriverDeviceAdd == nullptr) return Fail(node, STATUS_INVALID_DEVICE_REQUEST);
    auto init = std::make_unique<WDFDEVICE_INIT>();
    init->driver = drv;
    init->hooks = node;
    init->usb = config.usb.get();
    NTSTATUS status = drv->config().EvtDriverDeviceAdd(drv->handle(), init.get());
    if (!NT_SUCCESS(status)) return Fail(node, status);
    if (node->device_ == nullptr) return Fail(node, STATUS_INVALID_DEVICE_STATE);
    node->state_ = DeviceState::kAdded;
    return Start(node);
  }

  // The lowest COM<n>, n >= 3, that no other devnode's hardware key names and no link uses.
  std::u16string FreePortName(const Node* node) const {
    std::set<std::u16string> taken;
    for (Node* n : NodesSnapshot()) {
      if (n == node) continue;
      if (auto name = system_.registry().GetString(n->key_, u"PortName")) taken.insert(UpperName(*name));
    }
    for (const std::u16string& link : system_.io().SymbolicLinks()) {
      const size_t slash = link.rfind(u'\\');
      taken.insert(UpperName(slash == std::u16string::npos ? link : link.substr(slash + 1)));
    }
    for (unsigned n = 3;; ++n) {
      const std::string text = "COM" + std::to_string(n);
      const std::u16string name(text.begin(), text.end());
      if (taken.count(name) == 0) return name;
    }
  }

  DevNode* FindDevNode(const std::u16string& instance_id) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& n : nodes_)
      if (UpperName(n->instance_id()) == UpperName(instance_id)) return n.get();
    return nullptr;
  }

  DevNode* FindDevNode(WDFDEVICE device) const override {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& n : nodes_)
      if (n->device_ != nullptr && n->device_->handle() == device) return n.get();
    return nullptr;
  }

  std::vector<DevNode*> DevNodes() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<DevNode*> out;
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
  }

  NTSTATUS Sleep() override {
    for (Node* n : NodesSnapshot()) {
      Operation op(*this, n, "sleep: the devnode's operation in progress");
      if (n->state_ != DeviceState::kStarted || n->device_ == nullptr || !n->device_->in_d0.load() || Gone(n))
        continue;
      Suspend(n, WdfPowerDeviceD3);
      if (n->usb() != nullptr) n->usb()->Suspend();  // the bus below sleeps after D0 exit
    }
    return STATUS_SUCCESS;
  }

  NTSTATUS Resume() override {
    NTSTATUS result = STATUS_SUCCESS;
    for (Node* n : NodesSnapshot()) {
      Operation op(*this, n, "resume: the devnode's operation in progress");
      if (n->state_ != DeviceState::kStarted || n->device_ == nullptr || n->device_->in_d0.load() || Gone(n))
        continue;
      fx::Device* dev = n->device_;
      NTSTATUS status = STATUS_SUCCESS;
      if (n->usb() != nullptr) n->usb()->Resume();  // the bus wakes before D0 entry
      if (auto cb = dev->init().pnp.EvtDeviceD0Entry) {
        ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
        status = cb(dev->handle(), WdfPowerDeviceD3);
      }
      if (!NT_SUCCESS(status)) {
        // The device could not be powered up again: it stays failed, out of D0 with its queues
        // held (requests wait in them), until it is removed.
        result = status;
        n->failure_ = status;
        n->state_ = DeviceState::kPowerFailed;
        continue;
      }
      dev->in_d0.store(true);
      status = RestartQueues(n);
      if (!NT_SUCCESS(status)) {
        result = status;
        n->failure_ = status;
        n->state_ = DeviceState::kPowerFailed;
      }
    }
    return result;
  }

  NTSTATUS QueryStop(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return STATUS_INVALID_PARAMETER;
    Operation op(*this, n, "query-stop: the devnode's operation in progress");
    return Query(n, false);
  }

  NTSTATUS QueryRemove(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return STATUS_INVALID_PARAMETER;
    Operation op(*this, n, "query-remove: the devnode's operation in progress");
    return Query(n, true);
  }

  NTSTATUS StopDevice(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return STATUS_INVALID_PARAMETER;
    Operation op(*this, n, "stop: the devnode's operation in progress");
    if (n->state_ != DeviceState::kStarted || n->device_ == nullptr || !n->device_->in_d0.load())
      return STATUS_INVALID_DEVICE_STATE;
    NTSTATUS status = Query(n, false);
    if (!NT_SUCCESS(status)) return status;
    fx::Device* dev = n->device_;
    Suspend(n, WdfPowerDeviceD3Final);
    usb::StopDeviceUsbTargets(static_cast<fx::Object*>(dev));
    ReleaseHardware(n);
    n->state_ = DeviceState::kStopped;
    return STATUS_SUCCESS;
  }

  NTSTATUS RestartDevice(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return STATUS_INVALID_PARAMETER;
    Operation op(*this, n, "restart: the devnode's operation in progress");
    if (n->state_ != DeviceState::kStopped || n->device_ == nullptr) return STATUS_INVALID_DEVICE_STATE;
    if (Gone(n)) return STATUS_NO_SUCH_DEVICE;  // its removal runs as this operation ends
    NTSTATUS status = PowerUp(n, WdfPowerDeviceD3Final);
    if (!NT_SUCCESS(status)) {
      n->failure_ = status;
      Remove(n, false);
      n->state_ = DeviceState::kFailed;
      return status;
    }
    status = RestartQueues(n);
    if (!NT_SUCCESS(status)) {
      n->failure_ = status;
      n->state_ = DeviceState::kPowerFailed;
      return status;
    }
    n->state_ = DeviceState::kStarted;
    return STATUS_SUCCESS;
  }

  NTSTATUS RemoveDevice(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return STATUS_INVALID_PARAMETER;
    Operation op(*this, n, "removal: the devnode's operation in progress");
    if (Gone(n)) {
      // Unplugged already: its surprise removal runs now, in place of the orderly one.
      if (n->device_ != nullptr) Remove(n, true);
      return STATUS_SUCCESS;
    }
    if (n->state_ == DeviceState::kPowerFailed) {
      // A failed device is removed without being asked.
      Remove(n, false);
      return STATUS_SUCCESS;
    }
    NTSTATUS status = Query(n, true);
    if (!NT_SUCCESS(status)) return status;
    Remove(n, false);
    return STATUS_SUCCESS;
  }

  void SurpriseRemove(DevNode* node) override {
    Node* n = static_cast<Node*>(node);
    if (n == nullptr) return;
    DeviceGone(n);
    system_.executor().WaitUntil(
        [n] {
          std::lock_guard<std::mutex> guard(n->op_mutex_);
          return !n->busy_ && !n->removal_requested_;
        },
        "surprise removal");
  }

  // The hardware went away (the backend's disconnect handler: any thread, any level, perhaps on
  // the backend's own stack): the device is marked gone at once, so that its USB transfers fail
  // with "device gone", and its surprise removal is asked for.  It runs as passive work, after the
  // devnode's operation in progress and once no driver callback of the device is queued or running.
  void DeviceGone(Node* n) {
    {
      std::lock_guard<std::mutex> guard(n->op_mutex_);
      if (n->gone_) return;
      n->gone_ = true;
      n->removal_requested_ = true;
      if (n->device_ != nullptr) n->device_->gone.store(true);
    }
    PostRemoval(n);
  }

  // The last driver callback a requested removal waited for has returned.
  void CallbacksReturned(Node* n) {
    bool post;
    {
      std::lock_guard<std::mutex> guard(n->op_mutex_);
      post = !n->busy_ && n->removal_requested_;
    }
    if (post) PostRemoval(n);
  }

  void Shutdown() override {
    for (Node* n : NodesSnapshot()) {
      Operation op(*this, n, "shutdown: the devnode's operation in progress");
      if (n->device_ != nullptr) Remove(n, Gone(n));
    }
    std::vector<std::u16string> names;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      for (auto& d : drivers_) names.push_back(d->image.service_name);
    }
    for (auto it = names.rbegin(); it != names.rend(); ++it) UnloadDriver(*it);
  }

 private:
  // One PnP or power operation of a devnode: waits until no other one runs (or adopts the one the
  // caller began); at its end a surprise removal asked for meanwhile runs, on this thread.
  class Operation {
   public:
    Operation(Manager& manager, Node* node, const char* what) : manager_(manager), node_(node) {
      manager_.system_.executor().WaitUntil(
          [node] {
            std::lock_guard<std::mutex> guard(node->op_mutex_);
            if (node->busy_) return false;
            node->busy_ = true;
            return true;
          },
          what);
    }
    Operation(Manager& manager, Node* node) : manager_(manager), node_(node) {}  // node->busy_ set
    ~Operation() { manager_.EndOperation(node_, std::uncaught_exceptions() == 0); }
    Operation(const Operation&) = delete;
    Operation& operator=(const Operation&) = delete;

   private:
    Manager& manager_;
    Node* node_;
  };

  bool Gone(Node* n) const {
    std::lock_guard<std::mutex> guard(n->op_mutex_);
    return n->gone_;
  }

  void PostRemoval(Node* n) {
    system_.executor().PostPassive([this, n] { RunRequestedRemoval(n); }, nullptr, "surprise removal");
  }

  // True when a requested surprise removal may run now; it is then taken.  It stays requested
  // while a driver callback of the device is queued or running (the one that returns last posts
  // it again): removal never runs under a callback of the device, in particular not nested in a
  // wait of one.  A devnode whose add or start failed has nothing left to tear down: removed.
  bool TakeRemovalLocked(Node* n) {
    if (!n->removal_requested_) return false;
    fx::Device* dev = n->device_;
    if (dev == nullptr) {
      n->removal_requested_ = false;
      if (n->state_ == DeviceState::kFailed) n->state_ = DeviceState::kRemoved;
      return false;
    }
    dev->removal_waits.store(true);
    if (dev->callbacks_running.load() != 0) return false;
    dev->removal_waits.store(false);
    n->removal_requested_ = false;
    return true;
  }

  // Passive work posted when the hardware went away or the callbacks it waited for returned.
  void RunRequestedRemoval(Node* n) {
    {
      std::lock_guard<std::mutex> guard(n->op_mutex_);
      if (n->busy_) return;  // the operation in progress runs it when it ends
      if (!TakeRemovalLocked(n)) return;
      n->busy_ = true;
    }
    Operation op(*this, n);
    Remove(n, true);
  }

  void EndOperation(Node* n, bool may_remove) {
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(n->op_mutex_);
        if (!may_remove || !TakeRemovalLocked(n)) {
          n->busy_ = false;
          break;
        }
      }
      Remove(n, true);
    }
    system_.executor().Notify();
  }

  NTSTATUS Query(Node* n, bool remove) {
    fx::Device* dev = n->device_;
    if (dev == nullptr) return STATUS_INVALID_PARAMETER;
    if (Gone(n)) return STATUS_NO_SUCH_DEVICE;
    if (dev->static_stop_remove.load() > 0) return STATUS_DEVICE_BUSY;
    const auto& pnp = dev->init().pnp;
    if (auto cb = remove ? pnp.EvtDeviceQueryRemove : pnp.EvtDeviceQueryStop) return cb(dev->handle());
    return STATUS_SUCCESS;
  }

  LoadedDriver* FindDriver(const std::u16string& service_name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (auto& d : drivers_)
      if (UpperName(d->image.service_name) == UpperName(service_name)) return d.get();
    return nullptr;
  }

  std::vector<Node*> NodesSnapshot() const {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Node*> out;
    for (auto& n : nodes_) out.push_back(n.get());
    return out;
  }

  // Back in D0 after a sleep or a stop: the power-managed queues run again (requeued requests are
  // delivered again, EvtIoResume for the acknowledged ones), then EvtDeviceSelfManagedIoRestart.
  NTSTATUS RestartQueues(Node* n) {
    fx::Device* dev = n->device_;
    for (fx::Queue* q : dev->queues())
      if (q->power_managed()) q->PowerStart();
    system_.executor().Notify();
    NTSTATUS status = STATUS_SUCCESS;
    if (auto cb = dev->init().pnp.EvtDeviceSelfManagedIoRestart) {
      ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
      status = cb(dev->handle());
    }
    return status;
  }

  NTSTATUS Fail(Node* n, NTSTATUS status) {
    n->failure_ = status;
    if (n->device_ != nullptr) Teardown(n, false);
    if (n->config_.usb) n->config_.usb->SetDisconnectHandler(nullptr);
    n->state_ = DeviceState::kFailed;
    return status;
  }

  // Prepare hardware, then D0 entry from `previous`; a failing D0 entry releases the hardware
  // again.  In D0 on success.
  NTSTATUS PowerUp(Node* n, WDF_POWER_DEVICE_STATE previous) {
    fx::Device* dev = n->device_;
    ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
    const auto& pnp = dev->init().pnp;
    if (pnp.EvtDevicePrepareHardware != nullptr) {
      NTSTATUS s = pnp.EvtDevicePrepareHardware(dev->handle(), nullptr, nullptr);
      if (!NT_SUCCESS(s)) return s;
    }
    n->prepared_ = true;
    if (pnp.EvtDeviceD0Entry != nullptr) {
      NTSTATUS s = pnp.EvtDeviceD0Entry(dev->handle(), previous);
      if (!NT_SUCCESS(s)) {
        ReleaseHardware(n);
        return s;
      }
    }
    dev->in_d0.store(true);
    return STATUS_SUCCESS;
  }

  void ReleaseHardware(Node* n) {
    fx::Device* dev = n->device_;
    if (!n->prepared_) return;
    n->prepared_ = false;
    ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
    if (auto cb = dev->init().pnp.EvtDeviceReleaseHardware) cb(dev->handle(), nullptr);
  }

  NTSTATUS Start(Node* n) {
    fx::Device* dev = n->device_;
    NTSTATUS status = PowerUp(n, WdfPowerDeviceD3);
    if (!NT_SUCCESS(status)) return Fail(n, status);
    for (fx::Queue* q : dev->queues()) q->PowerStart();
    n->started_ = true;
    auto& io = system_.io().impl();
    for (auto& i : dev->interfaces()) {
      i.enabled = true;
      io.SetInterfaceState(i.symbolic_name, true);
    }
    n->state_ = DeviceState::kStarted;
    system_.executor().Notify();
    return STATUS_SUCCESS;
  }

  void Suspend(Node* n, WDF_POWER_DEVICE_STATE target) {
    fx::Device* dev = n->device_;
    Executor& ex = system_.executor();
    std::vector<fx::Queue*> queues;
    for (fx::Queue* q : dev->queues())
      if (q->power_managed()) queues.push_back(q);
    for (fx::Queue* q : queues) q->PowerStop();
    ex.WaitUntil(
        [&] {
          return std::none_of(queues.begin(), queues.end(),
                              [](fx::Queue* q) { return q->DeliveriesPending(); });
        },
        "sleep: deliveries in progress");
    for (fx::Queue* q : queues) q->OfferStop(0);
    ex.WaitUntil(
        [&] {
          return std::all_of(queues.begin(), queues.end(), [](fx::Queue* q) { return q->StopSettled(); });
        },
        "sleep: requests offered to EvtIoStop");
    if (auto cb = dev->init().pnp.EvtDeviceD0Exit) {
      ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
      cb(dev->handle(), target);
    }
    dev->in_d0.store(false);
  }

  void WaitBounded(const std::function<bool()>& done, const char* what) {
    if (done()) return;
    Executor& ex = system_.executor();
    const Time100ns deadline = ex.Now() + kRemovalGrace;
    Executor::TimerId tick = ex.ScheduleAt(
        deadline, [] {}, what);
    ex.WaitUntil([&] { return done() || ex.Now() >= deadline; }, what);
    ex.CancelScheduled(tick);
  }

  void WaitForCallbacks(fx::Device* dev) {
    auto done = [dev] { return dev->callbacks_running.load() == 0; };
    const char* what = "removal: driver callbacks of the device";
    Executor& ex = system_.executor();
    const Time100ns deadline = ex.Now() + kRemovalGrace;
    Executor::TimerId tick = ex.ScheduleAt(deadline, [] {}, what);
    // The count can touch 0 and rise again (a management query that came in as removal began is
    // one of the device's callbacks): the wait goes on until none runs, and only a callback still
    // running once the grace period has passed is reported.
    while (!done() && ex.Now() < deadline) ex.WaitUntil([&] { return done() || ex.Now() >= deadline; }, what);
    ex.CancelScheduled(tick);
    if (done()) return;
    VerifierFail("removal-callback-running", dev->Describe() + ": a driver callback still runs " +
                                                 std::to_string(kRemovalGrace / 10'000'000) +
                                                 " s after removal began; waiting for it");
    system_.executor().WaitUntil(done, "removal: driver callbacks of the device");
  }

  void Remove(Node* n, bool surprise) {
    if (n == nullptr || n->device_ == nullptr || n->removal_started_) return;
    n->removal_started_ = true;
    fx::Device* dev = n->device_;
    auto& io = system_.io().impl();
    dev->removing.store(true);
    io.MarkDeleting(dev);
    system_.executor().Notify();
    ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
    if (surprise) {
      n->state_ = DeviceState::kSurpriseRemoved;
      if (auto cb = dev->init().pnp.EvtDeviceSurpriseRemoval) cb(dev->handle());
    }
    for (fx::Queue* q : dev->queues()) q->RemovalPurge();
    // Every request the driver still owns is cancelled; it has a grace period to complete them.
    std::vector<fx::Request*> owned;
    {
      std::lock_guard<std::mutex> guard(dev->io_mutex());
      for (fx::Request* r : dev->live_requests()) {
        r->Reference();
        owned.push_back(r);
      }
    }
    for (fx::Request* r : owned) fx::CancelRequest(r);
    WaitBounded(
        [dev] {
          std::lock_guard<std::mutex> guard(dev->io_mutex());
          return dev->live_requests().empty();
        },
        "removal: requests the driver still owns");
    for (fx::Request* r : owned) {
      fx::ReportLeakedRequest(r, "when its device was removed");
      r->Dereference();
    }
    // Handles still open are closed on their owners' behalf: the driver sees cleanup and close.
    io.CloseAllHandles(dev);
    Teardown(n, dev->in_d0.load());
    n->state_ = DeviceState::kRemoved;
  }

  // D0 exit (when in D0), release hardware, leak checks, object tree deleted.
  void Teardown(Node* n, bool in_d0) {
    fx::Device* dev = n->device_;
    ScopedPoolAttribution pool(static_cast<fx::Object*>(dev));
    dev->removing.store(true);
    // No driver callback of the device may still be queued or running when the hardware is
    // released and the tree goes.
    WaitForCallbacks(dev);
    const auto& pnp = dev->init().pnp;
    if (in_d0 && pnp.EvtDeviceD0Exit != nullptr) pnp.EvtDeviceD0Exit(dev->handle(), WdfPowerDeviceD3Final);
    dev->in_d0.store(false);
    // I/O still outstanding on the device's USB targets (a bulk-in read, the interrupt reader) is
    // cancelled, and its completion routines have run, before the hardware is released and the
    // object tree goes.
    usb::StopDeviceUsbTargets(static_cast<fx::Object*>(dev));
    ReleaseHardware(n);
    std::vector<fx::Request*> left;
    {
      std::lock_guard<std::mutex> guard(dev->io_mutex());
      for (fx::Request* r : dev->live_requests()) {
        r->Reference();
        left.push_back(r);
      }
    }
    for (fx::Request* r : left) {
      fx::ReportLeakedRequest(r, "when its device was removed");
      fx::FrameworkComplete(r, STATUS_DEVICE_REMOVED, 0);
      r->Dereference();
    }
    auto& io = system_.io().impl();
    for (auto& i : dev->interfaces()) io.SetInterfaceState(i.symbolic_name, false);
    {
      std::lock_guard<std::mutex> guard(dev->io_mutex());
      n->caps_ = dev->pnp_capabilities;
      n->wake_ = dev->wake_settings;
    }
    std::deque<fx::Request*> done;
    {
      std::lock_guard<std::mutex> guard(dev->io_mutex());
      done.swap(dev->completed_requests());
    }
    for (fx::Request* r : done) r->Dereference();
    if (n->config_.usb) n->config_.usb->SetDisconnectHandler(nullptr);
    const void* owner = static_cast<fx::Object*>(dev);
    dev->Delete();
    system_.pool().ReportLeaksOfDevice(owner, "at removal of device " + Narrow16(n->instance_id()));
    {
      std::lock_guard<std::mutex> guard(n->op_mutex_);
      n->device_ = nullptr;
    }
    n->started_ = false;
    dev->Dereference();
  }

  System& system_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<LoadedDriver>> drivers_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

void Node::CallbacksReturned() {
  manager_->CallbacksReturned(this);
}

}  // namespace

std::unique_ptr<PnpManager> MakePnpManager(System& system) {
  return std::make_unique<Manager>(system);
}

}  // namespace platform
