// A serial port as an application uses it: typed helpers over the platform's handle API, one per
// standard I/O control, in the shapes a program that drives a COM port expects (line settings,
// handflow, special characters, time-outs, events, purge, escape functions, modem and
// communication status, properties, statistics, queue size).
//
// Every helper returns the request's NTSTATUS; getters fill their record only on success.  The
// handle stays reachable (handle()) for anything these helpers do not cover.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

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
  SerialPort() = default;
  explicit SerialPort(platform::FileHandle handle) : handle_(std::move(handle)) {}

  // Opens `name` (a device or link name) for reading and writing.
  static NTSTATUS Open(platform::IoManager& io, const std::u16string& name, SerialPort* out,
                       const platform::CallerIdentity& caller = platform::CallerIdentity::User(),
                       ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);

  bool IsOpen() const { return handle_.IsOpen(); }
  platform::FileHandle& handle() { return handle_; }
  NTSTATUS Close() { return handle_.Close(); }

  // Data.
  platform::IoResult Read(size_t length) { return handle_.Read(length); }
  platform::IoResult Write(std::span<const uint8_t> data) { return handle_.Write(data); }
  platform::IoResult Write(const std::string& text);
  std::shared_ptr<platform::IoOperation> ReadAsync(size_t length) { return handle_.ReadAsync(length); }
  std::shared_ptr<platform::IoOperation> WriteAsync(std::span<const uint8_t> data) {
    return handle_.WriteAsync(data);
  }
  bool Cancel(const std::shared_ptr<platform::IoOperation>& op) { return handle_.Cancel(op); }

  // Any control: the raw result.
  platform::IoResult Control(ULONG code, std::span<const uint8_t> input = {}, size_t output_capacity = 0) {
    return handle_.DeviceIoControl(code, input, output_capacity);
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

  platform::FileHandle handle_;
};

// "115200 8N1"-style text of a line setting.
std::string Describe(const LineSettings& line);

}  // namespace host
