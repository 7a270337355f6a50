// The I/O manager: the object namespace (device objects, symbolic links, device interfaces), opening
// a device by name with a caller identity and desired access, IRPs with buffered I/O, per-request
// cancellation, and the application-side handle API that host/, tests and tools use.
//
// Behaviour an application relies on:
//  - Names: a device object by its name (u"\\Device\\QuillarkSerial0"); a symbolic link by its full
//    name (u"\\DosDevices\\COM3"), by u"\\??\\COM3", by the application's u"\\\\.\\COM3" or by the
//    bare u"COM3".  Names compare without regard to case, as the object manager does.
//  - Open checks the device's security descriptor (the SDDL DACL given at device creation) against
//    the caller's SIDs and the desired access (generic rights mapped to the file rights), then the
//    device's exclusivity (a second open while a handle is open fails with STATUS_ACCESS_DENIED), all
//    before the driver sees the create.  Kernel callers pass the DACL check.
//  - Every IRP of a handle (create, read, write, device control, internal device control, flush,
//    query/set information, cleanup, close) goes first to the device's pre-processing routine for
//    that major function when the driver registered one, then to the framework.
//  - Buffered I/O: one system buffer of the larger of the input and output lengths; input copied
//    in before dispatch, Information bytes (at most the output length) copied out at completion for
//    reads, device controls and query information.
//  - Lengths beyond what a request carries (its ULONG length fields: 4 GiB - 1) are refused with
//    STATUS_INVALID_PARAMETER before anything is allocated.  The system buffer comes from the
//    pool (tag kSystemBufferTag); when it cannot be allocated the request fails with
//    STATUS_INSUFFICIENT_RESOURCES.  Neither reaches the driver, and the handle goes on working.
//  - Access is checked per major function against the handle's granted rights: reads need
//    FILE_READ_DATA, writes FILE_WRITE_DATA, flushes FILE_WRITE_DATA or FILE_APPEND_DATA, device
//    controls the rights their code's access bits name; refusals are STATUS_ACCESS_DENIED.
//  - Close cancels every pending request of the handle, waits until each has completed, then
//    sends cleanup and close.  Destroying an open FileHandle closes it.
//  - A handle that outlives its system (kept after the System is destroyed) reports itself
//    closed; every call on it fails with STATUS_INVALID_HANDLE, and closing or destroying it is
//    harmless, whatever system runs by then.
//  - Synchronous calls block with Executor::WaitUntil: in the simulation this runs virtual time until
//    the request completes, and a request that can never complete is reported as a deadlock.
//  - IoOperation works outside any system too (a program whose requests another process serves):
//    there Wait blocks until someone calls Finish, as on the real-time executor.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nt/types.h"

namespace platform {

class System;

// Pool tag of the system buffers of buffered I/O (bytes "VpSb").  The buffers come from the
// system's pool, so PoolTracker's failure injection makes them fail as exhaustion would.
inline constexpr ULONG kSystemBufferTag = 0x62537056;

// Well-known SIDs in their SDDL abbreviations.
inline constexpr char kSidEveryone[] = "WD";
inline constexpr char kSidAdministrators[] = "BA";
inline constexpr char kSidLocalSystem[] = "SY";
inline constexpr char kSidRestrictedCode[] = "RC";

struct CallerIdentity {
  std::vector<std::string> sids;
  bool kernel_mode = false;  // kernel callers pass the DACL check and may send internal controls

  static CallerIdentity User() { return {{kSidEveryone}, false}; }
  static CallerIdentity Admin() { return {{kSidEveryone, kSidAdministrators}, false}; }
  static CallerIdentity SystemCaller() { return {{kSidLocalSystem, kSidEveryone}, false}; }
  static CallerIdentity Kernel() { return {{kSidLocalSystem, kSidEveryone}, true}; }
  bool Has(const std::string& sid) const;
};

// Outcome of one request.
struct IoResult {
  NTSTATUS status = STATUS_PENDING;
  ULONG_PTR information = 0;
  std::vector<uint8_t> output;  // bytes copied out (reads, device controls, query information)
};

// One overlapped request.  Thread-safe.
class IoOperation {
 public:
  IoOperation();
  ~IoOperation();
  IoOperation(const IoOperation&) = delete;
  IoOperation& operator=(const IoOperation&) = delete;

  bool Done() const;
  // Blocks until the request completes; returns its status.
  NTSTATUS Wait();
  // STATUS_PENDING until done.
  NTSTATUS Status() const;
  ULONG_PTR Information() const;
  std::vector<uint8_t> Output() const;
  IoResult Result() const;
  // Runs `callback` once when the request completes (at once, on this thread, when it already
  // has).  The callback runs on the completing thread: it must not block.
  void OnComplete(std::function<void(const IoResult&)> callback);

