// Framework WMI providers and instances, and the management queries that reach them.
#include "platform/wmi.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>

#include "fx/fx.h"
#include "platform/faults.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"
#include "pnp/pnp_internal.h"

namespace platform::fx {
// Keeps a table of registered WMI instances and routes management queries, sets and method calls
// to the driver callbacks of the instance that a GUID and an index or name select.
// WdfWmiInstanceCreate builds an instance under a provider and, when asked to register it, names
// it and adds it to the table. The public Wmi calls then find it through Lookup, which counts the
// request on both the instance and its device for as long as the Lookup lives. Deleting an
// instance takes it off the table and waits for its count to reach zero, so driver callbacks can
// run without the table mutex held.
class WmiInstance;
}

// The instances one system has registered, and the callbacks of each that are running.
struct platform::Wmi::Impl {
  // Held for table work but not across a driver's callback: a callback may come back into
  // functions here that take this mutex, and std::mutex is not recursive.
  mutable std::mutex mutex;
  // Shared by all the instances of the table, so a waiter has to recheck its own instance's count
  // after each wake-up.
  std::condition_variable callbacks_done;
  std::vector<fx::WmiInstance*> instances;  // registered, in order
};

namespace platform::fx {
namespace {

// Carries what its instances have in common: the device, the GUID and the minimum buffer size. The
// configuration is held by value, so the driver's own struct need not outlive the create call.
class WmiProvider : public Object {
 public:
  WmiProvider(Device* device, const WDF_WMI_PROVIDER_CONFIG& config)
      : Object(ObjectType::kWmiProvider, device, nullptr), device_(device), config_(config) {}
  Device* device_;
  WDF_WMI_PROVIDER_CONFIG config_;
};

}  // namespace

class WmiInstance : public Object {
 public:
  WmiInstance(WmiProvider* provider, const WDF_OBJECT_ATTRIBUTES* attributes,
              const WDF_WMI_INSTANCE_CONFIG& config)
      : Object(ObjectType::kWmiInstance, provider, attributes), provider_(provider), config_(config) {
    // Query needs the context's size to copy it out, so type and size are kept here. A non-zero
    // override wins: with a ContextSize of 16 and an override of 64, context_size_ is 64.
    if (attributes != nullptr && attributes->ContextTypeInfo != nullptr) {
      context_type_ = attributes->ContextTypeInfo;
      context_size_ = attributes->ContextSizeOverride != 0 ? attributes->ContextSizeOverride
                                                           : attributes->ContextTypeInfo->ContextSize;
    }
  }
  WDFWMIINSTANCE handle() { return handle_as<WDFWMIINSTANCE>(); }
  const GUID& guid() const { return provider_->config_.Guid; }

  WmiProvider* provider_;
  WDF_WMI_INSTANCE_CONFIG config_;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO context_type_ = nullptr;
  size_t context_size_ = 0;
  // Set when registered, under the tables' mutex.
  Wmi::Impl* tables_ = nullptr;
  std::u16string name_;
  // Changed under the tables' mutex. Lookup raises and lowers it, and OnDelete waits for zero.
  int callbacks_running_ = 0;

