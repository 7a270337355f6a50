// Fault sweeps over the real driver: driver load, device start, open, each I/O path, sleep and
// resume, close.  A clean run of a path counts what the path does: the USB requests it sends
// (from the chip's wire log) and the failable framework and kernel calls it makes (from the
// platform's injection counters).  Then every one of them is failed in turn, one fault per run:
// each USB request is stalled, failed, answered short, answered late and met by a disconnect;
// each failable call fails with STATUS_INSUFFICIENT_RESOURCES (pool allocations included).
//
// Every run must end cleanly: no verifier report (the test binary fails on any), every request
// the test sent completed, the device either still works (a fresh open succeeds) or has failed and
// is gone, the device can be removed, the driver unloads, and no pool block is left.  Where the
// driver ignores a failure (the chip requests of the controller defaults) the device must still
// start.  The sweep follows the driver: a path that makes more requests or calls gets more rows.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/faults.h"
#include "platform/pool.h"
#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

using chipsim::Fault;
using chipsim::WireEntry;
using platform::FaultKind;
using platform::usb::TransferStatus;

constexpr ULONG SerialIoctl(ULONG function) {
  return CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

// The steps every run takes, in order; a sweep fails one of them.
enum class Step { kLoad, kStart, kOpen, kIo, kClose };

const char* StepName(Step step) {
  switch (step) {
    case Step::kLoad:
      return "load";
    case Step::kStart:
      return "start";
    case Step::kOpen:
      return "open";
    case Step::kIo:
      return "io";
    case Step::kClose:
      return "close";
  }
  return "?";
}

// The I/O of a path between open and close.
struct IoPath {
  std::string name;
  // Runs the I/O on the open handle; returns the statuses of what it sent (none may be pending).
  std::function<std::vector<NTSTATUS>(platform::System&, platform::FileHandle&)> run;
};

IoPath Control(std::string name, ULONG function, std::vector<uint8_t> input, size_t output) {
  return {std::move(name), [=](platform::System&, platform::FileHandle& handle) {
            return std::vector<NTSTATUS>{handle.DeviceIoControl(SerialIoctl(function), input, output).status};
          }};
}

// A vendor control: `code` is the whole I/O control code.
IoPath VendorControl(std::string name, ULONG code, std::vector<uint8_t> input, size_t output) {
  return {std::move(name), [=](platform::System&, platform::FileHandle& handle) {
            return std::vector<NTSTATUS>{handle.DeviceIoControl(code, input, output).status};
          }};
}

std::vector<uint8_t> Le32(uint32_t v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Every path the sweep covers.  The controls are those that complete without waiting for the line;
// today most are refused by the dispatcher, and their rows appear as they are built.
std::vector<IoPath> IoPaths() {
  std::vector<IoPath> paths = {
      {"none", [](platform::System&, platform::FileHandle&) { return std::vector<NTSTATUS>{}; }},
      // A read waits for the line under the default time-outs: it ends by cancellation.
      {"read",
       [](platform::System&, platform::FileHandle& handle) {
         auto read = handle.ReadAsync(16);
         handle.Cancel(read);
         return std::vector<NTSTATUS>{read->Wait()};
       }},
      {"write",
       [](platform::System& system, platform::FileHandle& handle) {
         const uint8_t data[] = {'f', 'a', 'u', 'l', 't'};
         // A write whose transfer failed waits for its time-out (none is set) or cancellation.
         const auto op = handle.WriteAsync(data);
         system.sim()->RunUntilIdle();
         if (!op->Done()) handle.Cancel(op);
         return std::vector<NTSTATUS>{op->Wait()};
       }},
      // The immediate character ends by its transfer (a failed one ends it with its status); the
      // XOFF counter's character goes through the write path, then it counts: a failed transfer
      // leaves either waiting for cancellation.
      {"immediate_char",
       [](platform::System& system, platform::FileHandle& handle) {
         const uint8_t input[] = {'i'};
         const auto op = handle.DeviceIoControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, input, 0);
         system.sim()->RunUntilIdle();
         if (!op->Done()) handle.Cancel(op);
         return std::vector<NTSTATUS>{op->Wait()};
       }},
      {"xoff_counter",
       [](platform::System& system, platform::FileHandle& handle) {
         const SERIAL_XOFF_COUNTER counter{0, 1, 0x13};
         const auto op = handle.DeviceIoControlAsync(
             IOCTL_SERIAL_XOFF_COUNTER, {reinterpret_cast<const uint8_t*>(&counter), sizeof(counter)}, 0);
         system.sim()->RunUntilIdle();
         if (!op->Done()) handle.Cancel(op);
         return std::vector<NTSTATUS>{op->Wait()};
       }},
      {"flush", [](platform::System&,
                   platform::FileHandle& handle) { return std::vector<NTSTATUS>{handle.Flush().status}; }},
      {"sleep_resume",
       [](platform::System& system, platform::FileHandle&) {
         std::vector<NTSTATUS> out{system.pnp().Sleep()};
         out.push_back(system.pnp().Resume());
         // A device that could not be powered up again stays failed until it is removed.
         for (platform::DevNode* node : system.pnp().DevNodes())
           if (node->state() == platform::DeviceState::kPowerFailed) system.pnp().RemoveDevice(node);
         return out;
       }},
      Control("set_baud_rate", 1, Le32(9600), 0),
      Control("set_queue_size", 2, {0x00, 0x10, 0, 0, 0x00, 0x10, 0, 0}, 0),
      Control("set_line_control", 3, {0, 0, 8}, 0),
      Control("set_break_on", 4, {}, 0),
      Control("set_break_off", 5, {}, 0),
      Control("set_timeouts", 7, std::vector<uint8_t>(20, 0), 0),
      Control("get_timeouts", 8, {}, 20),
      Control("set_dtr", 9, {}, 0),
      Control("clr_dtr", 10, {}, 0),
      Control("reset_device", 11, {}, 0),
      Control("set_rts", 12, {}, 0),
      Control("clr_rts", 13, {}, 0),
      Control("set_xoff", 14, {}, 0),
      Control("set_xon", 15, {}, 0),
      Control("get_wait_mask", 16, {}, 4),
      Control("set_wait_mask", 17, Le32(0x1FF), 0),
      Control("purge", 19, Le32(0x0F), 0),
      Control("get_baud_rate", 20, {}, 4),
      Control("get_line_control", 21, {}, 3),
      Control("get_chars", 22, {}, 6),
      Control("set_chars", 23, {0, 0, 0, 0, 0x11, 0x13}, 0),
      Control("get_handflow", 24, {}, 16),
      Control("set_handflow", 25, {1, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0),
      // Every mode switched: DTR and CTS handshake with DSR sensitivity, RTS handshake with both
      // XON/XOFF directions (limits 512 and 128); then transmit toggling.
      Control("set_handflow_all", 25, {0x4A, 0, 0, 0, 0x83, 0, 0, 0, 0, 2, 0, 0, 0x80, 0, 0, 0}, 0),
      Control("set_handflow_toggle", 25, {1, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0),
      Control("get_modemstatus", 26, {}, 4),
      Control("get_commstatus", 27, {}, 18),
      Control("get_properties", 29, {}, 64),
      Control("get_dtrrts", 30, {}, 4),
      Control("get_stats", 35, {}, 24),
      Control("clear_stats", 36, {}, 0),
      VendorControl("vendor_config_descriptor", IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, 64),
      VendorControl("vendor_string_descriptor", IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, {2}, 64),
      VendorControl("vendor_send_encap", IOCTL_VORTCOM_SEND_ENCAP, {0x0C, 0x0C, 0x01, 0x00}, 0),
      VendorControl("vendor_get_encap", IOCTL_VORTCOM_GET_ENCAP, {0x8C, 0x8C}, 2),
      VendorControl("vendor_write_bulk", IOCTL_VORTCOM_WRITE_BULK, {'v', 'e', 'n', 'd'}, 0),
      VendorControl("vendor_send_ctrl_state", IOCTL_VORTCOM_SEND_CTRL_STATE, {0x03, 0x00}, 0),
      VendorControl("vendor_set_feature", IOCTL_VORTCOM_SET_FEATURE, {0x02, 0x00}, 0),
      VendorControl("vendor_eeprom_write", IOCTL_VORTCOM_EEPROM_WRITE, {0x10, 0xAA}, 0),
      VendorControl("vendor_eeprom_read", IOCTL_VORTCOM_EEPROM_READ, {0x10, 0x00}, 2),
      VendorControl("vendor_gp0_set_value", IOCTL_VORTCOM_GP0_SET_VALUE, {0x80}, 0),
      VendorControl("vendor_gp1_get_value", IOCTL_VORTCOM_GP1_GET_VALUE, {}, 1),
      VendorControl("vendor_set_input_signal_data", IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, {0x01, 0x00}, 2),
      VendorControl("vendor_get_input_signal_config", IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, {}, 2),
      VendorControl("vendor_gp23_get_data", IOCTL_VORTCOM_GP23_GET_DATA, {}, 2),
  };
  return paths;
}

// One fault of a row.
struct Injection {
  enum class Source { kNone, kChip, kPlatform } source = Source::kNone;
  // Chip: the fault, armed as the step begins; `entry` is the wire entry it aims at (clean run).
  Fault fault;
  WireEntry entry;
  // Platform: the n-th call of `kind` in the step.
  FaultKind kind = FaultKind::kCount;
  uint64_t nth = 0;

  std::string Describe() const {
    if (source == Source::kPlatform) {
      return std::string(platform::ToString(kind)) + " #" + std::to_string(nth) + " fails";
    }
    if (source == Source::kChip) {
      static const char* const kActions[] = {"stall", "error", "short answer", "late answer", "disconnect"};
      return entry.ToString() + " (request " + std::to_string(entry.sequence) +
             "): " + kActions[static_cast<int>(fault.action)];
    }
    return "no fault";
  }
};

// What a run saw at the step it swept.
struct StepRecord {
  std::vector<WireEntry> wire;              // the requests the step sent
  platform::FaultInjector::Counts calls{};  // the failable calls it made
  bool step_failed = false;                 // load, start or open failed, or the device went away
};

constexpr platform::Time100ns kLateAnswer = 300000;  // 30 ms: later than any answer, within every wait

class FaultSweep : public DriverTest {
 protected:
  // Runs load, start, open, the path's I/O and close, with `injection` armed for `swept` only.
  // Returns what the swept step did.  Checks the run ended cleanly; `ignored` says the fault hits
  // a request whose failure the driver ignores, so the step must succeed anyway.
  StepRecord RunPath(const IoPath& path, Step swept, const Injection& injection, bool ignored = false) {
    StepRecord record;
    size_t wire_begin = 0;
    auto arm = [&](Step step) {
      if (step != swept) return;
      system_->faults().ResetCounts();
      wire_begin = chip_ ? Wire().Size() : 0;
      if (injection.source == Injection::Source::kPlatform)
        system_->faults().FailNth(injection.kind, injection.nth, STATUS_INSUFFICIENT_RESOURCES);
      if (injection.source == Injection::Source::kChip && chip_) chip_->AddFault(injection.fault);
    };
    auto disarm = [&](Step step) {
      if (step != swept) return;
      record.calls = system_->faults().AllCalls();
      if (chip_) {
        const std::vector<WireEntry> all = Wire().All();
        record.wire.assign(all.begin() + static_cast<ptrdiff_t>(std::min(wire_begin, all.size())), all.end());
        chip_->ClearFaults();
      }
      if (injection.source == Injection::Source::kPlatform) {
        EXPECT_EQ(system_->faults().Injected(injection.kind), 1u) << "the failure was not reached";
      }
      system_->faults().Clear();
    };

    system_ = std::make_unique<platform::System>(platform::SystemConfig{});
    if (!ext_baudrate_.empty()) {
      system_->registry().SetString(std::u16string(platform::kRegistryServices) + u"\\" + kServiceName,
                                    u"ExtBaudrate", ext_baudrate_);
    }
    // Load.
    arm(Step::kLoad);
    const NTSTATUS loaded = system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry});
    disarm(Step::kLoad);
    if (swept != Step::kLoad || ignored) {
      EXPECT_EQ(loaded, STATUS_SUCCESS);
    }
    if (!NT_SUCCESS(loaded)) {
      record.step_failed = true;
      EXPECT_FALSE(system_->pnp().DriverLoaded(kServiceName));
      ExpectNothingLeft();
      return record;
    }

    // Start.  The chip exists only from here on: a fault on it is armed at its plug.
    std::vector<Fault> plug_faults;
    if (swept == Step::kStart && injection.source == Injection::Source::kChip)
      plug_faults.push_back(injection.fault);
    if (swept == Step::kStart) {
      system_->faults().ResetCounts();
      if (injection.source == Injection::Source::kPlatform)
        system_->faults().FailNth(injection.kind, injection.nth, STATUS_INSUFFICIENT_RESOURCES);
    }
    const NTSTATUS started = Plug(chip_config_, {}, plug_faults);
    Run();
    if (swept == Step::kStart) {
      // Plug armed the chip's fault; the wire log starts with this step.
      record.calls = system_->faults().AllCalls();
      record.wire = Wire().All();
      chip_->ClearFaults();
      if (injection.source == Injection::Source::kPlatform) {
        EXPECT_EQ(system_->faults().Injected(injection.kind), 1u) << "the failure was not reached";
      }
      system_->faults().Clear();
    }
    if (swept != Step::kStart || ignored) {
      EXPECT_EQ(started, STATUS_SUCCESS);
    }
    if (!NT_SUCCESS(started) || node_->state() != platform::DeviceState::kStarted) {
      record.step_failed = true;
      ExpectGoneCleanly();
      ProveDriverStillWorks();
      UnloadAndCheck();
      return record;
    }
    // Whatever the chip refused, a started device has the controller defaults.
    EXPECT_EQ(Ext()->CurrentBaud, 1200u);
    EXPECT_EQ(Ext()->LineControl, 0x1A);
    EXPECT_EQ(Ext()->DataBitsMask, 0x7F);
    EXPECT_EQ(Ext()->SupportedBauds, 0x1007FFFFu);
    EXPECT_EQ(Ext()->HandFlow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));
    EXPECT_EQ(Ext()->HandFlow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
    EXPECT_TRUE(Ext()->TxHoldingEmpty);

    const std::u16string name = system_->io().DeviceNames().front();
    // Open.
    platform::FileHandle handle;
    arm(Step::kOpen);
    const NTSTATUS opened =
        system_->io().Open(name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &handle);
    Run();
    disarm(Step::kOpen);
    if (swept != Step::kOpen || ignored) {
      EXPECT_EQ(opened, STATUS_SUCCESS);
    }

    if (swept == Step::kOpen && !NT_SUCCESS(opened)) record.step_failed = true;
    if (NT_SUCCESS(opened)) {
      // I/O.
      arm(Step::kIo);
      for (NTSTATUS status : path.run(*system_, handle)) EXPECT_NE(status, STATUS_PENDING);
      Run();
      disarm(Step::kIo);
      EXPECT_EQ(handle.PendingCount(), 0u);

      // Close.
      arm(Step::kClose);
      const NTSTATUS closed = handle.Close();
      Run();
      disarm(Step::kClose);
      EXPECT_NE(closed, STATUS_PENDING);
      EXPECT_FALSE(handle.IsOpen());
    }

    // The device works or is gone; then it is removed and the driver unloaded.
    if (swept >= Step::kOpen && node_->state() != platform::DeviceState::kStarted) record.step_failed = true;
    if (node_->state() == platform::DeviceState::kStarted) {
      EXPECT_TRUE(Probe(name)) << "the device is started but cannot be opened";
      EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
      Run();
      EXPECT_EQ(node_->state(), platform::DeviceState::kRemoved);
    }
    ExpectGoneCleanly();
    UnloadAndCheck();
    return record;
  }

  // A fresh open and close succeed.
  bool Probe(const std::u16string& name) {
    platform::FileHandle probe;
    const NTSTATUS status =
        system_->io().Open(name, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &probe);
    Run();
    if (!NT_SUCCESS(status)) return false;
    const NTSTATUS closed = probe.Close();
    Run();
    return NT_SUCCESS(closed);
  }

  // A device whose start failed, or that went away, has no framework device left.
  void ExpectGoneCleanly() {
    Run();
    const platform::DeviceState state = node_->state();
    EXPECT_TRUE(state == platform::DeviceState::kFailed || state == platform::DeviceState::kRemoved)
        << platform::ToString(state);
    EXPECT_EQ(node_->device(), nullptr);
    EXPECT_TRUE(system_->io().DeviceNames().empty());
    // No name of the port is left: link, device-map value, interface, port count.
    EXPECT_TRUE(system_->io().SymbolicLinks().empty());
    EXPECT_TRUE(system_->registry()
                    .ValueNames(std::u16string(platform::kRegistryDeviceMap) + u"\\SERIALCOMM")
                    .empty());
    EXPECT_TRUE(system_->io().DeviceInterfaces(GUID_DEVINTERFACE_COMPORT).empty());
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
  }

  // After a device failed, the driver still starts a healthy chip.
  void ProveDriverStillWorks() {
    platform::DevNode* failed = node_;
    ASSERT_EQ(Plug(chip_config_), STATUS_SUCCESS);
    Run();
    EXPECT_TRUE(Probe(system_->io().DeviceNames().front()));
    EXPECT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
    Run();
    node_ = failed;
  }

  void UnloadAndCheck() {
    EXPECT_EQ(system_->pnp().UnloadDriver(kServiceName), STATUS_SUCCESS);
    Run();
    ExpectNothingLeft();
  }

  chipsim::ChipConfig chip_config_;
  std::u16string ext_baudrate_;  // "ExtBaudrate" of the service key, when not empty

  void ExpectNothingLeft() {
    for (const platform::PoolBlock& block : system_->pool().Outstanding()) {
      ADD_FAILURE() << "pool block left: tag " << platform::TagToString(block.tag) << ", " << block.bytes
                    << " bytes";
    }
  }
};

// The rows of a step: every USB request and every failable call the clean run made there.
std::vector<Injection> ChipRows(const StepRecord& clean) {
  std::vector<Injection> rows;
  std::map<int, int> ordinal;  // per target: control requests (key -1) and each endpoint
  for (const WireEntry& e : clean.wire) {
    const bool control = e.kind == WireEntry::Kind::kControl;
    const int key = control ? -1 : e.endpoint;
    const int nth = ++ordinal[key];
    const bool in = control ? e.setup.DeviceToHost() : (e.endpoint & 0x80) != 0;
    for (Fault::Action action : {Fault::Action::kStall, Fault::Action::kError, Fault::Action::kShortRead,
                                 Fault::Action::kDelay, Fault::Action::kDisconnect}) {
      if (action == Fault::Action::kShortRead && (!in || e.requested_length == 0)) continue;
      Injection row;
      row.source = Injection::Source::kChip;
      row.entry = e;
      row.fault = control ? Fault::Control(std::nullopt, std::nullopt) : Fault::Endpoint(e.endpoint);
      row.fault.Nth(nth);
      row.fault.action = action;
      row.fault.short_length = e.requested_length / 2;
      row.fault.delay = kLateAnswer;
      rows.push_back(row);
    }
  }
  return rows;
}

std::vector<Injection> PlatformRows(const StepRecord& clean) {
  std::vector<Injection> rows;
  for (size_t k = 0; k < platform::kFaultKindCount; ++k) {
    for (uint64_t n = 1; n <= clean.calls[k]; ++n) {
      Injection row;
      row.source = Injection::Source::kPlatform;
      row.kind = static_cast<FaultKind>(k);
      row.nth = n;
      rows.push_back(row);
    }
  }
  return rows;
}

// Requests whose failure the driver ignores during start-up: the chip requests of the controller
// defaults and the settings reset (line state, line coding and handflow, flow modes, flow
// threshold), remote wakeup, the register defaults, and the EEPROM test.  They are recognised by
// their position: after the third register probe of identification, before D0 entry.
bool StartFailureIgnored(const std::vector<WireEntry>& clean, const WireEntry& target, Fault::Action action) {
  if (action == Fault::Action::kDisconnect) return false;
  if (action == Fault::Action::kDelay) return true;  // a late answer changes nothing
  // Identification ends with the third register probe; D0 entry begins with its EEPROM test,
  // after the last register-shadow read (C0 01 0082 following the register defaults).
  size_t probe_end = 0, d0_begin = clean.size();
  int probes = 0;
  for (size_t i = 0; i < clean.size(); ++i) {
    const WireEntry& e = clean[i];
    if (e.kind == WireEntry::Kind::kControl && e.setup.bmRequestType == 0xC0 && e.setup.bRequest == 0x01 &&
        e.setup.wValue == 0x0082) {
      if (++probes == 1) probe_end = i + 1;
      d0_begin = i + 1;  // the last shadow read so far
    }
  }
  if (probes < 2) return false;
  for (size_t i = probe_end; i < d0_begin; ++i)
    if (clean[i].sequence == target.sequence) return target.kind == WireEntry::Kind::kControl;
  return false;
}

// The hardware-key opens of the start in order: device creation reads the naming switch, then the
// port name (which the device cannot do without), then preparation reads its parameters.
constexpr uint64_t kPortNameKeyOpen = 2;

// Platform calls whose failure the driver ignores: the registry parameter reads at start (defaults
// apply; the naming switch reads as 0) but not the port name's, and at load everything but the
// driver object itself (the extended rate table is then empty).
bool PlatformFailureIgnored(Step step, FaultKind kind, uint64_t nth) {
  return (step == Step::kStart && kind == FaultKind::kRegistryKeyOpen && nth != kPortNameKeyOpen) ||
         (step == Step::kLoad && kind != FaultKind::kDriverCreate);
}

struct SweepCase {
  Step step;
  std::string path;           // for kIo; "none" for the other steps
  int generation = 2;         // of the chip
  bool ext_baudrate = false;  // the service key carries an extended rate table
};

class Sweep : public FaultSweep, public testing::WithParamInterface<SweepCase> {};

TEST_P(Sweep, EveryFaultOnThePathEndsCleanly) {
  const SweepCase& c = GetParam();
  IoPath path;
  for (const IoPath& p : IoPaths())
    if (p.name == c.path) path = p;
  ASSERT_TRUE(path.run) << c.path;
  chip_config_.generation = c.generation;
  if (c.ext_baudrate) ext_baudrate_ = u"250000,-2147482528 3000000,-2147483520";

  const StepRecord clean = RunPath(path, c.step, Injection{});
  ASSERT_FALSE(HasFailure()) << "the clean run of the path failed";
  // The calls of naming (at start) and of the power reference (at open) are among the rows.
  auto calls = [&](FaultKind kind) { return clean.calls[static_cast<size_t>(kind)]; };
  if (c.step == Step::kStart) {
    EXPECT_GE(calls(FaultKind::kStringCreate), 1u);
    EXPECT_GE(calls(FaultKind::kRegistryKeyOpen), kPortNameKeyOpen);
    EXPECT_EQ(calls(FaultKind::kSymbolicLinkCreate), 1u);
    EXPECT_EQ(calls(FaultKind::kRegistryValueWrite), 1u);
    EXPECT_EQ(calls(FaultKind::kDeviceInterfaceCreate), 1u);
  }
  if (c.step == Step::kOpen) {
    EXPECT_EQ(calls(FaultKind::kPowerReference), 1u);
  }
  TearDown();

  std::vector<Injection> rows = ChipRows(clean);
  const std::vector<Injection> platform_rows = PlatformRows(clean);
  rows.insert(rows.end(), platform_rows.begin(), platform_rows.end());
  int failed_rows = 0, ignored_rows = 0, step_failures = 0;
  for (const Injection& row : rows) {
    bool ignored = false;
    if (row.source == Injection::Source::kChip && c.step == Step::kStart)
      ignored = StartFailureIgnored(clean.wire, row.entry, row.fault.action);
    else if (row.source == Injection::Source::kChip && row.fault.action == Fault::Action::kDelay)
      ignored = true;
    else if (row.source == Injection::Source::kPlatform)
      ignored = PlatformFailureIgnored(c.step, row.kind, row.nth);
    SCOPED_TRACE(std::string(StepName(c.step)) + " / " + c.path + ": " + row.Describe() +
                 (ignored ? " (ignored by the driver)" : ""));
    const bool had_failure = HasFailure();
    const StepRecord faulted = RunPath(path, c.step, row, ignored);
    ignored_rows += ignored;
    step_failures += faulted.step_failed;
    if (row.source == Injection::Source::kChip) {
      // The run reached the request the row aims at, unchanged.
      const auto hit = std::find_if(faulted.wire.begin(), faulted.wire.end(),
                                    [&](const WireEntry& e) { return e.sequence == row.entry.sequence; });
      if (hit == faulted.wire.end()) {
        ADD_FAILURE() << "the faulted run never sent the request";
      } else {
        EXPECT_EQ(hit->kind, row.entry.kind);
        EXPECT_EQ(hit->setup.bmRequestType, row.entry.setup.bmRequestType);
        EXPECT_EQ(hit->setup.bRequest, row.entry.setup.bRequest);
        EXPECT_EQ(hit->setup.wValue, row.entry.setup.wValue);
        EXPECT_EQ(hit->endpoint, row.entry.endpoint);
        if (row.fault.action == Fault::Action::kStall) {
          EXPECT_EQ(hit->result, TransferStatus::kStall);
        }
        if (row.fault.action == Fault::Action::kError) {
          EXPECT_EQ(hit->result, TransferStatus::kError);
        }
      }
    }
    TearDown();
    if (!had_failure && HasFailure() && ++failed_rows >= 5) {
      ADD_FAILURE() << "stopping after 5 failing rows";
      break;
    }
  }
  std::printf(
      "  %s/%s gen %d: %zu rows (%zu chip, %zu platform), %d ignored by the driver, %d failed the device\n",
      StepName(c.step), c.path.c_str(), c.generation, rows.size(), rows.size() - platform_rows.size(),
      platform_rows.size(), ignored_rows, step_failures);
  RecordProperty("rows", static_cast<int>(rows.size()));
}

std::vector<SweepCase> Cases() {
  std::vector<SweepCase> cases = {
      {Step::kLoad, "none"}, {Step::kStart, "none"}, {Step::kOpen, "none"}, {Step::kClose, "none"}};
  for (const IoPath& p : IoPaths())
    if (p.name != "none") cases.push_back({Step::kIo, p.name});
  // Start-up differs by generation: identification, the EEPROM positions probed, the register
  // defaults and the flow threshold.
  for (int generation : {-1, 0, 1, 3}) cases.push_back({Step::kStart, "none", generation});
  cases.push_back({Step::kLoad, "none", 2, true});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Paths, Sweep, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                           std::string name = StepName(info.param.step);
                           if (info.param.step == Step::kIo) name += "_" + info.param.path;
                           if (info.param.ext_baudrate) name += "_ext_baudrate";
                           if (info.param.generation != 2)
                             name +=
                                 "_gen" + (info.param.generation < 0 ? std::string("None")
                                                                     : std::to_string(info.param.generation));
                           return name;
                         });

}  // namespace
}  // namespace vortcom_test
