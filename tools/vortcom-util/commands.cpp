/*
 * Runs one vendor command on a serial port and reports the result as text or JSON. RunOnPort finds
 * the command in a table and calls its function with a Context, which carries the options, the
 * vendor port, the two streams, the JSON document and a failure flag. Command functions pass
 * request statuses to Check, which reports a bad one on the error stream and sets the flag. Text
 * goes out as it is produced, while JSON is collected and written once at the end. The flag
 * decides the exit code, so a command reading several values can lose one and still show the rest.
 */
#include "vortcom-util/commands.h"

#include <chrono>
#include <cstdarg>
#include <fstream>
#include <iterator>
#include <unistd.h>
#include <vector>

#include "host/vendor.h"
#include "vortcom-util/usb_descriptors.h"
#include "vortcomd/text.h"

namespace vortcom_util {
namespace {

using vortcomd::Json;

// One EEPROM byte costs the chip's busy protocol about 10 ms; reads go in chunks so the progress
// bar moves.
constexpr unsigned kEepromSize = 256;
constexpr unsigned kEepromChunk = 16;
constexpr double kSecondsPerEepromByte = 0.010;

// `width` is the least number of digits after the 0x, not a limit: 5 at width 2 gives "0x05", and
// 0x123 at width 2 gives "0x123".
std::string Hex(unsigned value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*X", width, value);
  return text;
}

// Each UTF-16 unit outside printable ASCII becomes one '?', so a character stored as a surrogate
// pair gives two. This also keeps control characters in a device's strings from reaching the
// terminal.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

// The state one command run shares between its steps. It keeps a reference to the options, which
// must therefore outlive it.
class Context {
 public:
  Context(const Options& options, host::SerialPort& port, std::FILE* out, std::FILE* err)
      : options_(options), vendor_(port), out_(out), err_(err) {}

  const Options& options() const { return options_; }
  host::VendorPort& vendor() { return vendor_; }
  std::FILE* out() const { return out_; }
  Json& json() { return json_; }

  // Records a failed step; false so callers can return it.
  bool Check(NTSTATUS status, const std::string& what) {
    // NT_SUCCESS accepts any status that is not negative, so success and informational codes pass,
    // and warnings and errors are reported.
    if (NT_SUCCESS(status)) return true;
    std::fprintf(err_, "vortcom-util: %s: %s (%s)\n", what.c_str(), host::DescribeVendorStatus(status).c_str(),
                 vortcomd::StatusText(status).c_str());
    // The flag is not cleared again: a later step that succeeds does not turn the run back into a
    // success.
    failed_ = true;
    return false;
  }
  // For failures that have no NTSTATUS, such as a bad descriptor or an unusable file. Like Check
  // it writes to the error stream in JSON mode too, which leaves the output stream to the
  // document.
  void Fail(const std::string& message) {
    std::fprintf(err_, "vortcom-util: %s\n", message.c_str());
    failed_ = true;
  }
  bool failed() const { return failed_; }

  // Silent in JSON mode, so that the output stream then carries nothing but the document. Command
  // functions can thus call it unconditionally beside their JSON calls.
  void Print(const char* format, ...) {
    if (options_.json) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(out_, format, args);
    va_end(args);
  }

  // A progress bar on stderr when it is a terminal; a start and an end line otherwise.
  void Progress(const char* what, unsigned done, unsigned total, std::chrono::steady_clock::time_point since) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
    if (isatty(fileno(err_))) {
      // Multiplying before dividing keeps the integer result useful: 128 of 256 bytes fill 128 *
      // 30 / 256 = 15 cells, where 128 / 256 first would give 0. A total of zero counts as a full
      // bar and avoids dividing by zero.
      const unsigned width = 30, filled = total == 0 ? width : done * width / total;
      std::fprintf(err_, "\r%s [%s%s] %u/%u bytes %.1f s", what, std::string(filled, '#').c_str(),
                   std::string(width - filled, '.').c_str(), done, total, seconds);
      // Until the last step the carriage return redraws the same line; the newline at the end lets
      // later output start on a line of its own.
      if (done == total) std::fputc('\n', err_);
    } else if (done == 0) {
      // The announced time is twice the per-byte cost: 256 bytes give 256 * 0.010 * 2, shown as
      // about 5.1 s.
      std::fprintf(err_, "%s: %u bytes, about %.1f s\n", what, total, total * kSecondsPerEepromByte * 2);
    } else if (done == total) {
      std::fprintf(err_, "%s: %u bytes in %.1f s\n", what, total, seconds);
    }
    // The bar has no newline until it is complete, so a buffered stream could hold it back without
    // this flush.
    std::fflush(err_);
  }