 protected:
  void OnDelete() override;
};

void WmiInstance::OnDelete() {
  // An instance that was not registered cannot be found by a Lookup, so there is nothing to remove
  // or wait for.
  if (tables_ == nullptr) return;
  // A unique_lock, because the wait below must give up the mutex: Lookup::Release needs it to
  // bring the count down.
  std::unique_lock<std::mutex> guard(tables_->mutex);
  auto& list = tables_->instances;
  // Erase before waiting, or a new Lookup could find the instance while the wait has the mutex
  // released. The order of the rest is kept, but their indexes move down: once instance 0 of a
  // GUID is gone, the former instance 1 answers to 0, still under its old name.
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
  // Out of the tables, no callback of it starts; the ones running finish before the device goes.
  tables_->callbacks_done.wait(guard, [this] { return callbacks_running_ == 0; });
}

namespace {

// The suffix is the number of instances of this GUID the device already has in the list, so the
// first gets "_0" and the next "_1". The caller holds the tables' mutex and calls this before
// adding the new instance, which would otherwise count itself.
std::u16string InstanceName(Device* device, const GUID& guid, const std::vector<WmiInstance*>& registered) {
  std::u16string base = device->hooks() != nullptr ? device->hooks()->InstanceId() : device->name();
  size_t same = static_cast<size_t>(std::count_if(registered.begin(), registered.end(), [&](WmiInstance* i) {
    return i->provider_->device_ == device && i->guid() == guid;
  }));
  base += u'_';
  for (char c : std::to_string(same)) base += static_cast<char16_t>(c);
  return base;
}

// An instance found for a management request, by its number among the instances of its GUID or
// by its name; its callbacks may run until the lookup is dropped.  The request counts as a callback
// of the instance's device (Device::callbacks_running): a removal waits for it before it tears the
// device down, and none starts once the removal has begun.
class Lookup {
 public:
  using Match = std::function<bool(WmiInstance*, ULONG)>;
  Lookup(Wmi::Impl& tables, const GUID& guid, const Match& match) : tables_(tables) {
    {
      std::lock_guard<std::mutex> guard(tables_.mutex);
      ULONG n = 0;
      bool any = false;
      for (WmiInstance* i : tables_.instances) {
        // Skipping other GUIDs before n advances makes the index count within one GUID. With
        // entries of GUIDs A, B, A, index 1 of A is the third entry.
        if (!(i->guid() == guid)) continue;
        any = true;
        if (match(i, n++)) {
          instance_ = i;
          // Raised under the same lock that found the instance; in a gap between the two, OnDelete
          // could see a count of zero and let the instance go.
          instance_->callbacks_running_ += 1;
          break;
        }
      }
      // Tells a GUID with no registered instance apart from one whose instances did not match the
      // index or name.
      status_ = instance_ != nullptr ? STATUS_SUCCESS
                : any                ? STATUS_WMI_INSTANCE_NOT_FOUND
                                     : STATUS_WMI_GUID_NOT_FOUND;
    }
    if (instance_ == nullptr) return;
    Device* device = instance_->provider_->device_;
    // Count first, then look at the flag. The other way round, a removal could begin between the
    // two steps and find no callback to wait for.
    device->callbacks_running.fetch_add(1);
    if (device->removing.load()) {
      // Release also clears instance_, so callers see a failed lookup and the destructor's second
      // Release does nothing.
      Release();
      status_ = STATUS_WMI_INSTANCE_NOT_FOUND;
    }
  }
  ~Lookup() { Release(); }
  Lookup(const Lookup&) = delete;
  Lookup& operator=(const Lookup&) = delete;

  static Match Index(ULONG index) {
    return [index](WmiInstance*, ULONG n) { return n == index; };
  }
  // The name is captured by reference, so the string must outlive the Match. It does in
  // QueryBlock, as the Match is used only inside the Lookup constructor.
  static Match Name(const std::u16string& name) {
    return [&name](WmiInstance* i, ULONG) { return i->name_ == name; };
  }

  WmiInstance* instance() const { return instance_; }
  NTSTATUS status() const { return status_; }

 private:
  // The device's count first: the instance (and its device's memory) stays until its own count
  // is down, since its deletion waits for that.
  void Release() {
    if (instance_ == nullptr) return;
    instance_->provider_->device_->CallbackReturned();
    std::lock_guard<std::mutex> guard(tables_.mutex);
    // Lowered under the mutex with which OnDelete tests the count, so the wake-up cannot slip in
    // between its test and its sleep.
    if (--instance_->callbacks_running_ == 0) tables_.callbacks_done.notify_all();
    instance_ = nullptr;
  }

