// Device initialisation objects and framework devices.
#include <cstdio>

#include "core/memory.h"
#include "fx/fx.h"
#include "io/io_internal.h"
#include "platform/faults.h"
#include "platform/io_manager.h"
#include "core/thread_state.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "kernel/registry_key.h"
#include "platform/system.h"
#include "platform/verifier.h"
#include "pnp/pnp_internal.h"

namespace platform::fx {

// Turns device settings into framework devices and serves the calls made on them. The
// WdfDeviceInit functions fill an initialisation object, and WdfDeviceCreate consumes it to build
// a Device and register its name. Links and interfaces added later are noted in the device so that
// OnDelete can withdraw them from the I/O manager. Callbacks go through RunCallback, which picks a
// lock, runs or posts them, and keeps the count that CallbackReturned uses to tell a waiting
// removal that the last one is done. Handle-based functions look the device up first and give up
// when that yields null.
Device::Device(WDFDEVICE_INIT& init, const WDF_OBJECT_ATTRIBUTES* attributes)
    : Object(ObjectType::kDevice, init.driver, attributes),
      driver_(init.driver),
      init_(init),
      name_(init.name.value_or(u"")),
      sync_lock_("device lock") {
  wdm_.Type = 3;
  wdm_.Size = sizeof(DEVICE_OBJECT);
  wdm_.Characteristics = init.characteristics;
  wdm_.DeviceType = init.device_type;
  wdm_.DriverObject = driver_ != nullptr ? driver_->wdm() : nullptr;
  wdm_.PlatformDevice = this;
  // The first device created while the slot is empty becomes the driver's DeviceObject; later ones
  // leave it alone. OnDelete clears the slot under the matching condition, so deleting a second
  // device does not disturb the first.
  if (wdm_.DriverObject != nullptr && wdm_.DriverObject->DeviceObject == nullptr)
    wdm_.DriverObject->DeviceObject = &wdm_;
}

// The device's memory may outlive its deletion (an executor item finishing on another processor
// can hold the last reference), and by then the driver may be gone: the destructor touches nothing
// outside the device.
Device::~Device() = default;

void Device::OnDelete() {
  if (wdm_.DriverObject != nullptr && wdm_.DriverObject->DeviceObject == &wdm_)
    wdm_.DriverObject->DeviceObject = nullptr;
  auto& io = System::Current().io().impl();
  // Undoes what the device published: its links and interfaces first, then the name that they were
  // created with.
  for (const auto& link : symbolic_links_) io.DeleteSymbolicLink(link);
  symbolic_links_.clear();
  for (const auto& i : interfaces_) io.RemoveInterface(i.symbolic_name);
  interfaces_.clear();
  if (!name_.empty()) io.UnregisterDevice(name_);
}

// Returns a snapshot, so the caller can walk it without holding io_mutex_. It holds plain pointers
// and takes no reference on the queues.
std::vector<Queue*> Device::queues() {
  std::lock_guard<std::mutex> guard(io_mutex_);
  return queues_;
}

NTSTATUS Device::AddQueue(Queue* q, bool is_default) {
  std::lock_guard<std::mutex> guard(io_mutex_);
  if (is_default) {
    // Refused before anything is stored, so a second default queue changes neither default_queue_
    // nor the list.
    if (default_queue_ != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
    default_queue_ = q;
  }
  queues_.push_back(q);
  return STATUS_SUCCESS;
}

// Runs `callback` under the lock that the scope's synchronization setting selects, either on this
// thread or as an executor item. When it is posted, this function can return before the callback
// has run, so callers must not rely on its effects.
void Device::RunCallback(Object* scope, std::function<void()> callback, const char* what, bool may_inline) {
  PassiveLock* lock = nullptr;
  switch (scope->synchronization_scope()) {
    case WdfSynchronizationScopeDevice:
      lock = &sync_lock_;
      break;
    case WdfSynchronizationScopeQueue:
      if (scope->type() == ObjectType::kQueue) lock = static_cast<Queue*>(scope)->own_lock_.get();
      // Reached for a queue without a lock of its own and for a scope object that is not a queue:
      // both serialise on the device lock instead.
      if (lock == nullptr) lock = &sync_lock_;
      break;
    default:
      break;
  }
  const bool passive = scope->execution_level() == WdfExecutionLevelPassive;
  const KIRQL irql = KeGetCurrentIrql();
  // The scope (and with it the device, its ancestor) stays alive as long as the task: the
  // reference is one of its captures, dropped when the task is destroyed, which the executor (or
  // the inline path below) does only after the scope's lock was released.  The callback may drop
  // every other reference, and the lock may live in the object.
  scope->Reference();
  // Copies of the task share this single reference, and the deleter gives it back once, when the
  // last copy is destroyed.
  std::shared_ptr<Object> keep(scope, [](Object* o) { o->Dereference(); });
  // Counted from now until the callback has returned: a removal does not tear the device down
  // while a callback of it is queued or running.
  callbacks_running.fetch_add(1);
  auto task = [this, keep = std::move(keep), callback = std::move(callback)]() {
    {
      // The attribution accepts an untyped address, so the cast settles which one is passed: that
      // of the Object base. The inner block ends the attribution before the callback is counted as
      // returned.
      ScopedPoolAttribution pool(static_cast<Object*>(this));
      callback();
    }
    CallbackReturned();
  };
  if (may_inline) {
    // Inline only when no item posted before under the same lock still waits for its turn: a
    // request must not overtake an earlier one of the same sender that found the lock busy.
    const bool lock_free = lock == nullptr || (!lock->HeldByCurrentThread() && !lock->Held() &&
                                               lock->posted_waiting().load() == 0);
    // At PASSIVE_LEVEL the callback runs here if its lock is free or it needs none. At
    // DISPATCH_LEVEL it runs here only for a scope that is not passive and has no lock, since a
    // PassiveLock must not be taken there.
    if (lock_free && (irql == PASSIVE_LEVEL || (!passive && lock == nullptr))) {
      if (lock != nullptr) lock->Acquire();
      task();
      if (lock != nullptr) lock->Release();
      return;
    }
  }
  // A thread that already holds the lock also ends up here, so its callback waits for a later turn
  // instead of acquiring the lock a second time.
  System::Current().executor().PostPassive(std::move(task), lock, what);
}

void Device::CallbackReturned() {
  // fetch_sub returns the value before the subtraction. With three callbacks outstanding the calls
  // see 3, 2 and 1, and only the one that sees 1 goes on to signal a removal.
  if (callbacks_running.fetch_sub(1) != 1) return;
  if (removal_waits.load() && hooks() != nullptr) hooks()->CallbacksReturned();
  if (removing.load()) System::Current().executor().Notify();
}

Device* DeviceFromWdm(PDEVICE_OBJECT wdm) {
  // The cast below relies on PlatformDevice having been set by the Device constructor; a device
  // object without it yields null.
  if (wdm == nullptr || wdm->PlatformDevice == nullptr) return nullptr;
  return static_cast<Device*>(wdm->PlatformDevice);
}

// ---- fx/device_access.h ----
usb::UsbBackend* DeviceUsbBackend(Device* device) {
  return device != nullptr ? device->init().usb : nullptr;
}
// Unlike its neighbours this one needs a non-null device, because it returns a reference and has
// no value for "none".
PassiveLock& DeviceSyncLock(Device* device) {
  return device->sync_lock();
}
bool DeviceGone(Device* device) {
  // A null device counts as not gone, so a false result does not prove that there is a device.
  return device != nullptr && device->gone.load();
}
Device* DeviceFromHandle(WDFDEVICE device, const char* caller) {
  return FromHandle<Device>(device, ObjectType::kDevice, caller);
}
WDFDEVICE DeviceHandle(Device* device) {
  return device != nullptr ? device->handle() : nullptr;
}

Device* ObjectAsDevice(Object* device_object) {
  // static_cast checks nothing at run time, so the type tag has to be tested first.
  if (device_object == nullptr || device_object->type() != ObjectType::kDevice) return nullptr;
  return static_cast<Device*>(device_object);
}

}  // namespace platform::fx

using platform::System;
using platform::fx::Device;
using platform::fx::DeviceFromHandle;

namespace {
// Length counts bytes, not characters: 10 bytes give 5 characters, and no terminator is needed. A
// null string and an empty one both come back empty, so callers that treat null specially test for
// it before calling.
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

// The report comes back here when a violation handler is installed, so callers must still test the
// result and leave before touching `init`.
bool CheckInit(PWDFDEVICE_INIT init, const char* caller) {
  if (init == nullptr) {
    platform::VerifierFail("device-init-null", std::string(caller) + ": null device initialisation object");
    return false;
  }
  return true;
}

std::u16string GuidText(const GUID& g) {
  char buf[64];
  // The text is 38 characters plus the terminator, which fits the buffer. Fields are zero-padded,
  // so a Data1 of 0x1A prints as 0000001A. The result is plain ASCII, which is why widening it one
  // char at a time is enough.
  std::snprintf(buf, sizeof(buf), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return std::u16string(buf, buf + std::strlen(buf));
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Device initialisation
// ---------------------------------------------------------------------------------------------
VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT init, ULONG characteristics, BOOLEAN or_in_values) {
  if (!CheckInit(init, "WdfDeviceInitSetCharacteristics")) return;
  // With 0x100 already set, passing 0x1 gives 0x101 when or_in_values is true and 0x1 when it is
  // false.
  init->characteristics = or_in_values ? (init->characteristics | characteristics) : characteristics;
}

NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT init, PCUNICODE_STRING sddl) {
  if (!CheckInit(init, "WdfDeviceInitAssignSDDLString")) return STATUS_INVALID_PARAMETER;
  // Null removes a string set earlier, whereas an empty string is an error and leaves the earlier
  // one in place. The text is stored without being parsed.
  if (sddl == nullptr) {
    init->sddl.reset();
    return STATUS_SUCCESS;
  }
  std::u16string text = FromUnicode(sddl);
  if (text.empty()) return STATUS_INVALID_PARAMETER;
  init->sddl = text;
  return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, BOOLEAN is_exclusive) {
  if (CheckInit(init, "WdfDeviceInitSetExclusive")) init->exclusive = is_exclusive != FALSE;
}

VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG device_type) {
  if (CheckInit(init, "WdfDeviceInitSetDeviceType")) init->device_type = device_type;
}

VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES request_attributes) {
  if (!CheckInit(init, "WdfDeviceInitSetRequestAttributes")) return;
  // Passing null clears the flag but leaves the old attributes in the structure, so readers must
  // test the flag before using them.
  init->has_request_attributes = request_attributes != nullptr;
  if (request_attributes != nullptr) init->request_attributes = *request_attributes;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks) {
  if (!CheckInit(init, "WdfDeviceInitSetPnpPowerEventCallbacks") || callbacks == nullptr) return;
  init->pnp = *callbacks;
}

VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES file_object_attributes) {
  // A null config changes nothing, and the attributes passed with it are ignored as well.
  if (!CheckInit(init, "WdfDeviceInitSetFileObjectConfig") || config == nullptr) return;
  init->has_file_config = true;
  init->file_config = *config;
  init->has_file_attributes = file_object_attributes != nullptr;
  if (file_object_attributes != nullptr) init->file_attributes = *file_object_attributes;
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT init,
                                                     PFN_WDFDEVICE_WDM_IRP_PREPROCESS routine,
                                                     UCHAR major_function, PUCHAR, ULONG) {
  if (!CheckInit(init, "WdfDeviceInitAssignWdmIrpPreprocessCallback")) return STATUS_INVALID_PARAMETER;
  // The range check must come before the next line, which uses major_function as an array index.
  if (routine == nullptr || major_function > IRP_MJ_MAXIMUM_FUNCTION) return STATUS_INVALID_PARAMETER;
  // One routine per major function: a second assignment is refused and the first stays in force.
  if (init->preprocess[major_function] != nullptr) return STATUS_INVALID_DEVICE_REQUEST;
  init->preprocess[major_function] = routine;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING device_name) {
  if (!CheckInit(init, "WdfDeviceInitAssignName")) return STATUS_INVALID_PARAMETER;
  if (device_name == nullptr) {
    init->name.reset();
    return STATUS_SUCCESS;
  }
  std::u16string name = FromUnicode(device_name);
  // A name must start at the root: \Device\Port0 is accepted, Device\Port0 is not. Null was
  // handled above and removes the name, so an empty name here is an error.
  if (name.empty() || name[0] != u'\\') return STATUS_OBJECT_NAME_INVALID;
  init->name = name;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES device_attributes,
                         WDFDEVICE* device) {
  // On the failures returned below the caller's pointer is left as it was, so the caller still has
  // the initialisation object. Success sets that pointer to null, and the object must not be used
  // through it again.
  if (device_init == nullptr || !CheckInit(*device_init, "WdfDeviceCreate")) return STATUS_INVALID_PARAMETER;
  PWDFDEVICE_INIT init = *device_init;
  if (init->driver == nullptr) return STATUS_INVALID_DEVICE_STATE;
  auto& io = System::Current().io().impl();
  // An explicit name wins over the flag. The generated name is written into `init`, so the
  // collision check and the registration below treat both kinds alike.
  if (!init->name.has_value() && (init->characteristics & FILE_AUTOGENERATED_DEVICE_NAME) != 0)
    init->name = io.AutoName();
  if (init->name.has_value() && io.NameExists(*init->name)) return STATUS_OBJECT_NAME_COLLISION;
  VP_INJECTABLE(kDeviceCreate);
  auto* d = new Device(*init, device_attributes);
  // The name goes in before the hook runs, so OnDeviceCreated already finds the device registered.
  // The caller receives the handle after both.
  if (init->name.has_value()) io.RegisterDevice(*init->name, d);
  if (init->hooks != nullptr) init->hooks->OnDeviceCreated(d);
  *device_init = nullptr;
  if (device != nullptr) *device = d->handle();
  return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device) {
  Device* d = DeviceFromHandle(device, "WdfDeviceWdmGetDeviceObject");
  return d != nullptr ? d->wdm() : nullptr;
}

