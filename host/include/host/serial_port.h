// A serial port as an application uses it: typed helpers over the platform's handle API, one per
// standard I/O control, in the shapes a program that drives a COM port expects (line settings,
// handflow, special characters, time-outs, events, purge, escape functions, modem and
// communication status, properties, statistics, queue size).
//
// Every helper returns the request's NTSTATUS; getters fill their record only on success.  The
// port may be in this process (a platform::FileHandle) or in the daemon's (a handle through its
// control socket, host/control_client.h): the helpers work the same over either
// (host/port_handle.h).  The I/O manager's handle of a port in this process stays reachable
// (handle()) for anything these helpers do not cover.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/port_handle.h"
#include "nt/types.h"
#include "platform/io_manager.h"
#include "serial/serial_defs.h"

namespace host {

// The line as a person writes it: rate and framing ("115200 8N1").
struct LineSettings {
  ULONG baud = 9600;
  UCHAR data_bits = 8;
  UCHAR parity = NO_PARITY;
  UCHAR stop_bits = STOP_BIT_1;
  bool operator==(const LineSettings&) const = default;
};

// Escape functions, as an application names them.
enum class Escape { kSetDtr, kClrDtr, kSetRts, kClrRts, kSetXon, kSetXoff, kSetBreak, kClrBreak, kResetDevice };

class SerialPort {
 public:
  SerialPort() : handle_(std::make_unique<LocalPortHandle>()) {}
  explicit SerialPort(platform::FileHandle handle)
      : handle_(std::make_unique<LocalPortHandle>(std::move(handle))) {}
  explicit SerialPort(std::unique_ptr<PortHandle> handle) : handle_(std::move(handle)) {}
  // A port moved from is closed, as a default-constructed one.
  SerialPort(SerialPort&& other) noexcept : SerialPort() { handle_.swap(other.handle_); }
  SerialPort& operator=(SerialPort&& other) noexcept {
    if (this != &other) {
      handle_ = std::move(other.handle_);
      other.handle_ = std::make_unique<LocalPortHandle>();
    }
    return *this;
  }

  // Opens `name` (a device or link name) for reading and writing.
  static NTSTATUS Open(platform::IoManager& io, const std::u16string& name, SerialPort* out,
                       const platform::CallerIdentity& caller = platform::CallerIdentity::User(),
                       ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

  bool IsOpen() const { return handle_->IsOpen(); }
  // The I/O manager's handle of a port in this process; for a port elsewhere, a closed handle on
  // which every call fails with STATUS_INVALID_HANDLE.
  platform::FileHandle& handle();
  PortHandle& port_handle() { return *handle_; }
  NTSTATUS Close() { return handle_->Close(); }

  // Data.
  platform::IoResult Read(size_t length) { return handle_->Read(length); }
  platform::IoResult Write(std::span<const uint8_t> data) { return handle_->Write(data); }
  platform::IoResult Write(const std::string& text);
  std::shared_ptr<platform::IoOperation> ReadAsync(size_t length) { return handle_->ReadAsync(length); }
  std::shared_ptr<platform::IoOperation> WriteAsync(std::span<const uint8_t> data) {
    return handle_->WriteAsync(data);
  }
  std::shared_ptr<platform::IoOperation> ControlAsync(ULONG code, std::span<const uint8_t> input = {},
                                                      size_t output_capacity = 0) {
    return handle_->DeviceIoControlAsync(code, input, output_capacity);
  }
  bool Cancel(const std::shared_ptr<platform::IoOperation>& op) { return handle_->Cancel(op); }
  size_t CancelAll() { return handle_->CancelAll(); }

  // Any control: the raw result.
  platform::IoResult Control(ULONG code, std::span<const uint8_t> input = {}, size_t output_capacity = 0) {
    return handle_->DeviceIoControl(code, input, output_capacity);
  }

  // Line: rate and framing.
  NTSTATUS SetBaudRate(ULONG baud);
  NTSTATUS GetBaudRate(ULONG* baud);
  NTSTATUS SetLineControl(const SERIAL_LINE_CONTROL& line);
  NTSTATUS GetLineControl(SERIAL_LINE_CONTROL* line);
  // Both of the above; stops at the first failure.
  NTSTATUS SetLine(const LineSettings& line);
  NTSTATUS GetLine(LineSettings* line);

  NTSTATUS SetHandFlow(const SERIAL_HANDFLOW& handflow);
  NTSTATUS GetHandFlow(SERIAL_HANDFLOW* handflow);
  NTSTATUS SetChars(const SERIAL_CHARS& chars);
  NTSTATUS GetChars(SERIAL_CHARS* chars);
  NTSTATUS SetTimeouts(const SERIAL_TIMEOUTS& timeouts);
  NTSTATUS GetTimeouts(SERIAL_TIMEOUTS* timeouts);
  NTSTATUS SetQueueSize(ULONG in_size, ULONG out_size);

  // Events.
  NTSTATUS SetWaitMask(ULONG mask);
  NTSTATUS GetWaitMask(ULONG* mask);
  // Overlapped wait-on-event; EventsOf reads the events a completed wait delivered.
  std::shared_ptr<platform::IoOperation> WaitOnMaskAsync();
  static ULONG EventsOf(const platform::IoOperation& wait);
  // Synchronous wait-on-event.
  NTSTATUS WaitOnMask(ULONG* events);

  NTSTATUS Purge(ULONG mask);
  NTSTATUS EscapeFunction(Escape function);

  // Status.
  NTSTATUS GetModemStatus(ULONG* status);  // SERIAL_MSR_* image
  NTSTATUS GetDtrRts(ULONG* state);        // SERIAL_DTR_STATE | SERIAL_RTS_STATE
  NTSTATUS GetCommStatus(SERIAL_STATUS* status);
  NTSTATUS GetProperties(SERIAL_COMMPROP* properties);
  NTSTATUS GetStats(SERIALPERF_STATS* stats);
  NTSTATUS ClearStats();

  // A record-shaped control: sends `in` (if any) and copies the reply into `out` (if any).
  template <typename In>
  NTSTATUS SetRecord(ULONG code, const In& in) {
    return Control(code, AsBytes(in), 0).status;
  }
  template <typename Out>
  NTSTATUS GetRecord(ULONG code, Out* out) {
    return CopyOut(Control(code, {}, sizeof(Out)), out, sizeof(Out));
  }

 private:
  template <typename T>
  static std::span<const uint8_t> AsBytes(const T& value) {
    return {reinterpret_cast<const uint8_t*>(&value), sizeof(T)};
  }
  static NTSTATUS CopyOut(const platform::IoResult& result, void* out, size_t size);

  std::unique_ptr<PortHandle> handle_;
  platform::FileHandle no_file_;  // handle() of a port that is not in this process
};

// "115200 8N1"-style text of a line setting.
std::string Describe(const LineSettings& line);

}  // namespace host
