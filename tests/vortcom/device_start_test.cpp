// Device creation and start against the simulated chip: names, counts, capabilities, chip
// identification, configuration selection, controller defaults and what reaches the chip.
#include <algorithm>

#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

using Setup = DriverTest::Setup;

// Reads the little-endian rate from the front of a line coding: 80 25 00 00 gives 9600. Data too
// short to hold a rate gives 0, which matches no rate expected here. The bytes are widened before
// the shift so that the top one cannot run into the sign bit of an int.
uint32_t RateOf(const std::vector<uint8_t>& coding) {
  return coding.size() < 4 ? 0
                           : uint32_t(coding[0]) | uint32_t(coding[1]) << 8 | uint32_t(coding[2]) << 16 |
                                 uint32_t(coding[3]) << 24;
}

// The list is matched as a subsequence: the requests must appear in this order, but others may
// stand between them, such as further EEPROM polls. The line coding is listed twice because
// setting the line byte and setting the rate each send one.
TEST_F(DriverTest, StartSendsIdentificationDefaultsAndLineCodingInOrder) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  const std::vector<Setup> setups = ControlSetups();
  EXPECT_TRUE(IsSubsequence(setups,
                            std::vector<Setup>{
                                {0x00, 0x01, 0x0001, 0},  // remote wakeup off
                                {0xC0, 0x01, 0x0080, 0},  // register probes
                                {0xC0, 0x01, 0x0081, 0},
                                {0xC0, 0x01, 0x0082, 0},
                                {0x21, 0x22, 0x0000, 0},     // DTR and RTS off
                                {0xC0, 0x01, 0x8484, 0},     // EEPROM test
                                {0x40, 0x01, 0x0000, 0x01},  // register defaults
                                {0x40, 0x01, 0x0001, 0x00},
                                {0x40, 0x01, 0x0002, 0x44},
                                {0x00, 0x01, 0x0001, 0},  // remote wakeup off again
                                {0x21, 0x20, 0x0000, 0},  // line coding
                                {0x21, 0x20, 0x0000, 0},  // 1200 baud
                                {0x40, 0x01, 0x0B0B, 2},  // flow threshold
                                {0xC0, 0x01, 0x0080, 0},  // flow modes off
                            }))
      << Wire().Dump();
  // 0x04B0 is 1200, followed by 0 for one stop bit, 2 for even parity and 7 data bits. This is the
  // same setting as the default LineControl of 0x1A.
  const std::array<uint8_t, 7> expected_coding = {0xB0, 0x04, 0x00, 0x00, 0x00, 0x02, 0x07};
  EXPECT_EQ(Chip().LineCoding(), expected_coding);
  EXPECT_FALSE(Chip().RemoteWakeupEnabled());
  EXPECT_EQ(Chip().output_lines().dtr, false);
  EXPECT_EQ(Chip().output_lines().rts, false);
}