namespace {
// The bus's device object below every function device (the USB stack's physical device).
DEVICE_OBJECT g_physical_device{3, sizeof(DEVICE_OBJECT), 0, 0, FILE_DEVICE_UNKNOWN, nullptr, nullptr};
}  // namespace

// The handle is only validated. This function and WdfDeviceWdmGetPhysicalDevice give the same
// shared object for every valid device, so the pointer cannot tell two devices apart.
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device) {
  return DeviceFromHandle(device, "WdfDeviceWdmGetAttachedDevice") != nullptr ? &g_physical_device : nullptr;
}

PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device) {
  return DeviceFromHandle(device, "WdfDeviceWdmGetPhysicalDevice") != nullptr ? &g_physical_device : nullptr;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device) {
  Device* d = DeviceFromHandle(device, "WdfDeviceGetDriver");
  return d != nullptr && d->driver() != nullptr ? d->driver()->handle() : nullptr;
}

VOID WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities) {
  Device* d = DeviceFromHandle(device, "WdfDeviceSetPnpCapabilities");
  if (d == nullptr || capabilities == nullptr) return;
  std::lock_guard<std::mutex> guard(d->io_mutex());
  d->pnp_capabilities = *capabilities;
}

NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolic_link_name) {
  Device* d = DeviceFromHandle(device, "WdfDeviceCreateSymbolicLink");
  if (d == nullptr || symbolic_link_name == nullptr) return STATUS_INVALID_PARAMETER;
  if (d->name().empty()) return STATUS_INVALID_DEVICE_REQUEST;  // an unnamed device cannot be linked to
  VP_INJECTABLE(kSymbolicLinkCreate);
  std::u16string link = FromUnicode(symbolic_link_name);
  NTSTATUS status = System::Current().io().impl().CreateSymbolicLink(link, d->name());
  // OnDelete deletes every link listed here, so a link whose creation failed must stay off the
  // list.
  if (NT_SUCCESS(status)) d->symbolic_links().push_back(link);
  return status;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class_guid,
                                        PCUNICODE_STRING reference_string) {
  Device* d = DeviceFromHandle(device, "WdfDeviceCreateDeviceInterface");
  if (d == nullptr || interface_class_guid == nullptr) return STATUS_INVALID_PARAMETER;
  auto& io = System::Current().io().impl();
  std::u16string instance = d->hooks() != nullptr ? d->hooks()->InstanceId() : d->name();
  for (auto& c : instance)
    if (c == u'\\') c = u'#';
  std::u16string symbolic = u"\\??\\" + instance + u"#" + GuidText(*interface_class_guid);
  std::u16string reference = FromUnicode(reference_string);
  if (!reference.empty()) symbolic += u"\\" + reference;
  // The same class may be added more than once with different reference strings, because they give
  // different symbolic names. Only an exact repeat on this device is refused.
  for (const auto& i : d->interfaces())
    if (i.guid == *interface_class_guid && i.symbolic_name == symbolic) return STATUS_OBJECT_NAME_COLLISION;
  VP_INJECTABLE(kDeviceInterfaceCreate);
  io.AddInterface(*interface_class_guid, d->name(), symbolic);
  // An interface created on a device that has already started is enabled at once. Otherwise it is
  // recorded as disabled, which includes a device without hooks.
  bool enable = d->hooks() != nullptr && d->hooks()->Started();
  d->interfaces().push_back({*interface_class_guid, symbolic, enable});
  if (enable) io.SetInterfaceState(symbolic, true);
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN wait_for_d0) {
  Device* d = DeviceFromHandle(device, "WdfDeviceStopIdle");
  if (d == nullptr) return STATUS_INVALID_PARAMETER;
  if (d->removing.load()) return STATUS_INVALID_DEVICE_STATE;
  VP_INJECTABLE(kPowerReference);
  // When wait_for_d0 is false, success means only that the reference was counted; the device may
  // not be in D0 yet.
  d->power_references.fetch_add(1);
  if (wait_for_d0 && !d->in_d0.load()) {
    if (!platform::CheckBlockingAllowed("WdfDeviceStopIdle(wait)")) return STATUS_INVALID_DEVICE_STATE;
    // Removal ends the wait as well, since a device being removed might never reach D0 and the
    // caller would be stuck.
    System::Current().executor().WaitUntil([d] { return d->in_d0.load() || d->removing.load(); },
                                           "WdfDeviceStopIdle waiting for D0");
    // The wait may have ended because of removal, so D0 is tested again. If it was not reached,
    // the reference is given back, because this caller must not call WdfDeviceResumeIdle after the
    // failure.
    if (!d->in_d0.load()) {
      d->power_references.fetch_sub(1);
      return STATUS_INVALID_DEVICE_STATE;
    }
  }
  return STATUS_SUCCESS;
}

