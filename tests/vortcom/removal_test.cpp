// The device goes away while the driver is busy with it: a disconnect on each request the start
// sends and on each request D0 entry sends at resume (the driver itself), and during D0 exit at
// sleep, release hardware and a synchronous I/O control (a probe driver whose callbacks send
// synchronous requests there).  Each time: no crash, nothing reported, nothing leaked, the device
// ends removed, and the driver starts the next device.  On the simulation (plain and chaos
// orderings) and on the real-time executor.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vortcom/driver_fixture.h"

struct RemovalProbeContext {
  WDFUSBDEVICE usb;
  ULONG touches;
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(RemovalProbeContext, RemovalProbeGetContext)

namespace vortcom_test {
namespace {

using chipsim::Fault;
using platform::DeviceState;

// The executor a case runs on: the plain simulation, a chaos seed, or real time ("Threads": these
// sweeps repeat enough by themselves and stay out of the in-process repetition of the real-time
// tests).
struct Mode {
  const char* name;
  platform::ExecutorKind kind;
  uint64_t chaos_seed;  // 0: plain order
};
constexpr Mode kPlain{"Plain", platform::ExecutorKind::kSimulation, 0};
constexpr Mode kRuns[] = {kPlain,
                          {"Chaos1", platform::ExecutorKind::kSimulation, 1},
                          {"Chaos2", platform::ExecutorKind::kSimulation, 2},
                          {"Chaos3", platform::ExecutorKind::kSimulation, 3},
                          {"Threads", platform::ExecutorKind::kRealTime, 0}};
constexpr const Mode& kThreads = kRuns[4];

platform::SystemConfig ConfigFor(const Mode& run) {
  platform::SystemConfig config;
  config.executor = run.kind;
  config.sim.seed = run.chaos_seed;
  config.sim.chaos = run.chaos_seed != 0;
  return config;
}

// A kind of control request, as the chip's fault matcher selects it.
struct RequestKind {
  const char* name;
  std::optional<uint8_t> type;
  std::optional<uint8_t> request;
  std::optional<uint16_t> value;

  bool Matches(const chipsim::WireEntry& e) const {
    return (!type || e.setup.bmRequestType == *type) && (!request || e.setup.bRequest == *request) &&
           (!value || e.setup.wValue == *value);
  }
  Fault Disconnect(int nth) const { return Fault::Control(type, request, value).Nth(nth).DisconnectDevice(); }
};

const RequestKind kStartKinds[] = {
    {"SetControlLineState", 0x21, 0x22, std::nullopt},
    {"EepromStatusRead", 0xC0, 0x01, 0x8484},  // the EEPROM vendor-ID read: busy polls ...
    {"EepromDataRead", 0xC0, 0x01, 0x8383},    // ... and the byte read
    {"VendorWrite", 0x40, 0x01, std::nullopt},
    {"SetLineCoding", 0x21, 0x20, std::nullopt},
    {"AnyControlRequest", std::nullopt, std::nullopt, std::nullopt},
};

int Count(chipsim::WireLog& wire, const RequestKind& kind) {
  int n = 0;
  for (const chipsim::WireEntry& e : wire.ControlRequests())
    if (kind.Matches(e)) ++n;
  return n;
}

class RemovalTest : public DriverTest {
 protected:
  NTSTATUS Start(const Mode& run, std::vector<Fault> faults = {}) {
    TearDown();
    BootOptions options;
    options.system = ConfigFor(run);
    options.faults = std::move(faults);
    return Boot(options);
  }

  // Lets queued work run, and on the real-time executor waits until the devnode's removal is done.
  void Settle() {
    if (system_->sim() != nullptr) {
      Run();
      return;
    }
    system_->executor().WaitUntil([this] { return node_->state() == DeviceState::kRemoved; },
                                  "test: removal after the disconnect");
    static_cast<platform::RealTimeExecutor&>(system_->executor()).Drain();
  }

