// The management side of the framework's WMI instances: what a management tool (or a test) asks of
// the data blocks drivers register with WdfWmiInstanceCreate.
//
// A block is named by its GUID; the instances of one GUID are numbered 0, 1, ... in the order they
// were registered (one per device, typically).  Queries go to the instance's query callback, or
// copy its context with UseContextForQuery; a buffer below the provider's MinInstanceBufferSize is
// answered by the framework with STATUS_BUFFER_TOO_SMALL and the size needed, without calling the
// driver.  Set requests without a set callback fail with STATUS_WMI_READ_ONLY, method requests
// without a method callback with STATUS_INVALID_DEVICE_REQUEST.  Unknown GUID:
// STATUS_WMI_GUID_NOT_FOUND; instance index out of range: STATUS_WMI_INSTANCE_NOT_FOUND.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "kernel/wdf.h"

namespace platform {

struct WmiResult {
  NTSTATUS status = STATUS_SUCCESS;
  ULONG size = 0;             // bytes returned, or the size needed with STATUS_BUFFER_TOO_SMALL
  std::vector<uint8_t> data;  // the bytes returned (size of them)
};

// GUIDs with at least one registered instance, in registration order (no duplicates).
std::vector<GUID> WmiRegisteredGuids();
size_t WmiInstanceCount(const GUID& guid);

WmiResult WmiQueryBlock(const GUID& guid, ULONG instance_index, ULONG buffer_size);
NTSTATUS WmiSetBlock(const GUID& guid, ULONG instance_index, std::span<const uint8_t> data);
NTSTATUS WmiSetItem(const GUID& guid, ULONG instance_index, ULONG item_id, std::span<const uint8_t> data);
WmiResult WmiExecuteMethod(const GUID& guid, ULONG instance_index, ULONG method_id,
                           std::span<const uint8_t> input, ULONG output_size);

}  // namespace platform