 private:
  const Options& options_;
  host::VendorPort vendor_;
  std::FILE* out_;
  std::FILE* err_;
  Json json_;
  bool failed_ = false;
};

// The queries are independent: one that fails leaves its fields out and the next is still made.
// The JSON object is closed on each path, so it stays well formed with fields missing.
void Info(Context& c) {
  int generation = 0;
  unsigned version = 0;
  std::vector<uint8_t> device;
  c.json().Open();
  if (c.Check(c.vendor().GetChipGeneration(&generation), "chip generation")) {
    c.json().Int("generation", generation);
    // A negative generation comes with a successful status, so it is not a failure: JSON gets the
    // number as it is and the text adds a note.
    c.Print("chip generation   %d%s\n", generation, generation < 0 ? " (not recognised)" : "");
  }
  if (c.Check(c.vendor().GetDriverVersion(&version), "driver version")) {
    c.json().Num("driver_version", version);
    c.Print("driver version    %u\n", version);
  }
  DeviceDescriptor d;
  std::string error;
  if (c.Check(c.vendor().GetDeviceDescriptor(&device), "device descriptor")) {
    if (!ParseDeviceDescriptor(device, &d, &error)) {
      c.Fail("device descriptor: " + error);
    } else {
      c.json().Str("vendor_id", Hex(d.vendor_id, 4)).Str("product_id", Hex(d.product_id, 4));
      c.json().Str("device_version", BcdText(d.device_version));
      c.Print("vendor:product    %04x:%04x, device version %s\n", d.vendor_id, d.product_id,
              BcdText(d.device_version).c_str());
      const std::pair<const char*, uint8_t> strings[] = {
          {"manufacturer", d.manufacturer_index}, {"product", d.product_index}, {"serial", d.serial_index}};
      for (const auto& [name, index] : strings) {
        std::u16string text;
        // In USB descriptors index 0 means that the device has no such string, so its key is left
        // out and no request is made.
        if (index == 0) continue;
        if (c.Check(c.vendor().GetStringDescriptor(index, &text), std::string(name) + " string")) {
          c.json().Str(name, Narrow(text));
          c.Print("%-17s %s\n", name, Narrow(text).c_str());
        }
      }
    }
  }
  c.json().Close();
}

// Reads and parses the device and configuration descriptors separately, so a failure in one still
// lets the other be shown. Nested JSON parts are opened and closed inside the branch that fills
// them, which keeps the document balanced when a branch is skipped.
void Descriptors(Context& c) {
  std::vector<uint8_t> device, set;
  std::string error;
  DeviceDescriptor d;
  Configuration config;
  c.json().Open();
  if (c.Check(c.vendor().GetDeviceDescriptor(&device), "device descriptor")) {
    if (!ParseDeviceDescriptor(device, &d, &error)) {
      c.Fail("device descriptor: " + error);
    } else {
      c.json().Open("device")
          .Str("usb_version", BcdText(d.usb_version))
          .Num("class", d.device_class).Num("subclass", d.device_subclass).Num("protocol", d.device_protocol)
          .Num("max_packet_size0", d.max_packet_size0)
          .Str("vendor_id", Hex(d.vendor_id, 4)).Str("product_id", Hex(d.product_id, 4))
          .Str("device_version", BcdText(d.device_version))
          .Num("manufacturer_index", d.manufacturer_index).Num("product_index", d.product_index)
          .Num("serial_index", d.serial_index).Num("configurations", d.configurations)
          .Close();
      c.Print("Device descriptor\n");
      c.Print("  USB %s, class %u/%u/%u, control packets of %u bytes\n", BcdText(d.usb_version).c_str(),
              d.device_class, d.device_subclass, d.device_protocol, d.max_packet_size0);
      c.Print("  vendor %04x, product %04x, device version %s, %u configuration(s)\n", d.vendor_id,
              d.product_id, BcdText(d.device_version).c_str(), d.configurations);
    }
  }
  if (c.Check(c.vendor().GetConfigDescriptor(&set), "configuration descriptor")) {
    if (!ParseConfiguration(set, &config, &error)) {
      c.Fail("configuration descriptor: " + error);
    } else {
      // This object stays open while the interfaces are added below; further fields of the
      // configuration itself must come before the array is opened.
      c.json().Open("configuration").Num("total_length", config.total_length).Num("value", config.value)
          .Str("attributes", Hex(config.attributes, 2)).Num("max_power_ma", config.max_power_ma);
      // Bit 0x40 of a configuration's attributes marks it self-powered: 0xC0 prints as
      // self-powered, 0x80 as bus-powered.
      c.Print("Configuration %u: %u bytes, attributes 0x%02X (%s), up to %u mA\n", config.value,
              config.total_length, config.attributes, (config.attributes & 0x40) ? "self-powered" : "bus-powered",
              config.max_power_ma);
      c.json().OpenArray("interfaces");
      for (const Interface& i : config.interfaces) {
        // Leaves two levels open, the interface's object and its endpoints array, so that the loop
        // below can append to the array.
        c.json().Open().Num("number", i.number).Num("alternate", i.alternate).Num("class", i.interface_class)
            .Num("subclass", i.interface_subclass).Num("protocol", i.interface_protocol).OpenArray("endpoints");
        c.Print("  interface %u.%u: class %u/%u/%u\n", i.number, i.alternate, i.interface_class,
                i.interface_subclass, i.interface_protocol);
        for (const Endpoint& e : i.endpoints) {
          c.json().Open().Str("address", Hex(e.address, 2)).Str("kind", EndpointKind(e))
              .Num("max_packet_size", e.max_packet_size).Num("interval", e.interval).Close();
          c.Print("    endpoint 0x%02X  %-14s %4u bytes, interval %u\n", e.address, EndpointKind(e).c_str(),
                  e.max_packet_size, e.interval);
        }
        // Ends the endpoints array first, then the interface's object.
        c.json().Close().Close();
      }
      // Ends the interfaces array, then the configuration object.
      c.json().Close().Close();
    }
  }
  if (!device.empty() && d.product_index != 0) {
    c.json().OpenArray("strings");
    c.Print("Strings\n");
    for (uint8_t index : {d.manufacturer_index, d.product_index, d.serial_index}) {
      std::u16string text;
      if (index == 0) continue;
      if (c.Check(c.vendor().GetStringDescriptor(index, &text), "string " + std::to_string(index))) {
        c.json().Open().Num("index", index).Str("text", Narrow(text)).Close();
        c.Print("  %u  %s\n", index, Narrow(text).c_str());
      }
    }
    c.json().Close();
  }
  c.json().Close();
}

// Reads `count` bytes from `start` in chunks and returns false once a failure has been reported;
// `bytes` then holds just the chunks before it. The caller checks the range against the EEPROM's
// size. `what` labels the progress display.
bool ReadEeprom(Context& c, unsigned start, unsigned count, std::vector<uint8_t>* bytes, const char* what) {
  const auto since = std::chrono::steady_clock::now();
  bytes->clear();
  c.Progress(what, 0, count, since);
  while (bytes->size() < count) {
    // The bytes collected so far give the next address, so there is no separate position to keep
    // in step. From 0x10 with a count of 40 the reads are 16 bytes at 0x10, 16 at 0x20 and 8 at
    // 0x30.
    const unsigned at = start + static_cast<unsigned>(bytes->size());
    const unsigned n = std::min<unsigned>(kEepromChunk, count - static_cast<unsigned>(bytes->size()));
    std::vector<uint8_t> chunk;
    if (!c.Check(c.vendor().EepromRead(static_cast<uint16_t>(at), n, &chunk), "EEPROM read at " + Hex(at, 2))) {
      return false;
    }
    // The length must match exactly: an empty chunk accepted here would leave the loop without
    // progress, and a longer one would run past `count`.
    if (chunk.size() != n) {
      c.Fail("EEPROM read at " + Hex(at, 2) + " gave " + std::to_string(chunk.size()) + " bytes");
      return false;
    }
    bytes->insert(bytes->end(), chunk.begin(), chunk.end());
    c.Progress(what, static_cast<unsigned>(bytes->size()), count, since);
  }
  return true;
}

// Rows begin at `start` and are not aligned to multiples of 16: a dump from 0x05 labels its rows
// 05, 15, 25.
void HexDump(Context& c, unsigned start, const std::vector<uint8_t>& bytes) {
  for (size_t row = 0; row < bytes.size(); row += 16) {
    c.Print("%02zX ", start + row);
    for (size_t i = row; i < row + 16 && i < bytes.size(); ++i) c.Print(" %02X", bytes[i]);
    c.Print("\n");
  }
}

// Two lowercase digits a byte without separators, so the bytes 0A FF become "0aff". The buffer
// holds the two digits and the terminating zero.
std::string HexString(const std::vector<uint8_t>& bytes) {
  std::string out;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

void EepromDump(Context& c) {
  const unsigned start = c.options().start;
  // A count of 0 means the rest of the EEPROM: from 0x20 that is 256 - 32 = 224 bytes.
  unsigned count = c.options().count == 0 ? kEepromSize - start : c.options().count;
  if (start + count > kEepromSize) {
    c.Fail("the EEPROM has 256 bytes: " + std::to_string(count) + " from " + Hex(start, 2) + " run past its end");
    return;
  }
  std::vector<uint8_t> bytes;
  if (!ReadEeprom(c, start, count, &bytes, "reading EEPROM")) return;
  if (!c.options().file.empty()) {
    // Opened after the whole read has succeeded, because opening truncates: a failed read leaves
    // an existing file as it was.
    std::ofstream file(c.options().file, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state in which the write does nothing, so this
    // test reports that case too.
    if (!file) {
      c.Fail("cannot write " + c.options().file);
      return;
    }
    c.Print("%u bytes from 0x%02X written to %s\n", count, start, c.options().file.c_str());
  } else {
    HexDump(c, start, bytes);
  }
  // Reached on success alone; the early returns above leave the document empty, and RunOnPort then
  // prints none. The bytes are included even when they also went to a file.
  c.json().Open().Num("start", start).Num("count", count).Str("hex", HexString(bytes));
  if (!c.options().file.empty()) c.json().Str("file", c.options().file);
  c.json().Close();
}

// Loads and checks the whole image before the first write, so an image that does not fit changes
// nothing. A write that fails midway leaves the earlier chunks programmed.
void EepromProgram(Context& c) {
  std::ifstream file(c.options().file, std::ios::binary);
  if (!file) {
    c.Fail("cannot read " + c.options().file);
    return;
  }
  // The braces matter: with parentheses this line would declare a function. The stream-buffer
  // iterators take the bytes as they are, without skipping whitespace.
  const std::vector<uint8_t> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  const unsigned start = c.options().start;
  // From 0xF0 the largest image that passes has 16 bytes, as 240 + 16 = 256.
  if (image.empty() || start + image.size() > kEepromSize) {
    c.Fail(c.options().file + ": " + std::to_string(image.size()) + " bytes do not fit the 256-byte EEPROM from " +
           Hex(start, 2));
    return;
  }
  const auto since = std::chrono::steady_clock::now();
  const unsigned total = static_cast<unsigned>(image.size());
  c.Progress("programming EEPROM", 0, total, since);
  for (unsigned done = 0; done < total;) {
    const unsigned n = std::min(kEepromChunk, total - done);
    const std::span<const uint8_t> chunk(image.data() + done, n);
    // The range check above keeps start + done below 256, so the cast to one byte loses nothing.
    if (!c.Check(c.vendor().EepromWrite(static_cast<uint8_t>(start + done), chunk), "EEPROM write at " + Hex(start + done, 2))) {
      return;
    }
    done += n;
    c.Progress("programming EEPROM", done, total, since);
  }
  // Stays false with no_verify, and both the text and the JSON then show that the contents were
  // not read back.
  bool verified = false;
  std::vector<uint8_t> back;
  if (!c.options().no_verify) {
    if (!ReadEeprom(c, start, total, &back, "verifying EEPROM")) return;
    // ReadEeprom returned true, so `back` has exactly `total` bytes. The comparison stops at the
    // first difference, and the EEPROM keeps what was written.
    for (unsigned i = 0; i < total; ++i) {
      if (back[i] != image[i]) {
        c.Fail("verify: the byte at " + Hex(start + i, 2) + " reads " + Hex(back[i], 2) + ", not " + Hex(image[i], 2));
        return;
      }
    }
    verified = true;
  }
  c.Print("%u bytes programmed from 0x%02X%s\n", total, start, verified ? " and verified" : "");
  c.json().Open().Num("start", start).Num("count", total).Bool("verified", verified).Close();
}

// Four separate reads; a failed one drops its own key and line and sets the exit code, while the
// others still appear.
void PinsGet(Context& c) {
  c.json().Open();
  for (unsigned pin : {0u, 1u}) {
    bool high = false;
    if (c.Check(c.vendor().GetPinValue(pin, &high), "pin " + std::to_string(pin))) {
      c.json().Num(pin == 0 ? "gp0" : "gp1", high ? 1 : 0);
      c.Print("GP%u  %s\n", pin, high ? "high" : "low");
    }
  }
  uint16_t config = 0, data = 0;
  if (c.Check(c.vendor().GetGp23Config(&config), "GP2/GP3 configuration")) {
    c.json().Str("gp23_config", Hex(config, 4));
    c.Print("GP2/GP3 configuration  0x%04X\n", config);
  }
  if (c.Check(c.vendor().GetGp23Data(&data), "GP2/GP3 data")) {
    c.json().Str("gp23_data", Hex(data, 4));
    c.Print("GP2/GP3 data           0x%04X\n", data);
  }
  c.json().Close();
}

// The common ending of the commands that set something. They call it after Check has passed, so a
// failed set prints neither the text nor a JSON document.
void Done(Context& c, const std::string& what) {
  c.Print("%s\n", what.c_str());
  c.json().Open().Str("done", what).Close();
}

void PinSet(Context& c) {
  const unsigned pin = c.options().pin;
  if (!c.Check(c.vendor().SetPinValue(pin, c.options().value != 0), "pin " + std::to_string(pin))) return;
  Done(c, "GP" + std::to_string(pin) + (c.options().value ? " high" : " low"));
}

void PinDirection(Context& c) {
  const unsigned pin = c.options().pin;
  // Any direction other than "out" selects input here.
  const bool out = c.options().direction == "out";
  if (!c.Check(c.vendor().SetPinOutputEnable(pin, out), "pin " + std::to_string(pin))) return;
  Done(c, "GP" + std::to_string(pin) + (out ? " is an output" : " is an input"));
}

void Gp23Set(Context& c) {
  const bool config = c.options().which_register == "config";
  // Keeps the low 16 bits, and the message below shows this converted value: 0x12345 would be sent
  // and reported as 0x2345.
  const auto value = static_cast<uint16_t>(c.options().value);
  if (!c.Check(config ? c.vendor().SetGp23Config(value) : c.vendor().SetGp23Data(value), "GP2/GP3")) return;
  Done(c, std::string("GP2/GP3 ") + (config ? "configuration" : "data") + " set to " + Hex(value, 4));
}

void CbGet(Context& c) {
  c.json().Open();
  for (unsigned which : {1u, 2u}) {
    uint8_t value = 0;
    if (c.Check(c.vendor().GetCb(which, &value), "CB" + std::to_string(which))) {
      c.json().Str(which == 1 ? "cb1" : "cb2", Hex(value, 2));
      c.Print("CB%u  0x%02X\n", which, value);
    }
  }
  c.json().Close();
}

// The number of the CB to set comes in the `pin` option. The value goes out as 16 bits and is
// shown with four digits, whereas CbGet reads one byte and shows two.
void CbSet(Context& c) {
  const unsigned which = c.options().pin;
  const auto value = static_cast<uint16_t>(c.options().value);
  if (!c.Check(c.vendor().SetCb(which, value), "CB" + std::to_string(which))) return;
  Done(c, "CB" + std::to_string(which) + " set to " + Hex(value, 4));
}

void SignalsGet(Context& c) {
  uint16_t config = 0, data = 0;
  c.json().Open();
  if (c.Check(c.vendor().GetInputSignalConfig(&config), "input-signal configuration")) {
    c.json().Str("config", Hex(config, 4));
    c.Print("input-signal configuration  0x%04X\n", config);
  }
  if (c.Check(c.vendor().GetInputSignalData(&data), "input-signal data")) {
    c.json().Str("data", Hex(data, 4));
    c.Print("input-signal data           0x%04X\n", data);
  }
  c.json().Close();
}

void SignalsSet(Context& c) {
  // Anything but "config" selects the data register, as in Gp23Set.
  const bool config = c.options().which_register == "config";
  const auto value = static_cast<uint16_t>(c.options().value);
  if (!c.Check(config ? c.vendor().SetInputSignalConfig(value) : c.vendor().SetInputSignalData(value),
               "input-signal register")) {
    return;
  }
  Done(c, std::string("input-signal ") + (config ? "configuration" : "data") + " set to " + Hex(value, 4));
}

void RegRead(Context& c) {
  const unsigned reg = c.options().reg;
  // Without a count, one byte is read.
  const unsigned length = c.options().count == 0 ? 1 : c.options().count;
  std::vector<uint8_t> bytes;
  // Reading and writing use separate address mappings, so the output names the address along with
  // the register number; RegWrite does the same with its own.
  const uint16_t address = host::RegisterReadAddress(reg);
  if (!c.Check(c.vendor().ReadRegister(address, length, &bytes), "register " + std::to_string(reg))) return;
  c.Print("register %u (read address 0x%04X):", reg, address);
  for (uint8_t b : bytes) c.Print(" %02X", b);
  c.Print("\n");
  c.json().Open().Num("register", reg).Str("read_address", Hex(address, 4)).Str("hex", HexString(bytes)).Close();
}

void RegWrite(Context& c) {
  // Checked before anything else, so a refused write sends no request and the run ends as failed.
  if (!c.options().force) {
    c.Fail("a raw register write bypasses the driver's own copy of the chip's registers; add --force to do it");
    return;
  }
  const unsigned reg = c.options().reg;
  const uint16_t address = host::RegisterWriteAddress(reg);
  const auto value = static_cast<uint16_t>(c.options().value);
  if (!c.Check(c.vendor().WriteRegister(address, value), "register " + std::to_string(reg))) return;
  Done(c, "register " + std::to_string(reg) + " (write address " + Hex(address, 4) + ") set to " + Hex(value, 4));
}

}  // namespace

int RunOnPort(const Options& options, host::SerialPort& port, std::FILE* out, std::FILE* err) {
  // Commands of two words are matched as one string with a single space between them. The
  // functions return nothing; they report failure through the Context.
  static const struct {
    const char* command;
    void (*run)(Context&);
  } kCommands[] = {
      {"info", Info},           {"descriptors", Descriptors},   {"eeprom dump", EepromDump},
      {"eeprom program", EepromProgram}, {"pins get", PinsGet},  {"pins set", PinSet},
      {"pins direction", PinDirection},  {"pins gp23", Gp23Set}, {"cb get", CbGet},
      {"cb set", CbSet},        {"signals get", SignalsGet},   {"signals set", SignalsSet},
      {"reg read", RegRead},    {"reg write", RegWrite},
  };
  Context c(options, port, out, err);
  for (const auto& entry : kCommands) {
    if (options.command != entry.command) continue;
    entry.run(c);
    // Printed after a partial failure too, with the fields that could be read. The text is empty
    // when a command gave up before opening its document, and then no blank line is written.
    if (options.json && !c.json().text().empty()) std::fprintf(out, "%s\n", c.json().text().c_str());
    return c.failed() ? kExitFailed : kExitOk;
  }
  std::fprintf(err, "vortcom-util: unknown command '%s'\n", options.command.c_str());
  return kExitUsage;
}

}  // namespace vortcom_util
