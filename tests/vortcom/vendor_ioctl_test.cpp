// The vendor I/O controls as the vendor utility sends them: the code table (buffer minimums,
// refusals by chip generation, Information), descriptors, the general-purpose pins, the CB and
// input-signal registers, raw register access, the EEPROM and the pass-through transfers, observed
// on the chip's wire log, its registers and pins, and its far end.
#include <optional>
#include <string>
#include <vector>

#include "vortcom/ioctl_fixture.h"

namespace vortcom_test {
namespace {

inline constexpr uint8_t kVendorOut = 0x40;
inline constexpr uint8_t kVendorIn = 0xC0;
inline constexpr uint8_t kVendorRequest = 0x01;
inline constexpr uint8_t kSetCommFeature = 0x02;

class VendorTest : public IoctlTest {
 public:
  void SetUp() override {}
  void Open(int generation, BootOptions options = {}) {
    options.chip.generation = generation;
    OpenPort(std::move(options));
    Run();
    Wire().Clear();
  }
  // The value a vendor read address reads back on the wire: the last read's answer.
  std::vector<chipsim::WireEntry> Sent(uint8_t type, uint8_t request, uint16_t value) {
    return Wire().Find(type, request, value);
  }
};

// ---- The code table ---------------------------------------------------------------------------------
// One row per control: a request with buffers that meet the minimums, the generation it needs,
// the request it puts on the wire (none for the controls that send nothing), and the Information
// it reports when served and when the generation refuses it.
struct WireRequest {
  uint8_t type;
  uint8_t request;
  uint16_t value;
  std::optional<uint16_t> index;  // checked when given
};

struct CodeRow {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t output;
  int generation;  // the lowest ChipType that serves it
  std::optional<WireRequest> wire;
  NTSTATUS status;  // when served
  ULONG_PTR information;
  ULONG_PTR refused_information;
};

void PrintTo(const CodeRow& row, std::ostream* os) {
  *os << row.name;
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
constexpr int kAll = -1;

const CodeRow kCodeRows[] = {
    {"DeviceDescriptor", IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, {}, 18, kAll, {}, kOk, 18, 0},
    {"ConfigDescriptor", IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, 255, kAll, {}, kOk, 39, 0},
    {"StringDescriptor",
     IOCTL_VORTCOM_GET_STRING_DESCRIPTOR,
     {0},
     4,
     kAll,
     WireRequest{0x80, 0x06, 0x0300, 0x0409},
     kOk,
     2,
     0},
    {"SendEncap",
     IOCTL_VORTCOM_SEND_ENCAP,
     {0x0C, 0x0C, 0x34, 0x12},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0C0C, 0x1234},
     kOk,
     0,
     0},
    {"GetEncap",
     IOCTL_VORTCOM_GET_ENCAP,
     {0x8C, 0x8C},
     2,
     kAll,
     WireRequest{kVendorIn, kVendorRequest, 0x8C8C, 0},
     kOk,
     2,
     0},
    {"WriteBulk", IOCTL_VORTCOM_WRITE_BULK, {'x'}, 0, kAll, {}, kOk, 0, 0},
    {"SendCtrlState",
     IOCTL_VORTCOM_SEND_CTRL_STATE,
     {0x03, 0x00},
     0,
     kAll,
     WireRequest{kClassOut, kSetControlLineState, 0x0003, 0},
     kOk,
     0,
     0},
    {"SetFeature",
     IOCTL_VORTCOM_SET_FEATURE,
     {0x02, 0x00},
     0,
     kAll,
     WireRequest{kClassOut, kSetCommFeature, 0x0001, 0},
     kOk,
     0,
     0},
    {"EepromWrite",
     IOCTL_VORTCOM_EEPROM_WRITE,
     {0x10, 0xAA},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0303, 0xAA10},
     kOk,
     0,
     0},
    {"EepromRead",
     IOCTL_VORTCOM_EEPROM_READ,
     {0x10, 0x00},
     1,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0404, 0x0010},
     kOk,
     1,
     0},
    {"NoOperation", IOCTL_VORTCOM_NO_OPERATION, {}, 0, kAll, {}, kOk, 0, 0},
    {"DeleteReg", IOCTL_VORTCOM_DELETE_REG, {}, 0, kAll, {}, STATUS_OBJECT_NAME_INVALID, 0, 0},
    {"Gp0OutputEnable",
     IOCTL_VORTCOM_GP0_OUTPUT_ENABLE,
     {1},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0001, {}},
     kOk,
     0,
     0},
    {"Gp1OutputEnable",
     IOCTL_VORTCOM_GP1_OUTPUT_ENABLE,
     {1},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0001, {}},
     kOk,
     0,
     0},
    {"Gp0SetValue",
     IOCTL_VORTCOM_GP0_SET_VALUE,
     {1},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0001, {}},
     kOk,
     0,
     0},
    {"Gp1SetValue",
     IOCTL_VORTCOM_GP1_SET_VALUE,
     {1},
     0,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0001, {}},
     kOk,
     0,
     0},
    {"Gp0GetValue",
     IOCTL_VORTCOM_GP0_GET_VALUE,
     {},
     1,
     kAll,
     WireRequest{kVendorIn, kVendorRequest, 0x0081, 0},
     kOk,
     1,
     0},
    {"Gp1GetValue",
     IOCTL_VORTCOM_GP1_GET_VALUE,
     {},
     1,
     kAll,
     WireRequest{kVendorIn, kVendorRequest, 0x0081, 0},
     kOk,
     1,
     0},
    {"IcType", IOCTL_VORTCOM_GET_IC_TYPE, {}, 1, kAll, {}, kOk, 1, 0},
    {"GetCb1", IOCTL_VORTCOM_GET_CB1, {}, 1, 3, WireRequest{kVendorIn, kVendorRequest, 0x8E8E, 0}, kOk, 1, 0},
    {"SetCb1",
     IOCTL_VORTCOM_SET_CB1,
     {0x05, 0x00},
     0,
     3,
     WireRequest{kVendorOut, kVendorRequest, 0x0E0E, 0x0005},
     kOk,
     0,
     0},
    {"GetCb2", IOCTL_VORTCOM_GET_CB2, {}, 1, 3, WireRequest{kVendorIn, kVendorRequest, 0x8F8F, 0}, kOk, 1, 0},
    {"SetCb2",
     IOCTL_VORTCOM_SET_CB2,
     {0x06, 0x00},
     0,
     3,
     WireRequest{kVendorOut, kVendorRequest, 0x0F0F, 0x0006},
     kOk,
     0,
     0},
    {"SetInputSignalConfig",
     IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG,
     {0x21, 0x43},
     2,
     2,
     WireRequest{kVendorOut, kVendorRequest, 0x0606, 0x4321},
     kOk,
     2,
     2},
    {"GetInputSignalConfig",
     IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG,
     {},
     2,
     2,
     WireRequest{kVendorIn, kVendorRequest, 0x8686, 0},
     kOk,
     2,
     0},
    {"SetInputSignalData",
     IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA,
     {0x65, 0x87},
     2,
     2,
     WireRequest{kVendorOut, kVendorRequest, 0x0707, 0x8765},
     kOk,
     2,
     2},
    {"GetInputSignalData",
     IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA,
     {},
     2,
     2,
     WireRequest{kVendorIn, kVendorRequest, 0x8787, 0},
     kOk,
     2,
     0},
    {"Gp23SetConfig",
     IOCTL_VORTCOM_GP23_SET_CONFIG,
     {0x01, 0x00},
     2,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0C0C, 0x0001},
     kOk,
     2,
     0},
    {"Gp23GetConfig",
     IOCTL_VORTCOM_GP23_GET_CONFIG,
     {},
     2,
     kAll,
     WireRequest{kVendorIn, kVendorRequest, 0x8C8C, 0},
     kOk,
     2,
     0},
    {"Gp23SetData",
     IOCTL_VORTCOM_GP23_SET_DATA,
     {0x02, 0x00},
     2,
     kAll,
     WireRequest{kVendorOut, kVendorRequest, 0x0D0D, 0x0002},
     kOk,
     2,
     0},
    {"Gp23GetData",
     IOCTL_VORTCOM_GP23_GET_DATA,
     {},
     2,
     kAll,
     WireRequest{kVendorIn, kVendorRequest, 0x8D8D, 0},
     kOk,
     2,
     0},
    {"DriverVersion", IOCTL_VORTCOM_GET_DRIVER_VERSION, {}, 1, kAll, {}, kOk, 1, 0},
};

