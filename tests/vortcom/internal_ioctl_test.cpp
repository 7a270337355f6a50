// The internal I/O controls as a driver stacked on the port sends them: from a kernel sender above
// the device (no file object) or a kernel caller's own open, on an open and on a closed port.  Basic
// settings save and force the time-outs and the handflow, restore puts them back; wait-wake arms and
// disarms wake through the framework's wake settings.
#include <cstring>
#include <string>
#include <vector>

#include "vortcom/ioctl_fixture.h"

namespace vortcom_test {
namespace {

constexpr ULONG kRxFifo = 8;  // "RxFIFO" of the hardware key: trigger byte 0x80
constexpr ULONG kTxFifo = 16;

class InternalIoctlTest : public PortTest {
 protected:
  // Boots without opening the port; the kernel sender is attached above the device.
  void BootClosed(bool wake_capable = true) {
    BootOptions options;
    options.hardware_values = {platform::RegistryPreset::Dword(u"RxFIFO", kRxFifo),
                               platform::RegistryPreset::Dword(u"TxFIFO", kTxFifo)};
    options.wake_capable = wake_capable;
    ASSERT_EQ(Boot(std::move(options)), STATUS_SUCCESS);
    Chip().Attach(plug_);
    ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender_), STATUS_SUCCESS);
  }
  void BootOpen(bool wake_capable = true) {
    BootClosed(wake_capable);
    ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  }

  platform::IoResult Internal(ULONG code, const std::vector<uint8_t>& input = {}, size_t output = 0) {
    return sender_.InternalDeviceControl(code, input, output);
  }
  platform::IoResult BasicSettings(size_t output = sizeof(SERIAL_BASIC_SETTINGS)) {
    return Internal(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, output);
  }
  platform::IoResult Restore(const SERIAL_BASIC_SETTINGS& settings) {
    return Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Raw(settings));
  }
  static SERIAL_BASIC_SETTINGS Parse(const platform::IoResult& result) {
    SERIAL_BASIC_SETTINGS settings{};
    EXPECT_EQ(result.output.size(), sizeof(settings));
    if (result.output.size() == sizeof(settings)) memcpy(&settings, result.output.data(), sizeof(settings));
    return settings;
  }

  // The settings as the port reports them to its application.
  SERIAL_TIMEOUTS Timeouts() {
    SERIAL_TIMEOUTS timeouts{};
    EXPECT_EQ(port_.GetTimeouts(&timeouts), STATUS_SUCCESS);
    return timeouts;
  }
  SERIAL_HANDFLOW HandFlow() {
    SERIAL_HANDFLOW handflow{};
    EXPECT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
    return handflow;
  }

  // A port with everything on: time-outs, DTR and RTS handshake, both XON/XOFF directions.
  static constexpr SERIAL_TIMEOUTS kTimeouts = {10, 20, 30, 40, 50};
  static SERIAL_HANDFLOW Busy(LONG xon_limit, LONG xoff_limit) {
    return {SERIAL_DTR_HANDSHAKE | SERIAL_CTS_HANDSHAKE, SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE,
            xon_limit, xoff_limit};
  }
  void ConfigureBusy() {
    ASSERT_EQ(port_.SetTimeouts(kTimeouts), STATUS_SUCCESS);
    ASSERT_EQ(port_.SetHandFlow(Busy(300, 100)), STATUS_SUCCESS);
  }

  void TearDown() override {
    if (sender_.IsOpen()) {
      EXPECT_EQ(sender_.Close(), STATUS_SUCCESS);
    }
    PortTest::TearDown();
  }

  platform::FileHandle sender_;
};

bool operator==(const SERIAL_TIMEOUTS& a, const SERIAL_TIMEOUTS& b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}
bool operator==(const SERIAL_HANDFLOW& a, const SERIAL_HANDFLOW& b) {
  return memcmp(&a, &b, sizeof(a)) == 0;
}

