// Framework WMI providers and instances, and the management queries that reach them.
#include "platform/wmi.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "fx/fx.h"
#include "platform/faults.h"
#include "platform/pool.h"
#include "platform/verifier.h"

namespace platform::fx {
namespace {

class WmiProvider : public Object {
 public:
  WmiProvider(Device* device, const WDF_WMI_PROVIDER_CONFIG& config)
      : Object(ObjectType::kWmiProvider, device, nullptr), device_(device), config_(config) {}
  Device* device_;
  WDF_WMI_PROVIDER_CONFIG config_;
};

class WmiInstance : public Object {
 public:
  WmiInstance(WmiProvider* provider, const WDF_OBJECT_ATTRIBUTES* attributes,
              const WDF_WMI_INSTANCE_CONFIG& config)
      : Object(ObjectType::kWmiInstance, provider, attributes), provider_(provider), config_(config) {
    if (attributes != nullptr && attributes->ContextTypeInfo != nullptr) {
      context_type_ = attributes->ContextTypeInfo;
      context_size_ = attributes->ContextSizeOverride != 0 ? attributes->ContextSizeOverride
                                                           : attributes->ContextTypeInfo->ContextSize;
    }
  }
  WDFWMIINSTANCE handle() { return handle_as<WDFWMIINSTANCE>(); }

  WmiProvider* provider_;
  WDF_WMI_INSTANCE_CONFIG config_;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO context_type_ = nullptr;
  size_t context_size_ = 0;

 protected:
  void OnDelete() override;
};

struct Registry {
  std::mutex mutex;
  std::vector<WmiInstance*> instances;  // registered, in order
};

Registry& Reg() {
  static Registry r;
  return r;
}

void WmiInstance::OnDelete() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.mutex);
  r.instances.erase(std::remove(r.instances.begin(), r.instances.end(), this), r.instances.end());
}

// The instance, referenced; null when absent (status set).
WmiInstance* Find(const GUID& guid, ULONG index, NTSTATUS* status) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.mutex);
  ULONG n = 0;
  bool any = false;
  for (WmiInstance* i : r.instances) {
    if (!(i->provider_->config_.Guid == guid)) continue;
    any = true;
    if (n++ == index) {
      i->Reference();
      *status = STATUS_SUCCESS;
      return i;
    }
  }
  *status = any ? STATUS_WMI_INSTANCE_NOT_FOUND : STATUS_WMI_GUID_NOT_FOUND;
  return nullptr;
}

}  // namespace
}  // namespace platform::fx

using platform::fx::Device;
using platform::fx::ObjectType;
using platform::fx::WmiInstance;
using platform::fx::WmiProvider;

