// The driver's view of the registry: RtlQueryRegistryValues and friends, ZwOpenKey/ZwClose and
// WDFKEY objects.
#include <mutex>
#include <set>

#include "core/object.h"
#include "platform/faults.h"
#include "platform/pool.h"
#include "platform/registry.h"
#include "kernel/registry_key.h"
#include "platform/system.h"

namespace platform {
namespace {

// Translates driver registry calls into operations on the current System's Registry. The Rtl calls
// resolve a relative_to/path pair to an absolute path, and a query sends its table entries through
// Deliver to either StoreDirect or the driver's routine. ZwOpenKey hands out pointers recorded in
// g_handles, which FromHandle checks before use, while WDFKEY objects carry a path and an access
// mask. Both kinds of handle hold a path and not a key, so the key is looked up afresh on use and
// may have been deleted meanwhile. The Wdf query and assign calls check the mask before they touch
// the registry.
constexpr NTSTATUS kStatusObjectTypeMismatch = static_cast<NTSTATUS>(0xC0000024L);

Registry& Reg() {
  return System::Current().registry();
}

// ---- ZwOpenKey handles ----
struct ZwKey {
  // Absolute path, checked with Canonical by ZwOpenKey before it is stored, so it is not empty.
  std::u16string path;
  ACCESS_MASK access;
};
// Guards membership of g_handles, not the ZwKey objects it points to.
std::mutex g_handles_mutex;
// The open handles. Membership is what makes a HANDLE valid; ZwOpenKey inserts and ZwClose erases.
std::set<ZwKey*> g_handles;

// Compares the pointer value against the set without dereferencing it, so a foreign or null handle
// gives nullptr.
ZwKey* FromHandle(HANDLE h) {
  std::lock_guard<std::mutex> guard(g_handles_mutex);
  auto* k = static_cast<ZwKey*>(h);
  return g_handles.count(k) != 0 ? k : nullptr;
}

std::u16string WideToU16(PCWSTR s) {
  // A null name becomes the empty name, so a null value_name addresses the value stored under the
  // empty string.
  return s != nullptr ? std::u16string(s) : std::u16string();
}

// The absolute path an RTL_REGISTRY_* relative_to/path pair names; empty when unsupported.
std::u16string ResolvePath(ULONG relative_to, PCWSTR path) {
  if ((relative_to & RTL_REGISTRY_HANDLE) != 0) {
    // With the handle flag, the path argument is itself a ZwOpenKey handle and not text. An
    // unknown handle gives an empty path, which callers reject.
    ZwKey* k = FromHandle(const_cast<PWSTR>(path));
    return k != nullptr ? k->path : std::u16string();
  }
  return Registry::ResolveRelative(relative_to, WideToU16(path));
}

bool IsStringType(ULONG type) {
  return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Bytes of a default's data when DefaultLength is 0 (strings: up to and with the terminator).
ULONG DefaultBytes(ULONG type, const void* data, ULONG length) {
  // An explicit length wins, even for strings, and null data without a length counts as 0 bytes.
  if (length != 0 || data == nullptr) return length;
  const char16_t* s = static_cast<const char16_t*>(data);
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    size_t n = 0;
    while (s[n] != 0) ++n;
    // For u"ab", n stops at 2 and the result is 6 bytes.
    return static_cast<ULONG>((n + 1) * sizeof(WCHAR));
  }
  if (type == REG_MULTI_SZ) {
    size_t n = 0;
    while (s[n] != 0 || s[n + 1] != 0) ++n;
    // For a, null, b, null, null, n stops at 3, the first of the two nulls, so the result is 5
    // units or 10 bytes. An empty list must still supply two nulls and gives 4.
    return static_cast<ULONG>((n + 2) * sizeof(WCHAR));
  }
  // Other types have no terminator to measure by, so the length stays 0.
  return length;
}

// Stores a value into a DIRECT entry's EntryContext.
NTSTATUS StoreDirect(void* entry_context, ULONG type, const uint8_t* data, ULONG length) {
  if (entry_context == nullptr) return STATUS_INVALID_PARAMETER;
  // For strings, EntryContext is a UNICODE_STRING that the caller has initialised: its Buffer
  // decides between allocating and filling.
  if (IsStringType(type)) {
    auto* us = static_cast<PUNICODE_STRING>(entry_context);
    // The text without its final terminator (REG_SZ: up to the first null).
    size_t chars = length / sizeof(WCHAR);
    const auto* wide = reinterpret_cast<const char16_t*>(data);
    size_t text = 0;
    if (type == REG_MULTI_SZ) {
      // Drops just the final null and keeps those between strings: 10 bytes holding a and b give 5
      // units, of which 4 count as text.
      text = chars > 0 ? chars - 1 : 0;
    } else {
      while (text < chars && wide[text] != 0) ++text;
    }
    size_t bytes = text * sizeof(WCHAR);
    // MaximumLength is 16 bits wide and must be able to hold the text plus a terminator.
    if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_BUFFER_TOO_SMALL;
    // A null Buffer asks for an allocation. The block then belongs to the driver, which can
    // release it with RtlFreeUnicodeString.
    if (us->Buffer == nullptr) {
      void* block = ExAllocatePoolWithTag(PagedPool, bytes + sizeof(WCHAR), kPlatformStringTag);
      if (block == nullptr) return STATUS_NO_MEMORY;
      us->Buffer = static_cast<PWCH>(block);
      us->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
    } else if (bytes > us->MaximumLength) {
      // A caller's buffer has to hold the text but not the terminator. On failure the string is
      // left as it was.
      return STATUS_BUFFER_TOO_SMALL;
    }
    // Empty data may come with a null pointer, which must not reach memcpy.
    if (bytes > 0) std::memcpy(us->Buffer, data, bytes);
    us->Length = static_cast<USHORT>(bytes);
    // Text of 8 bytes in an 8-byte buffer stays unterminated, so readers must go by Length.
    if (bytes + sizeof(WCHAR) <= us->MaximumLength) us->Buffer[text] = 0;
    return STATUS_SUCCESS;
  }
  if (length <= sizeof(ULONG)) {
    // Clears the whole ULONG first, so a one-byte value leaves no old bytes behind and an empty
    // value reads as 0.
    std::memset(entry_context, 0, sizeof(ULONG));
    if (length > 0) std::memcpy(entry_context, data, length);
    return STATUS_SUCCESS;
  }
  // Larger non-string data: the buffer starts with its size as a LONG.  Negative: data only;
  // positive: length, type, then the data.
  LONG size;
  // Has to be read before the copies below, which overwrite it.
  std::memcpy(&size, entry_context, sizeof(size));
  if (size < 0) {
    // A size of -16 accepts up to 16 bytes. Widening to 64 bits lets even the smallest LONG be
    // negated without overflow.
    if (static_cast<ULONG>(-static_cast<int64_t>(size)) < length) return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(entry_context, data, length);
    return STATUS_SUCCESS;
  }
  // The 8 bytes of header count against the size: 12 bytes of data need at least 20. A size of 0
  // ends up here and is refused.
  if (static_cast<ULONG>(size) < length + 2 * sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
  ULONG header[2] = {length, type};
  std::memcpy(entry_context, header, sizeof(header));
  std::memcpy(static_cast<char*>(entry_context) + sizeof(header), data, length);
  return STATUS_SUCCESS;
}

// Hands one value to an entry: DIRECT storage or the query routine.
NTSTATUS Deliver(const RTL_QUERY_REGISTRY_TABLE& entry, ULONG type, const uint8_t* data, ULONG length,
                 PVOID context) {
  if ((entry.Flags & RTL_QUERY_REGISTRY_DIRECT) != 0) {
    // A DIRECT entry's default says what EntryContext points to: a string entry must not receive
    // non-string data and the other way round, or the caller's variable would be overwritten with
    // data of another shape.
    if (entry.DefaultType != REG_NONE && IsStringType(entry.DefaultType) != IsStringType(type))
      return kStatusObjectTypeMismatch;
    return StoreDirect(entry.EntryContext, type, data, length);
  }
  if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
  // NOEXPAND hands the whole multi-string block to the routine in one call instead.
  if (type == REG_MULTI_SZ && (entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND) == 0) {
    // One call per string.
    const auto* wide = reinterpret_cast<const char16_t*>(data);
    size_t chars = length / sizeof(WCHAR), i = 0;
    // Stops at the empty string that closes the list, or at the end of the data when that is
    // missing. An empty list makes no call and succeeds.
    while (i < chars && wide[i] != 0) {
      size_t start = i;
      while (i < chars && wide[i] != 0) ++i;
      std::u16string one(wide + start, i - start);
      // The slice leaves its terminator behind, so one is added and counted: for a and b the
      // routine gets two REG_SZ strings of 4 bytes each.
      one.push_back(0);
      NTSTATUS s =
          entry.QueryRoutine(entry.Name, REG_SZ, one.data(), static_cast<ULONG>(one.size() * sizeof(WCHAR)),
                             context, entry.EntryContext);
      // A failure from the routine stops the remaining strings and becomes the result of the
      // query.
      if (!NT_SUCCESS(s)) return s;
      // Steps over the null that ended this string.
      ++i;
    }
    return STATUS_SUCCESS;
  }
  return entry.QueryRoutine(entry.Name, type, const_cast<uint8_t*>(data), length, context,
                            entry.EntryContext);
}

// The type passed on is the entry's own, so the shape check in Deliver cannot reject a default.
NTSTATUS DeliverDefault(const RTL_QUERY_REGISTRY_TABLE& entry, PVOID context) {
  ULONG bytes = DefaultBytes(entry.DefaultType, entry.DefaultData, entry.DefaultLength);
  return Deliver(entry, entry.DefaultType, static_cast<const uint8_t*>(entry.DefaultData), bytes, context);
}

// Tables carry no count, so this entry is what stops the walk. A nameless entry without a routine
// still counts when it selects a subkey or the top key.
bool EndOfTable(const RTL_QUERY_REGISTRY_TABLE& e) {
  return e.QueryRoutine == nullptr && e.Name == nullptr &&
         (e.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) == 0;
}

// One matching right is enough.
bool MayQuery(ACCESS_MASK access) {
  return (access & (KEY_QUERY_VALUE | GENERIC_READ | GENERIC_ALL | READ_CONTROL)) != 0;
}
bool MaySet(ACCESS_MASK access) {
  return (access & (KEY_SET_VALUE | GENERIC_WRITE | GENERIC_ALL)) != 0;
}

}  // namespace

// ---- WDFKEY objects ----
namespace fx {
// Framework object behind a WDFKEY. Path and mask are fixed at construction, and kKey is the type
// that the FromHandle calls ask for.
class RegistryKey : public Object {
 public:
  RegistryKey(Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes, std::u16string path,
              ACCESS_MASK access)
      : Object(ObjectType::kKey, parent, attributes), path_(std::move(path)), access_(access) {}
  const std::u16string& path() const { return path_; }
  ACCESS_MASK access() const { return access_; }

