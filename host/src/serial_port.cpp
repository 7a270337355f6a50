/*
 * Turns typed serial calls into device control requests on handle_. Setters send a record through
 * SetRecord, getters fetch one through GetRecord, and requests without a record go through
 * Control. Waiting for events also has an asynchronous form, whose finished operation EventsOf
 * decodes. The request's NTSTATUS is returned to the caller, who should read output arguments only
 * after success.
 */
#include "host/serial_port.h"

#include <cstring>

namespace host {

NTSTATUS SerialPort::Open(platform::IoManager& io, const std::u16string& name, SerialPort* out,
                          const platform::CallerIdentity& caller, ACCESS_MASK access) {
  platform::FileHandle handle;
  const NTSTATUS status = io.Open(name, caller, access, &handle);
  // A failed open leaves *out, and any port it already holds, as it was.
  if (NT_SUCCESS(status)) *out = SerialPort(std::move(handle));
  return status;
}

// A handle with no file behind it yields no_file_, so callers get a valid reference in either
// case.
platform::FileHandle& SerialPort::handle() {
  platform::FileHandle* file = handle_->file();
  return file != nullptr ? *file : no_file_;
}

platform::IoResult SerialPort::Write(const std::string& text) {
  // Sends the characters alone, without a terminating NUL; embedded NULs are sent because the
  // length comes from size().
  return handle_->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Copies the first size bytes of a successful reply into out. Extra bytes are ignored, and out is
// untouched on failure.
NTSTATUS SerialPort::CopyOut(const platform::IoResult& result, void* out, size_t size) {
  if (!NT_SUCCESS(result.status)) return result.status;
  // A reply shorter than the record is a fault of the other side, not a partial record.
  if (result.output.size() < size) return STATUS_INFO_LENGTH_MISMATCH;
  std::memcpy(out, result.output.data(), size);
  return result.status;
}

NTSTATUS SerialPort::SetBaudRate(ULONG baud) {
  return SetRecord(IOCTL_SERIAL_SET_BAUD_RATE, SERIAL_BAUD_RATE{baud});
}
NTSTATUS SerialPort::GetBaudRate(ULONG* baud) {
  SERIAL_BAUD_RATE record{};
  const NTSTATUS status = GetRecord(IOCTL_SERIAL_GET_BAUD_RATE, &record);
  if (NT_SUCCESS(status)) *baud = record.BaudRate;
  return status;
}
NTSTATUS SerialPort::SetLineControl(const SERIAL_LINE_CONTROL& line) {
  return SetRecord(IOCTL_SERIAL_SET_LINE_CONTROL, line);
}
NTSTATUS SerialPort::GetLineControl(SERIAL_LINE_CONTROL* line) {
  return GetRecord(IOCTL_SERIAL_GET_LINE_CONTROL, line);
}

NTSTATUS SerialPort::SetLine(const LineSettings& line) {
  // Two separate requests: if the line control is refused, the new baud rate is already in force.
  const NTSTATUS status = SetBaudRate(line.baud);
  if (!NT_SUCCESS(status)) return status;
  // The record's order is stop bits, parity, word length, which differs from the usual way of
  // writing 8N1.
  return SetLineControl(SERIAL_LINE_CONTROL{line.stop_bits, line.parity, line.data_bits});
}
NTSTATUS SerialPort::GetLine(LineSettings* line) {
  // Gathered in a local, so *line changes only when both requests succeeded and never holds half
  // of the settings.
  LineSettings got;
  NTSTATUS status = GetBaudRate(&got.baud);
  if (!NT_SUCCESS(status)) return status;
  SERIAL_LINE_CONTROL control{};
  status = GetLineControl(&control);
  if (!NT_SUCCESS(status)) return status;
  got.data_bits = control.WordLength;
  got.parity = control.Parity;
  got.stop_bits = control.StopBits;
  *line = got;
  return status;
}

NTSTATUS SerialPort::SetHandFlow(const SERIAL_HANDFLOW& handflow) {
  return SetRecord(IOCTL_SERIAL_SET_HANDFLOW, handflow);
}
NTSTATUS SerialPort::GetHandFlow(SERIAL_HANDFLOW* handflow) {
  return GetRecord(IOCTL_SERIAL_GET_HANDFLOW, handflow);
}
NTSTATUS SerialPort::SetChars(const SERIAL_CHARS& chars) { return SetRecord(IOCTL_SERIAL_SET_CHARS, chars); }
NTSTATUS SerialPort::GetChars(SERIAL_CHARS* chars) { return GetRecord(IOCTL_SERIAL_GET_CHARS, chars); }
NTSTATUS SerialPort::SetTimeouts(const SERIAL_TIMEOUTS& timeouts) {
  return SetRecord(IOCTL_SERIAL_SET_TIMEOUTS, timeouts);
}
NTSTATUS SerialPort::GetTimeouts(SERIAL_TIMEOUTS* timeouts) {
  return GetRecord(IOCTL_SERIAL_GET_TIMEOUTS, timeouts);
}
NTSTATUS SerialPort::SetQueueSize(ULONG in_size, ULONG out_size) {
  return SetRecord(IOCTL_SERIAL_SET_QUEUE_SIZE, SERIAL_QUEUE_SIZE{in_size, out_size});
}

NTSTATUS SerialPort::SetWaitMask(ULONG mask) { return SetRecord(IOCTL_SERIAL_SET_WAIT_MASK, mask); }
NTSTATUS SerialPort::GetWaitMask(ULONG* mask) { return GetRecord(IOCTL_SERIAL_GET_WAIT_MASK, mask); }

std::shared_ptr<platform::IoOperation> SerialPort::WaitOnMaskAsync() {
  // The output has room for one ULONG, the event mask that EventsOf reads back.
  return handle_->DeviceIoControlAsync(IOCTL_SERIAL_WAIT_ON_MASK, {}, sizeof(ULONG));
}
// Gives 0 for a wait that failed, was cancelled or returned fewer than four bytes, so 0 means no
// events to handle and not why. The status tells the cases apart.
ULONG SerialPort::EventsOf(const platform::IoOperation& wait) {
  const std::vector<uint8_t> output = wait.Output();
  ULONG events = 0;
  if (NT_SUCCESS(wait.Status()) && output.size() >= sizeof(events)) std::memcpy(&events, output.data(), sizeof(events));
  return events;
}
// Blocking form of WaitOnMaskAsync; here a failed wait shows in the returned status.
NTSTATUS SerialPort::WaitOnMask(ULONG* events) { return GetRecord(IOCTL_SERIAL_WAIT_ON_MASK, events); }

NTSTATUS SerialPort::Purge(ULONG mask) { return SetRecord(IOCTL_SERIAL_PURGE, mask); }

NTSTATUS SerialPort::EscapeFunction(Escape function) {
  // Indexed by the value of Escape, so the order must match the enumerators, and a value outside 0
  // to 8 would read past the table. A new enumerator needs its code at the same position.
  static constexpr ULONG kCodes[] = {IOCTL_SERIAL_SET_DTR,      IOCTL_SERIAL_CLR_DTR,       IOCTL_SERIAL_SET_RTS,
                                     IOCTL_SERIAL_CLR_RTS,      IOCTL_SERIAL_SET_XON,       IOCTL_SERIAL_SET_XOFF,
                                     IOCTL_SERIAL_SET_BREAK_ON, IOCTL_SERIAL_SET_BREAK_OFF, IOCTL_SERIAL_RESET_DEVICE};
  return Control(kCodes[static_cast<int>(function)]).status;
}

NTSTATUS SerialPort::GetModemStatus(ULONG* status) { return GetRecord(IOCTL_SERIAL_GET_MODEMSTATUS, status); }
NTSTATUS SerialPort::GetDtrRts(ULONG* state) { return GetRecord(IOCTL_SERIAL_GET_DTRRTS, state); }
NTSTATUS SerialPort::GetCommStatus(SERIAL_STATUS* status) { return GetRecord(IOCTL_SERIAL_GET_COMMSTATUS, status); }
NTSTATUS SerialPort::GetProperties(SERIAL_COMMPROP* properties) {
  return GetRecord(IOCTL_SERIAL_GET_PROPERTIES, properties);
}
NTSTATUS SerialPort::GetStats(SERIALPERF_STATS* stats) { return GetRecord(IOCTL_SERIAL_GET_STATS, stats); }
NTSTATUS SerialPort::ClearStats() { return Control(IOCTL_SERIAL_CLEAR_STATS).status; }

// Formats for people: baud 115200, 8 data bits, parity 0 and stop bits 0 give "115200 8N1". The
// stop value is an index, not a count, so 2 prints as 2 but 1 as 1.5; values outside either table
// print as a question mark.
std::string Describe(const LineSettings& line) {
  static constexpr char kParity[] = {'N', 'O', 'E', 'M', 'S'};
  static constexpr const char* kStop[] = {"1", "1.5", "2"};
  std::string text = std::to_string(line.baud) + " " + std::to_string(line.data_bits);
  text += line.parity < sizeof(kParity) ? kParity[line.parity] : '?';
  text += line.stop_bits < 3 ? kStop[line.stop_bits] : "?";
  return text;
}

}  // namespace host