  // ---- for the I/O manager ----
  void Finish(IoResult result);
  void* irp_record = nullptr;  // the I/O manager's record while pending

 private:
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;  // real-time waiters
  bool done_ = false;
  IoResult result_;
  std::vector<std::function<void(const IoResult&)>> callbacks_;
};

class IoManager;

// An open handle.  Movable; destroying an open handle closes it.
class FileHandle {
 public:
  FileHandle();
  ~FileHandle();
  FileHandle(FileHandle&& other) noexcept;
  FileHandle& operator=(FileHandle&& other) noexcept;
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  // False once closed, and once the system the handle was opened on is gone.
  bool IsOpen() const;

  // Synchronous forms.
  IoResult Read(size_t length);
  IoResult Write(std::span<const uint8_t> data);
  IoResult DeviceIoControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity);
  // Kernel callers only; others get STATUS_ACCESS_DENIED without the driver seeing anything.
  IoResult InternalDeviceControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity);
  IoResult Flush();
  IoResult QueryInformation(FILE_INFORMATION_CLASS info_class, size_t length);
  IoResult SetInformation(FILE_INFORMATION_CLASS info_class, std::span<const uint8_t> data);

  // Overlapped forms: return once the request is dispatched (completed or pending).
  std::shared_ptr<IoOperation> ReadAsync(size_t length);
  std::shared_ptr<IoOperation> WriteAsync(std::span<const uint8_t> data);
  std::shared_ptr<IoOperation> DeviceIoControlAsync(ULONG code, std::span<const uint8_t> input,
                                                    size_t output_capacity);
  std::shared_ptr<IoOperation> InternalDeviceControlAsync(ULONG code, std::span<const uint8_t> input,
                                                          size_t output_capacity);
  std::shared_ptr<IoOperation> FlushAsync();

  // Cancels one pending request of this handle; false when it is no longer pending.
  bool Cancel(const std::shared_ptr<IoOperation>& op);
  // Cancels every request of this handle pending now (as CancelIo) and returns how many it
  // asked to cancel; it does not wait for them to complete.
  size_t CancelAll();
  // Cancels and waits for every pending request, then cleanup and close.  The close's status.
  NTSTATUS Close();

  // Number of requests of this handle not yet completed.
  size_t PendingCount() const;

  // ---- for the I/O manager ----
  struct Record;
  explicit FileHandle(std::shared_ptr<Record> record);

 private:
  std::shared_ptr<Record> record_;
};

class IoManager {
 public:
  explicit IoManager(System& system);
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  // Opens a device by name (device name, symbolic link, \??\ or \\.\ form, or bare link name).
  //   STATUS_OBJECT_NAME_NOT_FOUND  no such name
  //   STATUS_ACCESS_DENIED          the DACL does not grant the access, or the device is exclusive
  //                                 and already open
  //   STATUS_DELETE_PENDING         the device is being removed
  //   otherwise                     the driver's answer to the create
  NTSTATUS Open(std::u16string name, const CallerIdentity& caller, ACCESS_MASK desired, FileHandle* out);

  // A kernel sender above the device in its stack (an upper driver that builds its own IRPs): a
  // handle whose requests come from kernel mode and carry no file object, so the driver sees
  // requests of no open file.  No create, cleanup or close reaches the driver, the device's
  // exclusivity does not count it and OpenHandleCount leaves it out; closing it cancels and waits
  // for its pending requests only.  Removal of the device detaches it like any handle.
  //   STATUS_OBJECT_NAME_NOT_FOUND  no such name
  //   STATUS_DELETE_PENDING         the device is being removed
  NTSTATUS AttachAbove(std::u16string name, FileHandle* out);

  // ---- namespace queries ----
  bool DeviceExists(const std::u16string& device_name) const;
  // The device name a symbolic link points to (any of the accepted link spellings).
  std::optional<std::u16string> ResolveSymbolicLink(const std::u16string& link) const;
  std::vector<std::u16string> SymbolicLinks() const;  // full link names (\DosDevices\...)
  std::vector<std::u16string> DeviceNames() const;
  // Symbolic names of the enabled interfaces of a class.
  std::vector<std::u16string> DeviceInterfaces(const GUID& interface_class) const;
  // Handles open on a device (by device name).
  size_t OpenHandleCount(const std::u16string& device_name) const;

  // ---- for the framework (platform internals) ----
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;  // handles hold weak links to it
};

std::unique_ptr<IoManager> MakeIoManager(System& system);

}  // namespace platform