// These values are what a port has before anyone configures it. Several of them describe one
// setting in different forms (CurrentBaud, LineControl, DataBitsMask and the WMI data), so a
// changed default has to be changed in each of them.
TEST_F(DriverTest, ControllerDefaultsAfterStart) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  PSERIAL_DEVICE_EXTENSION ext = Ext();
  EXPECT_EQ(ext->CurrentBaud, 1200u);
  // The low two bits, 2, mean seven data bits; bit 2 clear means one stop bit; bits 3 and 4 mean
  // parity on and even. DataBitsMask and the WMI fields below follow from this byte.
  EXPECT_EQ(ext->LineControl, 0x1A);
  EXPECT_EQ(ext->DataBitsMask, 0x7F);
  // SERIAL_BAUD_USER together with the nineteen standard rate bits, 0 to 18.
  EXPECT_EQ(ext->SupportedBauds, 0x1007FFFFu);
  EXPECT_EQ(ext->HandFlow.ControlHandShake, SERIAL_DTR_CONTROL);
  EXPECT_EQ(ext->HandFlow.FlowReplace, SERIAL_RTS_CONTROL);
  EXPECT_EQ(ext->HandFlow.XonLimit, 0);
  EXPECT_EQ(ext->HandFlow.XoffLimit, 0);
  EXPECT_EQ(ext->SpecialChars.XonChar, 0x11);
  EXPECT_EQ(ext->SpecialChars.XoffChar, 0x13);
  EXPECT_EQ(ext->ControlLineState, 0);
  EXPECT_EQ(ext->ClockRate, 1843200u);
  EXPECT_EQ(ext->TxFifoAmount, 1u);
  EXPECT_EQ(ext->IntervalPollShort, -1);
  EXPECT_EQ(ext->IntervalPollLong, -10000000);
  EXPECT_EQ(ext->IntervalPollCutover, 200000000);
  EXPECT_TRUE(ext->TxHoldingEmpty);
  EXPECT_FALSE(ext->PortIsOpen);
  EXPECT_EQ(ext->BulkOutChunkLimit, 256u);
  EXPECT_EQ(ext->WmiCommData.BaudRate, 1200u);
  EXPECT_EQ(ext->WmiCommData.BitsPerByte, 7u);
  EXPECT_EQ(ext->WmiCommData.Parity, (ULONG)SERIAL_WMI_PARITY_EVEN);
  EXPECT_TRUE(ext->WmiCommData.ParityCheckEnable);
  EXPECT_EQ(ext->WmiCommData.StopBits, 0u);
  EXPECT_EQ(ext->WmiCommData.XoffCharacter, 0x13u);
  EXPECT_EQ(ext->WmiCommData.XonCharacter, 0x11u);
  EXPECT_EQ(ext->WmiCommData.MaximumBaudRate, 128000u);
  EXPECT_EQ(ext->WmiCommData.MaximumInputBufferSize, 0xFFFFFFFFu);
  EXPECT_TRUE(ext->WmiCommData.SettableStopBits);
  EXPECT_FALSE(ext->WmiCommData.IsBusy);
  // The shadow holds what the chip reads back.
  EXPECT_EQ(ext->DCR[2], Chip().Dcr(2));
}

// Registry values present before the start, and what the extension should hold after it.
struct RegistryCase {
  std::vector<platform::RegistryPreset> values;
  UCHAR rx_trigger;
  ULONG tx_fifo;
  ULONG clock_rate;
};

class RegistryParameters : public DriverTest, public testing::WithParamInterface<RegistryCase> {};

TEST_P(RegistryParameters, AreReadAtStart) {
  BootOptions options;
  // The values go in with the boot options because they are read during the start; setting them
  // later would not reach these fields.
  options.hardware_values = GetParam().values;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->RxFifoTrigger, GetParam().rx_trigger);
  EXPECT_EQ(Ext()->TxFifoAmount, GetParam().tx_fifo);
  EXPECT_EQ(Ext()->ClockRate, GetParam().clock_rate);
  // The supported rates stay the same in every case, including the one with a different ClockRate.
  EXPECT_EQ(Ext()->SupportedBauds, 0x1007FFFFu);
}

using platform::RegistryPreset;
// RxFIFO is turned into trigger bits: 14, 8 and 4 give 0xC0, 0x80 and 0x40, while 2, the
// unsupported 16 and a missing value all give 0. A TxFIFO of 0 is treated like a missing one and
// becomes 1. ClockRate is taken as it is.
INSTANTIATE_TEST_SUITE_P(
    Values, RegistryParameters,
    testing::Values(RegistryCase{{}, 0x00, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"RxFIFO", 14)}, 0xC0, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"RxFIFO", 8)}, 0x80, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"RxFIFO", 4)}, 0x40, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"RxFIFO", 2)}, 0x00, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"RxFIFO", 16)}, 0x00, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"TxFIFO", 16)}, 0x00, 16, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"TxFIFO", 0)}, 0x00, 1, 1843200},
                    RegistryCase{{RegistryPreset::Dword(u"ClockRate", 7372800)}, 0x00, 1, 7372800}));

struct GenerationCase {
  // A value of -1 is a chip whose generation the driver does not recognize.
  int generation;
  LONG chip_type;
  uint16_t dcr2_default;
  bool flow_threshold;
};

class Generations : public DriverTest, public testing::WithParamInterface<GenerationCase> {};

