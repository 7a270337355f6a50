// The management tool's parts: collecting, decoding and printing the five serial blocks.
#include "vortcom-wmi/report.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <functional>

#include "vortcomd/text.h"

namespace vortcom_wmi {

// The position in this table is the index shared by PortReport's reads and decode_errors and by
// the name lists in CollectReports. The port name must stay first, because CollectReports takes
// its list of ports from entry 0. The last column is the buffer size passed to Query; for the port
// name, 258 bytes hold the 2-byte length and up to 256 bytes of text, or 128 UTF-16 units.
const std::array<BlockKind, kBlockCount> kBlockKinds = {{
    {Block::kPortName, "port_name", "Port name (MSSerial_PortName)", MSSerial_PortName_GUID, 258},
    {Block::kCommInfo, "comm_info", "Communication (MSSerial_CommInfo)", MSSerial_CommInfo_GUID,
     sizeof(SERIAL_WMI_COMM_DATA)},
    {Block::kHardware, "hardware", "Hardware (MSSerial_HardwareConfiguration)",
     MSSerial_HardwareConfiguration_GUID, sizeof(SERIAL_WMI_HW_DATA)},
    {Block::kPerformance, "performance", "Performance (MSSerial_PerformanceInformation)",
     MSSerial_PerformanceInformation_GUID, sizeof(SERIAL_WMI_PERF_DATA)},
    {Block::kProperties, "properties", "Properties (MSSerial_CommProperties)", MSSerial_CommProperties_GUID,
     sizeof(SERIAL_WMI_COMM_PROPERTIES)},
}};

namespace {

std::string Utf8(const std::u16string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A high surrogate followed by a low one is a single character, so both units are consumed.
    // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The size check comes before the
    // look at the next unit, so a high surrogate at the end does not read past the text.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    }
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      // Two bytes carry 5 + 6 bits: U+00E9 becomes C3 A9. The longer forms below add further
      // groups of 6 bits in the same way.
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    } else {
      out += char(0xF0 | (c >> 18));
      out += char(0x80 | ((c >> 12) & 0x3F));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

template <typename T>
bool DecodeFixed(const std::vector<uint8_t>& data, std::optional<T>* out, std::string* error) {
  // The size must match exactly; shorter and longer replies are both refused, and the output stays
  // empty. The bytes are then copied with memcpy, which does not need the vector's data to be
  // aligned for T.
  if (data.size() != sizeof(T)) {
    *error = std::to_string(data.size()) + " bytes, expected " + std::to_string(sizeof(T));
    return false;
  }
  T value;
  std::memcpy(&value, data.data(), sizeof(T));
  *out = value;
  return true;
}

void Decode(PortReport* report) {
  for (size_t i = 0; i < kBlockCount; ++i) {
    const BlockRead& read = report->reads[i];
    // A block that was not read keeps an empty optional and an empty decode error; Problem then
    // reports its status. A block that was read ends with either a value or a decode error.
    if (!NT_SUCCESS(read.status)) continue;
    std::string& error = report->decode_errors[i];
    switch (kBlockKinds[i].block) {
      case Block::kPortName: {
        std::string name;
        // The name goes through a local, so report->port_name stays empty on failure and Decoded
        // can tell the two cases apart.
        if (DecodePortName(read.data, &name, &error)) report->port_name = name;
        break;
      }
      case Block::kCommInfo:
        DecodeFixed(read.data, &report->comm, &error);
        break;
      case Block::kHardware:
        DecodeFixed(read.data, &report->hardware, &error);
        break;
      case Block::kPerformance:
        DecodeFixed(read.data, &report->performance, &error);
        break;
      case Block::kProperties:
        DecodeFixed(read.data, &report->properties, &error);
        break;
    }
  }
}

// ---- Fields ----------------------------------------------------------------------------------------
// One shown field of a block: a number (shown in decimal or in hex), a truth value, or text.
struct Value {
  // The number field serves three kinds: kNumber and kHex hold the value itself, kBool counts
  // anything but 0 as true. kText uses the text field and leaves number at 0.
  enum class Kind { kNumber, kHex, kBool, kText } kind = Kind::kNumber;
  uint64_t number = 0;
  std::string text;

  std::string ForTable() const {
    char buffer[32];
    switch (kind) {
      case Kind::kNumber:
        return std::to_string(number);
      case Kind::kHex:
        std::snprintf(buffer, sizeof(buffer), "0x%" PRIX64, number);
        return buffer;
      case Kind::kBool:
        return number != 0 ? "yes" : "no";
      case Kind::kText:
        return text;
    }
    return {};
  }
  void ToJson(vortcomd::Json& json, const char* key) const {
    switch (kind) {
      case Kind::kNumber:
      // JSON has no hex numbers, so kHex differs from kNumber in the table alone: 17 shows as 0x11
      // there and as 17 in JSON.
      case Kind::kHex:
        json.Num(key, number);
        break;
      case Kind::kBool:
        json.Bool(key, number != 0);
        break;
      case Kind::kText:
        json.Str(key, text);
        break;
    }
  }
};

Value Num(uint64_t v) {
  return {Value::Kind::kNumber, v, {}};
}
Value Hex(uint64_t v) {
  return {Value::Kind::kHex, v, {}};
}
Value Flag(uint64_t v) {
  return {Value::Kind::kBool, v, {}};
}
Value Text(std::string v) {
  return {Value::Kind::kText, 0, std::move(v)};
}

// The index is checked before the lookup, so an unknown code is shown as its number instead of
// reading past the array: 2 gives "even", 7 gives 7. In JSON the field is thus normally a string
// but a number for an unknown code.
Value ParityName(ULONG parity) {
  static const char* const kNames[] = {"none", "odd", "even", "space", "mark"};
  return parity < 5 ? Text(kNames[parity]) : Num(parity);
}
// The code is an index, not a count: 0 is "1", 1 is "1.5" and 2 is "2". A code of 3 or more comes
// out as a plain number, as in ParityName.
Value StopBitsName(ULONG stop_bits) {
  static const char* const kNames[] = {"1", "1.5", "2"};
  return stop_bits < 3 ? Text(kNames[stop_bits]) : Num(stop_bits);
}

// Ties one shown value to its block and to its two names. get dereferences the block's optional
// without a test, so callers must check Decoded for that block first.
struct Field {
  Block block;
  const char* label;  // in the table
  const char* key;    // in JSON
  std::function<Value(const PortReport&)> get;
};

// These macros build a Field whose lambda reads one member of a decoded block. make picks the
// presentation (Num, Hex, Flag or a naming function); the hardware and performance versions fix it
// to Num.
#define VP_COMM(label, key, make, member)                                                  \
  Field {                                                                                  \
    Block::kCommInfo, label, key, [](const PortReport& r) { return make(r.comm->member); } \
  }
#define VP_HW(label, key, member)                                                             \
  Field {                                                                                     \
    Block::kHardware, label, key, [](const PortReport& r) { return Num(r.hardware->member); } \
  }
#define VP_PERF(label, key, member)                                                                 \
  Field {                                                                                           \
    Block::kPerformance, label, key, [](const PortReport& r) { return Num(r.performance->member); } \
  }
#define VP_PROP(label, key, make, member)                                                          \
  Field {                                                                                          \
    Block::kProperties, label, key, [](const PortReport& r) { return make(r.properties->member); } \
  }

const std::vector<Field>& Fields() {
  // Built once, on the first call. PrintTable and ReportsJson both walk this list, so a field
  // added here appears in both, and the order within a block is the order shown. Keys must be
  // unique within a block, since they become members of the same JSON object.
  static const std::vector<Field> fields = {
      {Block::kPortName, "Name", "name", [](const PortReport& r) { return Text(*r.port_name); }},
      VP_COMM("Baud rate", "baud_rate", Num, BaudRate),
      VP_COMM("Bits per byte", "bits_per_byte", Num, BitsPerByte),
      VP_COMM("Parity", "parity", ParityName, Parity),
      VP_COMM("Parity check", "parity_check_enable", Flag, ParityCheckEnable),
      VP_COMM("Stop bits", "stop_bits", StopBitsName, StopBits),
      VP_COMM("XOFF character", "xoff_character", Hex, XoffCharacter),
      VP_COMM("XOFF threshold", "xoff_xmit_threshold", Num, XoffXmitThreshold),
      VP_COMM("XON character", "xon_character", Hex, XonCharacter),
      VP_COMM("XON threshold", "xon_xmit_threshold", Num, XonXmitThreshold),
      VP_COMM("Maximum baud rate", "maximum_baud_rate", Num, MaximumBaudRate),
      VP_COMM("Maximum output buffer", "maximum_output_buffer_size", Num, MaximumOutputBufferSize),
      VP_COMM("Maximum input buffer", "maximum_input_buffer_size", Num, MaximumInputBufferSize),
      VP_COMM("16-bit mode", "support_16bit_mode", Flag, Support16BitMode),
      VP_COMM("DTR/DSR", "support_dtr_dsr", Flag, SupportDTRDSR),
      VP_COMM("Interval time-outs", "support_interval_timeouts", Flag, SupportIntervalTimeouts),
      VP_COMM("Parity checking", "support_parity_check", Flag, SupportParityCheck),
      VP_COMM("RTS/CTS", "support_rts_cts", Flag, SupportRTSCTS),
      VP_COMM("XON/XOFF", "support_xon_xoff", Flag, SupportXonXoff),
      VP_COMM("Settable baud rate", "settable_baud_rate", Flag, SettableBaudRate),
      VP_COMM("Settable data bits", "settable_data_bits", Flag, SettableDataBits),
      VP_COMM("Settable flow control", "settable_flow_control", Flag, SettableFlowControl),
      VP_COMM("Settable parity", "settable_parity", Flag, SettableParity),
      VP_COMM("Settable parity check", "settable_parity_check", Flag, SettableParityCheck),
      VP_COMM("Settable stop bits", "settable_stop_bits", Flag, SettableStopBits),
      VP_COMM("In use", "is_busy", Flag, IsBusy),
      VP_HW("IRQ number", "irq_number", IrqNumber),
      VP_HW("IRQ vector", "irq_vector", IrqVector),
      VP_HW("IRQ level", "irq_level", IrqLevel),
      VP_HW("IRQ affinity mask", "irq_affinity_mask", IrqAffinityMask),
      VP_HW("Interrupt type", "interrupt_type", InterruptType),
      VP_HW("Base I/O address", "base_io_address", BaseIOAddress),
      VP_PERF("Received", "received_count", ReceivedCount),
      VP_PERF("Transmitted", "transmitted_count", TransmittedCount),
      VP_PERF("Framing errors", "frame_error_count", FrameErrorCount),
      VP_PERF("Overrun errors", "serial_overrun_error_count", SerialOverrunErrorCount),
      VP_PERF("Buffer overruns", "buffer_overrun_error_count", BufferOverrunErrorCount),
      VP_PERF("Parity errors", "parity_error_count", ParityErrorCount),
      VP_PROP("Packet length", "packet_length", Num, PacketLength),
      VP_PROP("Packet version", "packet_version", Num, PacketVersion),
      VP_PROP("Service mask", "service_mask", Hex, ServiceMask),
      VP_PROP("Maximum transmit queue", "max_tx_queue", Num, MaxTxQueue),
      VP_PROP("Maximum receive queue", "max_rx_queue", Num, MaxRxQueue),
      VP_PROP("Maximum baud", "max_baud", Hex, MaxBaud),
      VP_PROP("Provider subtype", "prov_sub_type", Num, ProvSubType),
      VP_PROP("Provider capabilities", "prov_capabilities", Hex, ProvCapabilities),
      VP_PROP("Settable parameters", "settable_params", Hex, SettableParams),
      VP_PROP("Settable baud rates", "settable_baud", Hex, SettableBaud),
      VP_PROP("Settable data bits", "settable_data", Hex, SettableData),
      VP_PROP("Settable stop bits and parity", "settable_stop_parity", Hex, SettableStopParity),
      VP_PROP("Current transmit queue", "current_tx_queue", Num, CurrentTxQueue),
      VP_PROP("Current receive queue", "current_rx_queue", Num, CurrentRxQueue),
      VP_PROP("Provider specific 1", "prov_spec1", Hex, ProvSpec1),
      VP_PROP("Provider specific 2", "prov_spec2", Hex, ProvSpec2),
      VP_PROP("Provider characters", "prov_char_size", Num, ProvCharSize),
  };
  return fields;
}

#undef VP_COMM
#undef VP_HW
#undef VP_PERF
#undef VP_PROP

// The optional is set when the read succeeded and its bytes decoded, so one test covers both kinds
// of failure. It guards the calls to Field::get.
bool Decoded(const PortReport& r, Block block) {
  switch (block) {
    case Block::kPortName:
      return r.port_name.has_value();
    case Block::kCommInfo:
      return r.comm.has_value();
    case Block::kHardware:
      return r.hardware.has_value();
    case Block::kPerformance:
      return r.performance.has_value();
    case Block::kProperties:
      return r.properties.has_value();
  }
  return false;
}

// Why a block of a port is not shown: its status, or what was wrong with its bytes.
std::string Problem(const PortReport& r, size_t block) {
  // Meant for blocks that are not decoded. The status is looked at first, because a decode error
  // exists just for reads that succeeded.
  if (!NT_SUCCESS(r.reads[block].status)) return vortcomd::StatusText(r.reads[block].status);
  return "malformed: " + r.decode_errors[block];
}

}  // namespace

// ---- Sources and collection ------------------------------------------------------------------------
NTSTATUS LocalSource::InstanceNames(const GUID& guid, std::vector<std::string>* names) {
  names->clear();
  // The order is kept as wmi_ gives it, since CollectReports uses a name's position as the
  // instance index for Query.
  for (const std::u16string& name : wmi_.InstanceNames(guid)) names->push_back(Utf8(name));
  return STATUS_SUCCESS;
}

platform::WmiResult LocalSource::Query(const GUID& guid, ULONG instance_index, ULONG buffer_size) {
  return wmi_.QueryBlock(guid, instance_index, buffer_size);
}

bool PortReport::Complete() const {
  for (size_t i = 0; i < kBlockCount; ++i)
    if (!Decoded(*this, kBlockKinds[i].block)) return false;
  return true;
}

// The data is a 16-bit byte count, low byte first, followed by that many bytes of UTF-16LE text.
// On failure the name is left alone and the error gives the sizes found.
bool DecodePortName(const std::vector<uint8_t>& data, std::string* name, std::string* error) {
  if (data.size() < 2) {
    *error = std::to_string(data.size()) + " bytes, shorter than the length";
    return false;
  }
  const size_t length = size_t(data[0]) | (size_t(data[1]) << 8);
  // An odd length would split a UTF-16 unit, and the count must cover the rest of the data
  // exactly. "COM3" is 8 bytes of text, so its length is 8 and the data has 10 bytes; 12 bytes
  // with the same length are refused.
  if (length % 2 != 0 || length + 2 != data.size()) {
    *error = "length " + std::to_string(length) + " in " + std::to_string(data.size()) + " bytes";
    return false;
  }
  std::u16string text;
  // The even length checked above keeps i + 1 inside the data.
  for (size_t i = 2; i < data.size(); i += 2) text += char16_t(data[i] | (data[i + 1] << 8));
  *name = Utf8(text);
  return true;
}

// Lists the instances of the five blocks first, then reads and decodes them port by port. A failed
// listing ends the whole collection with that status, while a failed query is stored in its port's
// report and the others go on.
NTSTATUS CollectReports(BlockSource& source, const std::string& only, std::vector<PortReport>* reports) {
  reports->clear();
  std::array<std::vector<std::string>, kBlockCount> names;
  for (size_t i = 0; i < kBlockCount; ++i) {
    const NTSTATUS status = source.InstanceNames(kBlockKinds[i].guid, &names[i]);
    if (!NT_SUCCESS(status)) return status;
  }
  // The instances of the port name block define the ports; an instance that appears under another
  // block alone is not reported.
  for (const std::string& instance : names[0]) {
    PortReport report;
    report.instance = instance;
    for (size_t i = 0; i < kBlockCount; ++i) {
      // The same port may stand at different positions in different blocks, so the index is looked
      // up per block. If a port is second under the port name but first under the hardware block,
      // it is queried with 1 and then 0.
      const auto at = std::find(names[i].begin(), names[i].end(), instance);
      if (at == names[i].end()) continue;  // not registered: STATUS_WMI_INSTANCE_NOT_FOUND
      platform::WmiResult r =
          source.Query(kBlockKinds[i].guid, static_cast<ULONG>(at - names[i].begin()), kBlockKinds[i].size);
      report.reads[i].status = r.status;
      if (NT_SUCCESS(r.status)) report.reads[i].data = std::move(r.data);
    }
    Decode(&report);
    // The filter has to wait for Decode, because the COM name comes out of the port name block. A
    // port whose name could not be read still matches by its instance name.
    if (!only.empty() && only != report.instance && only != report.port_name.value_or("")) continue;
    reports->push_back(std::move(report));
  }
  return STATUS_SUCCESS;
}

// ---- Output ------------------------------------------------------------------------------------------
void PrintTable(const std::vector<PortReport>& reports, std::FILE* out) {
  // Rows of cells: a block title (no cells), or a label and one cell per port.
  struct Row {
    std::string label;
    std::vector<std::string> cells;
    bool title = false;
  };
  std::vector<Row> rows;
  Row header{"Port", {}, false};
  for (const PortReport& r : reports) header.cells.push_back(r.Label());
  rows.push_back(header);
  Row instance{"Instance", {}, false};
  for (const PortReport& r : reports) instance.cells.push_back(r.instance);
  rows.push_back(instance);
  for (size_t b = 0; b < kBlockCount; ++b) {
    rows.push_back({kBlockKinds[b].title, {}, true});
    // The "Read" row appears if at least one port lacks this block, and gives "ok" or the reason
    // per port. With everything decoded the row is left out.
    const bool all = std::all_of(reports.begin(), reports.end(),
                                 [&](const PortReport& r) { return Decoded(r, kBlockKinds[b].block); });
    if (!all) {
      Row problem{"Read", {}, false};
      for (const PortReport& r : reports)
        problem.cells.push_back(Decoded(r, kBlockKinds[b].block) ? "ok" : Problem(r, b));
      rows.push_back(problem);
    }
    for (const Field& f : Fields()) {
      if (f.block != kBlockKinds[b].block) continue;
      Row row{f.label, {}, false};
      // A missing block shows "-" in its rows, so the cells stay in step with the ports and get
      // never touches an empty optional.
      for (const PortReport& r : reports)
        row.cells.push_back(Decoded(r, f.block) ? f.get(r).ForTable() : "-");
      rows.push_back(row);
    }
  }
  // Widths depend on the longest cell in a column, so the rows are complete before anything is
  // printed. Titles are skipped, as they stand on lines of their own and would widen the label
  // column.
  size_t label_width = 0;
  std::vector<size_t> widths(reports.size(), 0);
  for (const Row& row : rows) {
    if (row.title) continue;
    label_width = std::max(label_width, row.label.size());
    for (size_t c = 0; c < row.cells.size(); ++c) widths[c] = std::max(widths[c], row.cells[c].size());
  }
  for (const Row& row : rows) {
    if (row.title) {
      std::fprintf(out, "\n%s\n", row.label.c_str());
      continue;
    }
    // The longest label, "Settable stop bits and parity", has 29 characters, so "Name" is followed
    // by 25 spaces and the first cell starts after 2 + 29 + 2 characters.
    std::string line = "  " + row.label + std::string(label_width - row.label.size(), ' ');
    for (size_t c = 0; c < row.cells.size(); ++c) {
      line += "  " + row.cells[c];
      // The last cell is not padded, which avoids trailing spaces.
      if (c + 1 < row.cells.size()) line += std::string(widths[c] - row.cells[c].size(), ' ');
    }
    std::fprintf(out, "%s\n", line.c_str());
  }
}

std::string ReportsJson(const std::vector<PortReport>& reports) {
  vortcomd::Json json;
  json.Open().OpenArray("ports");
  for (const PortReport& r : reports) {
    json.Open();
    json.Str("instance", r.instance);
    // The name member is present either way: a string, or null when it could not be read or
    // decoded.
    if (r.port_name) {
      json.Str("name", *r.port_name);
    } else {
      json.Null("name");
    }
    for (size_t b = 0; b < kBlockCount; ++b) {
      const Block block = kBlockKinds[b].block;
      json.Open(kBlockKinds[b].key);
      // A decoded block lists its fields; otherwise its object holds "status" instead. No field
      // uses that key, so its presence tells a reader that the block is missing.
      if (Decoded(r, block)) {
        for (const Field& f : Fields())
          if (f.block == block) f.get(r).ToJson(json, f.key);
      } else {
        json.Str("status", vortcomd::StatusText(r.reads[b].status));
        // Here the read itself succeeded, so the status alone would not explain the gap; the
        // decode error does.
        if (NT_SUCCESS(r.reads[b].status)) json.Str("error", r.decode_errors[b]);
      }
      json.Close();
    }
    json.Close();
  }
  json.Close().Close();
  return json.text();
}

// Collects, prints, then sets the exit status. What could be read is printed to out even if some
// blocks failed, and the complaints go to err, so JSON on out stays free of messages.
int RunWithSource(const Options& options, BlockSource& source, std::FILE* out, std::FILE* err) {
  std::vector<PortReport> reports;
  const NTSTATUS status = CollectReports(source, options.port, &reports);
  if (!NT_SUCCESS(status)) {
    std::fprintf(err, "vortcom-wmi: cannot list the management blocks: %s\n",
                 vortcomd::StatusText(status).c_str());
    return kExitFailed;
  }
  // An empty result has two causes, told apart by whether a port was asked for; both give
  // kExitNoPort.
  if (reports.empty()) {
    if (options.port.empty()) {
      std::fprintf(err, "vortcom-wmi: no serial port publishes its management blocks\n");
    } else {
      std::fprintf(err, "vortcom-wmi: no port named %s\n", options.port.c_str());
    }
    return kExitNoPort;
  }
  if (options.json) {
    std::fprintf(out, "%s\n", ReportsJson(reports).c_str());
  } else {
    PrintTable(reports, out);
  }
  int exit_status = kExitOk;
  // One missing block on one port is enough for kExitFailed, but the loop goes on so that each gap
  // gets its own line on err.
  for (const PortReport& r : reports) {
    for (size_t b = 0; b < kBlockCount; ++b) {
      if (Decoded(r, kBlockKinds[b].block)) continue;
      std::fprintf(err, "vortcom-wmi: %s: %s: %s\n", r.Label().c_str(), kBlockKinds[b].title,
                   Problem(r, b).c_str());
      exit_status = kExitFailed;
    }
  }
  return exit_status;
}

}  // namespace vortcom_wmi
