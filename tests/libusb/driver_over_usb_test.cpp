// The driver, unchanged, over both paths to the same chip: start-up, line coding, data both ways
// through the loopback plug, status notifications reaching the interrupt pipe's continuous reader,
// surprise removal.  One body per behaviour; the expectations hold for the chip attached directly
// and for the chip behind libusb and umockdev alike.
#include <algorithm>

#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "libusb/usb_paths.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"

namespace usb_paths {
namespace {

struct Request {
  uint8_t type;
  uint8_t request;
  uint16_t value;
  uint16_t index;
  bool operator==(const Request&) const = default;
};

template <typename T>
bool IsSubsequence(const std::vector<T>& haystack, const std::vector<T>& needle) {
  size_t at = 0;
  for (const T& item : haystack)
    if (at < needle.size() && item == needle[at]) ++at;
  return at == needle.size();
}

class DriverOverUsb : public testing::TestWithParam<Path> {
 protected:
  NTSTATUS Boot(chipsim::ChipConfig chip = {}) {
    rig_ = std::make_unique<Rig>(GetParam(), Rig::Options{std::move(chip), {}});
    if (!rig_->ok()) return STATUS_UNSUCCESSFUL;
    tap_ = std::make_shared<Tap>(rig_->backend());
    platform::SystemConfig config;
    config.executor = platform::ExecutorKind::kRealTime;
    system_ = std::make_unique<platform::System>(config);
    EXPECT_EQ(system_->pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
    platform::DeviceConfig device;
    device.usb = tap_;
    device.instance_id = u"USB\\VID_1209&PID_7C01\\1";
    return system_->pnp().PlugDevice(device, &node_);
  }
  void TearDown() override {
    if (system_) system_->pnp().Shutdown();
    system_.reset();
    node_ = nullptr;
    tap_.reset();
    outcomes_.clear();
    rig_.reset();
  }

  std::vector<Request> ControlSetups() {
    std::vector<Request> out;
    for (const chipsim::WireEntry& e : rig_->chip().wire_log().ControlRequests())
      out.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex});
    return out;
  }
  std::shared_ptr<Outcome> Control(SetupPacket setup, std::vector<uint8_t> data) {
    auto o = std::make_shared<Outcome>();
    outcomes_.push_back(o);
    o->buffer = std::move(data);
    setup.wLength = static_cast<uint16_t>(o->buffer.size());
    o->id = tap_->SubmitControl(setup, o->buffer, o->Record());
    return o;
  }
  // Interrupt-in completions seen so far that carried a notification.
  std::vector<std::vector<uint8_t>> Notifications() {
    std::vector<std::vector<uint8_t>> out;
    for (const Tap::Record& r : tap_->InterruptCompletions())
      if (r.status == TransferStatus::kSuccess) out.push_back(r.data);
    return out;
  }
  static std::vector<uint8_t> NotificationOf(uint16_t state) {
    const auto n = chipsim::Chip::Notification(state);
    return {n.begin(), n.end()};
  }

  std::unique_ptr<Rig> rig_;
  std::shared_ptr<Tap> tap_;
  std::unique_ptr<platform::System> system_;
  platform::DevNode* node_ = nullptr;
  std::vector<std::shared_ptr<Outcome>> outcomes_;
};

TEST_P(DriverOverUsb, StartUpSendsTheSameRequestsAndStartsTheStatusReader) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), platform::DeviceState::kStarted);
  const std::vector<Request> expected = {
      {0x00, 0x01, 0x0001, 0},  // remote wakeup off
      {0xC0, 0x01, 0x0080, 0},  // register probes
      {0xC0, 0x01, 0x0081, 0},    {0xC0, 0x01, 0x0082, 0},
      {0x21, 0x22, 0x0000, 0},     // DTR and RTS off
      {0xC0, 0x01, 0x8484, 0},     // EEPROM test
      {0x40, 0x01, 0x0000, 0x01},  // register defaults
      {0x40, 0x01, 0x0001, 0x00}, {0x40, 0x01, 0x0002, 0x44},
      {0x00, 0x01, 0x0001, 0},  // remote wakeup off again
      {0x21, 0x20, 0x0000, 0},  // line coding
      {0x21, 0x20, 0x0000, 0},  // 1200 baud
      {0x40, 0x01, 0x0B0B, 2},  // flow threshold
      {0xC0, 0x01, 0x0080, 0},  // flow modes off
  };
  EXPECT_TRUE(WaitFor([&] { return IsSubsequence(ControlSetups(), expected); }))
      << rig_->chip().wire_log().Dump();
  // The driver's configuration request reached the chip before the line was set up.
  const std::vector<Request> setups = ControlSetups();
  const Request configure{0x00, 0x09, 0x0001, 0}, coding{0x21, 0x20, 0x0000, 0};
  const auto last_configure = std::find(setups.rbegin(), setups.rend(), configure);
  const auto first_coding = std::find(setups.begin(), setups.end(), coding);
  ASSERT_NE(last_configure, setups.rend());
  ASSERT_NE(first_coding, setups.end());
  EXPECT_LT(setups.rend() - last_configure - 1, first_coding - setups.begin());
  EXPECT_EQ(rig_->chip().Configuration(), 1);
  EXPECT_FALSE(rig_->chip().RemoteWakeupEnabled());
  EXPECT_FALSE(rig_->chip().output_lines().dtr);
  EXPECT_FALSE(rig_->chip().output_lines().rts);
  EXPECT_FALSE(system_->io().DeviceNames().empty());
  // The continuous reader got the power-up state and keeps a read pending.
  ASSERT_TRUE(WaitFor([&] { return !Notifications().empty(); }));
  EXPECT_EQ(Notifications().front(), NotificationOf(rig_->chip().StateWord()));
  EXPECT_TRUE(WaitFor([&] { return tap_->Pending(chipsim::kInterruptInEndpoint) > 0; }));
}

