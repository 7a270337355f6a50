// Port naming: the COM name from "PortName" or "Identifier", the DOS link, the "SERIALCOMM" device-map
// value and the COM-port interface; the skip switch; names that do not fit; a name taken by another
// port; a failing naming step; and everything undone at removal.  Applications open the port by its
// COM name in each spelling.
#include <string>
#include <vector>

#include "chipsim/far_end.h"
#include "host/serial_port.h"
#include "platform/faults.h"
#include "vortcom/driver_fixture.h"

namespace vortcom_test {
namespace {

using platform::DeviceState;
using platform::RegistryPreset;

const std::u16string kSerialComm = std::u16string(platform::kRegistryDeviceMap) + u"\\SERIALCOMM";
constexpr char16_t kDevice0[] = u"\\Device\\QuillarkSerial0";
constexpr char16_t kDevice1[] = u"\\Device\\QuillarkSerial1";
constexpr char16_t kDevice2[] = u"\\Device\\QuillarkSerial2";

class NamingTest : public DriverTest {
 protected:
  NTSTATUS BootNamed(std::vector<RegistryPreset> values, bool assign_port_name = false) {
    BootOptions options;
    options.hardware_values = std::move(values);
    options.assign_port_name = assign_port_name;
    return Boot(std::move(options));
  }

  std::vector<std::u16string> Links() { return system_->io().SymbolicLinks(); }
  std::vector<std::u16string> Interfaces() { return system_->io().DeviceInterfaces(GUID_DEVINTERFACE_COMPORT); }
  std::vector<std::u16string> DeviceMapValues() { return system_->registry().ValueNames(kSerialComm); }
  ULONG SerialCount() { return IoGetConfigurationInformation()->SerialCount; }
  std::u16string DeviceName() {
    const UNICODE_STRING& name = Ext()->DeviceName;
    return name.Buffer == nullptr ? std::u16string() : std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
  }

  // The port is named `com` everywhere, after device `device`.
  void ExpectNamed(const std::u16string& com, const std::u16string& device) {
    EXPECT_EQ(Links(), std::vector<std::u16string>{u"\\DosDevices\\" + com});
    EXPECT_EQ(system_->io().ResolveSymbolicLink(com), device);
    const auto value = system_->registry().GetValue(kSerialComm, device);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->type, ULONG(REG_SZ));
    EXPECT_EQ(value->data.size(), (com.size() + 1) * sizeof(WCHAR));  // the name and its null
    EXPECT_EQ(value->AsString(), com);
    EXPECT_EQ(DeviceMapValues().size(), 1u);
    // One COM-port interface, enabled, with no reference string (nothing after the class GUID).
    ASSERT_EQ(Interfaces().size(), 1u);
    EXPECT_EQ(Interfaces()[0].back(), u'}');
    EXPECT_EQ(DeviceName(), device);
    EXPECT_TRUE(Ext()->SymbolicLinkCreated);
    EXPECT_TRUE(Ext()->DeviceMapEntryCreated);
    EXPECT_EQ(Ext()->SkipExternalNaming, 0u);
    EXPECT_EQ(SerialCount(), 1u);
  }

  void ExpectNoNames() {
    EXPECT_TRUE(Links().empty());
    EXPECT_TRUE(DeviceMapValues().empty());
    EXPECT_TRUE(Interfaces().empty());
  }

  chipsim::LoopbackPlug plug_;
};

TEST_F(NamingTest, PortNameNamesTheLinkTheDeviceMapValueAndTheInterface) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM3")}), STATUS_SUCCESS);
  ExpectNamed(u"COM3", kDevice0);
}

TEST_F(NamingTest, IdentifierNamesThePortWhenPortNameIsAbsent) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"Identifier", u"COM7")}), STATUS_SUCCESS);
  ExpectNamed(u"COM7", kDevice0);
}

TEST_F(NamingTest, PortNameWinsOverIdentifier) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"Identifier", u"COM7"), RegistryPreset::String(u"PortName", u"COM4")}),
            STATUS_SUCCESS);
  ExpectNamed(u"COM4", kDevice0);
}

TEST_F(NamingTest, APortNameThatIsNoStringFallsBackToIdentifier) {
  ASSERT_EQ(BootNamed({RegistryPreset::Dword(u"PortName", 3), RegistryPreset::String(u"Identifier", u"COM8")}),
            STATUS_SUCCESS);
  ExpectNamed(u"COM8", kDevice0);
}

TEST_F(NamingTest, TheInstallersNameServesWhenNothingWasPreset) {
  ASSERT_EQ(BootNamed({}, /*assign_port_name=*/true), STATUS_SUCCESS);
  ExpectNamed(u"COM3", kDevice0);
}

