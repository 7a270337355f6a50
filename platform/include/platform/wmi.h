// The management side of the framework's WMI instances: what a management tool (or a test) asks of
// the data blocks drivers register with WdfWmiInstanceCreate.
//
// Each System has its own (System::wmi()): the blocks registered by that system's devices, and
// nothing of another system.  A block is named by its GUID; the instances of one GUID are
// numbered 0, 1, ... in the order they were registered (one per device, typically), and each has
// a name as a management client sees it: the instance ID of its device's devnode, "_" and the
// instance's number among that device's instances of the GUID ("USB\VID_1209&PID_7C01\0_0").
//
// Queries go to the instance's query callback, or copy its context with UseContextForQuery; a
// buffer below the provider's MinInstanceBufferSize is answered by the framework with
// STATUS_BUFFER_TOO_SMALL and the size needed, without calling the driver.  Set requests without
// a set callback fail with STATUS_WMI_READ_ONLY, method requests without a method callback with
// STATUS_INVALID_DEVICE_REQUEST.  Unknown GUID: STATUS_WMI_GUID_NOT_FOUND; instance index or name
// not registered: STATUS_WMI_INSTANCE_NOT_FOUND.
//
// The driver's callbacks run on the calling thread at PASSIVE_LEVEL, whatever the device's power
// state and concurrently with the device's other callbacks (the framework does not serialise WMI
// callbacks with the device's synchronisation scope).  Any thread may ask.  A request counts as
// a callback of the device: a removal (or a failed add) waits for the requests running before it
// tears the device down, and once it has begun the device's instances answer
// STATUS_WMI_INSTANCE_NOT_FOUND; they leave the tables when the device is deleted.  Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "nt/types.h"

namespace platform {

struct WmiResult {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG size = 0;             // bytes returned, or the size needed with STATUS_BUFFER_TOO_SMALL
  std::vector<uint8_t> data;  // the bytes returned (size of them)
};

class Wmi {
 public:
  Wmi();
  ~Wmi();
  Wmi(const Wmi&) = delete;
  Wmi& operator=(const Wmi&) = delete;

  // GUIDs with at least one registered instance, in registration order (no duplicates).
  std::vector<GUID> RegisteredGuids() const;
  size_t InstanceCount(const GUID& guid) const;
  // The names of the instances of `guid`, in index order.
  std::vector<std::u16string> InstanceNames(const GUID& guid) const;

  WmiResult QueryBlock(const GUID& guid, ULONG instance_index, ULONG buffer_size);
  WmiResult QueryBlock(const GUID& guid, const std::u16string& instance_name, ULONG buffer_size);
  NTSTATUS SetBlock(const GUID& guid, ULONG instance_index, std::span<const uint8_t> data);
  NTSTATUS SetItem(const GUID& guid, ULONG instance_index, ULONG item_id, std::span<const uint8_t> data);
  WmiResult ExecuteMethod(const GUID& guid, ULONG instance_index, ULONG method_id,
                          std::span<const uint8_t> input, ULONG output_size);

  // The framework's side (platform/src/wmi).
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// A GUID in registry form, {A0EC11A8-B16C-11D1-BD98-00A0C906BE2D}, and back (false when `text`
// is not one).
std::string GuidToString(const GUID& guid);
bool GuidFromString(std::string_view text, GUID* guid);

}  // namespace platform