  // The device went away and was removed cleanly; the driver then starts the next one.
  void ExpectRemovedAndNextStarts(const std::string& context) {
    SCOPED_TRACE(context);
    Settle();
    EXPECT_FALSE(Chip().Connected());
    EXPECT_EQ(node_->state(), DeviceState::kRemoved) << platform::ToString(node_->state());
    EXPECT_EQ(node_->device(), nullptr);
    // The device's context cleanup ran (it gives back the port count the add took).
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
    ASSERT_EQ(Plug({}), STATUS_SUCCESS);
    EXPECT_EQ(node_->state(), DeviceState::kStarted);
    EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
  }
};

class StartupDisconnectTest : public RemovalTest,
                              public testing::WithParamInterface<std::tuple<RequestKind, Mode>> {};

TEST_P(StartupDisconnectTest, EachRequestOfTheKind) {
  const auto& [kind, run] = GetParam();
  // The n-th request of the kind, for every n a clean start sends.
  ASSERT_EQ(Start(kPlain), STATUS_SUCCESS);
  const int count = Count(Wire(), kind);
  ASSERT_GT(count, 0) << Wire().Dump();
  // Real time takes the first, a middle and the last (each start sleeps for real).
  std::vector<int> picks;
  for (int n = 1; n <= count; ++n)
    if (run.kind == platform::ExecutorKind::kSimulation || n == 1 || n == (count + 1) / 2 || n == count)
      picks.push_back(n);
  for (int n : picks) {
    const NTSTATUS status = Start(run, {kind.Disconnect(n)});
    ExpectRemovedAndNextStarts(std::string(kind.name) + " #" + std::to_string(n) + " of " +
                               std::to_string(count) + ", start returned " + std::to_string(status));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, StartupDisconnectTest,
                         testing::Combine(testing::ValuesIn(kStartKinds), testing::ValuesIn(kRuns)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

class PowerDisconnectTest : public RemovalTest, public testing::WithParamInterface<Mode> {};

// Every control request D0 entry sends at resume.
TEST_P(PowerDisconnectTest, DuringD0EntryAtResume) {
  const RequestKind any = kStartKinds[5];
  ASSERT_EQ(Start(kPlain), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  Wire().Clear();
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  const int count = Count(Wire(), any);
  ASSERT_GT(count, 0);
  for (int n = 1; n <= count; ++n) {
    if (GetParam().kind == platform::ExecutorKind::kRealTime && n != 1 && n != count) continue;
    ASSERT_EQ(Start(GetParam()), STATUS_SUCCESS);
    ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
    Chip().AddFault(any.Disconnect(n));
    system_->pnp().Resume();
    ExpectRemovedAndNextStarts("request #" + std::to_string(n) + " of " + std::to_string(count));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, PowerDisconnectTest, testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The probe driver: one callback of its choosing sends synchronous register reads, pausing
// after each (as the driver's EEPROM poll does) and then using its device again.
enum class Stage { kNone, kD0Exit, kReleaseHardware, kIoControl };

struct ProbeState {
  Stage stage = Stage::kNone;
  bool fail_d0_entry = false;
  int transfers = 3;
  std::mutex mutex;
  std::vector<NTSTATUS> statuses;  // of the transfers the stage sent
  std::atomic<int> cleanups{0};
};
ProbeState& P() {
  static ProbeState state;
  return state;
}

constexpr char16_t kProbeService[] = u"removalprobe";
constexpr char16_t kProbeLink[] = u"\\DosDevices\\PROBE7";
constexpr ULONG kProbeControl = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr uint16_t kProbeRegister = 0x0080;
PVOID g_probe_functions[VP_WDF_PROVIDED_FUNC_COUNT];
WDF_BIND_INFO kProbeBindInfo = {sizeof(WDF_BIND_INFO),      u"KmdfLibrary",    {1, 5, 6000},
                                VP_WDF_PROVIDED_FUNC_COUNT, g_probe_functions, nullptr};

void InitString(UNICODE_STRING* s, const char16_t* text) {
  s->Buffer = const_cast<PWCH>(text);
  s->Length = static_cast<USHORT>(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
  s->MaximumLength = static_cast<USHORT>(s->Length + sizeof(WCHAR));
}

NTSTATUS ProbeTransfers(WDFDEVICE device, Stage stage) {
  if (P().stage != stage) return STATUS_SUCCESS;
  NTSTATUS first_failure = STATUS_SUCCESS;
  for (int i = 0; i < P().transfers; ++i) {
    WDF_USB_CONTROL_SETUP_PACKET setup{};
    setup.Packet.bm.Byte = 0xC0;
    setup.Packet.bRequest = 0x01;
    setup.Packet.wValue.Value = kProbeRegister;
    UCHAR buffer[2] = {};
    WDF_MEMORY_DESCRIPTOR memory;
    WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(&memory, buffer, sizeof(buffer));
    ULONG moved = 0;
    const NTSTATUS status = WdfUsbTargetDeviceSendControlTransferSynchronously(
        RemovalProbeGetContext(device)->usb, WDF_NO_HANDLE, WDF_NO_SEND_OPTIONS, &setup, &memory, &moved);
    LARGE_INTEGER pause;
    pause.QuadPart = -5 * 10'000;  // 5 ms
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    RemovalProbeGetContext(device)->touches++;  // a stale device shows here
    {
      std::lock_guard<std::mutex> guard(P().mutex);
      P().statuses.push_back(status);
    }
    if (!NT_SUCCESS(status) && NT_SUCCESS(first_failure)) first_failure = status;
  }
  return first_failure;
}

NTSTATUS ProbePrepare(WDFDEVICE device, WDFCMRESLIST, WDFCMRESLIST) {
  return WdfUsbTargetDeviceCreate(device, WDF_NO_OBJECT_ATTRIBUTES, &RemovalProbeGetContext(device)->usb);
}
NTSTATUS ProbeRelease(WDFDEVICE device, WDFCMRESLIST) {
  ProbeTransfers(device, Stage::kReleaseHardware);
  return STATUS_SUCCESS;
}
NTSTATUS ProbeD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
  return P().fail_d0_entry ? STATUS_DEVICE_DATA_ERROR : STATUS_SUCCESS;
}
NTSTATUS ProbeD0Exit(WDFDEVICE device, WDF_POWER_DEVICE_STATE) {
  ProbeTransfers(device, Stage::kD0Exit);
  return STATUS_SUCCESS;
}
VOID ProbeIoControl(WDFQUEUE queue, WDFREQUEST request, size_t, size_t, ULONG) {
  WdfRequestComplete(request, ProbeTransfers(WdfIoQueueGetDevice(queue), Stage::kIoControl));
}
VOID ProbeCleanup(WDFOBJECT) {
  P().cleanups++;
}

NTSTATUS ProbeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  WDF_PNPPOWER_EVENT_CALLBACKS pnp;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp);
  pnp.EvtDevicePrepareHardware = ProbePrepare;
  pnp.EvtDeviceReleaseHardware = ProbeRelease;
  pnp.EvtDeviceD0Entry = ProbeD0Entry;
  pnp.EvtDeviceD0Exit = ProbeD0Exit;
  WdfDeviceInitSetPnpPowerEventCallbacks(init, &pnp);
  UNICODE_STRING name;
  InitString(&name, u"\\Device\\RemovalProbe");
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(status)) return status;
  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, RemovalProbeContext);
  attributes.EvtCleanupCallback = ProbeCleanup;
  attributes.ExecutionLevel = WdfExecutionLevelPassive;
  attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
  WDFDEVICE device;
  status = WdfDeviceCreate(&init, &attributes, &device);
  if (!NT_SUCCESS(status)) return status;
  WDF_IO_QUEUE_CONFIG queue_config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
  queue_config.EvtIoDeviceControl = ProbeIoControl;
  status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, nullptr);
  if (!NT_SUCCESS(status)) return status;
  UNICODE_STRING link;
  InitString(&link, kProbeLink);
  return WdfDeviceCreateSymbolicLink(device, &link);
}

NTSTATUS ProbeDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, ProbeDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}

struct ProbeCase {
  const char* name;
  Stage stage;
  bool fail_d0_entry;  // the start fails: its release hardware is where the unplug lands (at
                       // removal the USB targets are already stopped, nothing would be sent)
};
const ProbeCase kProbeCases[] = {
    {"D0ExitAtSleep", Stage::kD0Exit, false},
    {"ReleaseHardwareOfAFailedStart", Stage::kReleaseHardware, true},
    {"SynchronousIoControl", Stage::kIoControl, false},
};

class ProbeFixture : public testing::Test {
 protected:
  void TearDown() override {
    handle_ = platform::FileHandle();
    if (system_) system_->pnp().Shutdown();
    system_.reset();
    chips_.clear();
  }