  Wmi::Impl& tables_;
  WmiInstance* instance_ = nullptr;
  NTSTATUS status_ = STATUS_WMI_GUID_NOT_FOUND;
};

// Answers from the first case that applies: buffer below the provider's minimum, context copied
// directly, or driver callback. The caller must keep its Lookup alive throughout, since no lock
// protects the instance here.
WmiResult Query(WmiInstance* i, ULONG buffer_size) {
  WmiResult result;
  ScopedPoolAttribution pool(static_cast<Object*>(i->provider_->device_));
  const ULONG minimum = i->provider_->config_.MinInstanceBufferSize;
  // Refused without asking the driver, with the size to retry with: a minimum of 16 and a buffer
  // of 8 give STATUS_BUFFER_TOO_SMALL and size 16.
  if (buffer_size < minimum) {
    result.status = STATUS_BUFFER_TOO_SMALL;
    result.size = minimum;
  } else if (i->config_.UseContextForQuery) {
    void* ctx = i->context_type_ != nullptr ? i->Context(i->context_type_) : nullptr;
    ULONG needed = static_cast<ULONG>(i->context_size_);
    if (ctx == nullptr) {
      result.status = STATUS_INVALID_DEVICE_REQUEST;
    } else if (buffer_size < needed) {
      result.status = STATUS_BUFFER_TOO_SMALL;
      result.size = needed;
    } else {
      // The whole context is returned, not the whole buffer: a 24-byte context queried with a
      // 64-byte buffer yields 24 bytes.
      result.data.assign(static_cast<uint8_t*>(ctx), static_cast<uint8_t*>(ctx) + needed);
      result.size = needed;
    }
  } else if (i->config_.EvtWmiInstanceQueryInstance == nullptr) {
    result.status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    // Zero-filled, so bytes the driver counts as used but did not write read as zero.
    std::vector<uint8_t> buffer(buffer_size, 0);
    ULONG used = 0;
    result.status = i->config_.EvtWmiInstanceQueryInstance(i->handle(), buffer_size,
                                                           buffer_size > 0 ? buffer.data() : nullptr, &used);
    // Set on failure too, so a callback that refuses the buffer can still report a size; data is
    // filled only on success.
    result.size = used;
    if (NT_SUCCESS(result.status)) {
      if (used > buffer_size) {
        VerifierFail("wmi-query-overrun", "the query callback of a WMI instance reported " +
                                              std::to_string(used) + " bytes used in a " +
                                              std::to_string(buffer_size) + "-byte buffer");
        // Clamped before the resize, which would otherwise grow the buffer and pass off padding as
        // driver data: 100 reported for a 64-byte buffer becomes 64.
        used = buffer_size;
        result.size = used;
      }
      buffer.resize(used);
      result.data = std::move(buffer);
    }
  }
  return result;
}

}  // namespace
}  // namespace platform::fx

using platform::fx::Device;
using platform::fx::Lookup;
using platform::fx::ObjectType;
using platform::fx::WmiInstance;
using platform::fx::WmiProvider;

NTSTATUS WdfWmiInstanceCreate(WDFDEVICE device, PWDF_WMI_INSTANCE_CONFIG instance_config,
                              PWDF_OBJECT_ATTRIBUTES instance_attributes, WDFWMIINSTANCE* instance) {
  // Cleared before any check, so the failure returns below leave the caller with a null handle.
  if (instance != nullptr) *instance = nullptr;
  Device* d = platform::fx::DeviceFromHandle(device, "WdfWmiInstanceCreate");
  if (d == nullptr || instance_config == nullptr) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kWmiInstanceCreate);
  if (instance_config->Register) VP_INJECTABLE(kWmiRegister);
  platform::Wmi::Impl& tables = platform::System::Current().wmi().impl();
  WmiProvider* provider = nullptr;
  // An explicit provider may serve several instances, which then share its GUID. Without one, a
  // provider is made from ProviderConfig for this instance, and a GUID the device already has
  // registered is a collision.
  if (instance_config->Provider != nullptr) {
    provider = platform::fx::FromHandle<WmiProvider>(instance_config->Provider, ObjectType::kWmiProvider,
                                                     "WdfWmiInstanceCreate");
    if (provider == nullptr) return STATUS_INVALID_PARAMETER;
  } else {
    if (instance_config->ProviderConfig == nullptr) return STATUS_INVALID_PARAMETER;
    {
      std::lock_guard<std::mutex> guard(tables.mutex);
      for (WmiInstance* i : tables.instances)
        if (i->provider_->device_ == d && i->guid() == instance_config->ProviderConfig->Guid)
          return STATUS_OBJECT_NAME_COLLISION;
    }
    provider = new WmiProvider(d, *instance_config->ProviderConfig);
  }
  auto* i = new WmiInstance(provider, instance_attributes, *instance_config);
  if (instance_config->Register) {
    // Name, table pointer and list entry are set under one lock, so a Lookup cannot meet an
    // unnamed instance and two registrations cannot count the same list. An unregistered instance
    // keeps a null tables_ and is out of reach of queries.
    std::lock_guard<std::mutex> guard(tables.mutex);
    i->name_ = platform::fx::InstanceName(d, i->guid(), tables.instances);
    i->tables_ = &tables;
    tables.instances.push_back(i);
  }
  if (instance != nullptr) *instance = i->handle();
  return STATUS_SUCCESS;
}

