// Framework memory and string objects, and the driver object that parents memory objects created
// without a parent.
#pragma once

#include <string>
#include <string_view>

#include "core/object.h"

namespace platform::fx {

// Default pool tag of memory objects when neither the call nor the driver names one ("VpFx").
inline constexpr ULONG kFrameworkDefaultTag = 0x78467056;

// The framework's driver object code registers the driver here at WdfDriverCreate (with its
// WDF_DRIVER_CONFIG::DriverPoolTag) and clears it (null) when the driver object goes.
void SetCurrentDriverObject(Object* driver, ULONG driver_pool_tag);
Object* CurrentDriverObject();
// The tag WdfMemoryCreate uses for tag 0: the driver's pool tag, or kFrameworkDefaultTag.
ULONG DefaultMemoryTag();

class Memory : public Object {
 public:
  // With `owned` the buffer is a pool block that goes with the object; otherwise it is a caller's
  // buffer that is only wrapped.
  Memory(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, void* buffer, size_t size, bool owned);
  ~Memory() override;
  void* buffer() const { return buffer_; }
  size_t size() const { return size_; }
  WDFMEMORY handle() { return handle_as<WDFMEMORY>(); }

 private:
  void* buffer_;
  size_t size_;
  bool owned_;
};

class String : public Object {
 public:
  String(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, std::u16string_view value);
  // Replaces the text; the UNICODE_STRING the driver got earlier keeps pointing at the object's
  // storage, so it is only valid until the next assignment (as in the framework).
  void Assign(std::u16string_view value);
  void Get(PUNICODE_STRING out);
  std::u16string value() const;
  WDFSTRING handle() { return handle_as<WDFSTRING>(); }

 private:
  std::u16string value_;
};

// Checked conversions (null, with a verifier report, for a bad handle).
Memory* MemoryFromHandle(WDFMEMORY memory, const char* caller);
String* StringFromHandle(WDFSTRING string, const char* caller);

}  // namespace platform::fx