TEST_F(InternalIoctlTest, BasicSettingsSavesAndForcesThenRestoreBringsEverythingBack) {
  BootOpen();
  ConfigureBusy();
  const platform::IoResult basic = BasicSettings();
  ASSERT_EQ(basic.status, STATUS_SUCCESS);
  EXPECT_EQ(basic.information, sizeof(SERIAL_BASIC_SETTINGS));
  const SERIAL_BASIC_SETTINGS saved = Parse(basic);
  EXPECT_TRUE(saved.Timeouts == kTimeouts);
  EXPECT_TRUE(saved.HandFlow == Busy(300, 100));
  EXPECT_EQ(saved.RxFifo, 0x80u);
  EXPECT_EQ(saved.TxFifo, kTxFifo);

  // Forced: no time-outs, no flow control, both limits 0; the FIFO values of the port unchanged.
  EXPECT_TRUE(Timeouts() == SERIAL_TIMEOUTS{});
  EXPECT_TRUE(HandFlow() == SERIAL_HANDFLOW{});
  EXPECT_EQ(Ext()->RxFifoTrigger, 0x80);
  EXPECT_EQ(Ext()->TxFifoAmount, kTxFifo);
  EXPECT_EQ(Chip().Dcr(0) & (DCR0_HW_RTS | DCR0_HW_CTS | DCR0_XONXOFF), 0);

  const platform::IoResult restored = Restore(saved);
  EXPECT_EQ(restored.status, STATUS_SUCCESS);
  EXPECT_EQ(restored.information, 0u);
  EXPECT_TRUE(Timeouts() == kTimeouts);
  EXPECT_TRUE(HandFlow() == Busy(300, 100));
  EXPECT_NE(Chip().Dcr(0) & DCR0_HW_RTS, 0);
}

TEST_F(InternalIoctlTest, BasicSettingsOnAnRtsHandshakePortLowersRtsAndTheChipsRtsFlow) {
  BootOpen();
  ASSERT_EQ(port_.SetHandFlow({SERIAL_DTR_CONTROL, SERIAL_RTS_HANDSHAKE, 300, 100}), STATUS_SUCCESS);
  Run();
  ASSERT_TRUE(Chip().output_lines().rts);
  ASSERT_NE(Chip().Dcr(0) & DCR0_HW_RTS, 0);
  Wire().Clear();

  const SERIAL_BASIC_SETTINGS saved = Parse(BasicSettings());
  EXPECT_EQ(saved.HandFlow.FlowReplace & SERIAL_RTS_MASK, ULONG(SERIAL_RTS_HANDSHAKE));
  Run();
  EXPECT_FALSE(Chip().output_lines().rts);
  EXPECT_FALSE(Chip().output_lines().dtr);
  EXPECT_EQ(Chip().Dcr(0) & DCR0_HW_RTS, 0);  // SerialUSB_SetHWRTS(0) reached the chip
  EXPECT_FALSE(Ext()->HwRtsFlow);
  EXPECT_FALSE(Wire().Find(kClassOut, kSetControlLineState).empty());
}

