// The port's management data blocks as a management client reads them: each block's bytes at the
// offsets of its layout after known settings and traffic, read-only, answered while the device
// sleeps, and a device add that fails cleanly when a block cannot be registered.
#include "platform/wmi.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "chipsim/far_end.h"
#include "platform/faults.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

struct BlockInfo {
  const char* name;
  GUID guid;
  ULONG minimum;  // the minimum instance size the framework enforces
};

const std::array<BlockInfo, 5> kBlocks = {{
    {"PortName", MSSerial_PortName_GUID, 0},
    {"CommInfo", MSSerial_CommInfo_GUID, 64},
    {"HardwareConfiguration", MSSerial_HardwareConfiguration_GUID, 40},
    {"PerformanceInformation", MSSerial_PerformanceInformation_GUID, 24},
    {"CommProperties", MSSerial_CommProperties_GUID, 68},
}};

uint32_t U32(const std::vector<uint8_t>& data, size_t offset) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v |= uint32_t(data.at(offset + i)) << (8 * i);
  return v;
}
uint16_t U16(const std::vector<uint8_t>& data, size_t offset) {
  return uint16_t(data.at(offset) | (data.at(offset + 1) << 8));
}

// The port-name block a name gives: its length in bytes, then its UTF-16LE characters.
std::vector<uint8_t> PortNameBlock(const std::u16string& name) {
  std::vector<uint8_t> out;
  const size_t bytes = name.size() * 2;
  out.push_back(uint8_t(bytes & 0xFF));
  out.push_back(uint8_t(bytes >> 8));
  for (char16_t c : name) {
    out.push_back(uint8_t(c & 0xFF));
    out.push_back(uint8_t(c >> 8));
  }
  return out;
}

class WmiBlocks : public PortTest {
 protected:
  platform::WmiResult Query(const GUID& guid, ULONG buffer = 512) {
    return system_->wmi().QueryBlock(guid, 0, buffer);
  }
  // A block's bytes; the query must succeed with `size` bytes.
  std::vector<uint8_t> Block(const GUID& guid, ULONG size) {
    platform::WmiResult r = Query(guid);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.size, size);
    EXPECT_EQ(r.data.size(), size);
    r.data.resize(size);
    return r.data;
  }
  std::vector<uint8_t> Comm() { return Block(MSSerial_CommInfo_GUID, 64); }
  std::vector<uint8_t> Perf() { return Block(MSSerial_PerformanceInformation_GUID, 24); }
  std::vector<uint8_t> Props() { return Block(MSSerial_CommProperties_GUID, 68); }
  std::array<uint32_t, 6> Counters() {
    const std::vector<uint8_t> perf = Perf();
    std::array<uint32_t, 6> out{};
    for (size_t i = 0; i < out.size(); ++i) out[i] = U32(perf, 4 * i);
    return out;
  }
  std::u16string HardwareKey() { return node_->hardware_key_path(); }
  static BootOptions Named(const std::u16string& port_name) {
    BootOptions options;
    options.hardware_values = {platform::RegistryPreset::String(u"PortName", port_name)};
    return options;
  }
};

TEST_F(WmiBlocks, TheFiveBlocksAreRegisteredInOrderOneInstanceEach) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  std::vector<GUID> expected;
  for (const BlockInfo& b : kBlocks) expected.push_back(b.guid);
  EXPECT_EQ(system_->wmi().RegisteredGuids(), expected);
  for (const BlockInfo& b : kBlocks) {
    EXPECT_EQ(system_->wmi().InstanceNames(b.guid), std::vector<std::u16string>{node_->instance_id() + u"_0"})
        << b.name;
  }
}