TEST_F(NamingTest, TheSkipSwitchPublishesNothingButTheDeviceIsCreatedAndCounted) {
  // A value of the device's name already in the device map is not the driver's: it stays.
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM3"), RegistryPreset::Dword(u"SerialSkipExternalNaming", 1)}),
            STATUS_SUCCESS);
  EXPECT_EQ(node_->state(), DeviceState::kStarted);
  ExpectNoNames();
  EXPECT_EQ(Ext()->SkipExternalNaming, 1u);
  EXPECT_EQ(Ext()->DeviceName.Buffer, nullptr);
  EXPECT_EQ(SerialCount(), 1u);
  system_->registry().SetString(kSerialComm, kDevice0, u"COM9");

  // The port is still reachable by its device name.
  host::SerialPort port;
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kDevice0, &port), STATUS_SUCCESS);
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  platform::FileHandle h;
  EXPECT_EQ(system_->io().Open(u"COM3", platform::CallerIdentity::User(), GENERIC_READ, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);

  ASSERT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  EXPECT_EQ(system_->registry().GetString(kSerialComm, kDevice0), u"COM9");
  EXPECT_EQ(SerialCount(), 0u);
}

TEST_F(NamingTest, TheSkipSwitchAtZeroNamesThePort) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM5"), RegistryPreset::Dword(u"SerialSkipExternalNaming", 0)}),
            STATUS_SUCCESS);
  ExpectNamed(u"COM5", kDevice0);
}