WDFDEVICE WdfWmiInstanceGetDevice(WDFWMIINSTANCE instance) {
  auto* i =
      platform::fx::FromHandle<WmiInstance>(instance, ObjectType::kWmiInstance, "WdfWmiInstanceGetDevice");
  return i != nullptr ? i->provider_->device_->handle() : nullptr;
}

namespace platform {

Wmi::Wmi() : impl_(std::make_unique<Impl>()) {}
Wmi::~Wmi() = default;

std::vector<GUID> Wmi::RegisteredGuids() const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<GUID> out;
  for (auto* i : impl_->instances) {
    // Each GUID appears once, at the place of its first registered instance.
    if (std::find(out.begin(), out.end(), i->guid()) == out.end()) out.push_back(i->guid());
  }
  return out;
}

size_t Wmi::InstanceCount(const GUID& guid) const {
  return InstanceNames(guid).size();
}

// A name's position here is the index that QueryBlock, SetBlock, SetItem and ExecuteMethod take,
// as long as the table does not change in between.
std::vector<std::u16string> Wmi::InstanceNames(const GUID& guid) const {
  std::lock_guard<std::mutex> guard(impl_->mutex);
  std::vector<std::u16string> out;
  for (auto* i : impl_->instances)
    if (i->guid() == guid) out.push_back(i->name_);
  return out;
}

WmiResult Wmi::QueryBlock(const GUID& guid, ULONG instance_index, ULONG buffer_size) {
  Lookup found(*impl_, guid, Lookup::Index(instance_index));
  if (found.instance() == nullptr) return WmiResult{found.status(), 0, {}};
  // The Lookup is destroyed after Query has built its result, so the instance stays counted for
  // the whole callback.
  return fx::Query(found.instance(), buffer_size);
}

WmiResult Wmi::QueryBlock(const GUID& guid, const std::u16string& instance_name, ULONG buffer_size) {
  Lookup found(*impl_, guid, Lookup::Name(instance_name));
  if (found.instance() == nullptr) return WmiResult{found.status(), 0, {}};
  return fx::Query(found.instance(), buffer_size);
}

NTSTATUS Wmi::SetBlock(const GUID& guid, ULONG instance_index, std::span<const uint8_t> data) {
  Lookup found(*impl_, guid, Lookup::Index(instance_index));
  WmiInstance* i = found.instance();
  if (i == nullptr) return found.status();
  auto cb = i->config_.EvtWmiInstanceSetInstance;
  if (cb == nullptr) return STATUS_WMI_READ_ONLY;
  ScopedPoolAttribution pool(static_cast<fx::Object*>(i->provider_->device_));
  // The callback gets its own writable copy, so whatever it does to the buffer leaves the caller's
  // bytes unchanged.
  std::vector<uint8_t> copy(data.begin(), data.end());
  return cb(i->handle(), static_cast<ULONG>(copy.size()), copy.empty() ? nullptr : copy.data());
}