  NTSTATUS Plug(std::vector<Fault> faults = {}) {
    auto chip = std::make_shared<chipsim::Chip>(system_->executor());
    for (const Fault& f : faults) chip->AddFault(f);
    chips_.push_back(chip);
    platform::DeviceConfig device;
    device.usb = chip;
    device.instance_id = u"USB\\VID_1209&PID_7C02\\" + std::u16string(1, char16_t(u'0' + chips_.size()));
    return system_->pnp().PlugDevice(device, &node_);
  }
  chipsim::Chip& Chip() { return *chips_.back(); }

  void Settle() {
    if (system_->sim() != nullptr) {
      system_->sim()->RunUntilIdle();
      return;
    }
    system_->executor().WaitUntil([this] { return node_->state() == DeviceState::kRemoved; },
                                  "test: removal after the disconnect");
    static_cast<platform::RealTimeExecutor&>(system_->executor()).Drain();
  }

  // A system of the given mode with the probe loaded and its state reset.
  void Load(const Mode& mode, Stage stage, bool fail_d0_entry = false, int transfers = 3) {
    ProbeState& p = P();
    p.stage = stage;
    p.fail_d0_entry = fail_d0_entry;
    p.transfers = transfers;
    p.statuses.clear();
    p.cleanups = 0;
    system_ = std::make_unique<platform::System>(ConfigFor(mode));
    ASSERT_EQ(system_->pnp().LoadDriver({kProbeService, &kProbeBindInfo, ProbeDriverEntry}), STATUS_SUCCESS);
  }
  std::vector<NTSTATUS> Statuses() {
    std::lock_guard<std::mutex> guard(P().mutex);
    return P().statuses;
  }
  NTSTATUS OpenProbe() {
    return system_->io().Open(kProbeLink, platform::CallerIdentity::Kernel(), GENERIC_READ | GENERIC_WRITE,
                              &handle_);
  }