// Communication settings: the defaults of controller initialisation, then what the settings
// controls and open and close change.
TEST_F(WmiBlocks, CommunicationBlockFollowsTheSettings) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  std::vector<uint8_t> comm = Comm();
  EXPECT_EQ(U32(comm, 0), 1200u);         // BaudRate
  EXPECT_EQ(U32(comm, 4), 7u);            // BitsPerByte
  EXPECT_EQ(U32(comm, 8), 2u);            // Parity: even
  EXPECT_EQ(comm[12], 1u);                // ParityCheckEnable
  EXPECT_EQ(U32(comm, 16), 0u);           // StopBits: one
  EXPECT_EQ(U32(comm, 20), 0x13u);        // XoffCharacter
  EXPECT_EQ(U32(comm, 28), 0x11u);        // XonCharacter
  EXPECT_EQ(U32(comm, 36), 128000u);      // MaximumBaudRate
  EXPECT_EQ(U32(comm, 40), 0xFFFFFFFFu);  // MaximumOutputBufferSize
  EXPECT_EQ(U32(comm, 44), 0xFFFFFFFFu);  // MaximumInputBufferSize
  EXPECT_EQ(comm[48], 0u);                // Support16BitMode
  for (size_t i = 49; i <= 59; ++i) EXPECT_EQ(comm[i], 1u) << "offset " << i;
  EXPECT_EQ(comm[60], 0u);  // IsBusy
  for (size_t i : {13, 14, 15, 61, 62, 63}) EXPECT_EQ(comm[i], 0u) << "padding at " << i;

  Chip().Attach(plug_);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  comm = Comm();
  EXPECT_EQ(comm[60], 1u);              // IsBusy while open
  EXPECT_EQ(U32(comm, 32), 1024u / 2);  // XonXmitThreshold from the ring's size
  EXPECT_EQ(U32(comm, 24), 1024u / 8);  // XoffXmitThreshold

  ASSERT_EQ(port_.SetBaudRate(9600), STATUS_SUCCESS);
  ASSERT_EQ(port_.SetLineControl({STOP_BIT_1, NO_PARITY, 8}), STATUS_SUCCESS);
  ASSERT_EQ(port_.SetChars({0, 0, 0, 0, 0x21, 0x23}), STATUS_SUCCESS);
  SERIAL_HANDFLOW handflow{};
  ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
  handflow.XonLimit = 10;
  handflow.XoffLimit = 20;
  ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  comm = Comm();
  EXPECT_EQ(U32(comm, 0), 9600u);
  EXPECT_EQ(U32(comm, 4), 8u);
  EXPECT_EQ(U32(comm, 8), 0u);
  EXPECT_EQ(U32(comm, 16), 0u);
  EXPECT_EQ(comm[12], 1u) << "ParityCheckEnable keeps the value of initialisation";
  EXPECT_EQ(U32(comm, 20), 0x23u);
  EXPECT_EQ(U32(comm, 28), 0x21u);
  // The handflow's limits are not the management thresholds.
  EXPECT_EQ(U32(comm, 32), 1024u / 2);
  EXPECT_EQ(U32(comm, 24), 1024u / 8);

  ASSERT_EQ(port_.SetLineControl({STOP_BITS_2, MARK_PARITY, 6}), STATUS_SUCCESS);
  comm = Comm();
  EXPECT_EQ(U32(comm, 4), 6u);
  EXPECT_EQ(U32(comm, 8), 4u);  // mark
  EXPECT_EQ(U32(comm, 16), 2u);
  // A refused line control changes nothing.
  EXPECT_EQ(port_.SetLineControl({STOP_BITS_1_5, NO_PARITY, 8}), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Comm(), comm);

  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(Comm()[60], 0u);
}

TEST_F(WmiBlocks, HardwareBlockReadsAsZeros) {
  OpenPort();
  ASSERT_EQ(port_.Write("some traffic").status, STATUS_SUCCESS);
  EXPECT_EQ(Block(MSSerial_HardwareConfiguration_GUID, 40), std::vector<uint8_t>(40, 0));
}

