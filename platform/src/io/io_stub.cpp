// Temporary: lets the rest of the tree link against the I/O manager's interface.
#include "platform/io_manager.h"

namespace platform {

// Answers file and device requests with fixed results: the transfer, control and information calls
// and IoManager::Open yield STATUS_NOT_IMPLEMENTED, while the lookups come back empty. The async
// calls wrap that same result in an IoOperation already finished when the caller receives it.
// IoOperation keeps its done flag and result under one mutex, set together by Finish and copied
// out by the getters. CallerIdentity::Has is a real check, an exact string comparison on which the
// DACL evaluation depends.
bool CallerIdentity::Has(const std::string& sid) const {
  for (const auto& s : sids)
    if (s == sid) return true;
  return false;
}

IoOperation::IoOperation() = default;
IoOperation::~IoOperation() = default;
bool IoOperation::Done() const { std::lock_guard g(mutex_); return done_; }
NTSTATUS IoOperation::Wait() { return Status(); }
// Until done_ is set the stored result is ignored, so whatever it holds before Finish is not taken
// for an outcome.
NTSTATUS IoOperation::Status() const { std::lock_guard g(mutex_); return done_ ? result_.status : STATUS_PENDING; }
ULONG_PTR IoOperation::Information() const { std::lock_guard g(mutex_); return result_.information; }
std::vector<uint8_t> IoOperation::Output() const { std::lock_guard g(mutex_); return result_.output; }
IoResult IoOperation::Result() const { std::lock_guard g(mutex_); return result_; }
void IoOperation::OnComplete(std::function<void(const IoResult&)> callback) { callbacks_.push_back(std::move(callback)); }
// Flag and result change under the same lock, so a reader that sees done_ also sees the matching
// result.
void IoOperation::Finish(IoResult result) { std::lock_guard g(mutex_); done_ = true; result_ = std::move(result); }

struct FileHandle::Record {};
FileHandle::FileHandle() = default;
FileHandle::~FileHandle() = default;
FileHandle::FileHandle(FileHandle&&) noexcept = default;
FileHandle& FileHandle::operator=(FileHandle&&) noexcept = default;
FileHandle::FileHandle(std::shared_ptr<Record> record) : record_(std::move(record)) {}
static IoResult NotYet() { IoResult r; r.status = STATUS_NOT_IMPLEMENTED; return r; }
IoResult FileHandle::Read(size_t) { return NotYet(); }
IoResult FileHandle::Write(std::span<const uint8_t>) { return NotYet(); }
IoResult FileHandle::DeviceIoControl(ULONG, std::span<const uint8_t>, size_t) { return NotYet(); }
IoResult FileHandle::InternalDeviceControl(ULONG, std::span<const uint8_t>, size_t) { return NotYet(); }
IoResult FileHandle::Flush() { return NotYet(); }
IoResult FileHandle::QueryInformation(FILE_INFORMATION_CLASS, size_t) { return NotYet(); }
IoResult FileHandle::SetInformation(FILE_INFORMATION_CLASS, std::span<const uint8_t>) { return NotYet(); }
// Finishing before the pointer is handed out means Status gives STATUS_NOT_IMPLEMENTED at once,
// with no other thread involved.
static std::shared_ptr<IoOperation> NotYetOp() { auto op = std::make_shared<IoOperation>(); op->Finish(NotYet()); return op; }
std::shared_ptr<IoOperation> FileHandle::ReadAsync(size_t) { return NotYetOp(); }
std::shared_ptr<IoOperation> FileHandle::WriteAsync(std::span<const uint8_t>) { return NotYetOp(); }
std::shared_ptr<IoOperation> FileHandle::DeviceIoControlAsync(ULONG, std::span<const uint8_t>, size_t) { return NotYetOp(); }
std::shared_ptr<IoOperation> FileHandle::InternalDeviceControlAsync(ULONG, std::span<const uint8_t>, size_t) { return NotYetOp(); }
std::shared_ptr<IoOperation> FileHandle::FlushAsync() { return NotYetOp(); }
// Nothing can be cancelled, since the async calls return operations that are already finished.
bool FileHandle::Cancel(const std::shared_ptr<IoOperation>&) { return false; }
// Drops this handle's reference to the record; a second call finds it empty and still succeeds.
NTSTATUS FileHandle::Close() { record_.reset(); return STATUS_SUCCESS; }
size_t FileHandle::PendingCount() const { return 0; }

// make_unique needs the complete type, so this definition has to come before the constructor.
struct IoManager::Impl {};
IoManager::IoManager(System&) : impl_(std::make_unique<Impl>()) {}
IoManager::~IoManager() = default;
// The FileHandle output is left untouched, so callers must go by the status.
NTSTATUS IoManager::Open(std::u16string, const CallerIdentity&, ACCESS_MASK, FileHandle*) { return STATUS_NOT_IMPLEMENTED; }
bool IoManager::DeviceExists(const std::u16string&) const { return false; }
std::optional<std::u16string> IoManager::ResolveSymbolicLink(const std::u16string&) const { return std::nullopt; }
std::vector<std::u16string> IoManager::SymbolicLinks() const { return {}; }
std::vector<std::u16string> IoManager::DeviceNames() const { return {}; }
std::vector<std::u16string> IoManager::DeviceInterfaces(const GUID&) const { return {}; }
size_t IoManager::OpenHandleCount(const std::u16string&) const { return 0; }

std::unique_ptr<IoManager> MakeIoManager(System& system) { return std::make_unique<IoManager>(system); }

}  // namespace platform
