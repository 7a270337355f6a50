// PnP and power: load and bind, add and start, sleep and resume with requests put back and
// delivered again, query-remove, orderly and surprise removal.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "fx_sample_driver.h"
#include "platform/faults.h"
#include "platform/registry.h"
#include "platform/usb_backend.h"
#include "platform/verifier.h"

namespace sample {
namespace {

using platform::DeviceState;

class PnpTest : public Fixture {};

struct BindCase {
  const char16_t* component;
  ULONG major, minor, funcs;
  NTSTATUS expected;
};

class BindTest : public ::testing::TestWithParam<BindCase> {};

TEST_P(BindTest, LoaderBindsOnlyWhatItProvides) {
  const BindCase& c = GetParam();
  platform::System system;
  static PVOID table[512];
  WDF_BIND_INFO info = {sizeof(WDF_BIND_INFO), c.component, {c.major, c.minor, 0}, c.funcs, table, nullptr};
  EXPECT_EQ(system.pnp().LoadDriver({u"other", &info, DriverEntry}), c.expected);
  EXPECT_EQ(system.pnp().DriverLoaded(u"other"), c.expected == STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Versions, BindTest,
                         ::testing::Values(BindCase{u"KmdfLibrary", 1, 5, 387, STATUS_SUCCESS},
                                           BindCase{u"KmdfLibrary", 1, 1, 200, STATUS_SUCCESS},
                                           BindCase{u"KmdfLibrary", 1, 9, 387, STATUS_NOT_SUPPORTED},
                                           BindCase{u"KmdfLibrary", 2, 0, 387, STATUS_NOT_SUPPORTED},
                                           BindCase{u"KmdfLibrary", 1, 5, 400, STATUS_NOT_SUPPORTED},
                                           BindCase{u"OtherLibrary", 1, 5, 387,
                                                    STATUS_OBJECT_NAME_NOT_FOUND}));

TEST_F(PnpTest, LoadCreatesTheServiceKeyAndStartRunsTheSequence) {
  EXPECT_TRUE(sys().registry().KeyExists(std::u16string(platform::kRegistryServices) + u"\\sample"));
  EXPECT_TRUE(sys().registry().KeyExists(node()->hardware_key_path()));
  EXPECT_EQ(node()->state(), DeviceState::kStarted);
  EXPECT_EQ(node()->power_state(), PowerDeviceD0);
  EXPECT_EQ(node()->device(), S().device);
  EXPECT_EQ(sys().pnp().FindDevNode(S().device), node());
  EXPECT_EQ(S().adds + S().prepares + S().d0_entries, 3);
  ASSERT_TRUE(node()->pnp_capabilities().has_value());
  EXPECT_EQ(node()->pnp_capabilities()->SurpriseRemovalOK, WdfTrue);
  EXPECT_TRUE(sys().io().DeviceExists(kDeviceName));
  EXPECT_EQ(sys().io().DeviceInterfaces(kInterfaceGuid).size(), 1u);
  // The driver read the preset hardware-key value and its own name at preparation.
  EXPECT_EQ(S().registry_value, 1234u);
  EXPECT_EQ(S().device_name, kDeviceName);
}

TEST_F(PnpTest, WakeSettingsNeedAWakeCapableBus) {
  S().wake_settings = true;
  Boot(false);
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\2";
  config.wake_capable = false;
  platform::DevNode* n = nullptr;
  EXPECT_EQ(sys().pnp().PlugDevice(config, &n), STATUS_POWER_STATE_INVALID);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->state(), DeviceState::kFailed);
  EXPECT_EQ(S().device_cleanups, 1);  // the half-built device was deleted
  EXPECT_FALSE(sys().io().DeviceExists(kDeviceName));
  config.wake_capable = true;
  EXPECT_EQ(sys().pnp().PlugDevice(config, &n), STATUS_SUCCESS);
  EXPECT_TRUE(n->wake_settings().has_value());
}

TEST_F(PnpTest, SecondDeviceWithTheSameNameCollides) {
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\9";
  platform::DevNode* n = nullptr;
  EXPECT_EQ(sys().pnp().PlugDevice(config, &n), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(n->state(), DeviceState::kFailed);
  EXPECT_EQ(node()->state(), DeviceState::kStarted);
  OpenDefault();
  EXPECT_EQ(H().Write(std::vector<uint8_t>{1}).status, STATUS_SUCCESS);
}

struct SleepCase {
  bool requeue;
  int resumes;
};

class SleepTest : public Fixture, public ::testing::WithParamInterface<SleepCase> {};

TEST_P(SleepTest, SleepOffersHeldRequestsToEvtIoStopAndResumeDeliversThemAgain) {
  S().requeue_on_stop = GetParam().requeue;
  Boot();
  OpenDefault();
  auto waiting = H().ReadAsync(4);  // waits in the hold queue
  auto taken = H().ReadAsync(4);    // second read, then taken by the driver from the hold queue
  sim().RunUntilIdle();
  ASSERT_EQ(Control(kTakeHeld).status, STATUS_SUCCESS);  // takes the oldest: `waiting`
  auto cancelable = H().DeviceIoControlAsync(kHoldCancelable, {}, 0);
  sim().RunUntilIdle();
  const int controls_before = S().controls;

  ASSERT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(node()->power_state(), PowerDeviceD3);
  ASSERT_EQ(S().d0_exit_targets.size(), 1u);
  EXPECT_EQ(S().d0_exit_targets[0], WdfPowerDeviceD3);
  // Offered: the request taken from the hold queue, and the cancelable one of the default queue.
  ASSERT_EQ(S().stop_flags.size(), 2u);
  int cancelable_offers = 0;
  for (ULONG f : S().stop_flags) {
    EXPECT_TRUE(f & WdfRequestStopActionSuspend);
    if (f & WdfRequestStopRequestCancelable) ++cancelable_offers;
  }
  EXPECT_EQ(cancelable_offers, 1);
  // Requests arriving while asleep wait.
  auto write = H().WriteAsync(std::vector<uint8_t>{1, 2});
  sim().RunUntilIdle();
  EXPECT_FALSE(write->Done());
  EXPECT_EQ(S().writes, 0);

  ASSERT_EQ(sys().pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(node()->power_state(), PowerDeviceD0);
  EXPECT_EQ(S().d0_entries, 2);
  EXPECT_EQ(write->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(S().resumes, GetParam().resumes);
  if (GetParam().requeue) {
    // The cancelable control came back to the driver through the default queue.
    EXPECT_EQ(S().controls, controls_before + 1);
    // The taken read went back to the head of the hold queue: released first.
    EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
    EXPECT_EQ(waiting->Wait(), STATUS_SUCCESS);
    EXPECT_FALSE(taken->Done());
    EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
    EXPECT_EQ(taken->Wait(), STATUS_SUCCESS);
  } else {
    // The driver kept both: the taken read is still its own.
    EXPECT_EQ(S().controls, controls_before);
    EXPECT_EQ(Control(kCompleteTaken).status, STATUS_SUCCESS);
    EXPECT_EQ(waiting->Wait(), STATUS_SUCCESS);
    EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
    EXPECT_EQ(taken->Wait(), STATUS_SUCCESS);
  }
  EXPECT_FALSE(cancelable->Done());
  EXPECT_TRUE(H().Cancel(cancelable));
  EXPECT_EQ(cancelable->Wait(), STATUS_CANCELLED);
}

INSTANTIATE_TEST_SUITE_P(Acks, SleepTest, ::testing::Values(SleepCase{true, 0}, SleepCase{false, 2}));

// EvtDeviceSelfManagedIoRestart follows every resume once the power-managed queues run again (not
// the first start).
TEST_F(PnpTest, ResumeCallsSelfManagedIoRestartOnceTheQueuesRunAgain) {
  Boot();
  EXPECT_EQ(S().self_managed_restarts, 0);
  for (int cycle = 1; cycle <= 2; ++cycle) {
    ASSERT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
    EXPECT_EQ(S().self_managed_restarts, cycle - 1);
    ASSERT_EQ(sys().pnp().Resume(), STATUS_SUCCESS);
    EXPECT_EQ(S().self_managed_restarts, cycle);
    EXPECT_TRUE(S().restart_found_queues_running);
  }
}

// A D0 entry failing at resume leaves the device failed, not torn down: out of D0 with its queues
// held (a request waits), until RemoveDevice removes it without asking the driver first.
TEST_F(PnpTest, AFailedPowerUpLeavesTheDeviceFailedUntilItIsRemoved) {
  Boot();
  OpenDefault();
  ASSERT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
  S().resume_d0_status = STATUS_DEVICE_NOT_CONNECTED;
  EXPECT_EQ(sys().pnp().Resume(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(node()->state(), DeviceState::kPowerFailed);
  EXPECT_EQ(node()->failure_status(), STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_NE(node()->device(), nullptr);
  EXPECT_EQ(node()->power_state(), PowerDeviceD3);
  EXPECT_EQ(S().self_managed_restarts, 0);
  EXPECT_EQ(S().releases, 0);
  auto write = H().WriteAsync(std::vector<uint8_t>{1});
  sim().RunUntilIdle();
  EXPECT_FALSE(write->Done());
  EXPECT_EQ(S().writes, 0);
  // Sleep and resume pass it by.
  EXPECT_EQ(sys().pnp().Sleep(), STATUS_SUCCESS);
  EXPECT_EQ(sys().pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kPowerFailed);

  const int exits = S().d0_exits;
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(write->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(node()->device(), nullptr);
  EXPECT_EQ(S().d0_exits, exits) << "a device out of D0 does not leave it again";
  EXPECT_EQ(S().releases, 1);
}

TEST_F(PnpTest, PowerReferencesNestAndAnUnmatchedReleaseIsReported) {
  OpenDefault();
  EXPECT_EQ(Control(kStopIdle).status, STATUS_SUCCESS);
  EXPECT_EQ(Control(kStopIdle).status, STATUS_SUCCESS);
  EXPECT_EQ(node()->power_references(), 2);
  Control(kResumeIdle);
  Control(kResumeIdle);
  EXPECT_EQ(node()->power_references(), 0);
  platform::ScopedViolationRecorder rec;
  Control(kResumeIdle);
  EXPECT_TRUE(rec.Saw("power-reference-underflow"));
  EXPECT_EQ(node()->power_references(), 0);
}

TEST_F(PnpTest, AFailedPowerReferenceTakesNoReference) {
  OpenDefault();
  sys().faults().FailNth(platform::FaultKind::kPowerReference, 1, STATUS_DEVICE_BUSY);
  EXPECT_EQ(Control(kStopIdle).status, STATUS_DEVICE_BUSY);
  EXPECT_EQ(node()->power_references(), 0);
  EXPECT_EQ(Control(kStopIdle).status, STATUS_SUCCESS);
  EXPECT_EQ(node()->power_references(), 1);
  Control(kResumeIdle);
  EXPECT_EQ(sys().faults().Calls(platform::FaultKind::kPowerReference), 2u);
}

TEST_F(PnpTest, WakeSettingsTakeTheRecordOfTheFrameworkVersion) {
  S().wake_settings = true;
  Boot(false);
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\3";
  config.wake_capable = true;
  platform::DevNode* n = nullptr;
  ASSERT_EQ(sys().pnp().PlugDevice(config, &n), STATUS_SUCCESS);
  ASSERT_TRUE(n->wake_settings().has_value());
  EXPECT_EQ(n->wake_settings()->Size, 16u);
  EXPECT_EQ(n->wake_settings()->Enabled, WdfUseDefault);

  // A record of another size is refused and the settings held stay.
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake;
  WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(&wake);
  wake.Enabled = WdfFalse;
  for (ULONG size : {0u, 15u, 20u}) {
    wake.Size = size;
    EXPECT_EQ(WdfDeviceAssignSxWakeSettings(n->device(), &wake), STATUS_INFO_LENGTH_MISMATCH) << size;
  }
  EXPECT_EQ(n->wake_settings()->Enabled, WdfUseDefault);
  wake.Size = sizeof(wake);
  EXPECT_EQ(WdfDeviceAssignSxWakeSettings(n->device(), &wake), STATUS_SUCCESS);
  EXPECT_EQ(n->wake_settings()->Enabled, WdfFalse);
}

TEST_F(PnpTest, APortNameIsAssignedWhereTheKeyHasNone) {
  auto port_name = [&](platform::DevNode* n) {
    return sys().registry().GetString(n->hardware_key_path(), u"PortName");
  };
  EXPECT_EQ(port_name(node()), u"COM3");
  // More devnodes (their adds collide on the sample's fixed device name; the key is written before).
  platform::DeviceConfig preset;
  preset.instance_id = u"USB\\VID_1209&PID_0001\\4";
  preset.hardware_values = {platform::RegistryPreset::String(u"PortName", u"com4")};
  platform::DeviceConfig bare;
  bare.instance_id = u"USB\\VID_1209&PID_0001\\5";
  bare.assign_port_name = false;
  platform::DeviceConfig assigned;
  assigned.instance_id = u"USB\\VID_1209&PID_0001\\6";
  platform::DevNode* n = nullptr;
  sys().pnp().PlugDevice(preset, &n);
  EXPECT_EQ(port_name(n), u"com4");
  sys().pnp().PlugDevice(bare, &n);
  EXPECT_EQ(port_name(n), std::nullopt);
  sys().pnp().PlugDevice(assigned, &n);
  EXPECT_EQ(port_name(n), u"COM5");  // COM3 and COM4 (in any case) are taken
}

TEST_F(PnpTest, QueryRemoveIsRefusedWhileTheStaticStopRemoveIsHeld) {
  S().hold_static_stop_remove = true;
  Boot();
  OpenDefault();
  EXPECT_EQ(node()->static_stop_remove_count(), 1);
  EXPECT_EQ(sys().pnp().QueryStop(node()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(sys().pnp().RemoveDevice(node()), STATUS_DEVICE_BUSY);
  EXPECT_EQ(node()->state(), DeviceState::kStarted);
  H().Close();
  EXPECT_EQ(sys().pnp().QueryStop(node()), STATUS_SUCCESS);
  EXPECT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
}

TEST_F(PnpTest, RemovalTearsDownInOrderAndRemovesTheNames) {
  OpenDefault();
  H().Close();
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(node()->device(), nullptr);
  ASSERT_EQ(S().d0_exit_targets.size(), 1u);
  EXPECT_EQ(S().d0_exit_targets[0], WdfPowerDeviceD3Final);
  EXPECT_EQ(S().releases, 1);
  EXPECT_EQ(S().device_cleanups, 1);
  EXPECT_EQ(S().surprise, 0);
  EXPECT_FALSE(sys().io().DeviceExists(kDeviceName));
  EXPECT_FALSE(sys().io().ResolveSymbolicLink(kLinkName).has_value());
  EXPECT_TRUE(sys().io().DeviceInterfaces(kInterfaceGuid).empty());
  platform::FileHandle h;
  EXPECT_EQ(Open(&h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(PnpTest, SurpriseRemovalWithAnOpenHandleCancelsItsRequestsAndClosesIt) {
  OpenDefault();
  auto read = H().ReadAsync(4);
  sim().RunUntilIdle();
  sys().pnp().SurpriseRemove(node());
  EXPECT_EQ(S().surprise, 1);
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
  EXPECT_EQ(S().closes, 1);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(H().Read(4).status, STATUS_DEVICE_REMOVED);
  EXPECT_EQ(H().Close(), STATUS_SUCCESS);
}

// A bus device that can only be unplugged.
class UnpluggableBackend : public platform::usb::UsbBackend {
 public:
  std::vector<uint8_t> DeviceDescriptor() override { return std::vector<uint8_t>(18, 0); }
  std::vector<uint8_t> ConfigDescriptor(uint8_t) override { return {}; }
  platform::usb::TransferId SubmitControl(const platform::usb::SetupPacket&, std::span<uint8_t>,
                                          platform::usb::Completion) override {
    return 0;
  }
  platform::usb::TransferId SubmitTransfer(uint8_t, std::span<uint8_t>, platform::usb::Completion) override {
    return 0;
  }
  void Cancel(platform::usb::TransferId) override {}
  bool Connected() const override { return connected_; }
  void SetDisconnectHandler(std::function<void()> handler) override { handler_ = std::move(handler); }
  void Unplug() {
    connected_ = false;
    if (handler_) handler_();
  }

 private:
  bool connected_ = true;
  std::function<void()> handler_;
};

TEST_F(PnpTest, BackendDisconnectBecomesASurpriseRemovalRunAsPassiveWork) {
  Boot(false);
  auto backend = std::make_shared<UnpluggableBackend>();
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\7";
  config.usb = backend;
  ASSERT_EQ(sys().pnp().PlugDevice(config, &node_), STATUS_SUCCESS);
  OpenDefault();
  auto read = H().ReadAsync(4);
  sim().RunUntilIdle();
  backend->Unplug();
  EXPECT_EQ(S().surprise, 0);  // not on the backend's stack
  sim().RunUntilIdle();
  EXPECT_EQ(S().surprise, 1);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(read->Status(), STATUS_CANCELLED);
}

// An operation on a devnode whose unplug is known but whose removal is still queued: the device is
// gone for it (not put to sleep; the queries answer that there is no such device; an orderly removal
// is a surprise removal), and the removal runs when the operation ends, before it returns.
struct GoneCase {
  const char* name;
  NTSTATUS (*op)(platform::PnpManager& pnp, platform::DevNode* node);
  NTSTATUS expected;
};

class GoneDeviceTest : public Fixture, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(GoneDeviceTest, OperationSeesTheDeviceGoneAndRunsItsRemoval) {
  Boot(false);
  auto backend = std::make_shared<UnpluggableBackend>();
  platform::DeviceConfig config;
  config.instance_id = u"USB\\VID_1209&PID_0001\\8";
  config.usb = backend;
  ASSERT_EQ(sys().pnp().PlugDevice(config, &node_), STATUS_SUCCESS);
  backend->Unplug();
  EXPECT_EQ(GetParam().op(sys().pnp(), node()), GetParam().expected);
  EXPECT_EQ(node()->state(), DeviceState::kRemoved);
  EXPECT_EQ(S().surprise, 1);
  EXPECT_EQ(S().d0_exit_targets, std::vector<WDF_POWER_DEVICE_STATE>{WdfPowerDeviceD3Final});
  EXPECT_EQ(S().releases, 1);
  EXPECT_EQ(S().device_cleanups, 1);
  sim().RunUntilIdle();  // the queued removal finds nothing left to do
  EXPECT_EQ(S().surprise, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, GoneDeviceTest,
    ::testing::Values(
        GoneCase{"Sleep", [](platform::PnpManager& p, platform::DevNode*) { return p.Sleep(); },
                 STATUS_SUCCESS},
        GoneCase{"Resume", [](platform::PnpManager& p, platform::DevNode*) { return p.Resume(); },
                 STATUS_SUCCESS},
        GoneCase{"QueryStop", [](platform::PnpManager& p, platform::DevNode* n) { return p.QueryStop(n); },
                 STATUS_NO_SUCH_DEVICE},
        GoneCase{"QueryRemove",
                 [](platform::PnpManager& p, platform::DevNode* n) { return p.QueryRemove(n); },
                 STATUS_NO_SUCH_DEVICE},
        GoneCase{"RemoveDevice",
                 [](platform::PnpManager& p, platform::DevNode* n) { return p.RemoveDevice(n); },
                 STATUS_SUCCESS},
        GoneCase{"SurpriseRemove",
                 [](platform::PnpManager& p, platform::DevNode* n) {
                   p.SurpriseRemove(n);
                   return STATUS_SUCCESS;
                 },
                 STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

// Removal on the real-time executor while I/O callbacks run on its passive threads (controls sent
// from several threads at once: those that find the device's lock taken run as deferred work).  A
// callback task's reference may then be the device's last while the executor still holds the
// device's lock; the lock must not be released in freed memory (the verifier reports a lock
// destroyed while held; the sanitizers see the rest).  Many rounds in one process, as the fault
// only shows when teardowns repeat (so the name keeps it out of the in-process repetition of the
// real-time tests: it repeats by itself).
TEST(PnpRemovalRaceTest, RemovalWhileCallbacksRunOnTheExecutorThreads) {
  S() = State{};
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  platform::System system(config);
  ASSERT_EQ(system.pnp().LoadDriver({kServiceName, &kBindInfo, DriverEntry}), STATUS_SUCCESS);
  constexpr int kRounds = 1000;
  for (int round = 0; round < kRounds; ++round) {
    platform::DeviceConfig device;
    const std::string id = "USB\\VID_1209&PID_0001\\R" + std::to_string(round);
    device.instance_id = std::u16string(id.begin(), id.end());
    platform::DevNode* node = nullptr;
    ASSERT_EQ(system.pnp().PlugDevice(device, &node), STATUS_SUCCESS);
    platform::FileHandle h;
    ASSERT_EQ(system.io().Open(kLinkName, platform::CallerIdentity::User(), GENERIC_READ | GENERIC_WRITE, &h),
              STATUS_SUCCESS);
    std::atomic<bool> stop{false};
    std::atomic<int> echoed{0}, ended{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < 3; ++t) {
      senders.emplace_back([&] {
        while (!stop.load()) {
          const platform::IoResult r = h.DeviceIoControl(kEcho, std::vector<uint8_t>{7}, 1);
          if (r.status == STATUS_SUCCESS) {
            ++echoed;
          } else {
            EXPECT_TRUE(r.status == STATUS_DEVICE_REMOVED || r.status == STATUS_CANCELLED ||
                        r.status == STATUS_DELETE_PENDING || r.status == STATUS_INVALID_HANDLE ||
                        r.status == STATUS_NO_SUCH_DEVICE)
                << std::hex << r.status;
            break;
          }
        }
        ++ended;
      });
    }
    while (echoed.load() < 6 && ended.load() == 0) std::this_thread::yield();
    EXPECT_EQ(system.pnp().RemoveDevice(node), STATUS_SUCCESS);
    stop = true;
    for (auto& t : senders) t.join();
    EXPECT_EQ(node->state(), DeviceState::kRemoved);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace sample
