// The I/O manager's records: handles, IRPs, the namespace.  Shared with the framework code in fx/.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/wdf.h"
#include "platform/io_manager.h"

namespace platform::fx {
class Device;
class FileObject;
class Request;
}  // namespace platform::fx

namespace platform {

class PoolTracker;
struct IrpRecord;

// The longest buffer a request carries: its length fields are ULONGs.
inline constexpr uint64_t kMaxRequestLength = MAXULONG;

// One open handle (the file object the driver sees).
struct FileHandle::Record {
  // The I/O manager the handle was opened on.  Weak: a handle may outlive its system, and then
  // refuses every call instead of reaching a manager (or device) that is gone.
  std::weak_ptr<IoManager::Impl> io;
  FILE_OBJECT wdm_file{};
  fx::Device* device = nullptr;
  fx::FileObject* fx_file = nullptr;  // the framework file object, once created
  CallerIdentity caller;
  ACCESS_MASK granted = 0;
  std::u16string device_name;
  std::mutex mutex;
  std::vector<std::shared_ptr<IrpRecord>> pending;
  bool open = false;      // create succeeded, close not yet sent
  bool closing = false;   // close in progress: no new requests
  bool detached = false;  // closed by the system (device removed)
  // A kernel sender's handle (IoManager::AttachAbove): its IRPs carry no file object, and it
  // sends no create, cleanup or close.
  bool without_file = false;
};

// One IRP in flight.  irp.PlatformIrp points back here.
struct IrpRecord {
  IRP irp{};
  // The system buffer (pool, tag kSystemBufferTag), freed when the IRP completes.
  uint8_t* buffer = nullptr;
  size_t buffer_size = 0;
  PoolTracker* pool = nullptr;
  size_t output_length = 0;
  bool copy_out = false;
  std::shared_ptr<IoOperation> op;
  std::shared_ptr<FileHandle::Record> handle;
  // The framework request wrapping the IRP; set and cleared under the device's io_mutex.
  fx::Request* request = nullptr;
  std::atomic<bool> completed{false};
  std::shared_ptr<IrpRecord> self;  // keeps the record alive until completion
};

IrpRecord* IrpRecordOf(PIRP irp);

struct IoManager::Impl {
  explicit Impl(System& s) : system(s) {}
  System& system;
  mutable std::mutex mutex;
  // Keys are upper-cased names.
  struct DeviceEntry {
    std::u16string name;
    fx::Device* device;
    bool deleting = false;
    std::vector<std::weak_ptr<FileHandle::Record>> handles;
  };
  std::map<std::u16string, DeviceEntry> devices;
  struct LinkEntry {
    std::u16string link;    // as created
    std::u16string target;  // device name
  };
  std::map<std::u16string, LinkEntry> links;  // key: upper-cased link name without prefix
  struct InterfaceEntry {
    GUID guid;
    std::u16string symbolic_name;
    std::u16string device_name;
    bool enabled;
  };
  std::vector<InterfaceEntry> interfaces;
  uint32_t next_autoname = 0;

  // Framework side.
  bool NameExists(const std::u16string& name) const;
  void RegisterDevice(const std::u16string& name, fx::Device* device);
  void UnregisterDevice(const std::u16string& name);
  NTSTATUS CreateSymbolicLink(const std::u16string& link, const std::u16string& target);
  void DeleteSymbolicLink(const std::u16string& link);
  std::u16string AddInterface(const GUID& guid, const std::u16string& device_name,
                              const std::u16string& reference);
  void SetInterfaceState(const std::u16string& symbolic_name, bool enabled);
  void RemoveInterface(const std::u16string& symbolic_name);
  std::u16string AutoName();
  // Removal: new opens fail; every open handle is closed on its owner's behalf (pending requests
  // cancelled and waited for, then cleanup and close); the handles become unusable.
  void MarkDeleting(fx::Device* device);
  void CloseAllHandles(fx::Device* device);

  // Handle side.
  std::shared_ptr<IoOperation> Submit(const std::shared_ptr<FileHandle::Record>& handle, UCHAR major,
                                      const IO_STACK_LOCATION& params, std::span<const uint8_t> input,
                                      size_t output_length, bool copy_out);
  NTSTATUS CloseHandle(const std::shared_ptr<FileHandle::Record>& handle, bool by_system);
  fx::Device* Lookup(const std::u16string& name, std::u16string* device_name);
};

// Sends an IRP of a handle through the device's pre-processing routine (when registered) or
// straight to the framework.
void DispatchIrp(fx::Device* device, PIRP irp);

// Case-folded key for names.
std::u16string UpperName(const std::u16string& name);
std::string Narrow(const std::u16string& text);

// Security descriptors.
// Rights granted to `caller` by the DACL of `sddl` (generic rights mapped to file rights).
// A descriptor without a DACL grants everything.
ACCESS_MASK GrantedAccess(const std::u16string& sddl, const CallerIdentity& caller);
ACCESS_MASK MapGenericFileRights(ACCESS_MASK mask);

}  // namespace platform

namespace platform::fx {
// Framework side of create/cleanup/close and the queues (fx/dispatch.cpp).
NTSTATUS FrameworkDispatch(Device* device, PIRP irp);
// Releases the framework file object of a handle after its close (or a failed create).
void ReleaseFileObject(FileHandle::Record& handle);
// Cancels the framework request behind an IRP, if there is one.
void CancelIrp(Device* device, IrpRecord* record);
}  // namespace platform::fx