NTSTATUS Wmi::SetItem(const GUID& guid, ULONG instance_index, ULONG item_id, std::span<const uint8_t> data) {
  Lookup found(*impl_, guid, Lookup::Index(instance_index));
  WmiInstance* i = found.instance();
  if (i == nullptr) return found.status();
  // Independent of the set-instance callback: an instance may take whole blocks and still refuse
  // single items as read-only, or the reverse.
  auto cb = i->config_.EvtWmiInstanceSetItem;
  if (cb == nullptr) return STATUS_WMI_READ_ONLY;
  ScopedPoolAttribution pool(static_cast<fx::Object*>(i->provider_->device_));
  std::vector<uint8_t> copy(data.begin(), data.end());
  return cb(i->handle(), item_id, static_cast<ULONG>(copy.size()), copy.empty() ? nullptr : copy.data());
}

WmiResult Wmi::ExecuteMethod(const GUID& guid, ULONG instance_index, ULONG method_id,
                             std::span<const uint8_t> input, ULONG output_size) {
  Lookup found(*impl_, guid, Lookup::Index(instance_index));
  WmiInstance* i = found.instance();
  if (i == nullptr) return WmiResult{found.status(), 0, {}};
  auto cb = i->config_.EvtWmiInstanceExecuteMethod;
  if (cb == nullptr) return WmiResult{STATUS_INVALID_DEVICE_REQUEST, 0, {}};
  ScopedPoolAttribution pool(static_cast<fx::Object*>(i->provider_->device_));
  WmiResult result;
  // One buffer serves both directions, so it has the larger of the two sizes. Input of 4 bytes and
  // output of 16 give 16 bytes: the input in front, then 12 zeros the driver may overwrite.
  std::vector<uint8_t> buffer(std::max<size_t>(input.size(), output_size), 0);
  std::copy(input.begin(), input.end(), buffer.begin());
  ULONG used = 0;
  result.status = cb(i->handle(), method_id, static_cast<ULONG>(input.size()), output_size,
                     buffer.empty() ? nullptr : buffer.data(), &used);
  result.size = used;
  if (NT_SUCCESS(result.status)) {
    // Limited to the output size, as the buffer can be longer because of the input: 32 bytes in, 8
    // out and 20 reported used return 8 bytes of data.
    buffer.resize(std::min<size_t>(used, output_size));
    result.data = std::move(buffer);
  }
  return result;
}

std::string GuidToString(const GUID& guid) {
  // 32 digits, 4 dashes and 2 braces make 38 characters, plus the terminating null.
  char text[39];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0], guid.Data4[1],
                guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5], guid.Data4[6], guid.Data4[7]);
  return text;
}

// Accepts the form GuidToString writes, also without braces or in lower case. On failure *guid is
// left untouched, since it is written only after the last character has passed.
bool GuidFromString(std::string_view text, GUID* guid) {
  // The length test comes first, so front and back are not read from an empty view. A single brace
  // leaves 37 characters, which the next check rejects.
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t at = 0;
  for (size_t k = 0; k < 36; ++k) {
    const bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash) {
      if (text[k] != '-') return false;
      continue;
    }
    const char c = text[k];
    int nibble = c >= '0' && c <= '9'   ? c - '0'
                 : c >= 'a' && c <= 'f' ? c - 'a' + 10
                 : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                        : -1;
    if (nibble < 0) return false;
    // at counts digits, not characters, so dashes do not shift the pairing. An even digit clears
    // its byte and fills the high half: "3F" gives 0x30, then 0x3F.
    if (at % 2 == 0) bytes[at / 2] = 0;
    bytes[at / 2] = static_cast<uint8_t>(bytes[at / 2] | (nibble << (at % 2 == 0 ? 4 : 0)));
    ++at;
  }
  // The text writes the first three fields most significant digit first, so they are assembled by
  // shifts whatever the host's byte order; Data4 is a plain byte array and is copied as it stands.
  guid->Data1 = (ULONG(bytes[0]) << 24) | (ULONG(bytes[1]) << 16) | (ULONG(bytes[2]) << 8) | bytes[3];
  guid->Data2 = static_cast<USHORT>((bytes[4] << 8) | bytes[5]);
  guid->Data3 = static_cast<USHORT>((bytes[6] << 8) | bytes[7]);
  std::memcpy(guid->Data4, bytes + 8, 8);
  return true;
}

}  // namespace platform