class VendorCodeTest : public VendorTest, public testing::WithParamInterface<std::tuple<CodeRow, int>> {};

TEST_P(VendorCodeTest, ServedOnTheGenerationsThatHaveItAndRefusedWithNothingSentOnTheOthers) {
  const auto& [row, generation] = GetParam();
  Open(generation);
  const platform::IoResult result = Control(row.code, row.input, row.output);
  Run();
  const bool served = generation >= row.generation;
  if (served) {
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.information, row.information);
    if (row.wire) {
      const std::vector<chipsim::WireEntry> sent = Sent(row.wire->type, row.wire->request, row.wire->value);
      ASSERT_FALSE(sent.empty()) << Wire().Dump();
      if (row.wire->index) {
        EXPECT_EQ(sent.back().setup.wIndex, *row.wire->index);
      }
      EXPECT_TRUE(sent.back().Succeeded()) << Wire().Dump();
    } else if (row.code != IOCTL_VORTCOM_WRITE_BULK) {
      EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
    }
  } else {
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
    EXPECT_EQ(result.information, row.refused_information);
    EXPECT_TRUE(Wire().ControlRequests().empty()) << "a refused control sends nothing\n" << Wire().Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(Table, VendorCodeTest,
                         testing::Combine(testing::ValuesIn(kCodeRows), testing::Values(-1, 0, 1, 2, 3)),
                         [](const testing::TestParamInfo<std::tuple<CodeRow, int>>& info) {
                           const int generation = std::get<1>(info.param);
                           return std::string(std::get<0>(info.param).name) + "_Gen" +
                                  (generation < 0 ? std::string("None") : std::to_string(generation));
                         });

// ---- Buffer minimums --------------------------------------------------------------------------------
// One byte short of the minimum (or the buffer a control reads its input through missing): the
// framework's retrieval refuses it, Information 0, and nothing reaches the chip.
struct ShortRow {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t output;
};

void PrintTo(const ShortRow& row, std::ostream* os) {
  *os << row.name;
}

class VendorShortTest : public VendorTest, public testing::WithParamInterface<std::tuple<ShortRow, int>> {};

TEST_P(VendorShortTest, RefusedAsTooSmallWithNothingSent) {
  const auto& [row, generation] = GetParam();
  Open(generation);
  const platform::IoResult result = Control(row.code, row.input, row.output);
  Run();
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.information, 0u);
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
  EXPECT_TRUE(Wire().Transfers(chipsim::kBulkOutEndpoint).empty());
}