 private:
  std::u16string path_;
  ACCESS_MASK access_;
};
}  // namespace fx

NTSTATUS OpenRegistryKeyObject(std::u16string_view path, ACCESS_MASK access, fx::Object* parent,
                               const WDF_OBJECT_ATTRIBUTES* attributes, bool create, WDFKEY* key) {
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  *key = nullptr;
  if (Registry::Canonical(path).empty()) return STATUS_OBJECT_NAME_INVALID;
  // A parent named in the attributes replaces the parent argument.
  if (attributes != nullptr && attributes->ParentObject != nullptr) {
    parent = fx::ObjectFromHandle(attributes->ParentObject, "WdfDeviceOpenRegistryKey");
    if (parent == nullptr) return STATUS_INVALID_HANDLE;
  }
  // Comes after the argument checks, so a bad argument keeps its own status, and before the
  // registry is touched.
  VP_INJECTABLE(kRegistryKeyOpen);
  Registry& registry = Reg();
  // The result of CreateKey can be ignored because Canonical has already accepted this path.
  if (create)
    registry.CreateKey(path);
  else if (!registry.KeyExists(path))
    return STATUS_OBJECT_NAME_NOT_FOUND;
  *key = (new fx::RegistryKey(parent, attributes, std::u16string(path), access))->handle_as<WDFKEY>();
  return STATUS_SUCCESS;
}

std::u16string RegistryKeyObjectPath(WDFKEY key) {
  auto* k = fx::FromHandle<fx::RegistryKey>(key, fx::ObjectType::kKey, "RegistryKeyObjectPath");
  return k != nullptr ? k->path() : std::u16string();
}

}  // namespace platform

using platform::Reg;
using platform::RegistryValue;
using platform::fx::FromHandle;
using platform::fx::ObjectType;
using platform::fx::RegistryKey;

// Walks the table in order with current as the key that lookups use. The first failure ends the
// walk, and entries already delivered stay delivered.
NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                PVOID context, PVOID) {
  if (query_table == nullptr) return STATUS_INVALID_PARAMETER;
  const std::u16string base = platform::ResolvePath(relative_to, path);
  if (base.empty()) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kRegistryKeyOpen);
  platform::Registry& registry = Reg();
  if (!registry.KeyExists(base)) {
    // With the optional flag, a missing key still delivers the defaults of named value entries;
    // the other entries are skipped.
    if ((relative_to & RTL_REGISTRY_OPTIONAL) == 0) return STATUS_OBJECT_NAME_NOT_FOUND;
    for (PRTL_QUERY_REGISTRY_TABLE e = query_table; !platform::EndOfTable(*e); ++e) {
      if (e->Name == nullptr || e->DefaultType == REG_NONE) continue;
      if ((e->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_NOVALUE)) !=
          0)
        continue;
      NTSTATUS s = platform::DeliverDefault(*e, context);
      if (!NT_SUCCESS(s)) return s;
    }
    return STATUS_SUCCESS;
  }
  std::u16string current = base;
  for (PRTL_QUERY_REGISTRY_TABLE e = query_table; !platform::EndOfTable(*e); ++e) {
    // This has no continue, so a TOPKEY entry can also query a value of the base key.
    if ((e->Flags & RTL_QUERY_REGISTRY_TOPKEY) != 0) current = base;
    if ((e->Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
      // Built from base and not from current: SUBKEY B followed by SUBKEY C selects base\C, not
      // base\B\C.
      current = base + u"\\" + platform::WideToU16(e->Name);
      // A missing subkey that is not required is no error. Later lookups under it find nothing and
      // fall back to their defaults.
      if (!registry.KeyExists(current) && (e->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0)
        return STATUS_OBJECT_NAME_NOT_FOUND;
      // Without a routine, the entry just moves current for the entries after it.
      if (e->QueryRoutine == nullptr) continue;
    }
    // The routine is called once with REG_NONE and no data, whether or not a value exists.
    if ((e->Flags & RTL_QUERY_REGISTRY_NOVALUE) != 0) {
      if (e->QueryRoutine == nullptr) continue;
      NTSTATUS s = e->QueryRoutine(e->Name, REG_NONE, nullptr, 0, context, e->EntryContext);
      if (!NT_SUCCESS(s)) return s;
      continue;
    }
    // On a SUBKEY entry, Name was the subkey's name and not a value's, so the values are
    // enumerated.
    if (e->Name == nullptr || (e->Flags & RTL_QUERY_REGISTRY_SUBKEY) != 0) {
      // Every value of the key, to the query routine.
      if (e->QueryRoutine == nullptr) continue;
      // ValueNames returns a snapshot taken under the lock and released before the routine runs.
      // The routine may therefore change the registry, and a value gone by its turn is skipped.
      for (const std::u16string& name : registry.ValueNames(current)) {
        auto v = registry.GetValue(current, name);
        if (!v) continue;
        std::u16string n = name;
        // Works on a copy of the entry so that the driver's table keeps its own Name. The
        // substituted name lives just for this iteration.
        RTL_QUERY_REGISTRY_TABLE one = *e;
        one.Name = n.data();
        NTSTATUS s =
            platform::Deliver(one, v->type, v->data.data(), static_cast<ULONG>(v->data.size()), context);
        if (!NT_SUCCESS(s)) return s;
      }
      continue;
    }
    std::u16string name = platform::WideToU16(e->Name);
    auto value = registry.GetValue(current, name);
    NTSTATUS s;
    // The order matters: stored data first, then a default, then REQUIRED. A required entry with a
    // default type therefore receives its default and does not fail.
    if (value) {
      s = platform::Deliver(*e, value->type, value->data.data(), static_cast<ULONG>(value->data.size()),
                            context);
    } else if (e->DefaultType != REG_NONE) {
      s = platform::DeliverDefault(*e, context);
    } else if ((e->Flags & RTL_QUERY_REGISTRY_REQUIRED) != 0) {
      return STATUS_OBJECT_NAME_NOT_FOUND;
    } else {
      continue;
    }
    if (!NT_SUCCESS(s)) return s;
    // Deletes after successful delivery, so a routine that fails keeps the value. A delivered
    // default has nothing to delete.
    if (value && (e->Flags & RTL_QUERY_REGISTRY_DELETE) != 0) registry.DeleteValue(current, name);
  }
  return STATUS_SUCCESS;
}

NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length) {
  const std::u16string key = platform::ResolvePath(relative_to, path);
  if (key.empty()) return STATUS_INVALID_PARAMETER;
  // Null data with length 0 is accepted and stores an empty value.
  if (value_data == nullptr && value_length != 0) return STATUS_INVALID_PARAMETER;
  VP_INJECTABLE(kRegistryValueWrite);
  RegistryValue v;
  v.type = value_type;
  const auto* bytes = static_cast<const uint8_t*>(value_data);
  if (value_length != 0) v.data.assign(bytes, bytes + value_length);
  // Passing true creates the key and missing ancestors, unlike the WdfRegistryAssign calls. The
  // bytes go in as given, with no terminator added to strings.
  return Reg().SetValue(key, platform::WideToU16(value_name), std::move(v), true);
}

