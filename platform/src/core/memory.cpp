// WDFMEMORY and WDFSTRING objects.
#include "core/memory.h"

#include <atomic>

#include "platform/faults.h"
#include "platform/pool.h"
#include "platform/system.h"

namespace platform::fx {
namespace {
std::atomic<Object*> g_driver{nullptr};
std::atomic<ULONG> g_driver_tag{0};

// Callers must test the status, not the pointer. A null result with STATUS_SUCCESS means that no
// parent was named and no driver is registered, so the new object becomes a root; a null result
// with STATUS_INVALID_HANDLE means the named parent was bad.
Object* ParentOrDriver(const WDF_OBJECT_ATTRIBUTES* attributes, const char* caller, NTSTATUS* status) {
  *status = STATUS_SUCCESS;
  if (attributes != nullptr && attributes->ParentObject != nullptr) {
    Object* parent = ObjectFromHandle(attributes->ParentObject, caller);
    if (parent == nullptr) *status = STATUS_INVALID_HANDLE;
    return parent;
  }
  return g_driver.load();
}
}  // namespace

void SetCurrentDriverObject(Object* driver, ULONG driver_pool_tag) {
  g_driver.store(driver);
  // Clearing the driver also resets the tag to 0, which sends DefaultMemoryTag back to the
  // framework's own tag.
  g_driver_tag.store(driver != nullptr ? driver_pool_tag : 0);
}

Object* CurrentDriverObject() {
  return g_driver.load();
}

ULONG DefaultMemoryTag() {
  ULONG tag = g_driver_tag.load();
  return tag != 0 ? tag : kFrameworkDefaultTag;
}

Memory::Memory(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, void* buffer, size_t size, bool owned)
    : Object(ObjectType::kMemory, parent, attributes), buffer_(buffer), size_(size), owned_(owned) {}

Memory::~Memory() {
  // This runs when the last reference goes, not at WdfObjectDelete, so a memory object that is
  // still referenced keeps its pool block. A wrapped buffer is left to its caller.
  if (owned_) System::Current().pool().Free(buffer_, 0, "WdfMemory (object deletion)");
}

String::String(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, std::u16string_view value)
    : Object(ObjectType::kString, parent, attributes), value_(value) {}

void String::Assign(std::u16string_view value) {
  value_.assign(value);
}

// Lengths are in bytes. The text "abc" gives Length 6 and MaximumLength 8, the extra two being the
// terminator that std::u16string keeps after its data. Empty text gives a null buffer and two
// zeros.
void String::Get(PUNICODE_STRING out) {
  out->Buffer = value_.empty() ? nullptr : value_.data();
  out->Length = static_cast<USHORT>(value_.size() * sizeof(WCHAR));
  out->MaximumLength = static_cast<USHORT>(value_.empty() ? 0 : out->Length + sizeof(WCHAR));
}

// Returns a copy, so unlike the result of Get it survives a later Assign.
std::u16string String::value() const {
  return value_;
}

Memory* MemoryFromHandle(WDFMEMORY memory, const char* caller) {
  return FromHandle<Memory>(memory, ObjectType::kMemory, caller);
}

String* StringFromHandle(WDFSTRING string, const char* caller) {
  return FromHandle<String>(string, ObjectType::kString, caller);
}

}  // namespace platform::fx

using platform::fx::Memory;
using platform::fx::Object;
using platform::fx::String;

NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE pool_type, ULONG pool_tag,
                         size_t buffer_size, WDFMEMORY* memory, PVOID* buffer) {
  // The outputs are cleared before any check, so a failed call leaves null in them and not an old
  // value.
  if (memory != nullptr) *memory = nullptr;
  if (buffer != nullptr) *buffer = nullptr;
  if (memory == nullptr || buffer_size == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  // The parent is resolved ahead of the fault point and the allocation, so a bad parent handle
  // returns with nothing to undo.
  Object* parent = platform::fx::ParentOrDriver(attributes, "WdfMemoryCreate", &status);
  if (!NT_SUCCESS(status)) return status;
  VP_INJECTABLE(kMemoryCreate);
  ULONG tag = pool_tag != 0 ? pool_tag : platform::fx::DefaultMemoryTag();
  // The block comes before the object, so a failed allocation leaves no half-made object in the
  // parent's list.
  void* block = platform::System::Current().pool().Allocate(pool_type, buffer_size, tag);
  if (block == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // From here the Memory object owns the block and frees it in its destructor.
  auto* m = new Memory(parent, attributes, block, buffer_size, true);
  *memory = m->handle();
  if (buffer != nullptr) *buffer = block;
  return STATUS_SUCCESS;
}

// The buffer is wrapped, not copied or owned: the caller must keep it valid for as long as the
// memory object is used.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t buffer_size,
                                     WDFMEMORY* memory) {
  if (memory != nullptr) *memory = nullptr;
  if (memory == nullptr || buffer == nullptr || buffer_size == 0) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  Object* parent = platform::fx::ParentOrDriver(attributes, "WdfMemoryCreatePreallocated", &status);
  if (!NT_SUCCESS(status)) return status;
  // Uses the same fault kind as WdfMemoryCreate, so the two share one fault point kind.
  VP_INJECTABLE(kMemoryCreate);
  *memory = (new Memory(parent, attributes, buffer, buffer_size, false))->handle();
  return STATUS_SUCCESS;
}

PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* buffer_size) {
  Memory* m = platform::fx::MemoryFromHandle(memory, "WdfMemoryGetBuffer");
  if (m == nullptr) {
    if (buffer_size != nullptr) *buffer_size = 0;
    return nullptr;
  }
  if (buffer_size != nullptr) *buffer_size = m->size();
  return m->buffer();
}

namespace {
// Subtracting avoids the wraparound that offset + count could have. For size 16 and offset 12, a
// count of 4 fits and 5 does not; offset 16 passes only with count 0. The first test keeps size -
// offset from going below zero.
bool InBounds(size_t offset, size_t count, size_t size) {
  return offset <= size && count <= size - offset;
}
}  // namespace

NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t source_offset, PVOID buffer, size_t count) {
  Memory* m = platform::fx::MemoryFromHandle(source, "WdfMemoryCopyToBuffer");
  if (m == nullptr) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (!InBounds(source_offset, count, m->size())) return STATUS_BUFFER_TOO_SMALL;
  // The bounds check covers only the memory object, so the caller vouches for count bytes at
  // buffer. With memmove the two ranges may overlap, as when buffer points into the same block.
  std::memmove(buffer, static_cast<char*>(m->buffer()) + source_offset, count);
  return STATUS_SUCCESS;
}

NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t destination_offset, PVOID buffer,
                                 size_t count) {
  Memory* m = platform::fx::MemoryFromHandle(destination, "WdfMemoryCopyFromBuffer");
  if (m == nullptr) return STATUS_INVALID_HANDLE;
  if (buffer == nullptr) return STATUS_INVALID_PARAMETER;
  if (!InBounds(destination_offset, count, m->size())) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(static_cast<char*>(m->buffer()) + destination_offset, buffer, count);
  return STATUS_SUCCESS;
}

NTSTATUS WdfStringCreate(PCUNICODE_STRING initial, PWDF_OBJECT_ATTRIBUTES attributes, WDFSTRING* string) {
  if (string != nullptr) *string = nullptr;
  if (string == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status;
  Object* parent = platform::fx::ParentOrDriver(attributes, "WdfStringCreate", &status);
  if (!NT_SUCCESS(status)) return status;
  VP_INJECTABLE(kStringCreate);
  // A null initial string, or one with a null buffer, creates an empty string object. Length is in
  // bytes and excludes any terminator, so a Length of 6 yields three characters.
  std::u16string_view value;
  if (initial != nullptr && initial->Buffer != nullptr)
    value = std::u16string_view(initial->Buffer, initial->Length / sizeof(WCHAR));
  *string = (new String(parent, attributes, value))->handle();
  return STATUS_SUCCESS;
}

VOID WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicode_string) {
  String* s = platform::fx::StringFromHandle(string, "WdfStringGetUnicodeString");
  // A bad handle yields an empty string, since this function has no status to return.
  if (s == nullptr) {
    *unicode_string = UNICODE_STRING{0, 0, nullptr};
    return;
  }
  s->Get(unicode_string);
}