const ShortRow kShortRows[] = {
    {"DeviceDescriptor17", IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, {}, 17},
    {"ConfigDescriptorNoOutput", IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, 0},
    {"StringDescriptorIndexOnlyInInput", IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, {2}, 0},
    {"SendEncap3", IOCTL_VORTCOM_SEND_ENCAP, {1, 2, 3}, 0},
    {"GetEncapNoOutput", IOCTL_VORTCOM_GET_ENCAP, {0x8C, 0x8C}, 0},
    {"GetEncapOneByteAddress", IOCTL_VORTCOM_GET_ENCAP, {0x8C}, 1},
    {"ReadInterruptNoOutput", IOCTL_VORTCOM_READ_INTERRUPT, {}, 0},
    {"WriteBulkNoInput", IOCTL_VORTCOM_WRITE_BULK, {}, 16},
    {"ReadBulkNoOutput", IOCTL_VORTCOM_READ_BULK, {1}, 0},
    {"SendCtrlState1", IOCTL_VORTCOM_SEND_CTRL_STATE, {3}, 0},
    {"SetFeature1", IOCTL_VORTCOM_SET_FEATURE, {2}, 0},
    {"EepromWriteNoInput", IOCTL_VORTCOM_EEPROM_WRITE, {}, 4},
    {"EepromReadNoOutput", IOCTL_VORTCOM_EEPROM_READ, {0x40, 0x00}, 0},
    {"EepromReadOneByteAddress", IOCTL_VORTCOM_EEPROM_READ, {}, 1},
    {"Gp0OutputEnableNoInput", IOCTL_VORTCOM_GP0_OUTPUT_ENABLE, {}, 1},
    {"Gp1OutputEnableNoInput", IOCTL_VORTCOM_GP1_OUTPUT_ENABLE, {}, 1},
    {"Gp0SetValueNoInput", IOCTL_VORTCOM_GP0_SET_VALUE, {}, 1},
    {"Gp1SetValueNoInput", IOCTL_VORTCOM_GP1_SET_VALUE, {}, 1},
    {"IcTypeNoOutput", IOCTL_VORTCOM_GET_IC_TYPE, {1}, 0},
    {"GetCb1NoOutput", IOCTL_VORTCOM_GET_CB1, {}, 0},
    {"SetCb1OneByte", IOCTL_VORTCOM_SET_CB1, {5}, 0},
    {"GetCb2NoOutput", IOCTL_VORTCOM_GET_CB2, {}, 0},
    {"SetCb2OneByte", IOCTL_VORTCOM_SET_CB2, {5}, 0},
    {"SetInputSignalConfig1", IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG, {5}, 2},
    {"GetInputSignalConfig1", IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, {}, 1},
    {"SetInputSignalDataNoOutput", IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, {5, 0}, 0},
    {"GetInputSignalData1", IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA, {}, 1},
    {"Gp23SetConfig1", IOCTL_VORTCOM_GP23_SET_CONFIG, {1}, 2},
    {"Gp23GetConfigNoOutput", IOCTL_VORTCOM_GP23_GET_CONFIG, {}, 0},
    {"Gp23SetData1", IOCTL_VORTCOM_GP23_SET_DATA, {1}, 2},
    {"Gp23GetDataNoOutput", IOCTL_VORTCOM_GP23_GET_DATA, {}, 0},
    {"DriverVersionNoOutput", IOCTL_VORTCOM_GET_DRIVER_VERSION, {}, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, VendorShortTest,
                         testing::Combine(testing::ValuesIn(kShortRows), testing::Values(1, 3)),
                         [](const testing::TestParamInfo<std::tuple<ShortRow, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_Gen" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Every code of the range that names no control, and the neighbours of the range, are refused.
TEST_F(VendorTest, UnassignedCodesAreInvalidParameters) {
  Open(3);
  std::vector<ULONG> codes = {0x222038, 0x22203C, 0x222040, 0x222044, 0x222048, 0x22204C,
                              0x22209C, 0x2220A0, 0x222001, 0x2220A8, 0x221FFC};
  for (ULONG code : codes) {
    const platform::IoResult result = Control(code, std::vector<uint8_t>(8, 0x11), 8);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_EQ(result.information, 0u) << std::hex << code;
  }
  Run();
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
}

}  // namespace
}  // namespace vortcom_test
