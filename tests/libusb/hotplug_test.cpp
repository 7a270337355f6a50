// Arrival and departure: the watcher plugs every matching chip into the PnP manager, the ones
// present at its start and the ones that come later; a chip pulled out is surprise-removed and,
// plugged in again, served anew; a device of another maker is left alone; a chip that cannot be
// opened is reported with the udev rule.  Through libusb's hotplug and through polling.
#include <sys/stat.h>

#include "driver/driver_entry.h"
#include "libusb/usb_paths.h"
#include "platform/pnp.h"
#include "platform/system.h"

namespace usb_paths {
namespace {

using platform::DeviceState;
using platform::libusb::DeviceMatch;
using platform::libusb::DeviceWatcher;
using platform::libusb::UsbHost;

class HotplugTest : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(usbmock::Available()) << "run through ctest or tests/libusb/umockdev_run.sh";
    bus_ = std::make_unique<usbmock::Bus>();
  }
  void Start() {
    UsbHost::Options options;
    options.force_polling = GetParam();
    options.poll_interval_ms = 10;
    std::string error;
    host_ = UsbHost::Create(options, &error);
    ASSERT_NE(host_, nullptr) << error;
    EXPECT_EQ(host_->hotplug(), !GetParam());
    platform::SystemConfig config;
    config.executor = platform::ExecutorKind::kRealTime;
    system_ = std::make_unique<platform::System>(config);
    ASSERT_EQ(system_->pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
    watcher_ = std::make_unique<DeviceWatcher>(*host_, *system_, DeviceMatch::Chips());
    watcher_->OnEvent([this](const DeviceWatcher::Event& e) {
      std::lock_guard<std::mutex> guard(mutex_);
      events_.push_back(e);
    });
    watcher_->Start();
  }
  void TearDown() override {
    if (watcher_) watcher_->Stop();
    if (system_) system_->pnp().Shutdown();
    watcher_.reset();
    system_.reset();
    host_.reset();
    chips_.clear();
    bus_.reset();
  }
  usbmock::EmulatedChip& Plug(int port, uint16_t vendor = platform::libusb::BuildVendorId()) {
    chipsim::ChipConfig config;
    config.vendor_id = vendor;
    chips_.push_back(
        std::make_unique<usbmock::EmulatedChip>(*bus_, usbmock::EmulatedChip::Options{config, port, {}}));
    return *chips_.back();
  }
  std::vector<DeviceWatcher::Event> Events() {
    std::lock_guard<std::mutex> guard(mutex_);
    return events_;
  }
  size_t Count(DeviceWatcher::Event::Kind kind) {
    size_t n = 0;
    for (const auto& e : Events()) n += e.kind == kind;
    return n;
  }
  std::string Describe() {
    std::string out;
    for (const auto& e : Events())
      out += std::to_string(static_cast<int>(e.kind)) + " " + e.device.ToString() + " " + e.message + "\n";
    return out;
  }
  bool Plugged(size_t n) {
    return WaitFor([&] { return watcher_->plugged().size() >= n; });
  }

  std::unique_ptr<usbmock::Bus> bus_;
  std::vector<std::unique_ptr<usbmock::EmulatedChip>> chips_;
  std::unique_ptr<UsbHost> host_;
  std::unique_ptr<platform::System> system_;
  std::unique_ptr<DeviceWatcher> watcher_;
  std::mutex mutex_;
  std::vector<DeviceWatcher::Event> events_;
};

TEST_P(HotplugTest, ChipsAreServedWhenPresentAndWhenTheyArriveAndRemovedWhenPulled) {
  usbmock::EmulatedChip& first = Plug(1);
  Start();
  ASSERT_TRUE(Plugged(1));
  platform::DevNode* a = watcher_->plugged()[0];
  EXPECT_EQ(a->state(), DeviceState::kStarted);
  EXPECT_EQ(platform::ToString(a->state()), std::string("started"));

  Plug(2);
  ASSERT_TRUE(Plugged(2));
  platform::DevNode* b = watcher_->plugged()[1];
  EXPECT_EQ(b->state(), DeviceState::kStarted);
  EXPECT_NE(a->instance_id(), b->instance_id());

  first.Unplug();
  ASSERT_TRUE(WaitFor([&] { return a->state() == DeviceState::kRemoved; })) << platform::ToString(a->state());
  EXPECT_EQ(b->state(), DeviceState::kStarted);
  EXPECT_TRUE(WaitFor([&] { return Count(DeviceWatcher::Event::Kind::kLeft) == 1; }));

  first.Replug();
  ASSERT_TRUE(Plugged(3)) << Describe();
  platform::DevNode* c = watcher_->plugged()[2];
  EXPECT_EQ(c->state(), DeviceState::kStarted);
  EXPECT_NE(c->instance_id(), a->instance_id()) << "a new address, a new device";
  EXPECT_EQ(Count(DeviceWatcher::Event::Kind::kFailed), 0u);
}

TEST_P(HotplugTest, DevicesOfOtherMakersAreLeftAlone) {
  Start();
  Plug(3, 0x1234);
  usbmock::EmulatedChip& ours = Plug(4);
  ASSERT_TRUE(Plugged(1));
  // The foreign device arrived first; had it been taken, it would be the first one plugged.
  EXPECT_NE(
      std::string(watcher_->plugged()[0]->instance_id().begin(), watcher_->plugged()[0]->instance_id().end())
          .find("&" + std::to_string(ours.address())),
      std::string::npos);
  EXPECT_EQ(watcher_->plugged().size(), 1u);
  // The arrival is reported just after the device joins the plugged list.
  EXPECT_TRUE(WaitFor([&] { return Count(DeviceWatcher::Event::Kind::kPlugged) == 1; })) << Describe();
  EXPECT_EQ(Events().size(), 1u) << Describe();
}

TEST_P(HotplugTest, AChipThatCannotBeOpenedIsReportedWithTheUdevRule) {
  usbmock::EmulatedChip& locked = Plug(1);
  ASSERT_EQ(chmod(locked.node_path().c_str(), 0), 0);
  {
    // The watcher's thread is made without the file override; the test thread gets it back.
    WithoutFileOverride guard;
    ASSERT_TRUE(guard.ok());
    Start();
  }
  ASSERT_TRUE(WaitFor([&] { return Count(DeviceWatcher::Event::Kind::kFailed) == 1; }));
  const DeviceWatcher::Event failed = Events().front();
  EXPECT_NE(failed.message.find("permission denied"), std::string::npos) << failed.message;
  EXPECT_NE(failed.message.find(platform::libusb::kUdevRule), std::string::npos) << failed.message;
  EXPECT_TRUE(watcher_->plugged().empty());
  chmod(locked.node_path().c_str(), 0644);
}

INSTANTIATE_TEST_SUITE_P(Departures, HotplugTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Polling" : "Hotplug";
                         });

}  // namespace
}  // namespace usb_paths