TEST_F(NamingTest, WithoutAnyNameTheDeviceIsNotCreated) {
  EXPECT_EQ(BootNamed({}), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(node_->state(), DeviceState::kFailed);
  EXPECT_TRUE(system_->io().DeviceNames().empty());
  ExpectNoNames();
  EXPECT_EQ(SerialCount(), 0u);
}

// The port name's length: the 256-byte buffer keeps one character for the null, and the link
// "\DosDevices\" + name must fit 128 characters.
struct LengthCase {
  size_t chars;
  NTSTATUS status;
};

class NameLengthTest : public NamingTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(NameLengthTest, ANameThatDoesNotFitFailsTheDeviceAndLeavesNothing) {
  const std::u16string name = u"COM" + std::u16string(GetParam().chars - 3, u'9');
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", name)}), GetParam().status);
  if (NT_SUCCESS(GetParam().status)) {
    ExpectNamed(name, kDevice0);
    host::SerialPort port;
    EXPECT_EQ(host::SerialPort::Open(system_->io(), name, &port), STATUS_SUCCESS);
    return;
  }
  EXPECT_EQ(node_->state(), DeviceState::kFailed);
  EXPECT_TRUE(system_->io().DeviceNames().empty());
  ExpectNoNames();
  EXPECT_EQ(SerialCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Lengths, NameLengthTest,
                         testing::Values(LengthCase{116, STATUS_SUCCESS},  // the link fills 128 exactly
                                         LengthCase{117, STATUS_BUFFER_OVERFLOW},
                                         LengthCase{127, STATUS_BUFFER_OVERFLOW},
                                         LengthCase{128, STATUS_UNSUCCESSFUL},  // no room for the null
                                         // Too long for the buffer: "Identifier" is tried and absent.
                                         LengthCase{129, STATUS_OBJECT_NAME_NOT_FOUND}),
                         [](const testing::TestParamInfo<LengthCase>& info) {
                           return std::to_string(info.param.chars) + "_chars";
                         });

TEST_F(NamingTest, ASecondPortWithATakenNameIsNotCreatedAndTheFirstKeepsIt) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM3")}), STATUS_SUCCESS);
  platform::DevNode* first = node_;
  EXPECT_EQ(Plug({}, {RegistryPreset::String(u"PortName", u"com3")}), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(node_->state(), DeviceState::kFailed);
  EXPECT_FALSE(system_->io().DeviceExists(kDevice1));
  EXPECT_FALSE(system_->registry().GetValue(kSerialComm, kDevice1).has_value());
  node_ = first;
  ExpectNamed(u"COM3", kDevice0);

  // A free name makes the next port.
  ASSERT_EQ(Plug({}, {RegistryPreset::String(u"PortName", u"COM4")}), STATUS_SUCCESS);
  // The failed device had taken number 1 before its naming failed.
  EXPECT_EQ(system_->io().ResolveSymbolicLink(u"COM4"), kDevice2);
  EXPECT_EQ(system_->registry().GetString(kSerialComm, kDevice2), u"COM4");
  EXPECT_EQ(Interfaces().size(), 2u);
  EXPECT_EQ(SerialCount(), 2u);
}

TEST_F(NamingTest, EachPortGetsItsOwnNameFromTheInstaller) {
  ASSERT_EQ(BootNamed({}, /*assign_port_name=*/true), STATUS_SUCCESS);
  ASSERT_EQ(Plug({}), STATUS_SUCCESS);
  EXPECT_EQ(system_->io().ResolveSymbolicLink(u"COM3"), kDevice0);
  EXPECT_EQ(system_->io().ResolveSymbolicLink(u"COM4"), kDevice1);
  EXPECT_EQ(system_->registry().GetString(kSerialComm, kDevice1), u"COM4");
}

// Each failable step of the naming fails the device creation with its status and leaves nothing.
struct StepFailure {
  const char* name;
  platform::FaultKind kind;
  uint64_t nth;
};

class NamingStepFailureTest : public NamingTest, public testing::WithParamInterface<StepFailure> {};

TEST_P(NamingStepFailureTest, FailsTheDeviceAndLeavesNoName) {
  const std::vector<RegistryPreset> values = {RegistryPreset::String(u"PortName", u"COM3")};
  system_ = std::make_unique<platform::System>(platform::SystemConfig{});
  ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
  system_->faults().FailNth(GetParam().kind, GetParam().nth, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Plug({}, values), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(system_->faults().Injected(GetParam().kind), 1u);
  if (GetParam().kind == platform::FaultKind::kDeviceInterfaceCreate) {
    EXPECT_EQ(system_->faults().Calls(platform::FaultKind::kRegistryValueWrite), 1u);  // written, then deleted
  }
  EXPECT_EQ(node_->state(), DeviceState::kFailed);
  EXPECT_TRUE(system_->io().DeviceNames().empty());
  ExpectNoNames();
  EXPECT_EQ(SerialCount(), 0u);

  // Nothing of the failed device stands in the way of the next one.
  ASSERT_EQ(Plug({}, values), STATUS_SUCCESS);
  ExpectNamed(u"COM3", kDevice1);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NamingStepFailureTest,
    testing::Values(StepFailure{"device_name_string", platform::FaultKind::kStringCreate, 1},
                    // The naming switch's key open fails quietly (the switch reads 0); the port
                    // name's does not.
                    StepFailure{"hardware_key", platform::FaultKind::kRegistryKeyOpen, 2},
                    StepFailure{"symbolic_link", platform::FaultKind::kSymbolicLinkCreate, 1},
                    StepFailure{"device_map_value", platform::FaultKind::kRegistryValueWrite, 1},
                    // The device-map value just written is deleted again.
                    StepFailure{"interface", platform::FaultKind::kDeviceInterfaceCreate, 1}),
    [](const testing::TestParamInfo<StepFailure>& info) { return std::string(info.param.name); });

TEST_F(NamingTest, TheNamingSwitchUnreadableNamesThePortAnyway) {
  system_ = std::make_unique<platform::System>(platform::SystemConfig{});
  ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
  system_->faults().FailNth(platform::FaultKind::kRegistryKeyOpen, 1);
  ASSERT_EQ(Plug({}, {RegistryPreset::Dword(u"SerialSkipExternalNaming", 1), RegistryPreset::String(u"PortName", u"COM3")}),
            STATUS_SUCCESS);
  ExpectNamed(u"COM3", kDevice0);
}

// Removal undoes every name, orderly or after the cable went away; the next arrival of the same
// devnode takes its name again.
class NamingRemovalTest : public NamingTest, public testing::WithParamInterface<bool> {};

TEST_P(NamingRemovalTest, RemovalUndoesTheLinkTheDeviceMapValueTheInterfaceAndTheCount) {
  const bool surprise = GetParam();
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM3")}), STATUS_SUCCESS);
  host::SerialPort port;
  ASSERT_EQ(host::SerialPort::Open(system_->io(), u"COM3", &port), STATUS_SUCCESS);
  if (surprise) {
    Chip().Disconnect();
    Run();
  } else {
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
    ASSERT_EQ(system_->pnp().RemoveDevice(node_), STATUS_SUCCESS);
  }
  EXPECT_EQ(node_->state(), DeviceState::kRemoved);
  ExpectNoNames();
  EXPECT_EQ(SerialCount(), 0u);
  platform::FileHandle h;
  EXPECT_EQ(system_->io().Open(u"COM3", platform::CallerIdentity::User(), GENERIC_READ, &h),
            STATUS_OBJECT_NAME_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Removals, NamingRemovalTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Surprise" : "Orderly");
                         });

// An application opens the port by its COM name in every spelling, one handle at a time.
TEST_F(NamingTest, ThePortOpensByEachSpellingOfItsComName) {
  ASSERT_EQ(BootNamed({RegistryPreset::String(u"PortName", u"COM3")}), STATUS_SUCCESS);
  Chip().Attach(plug_);
  for (const std::u16string name : {u"COM3", u"\\\\.\\COM3", u"\\DosDevices\\COM3", u"com3"}) {
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    host::SerialPort port;
    ASSERT_EQ(host::SerialPort::Open(system_->io(), name, &port), STATUS_SUCCESS);
    // The same port: a second open is refused while this one holds it.
    platform::FileHandle second;
    EXPECT_EQ(system_->io().Open(kDevice0, platform::CallerIdentity::User(), GENERIC_READ, &second),
              STATUS_ACCESS_DENIED);
    const std::vector<uint8_t> data = {'n', 'a', 'm', 'e'};
    EXPECT_EQ(port.handle().Write(data).status, STATUS_SUCCESS);
    const platform::IoResult read = port.handle().Read(data.size());
    EXPECT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, data);
    EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  }
}

}  // namespace
}  // namespace vortcom_test