NTSTATUS WdfWmiInstanceCreate(WDFDEVICE device, PWDF_WMI_INSTANCE_CONFIG instance_config,
                              PWDF_OBJECT_ATTRIBUTES instance_attributes, WDFWMIINSTANCE* instance) {
  if (instance != nullptr) *instance = nullptr;
  Device* d = platform::fx::DeviceFromHandle(device, "WdfWmiInstanceCreate");
  if (d == nullptr || instance_config == nullptr) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kWmiInstanceCreate);
  if (instance_config->Register) VP_INJECTABLE(kWmiRegister);
  WmiProvider* provider = nullptr;
  if (instance_config->Provider != nullptr) {
    provider = platform::fx::FromHandle<WmiProvider>(instance_config->Provider, ObjectType::kWmiProvider,
                                                     "WdfWmiInstanceCreate");
    if (provider == nullptr) return STATUS_INVALID_PARAMETER;
  } else {
    if (instance_config->ProviderConfig == nullptr) return STATUS_INVALID_PARAMETER;
    {
      auto& r = platform::fx::Reg();
      std::lock_guard<std::mutex> guard(r.mutex);
      for (WmiInstance* i : r.instances)
        if (i->provider_->device_ == d && i->provider_->config_.Guid == instance_config->ProviderConfig->Guid)
          return STATUS_OBJECT_NAME_COLLISION;
    }
    provider = new WmiProvider(d, *instance_config->ProviderConfig);
  }
  auto* i = new WmiInstance(provider, instance_attributes, *instance_config);
  if (instance_config->Register) {
    auto& r = platform::fx::Reg();
    std::lock_guard<std::mutex> guard(r.mutex);
    r.instances.push_back(i);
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

std::vector<GUID> WmiRegisteredGuids() {
  auto& r = fx::Reg();
  std::lock_guard<std::mutex> guard(r.mutex);
  std::vector<GUID> out;
  for (auto* i : r.instances) {
    const GUID& g = i->provider_->config_.Guid;
    if (std::find(out.begin(), out.end(), g) == out.end()) out.push_back(g);
  }
  return out;
}

size_t WmiInstanceCount(const GUID& guid) {
  auto& r = fx::Reg();
  std::lock_guard<std::mutex> guard(r.mutex);
  return static_cast<size_t>(std::count_if(r.instances.begin(), r.instances.end(), [&](WmiInstance* i) {
    return i->provider_->config_.Guid == guid;
  }));
}

WmiResult WmiQueryBlock(const GUID& guid, ULONG instance_index, ULONG buffer_size) {
  WmiResult result;
  WmiInstance* i = fx::Find(guid, instance_index, &result.status);
  if (i == nullptr) return result;
  ScopedPoolAttribution pool(static_cast<fx::Object*>(i->provider_->device_));
  const ULONG minimum = i->provider_->config_.MinInstanceBufferSize;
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
      result.data.assign(static_cast<uint8_t*>(ctx), static_cast<uint8_t*>(ctx) + needed);
      result.size = needed;
    }
  } else if (i->config_.EvtWmiInstanceQueryInstance == nullptr) {
    result.status = STATUS_INVALID_DEVICE_REQUEST;
  } else {
    std::vector<uint8_t> buffer(buffer_size, 0);
    ULONG used = 0;
    result.status = i->config_.EvtWmiInstanceQueryInstance(i->handle(), buffer_size,
                                                           buffer_size > 0 ? buffer.data() : nullptr, &used);
    result.size = used;
    if (NT_SUCCESS(result.status)) {
      if (used > buffer_size) {
        VerifierFail("wmi-query-overrun", "the query callback of a WMI instance reported " +
                                              std::to_string(used) + " bytes used in a " +
                                              std::to_string(buffer_size) + "-byte buffer");
        used = buffer_size;
        result.size = used;
      }
      buffer.resize(used);
      result.data = std::move(buffer);
    }
  }
  i->Dereference();
  return result;
}

NTSTATUS WmiSetBlock(const GUID& guid, ULONG instance_index, std::span<const uint8_t> data) {
  NTSTATUS status;
  WmiInstance* i = fx::Find(guid, instance_index, &status);
  if (i == nullptr) return status;
  if (auto cb = i->config_.EvtWmiInstanceSetInstance; cb != nullptr) {
    std::vector<uint8_t> copy(data.begin(), data.end());
    status = cb(i->handle(), static_cast<ULONG>(copy.size()), copy.empty() ? nullptr : copy.data());
  } else {
    status = STATUS_WMI_READ_ONLY;
  }
  i->Dereference();
  return status;
}

NTSTATUS WmiSetItem(const GUID& guid, ULONG instance_index, ULONG item_id, std::span<const uint8_t> data) {
  NTSTATUS status;
  WmiInstance* i = fx::Find(guid, instance_index, &status);
  if (i == nullptr) return status;
  if (auto cb = i->config_.EvtWmiInstanceSetItem; cb != nullptr) {
    std::vector<uint8_t> copy(data.begin(), data.end());
    status = cb(i->handle(), item_id, static_cast<ULONG>(copy.size()), copy.empty() ? nullptr : copy.data());
  } else {
    status = STATUS_WMI_READ_ONLY;
  }
  i->Dereference();
  return status;
}

WmiResult WmiExecuteMethod(const GUID& guid, ULONG instance_index, ULONG method_id,
                           std::span<const uint8_t> input, ULONG output_size) {
  WmiResult result;
  WmiInstance* i = fx::Find(guid, instance_index, &result.status);
  if (i == nullptr) return result;
  if (auto cb = i->config_.EvtWmiInstanceExecuteMethod; cb != nullptr) {
    std::vector<uint8_t> buffer(std::max<size_t>(input.size(), output_size), 0);
    std::copy(input.begin(), input.end(), buffer.begin());
    ULONG used = 0;
    result.status = cb(i->handle(), method_id, static_cast<ULONG>(input.size()), output_size,
                       buffer.empty() ? nullptr : buffer.data(), &used);
    result.size = used;
    if (NT_SUCCESS(result.status)) {
      buffer.resize(std::min<size_t>(used, output_size));
      result.data = std::move(buffer);
    }
  } else {
    result.status = STATUS_INVALID_DEVICE_REQUEST;
  }
  i->Dereference();
  return result;
}

}  // namespace platform