// Counters after a known number of bytes each way and of line errors the far end causes.
TEST_F(WmiBlocks, PerformanceBlockCountsTrafficAndErrors) {
  chipsim::ScriptedPeer peer;
  peer.FollowChipSettings(true);
  OpenPort({}, &peer);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 6>{0, 0, 0, 0, 0, 0}));

  std::vector<uint8_t> bytes(95);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t('0' + i % 10);
  peer.Send(bytes);
  // Each errored character alone, so that each gets its own status notification.
  auto received = [&](ULONG n) {
    SERIALPERF_STATS stats{};
    return WaitFor([&] { return port_.GetStats(&stats) == STATUS_SUCCESS && stats.ReceivedCount == n; },
                   2000 * kMs, "characters received");
  };
  ASSERT_TRUE(received(95));
  for (int i = 0; i < 2; ++i) {
    peer.SendByte('f', /*framing_error=*/true, false);
    ASSERT_TRUE(received(96 + i));
    Elapse(5 * kMs);
  }
  for (int i = 0; i < 3; ++i) {
    peer.SendByte('p', false, /*parity_error=*/true);
    ASSERT_TRUE(received(98 + i));
    Elapse(5 * kMs);
  }
  const platform::IoResult write = port_.Write(std::string(20, 'w'));
  ASSERT_EQ(write.status, STATUS_SUCCESS);
  ASSERT_EQ(write.information, 20u);

  EXPECT_EQ(Counters(), (std::array<uint32_t, 6>{100, 20, 2, 0, 0, 3}));
  SERIALPERF_STATS stats{};
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  EXPECT_EQ(Perf(), std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&stats),
                                         reinterpret_cast<const uint8_t*>(&stats) + sizeof(stats)))
      << "the block is a copy of the statistics";

  ASSERT_EQ(port_.ClearStats(), STATUS_SUCCESS);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 6>{0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(port_.Write(std::string(7, 'w')).status, STATUS_SUCCESS);
  EXPECT_EQ(Counters()[1], 7u);
  // The counters survive the close and start again at the next open.
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(Counters()[1], 7u);
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kPortName, &port_), STATUS_SUCCESS);
  EXPECT_EQ(Counters(), (std::array<uint32_t, 6>{0, 0, 0, 0, 0, 0}));
}

TEST_F(WmiBlocks, PropertiesBlockIsThePropertiesUpToProvSpec2) {
  OpenPort();
  SERIAL_COMMPROP reported{};
  ASSERT_EQ(port_.GetProperties(&reported), STATUS_SUCCESS);
  std::vector<uint8_t> props = Props();
  EXPECT_EQ(U16(props, 0), 64u);           // PacketLength
  EXPECT_EQ(U16(props, 2), 2u);            // PacketVersion
  EXPECT_EQ(U32(props, 4), 1u);            // ServiceMask
  EXPECT_EQ(U32(props, 8), 0u);            // Reserved1
  EXPECT_EQ(U32(props, 12), 0u);           // MaxTxQueue
  EXPECT_EQ(U32(props, 16), 0u);           // MaxRxQueue
  EXPECT_EQ(U32(props, 20), 0x10000000u);  // MaxBaud
  EXPECT_EQ(U32(props, 24), 1u);           // ProvSubType
  EXPECT_EQ(U32(props, 28), 0xFFu);        // ProvCapabilities
  EXPECT_EQ(U32(props, 32), 0x7Fu);        // SettableParams
  EXPECT_EQ(U32(props, 36), reported.SettableBaud);
  EXPECT_NE(U32(props, 36), 0u);
  EXPECT_EQ(U16(props, 40), 0x000Fu);  // SettableData
  EXPECT_EQ(U16(props, 42), 0x1F07u);  // SettableStopParity
  EXPECT_EQ(U32(props, 44), 0u);       // CurrentTxQueue
  EXPECT_EQ(U32(props, 48), 1024u);    // CurrentRxQueue: the ring's size
  EXPECT_EQ(U32(props, 52), 0u);
  EXPECT_EQ(U32(props, 56), 0u);
  EXPECT_EQ(U32(props, 60), 0u);  // no provider-specific characters follow
  EXPECT_EQ(U32(props, 64), 0u);
  EXPECT_EQ(std::memcmp(props.data(), &reported, 60), 0) << "bytes 0 to 59 are the properties";

  ASSERT_EQ(port_.SetQueueSize(4096, 0), STATUS_SUCCESS);
  EXPECT_EQ(U32(Props(), 48), 4096u);
  EXPECT_EQ(U32(Comm(), 32), 4096u / 2) << "a resize moves the thresholds";
  EXPECT_EQ(U32(Comm(), 24), 4096u / 8);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  EXPECT_EQ(U32(Props(), 48), 0u) << "no ring between opens";
}

// The port-name block against the names in the hardware key, read at each query.
struct PortNameCase {
  const char* label;
  std::u16string port_name;   // "PortName" after the device is added (empty: deleted)
  std::u16string identifier;  // "Identifier" (empty: absent)
  ULONG buffer;
  NTSTATUS status;
  ULONG size;  // reported: used, or needed
};

class WmiPortName : public WmiBlocks, public testing::WithParamInterface<PortNameCase> {};