TEST_P(DriverOverUsb, LineCodingRequestsReachTheChipAndReadBack) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  // What the driver programmed at start: 1200 baud, 7 data bits, even parity, one stop bit.
  const std::array<uint8_t, 7> started = {0xB0, 0x04, 0x00, 0x00, 0x00, 0x02, 0x07};
  ASSERT_TRUE(WaitFor([&] { return rig_->chip().LineCoding() == started; }));
  auto get = Control({0xA1, 0x21, 0, 0}, std::vector<uint8_t>(7, 0));
  ASSERT_TRUE(get->Wait());
  EXPECT_EQ(get->status, TransferStatus::kSuccess);
  EXPECT_EQ(get->Data(), std::vector<uint8_t>(started.begin(), started.end()));
  // A new coding takes effect; one the chip cannot do stalls and changes nothing.
  auto set = Control({0x21, 0x20, 0, 0}, {0x00, 0xC2, 0x01, 0x00, 0, 0, 8});
  ASSERT_TRUE(set->Wait());
  EXPECT_EQ(set->status, TransferStatus::kSuccess);
  EXPECT_EQ(set->length, 7u);
  EXPECT_EQ(rig_->chip().line_settings().rate, 115200u);
  EXPECT_EQ(rig_->chip().line_settings().data_bits, 8);
  auto bad = Control({0x21, 0x20, 0, 0}, {0x00, 0xC2, 0x01, 0x00, 0, 0, 9});
  ASSERT_TRUE(bad->Wait());
  EXPECT_EQ(bad->status, TransferStatus::kStall);
  EXPECT_EQ(rig_->chip().line_settings().data_bits, 8);
}

TEST_P(DriverOverUsb, DataGoesBothWaysThroughTheLoopbackPlugBesideTheDriver) {
  chipsim::ChipConfig config;
  config.unpaced = true;
  ASSERT_EQ(Boot(config), STATUS_SUCCESS);
  chipsim::LoopbackPlug plug;
  rig_->chip().Attach(plug);
  ASSERT_TRUE(SetEightBits(*tap_));
  std::vector<uint8_t> sent(2048);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i ^ (i >> 8));
  const RoundTrip trip = LoopbackRoundTrip(*tap_, sent);
  EXPECT_EQ(trip.failure, "");
  EXPECT_EQ(trip.received, sent);
  rig_->chip().Detach();
}

TEST_P(DriverOverUsb, StatusNotificationsReachTheContinuousReader) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Notifications().size() == 1; }));
  struct Step {
    chipsim::InputLines lines;
    uint16_t state;
  };
  const std::vector<Step> steps = {
      {{.cts = true, .dsr = true}, chipsim::kStateCts | chipsim::kStateDsr},
      {{.dcd = true}, chipsim::kStateDcd},
      {{.cts = true, .dcd = true, .ri = true}, chipsim::kStateCts | chipsim::kStateDcd | chipsim::kStateRing},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    // The reader re-posts after each completion, so every change finds a read waiting.
    ASSERT_TRUE(WaitFor([&] { return tap_->Pending(chipsim::kInterruptInEndpoint) > 0; }));
    rig_->chip().SetInputLines(steps[i].lines);
    ASSERT_TRUE(WaitFor([&] { return Notifications().size() == i + 2; })) << Notifications().size();
    EXPECT_EQ(Notifications().back(), NotificationOf(steps[i].state));
  }
}

TEST_P(DriverOverUsb, SurpriseRemovalFailsTheReaderAndRemovesTheDevice) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return tap_->Pending(chipsim::kInterruptInEndpoint) > 0; }));
  rig_->Unplug();
  ASSERT_TRUE(WaitFor([&] { return node_->state() == platform::DeviceState::kRemoved; }))
      << platform::ToString(node_->state());
  EXPECT_EQ(tap_->disconnects(), 1);
  EXPECT_FALSE(tap_->Connected());
  EXPECT_TRUE(system_->io().DeviceNames().empty());
  EXPECT_EQ(node_->device(), nullptr);
  // Every transfer the driver had out completed; the ones pending at the pull as "device gone".
  size_t gone = 0;
  for (const Tap::Record& r : tap_->Records()) {
    EXPECT_TRUE(r.completed || r.refused);
    if (r.status == TransferStatus::kDeviceGone) ++gone;
  }
  EXPECT_GE(gone, 1u);
}

INSTANTIATE_TEST_SUITE_P(Paths, DriverOverUsb, testing::Values(Path::kDirect, Path::kLibusb), PathName);

}  // namespace
}  // namespace usb_paths