VOID WdfDeviceResumeIdle(WDFDEVICE device) {
  Device* d = DeviceFromHandle(device, "WdfDeviceResumeIdle");
  if (d == nullptr) return;
  // The old value tells whether there was a reference to drop: 1 becomes 0 and is fine, while 0
  // becomes -1, is put back to 0 and is reported.
  if (d->power_references.fetch_sub(1) <= 0) {
    d->power_references.fetch_add(1);
    platform::VerifierFail("power-reference-underflow", "WdfDeviceResumeIdle on " + d->Describe() +
                                                            " without a matching WdfDeviceStopIdle");
  }
}

VOID WdfDeviceSetStaticStopRemove(WDFDEVICE device, BOOLEAN stoppable) {
  Device* d = DeviceFromHandle(device, "WdfDeviceSetStaticStopRemove");
  if (d == nullptr) return;
  // FALSE adds a hold and TRUE drops one, so holds nest: after two FALSE calls it takes two TRUE
  // calls to return to zero. An extra TRUE is undone and reported.
  if (!stoppable) {
    d->static_stop_remove.fetch_add(1);
  } else if (d->static_stop_remove.fetch_sub(1) <= 0) {
    d->static_stop_remove.fetch_add(1);
    platform::VerifierFail("static-stop-remove-underflow", "WdfDeviceSetStaticStopRemove(TRUE) on " +
                                                               d->Describe() + " without a matching FALSE");
  }
}

NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings) {
  Device* d = DeviceFromHandle(device, "WdfDeviceAssignSxWakeSettings");
  if (d == nullptr || settings == nullptr) return STATUS_INVALID_PARAMETER;
  // The sizes must match exactly, so a structure built with another layout is refused before it is
  // copied.
  if (settings->Size != sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS)) return STATUS_INFO_LENGTH_MISMATCH;
  // A device without hooks is treated as unable to wake the system.
  if (d->hooks() == nullptr || !d->hooks()->WakeCapable()) return STATUS_POWER_STATE_INVALID;
  std::lock_guard<std::mutex> guard(d->io_mutex());
  d->wake_settings = *settings;
  return STATUS_SUCCESS;
}

NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG device_instance_key_type,
                                  ACCESS_MASK desired_access, PWDF_OBJECT_ATTRIBUTES key_attributes,
                                  WDFKEY* key) {
  Device* d = DeviceFromHandle(device, "WdfDeviceOpenRegistryKey");
  if (d == nullptr || key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (d->hooks() == nullptr) return STATUS_INVALID_DEVICE_STATE;
  std::u16string path;
  // If both bits are set, the device key wins, because it is tested first.
  if ((device_instance_key_type & PLUGPLAY_REGKEY_DEVICE) != 0) {
    path = d->hooks()->HardwareKeyPath();
  } else if ((device_instance_key_type & PLUGPLAY_REGKEY_DRIVER) != 0) {
    std::u16string instance = d->hooks()->InstanceId();
    // Each backslash would start another key level. Replacing them keeps the instance as one key
    // directly below Ports, for example USB\A\1 as USB#A#1.
    for (auto& c : instance)
      if (c == u'\\') c = u'#';
    path = std::u16string(platform::kRegistryControl) + u"\\Class\\Ports\\" + instance;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  return platform::OpenRegistryKeyObject(path, desired_access, d, key_attributes, true, key);
}

NTSTATUS WdfDeviceRetrieveDeviceName(WDFDEVICE device, WDFSTRING string) {
  Device* d = DeviceFromHandle(device, "WdfDeviceRetrieveDeviceName");
  platform::fx::String* s = platform::fx::StringFromHandle(string, "WdfDeviceRetrieveDeviceName");
  if (d == nullptr || s == nullptr) return STATUS_INVALID_PARAMETER;
  // An unnamed device is an error rather than an empty result, and the string object keeps its old
  // contents.
  if (d->name().empty()) return STATUS_INVALID_DEVICE_STATE;
  s->Assign(d->name());
  return STATUS_SUCCESS;
}