TEST_F(InternalIoctlTest, ShortBuffersAreRefusedAndChangeNothing) {
  BootOpen();
  ConfigureBusy();
  const platform::IoResult basic = BasicSettings(sizeof(SERIAL_BASIC_SETTINGS) - 1);
  EXPECT_EQ(basic.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(basic.information, 0u);
  const std::vector<uint8_t> short_input(sizeof(SERIAL_BASIC_SETTINGS) - 1, 0);
  const platform::IoResult restore = Internal(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, short_input);
  EXPECT_EQ(restore.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(Timeouts() == kTimeouts);
  EXPECT_TRUE(HandFlow() == Busy(300, 100));
}

TEST_F(InternalIoctlTest, OtherCodesAreInvalidParameters) {
  BootOpen();
  for (ULONG function : {0u, 5u, 6u, 0x20u}) {
    const platform::IoResult result =
        Internal(CTL_CODE(FILE_DEVICE_SERIAL_PORT, function, METHOD_BUFFERED, FILE_ANY_ACCESS), {}, 44);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << function;
    EXPECT_EQ(result.information, 0u);
  }
  EXPECT_EQ(Internal(0x1B0014).status, STATUS_INVALID_PARAMETER);
  // A standard code sent as an internal control is not served either.
  EXPECT_EQ(Internal(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_INVALID_PARAMETER);
}

TEST_F(InternalIoctlTest, AnApplicationCannotSendThem) {
  BootOpen();
  EXPECT_EQ(port_.handle().InternalDeviceControl(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 44).status,
            STATUS_ACCESS_DENIED);
}

TEST_F(InternalIoctlTest, AKernelCallersOwnOpenServesThemAsWell) {
  BootClosed();
  platform::FileHandle kernel;
  ASSERT_EQ(system_->io().Open(kPortName, platform::CallerIdentity::Kernel(), GENERIC_READ | GENERIC_WRITE, &kernel),
            STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->PortIsOpen);
  const platform::IoResult basic = kernel.InternalDeviceControl(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 44);
  ASSERT_EQ(basic.status, STATUS_SUCCESS);
  const SERIAL_BASIC_SETTINGS saved = Parse(basic);
  EXPECT_EQ(saved.HandFlow.ControlHandShake, ULONG(SERIAL_DTR_CONTROL));  // the defaults
  EXPECT_EQ(saved.HandFlow.FlowReplace, ULONG(SERIAL_RTS_CONTROL));
  EXPECT_EQ(kernel.InternalDeviceControl(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Raw(saved), 0).status,
            STATUS_SUCCESS);
  EXPECT_TRUE(Ext()->HandFlow == saved.HandFlow);
  EXPECT_EQ(kernel.Close(), STATUS_SUCCESS);
}

TEST_F(InternalIoctlTest, OnAClosedPortTheyAreServedAndRestoreRunsEveryHandflowStep) {
  BootClosed();
  ASSERT_FALSE(Ext()->PortIsOpen);
  const platform::IoResult basic = BasicSettings();
  ASSERT_EQ(basic.status, STATUS_SUCCESS);
  const SERIAL_BASIC_SETTINGS saved = Parse(basic);
  EXPECT_EQ(saved.RxFifo, 0x80u);
  EXPECT_EQ(saved.TxFifo, kTxFifo);

  // Restoring the plain state changes no setting, yet every step goes to the chip: the line state
  // for DTR and for RTS, and the flow registers for CTS, RTS and each XON/XOFF direction.
  SERIAL_BASIC_SETTINGS plain{};
  plain.HandFlow = SERIAL_HANDFLOW{};
  ASSERT_TRUE(Ext()->HandFlow == plain.HandFlow);
  Wire().Clear();
  EXPECT_EQ(Restore(plain).status, STATUS_SUCCESS);
  Run();
  EXPECT_EQ(Wire().Find(kClassOut, kSetControlLineState).size(), 2u);
  EXPECT_GE(Wire().Find(0x40, 0x01).size(), 4u);  // register writes
  EXPECT_FALSE(Ext()->PortIsOpen);

  // A closed port takes any limits; the next open gives it those of its ring.
  SERIAL_BASIC_SETTINGS odd = saved;
  odd.HandFlow.XonLimit = 1 << 30;
  odd.HandFlow.XoffLimit = -1;
  EXPECT_EQ(Restore(odd).status, STATUS_SUCCESS);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_EQ(ULONG(HandFlow().XonLimit), Ext()->RxBufferSize / 2);
  EXPECT_EQ(ULONG(HandFlow().XoffLimit), Ext()->RxBufferSize / 8);
}

// A restore whose limits lie outside the open port's ring would leave the receive holds never
// engaged (or never lifted): it is refused and changes nothing.
TEST_F(InternalIoctlTest, RestoreRefusesLimitsBeyondTheOpenPortsRing) {
  BootOpen();
  ASSERT_EQ(port_.SetQueueSize(8192, 0), STATUS_SUCCESS);
  ASSERT_EQ(Ext()->RxBufferSize, 8192u);
  ASSERT_EQ(port_.SetTimeouts(kTimeouts), STATUS_SUCCESS);
  ASSERT_EQ(port_.SetHandFlow(Busy(6000, 2000)), STATUS_SUCCESS);
  const SERIAL_BASIC_SETTINGS saved = Parse(BasicSettings());
  ASSERT_TRUE(saved.HandFlow == Busy(6000, 2000));

  // Closed and opened again: the ring is smaller than the saved limits.
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  const ULONG ring = Ext()->RxBufferSize;
  ASSERT_LT(ring, 6000u);
  const SERIAL_HANDFLOW before = HandFlow();
  const SERIAL_TIMEOUTS timeouts_before = Timeouts();

  struct Case {
    LONG xon, xoff;
  };
  for (const Case& c : {Case{6000, 2000}, Case{LONG(ring) + 1, 0}, Case{0, LONG(ring) + 1}, Case{-1, 10}, Case{10, -1}}) {
    SCOPED_TRACE(std::to_string(c.xon) + "/" + std::to_string(c.xoff));
    SERIAL_BASIC_SETTINGS settings = saved;
    settings.HandFlow.XonLimit = c.xon;
    settings.HandFlow.XoffLimit = c.xoff;
    const platform::IoResult result = Restore(settings);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result.information, 0u);
    EXPECT_TRUE(HandFlow() == before);
    EXPECT_TRUE(Timeouts() == timeouts_before);
  }
  // Limits the ring holds, up to its size, are taken.
  SERIAL_BASIC_SETTINGS fits = saved;
  fits.HandFlow.XonLimit = LONG(ring);
  fits.HandFlow.XoffLimit = LONG(ring / 8);
  EXPECT_EQ(Restore(fits).status, STATUS_SUCCESS);
  EXPECT_TRUE(HandFlow() == fits.HandFlow);
  EXPECT_TRUE(Timeouts() == kTimeouts);
}

TEST_F(InternalIoctlTest, APendingErrorAbortCancelsThemUntilTheStatusIsRead) {
  BootOpen();
  ConfigureBusy();
  SERIAL_HANDFLOW aborting = Busy(300, 100);
  aborting.ControlHandShake |= SERIAL_ERROR_ABORT;
  ASSERT_EQ(port_.SetHandFlow(aborting), STATUS_SUCCESS);
  const auto framing = chipsim::Chip::Notification(Ext()->UartState | 0x0010);
  Chip().QueueInterruptPacket({framing.begin(), framing.end()});
  ASSERT_TRUE(WaitFor([&] { return Ext()->LineErrors != 0; }, 1000 * kMs, "the line error"));

  for (ULONG code : {IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE}) {
    const platform::IoResult refused = Internal(code, {}, sizeof(SERIAL_BASIC_SETTINGS));
    EXPECT_EQ(refused.status, STATUS_CANCELLED) << std::hex << code;
    EXPECT_EQ(refused.information, 0u);
  }
  EXPECT_FALSE(node_->wake_settings().has_value());
  EXPECT_TRUE(Ext()->HandFlow == aborting);

  SERIAL_STATUS status{};
  ASSERT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
  EXPECT_EQ(status.Errors, ULONG(SERIAL_ERROR_FRAMING));
  const platform::IoResult served = BasicSettings();
  EXPECT_EQ(served.status, STATUS_SUCCESS);
  EXPECT_TRUE(Parse(served).HandFlow == aborting);
}

// Wait-wake hands the framework the device's wake settings: the 16-byte record, wake from the
// deepest state, no user control; armed with the framework's default, disarmed with false.
class WaitWakeTest : public InternalIoctlTest, public testing::WithParamInterface<bool> {};

TEST_P(WaitWakeTest, ArmsAndDisarmsWakeOnAnOpenOrClosedPort) {
  if (GetParam()) {
    BootOpen();
  } else {
    BootClosed();
  }
  EXPECT_FALSE(node_->wake_settings().has_value());
  const platform::IoResult armed = Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE);
  EXPECT_EQ(armed.status, STATUS_SUCCESS);
  EXPECT_EQ(armed.information, 0u);
  ASSERT_TRUE(node_->wake_settings().has_value());
  const WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS wake = *node_->wake_settings();
  EXPECT_EQ(wake.Size, 16u);
  EXPECT_EQ(wake.DxState, PowerDeviceMaximum);
  EXPECT_EQ(wake.UserControlOfWakeSettings, WakeDoNotAllowUserControl);
  EXPECT_EQ(wake.Enabled, WdfUseDefault);

  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE).status, STATUS_SUCCESS);
  EXPECT_EQ(node_->wake_settings()->Enabled, WdfFalse);
  EXPECT_EQ(node_->wake_settings()->Size, 16u);
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE).status, STATUS_SUCCESS);
  EXPECT_EQ(node_->wake_settings()->Enabled, WdfUseDefault);

  // Armed across a sleep and resume, the port goes on working.
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(node_->wake_settings()->Enabled, WdfUseDefault);
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE).status, STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Ports, WaitWakeTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Open" : "Closed");
                         });

TEST_F(InternalIoctlTest, WaitWakeOnADeviceThatCannotWakeFailsWithTheFrameworksStatus) {
  BootOpen(/*wake_capable=*/false);
  const platform::IoResult armed = Internal(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE);
  EXPECT_EQ(armed.status, STATUS_POWER_STATE_INVALID);
  EXPECT_EQ(armed.information, 0u);
  EXPECT_EQ(Internal(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE).status, STATUS_POWER_STATE_INVALID);
  EXPECT_FALSE(node_->wake_settings().has_value());
  // The port is untouched.
  EXPECT_EQ(port_.SetTimeouts(kTimeouts), STATUS_SUCCESS);
  EXPECT_TRUE(Timeouts() == kTimeouts);
}

}  // namespace
}  // namespace vortcom_test