// Looks at the whole log of the start, so every write to DCR[2] has to carry the default of the
// chip's generation. A write made before identification with another generation's value would fail
// here.
TEST_P(Generations, IdentifiedAndGivenTheirDefaults) {
  BootOptions options;
  options.chip.generation = GetParam().generation;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->ChipType, GetParam().chip_type);
  const std::vector<uint16_t> dcr2 = DcrWrites(2);
  ASSERT_FALSE(dcr2.empty());
  const uint16_t expected = GetParam().dcr2_default;
  EXPECT_TRUE(std::all_of(dcr2.begin(), dcr2.end(), [expected](uint16_t v) { return v == expected; }));
  EXPECT_EQ(!Wire().Find(0x40, 0x01, 0x0B0B).empty(), GetParam().flow_threshold);
  // Hardware RTS flow exists from generation 2 on.
  EXPECT_EQ(SerialUSB_SetHWRTS(Ext(), 0) == STATUS_NOT_SUPPORTED, GetParam().chip_type < 2);
}

INSTANTIATE_TEST_SUITE_P(All, Generations,
                         testing::Values(GenerationCase{-1, -1, 0x24, false},
                                         GenerationCase{0, 0, 0x24, false}, GenerationCase{1, 1, 0x24, false},
                                         GenerationCase{2, 2, 0x44, true}, GenerationCase{3, 3, 0x44, true}));

class SettingsReset : public DriverTest, public testing::WithParamInterface<int> {};

// The start writes the register defaults to an unrecognized chip as well, but a settings reset
// leaves its EEPROM and DCR[2] alone. The line coding and the rate are sent in either case.
TEST_P(SettingsReset, TestsTheEepromOnlyForAKnownGeneration) {
  BootOptions options;
  options.chip.generation = GetParam();
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  Wire().Clear();
  // A rate other than the 1200 of the start, so that the second coding shows the reset using the
  // saved rate and not the default.
  Ext()->CurrentBaud = 9600;
  EXPECT_EQ(SerialResetSettings(Ext()), FALSE);
  const bool known = GetParam() != -1;
  EXPECT_EQ(!Wire().Find(0xC0, 0x01, 0x8484).empty(), known);
  EXPECT_EQ(!DcrWrites(2).empty(), known);
  // Remote wakeup off, the line coding for the line byte, then the rate.
  const auto codings = Wire().Find(0x21, 0x20);
  ASSERT_EQ(codings.size(), 2u);
  EXPECT_EQ(RateOf(codings[1].data), 9600u);
  EXPECT_FALSE(Wire().Find(0x00, 0x01, 0x0001).empty());
  EXPECT_EQ(Ext()->CurrentBaud, 9600u);
  EXPECT_TRUE(Ext()->TxHoldingEmpty);
}

INSTANTIATE_TEST_SUITE_P(Generations, SettingsReset, testing::Values(-1, 1, 2));

// A marker placed in the chip's string, the generation simulated and the type the driver should
// arrive at.
struct MarkerCase {
  chipsim::Gen3Marker marker;
  int generation;
  LONG chip_type;
};

class StringMarker : public DriverTest, public testing::WithParamInterface<MarkerCase> {};

TEST_P(StringMarker, DecidesBetweenGenerationsTwoAndThree) {
  BootOptions options;
  options.chip.generation = GetParam().generation;
  options.chip.string2_marker = GetParam().marker;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->ChipType, GetParam().chip_type);
}

// The string outweighs the rest of the chip's behaviour: a generation 3 chip without the marker is
// taken for type 2, and a generation 2 chip with it for type 3. A marker at index 22 or at index
// 23 is enough by itself.
INSTANTIATE_TEST_SUITE_P(Markers, StringMarker,
                         testing::Values(MarkerCase{chipsim::Gen3Marker::kNone, 3, 2},
                                         MarkerCase{chipsim::Gen3Marker::kAtIndex22, 2, 3},
                                         MarkerCase{chipsim::Gen3Marker::kAtIndex23, 2, 3},
                                         MarkerCase{chipsim::Gen3Marker::kBoth, 2, 3},
                                         MarkerCase{chipsim::Gen3Marker::kDefault, 2, 2}));

// The text is longer than the part the driver looks at, and index 22 is still within that part.
// There 0x0144 has the low byte 0x44, which is accepted as the marker although the full character
// is a different one; without it this generation 2 chip would be type 2.
TEST_F(DriverTest, LongStringDescriptorIsCutAndLowBytesCount) {
  BootOptions options;
  options.chip.generation = 2;
  std::u16string text(40, u'x');
  text[22] = 0x0144;  // only the low byte is compared
  options.chip.string2 = text;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  EXPECT_EQ(Ext()->ChipType, 3);
}