TEST_P(WmiPortName, ReadFromTheHardwareKey) {
  const PortNameCase& c = GetParam();
  ASSERT_EQ(Boot(Named(u"COM9")), STATUS_SUCCESS);
  platform::Registry& registry = system_->registry();
  if (c.port_name.empty()) {
    registry.DeleteValue(HardwareKey(), u"PortName");
  } else {
    registry.SetString(HardwareKey(), u"PortName", c.port_name);
  }
  if (!c.identifier.empty()) registry.SetString(HardwareKey(), u"Identifier", c.identifier);

  const platform::WmiResult r = Query(MSSerial_PortName_GUID, c.buffer);
  EXPECT_EQ(r.status, c.status);
  EXPECT_EQ(r.size, c.size);
  if (c.status == STATUS_SUCCESS) {
    const std::u16string& name = c.port_name.empty() ? c.identifier : c.port_name;
    EXPECT_EQ(r.data, PortNameBlock(name));
  } else {
    EXPECT_TRUE(r.data.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Names, WmiPortName,
    // "COM3" is four wide characters: 8 bytes of name behind its 2-byte length.
    testing::Values(PortNameCase{"Com3", u"COM3", u"", 10, STATUS_SUCCESS, 10},
                    PortNameCase{"Com3Larger", u"COM3", u"", 64, STATUS_SUCCESS, 10},
                    PortNameCase{"Com3OneShort", u"COM3", u"", 9, STATUS_BUFFER_TOO_SMALL, 10},
                    PortNameCase{"Com3Seven", u"COM3", u"", 7, STATUS_BUFFER_TOO_SMALL, 10},
                    PortNameCase{"Com3NoBuffer", u"COM3", u"", 0, STATUS_BUFFER_TOO_SMALL, 10},
                    PortNameCase{"IdentifierWhenNoPortName", u"", u"COM7", 64, STATUS_SUCCESS, 10},
                    PortNameCase{"PortNameBeforeIdentifier", u"COM12", u"COM7", 64, STATUS_SUCCESS, 12},
                    PortNameCase{"NeitherName", u"", u"", 64, STATUS_OBJECT_NAME_NOT_FOUND, 0},
                    PortNameCase{"LongestName", std::u16string(127, u'N'), u"", 512, STATUS_SUCCESS, 256},
                    PortNameCase{"NoRoomForTheNull", std::u16string(128, u'N'), u"", 512, STATUS_UNSUCCESSFUL,
                                 0}),
    [](const testing::TestParamInfo<PortNameCase>& info) { return std::string(info.param.label); });

// The block names the port as applications open it: the name the installation gave it, or the
// free COM name the system wrote when it gave none.
TEST_F(WmiBlocks, PortNameBlockIsTheNameThePortIsOpenedBy) {
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ASSERT_EQ(Plug({}, {platform::RegistryPreset::String(u"PortName", u"COM5")}), STATUS_SUCCESS);
  for (ULONG instance = 0; instance < 2; ++instance) {
    const platform::WmiResult r = system_->wmi().QueryBlock(MSSerial_PortName_GUID, instance, 512);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_GE(r.data.size(), 2u);
    std::u16string name;
    for (size_t i = 2; i + 1 < r.data.size(); i += 2) name += char16_t(r.data[i] | (r.data[i + 1] << 8));
    EXPECT_EQ(r.data, PortNameBlock(name));
    if (instance == 1) {
      EXPECT_EQ(name, u"COM5");
    }
    host::SerialPort port;
    ASSERT_EQ(host::SerialPort::Open(system_->io(), u"\\DosDevices\\" + name, &port), STATUS_SUCCESS)
        << "instance " << instance;
    EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  }
}

// Read-only: sets and methods are refused for every block, and change nothing; a buffer below a
// block's minimum is answered by the framework with the size it needs.
class WmiEachBlock : public WmiBlocks, public testing::WithParamInterface<BlockInfo> {};

TEST_P(WmiEachBlock, SetsAndMethodsAreRefusedAndShortBuffersAnswered) {
  const BlockInfo& b = GetParam();
  OpenPort(Named(u"COM3"));
  const platform::WmiResult before = Query(b.guid);
  ASSERT_EQ(before.status, STATUS_SUCCESS);
  const std::vector<uint8_t> junk(before.size, 0x5A);
  EXPECT_EQ(system_->wmi().SetBlock(b.guid, 0, junk), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(system_->wmi().SetItem(b.guid, 0, 1, junk), STATUS_WMI_READ_ONLY);
  EXPECT_EQ(system_->wmi().ExecuteMethod(b.guid, 0, 1, junk, 64).status, STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(Query(b.guid).data, before.data);
  if (b.minimum > 0) {
    const platform::WmiResult shorter = Query(b.guid, b.minimum - 1);
    EXPECT_EQ(shorter.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(shorter.size, b.minimum);
    EXPECT_EQ(Query(b.guid, b.minimum).size, b.minimum);
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, WmiEachBlock, testing::ValuesIn(kBlocks),
                         [](const testing::TestParamInfo<BlockInfo>& info) {
                           return std::string(info.param.name);
                         });

// Queries read the device context and the registry only: the blocks are answered while the
// system sleeps (the device in D3, the chip without power), with the values they had.
TEST_F(WmiBlocks, BlocksAreAnsweredWhileTheDeviceSleeps) {
  OpenPort(Named(u"COM3"));
  ASSERT_EQ(port_.SetBaudRate(19200), STATUS_SUCCESS);
  ASSERT_EQ(port_.Write(std::string(12, 'x')).status, STATUS_SUCCESS);
  std::vector<std::vector<uint8_t>> awake;
  for (const BlockInfo& b : kBlocks) awake.push_back(Query(b.guid).data);

  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_EQ(node_->power_state(), PowerDeviceD3);
  const size_t wire_before = Wire().Size();
  for (size_t i = 0; i < kBlocks.size(); ++i) {
    const platform::WmiResult r = Query(kBlocks[i].guid);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << kBlocks[i].name;
    EXPECT_EQ(r.data, awake[i]) << kBlocks[i].name;
  }
  EXPECT_EQ(U32(Comm(), 0), 19200u);
  EXPECT_EQ(Counters()[1], 12u);
  EXPECT_EQ(Wire().Size(), wire_before) << "a query sends nothing to the chip";
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(Query(MSSerial_PortName_GUID).data, PortNameBlock(u"COM3"));
}

// A block that cannot be registered fails the device add with the framework's status: no device,
// no block left registered, the serial-port count unchanged.
struct AddFailsCase {
  const char* label;
  platform::FaultKind kind;
  uint64_t nth;  // the n-th instance creation of the add
};

class WmiAddFails : public WmiBlocks, public testing::WithParamInterface<AddFailsCase> {};

TEST_P(WmiAddFails, TheDeviceIsNotAddedAndNothingIsLeft) {
  const AddFailsCase& c = GetParam();
  BootOptions options;
  options.system.serial_count = 2;
  system_ = std::make_unique<platform::System>(options.system);
  ASSERT_EQ(system_->pnp().LoadDriver({kServiceName, &VortcomBindInfo, &DriverEntry}), STATUS_SUCCESS);
  system_->faults().FailNth(c.kind, c.nth, STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(Plug({}), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(system_->faults().Injected(c.kind), 1u);
  EXPECT_EQ(node_->state(), platform::DeviceState::kFailed);
  EXPECT_EQ(node_->failure_status(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(node_->device(), nullptr);
  EXPECT_TRUE(system_->wmi().RegisteredGuids().empty());
  EXPECT_EQ(system_->configuration_information().SerialCount, 2u);
  host::SerialPort port;
  EXPECT_NE(host::SerialPort::Open(system_->io(), kPortName, &port), STATUS_SUCCESS);
  // The next device is added with all five blocks.
  system_->faults().Clear();
  ASSERT_EQ(Plug({}), STATUS_SUCCESS);
  EXPECT_EQ(system_->wmi().RegisteredGuids().size(), kBlocks.size());
  EXPECT_EQ(system_->configuration_information().SerialCount, 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Instances, WmiAddFails,
    testing::Values(AddFailsCase{"PortNameCreate", platform::FaultKind::kWmiInstanceCreate, 1},
                    AddFailsCase{"CommInfoCreate", platform::FaultKind::kWmiInstanceCreate, 2},
                    AddFailsCase{"PerformanceCreate", platform::FaultKind::kWmiInstanceCreate, 4},
                    AddFailsCase{"PropertiesCreate", platform::FaultKind::kWmiInstanceCreate, 5},
                    AddFailsCase{"HardwareRegister", platform::FaultKind::kWmiRegister, 3}),
    [](const testing::TestParamInfo<AddFailsCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace vortcom_test