NTSTATUS RtlDeleteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name) {
  const std::u16string key = platform::ResolvePath(relative_to, path);
  if (key.empty()) return STATUS_INVALID_PARAMETER;
  return Reg().DeleteValue(key, platform::WideToU16(value_name));
}

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes) {
  if (key_handle == nullptr || object_attributes == nullptr) return STATUS_INVALID_PARAMETER;
  *key_handle = nullptr;
  std::u16string name = platform::ToU16(object_attributes->ObjectName);
  std::u16string path;
  if (object_attributes->RootDirectory != nullptr) {
    platform::ZwKey* root = platform::FromHandle(object_attributes->RootDirectory);
    if (root == nullptr) return STATUS_INVALID_HANDLE;
    // An empty name with a root opens a second, independent handle on the root's key.
    path = name.empty() ? root->path : root->path + u"\\" + name;
  } else {
    if (name.empty()) return STATUS_OBJECT_NAME_INVALID;
    path = name;
  }
  if (platform::Registry::Canonical(path).empty()) return STATUS_OBJECT_NAME_INVALID;
  VP_INJECTABLE(kRegistryKeyOpen);
  if (!Reg().KeyExists(path)) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Owned by the handle until ZwClose deletes it.
  auto* k = new platform::ZwKey{path, desired_access};
  {
    std::lock_guard<std::mutex> guard(platform::g_handles_mutex);
    // Must happen before the caller gets the handle, or FromHandle would not recognise it.
    platform::g_handles.insert(k);
  }
  *key_handle = k;
  return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE handle) {
  platform::ZwKey* k = platform::FromHandle(handle);
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  {
    std::lock_guard<std::mutex> guard(platform::g_handles_mutex);
    // Leaves the set before the memory is freed, so a freed address is not still listed as open.
    platform::g_handles.erase(k);
  }
  delete k;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING value_name, PULONG value) {
  RegistryKey* k = FromHandle<RegistryKey>(key, ObjectType::kKey, "WdfRegistryQueryULong");
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  if (value_name == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  // Checked before the lookup, so a handle without the right gets the same answer whether or not
  // the value exists.
  if (!platform::MayQuery(k->access())) return STATUS_ACCESS_DENIED;
  auto v = Reg().GetValue(k->path(), platform::ToU16(value_name));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto dword = v->AsDword();
  // Also the result for a REG_DWORD with fewer than 4 bytes; the caller's variable is left
  // unchanged.
  if (!dword) return platform::kStatusObjectTypeMismatch;
  *value = *dword;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY key, PCUNICODE_STRING value_name, PUSHORT value_byte_length,
                                       PUNICODE_STRING value) {
  RegistryKey* k = FromHandle<RegistryKey>(key, ObjectType::kKey, "WdfRegistryQueryUnicodeString");
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  if (value_name == nullptr) return STATUS_INVALID_PARAMETER;
  if (!platform::MayQuery(k->access())) return STATUS_ACCESS_DENIED;
  auto v = Reg().GetValue(k->path(), platform::ToU16(value_name));
  if (!v) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto text = v->AsString();
  if (!text) return platform::kStatusObjectTypeMismatch;
  size_t with_terminator = (text->size() + 1) * sizeof(WCHAR);
  // Written before the size checks so that a caller can pass a null value, learn the size from the
  // STATUS_BUFFER_OVERFLOW call and try again. For u"abc" it reports 8.
  if (value_byte_length != nullptr)
    *value_byte_length = static_cast<USHORT>(with_terminator > 0xFFFF ? 0xFFFF : with_terminator);
  if (value == nullptr) return STATUS_BUFFER_OVERFLOW;
  size_t bytes = text->size() * sizeof(WCHAR);
  // The terminator is not required: u"abc" fits a 6-byte buffer and is then left unterminated.
  if (bytes > value->MaximumLength || value->Buffer == nullptr) {
    value->Length = 0;
    return STATUS_BUFFER_OVERFLOW;
  }
  std::memcpy(value->Buffer, text->data(), bytes);
  value->Length = static_cast<USHORT>(bytes);
  if (bytes + sizeof(WCHAR) <= value->MaximumLength) value->Buffer[text->size()] = 0;
  return STATUS_SUCCESS;
}

NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING value_name, ULONG value) {
  RegistryKey* k = FromHandle<RegistryKey>(key, ObjectType::kKey, "WdfRegistryAssignULong");
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  if (value_name == nullptr) return STATUS_INVALID_PARAMETER;
  if (!platform::MaySet(k->access())) return STATUS_ACCESS_DENIED;
  VP_INJECTABLE(kRegistryValueWrite);
  // Passing false means that a key deleted since it was opened is reported as not found, not
  // created again.
  return Reg().SetValue(k->path(), platform::ToU16(value_name), RegistryValue::Dword(value), false);
}

NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY key, PCUNICODE_STRING value_name, PCUNICODE_STRING value) {
  RegistryKey* k = FromHandle<RegistryKey>(key, ObjectType::kKey, "WdfRegistryAssignUnicodeString");
  if (k == nullptr) return STATUS_INVALID_HANDLE;
  if (value_name == nullptr || value == nullptr) return STATUS_INVALID_PARAMETER;
  if (!platform::MaySet(k->access())) return STATUS_ACCESS_DENIED;
  VP_INJECTABLE(kRegistryValueWrite);
  // A value whose Buffer is null becomes an empty string, stored as just its terminator.
  return Reg().SetValue(k->path(), platform::ToU16(value_name), RegistryValue::String(platform::ToU16(value)),
                        false);
}

VOID WdfRegistryClose(WDFKEY key) {
  RegistryKey* k = FromHandle<RegistryKey>(key, ObjectType::kKey, "WdfRegistryClose");
  // Ends the framework object; the registry key and its values stay.
  if (k != nullptr) k->Delete();
}