TEST_F(DriverTest, TwoInterfacesFailTheStartAtTheContinuousReader) {
  BootOptions options;
  options.chip.descriptor_variant = chipsim::DescriptorVariant::kTwoInterfaces;
  EXPECT_EQ(Boot(options), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(node_->state(), platform::DeviceState::kFailed);
  // A failed start must not leave the device in the system's count of serial ports.
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
}

TEST_F(DriverTest, NoInterruptEndpointFailsTheStart) {
  BootOptions options;
  options.chip.descriptor_variant = chipsim::DescriptorVariant::kNoInterruptEndpoint;
  EXPECT_EQ(Boot(options), STATUS_UNSUCCESSFUL);
  // Identification still ran after the failed selection.
  EXPECT_FALSE(Wire().Find(0xC0, 0x01, 0x0082).empty());
}

// With two candidates the later endpoint wins, so the address of the pipe kept in the extension is
// compared with the second endpoint.
TEST_F(DriverTest, TheLaterOfTwoBulkInEndpointsIsUsed) {
  BootOptions options;
  options.chip.descriptor_variant = chipsim::DescriptorVariant::kTwoBulkIn;
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  WDF_USB_PIPE_INFORMATION info;
  // Sets the structure's Size, which the framework expects to be filled in before the query.
  WDF_USB_PIPE_INFORMATION_INIT(&info);
  WdfUsbTargetPipeGetInformation(Ext()->BulkInPipe, &info);
  EXPECT_EQ(info.EndpointAddress, chipsim::kSecondBulkInEndpoint);
}

TEST_F(DriverTest, ThirdRegisterProbeFailingStopsTheStart) {
  BootOptions options;
  // The fault is part of the boot options so that it is in place before the first probe is sent.
  options.faults = {chipsim::Fault::Control(0xC0, 0x01, 0x0082).Stall()};
  EXPECT_FALSE(NT_SUCCESS(Boot(options)));
  EXPECT_EQ(node_->state(), platform::DeviceState::kFailed);
  // Nothing after identification was sent.
  EXPECT_TRUE(Wire().Find(0x21, 0x20).empty());
}

// The counterpart to the third probe: errors of the reads at 0x0080 and 0x0081 are swallowed, so
// even both of them stalling does not stop the start.
TEST_F(DriverTest, FailuresOfTheFirstTwoProbesAreNotReported) {
  BootOptions options;
  options.faults = {chipsim::Fault::Control(0xC0, 0x01, 0x0080).Stall(),
                    chipsim::Fault::Control(0xC0, 0x01, 0x0081).Stall()};
  EXPECT_EQ(Boot(options), STATUS_SUCCESS);
}

// Two counters behave differently here. SerialCount follows the devices present and drops from 2
// to 1 on removal, while the name counter just moves on: after 0 and 1 the third device is named
// 2, although 0 is free again, and the counter ends at 3.
TEST_F(DriverTest, DeviceNamesCountUpAndAreNotReused) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  EXPECT_TRUE(system_->io().DeviceExists(u"\\Device\\QuillarkSerial0"));
  // Keeps the first device's node for the removal below, after the second one has been plugged in.
  platform::DevNode* first = node_;
  ASSERT_EQ(Plug({}), STATUS_SUCCESS);
  EXPECT_TRUE(system_->io().DeviceExists(u"\\Device\\QuillarkSerial1"));
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 2u);
  ASSERT_EQ(system_->pnp().RemoveDevice(first), STATUS_SUCCESS);
  EXPECT_FALSE(system_->io().DeviceExists(u"\\Device\\QuillarkSerial0"));
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
  ASSERT_EQ(Plug({}), STATUS_SUCCESS);
  EXPECT_TRUE(system_->io().DeviceExists(u"\\Device\\QuillarkSerial2"));
  EXPECT_EQ(SerialDeviceNameCounter(), 3u);
}

// A driver of another make that already holds the first name.
NTSTATUS SquatterDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
  UNICODE_STRING name;
  // The very name the driver under test tries first.
  RtlInitUnicodeString(&name, u"\\Device\\QuillarkSerial0");
  NTSTATUS status = WdfDeviceInitAssignName(init, &name);
  if (!NT_SUCCESS(status)) return status;
  WDFDEVICE device = nullptr;
  return WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
}
// A second, minimal framework driver: its one callback creates a device with the contested name,
// and the driver handle is not needed.
NTSTATUS SquatterDriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, SquatterDeviceAdd);
  return WdfDriverCreate(driver_object, registry_path, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}
