// The registry as the framework and the kernel services see it: WDFKEY objects over the
// platform's registry, and counted strings turned into paths.
#pragma once

#include <string>
#include <string_view>

#include "core/object.h"
#include "kernel/wdf.h"
#include "platform/registry.h"

namespace platform {

// Opens a registry key as a framework WDFKEY object (the factory behind WdfDeviceOpenRegistryKey).
// `parent` becomes the key object's parent unless the attributes name one.  With `create` a
// missing key is created; otherwise it fails with STATUS_OBJECT_NAME_NOT_FOUND.  The access mask
// is kept: queries need KEY_QUERY_VALUE, READ_CONTROL (so a key opened with STANDARD_RIGHTS_ALL can be
// read, as drivers expect of their hardware key) or a generic read/all right; assignments need
// KEY_SET_VALUE or a generic write/all right.  Otherwise they fail with STATUS_ACCESS_DENIED.  A value
// of the wrong type fails with STATUS_OBJECT_TYPE_MISMATCH (0xC0000024).
NTSTATUS OpenRegistryKeyObject(std::u16string_view path, ACCESS_MASK access, fx::Object* parent,
                               const WDF_OBJECT_ATTRIBUTES* attributes, bool create, WDFKEY* key);
// The path a WDFKEY stands for (empty for an invalid handle).
std::u16string RegistryKeyObjectPath(WDFKEY key);

// u"abc" from a counted string.
std::u16string ToU16(PCUNICODE_STRING s);

}  // namespace platform
