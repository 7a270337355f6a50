// The registry: a tree of keys holding typed values (REG_SZ, REG_MULTI_SZ, REG_DWORD, REG_BINARY,
// ...).  Key and value names compare without regard to case; paths are absolute with '\'
// separators, e.g. u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\vortcom".
//
// Tests and the PnP manager use the C++ API below; the driver reaches the same tree through
// RtlQueryRegistryValues, RtlWriteRegistryValue, RtlDeleteRegistryValue, ZwOpenKey and the WDFKEY
// operations.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/types.h"

namespace platform {

inline constexpr char16_t kRegistryMachine[] = u"\\Registry\\Machine";
inline constexpr char16_t kRegistryServices[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
inline constexpr char16_t kRegistryControl[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
inline constexpr char16_t kRegistryDeviceMap[] = u"\\Registry\\Machine\\HARDWARE\\DEVICEMAP";

struct RegistryValue {
  ULONG type = REG_NONE;
  std::vector<uint8_t> data;  // raw bytes; strings are UTF-16 with their terminator(s)

  // Interpretations; empty when the type does not fit.
  std::optional<std::u16string> AsString() const;                    // REG_SZ, REG_EXPAND_SZ
  std::optional<uint32_t> AsDword() const;                           // REG_DWORD
  std::optional<std::vector<std::u16string>> AsMultiString() const;  // REG_MULTI_SZ

  static RegistryValue String(std::u16string_view s, ULONG type = REG_SZ);
  static RegistryValue Dword(uint32_t v);
  static RegistryValue MultiString(const std::vector<std::u16string>& strings);
  static RegistryValue Binary(std::vector<uint8_t> bytes);
};

class Registry {
 public:
  Registry();

  // Creates the key and any missing keys above it.  False for a malformed path.
  bool CreateKey(std::u16string_view path);
  bool KeyExists(std::u16string_view path) const;
  // Deletes the key and everything below it; false when it did not exist.
  bool DeleteKey(std::u16string_view path);
  // Names of the direct subkeys and of the values of a key, in the spelling they were created with.
  std::vector<std::u16string> SubKeys(std::u16string_view path) const;
  std::vector<std::u16string> ValueNames(std::u16string_view path) const;

  // Sets a value, creating the key when `create_key` (otherwise a missing key fails).  Returns
  // STATUS_SUCCESS, STATUS_OBJECT_NAME_NOT_FOUND or STATUS_OBJECT_NAME_INVALID.
  NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, RegistryValue value,
                    bool create_key = true);
  std::optional<RegistryValue> GetValue(std::u16string_view path, std::u16string_view name) const;
  // STATUS_SUCCESS, or STATUS_OBJECT_NAME_NOT_FOUND for a missing key or value.
  NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name);

  // Conveniences.
  void SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value);
  void SetDword(std::u16string_view path, std::u16string_view name, uint32_t value);
  void SetMultiString(std::u16string_view path, std::u16string_view name,
                      const std::vector<std::u16string>& v);
  void SetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> value);
  std::optional<std::u16string> GetString(std::u16string_view path, std::u16string_view name) const;
  std::optional<uint32_t> GetDword(std::u16string_view path, std::u16string_view name) const;

  // The absolute path of a path given relative to one of the RTL_REGISTRY_* roots (the
  // RTL_REGISTRY_OPTIONAL bit ignored); empty for an unsupported root.  RTL_REGISTRY_ABSOLUTE
  // returns `path` unchanged.
  static std::u16string ResolveRelative(ULONG relative_to, std::u16string_view path);
  // Canonical form of a path: separators collapsed, no trailing separator, upper case.  Empty for
  // a path that does not start with "\Registry".
  static std::u16string Canonical(std::u16string_view path);

 private:
  struct Key {
    std::u16string name;                                                        // as created
    std::map<std::u16string, std::pair<std::u16string, RegistryValue>> values;  // upper name -> (name, value)
  };
  Key* FindKey(const std::u16string& canonical);
  const Key* FindKey(const std::u16string& canonical) const;
  Key* CreateKeyLocked(std::u16string_view path);

  mutable std::mutex mutex_;
  std::map<std::u16string, Key> keys_;  // canonical path -> key
};


}  // namespace platform
