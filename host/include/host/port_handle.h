// A port handle as host::SerialPort uses it, wherever the port is: in this process, through the
// platform's I/O manager (LocalPortHandle over a platform::FileHandle), or in the daemon's
// process, through its control socket (host/control_client.h).  Both keep the I/O manager's
// handle semantics: overlapped requests complete through platform::IoOperation (Wait,
// OnComplete), a cancelled request completes once with STATUS_CANCELLED, and Close cancels and
// waits for every pending request before the port is let go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "nt/types.h"
#include "platform/io_manager.h"

namespace host {

class PortHandle {
 public:
  virtual ~PortHandle() = default;

  virtual bool IsOpen() const = 0;

  // Synchronous forms.
  virtual platform::IoResult Read(size_t length) = 0;
  virtual platform::IoResult Write(std::span<const uint8_t> data) = 0;
  virtual platform::IoResult DeviceIoControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity) = 0;

  // Overlapped forms: return once the request is under way (completed or pending).
  virtual std::shared_ptr<platform::IoOperation> ReadAsync(size_t length) = 0;
  virtual std::shared_ptr<platform::IoOperation> WriteAsync(std::span<const uint8_t> data) = 0;
  virtual std::shared_ptr<platform::IoOperation> DeviceIoControlAsync(ULONG code, std::span<const uint8_t> input,
                                                                      size_t output_capacity) = 0;

  // Cancels one pending request; false when it is no longer pending.
  virtual bool Cancel(const std::shared_ptr<platform::IoOperation>& op) = 0;
  // Cancels every request pending now (as CancelIo); how many it asked to cancel.
  virtual size_t CancelAll() = 0;
  // Cancels and waits for every pending request, then closes.  The close's status.
  virtual NTSTATUS Close() = 0;

  // The I/O manager's handle when the port is in this process (flush, file information and the
  // rest of that API), null otherwise.
  virtual platform::FileHandle* file() { return nullptr; }
};

// A port opened in this process.
class LocalPortHandle : public PortHandle {
 public:
  LocalPortHandle() = default;
  explicit LocalPortHandle(platform::FileHandle handle) : handle_(std::move(handle)) {}

  bool IsOpen() const override { return handle_.IsOpen(); }
  platform::IoResult Read(size_t length) override { return handle_.Read(length); }
  platform::IoResult Write(std::span<const uint8_t> data) override { return handle_.Write(data); }
  platform::IoResult DeviceIoControl(ULONG code, std::span<const uint8_t> input, size_t output_capacity) override {
    return handle_.DeviceIoControl(code, input, output_capacity);
  }
  std::shared_ptr<platform::IoOperation> ReadAsync(size_t length) override { return handle_.ReadAsync(length); }
  std::shared_ptr<platform::IoOperation> WriteAsync(std::span<const uint8_t> data) override {
    return handle_.WriteAsync(data);
  }
  std::shared_ptr<platform::IoOperation> DeviceIoControlAsync(ULONG code, std::span<const uint8_t> input,
                                                              size_t output_capacity) override {
    return handle_.DeviceIoControlAsync(code, input, output_capacity);
  }
  bool Cancel(const std::shared_ptr<platform::IoOperation>& op) override { return handle_.Cancel(op); }
  size_t CancelAll() override { return handle_.CancelAll(); }
  NTSTATUS Close() override { return handle_.Close(); }
  platform::FileHandle* file() override { return &handle_; }

 private:
  platform::FileHandle handle_;
};

}  // namespace host
