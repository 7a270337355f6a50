// The framework driver object and the loader's bind/unbind.
#include <cstring>
#include <map>
#include <mutex>

#include "core/memory.h"
#include "fx/fx.h"
#include "platform/faults.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {

// Ties a WDM driver object to its framework driver and keeps the loader's table of bound clients.
// WdfVersionBind checks the requested library and version, then hands out a globals block that
// WdfVersionUnbind later takes back. WdfDriverCreate builds the Driver, whose constructor links
// itself into the WDM object's PlatformDriver and becomes the current driver. That link is also
// how a second create is detected and how DriverFromWdm finds the object, until OnDelete undoes
// it.
Driver::Driver(PDRIVER_OBJECT wdm, std::u16string registry_path, const WDF_OBJECT_ATTRIBUTES* attributes,
               const WDF_DRIVER_CONFIG& config)
    : Object(ObjectType::kDriver, nullptr, attributes),
      wdm_(wdm),
      registry_path_(std::move(registry_path)),
      config_(config) {
  if (wdm_ != nullptr) wdm_->PlatformDriver = this;
  SetCurrentDriverObject(this, config.DriverPoolTag);
}

// Each link is cleared only while it still points at this object, so a driver that has taken the
// place since is left alone.
void Driver::OnDelete() {
  if (CurrentDriverObject() == this) SetCurrentDriverObject(nullptr, 0);
  if (wdm_ != nullptr && wdm_->PlatformDriver == this) wdm_->PlatformDriver = nullptr;
}

// The object's memory may outlive its deletion (a reference held by an executor item still
// finishing), after the loader has freed the WDM driver object: nothing outside is touched here.
Driver::~Driver() = default;

Driver* DriverFromWdm(PDRIVER_OBJECT wdm) {
  if (wdm == nullptr || wdm->PlatformDriver == nullptr) return nullptr;
  return static_cast<Driver*>(wdm->PlatformDriver);
}

}  // namespace platform::fx

using platform::fx::Driver;
using platform::fx::ObjectType;

namespace {

// Length counts bytes, not characters, and no terminator is needed: a Length of 8 gives 4
// characters. A null string or buffer gives an empty result.
std::u16string FromUnicode(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver) {
  if (driver_object == nullptr || config == nullptr) return STATUS_INVALID_PARAMETER;
  // PlatformDriver is set by the Driver constructor, so a non-null value means a framework driver
  // already exists for this object.
  if (driver_object->PlatformDriver != nullptr) {
    platform::VerifierFail("driver-created-twice", "WdfDriverCreate called twice for the same driver object");
    return STATUS_INVALID_DEVICE_STATE;
  }
  // Placed before the allocation, so leaving here leaves nothing to undo.
  VP_INJECTABLE(kDriverCreate);
  auto* d = new Driver(driver_object, FromUnicode(registry_path), attributes, *config);
  if (driver != nullptr) *driver = d->handle();
  return STATUS_SUCCESS;
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver) {
  auto* d = platform::fx::FromHandle<Driver>(driver, ObjectType::kDriver, "WdfDriverWdmGetDriverObject");
  return d != nullptr ? d->wdm() : nullptr;
}

// The pointer leads into the driver object's own string, so it must not be used after that object
// is gone.
PWSTR WdfDriverGetRegistryPath(WDFDRIVER driver) {
  auto* d = platform::fx::FromHandle<Driver>(driver, ObjectType::kDriver, "WdfDriverGetRegistryPath");
  return d != nullptr ? d->registry_path().data() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Loader
// ---------------------------------------------------------------------------------------------
namespace {
std::mutex g_bind_mutex;
// Keyed by the globals block given out at bind; the value is the bind info that must be shown
// again at unbind.
std::map<PWDF_DRIVER_GLOBALS, PWDF_BIND_INFO> g_bindings;
}  // namespace

NTSTATUS WdfVersionBind(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path, PWDF_BIND_INFO bind_info,
                        PWDF_DRIVER_GLOBALS* globals) {
  if (bind_info == nullptr || globals == nullptr) return STATUS_INVALID_PARAMETER;
  *globals = nullptr;
  if (bind_info->Component == nullptr || std::u16string(bind_info->Component) != u"KmdfLibrary")
    return STATUS_OBJECT_NAME_NOT_FOUND;
  // The major version must match exactly, while the minor version and function count may be at
  // most what is provided: a client asking for less is accepted.
  if (bind_info->Version.Major != VP_WDF_PROVIDED_MAJOR || bind_info->Version.Minor > VP_WDF_PROVIDED_MINOR ||
      bind_info->FuncCount > VP_WDF_PROVIDED_FUNC_COUNT)
    return STATUS_NOT_SUPPORTED;
  auto* g = new WDF_DRIVER_GLOBALS{};
  g->DriverFlags = 0;
  g->DriverTag = 0;
  // The driver's name: the last component of its service key.
  std::u16string path = FromUnicode(registry_path);
  // A path ending in \Services\demo gives "demo"; a path without a backslash is used whole.
  size_t slash = path.find_last_of(u'\\');
  std::u16string name = slash == std::u16string::npos ? path : path.substr(slash + 1);
  // The loop stops one short of the array, and the block was zeroed when created, so a long name
  // is cut but still terminated. Characters outside ASCII become '?'.
  for (size_t i = 0; i < name.size() && i + 1 < sizeof(g->DriverName); ++i)
    g->DriverName[i] = static_cast<CHAR>(name[i] < 0x80 ? name[i] : '?');
  (void)driver_object;
  std::lock_guard<std::mutex> guard(g_bind_mutex);
  g_bindings[g] = bind_info;
  *globals = g;
  return STATUS_SUCCESS;
}

NTSTATUS WdfVersionUnbind(PUNICODE_STRING, PWDF_BIND_INFO bind_info, PWDF_DRIVER_GLOBALS globals) {
  std::lock_guard<std::mutex> guard(g_bind_mutex);
  auto it = g_bindings.find(globals);
  // Both the globals and the bind info must match. A repeated unbind finds no entry and fails here
  // before reaching the delete.
  if (it == g_bindings.end() || it->second != bind_info) return STATUS_INVALID_PARAMETER;
  g_bindings.erase(it);
  delete globals;
  return STATUS_SUCCESS;
}
