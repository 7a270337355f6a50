// The registry tree.
#include "platform/registry.h"
#include "kernel/registry_key.h"

#include <algorithm>

namespace platform {
namespace {

// Keeps the registry as one flat ordered map, keys_, from an upper-case path to a key holding its
// values. Calls that read or change keys normalise the caller's path with Canonical or
// CreateKeyLocked and hold mutex_ during the lookup. A path not rooted at REGISTRY normalises to
// an empty string, which matches no stored key. Value data lives as raw little-endian bytes, which
// the RegistryValue factories write and the As... readers decode. Upper-casing covers a to z, so
// other letters stay case-sensitive in key and value names.
char16_t Upper(char16_t c) {
  return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

std::u16string UpperCopy(std::u16string_view s) {
  std::u16string out(s);
  for (char16_t& c : out) c = Upper(c);
  return out;
}

// Splits a path into its components, dropping empty ones.
std::vector<std::u16string> Split(std::u16string_view path) {
  std::vector<std::u16string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find(u'\\', i);
    // The last component runs to the end of the path; i then becomes size + 1, which ends the
    // loop.
    if (j == std::u16string_view::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

}  // namespace

std::optional<std::u16string> RegistryValue::AsString() const {
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  std::u16string s;
  // Two bytes form one UTF-16 unit, low byte first; the i + 1 bound leaves a trailing odd byte
  // unread. Text without a terminator ends with the data.
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c == 0) break;
    s += c;
  }
  return s;
}

std::optional<uint32_t> RegistryValue::AsDword() const {
  if (type != REG_DWORD || data.size() < 4) return std::nullopt;
  // Bytes 78 56 34 12 read as 0x12345678. The top byte is widened first because 0x80 or more
  // shifted left by 24 does not fit in an int.
  return static_cast<uint32_t>(data[0] | (data[1] << 8) | (data[2] << 16) |
                               (static_cast<uint32_t>(data[3]) << 24));
}

std::optional<std::vector<std::u16string>> RegistryValue::AsMultiString() const {
  if (type != REG_MULTI_SZ) return std::nullopt;
  std::vector<std::u16string> out;
  std::u16string current;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    char16_t c = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (c != 0) {
      current += c;
      continue;
    }
    // An empty string marks the end of the list, so bytes after the double null are ignored.
    if (current.empty()) break;
    out.push_back(current);
    current.clear();
  }
  // Keeps a last string whose terminator is missing from the data.
  if (!current.empty()) out.push_back(current);
  return out;
}

namespace {
void AppendU16(std::vector<uint8_t>& out, std::u16string_view s) {
  for (char16_t c : s) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
}
}  // namespace

RegistryValue RegistryValue::String(std::u16string_view s, ULONG type) {
  RegistryValue v;
  v.type = type;
  AppendU16(v.data, s);
  // AppendU16 adds no terminator, so it is written here: u"A" is stored as 41 00 00 00.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegistryValue RegistryValue::Dword(uint32_t value) {
  RegistryValue v;
  v.type = REG_DWORD;
  for (int i = 0; i < 4; ++i) v.data.push_back(static_cast<uint8_t>(value >> (8 * i)));
  return v;
}

RegistryValue RegistryValue::MultiString(const std::vector<std::u16string>& strings) {
  RegistryValue v;
  v.type = REG_MULTI_SZ;
  for (const std::u16string& s : strings) {
    AppendU16(v.data, s);
    v.data.push_back(0);
    v.data.push_back(0);
  }
  // The extra null closes the list: A and B take 10 bytes, an empty list takes 2. AsMultiString
  // would take an empty element for this end.
  v.data.push_back(0);
  v.data.push_back(0);
  return v;
}

RegistryValue RegistryValue::Binary(std::vector<uint8_t> bytes) {
  RegistryValue v;
  v.type = REG_BINARY;
  v.data = std::move(bytes);
  return v;
}

Registry::Registry() {
  // CreateKey also adds the parents, so the roots ResolveRelative maps to exist from the start.
  CreateKey(kRegistryServices);
  CreateKey(kRegistryControl);
  CreateKey(kRegistryDeviceMap);
}

std::u16string Registry::Canonical(std::u16string_view path) {
  std::vector<std::u16string> parts = Split(path);
  if (parts.empty() || UpperCopy(parts[0]) != u"REGISTRY") return {};
  std::u16string out;
  for (const std::u16string& p : parts) {
    out += u'\\';
    out += UpperCopy(p);
  }
  return out;
}

std::u16string Registry::ResolveRelative(ULONG relative_to, std::u16string_view path) {
  // The optional flag concerns a missing key, not where the path starts, so it is masked off
  // before the switch.
  ULONG root = relative_to & ~static_cast<ULONG>(RTL_REGISTRY_OPTIONAL);
  auto join = [path](std::u16string_view base) {
    std::u16string out(base);
    if (!path.empty()) {
      // Adds a separator unless path brings its own; an empty path names the base key itself.
      if (path.front() != u'\\') out += u'\\';
      out += path;
    }
    return out;
  };
  switch (root) {
    case RTL_REGISTRY_ABSOLUTE:
      return std::u16string(path);
    case RTL_REGISTRY_SERVICES:
      return join(kRegistryServices);
    case RTL_REGISTRY_CONTROL:
      return join(kRegistryControl);
    case RTL_REGISTRY_DEVICEMAP:
      return join(kRegistryDeviceMap);
    default:
      // Other roots, the handle form included, give an empty path; ResolvePath deals with handles
      // before calling here.
      return {};
  }
}

// Expects mutex_ held and a canonical path. The pointer refers to the map's own entry, so it must
// not be used once the lock is released or the key deleted.
Registry::Key* Registry::FindKey(const std::u16string& canonical) {
  auto it = keys_.find(canonical);
  return it == keys_.end() ? nullptr : &it->second;
}

const Registry::Key* Registry::FindKey(const std::u16string& canonical) const {
  auto it = keys_.find(canonical);
  return it == keys_.end() ? nullptr : &it->second;
}

// Expects mutex_ held; the mutex is not recursive, so SetValue calls this and not CreateKey.
// Missing ancestors are added on the way down, and the last component's key is returned.
Registry::Key* Registry::CreateKeyLocked(std::u16string_view path) {
  std::vector<std::u16string> parts = Split(path);
  if (parts.empty() || UpperCopy(parts[0]) != u"REGISTRY") return nullptr;
  std::u16string canonical;
  Key* key = nullptr;
  for (const std::u16string& p : parts) {
    canonical += u'\\';
    canonical += UpperCopy(p);
    auto [it, inserted] = keys_.try_emplace(canonical);
    // An existing key keeps the spelling it was created with, which is the name SubKeys reports.
    if (inserted) it->second.name = p;
    key = &it->second;
  }
  return key;
}

bool Registry::CreateKey(std::u16string_view path) {
  std::lock_guard<std::mutex> guard(mutex_);
  return CreateKeyLocked(path) != nullptr;
}

bool Registry::KeyExists(std::u16string_view path) const {
  std::u16string c = Canonical(path);
  if (c.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  return FindKey(c) != nullptr;
}

bool Registry::DeleteKey(std::u16string_view path) {
  std::u16string c = Canonical(path);
  if (c.empty()) return false;
  std::lock_guard<std::mutex> guard(mutex_);
  auto it = keys_.find(c);
  if (it == keys_.end()) return false;
  // The trailing separator keeps siblings out: deleting \REGISTRY\A must leave \REGISTRY\AB.
  std::u16string prefix = c + u'\\';
  auto end = keys_.lower_bound(prefix);
  while (end != keys_.end() && end->first.compare(0, prefix.size(), prefix) == 0) ++end;
  // The key and its descendants are erased separately, since a sibling such as \REGISTRY\A B sorts
  // between \REGISTRY\A and \REGISTRY\A\.
  keys_.erase(it);
  keys_.erase(keys_.lower_bound(prefix), end);
  return true;
}

std::vector<std::u16string> Registry::SubKeys(std::u16string_view path) const {
  std::vector<std::u16string> out;
  std::u16string c = Canonical(path);
  if (c.empty()) return out;
  std::u16string prefix = c + u'\\';
  std::lock_guard<std::mutex> guard(mutex_);
  // Descendants sit together in the ordered map. One with a further separator after the prefix
  // lies deeper than a direct child and is skipped.
  for (auto it = keys_.lower_bound(prefix);
       it != keys_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
    if (it->first.find(u'\\', prefix.size()) == std::u16string::npos) out.push_back(it->second.name);
  return out;
}

std::vector<std::u16string> Registry::ValueNames(std::u16string_view path) const {
  std::vector<std::u16string> out;
  std::u16string c = Canonical(path);
  std::lock_guard<std::mutex> guard(mutex_);
  if (const Key* key = FindKey(c))
    for (const auto& [upper, entry] : key->values) out.push_back(entry.first);
  return out;
}

NTSTATUS Registry::SetValue(std::u16string_view path, std::u16string_view name, RegistryValue value,
                            bool create_key) {
  std::u16string c = Canonical(path);
  if (c.empty()) return STATUS_OBJECT_NAME_INVALID;
  std::lock_guard<std::mutex> guard(mutex_);
  // Creation gets the caller's path, not c, so new keys keep the caller's letter case.
  Key* key = create_key ? CreateKeyLocked(path) : FindKey(c);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  // Replaces an existing value together with the recorded spelling of its name.
  key->values[UpperCopy(name)] = {std::u16string(name), std::move(value)};
  return STATUS_SUCCESS;
}

std::optional<RegistryValue> Registry::GetValue(std::u16string_view path, std::u16string_view name) const {
  std::u16string c = Canonical(path);
  std::lock_guard<std::mutex> guard(mutex_);
  const Key* key = FindKey(c);
  if (key == nullptr) return std::nullopt;
  auto it = key->values.find(UpperCopy(name));
  if (it == key->values.end()) return std::nullopt;
  // This is a copy, so the caller can use it after the lock is gone.
  return it->second.second;
}

NTSTATUS Registry::DeleteValue(std::u16string_view path, std::u16string_view name) {
  std::u16string c = Canonical(path);
  std::lock_guard<std::mutex> guard(mutex_);
  Key* key = FindKey(c);
  if (key == nullptr) return STATUS_OBJECT_NAME_NOT_FOUND;
  return key->values.erase(UpperCopy(name)) != 0 ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

void Registry::SetString(std::u16string_view path, std::u16string_view name, std::u16string_view value) {
  SetValue(path, name, RegistryValue::String(value));
}
void Registry::SetDword(std::u16string_view path, std::u16string_view name, uint32_t value) {
  SetValue(path, name, RegistryValue::Dword(value));
}
void Registry::SetMultiString(std::u16string_view path, std::u16string_view name,
                              const std::vector<std::u16string>& v) {
  SetValue(path, name, RegistryValue::MultiString(v));
}
void Registry::SetBinary(std::u16string_view path, std::u16string_view name, std::vector<uint8_t> value) {
  SetValue(path, name, RegistryValue::Binary(std::move(value)));
}

std::optional<std::u16string> Registry::GetString(std::u16string_view path, std::u16string_view name) const {
  auto v = GetValue(path, name);
  // A missing value and one of the wrong type both give nullopt.
  return v ? v->AsString() : std::nullopt;
}

std::optional<uint32_t> Registry::GetDword(std::u16string_view path, std::u16string_view name) const {
  auto v = GetValue(path, name);
  return v ? v->AsDword() : std::nullopt;
}

std::u16string ToU16(PCUNICODE_STRING s) {
  if (s == nullptr || s->Buffer == nullptr) return {};
  // Length counts bytes. No terminator is looked for, so embedded nulls are kept.
  return std::u16string(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace platform