  std::unique_ptr<platform::System> system_;
  std::vector<std::shared_ptr<chipsim::Chip>> chips_;
  platform::DevNode* node_ = nullptr;
  platform::FileHandle handle_;
};

class ProbeRemovalTest : public ProbeFixture,
                         public testing::WithParamInterface<std::tuple<ProbeCase, Mode>> {};

TEST_P(ProbeRemovalTest, UnplugWhileACallbackSendsRequests) {
  const auto& [c, run] = GetParam();
  ProbeState& p = P();
  Load(run, c.stage, c.fail_d0_entry);
  // The second of the stage's reads unplugs the chip.
  const Fault unplug = Fault::Control(0xC0, 0x01, kProbeRegister).Nth(2).DisconnectDevice();
  if (c.fail_d0_entry) {
    EXPECT_EQ(Plug({unplug}), STATUS_DEVICE_DATA_ERROR);
  } else {
    ASSERT_EQ(Plug(), STATUS_SUCCESS);
    Chip().AddFault(unplug);
    switch (c.stage) {
      case Stage::kD0Exit:
        EXPECT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
        break;
      case Stage::kIoControl:
        ASSERT_EQ(OpenProbe(), STATUS_SUCCESS);
        EXPECT_EQ(handle_.DeviceIoControl(kProbeControl, {}, 0).status, STATUS_NO_SUCH_DEVICE);
        break;
      case Stage::kNone:
      case Stage::kReleaseHardware:
        break;
    }
  }
  Settle();
  EXPECT_FALSE(Chip().Connected());
  EXPECT_EQ(node_->state(), DeviceState::kRemoved) << platform::ToString(node_->state());
  EXPECT_EQ(node_->device(), nullptr);
  EXPECT_EQ(p.cleanups.load(), 1);
  {
    std::lock_guard<std::mutex> guard(p.mutex);
    // The stage ran to its end, each transfer after the unplug failing with "device gone".
    ASSERT_EQ(p.statuses.size(), size_t(p.transfers));
    EXPECT_EQ(p.statuses[0], STATUS_SUCCESS);
    for (size_t i = 1; i < p.statuses.size(); ++i) EXPECT_EQ(p.statuses[i], STATUS_NO_SUCH_DEVICE) << i;
  }
  handle_ = platform::FileHandle();
  // The driver starts the next device.
  p.stage = Stage::kNone;
  p.fail_d0_entry = false;
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), DeviceState::kStarted);
}

// A surprise removal the software reports while the hardware still answers marks the device gone
// at once as well: the transfers the running I/O control sends from then on fail with "device
// gone", and the removal waits for the control to return.  Real time: the control runs on its own
// thread while this one reports the removal.
TEST_F(ProbeFixture, SoftwareSurpriseRemovalFailsLaterTransfersAndWaitsForTheCallback) {
  Load(kThreads, Stage::kIoControl, false, 10);
  ASSERT_EQ(Plug(), STATUS_SUCCESS);
  ASSERT_EQ(OpenProbe(), STATUS_SUCCESS);
  platform::IoResult result;
  std::thread control([&] { result = handle_.DeviceIoControl(kProbeControl, {}, 0); });
  system_->executor().WaitUntil([&] { return !Statuses().empty(); }, "test: the control's first transfer");
  system_->pnp().SurpriseRemove(node_);
  // The removal returned only after the control: every transfer was made by then.
  const std::vector<NTSTATUS> statuses = Statuses();
  ASSERT_EQ(statuses.size(), 10u);
  control.join();
  EXPECT_EQ(result.status, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(statuses.front(), STATUS_SUCCESS);
  EXPECT_EQ(statuses.back(), STATUS_NO_SUCH_DEVICE);
  // Once one failed, all later ones did.
  const auto first_failure = std::find(statuses.begin(), statuses.end(), STATUS_NO_SUCH_DEVICE);
  EXPECT_TRUE(
      std::all_of(first_failure, statuses.end(), [](NTSTATUS s) { return s == STATUS_NO_SUCH_DEVICE; }));
  EXPECT_TRUE(Chip().Connected());
  EXPECT_EQ(node_->state(), DeviceState::kRemoved);
  EXPECT_EQ(P().cleanups.load(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProbeRemovalTest,
                         testing::Combine(testing::ValuesIn(kProbeCases), testing::ValuesIn(kRuns)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

}  // namespace
}  // namespace vortcom_test