// The squatter shares the test program with the driver under test, so it has its own function
// table and bind information; its binding to the framework then stays apart from VortcomBindInfo.
PVOID g_squatter_functions[VP_WDF_PROVIDED_FUNC_COUNT];
WDF_BIND_INFO g_squatter_bind = {sizeof(WDF_BIND_INFO),      u"KmdfLibrary",       {1, 5, 6000},
                                 VP_WDF_PROVIDED_FUNC_COUNT, g_squatter_functions, nullptr};

// The system is put together by hand instead of through Boot(), because the squatter's device must
// hold number 0 before the driver under test adds its own. The collision uses up that number: the
// device becomes 1 and the counter stands at 2. The squatter does not add to SerialCount.
TEST_F(DriverTest, ATakenNameMovesOnToTheNextNumber) {
  system_ = std::make_unique<platform::System>();
  ASSERT_EQ(system_->pnp().LoadDriver({u"squatter", &g_squatter_bind, &SquatterDriverEntry}), STATUS_SUCCESS);
  platform::DeviceConfig squatter;
  squatter.instance_id = u"ROOT\\SQUATTER\\0";
  squatter.service_name = u"squatter";
  platform::DevNode* squatter_node = nullptr;
  ASSERT_EQ(system_->pnp().PlugDevice(squatter, &squatter_node), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
  ASSERT_EQ(Plug({}), STATUS_SUCCESS);
  EXPECT_TRUE(system_->io().DeviceExists(u"\\Device\\QuillarkSerial1"));
  EXPECT_EQ(SerialDeviceNameCounter(), 2u);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 1u);
}

// LockSupported is left at the framework's default, and Address and UINumber are 0xFFFFFFFF, the
// value for unknown. The other three are stated outright: the device can be unplugged without
// warning, but not ejected by software.
TEST_F(DriverTest, CapabilitiesAreDeclared) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  const auto caps = node_->pnp_capabilities();
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->Removable, WdfTrue);
  EXPECT_EQ(caps->SurpriseRemovalOK, WdfTrue);
  EXPECT_EQ(caps->EjectSupported, WdfFalse);
  EXPECT_EQ(caps->LockSupported, WdfUseDefault);
  EXPECT_EQ(caps->Address, 0xFFFFFFFFu);
  EXPECT_EQ(caps->UINumber, 0xFFFFFFFFu);
}

class WdmVersions : public DriverTest, public testing::WithParamInterface<uint8_t> {};

// The same open, refused second open, position request and close must give the same results for
// both reported WDM minor versions.
TEST_P(WdmVersions, ThePortOpensAndClosesOnBothPaths) {
  BootOptions options;
  options.system.wdm_minor = GetParam();
  ASSERT_EQ(Boot(options), STATUS_SUCCESS);
  platform::FileHandle handle;
  ASSERT_EQ(system_->io().Open(u"\\Device\\QuillarkSerial0", platform::CallerIdentity::User(),
                               GENERIC_READ | GENERIC_WRITE, &handle),
            STATUS_SUCCESS);
  // Exclusive: a second open is refused before the driver sees it.
  platform::FileHandle second;
  EXPECT_EQ(system_->io().Open(u"\\Device\\QuillarkSerial0", platform::CallerIdentity::User(),
                               GENERIC_READ | GENERIC_WRITE, &second),
            STATUS_ACCESS_DENIED);
  // Eight bytes are the size of FILE_POSITION_INFORMATION, a single 64-bit offset. A serial port
  // has no position, but the request still has to succeed.
  EXPECT_EQ(handle.SetInformation(FilePositionInformation, std::vector<uint8_t>(8, 0)).status,
            STATUS_SUCCESS);
  EXPECT_EQ(handle.Close(), STATUS_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Paths, WdmVersions, testing::Values(uint8_t{0x30}, uint8_t{0x20}));

// The port was never opened here, so this covers what the start alone acquires; the serial count
// must fall back to 0.
TEST_F(DriverTest, RemovalAfterStartLeavesNothingBehind) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), platform::DeviceState::kRemoved);
  EXPECT_EQ(IoGetConfigurationInformation()->SerialCount, 0u);
}

}  // namespace
}  // namespace vortcom_test
