// The demonstration (`vortcomd demo`): it brings up a simulated machine, loads the driver, plugs in
// a simulated cable (a bridge chip of the chosen generation with a loopback plug on its far end),
// opens the port by its COM name as an application does, sets it to 115200 8N1 with RTS/CTS flow,
// writes a message through the plug and reads it back, moves DTR and RTS and watches the modem
// lines follow them through the plug, waits for an event, and prints the communication status and
// the statistics.  Tables for people, or one JSON object with --json; progress (-v) and failures
// go to stderr.
//
// With --usb it serves real chips instead: every matching chip plugged into the machine (now or
// later) gets the driver, and one pulled out is removed, until SIGINT or SIGTERM.
//
//   vortcomd demo [--generation N] [--message TEXT] [--wire] [--json] [-v]
//   vortcomd --usb [--match VID:PID|VID|BUS/ADDRESS] [--poll]
//
// Exit status: 0 the port did everything it was asked, 1 a step failed (the report says which),
// 2 bad usage.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "host/serial_port.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "serial/serial_defs.h"
#include "vortcomd/demo.h"
#include "vortcomd/hosted_system.h"
#include "vortcomd/text.h"
#ifdef VORTCOM_WITH_LIBUSB
#include "platform/libusb_host.h"
#endif

namespace {

using vortcomd::Json;
using vortcomd::Quoted;
using vortcomd::StatusText;

// DemoMain prints this on stdout for --help and Usage() prints it on stderr for a bad command
// line. Nothing ties the text to the parsing loop in DemoMain, so an option changed there has to
// be changed here as well.
const char kUsage[] =
    "usage: vortcomd demo [--generation -1|0|1|2|3] [--message TEXT] [--wire] [--json] [-v]\n"
    "       vortcomd --usb [--match VID:PID|VID|BUS/ADDRESS] [--poll]\n"
    "\n"
    "Without --usb: a simulated cable (a bridge chip with a loopback plug) is plugged in, and the\n"
    "port is opened by its COM name, set to 115200 8N1 with RTS/CTS flow, a message goes out\n"
    "through the plug and is read back, DTR and RTS are moved while the modem lines are watched,\n"
    "an event wait is satisfied, and the communication status and statistics are shown.\n"
    "\n"
    "  --generation N  simulated chip of generation N (default 2)\n"
    "  --message TEXT  what goes through the loopback plug (default: a greeting)\n"
    "  --wire          show every transfer the chip saw\n"
    "  --json          the report as one JSON object on stdout\n"
    "  -v, --verbose   log each step on stderr\n"
    "  --usb           serve the real chips plugged into this machine, with hotplug, until\n"
    "                  SIGINT or SIGTERM (a chip that cannot be opened is reported with the\n"
    "                  udev rule to install: packaging/udev/60-vortcom.rules)\n"
    "  --match M       which devices: vendor:product or vendor (hex), or bus/address (decimal);\n"
    "                  default: the chip family's IDs\n"
    "  --poll          watch the device list by polling instead of hotplug\n"
    "  -h, --help      this text\n"
    "\n"
    "Exit status: 0 every step worked, 1 a step failed, 2 bad usage.\n";

// DemoMain sets this when it meets -v, before either run starts; Log reads it on each call.
bool g_verbose = false;

// printf-style, so each argument must match its conversion. Writing to stderr keeps stdout free
// for the tables or the single JSON line. The arguments are evaluated even when logging is off.
void Log(const char* format, ...) {
  if (!g_verbose) return;
  std::fputs("vortcomd: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
}

using vortcomd::Narrow;

// The --generation option accepts -1 to 3; -1 has no case of its own and comes out as
// "unrecognised".
const char* GenerationName(int generation) {
  switch (generation) {
    case 0:
      return "communications class";
    case 1:
      return "basic";
    case 2:
      return "enhanced";
    case 3:
      return "extended";
    default:
      return "unrecognised";
  }
}

// Names of the bits set in `bits`, joined by spaces ("none" when there are none).
struct BitName {
  ULONG bit;
  const char* name;
};
// Walks the table, so the names come out in table order and a set bit that has no entry is dropped
// silently. With RXCHAR and CTS set the result is {"RXCHAR", "CTS"}; with only unlisted bits set
// it is empty, which Joined turns into "none". N is deduced from the table, so a table can grow
// without a count to maintain.
template <size_t N>
std::vector<std::string> BitNames(ULONG bits, const BitName (&names)[N]) {
  std::vector<std::string> out;
  for (const BitName& n : names)
    if ((bits & n.bit) != 0) out.push_back(n.name);
  return out;
}
std::string Joined(const std::vector<std::string>& words) {
  if (words.empty()) return "none";
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

const BitName kEventNames[] = {
    {SERIAL_EV_RXCHAR, "RXCHAR"}, {SERIAL_EV_RXFLAG, "RXFLAG"}, {SERIAL_EV_TXEMPTY, "TXEMPTY"},
    {SERIAL_EV_CTS, "CTS"},       {SERIAL_EV_DSR, "DSR"},       {SERIAL_EV_RLSD, "RLSD"},
    {SERIAL_EV_BREAK, "BREAK"},   {SERIAL_EV_ERR, "ERR"},       {SERIAL_EV_RING, "RING"},
    {SERIAL_EV_PERR, "PERR"},     {SERIAL_EV_RX80FULL, "RX80FULL"}};
const BitName kErrorNames[] = {{SERIAL_ERROR_BREAK, "break"},
                               {SERIAL_ERROR_FRAMING, "framing"},
                               {SERIAL_ERROR_OVERRUN, "overrun"},
                               {SERIAL_ERROR_QUEUEOVERRUN, "queue-overrun"},
                               {SERIAL_ERROR_PARITY, "parity"}};
const BitName kHoldNames[] = {{SERIAL_TX_WAITING_FOR_CTS, "tx-waiting-for-CTS"},
                              {SERIAL_TX_WAITING_FOR_DSR, "tx-waiting-for-DSR"},
                              {SERIAL_TX_WAITING_FOR_DCD, "tx-waiting-for-DCD"},
                              {SERIAL_TX_WAITING_FOR_XON, "tx-waiting-for-XON"},
                              {SERIAL_TX_WAITING_XOFF_SENT, "tx-waiting-XOFF-sent"},
                              {SERIAL_TX_WAITING_ON_BREAK, "tx-waiting-on-break"},
                              {SERIAL_RX_WAITING_FOR_DSR, "rx-waiting-for-DSR"}};

// A record read through one of the port's getters; none (and a failure noted) when it failed.
template <typename T, typename Report, typename Getter>
std::optional<T> Fetch(Report& r, const char* what, Getter get) {
  // The value is handed on only after a successful status. On failure the caller gets an empty
  // optional, so the zeroes here cannot pass for a reading; the tables show such a gap as "?" or
  // "not available" and the JSON as null.
  T value{};
  if (!r.Check(get(&value), what)) return std::nullopt;
  return value;
}

// What the run found, for the tables and the JSON.
struct Report {
  // One step of the modem-line sequence. When either reading failed its optional is empty and
  // `follows` stays false, because the comparison needs both.
  struct Row {
    bool dtr = false, rts = false;  // as set
    std::optional<ULONG> dtrrts;    // GET_DTRRTS
    std::optional<ULONG> modem;     // GET_MODEMSTATUS
    bool follows = false;
  };
  // Whether this is empty decides the exit status, the "ok" field of the JSON and the closing line
  // of the tables.
  std::vector<std::string> failures;

  // Device.
  std::string instance, state, device_object, symbolic_link, com_name;
  int generation = 0;
  uint16_t vendor = 0;
  // Copied once after the device start and before the port is opened, so it shows the registers as
  // start-up left them, not as Exercise sets them later.
  uint8_t dcr[3] = {};
  size_t startup_requests = 0;

  // Open.
  NTSTATUS open_status = STATUS_PENDING;
  // Keeps STATUS_PENDING when the first open fails, since the second one is tried only while the
  // first holds the port. The other statuses here start the same way, to mark a step that was not
  // reached.
  NTSTATUS second_open_status = STATUS_PENDING;

  // Settings as the port reports them, and as the chip holds them.
  std::optional<ULONG> baud;
  // This and the optionals around it are empty when the port's getter failed, or when the run
  // never got that far.
  std::optional<SERIAL_LINE_CONTROL> line;
  std::optional<SERIAL_HANDFLOW> handflow;
  std::optional<SERIAL_TIMEOUTS> timeouts;
  // Read from the simulated chip directly, past the driver, so it can disagree with what the port
  // reports.
  chipsim::LineSettings chip_line;
  bool chip_cts_flow = false, chip_rts_flow = false;

  // Loopback.
  std::string message, read_back;
  NTSTATUS write_status = STATUS_PENDING, read_status = STATUS_PENDING;
  size_t written = 0;

  std::vector<Row> lines;

  // Event wait.
  ULONG wait_mask = 0;
  bool wait_pending_before = false;
  NTSTATUS wait_status = STATUS_PENDING;
  ULONG wait_events = 0;

  std::optional<SERIAL_STATUS> comm;
  std::optional<SERIALPERF_STATS> stats;
  NTSTATUS close_status = STATUS_PENDING;
  // Filled only when the wire was asked for.
  std::vector<std::string> wire;

  // Prints at once and also keeps the text for the report. It does not stop the run; the caller
  // decides whether later steps still make sense.
  void Fail(const std::string& what) {
    failures.push_back(what);
    std::fprintf(stderr, "vortcomd: %s\n", what.c_str());
  }
  // Records a failure unless `status` is a success.
  bool Check(NTSTATUS status, const std::string& what) {
    // NT_SUCCESS holds for every non-negative status, which includes STATUS_TIMEOUT and
    // STATUS_PENDING. A read that ran out of time can therefore pass here, and callers that care
    // about the data compare lengths or bytes afterwards.
    if (NT_SUCCESS(status)) return true;
    Fail(what + ": " + StatusText(status));
    return false;
  }
};

// Gives the usual short form: word 8, parity 0 and STOP_BIT_1 make "8N1". The parity value is the
// index into the letters, so their order matters.
std::string LineText(UCHAR word, UCHAR parity, UCHAR stop) {
  static const char kParity[] = "NOEMS";
  std::string out = std::to_string(word);
  // The bound keeps the index on the five letters; 5 would pick the string's terminating NUL and
  // put it in the middle of the text.
  out += parity < 5 ? kParity[parity] : '?';
  // Whatever is neither one nor one and a half stop bits is shown as 2.
  out += stop == STOP_BIT_1 ? "1" : stop == STOP_BITS_1_5 ? "1.5" : "2";
  return out;
}

// The chip's parity and stop-bit values are the line coding's, which match the port's.
std::string ChipLineText(const chipsim::LineSettings& s) {
  return LineText(s.data_bits, static_cast<UCHAR>(s.parity), static_cast<UCHAR>(s.stop_bits));
}

// The handshake flags are single bits, but the RTS and DTR modes are two-bit fields and have to be
// compared under their masks. Plain RTS or DTR control adds no word. CTS_HANDSHAKE together with
// RTS_HANDSHAKE gives "CTS handshake, RTS handshake".
std::string FlowText(const SERIAL_HANDFLOW& h) {
  std::vector<std::string> words;
  if ((h.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0) words.push_back("CTS handshake");
  if ((h.ControlHandShake & SERIAL_DSR_HANDSHAKE) != 0) words.push_back("DSR handshake");
  if ((h.ControlHandShake & SERIAL_DCD_HANDSHAKE) != 0) words.push_back("DCD handshake");
  // Transmit toggle (0xC0) contains the bit of RTS handshake (0x80), so testing that bit alone
  // would report a toggling port as handshaking.
  switch (h.FlowReplace & SERIAL_RTS_MASK) {
    case SERIAL_RTS_HANDSHAKE:
      words.push_back("RTS handshake");
      break;
    case SERIAL_TRANSMIT_TOGGLE:
      words.push_back("RTS transmit toggle");
      break;
  }
  if ((h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE) words.push_back("DTR handshake");
  if ((h.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0) words.push_back("XON/XOFF out");
  if ((h.FlowReplace & SERIAL_AUTO_RECEIVE) != 0) words.push_back("XON/XOFF in");
  if (words.empty()) return "none";
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

const char* OnOff(bool on) { return on ? "on" : "off"; }

// Lets the chip's status notification of a line change reach the driver (virtual time on the
// simulation).
void Settle(platform::System& system) { system.executor().Sleep(20 * 10000); }

// The demonstration over an open port.  Every step records what it saw; a failed step is noted
// and the run goes on where it can.
void Exercise(platform::System& system, chipsim::Chip& chip, host::SerialPort& port, Report& r) {
  // Used for the request and for both comparisons below, so they cannot drift apart.
  constexpr ULONG kRate = 115200;

  // 115200 8N1, RTS/CTS flow, time-outs that end a read that gets nothing after two seconds.
  Log("setting %u 8N1 with RTS/CTS flow", kRate);
  r.Check(port.SetLine({kRate, 8, NO_PARITY, STOP_BIT_1}), "set line");
  SERIAL_HANDFLOW flow{};
  // The current record is fetched first so that the limits and the flags this demonstration does
  // not touch go back unchanged. If the fetch fails, the failure is noted and the run continues
  // from an all-zero record.
  r.Check(port.GetHandFlow(&flow), "get handflow");
  SERIAL_HANDFLOW rts_cts = flow;
  // Clears the DTR mode and the three output handshakes, then sets DTR control and CTS handshake.
  // For example 0x12 (DTR handshake, DSR handshake) becomes 0x00 after the mask and 0x09 after the
  // new bits.
  rts_cts.ControlHandShake = (flow.ControlHandShake & ~(SERIAL_DTR_MASK | SERIAL_OUT_HANDSHAKEMASK)) |
                             SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE;
  // Replaces only the two RTS mode bits; 0x43, RTS control with XON/XOFF both ways, would become
  // 0x83 and keep its XON/XOFF bits.
  rts_cts.FlowReplace = (flow.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_HANDSHAKE;
  r.Check(port.SetHandFlow(rts_cts), "set handflow");
  // In order: read interval, read multiplier and constant, write multiplier and constant, in
  // milliseconds. The total limit is multiplier times length plus constant, here 0 x n + 2000, so
  // a one-byte read and a long one get the same two seconds.
  r.Check(port.SetTimeouts({0, 0, 2000, 0, 2000}), "set timeouts");
  r.baud = Fetch<ULONG>(r, "get baud rate", [&](ULONG* v) { return port.GetBaudRate(v); });
  r.line = Fetch<SERIAL_LINE_CONTROL>(r, "get line control", [&](SERIAL_LINE_CONTROL* v) { return port.GetLineControl(v); });
  r.handflow = Fetch<SERIAL_HANDFLOW>(r, "get handflow", [&](SERIAL_HANDFLOW* v) { return port.GetHandFlow(v); });
  r.timeouts = Fetch<SERIAL_TIMEOUTS>(r, "get timeouts", [&](SERIAL_TIMEOUTS* v) { return port.GetTimeouts(v); });
  r.chip_line = chip.line_settings();
  // CTS flow is a two-bit field that must read exactly 01, while RTS flow is a single bit. A
  // register value of 0x60 shows both on; 0xE0 shows RTS on and CTS off.
  r.chip_cts_flow = (chip.Dcr(0) & 0xC0) == 0x40;
  r.chip_rts_flow = (chip.Dcr(0) & 0x20) != 0;
  // An empty optional is skipped here because Fetch has already noted that failure.
  if (r.baud && *r.baud != kRate) r.Fail("the port reports " + std::to_string(*r.baud) + " bit/s");
  if (r.line && (r.line->WordLength != 8 || r.line->Parity != NO_PARITY || r.line->StopBits != STOP_BIT_1))
    r.Fail("the port reports the line as " + LineText(r.line->WordLength, r.line->Parity, r.line->StopBits));
  // The chip is checked separately from the port: the port could report a setting it merely
  // remembers, while this shows that the setting reached the chip.
  if (r.chip_line.rate != kRate || r.chip_line.data_bits != 8 || r.chip_line.parity != chipsim::Parity::kNone ||
      r.chip_line.stop_bits != chipsim::StopBits::kOne)
    r.Fail("the chip's line is " + std::to_string(r.chip_line.rate) + " bit/s " + ChipLineText(r.chip_line));

  // A message out through the plug and back.
  Log("writing %zu bytes through the loopback plug", r.message.size());
  const std::vector<uint8_t> out(r.message.begin(), r.message.end());
  platform::IoResult w = port.Write(out);
  r.write_status = w.status;
  r.written = w.information;
  // A failed write skips the read, since there would be nothing to wait for; read_status then
  // stays STATUS_PENDING. A short write is noted, but the read still follows and shows what did
  // come back.
  if (r.Check(w.status, "write")) {
    if (w.information != out.size())
      r.Fail("write sent " + std::to_string(w.information) + " of " + std::to_string(out.size()) + " bytes");
    Log("reading them back");
    // Asks for exactly as many bytes as were handed to the write, so it can end as soon as the
    // last one is back; the time-outs set above end it if some are missing.
    platform::IoResult rd = port.Read(out.size());
    r.read_status = rd.status;
    r.read_back.assign(rd.output.begin(), rd.output.end());
    // Comparing the whole text also catches a read that ended early with a success status and only
    // part of the message.
    if (r.Check(rd.status, "read") && r.read_back != r.message)
      r.Fail("read back " + Quoted(r.read_back) + ", not what was written");
  }

  // DTR and RTS through the plug: CTS follows RTS, DSR and DCD follow DTR.  RTS is the driver's
  // while RTS handshake is on, so the lines are moved by hand under RTS control and the RTS/CTS
  // flow comes back afterwards.
  Log("moving DTR and RTS");
  // Starts from the RTS/CTS record, so only the bits that matter here differ: 0x09 in
  // ControlHandShake becomes 0x01. The output handshakes go off as well, because dropping RTS
  // drops CTS through the plug.
  SERIAL_HANDFLOW by_hand = rts_cts;
  by_hand.ControlHandShake &= ~SERIAL_OUT_HANDSHAKEMASK;
  by_hand.FlowReplace = (by_hand.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_CONTROL;
  r.Check(port.SetHandFlow(by_hand), "set handflow for the lines");
  // After the first step each one changes a single line, so a wrong reading points at that line.
  // The sequence covers all four combinations and ends with both lines on, as it began, before
  // flow control is restored.
  const bool steps[][2] = {{true, true}, {false, true}, {false, false}, {true, false}, {true, true}};
  for (const auto& step : steps) {
    Report::Row row;
    row.dtr = step[0];
    row.rts = step[1];
    using host::Escape;
    // Both lines are set in each step, even the one that does not change, so a step does not
    // depend on the one before it having worked.
    r.Check(port.EscapeFunction(row.dtr ? Escape::kSetDtr : Escape::kClrDtr), row.dtr ? "set DTR" : "clear DTR");
    r.Check(port.EscapeFunction(row.rts ? Escape::kSetRts : Escape::kClrRts), row.rts ? "set RTS" : "clear RTS");
    // One pause serves both changes. Without it GetModemStatus could still give the inputs as they
    // were before the step.
    Settle(system);
    row.dtrrts = Fetch<ULONG>(r, "get DTR/RTS", [&](ULONG* v) { return port.GetDtrRts(v); });
    row.modem = Fetch<ULONG>(r, "get modem status", [&](ULONG* v) { return port.GetModemStatus(v); });
    if (row.dtrrts && row.modem) {
      const bool dtr = (*row.dtrrts & SERIAL_DTR_STATE) != 0, rts = (*row.dtrrts & SERIAL_RTS_STATE) != 0;
      const bool cts = (*row.modem & SERIAL_CTS_STATE) != 0, dsr = (*row.modem & SERIAL_DSR_STATE) != 0;
      const bool dcd = (*row.modem & SERIAL_DCD_STATE) != 0;
      // The first two terms tie the outputs read back to those asked for; the rest tie the inputs
      // to the outputs through the plug's wiring. With DTR off and RTS on, CTS must read on and
      // DSR and DCD off.
      row.follows = dtr == row.dtr && rts == row.rts && cts == rts && dsr == dtr && dcd == dtr;
      if (!row.follows)
        r.Fail(std::string("with DTR ") + OnOff(row.dtr) + " and RTS " + OnOff(row.rts) +
               " the lines read DTR " + OnOff(dtr) + " RTS " + OnOff(rts) + " CTS " + OnOff(cts) + " DSR " +
               OnOff(dsr) + " DCD " + OnOff(dcd));
    }
    // Added even when a call of this step failed, so the report has a row for each step.
    r.lines.push_back(row);
  }
  // Has to come before the event wait, whose write is meant to run under RTS/CTS flow like the
  // message did.
  r.Check(port.SetHandFlow(rts_cts), "restore RTS/CTS flow");

  // An event wait, pending until a byte comes back through the plug.
  r.wait_mask = SERIAL_EV_RXCHAR;
  Log("waiting for RXCHAR");
  // The mask decides which events can end the wait, so it is set first, and without it the whole
  // wait is skipped.
  if (r.Check(port.SetWaitMask(r.wait_mask), "set wait mask")) {
    // Asynchronous because this same thread must write the byte that ends the wait; a blocking
    // wait here would never get to that write.
    std::shared_ptr<platform::IoOperation> wait = port.WaitOnMaskAsync();
    // On the simulation this runs all queued work, so the check that follows sees whether the
    // driver really left the request pending, not merely that it had no chance to run. With a
    // real-time executor there is no simulation to drive and the check samples the state straight
    // away.
    if (system.sim() != nullptr) system.sim()->RunUntilIdle();
    r.wait_pending_before = !wait->Done();
    if (!r.wait_pending_before) r.Fail("the wait ended before any byte came: " + StatusText(wait->Status()));
    const uint8_t one[] = {'\n'};
    r.Check(port.Write(one).status, "write of the byte the wait sees");
    // Blocks until the byte has gone out and come back through the plug. The events are taken from
    // the operation only after this, once it has finished.
    r.wait_status = wait->Wait();
    r.wait_events = host::SerialPort::EventsOf(*wait);
    if (r.Check(r.wait_status, "wait on mask") && (r.wait_events & SERIAL_EV_RXCHAR) == 0)
      r.Fail("the wait ended without RXCHAR");
    // Takes the byte out of the input queue, so that the communication status fetched next does
    // not count it, and confirms that it is the byte that was sent.
    platform::IoResult rd = port.Read(1);
    if (r.Check(rd.status, "read of the byte the wait saw") && rd.output != std::vector<uint8_t>(one, one + 1))
      r.Fail("the byte the wait saw did not come back");
  }

  r.comm = Fetch<SERIAL_STATUS>(r, "get communication status", [&](SERIAL_STATUS* v) { return port.GetCommStatus(v); });
  r.stats = Fetch<SERIALPERF_STATS>(r, "get statistics", [&](SERIALPERF_STATS* v) { return port.GetStats(v); });
  if (r.stats) {
    // The extra one is the byte of the event wait. The default message has 59 characters, so both
    // counters must read 60. A further write or read added to this function has to be counted here
    // too.
    const size_t moved = r.message.size() + 1;
    if (r.stats->TransmittedCount != moved || r.stats->ReceivedCount != moved)
      r.Fail("statistics count " + std::to_string(r.stats->TransmittedCount) + " sent and " +
             std::to_string(r.stats->ReceivedCount) + " received, not " + std::to_string(moved) + " each");
  }
}

// Shows the report in the order the run went. Missing readings are printed as "?" or as not
// available, so a partly failed run still gives a complete layout.
void PrintTables(const Report& r, bool show_wire) {
  std::printf("Device\n");
  std::printf("  instance        %s (%s)\n", r.instance.c_str(), r.state.c_str());
  std::printf("  device object   %s\n", r.device_object.c_str());
  std::printf("  symbolic link   %s\n", r.symbolic_link.empty() ? "none (the port has no COM name)" : r.symbolic_link.c_str());
  std::printf("  chip            generation %d (%s), vendor 0x%04X, loopback plug\n", r.generation,
              GenerationName(r.generation), r.vendor);
  std::printf("  registers       DCR0 0x%02X  DCR1 0x%02X  DCR2 0x%02X\n", r.dcr[0], r.dcr[1], r.dcr[2]);
  std::printf("  start-up        %zu control requests\n", r.startup_requests);
  std::printf("\nPort %s\n", r.com_name.c_str());
  std::printf("  open            %s\n", StatusText(r.open_status).c_str());
  // After a failed open the remaining sections would hold only starting values. The reason has
  // already gone to stderr through Fail.
  if (!NT_SUCCESS(r.open_status)) return;
  std::printf("  second open     %s (the port is exclusive)\n", StatusText(r.second_open_status).c_str());
  // The temporary string lives until the end of the full printf call, which is why c_str() can be
  // used inside it; keeping that pointer in a variable would leave it dangling.
  std::printf("  baud rate       %s\n", r.baud ? std::to_string(*r.baud).c_str() : "?");
  std::printf("  line            %s\n",
              r.line ? LineText(r.line->WordLength, r.line->Parity, r.line->StopBits).c_str() : "?");
  std::printf("  flow control    %s\n", r.handflow ? FlowText(*r.handflow).c_str() : "?");
  if (r.timeouts) {
    std::printf("  time-outs       read interval %u, total %u x n + %u; write total %u x n + %u (ms)\n",
                r.timeouts->ReadIntervalTimeout, r.timeouts->ReadTotalTimeoutMultiplier,
                r.timeouts->ReadTotalTimeoutConstant, r.timeouts->WriteTotalTimeoutMultiplier,
                r.timeouts->WriteTotalTimeoutConstant);
  }
  std::printf("  chip's line     %u bit/s %s, hardware flow: CTS %s, RTS %s\n", r.chip_line.rate,
              ChipLineText(r.chip_line).c_str(), OnOff(r.chip_cts_flow), OnOff(r.chip_rts_flow));

  std::printf("\nLoopback\n");
  std::printf("  written         %zu bytes  %s  (%s)\n", r.written, Quoted(r.message).c_str(),
              StatusText(r.write_status).c_str());
  std::printf("  read back       %zu bytes  %s  (%s)%s\n", r.read_back.size(), Quoted(r.read_back).c_str(),
              StatusText(r.read_status).c_str(), r.read_back == r.message ? "  identical" : "  DIFFERENT");

  std::printf("\nModem lines (the plug wires RTS to CTS, DTR to DSR and DCD)\n");
  std::printf("  set DTR  set RTS | DTR  RTS | CTS  DSR  DCD  RI  |\n");
  for (const Report::Row& row : r.lines) {
    // Turns one bit of a reading into "on" or "off", and gives "?" for each column whose reading
    // failed.
    auto bit = [](const std::optional<ULONG>& v, ULONG b) { return v ? OnOff((*v & b) != 0) : "?"; };
    std::printf("  %-7s  %-7s | %-3s  %-3s | %-3s  %-3s  %-3s  %-3s | %s\n", OnOff(row.dtr), OnOff(row.rts),
                bit(row.dtrrts, SERIAL_DTR_STATE), bit(row.dtrrts, SERIAL_RTS_STATE), bit(row.modem, SERIAL_CTS_STATE),
                bit(row.modem, SERIAL_DSR_STATE), bit(row.modem, SERIAL_DCD_STATE), bit(row.modem, SERIAL_RI_STATE),
                row.follows ? "follows" : "WRONG");
  }

  std::printf("\nEvent wait\n");
  std::printf("  mask            %s\n", Joined(BitNames(r.wait_mask, kEventNames)).c_str());
  std::printf("  before a byte   %s\n", r.wait_pending_before ? "pending" : "not pending");
  std::printf("  after one byte  %s, events %s\n", StatusText(r.wait_status).c_str(),
              Joined(BitNames(r.wait_events, kEventNames)).c_str());

  std::printf("\nCommunication status\n");
  if (r.comm) {
    std::printf("  errors          %s\n", Joined(BitNames(r.comm->Errors, kErrorNames)).c_str());
    std::printf("  holds           %s\n", Joined(BitNames(r.comm->HoldReasons, kHoldNames)).c_str());
    std::printf("  in queue        %u bytes\n", r.comm->AmountInInQueue);
    std::printf("  out queue       %u bytes\n", r.comm->AmountInOutQueue);
    std::printf("  EOF received    %s\n", r.comm->EofReceived ? "yes" : "no");
    std::printf("  immediate char  %s\n", r.comm->WaitForImmediate ? "waiting" : "none");
  } else {
    std::printf("  (not available)\n");
  }
  std::printf("\nStatistics\n");
  if (r.stats) {
    std::printf("  received        %u\n", r.stats->ReceivedCount);
    std::printf("  transmitted     %u\n", r.stats->TransmittedCount);
    std::printf("  framing errors  %u\n", r.stats->FrameErrorCount);
    std::printf("  UART overruns   %u\n", r.stats->SerialOverrunErrorCount);
    std::printf("  buffer overruns %u\n", r.stats->BufferOverrunErrorCount);
    std::printf("  parity errors   %u\n", r.stats->ParityErrorCount);
  } else {
    std::printf("  (not available)\n");
  }
  std::printf("\nclose            %s\n", StatusText(r.close_status).c_str());
  // The lines were copied into the report beforehand, so printing needs no access to the chip.
  if (show_wire) {
    std::printf("\nWire (%zu transfers)\n", r.wire.size());
    for (const std::string& line : r.wire) std::printf("  %s\n", line.c_str());
  }
  if (r.failures.empty()) {
    std::printf("\nall steps worked\n");
  } else {
    std::printf("\n%zu step(s) failed:\n", r.failures.size());
    for (const std::string& f : r.failures) std::printf("  %s\n", f.c_str());
  }
}

// Builds the whole object in memory and prints it at the end in one call. Each Open or OpenArray
// needs its own Close, and the nesting follows that pairing, not the indentation. A failed reading
// becomes null so that its key stays present; "wire" is the exception and appears only on request.
void PrintJson(const Report& r, bool show_wire) {
  Json j;
  j.Open();
  j.Bool("ok", r.failures.empty()).Words("failures", r.failures);
  j.Open("device")
      .Str("instance", r.instance)
      .Str("state", r.state)
      .Str("device_object", r.device_object)
      .Str("symbolic_link", r.symbolic_link)  // empty when the port has no COM name
      .Int("generation", r.generation)
      .Str("generation_name", GenerationName(r.generation))
      .Num("vendor_id", r.vendor);
  j.OpenArray("dcr");
  // Array elements carry no key, hence the null name.
  for (uint8_t d : r.dcr) j.Num(nullptr, d);
  // The first Close ends the "dcr" array, so the request count lands in "device", which the second
  // Close ends.
  j.Close().Num("startup_control_requests", r.startup_requests).Close();
  j.Open("port").Str("name", r.com_name).Str("open", StatusText(r.open_status)).Str("second_open",
                                                                                     StatusText(r.second_open_status));
  if (r.baud) j.Num("baud_rate", *r.baud); else j.Null("baud_rate");
  if (r.line)
    j.Open("line").Num("data_bits", r.line->WordLength).Num("parity", r.line->Parity).Num("stop_bits",
                                                                                        r.line->StopBits).Close();
  else
    j.Null("line");
  if (r.handflow)
    j.Open("handflow")
        .Num("control_handshake", r.handflow->ControlHandShake)
        .Num("flow_replace", r.handflow->FlowReplace)
        .Int("xon_limit", r.handflow->XonLimit)
        .Int("xoff_limit", r.handflow->XoffLimit)
        .Str("text", FlowText(*r.handflow))
        .Close();
  else
    j.Null("handflow");
  j.Open("chip_line")
      .Num("rate", r.chip_line.rate)
      .Str("framing", ChipLineText(r.chip_line))
      .Bool("cts_flow", r.chip_cts_flow)
      .Bool("rts_flow", r.chip_rts_flow)
      .Close();
  // Ends "port", which has stayed open since its name was written; the line, handflow and
  // chip_line objects are nested in it.
  j.Close();
  j.Open("loopback")
      .Str("written", r.message)
      .Num("written_bytes", r.written)
      .Str("write_status", StatusText(r.write_status))
      .Str("read_back", r.read_back)
      .Str("read_status", StatusText(r.read_status))
      .Bool("identical", r.read_back == r.message)
      .Close();
  j.OpenArray("modem_lines");
  for (const Report::Row& row : r.lines) {
    // An unnamed object, one element of the "modem_lines" array; it is closed after "follows".
    j.Open().Bool("set_dtr", row.dtr).Bool("set_rts", row.rts);
    if (row.dtrrts) j.Num("dtrrts", *row.dtrrts); else j.Null("dtrrts");
    if (row.modem) j.Num("modem_status", *row.modem); else j.Null("modem_status");
    j.Bool("follows", row.follows).Close();
  }
  j.Close();
  j.Open("event_wait")
      .Words("mask", BitNames(r.wait_mask, kEventNames))
      .Bool("pending_before_data", r.wait_pending_before)
      .Str("status", StatusText(r.wait_status))
      .Words("events", BitNames(r.wait_events, kEventNames))
      .Close();
  if (r.comm)
    j.Open("comm_status")
        .Words("errors", BitNames(r.comm->Errors, kErrorNames))
        .Words("holds", BitNames(r.comm->HoldReasons, kHoldNames))
        .Num("in_queue", r.comm->AmountInInQueue)
        .Num("out_queue", r.comm->AmountInOutQueue)
        .Bool("eof_received", r.comm->EofReceived != 0)
        .Bool("wait_for_immediate", r.comm->WaitForImmediate != 0)
        .Close();
  else
    j.Null("comm_status");
  if (r.stats)
    j.Open("statistics")
        .Num("received", r.stats->ReceivedCount)
        .Num("transmitted", r.stats->TransmittedCount)
        .Num("frame_errors", r.stats->FrameErrorCount)
        .Num("serial_overruns", r.stats->SerialOverrunErrorCount)
        .Num("buffer_overruns", r.stats->BufferOverrunErrorCount)
        .Num("parity_errors", r.stats->ParityErrorCount)
        .Close();
  else
    j.Null("statistics");
  j.Str("close", StatusText(r.close_status));
  if (show_wire) j.Words("wire", r.wire);
  j.Close();
  std::printf("%s\n", j.text().c_str());
}

// The default run: a simulated cable, the port at work.  The exit status.
int ShowPort(const chipsim::ChipConfig& chip_config, const std::string& message, bool show_wire, bool json) {
  // Filled step by step and printed once, whichever steps failed; only a failed driver load or a
  // failed plug-in returns before any report.
  Report r;
  r.message = message;
  r.generation = chip_config.generation;
  r.vendor = chip_config.vendor_id;
  // The default configuration has to give the simulated executor, because sim() is used below
  // without a null test. ServeUsb asks for the real-time one explicitly.
  platform::System system;
  // The chip runs on the system's own executor, so it shares one clock with the driver. This
  // function keeps its own reference to read registers and the wire log later.
  auto chip = std::make_shared<chipsim::Chip>(system.executor(), chip_config);
  chipsim::LoopbackPlug plug;
  // Done before the device is plugged in, so the far end is already wired when the driver starts
  // the chip.
  chip->Attach(plug);

  Log("loading the driver");
  // Loaded before the device is plugged in, so that there is a driver to start it.
  NTSTATUS status = system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry});
  if (!NT_SUCCESS(status)) {
    std::fprintf(stderr, "vortcomd: driver load failed: %s\n", StatusText(status).c_str());
    return 1;
  }
  Log("plugging in the cable");
  platform::DeviceConfig device;
  device.usb = chip;
  device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
  // The COM name the port's installation stores in the device's hardware key.
  device.hardware_values = {platform::RegistryPreset::String(u"PortName", u"COM3")};
  platform::DevNode* node = nullptr;
  status = system.pnp().PlugDevice(device, &node);
  // Runs the work that plugging in has queued until none is left; the node's state and the names
  // read below are those of a finished start.
  system.sim()->RunUntilIdle();
  if (!NT_SUCCESS(status) || node == nullptr) {
    std::fprintf(stderr, "vortcomd: device start failed: %s\n", StatusText(status).c_str());
    return 1;
  }
  r.instance = Narrow(node->instance_id());
  r.state = platform::ToString(node->state());
  // The first name is enough because this system is new and has exactly one device plugged into
  // it. An empty list leaves the field empty.
  if (!system.io().DeviceNames().empty()) r.device_object = Narrow(system.io().DeviceNames().front());
  if (!system.io().SymbolicLinks().empty()) r.symbolic_link = Narrow(system.io().SymbolicLinks().front());
  const std::string kLinkPrefix = "\\DosDevices\\";
  // rfind with position 0 can match only at the start, so this is a prefix test.
  // "\DosDevices\COM3" gives "COM3". Without such a link the port is opened by its device object
  // name, and if that is empty too the run reports a port without a name.
  r.com_name = r.symbolic_link.rfind(kLinkPrefix, 0) == 0 ? r.symbolic_link.substr(kLinkPrefix.size()) : r.device_object;
  for (int i = 0; i < 3; ++i) r.dcr[i] = chip->Dcr(i);
  // Taken before the open, so it counts the start-up requests and none of those the exercise
  // causes.
  r.startup_requests = chip->wire_log().ControlRequests().size();

  // These failures do not return early: the report is still printed and the device still removed.
  if (node->state() != platform::DeviceState::kStarted) {
    r.Fail("the device did not start: " + r.state);
  } else if (r.com_name.empty()) {
    r.Fail("the port has no name");
  } else {
    // Open the port the way an application does: by its COM name, as an ordinary user.
    Log("opening %s", r.com_name.c_str());
    // Widens character by character, which is right for plain ASCII names such as COM3.
    const std::u16string name(r.com_name.begin(), r.com_name.end());
    host::SerialPort port;
    r.open_status = host::SerialPort::Open(system.io(), name, &port);
    if (r.Check(r.open_status, "open " + r.com_name)) {
      platform::FileHandle second;
      r.second_open_status =
          system.io().Open(name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &second);
      // Success is a failure here too: while the first handle is open, only STATUS_ACCESS_DENIED
      // shows that the port is exclusive.
      if (r.second_open_status != STATUS_ACCESS_DENIED)
        r.Fail("a second open gave " + StatusText(r.second_open_status) + ", not STATUS_ACCESS_DENIED");
      // Lets the handle go before the exercise, in case the second open was granted after all.
      second.Close();
      // An exception from the exercise becomes one more failure, so that the close, the report and
      // the removal still happen. Fields it had not reached keep their starting values.
      try {
        Exercise(system, *chip, port, r);
      } catch (const std::exception& e) {
        r.Fail(std::string("the port stopped answering: ") + e.what());
      }
      Log("closing %s", r.com_name.c_str());
      r.close_status = port.Close();
      r.Check(r.close_status, "close");
    }
  }
  // Collected after the close and before the removal, so the log includes the transfers of closing
  // the port but not those of taking the device away.
  if (show_wire)
    for (const chipsim::WireEntry& entry : chip->wire_log().All()) r.wire.push_back(entry.ToString());

  if (json) {
    PrintJson(r, show_wire);
  } else {
    std::printf("driver vortcom loaded (framework 1.5 bound)\n\n");
    PrintTables(r, show_wire);
  }
  Log("removing the device and unloading the driver");
  // Needs the port closed, which happened above. The loop after it runs the removal work that is
  // still queued while the chip, the plug and the system still exist.
  system.pnp().Shutdown();
  system.sim()->RunUntilIdle();
  // Left out with --json, so that stdout carries the object and nothing else.
  if (!json) std::printf("device removed, driver unloaded\n");
  return r.failures.empty() ? 0 : 1;
}

// Returns the exit status as well, so a caller can write `return Usage();`.
int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

#ifdef VORTCOM_WITH_LIBUSB
// A signal handler may do very little, but it may write a flag of this type. The serving loop
// looks at it every 100 ms, so stopping takes about that long at most before the orderly shutdown
// begins.
volatile std::sig_atomic_t g_stop = 0;

int ServeUsb(const platform::libusb::DeviceMatch& match, bool poll) {
  using platform::libusb::DeviceWatcher;
  platform::libusb::UsbHost::Options options;
  options.force_polling = poll;
  std::string error;
  // Created outside the inner block on purpose: the watcher and the system, which use it, are
  // destroyed at the end of that block while the host still exists.
  std::unique_ptr<platform::libusb::UsbHost> host = platform::libusb::UsbHost::Create(options, &error);
  if (!host) {
    std::fprintf(stderr, "vortcomd: %s\n", error.c_str());
    return 1;
  }
  {
    platform::SystemConfig config;
    // Real chips answer in real time, so virtual time would not fit them.
    config.executor = platform::ExecutorKind::kRealTime;
    platform::System system(config);
    NTSTATUS status = system.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry});
    if (!NT_SUCCESS(status)) {
      std::fprintf(stderr, "vortcomd: driver load failed: 0x%08X\n", static_cast<unsigned>(status));
      return 1;
    }
    DeviceWatcher watcher(*host, system, match);
    // Registered before Start, so that chips already plugged in are reported like those that come
    // later.
    watcher.OnEvent([](const DeviceWatcher::Event& e) {
      switch (e.kind) {
        case DeviceWatcher::Event::Kind::kPlugged:
          std::printf("chip at %s: device %s %s\n", e.device.ToString().c_str(), e.message.c_str(),
                      platform::ToString(e.node->state()));
          break;
        case DeviceWatcher::Event::Kind::kFailed:
          // A chip that could not be served is only reported; the watch goes on for the others.
          std::fprintf(stderr, "vortcomd: %s\n", e.message.c_str());
          break;
        case DeviceWatcher::Event::Kind::kLeft:
          std::printf("chip at %s: gone\n", e.device.ToString().c_str());
          break;
      }
      // Output to a pipe or a file is buffered in blocks; flushing lets a reader see each event
      // when it happens.
      std::fflush(stdout);
    });
    // Installed before the watcher starts, so a signal that arrives while the first devices come
    // up still leads to the orderly stop below.
    std::signal(SIGINT, [](int) { g_stop = 1; });
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    watcher.Start();
    std::printf("serving %s (%s); SIGINT or SIGTERM stops\n", match.ToString().c_str(),
                host->hotplug() ? "hotplug" : "polling");
    std::fflush(stdout);
    while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The watcher stops first, so that it does not plug in a new device while Shutdown is removing
    // the others.
    watcher.Stop();
    system.pnp().Shutdown();
  }
  std::printf("devices removed, driver unloaded\n");
  return 0;
}
#endif

}  // namespace

// Reads the arguments from left to right and then picks one of the two runs. The first bad
// argument ends it, and --help ends it with status 0 when reached, without looking at the rest.
int vortcomd::DemoMain(int argc, char** argv) {
  chipsim::ChipConfig chip_config;
  bool show_wire = false;
  bool json = false;
  bool usb = false;
  bool poll = false;
  std::string match_text;
  std::string message = "Hello from COM port to COM port, through the loopback plug.";
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (std::strcmp(argv[i], "--usb") == 0) {
      usb = true;
    } else if (std::strcmp(argv[i], "--poll") == 0) {
      poll = true;
    } else if (std::strcmp(argv[i], "--match") == 0 && i + 1 < argc) {
      // The value is taken only when another argument follows. A trailing --match fails that test
      // and falls through to the unknown-argument branch, as do --generation and --message.
      match_text = argv[++i];
    } else if (std::strcmp(argv[i], "--generation") == 0 && i + 1 < argc) {
      char* end = nullptr;
      long generation = std::strtol(argv[++i], &end, 10);
      // Text left after the number, as in "2x", is refused. The range is tested on the long,
      // before the cast, so a huge number cannot wrap into a valid generation.
      if (*end != '\0' || generation < -1 || generation > 3) return Usage();
      chip_config.generation = static_cast<int>(generation);
    } else if (std::strcmp(argv[i], "--message") == 0 && i + 1 < argc) {
      message = argv[++i];
      // With an empty message the loopback check would compare nothing with nothing and prove
      // nothing.
      if (message.empty()) {
        std::fprintf(stderr, "vortcomd: --message wants some text\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--wire") == 0) {
      show_wire = true;
    } else if (std::strcmp(argv[i], "--json") == 0) {
      json = true;
    } else if (std::strcmp(argv[i], "-v") == 0 || std::strcmp(argv[i], "--verbose") == 0) {
      g_verbose = true;
    } else {
      std::fprintf(stderr, "vortcomd: unknown argument: %s\n", argv[i]);
      return Usage();
    }
  }

  // --poll and --match make sense only for real chips, so either one without --usb is bad usage
  // and does not silently start the simulation.
  if (usb || poll || !match_text.empty()) {
    if (!usb) return Usage();
#ifdef VORTCOM_WITH_LIBUSB
    // Starts as the chip family's IDs and is replaced only when a match text was given and can be
    // parsed.
    platform::libusb::DeviceMatch match = platform::libusb::DeviceMatch::Chips();
    if (!match_text.empty() && !platform::libusb::DeviceMatch::Parse(match_text, &match)) {
      std::fprintf(stderr, "vortcomd: --match %s: expected VID:PID, VID or BUS/ADDRESS\n",
                   match_text.c_str());
      return 2;
    }
    return ServeUsb(match, poll);
#else
    std::fprintf(stderr, "vortcomd: this build has no USB backend (it is built for x86-64 only)\n");
    return 1;
#endif
  }
  return ShowPort(chip_config, message, show_wire, json);
}
