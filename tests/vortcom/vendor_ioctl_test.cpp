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

// Direction, type and recipient of a control transfer are packed in the request type: 0x40 is host
// to device, vendor, to the device itself, and 0xC0 is the same with bit 0x80 set for a transfer
// towards the host. The raw register tests use the same bit in the register address: register 1 is
// written at 0x01 and read at 0x81.
inline constexpr uint8_t kVendorOut = 0x40;
inline constexpr uint8_t kVendorIn = 0xC0;
inline constexpr uint8_t kVendorRequest = 0x01;
inline constexpr uint8_t kSetCommFeature = 0x02;

// Shared base of the vendor tests. A test picks the chip generation by calling Open() first and
// then issues controls; what they do is judged by their result, by the wire log, by the chip
// model's state and by the driver's own shadow in Ext().
class VendorTest : public IoctlTest {
 public:
  // Left empty on purpose for the tests here: the generation and the chip options have to be
  // settled before the port is opened, so each test opens it itself through Open().
  void SetUp() override {}
  // Sets the generation over whatever the passed options hold, then opens. The order of the last
  // two steps matters: Run() lets the work of the open go on before Clear() drops its traffic, so
  // a later "nothing was sent" or "sent once" check counts the test's own requests and not those
  // of the open.
  void Open(int generation, BootOptions options = {}) {
    options.chip.generation = generation;
    OpenPort(std::move(options));
    Run();
    Wire().Clear();
  }
  // The value a vendor read address reads back on the wire: the last read's answer.
  std::vector<chipsim::WireEntry> Sent(uint8_t type, uint8_t request, uint16_t value) {
    // Matches on type, request and value alone. wIndex is not part of the match, so a caller that
    // cares about the register value or the EEPROM address checks setup.wIndex on the entries it
    // gets back.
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

// One expectation of the table test. On a generation below the row's own, status and information
// do not apply; STATUS_NOT_SUPPORTED and refused_information are expected instead. For a kAll row
// refused_information is never looked at.
struct CodeRow {
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t output;
  int generation;  // the lowest ChipType that serves it
  // Empty means that the control is answered without any control request to the chip, and the test
  // then checks that too.
  std::optional<WireRequest> wire;
  NTSTATUS status;  // when served
  ULONG_PTR information;
  ULONG_PTR refused_information;
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of the
// type. With it a failing case shows the row's name instead of a dump of the struct's bytes.
void PrintTo(const CodeRow& row, std::ostream* os) {
  *os << row.name;
}

constexpr NTSTATUS kOk = STATUS_SUCCESS;
// Equal to the lowest generation the suite runs, -1, so the comparison generation >=
// row.generation holds on each of them.
constexpr int kAll = -1;

// Words in the buffers are little-endian: SendEncap's 0C 0C 34 12 is register address 0x0C0C and
// value 0x1234, which travel as wValue and wIndex. EepromWrite packs both of its bytes into
// wIndex, data above address: 10 AA becomes 0xAA10. SetFeature's wValue stays 0x0001, as the
// caller's word goes in the data stage. The pin 0 and 1 setters leave the index unchecked, because
// it carries the whole register, including bits that the row does not control. READ_BULK and
// READ_INTERRUPT wait for data from the chip and have tests of their own.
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

// Each row runs on each generation. GetCb1, for example, asks for generation 3, so it is served on
// 3 and must come back as STATUS_NOT_SUPPORTED with an empty control log on -1, 0, 1 and 2.
TEST_P(VendorCodeTest, ServedOnTheGenerationsThatHaveItAndRefusedWithNothingSentOnTheOthers) {
  const auto& [row, generation] = GetParam();
  Open(generation);
  const platform::IoResult result = Control(row.code, row.input, row.output);
  Run();
  // Generations are compared as a plain order: a control that one generation has is expected on
  // all higher ones too.
  const bool served = generation >= row.generation;
  if (served) {
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.information, row.information);
    if (row.wire) {
      // The search may find several matches, and the last one is judged, as it is the latest the
      // control caused.
      const std::vector<chipsim::WireEntry> sent = Sent(row.wire->type, row.wire->request, row.wire->value);
      ASSERT_FALSE(sent.empty()) << Wire().Dump();
      if (row.wire->index) {
        EXPECT_EQ(sent.back().setup.wIndex, *row.wire->index);
      }
      EXPECT_TRUE(sent.back().Succeeded()) << Wire().Dump();
    } else if (row.code != IOCTL_VORTCOM_WRITE_BULK) {
      // WRITE_BULK has no control request in its row and is exempt from this check as well, so its
      // row verifies status and Information alone. Its bytes on the bulk pipe are covered by the
      // pass-through test.
      EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
    }
  } else {
    EXPECT_EQ(result.status, STATUS_NOT_SUPPORTED);
    // Information is not 0 for each refusal: the two input-signal setters report 2 on a generation
    // without the registers, although their status is a failure.
    EXPECT_EQ(result.information, row.refused_information);
    EXPECT_TRUE(Wire().ControlRequests().empty()) << "a refused control sends nothing\n" << Wire().Dump();
  }
}

// The full cross product of rows and generations, so a new row in kCodeRows is covered on all five
// without further work.
INSTANTIATE_TEST_SUITE_P(Table, VendorCodeTest,
                         testing::Combine(testing::ValuesIn(kCodeRows), testing::Values(-1, 0, 1, 2, 3)),
                         [](const testing::TestParamInfo<std::tuple<CodeRow, int>>& info) {
                           const int generation = std::get<1>(info.param);
                           // GoogleTest accepts letters, digits and underscores in a parameter
                           // name, and the names must be unique. A minus sign would be rejected,
                           // so -1 is spelled out: GetCb1 yields GetCb1_GenNone, GetCb1_Gen0 and
                           // so on.
                           return std::string(std::get<0>(info.param).name) + "_Gen" +
                                  (generation < 0 ? std::string("None") : std::to_string(generation));
                         });

// ---- Buffer minimums --------------------------------------------------------------------------------
// One byte short of the minimum (or the buffer a control reads its input through missing): the
// framework's retrieval refuses it, Information 0, and nothing reaches the chip.
struct ShortRow {
  // Carries no expected result, since all rows share the same one, and no generation, since the
  // refusal for size must not depend on it.
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t output;
};

void PrintTo(const ShortRow& row, std::ostream* os) {
  *os << row.name;
}

class VendorShortTest : public VendorTest, public testing::WithParamInterface<std::tuple<ShortRow, int>> {};

// The size check has to come before the generation check. The CB controls need generation 3 and
// the input-signal controls generation 2, yet on generation 1 their short rows still expect
// STATUS_BUFFER_TOO_SMALL and not STATUS_NOT_SUPPORTED.
TEST_P(VendorShortTest, RefusedAsTooSmallWithNothingSent) {
  const auto& [row, generation] = GetParam();
  Open(generation);
  const platform::IoResult result = Control(row.code, row.input, row.output);
  Run();
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.information, 0u);
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
  // The bulk-out pipe is checked apart from the control requests, because a WRITE_BULK that
  // slipped through would show up there and not in the control log.
  EXPECT_TRUE(Wire().Transfers(chipsim::kBulkOutEndpoint).empty());
}

// Where a control needs two buffers, the other one is mostly given in full, so that the refusal is
// due to the one that is short: WriteBulkNoInput offers 16 output bytes, which do not stand in for
// the missing input. SetInputSignalDataNoOutput has its complete word in the input and is still
// refused, as that control reads the word through the output buffer. The getters of pins 0 and 1
// are absent because they read the chip before they look at the buffer, which breaks the "nothing
// sent" rule of this suite.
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

// Generation 1 lacks the CB and input-signal registers and generation 3 has them, so both sides of
// the generation check are exercised with the same rows.
INSTANTIATE_TEST_SUITE_P(Table, VendorShortTest,
                         testing::Combine(testing::ValuesIn(kShortRows), testing::Values(1, 3)),
                         [](const testing::TestParamInfo<std::tuple<ShortRow, int>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_Gen" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Every code of the range that names no control, and the neighbours of the range, are refused.
TEST_F(VendorTest, UnassignedCodesAreInvalidParameters) {
  // The highest generation is used so that a refusal cannot be put down to the chip lacking a
  // feature.
  Open(3);
  // Control codes step by 4, because the two lowest bits hold the transfer method. 0x222038 to
  // 0x22204C are thus six neighbouring functions, 0x221FFC is the function just below 0x222000,
  // and 0x222001 is the function of 0x222000 with another transfer method.
  std::vector<ULONG> codes = {0x222038, 0x22203C, 0x222040, 0x222044, 0x222048, 0x22204C,
                              0x22209C, 0x2220A0, 0x222001, 0x2220A8, 0x221FFC};
  for (ULONG code : codes) {
    // Both buffers are present and filled, so the refusal is about the code and not about an
    // absent buffer. The status checked is also a different one from the short-buffer status.
    const platform::IoResult result = Control(code, std::vector<uint8_t>(8, 0x11), 8);
    EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER) << std::hex << code;
    EXPECT_EQ(result.information, 0u) << std::hex << code;
  }
  Run();
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();
}

// ---- Descriptors ------------------------------------------------------------------------------------
TEST_F(VendorTest, TheDeviceDescriptorIsTheChipsEighteenBytes) {
  Open(2);
  // The buffer is larger than the descriptor. Information must give the 18 bytes delivered, and
  // the output, compared as a whole, must end there and not be padded to 64.
  const platform::IoResult result = Control(IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, {}, 64);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 18u);
  EXPECT_EQ(result.output, Chip().DeviceDescriptor());
}

// The set's length is offered as a 16-bit size; a buffer of 64 KiB or more offers the largest one
// instead of its length modulo 65536, so it is never refused as too small.
TEST_F(VendorTest, TheConfigurationDescriptorSetFitsOrTellsTheLengthItNeeds) {
  Open(2);
  const std::vector<uint8_t> set = Chip().ConfigDescriptor(0);
  // One byte short is answered with the length to ask for. This differs from having no output
  // buffer at all, where the short-buffer table expects Information 0.
  const platform::IoResult short_result = Control(IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, set.size() - 1);
  EXPECT_EQ(short_result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_result.information, set.size()) << "the length needed";
  // The exact length and the largest 16-bit length bracket the normal range. The other two would
  // shrink to 0 and 8 if cut to 16 bits, both less than the set's length, and would then be
  // refused as too small.
  for (size_t length : {set.size(), size_t{65535}, size_t{65536}, size_t{65536 + 8}}) {
    const platform::IoResult result = Control(IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, {}, length);
    EXPECT_EQ(result.status, STATUS_SUCCESS) << length;
    EXPECT_EQ(result.information, set.size()) << length;
    EXPECT_EQ(result.output, set) << length;
  }
}

// Builds the little-endian byte order in which USB strings travel: 'A', 0x0041, becomes 41 00. The
// result has no length or type header and no terminator, just as the control is expected to
// deliver the text.
std::vector<uint8_t> Utf16(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(uint8_t(c & 0xFF));
    bytes.push_back(uint8_t(c >> 8));
  }
  return bytes;
}

TEST_F(VendorTest, AStringComesAsItsCharactersWithoutTerminatorAsFarAsTheBufferHolds) {
  BootOptions options;
  options.chip.string2 = u"ABCDEFGHIJKLMNOPQRST";  // 20 characters
  Open(2, options);
  // Twenty characters of two bytes make 40. The two header bytes of the string descriptor are left
  // out of both the output and the count.
  platform::IoResult result = Control(IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, {2}, 64);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 40u);
  EXPECT_EQ(result.output, Utf16(u"ABCDEFGHIJKLMNOPQRST"));
  // A standard GET_DESCRIPTOR request: the high byte of wValue is the descriptor type, 3 for a
  // string, and the low byte is the string index 2 that the caller passed. One request must be
  // enough.
  const auto asked = Sent(0x80, 0x06, 0x0302);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].setup.wIndex, 0x0409) << "language English (United States)";

  // An odd length holds whole characters only; a longer string comes truncated.
  result = Control(IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, {2}, 11);
  // Eleven bytes hold five characters, so 10 bytes are reported and the last byte of the buffer is
  // not used. STATUS_BUFFER_OVERFLOW is a warning: NT_SUCCESS is false for it, yet the data counts
  // and is checked.
  EXPECT_EQ(result.status, STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(result.information, 10u);
  EXPECT_EQ(result.output, Utf16(u"ABCDE"));

  // A string the chip does not have.
  result = Control(IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, {9}, 64);
  // Any failure status will do here; what is pinned down is that no bytes are claimed.
  EXPECT_FALSE(NT_SUCCESS(result.status));
  EXPECT_EQ(result.information, 0u);
}

// ---- General-purpose pins 0 and 1 -------------------------------------------------------------------
TEST_F(VendorTest, APinDrivesTheValueItIsGivenAnyNonZeroByteBeingOn) {
  Open(2);
  ASSERT_EQ(Control(IOCTL_VORTCOM_GP0_OUTPUT_ENABLE, {0x01}).status, STATUS_SUCCESS);
  // On and off values alternate, so each step has to change the pin and a set without effect is
  // noticed. 0x80 has its lowest bit clear and must still count as on, which rules out testing bit
  // 0 alone.
  for (const auto& [flag, on] :
       {std::pair<uint8_t, bool>{0x80, true}, {0x00, false}, {0xFF, true}, {0x00, false}, {0x01, true}}) {
    const platform::IoResult set = Control(IOCTL_VORTCOM_GP0_SET_VALUE, {flag});
    EXPECT_EQ(set.status, STATUS_SUCCESS);
    EXPECT_EQ(set.information, 0u);
    EXPECT_EQ(Chip().Gpio(0), (chipsim::GpioPin{true, on})) << int(flag);
    // Bit 0x40 of DCR[1] carries the level of pin 0, and bit 0x80 that of pin 1. The getter turns
    // the bit into a plain 0 or 1 and does not hand out the register's mask.
    EXPECT_EQ((Chip().Dcr(1) & 0x40) != 0, on) << int(flag);
    const platform::IoResult get = Control(IOCTL_VORTCOM_GP0_GET_VALUE, {}, 1);
    EXPECT_EQ(get.status, STATUS_SUCCESS);
    EXPECT_EQ(get.output, (std::vector<uint8_t>{uint8_t(on ? 1 : 0)})) << int(flag);
  }
  EXPECT_EQ(Chip().Gpio(1), (chipsim::GpioPin{false, false})) << "the other pin is untouched";
}

TEST_F(VendorTest, AnInputPinReadsTheLevelDrivenOntoIt) {
  Open(3);
  // With its output disabled the pin takes the level set from outside by SetGpioInput(), which is
  // what the getter has to report.
  ASSERT_EQ(Control(IOCTL_VORTCOM_GP1_OUTPUT_ENABLE, {0x00}).status, STATUS_SUCCESS);
  // High, low and high again: the shadow bit has to be cleared as well as set by a read-back.
  for (bool high : {true, false, true}) {
    Chip().SetGpioInput(1, high);
    const platform::IoResult get = Control(IOCTL_VORTCOM_GP1_GET_VALUE, {}, 1);
    EXPECT_EQ(get.status, STATUS_SUCCESS);
    EXPECT_EQ(get.output, (std::vector<uint8_t>{uint8_t(high ? 1 : 0)}));
    EXPECT_EQ(Ext()->DCR[1] & 0x80, high ? 0x80 : 0x00) << "the shadow holds what was read back";
  }
}

// The pin update reads DCR[1] back first, so bits the chip holds that the shadow does not know
// (written past it with the raw register write) are kept.
TEST_F(VendorTest, APinUpdateKeepsTheOtherBitsTheChipHolds) {
  Open(2);
  // Writes 0x0005 to register 1 directly, which leaves chip and shadow with different values. That
  // difference is what makes the next step telling.
  ASSERT_EQ(Control(IOCTL_VORTCOM_SEND_ENCAP, {0x01, 0x00, 0x05, 0x00}).status, STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(1), 0x05);
  EXPECT_NE(Ext()->DCR[1], 0x05) << "the raw write does not touch the shadow";
  Wire().Clear();
  ASSERT_EQ(Control(IOCTL_VORTCOM_GP1_SET_VALUE, {0xFE}).status, STATUS_SUCCESS);
  // 0xFE is not zero, so pin 1 goes on: 0x05 from the chip with 0x80 added gives 0x85. An update
  // that started from the shadow would have lost the 0x05.
  EXPECT_EQ(Chip().Dcr(1), 0x85);
  const auto steps = ControlSetups();
  // Exactly two requests in this order: the read of 0x81 has to come before the write to 0x01, as
  // the value written is built from the answer.
  EXPECT_EQ(steps, (std::vector<Setup>{{kVendorIn, kVendorRequest, 0x0081, 0},
                                       {kVendorOut, kVendorRequest, 0x0001, 0x85}}));
}

TEST_F(VendorTest, APinGetterReadsThePinsBackEvenWhenItsBufferIsRefused) {
  Open(2);
  // The raw write passes the shadow by, so a shadow of 0x24 at the end of the test can have come
  // from the getter's read-back alone.
  ASSERT_EQ(Control(IOCTL_VORTCOM_SEND_ENCAP, {0x01, 0x00, 0x24, 0x00}).status, STATUS_SUCCESS);
  Wire().Clear();
  const platform::IoResult result = Control(IOCTL_VORTCOM_GP1_GET_VALUE, {}, 0);
  EXPECT_EQ(result.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(result.information, 0u);
  // The read is done before the output buffer is fetched. Checking the buffer first would drop
  // this request and leave the shadow out of date, and callers would see a change in behaviour.
  EXPECT_EQ(Sent(kVendorIn, kVendorRequest, 0x0081).size(), 1u);
  EXPECT_EQ(Ext()->DCR[1], 0x24);
}

// ---- General-purpose pins 2 and 3, CB and input-signal registers --------------------------------------
TEST_F(VendorTest, PinsTwoAndThreeFollowThePinRegisters) {
  // Pins 2 and 3 have a configuration and a data register of their own, with bit 0 for pin 2 and
  // bit 1 for pin 3. They need no particular generation, so a low one is used.
  Open(1);
  ASSERT_EQ(Control(IOCTL_VORTCOM_GP23_SET_CONFIG, {0x01, 0x00}).status, STATUS_SUCCESS);  // pin 2 drives
  ASSERT_EQ(Control(IOCTL_VORTCOM_GP23_SET_DATA, {0x01, 0x00}).status, STATUS_SUCCESS);
  Chip().SetGpioInput(3, true);
  EXPECT_EQ(Chip().Gpio(2), (chipsim::GpioPin{true, true}));
  EXPECT_EQ(Chip().Gpio(3), (chipsim::GpioPin{false, true}));
  const platform::IoResult config = Control(IOCTL_VORTCOM_GP23_GET_CONFIG, {}, 2);
  EXPECT_EQ(config.output, (std::vector<uint8_t>{0x01, 0x00}));
  // A 4-byte buffer asks the chip for 4 bytes; it answers 2, and the count says so.
  Wire().Clear();
  const platform::IoResult data = Control(IOCTL_VORTCOM_GP23_GET_DATA, {}, 4);
  EXPECT_EQ(data.status, STATUS_SUCCESS);
  EXPECT_EQ(data.information, 2u);
  // Bit 0 is pin 2, driven high by the data register, and bit 1 is pin 3, an input raised from
  // outside: together 0x03. Data read back is therefore the level on the pins and not just the
  // value last written.
  EXPECT_EQ(data.output, (std::vector<uint8_t>{0x03, 0x00}));
  const auto asked = Sent(kVendorIn, kVendorRequest, 0x8D8D);
  ASSERT_EQ(asked.size(), 1u);
  // The caller's buffer size is passed on as the length of the data stage, while Information
  // follows what the chip really sent.
  EXPECT_EQ(asked[0].setup.wLength, 4);
}

TEST_F(VendorTest, TheCbRegistersTakeTheirWordAndReadBackTheirByte) {
  Open(3);
  // The setter takes a whole word, 5A 01 for 0x015A, and the chip must hold all 16 bits, including
  // the high byte that the getter does not return.
  ASSERT_EQ(Control(IOCTL_VORTCOM_SET_CB1, {0x5A, 0x01}).status, STATUS_SUCCESS);
  ASSERT_EQ(Control(IOCTL_VORTCOM_SET_CB2, {0xA5, 0x00}).status, STATUS_SUCCESS);
  EXPECT_EQ(Chip().RegisterValue(chipsim::kRegCb1), std::optional<uint16_t>(0x015A));
  EXPECT_EQ(Chip().RegisterValue(chipsim::kRegCb2), std::optional<uint16_t>(0x00A5));
  const platform::IoResult cb1 = Control(IOCTL_VORTCOM_GET_CB1, {}, 4);
  EXPECT_EQ(cb1.status, STATUS_SUCCESS);
  // One byte comes back, the low one, although the buffer has room for four.
  EXPECT_EQ(cb1.output, (std::vector<uint8_t>{0x5A}));
  EXPECT_EQ(Control(IOCTL_VORTCOM_GET_CB2, {}, 1).output, (std::vector<uint8_t>{0xA5}));
}

// SET_INPUT_SIGNAL_DATA reads its value through the output buffer and hands the two bytes back; its
// sister takes it from the input.  Neither claims more output than the caller's buffer holds.
TEST_F(VendorTest, TheInputSignalRegistersTakeTheirValuesFromTheirBuffers) {
  Open(2);
  // The word 34 12 is 0x1234 in the register. Input and output share one buffer in this control,
  // so the caller gets the same two bytes back with Information 2.
  platform::IoResult result = Control(IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, {0x34, 0x12}, 2);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 2u);
  EXPECT_EQ(result.output, (std::vector<uint8_t>{0x34, 0x12}));
  EXPECT_EQ(Chip().RegisterValue(chipsim::kRegInputSignalData), std::optional<uint16_t>(0x1234));

  // The same call on the data register would be refused, since that one needs its output buffer.
  // Here the input is enough, and Information shrinks from 2 to 0 to fit the output buffer the
  // caller gave.
  result = Control(IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG, {0x78, 0x56}, 0);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 0u) << "no output buffer, no output";
  EXPECT_EQ(Chip().RegisterValue(chipsim::kRegInputSignalConfig), std::optional<uint16_t>(0x5678));

  // Both registers are read after both were written, with different values, so a mix-up of their
  // addresses would be seen.
  EXPECT_EQ(Control(IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, {}, 2).output, (std::vector<uint8_t>{0x78, 0x56}));
  EXPECT_EQ(Control(IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA, {}, 2).output, (std::vector<uint8_t>{0x34, 0x12}));
}

// ---- Raw register access and class requests ---------------------------------------------------------
TEST_F(VendorTest, RawRegisterAccessPassesTheShadowBy) {
  Open(2);
  // Remembered before the raw write, so the test does not depend on which value the open leaves in
  // the shadow.
  const UCHAR shadow = Ext()->DCR[2];
  ASSERT_EQ(Control(IOCTL_VORTCOM_SEND_ENCAP, {0x02, 0x00, 0x7E, 0x00}).status, STATUS_SUCCESS);
  EXPECT_EQ(Chip().Dcr(2), 0x7E);
  EXPECT_EQ(Ext()->DCR[2], shadow);
  // The read address is the first word; the answer replaces it.
  const platform::IoResult result = Control(IOCTL_VORTCOM_GET_ENCAP, {0x82, 0x00}, 2);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 2u);
  EXPECT_EQ(result.output, (std::vector<uint8_t>{0x7E, 0x00}));
  // A register the chip refuses: its status, no bytes.
  const platform::IoResult refused = Control(IOCTL_VORTCOM_GET_ENCAP, {0x8A, 0x8A}, 2);
  EXPECT_FALSE(NT_SUCCESS(refused.status));
  EXPECT_EQ(refused.information, 0u);
}

// A control transfer's data stage is at most 0xFFFF bytes: a longer buffer asks for that much
// instead of its length modulo 65536.
TEST_F(VendorTest, ARegisterReadIntoAHugeBufferAsksForTheLongestDataStage) {
  Open(2);
  // 0x10002 cut to 16 bits would be 2, and such a request would succeed with the same two bytes.
  // Status and Information cannot tell the two apart; the wLength check below is what does.
  const platform::IoResult result = Control(IOCTL_VORTCOM_GET_ENCAP, {0x8C, 0x8C}, 0x10002);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 2u);
  const auto asked = Sent(kVendorIn, kVendorRequest, 0x8C8C);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].setup.wLength, 0xFFFF);
}

TEST_F(VendorTest, TheClassRequestsCarryTheCallersWordAndLeaveTheDriversLineStateAlone) {
  Open(2);
  ULONG before = 0;
  ASSERT_EQ(port_.GetDtrRts(&before), STATUS_SUCCESS);
  // Inverts both line bits, so the request differs from the driver's state whatever that is. With
  // DTR on and RTS off, before is 1 and flipped is 2.
  const uint16_t flipped = uint16_t(~before & 0x03);
  ASSERT_EQ(Control(IOCTL_VORTCOM_SEND_CTRL_STATE, {uint8_t(flipped), 0x00}).status, STATUS_SUCCESS);
  EXPECT_EQ(Chip().output_lines(), (chipsim::OutputLines{(flipped & 1) != 0, (flipped & 2) != 0}));
  ULONG after = 0;
  ASSERT_EQ(port_.GetDtrRts(&after), STATUS_SUCCESS);
  // The chip's lines have changed, but the driver goes on reporting its own state, both through
  // the public control and in the extension.
  EXPECT_EQ(after, before);
  EXPECT_EQ(Ext()->ControlLineState & 0x03, before);

  ASSERT_EQ(Control(IOCTL_VORTCOM_SET_FEATURE, {0x02, 0x01}).status, STATUS_SUCCESS);
  // The caller's bytes 02 01 arrive as the word 0x0102. They travel in the data stage, while
  // wValue holds the fixed feature selector 1.
  EXPECT_EQ(Chip().CommFeature(), 0x0102);
  const auto sent = Sent(kClassOut, kSetCommFeature, 0x0001);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].data, (std::vector<uint8_t>{0x02, 0x01}));
}

// ---- EEPROM ---------------------------------------------------------------------------------------
std::vector<uint8_t> EepromImage() {
  std::vector<uint8_t> image(256);
  for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + 3);
  return image;
}

TEST_F(VendorTest, AnEepromReadReturnsTheBytesFromItsStartAddress) {
  BootOptions options;
  options.chip.eeprom_image = EepromImage();
  Open(2, options);
  // The start address is a little-endian word, and the output size says how many bytes to read.
  const platform::IoResult result = Control(IOCTL_VORTCOM_EEPROM_READ, {0x40, 0x00}, 16);
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 16u);
  const std::vector<uint8_t> image = EepromImage();
  EXPECT_EQ(result.output, std::vector<uint8_t>(image.begin() + 0x40, image.begin() + 0x50));
  const auto fetches = Wire().Find(kVendorOut, kVendorRequest, 0x0404);
  // One fetch command goes out for each byte, with the address in wIndex: 0x40 for the first and
  // 0x4F for the sixteenth. The data itself is collected by separate reads of 0x8383, the request
  // at which the failure table aims its faults.
  ASSERT_EQ(fetches.size(), 16u);
  EXPECT_EQ(fetches.front().setup.wIndex, 0x0040);
  EXPECT_EQ(fetches.back().setup.wIndex, 0x004F);
}

TEST_F(VendorTest, AnEepromWriteReadsBack) {
  Open(3);
  const std::vector<uint8_t> data = {0xDE, 0xAD, 0xBE, 0xEF};
  // A write names its start address in a single byte, unlike a read, which uses a word. All bytes
  // after it are data, so five bytes of input store four.
  std::vector<uint8_t> input = {0x80};
  input.insert(input.end(), data.begin(), data.end());
  const platform::IoResult written = Control(IOCTL_VORTCOM_EEPROM_WRITE, input, 0);
  EXPECT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_EQ(written.information, 0u);
  const std::vector<uint8_t> eeprom = Chip().Eeprom();
  // Looks at the chip's memory directly, so the write is proven before the read control is relied
  // on.
  EXPECT_EQ(std::vector<uint8_t>(eeprom.begin() + 0x80, eeprom.begin() + 0x84), data);
  const platform::IoResult read = Control(IOCTL_VORTCOM_EEPROM_READ, {0x80, 0x00}, 4);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, data);
}

// A write may carry one byte for each of its 256 addresses, no more (the addresses would come round
// again over the first bytes); a read may not pass the last address.  Refused ones send nothing.
TEST_F(VendorTest, EepromTransfersThatWouldComeRoundAgainAreRefused) {
  Open(2);
  // One address byte and 257 data bytes, a single byte more than there are addresses.
  std::vector<uint8_t> input(1 + 257, 0x5A);
  input[0] = 0x10;
  platform::IoResult result = Control(IOCTL_VORTCOM_EEPROM_WRITE, input, 0);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  // Start 0xFFF8 with 9 bytes would end at 0x10000, past the last 16-bit address. The same start
  // with 8 bytes ends at 0xFFFF and is accepted at the end of this test.
  result = Control(IOCTL_VORTCOM_EEPROM_READ, {0xF8, 0xFF}, 9);
  EXPECT_EQ(result.status, STATUS_INVALID_PARAMETER);
  EXPECT_EQ(result.information, 0u);
  Run();
  EXPECT_TRUE(Wire().ControlRequests().empty()) << Wire().Dump();

  input.pop_back();  // 256 data bytes: every address once
  // Starting at 0x10, the write runs up to 0xFF and goes on from 0x00 to 0x0F. Wrapping as such is
  // allowed, as long as no address is written twice, and afterwards all 256 bytes hold 0x5A.
  EXPECT_EQ(Control(IOCTL_VORTCOM_EEPROM_WRITE, input, 0).status, STATUS_SUCCESS);
  EXPECT_EQ(Wire().Find(kVendorOut, kVendorRequest, 0x0303).size(), 256u);
  const std::vector<uint8_t> eeprom = Chip().Eeprom();
  EXPECT_EQ(std::vector<uint8_t>(eeprom.begin(), eeprom.begin() + 256), std::vector<uint8_t>(256, 0x5A));
  result = Control(IOCTL_VORTCOM_EEPROM_READ, {0xF8, 0xFF}, 8);  // up to 0xFFFF
  EXPECT_EQ(result.status, STATUS_SUCCESS);
  EXPECT_EQ(result.information, 8u);
}

// ---- Identification -------------------------------------------------------------------------------
class VendorIdentityTest : public VendorTest, public testing::WithParamInterface<int> {};

TEST_P(VendorIdentityTest, NamesTheGenerationAndTheDriverVersion) {
  Open(GetParam());
  const platform::IoResult ic = Control(IOCTL_VORTCOM_GET_IC_TYPE, {}, 4);
  EXPECT_EQ(ic.status, STATUS_SUCCESS);
  // The type is a single byte, so the unknown generation -1 is reported as 0xFF.
  EXPECT_EQ(ic.output, (std::vector<uint8_t>{uint8_t(GetParam() & 0xFF)}));
  EXPECT_EQ(Control(IOCTL_VORTCOM_GET_DRIVER_VERSION, {}, 4).output, (std::vector<uint8_t>{1}));
  Run();
  // Both answers come from what the driver already knows; asking the chip again would show up
  // here.
  EXPECT_TRUE(Wire().ControlRequests().empty());
}

INSTANTIATE_TEST_SUITE_P(Generations, VendorIdentityTest, testing::Values(-1, 0, 1, 2, 3));

// ---- Pass-through -----------------------------------------------------------------------------------
// The driver's own first bulk-in read fails, so its reception stops and the pass-through read is
// the only reader of the pipe: what the pass-through write sends comes back through the loopback
// plug, past the driver's ring and counters.
TEST_F(VendorTest, APassThroughRoundTripGoesPastTheDriversOwnPaths) {
  BootOptions options;
  // Has to be in place before the open, because the driver starts its own reading of the bulk-in
  // pipe there. Without the failure that reader would compete for the looped-back bytes and could
  // take them first.
  options.faults.push_back(chipsim::Fault::Endpoint(chipsim::kBulkInEndpoint).Fail());
  Open(2, options);
  const std::vector<uint8_t> message = Bytes("pass-through");
  const platform::IoResult written = Control(IOCTL_VORTCOM_WRITE_BULK, message, 0);
  ASSERT_EQ(written.status, STATUS_SUCCESS);
  EXPECT_EQ(written.information, 0u);
  EXPECT_EQ(Wire().BulkOutBytes(), message);

  std::vector<uint8_t> received;
  // The message may come back in several pieces, so reads are gathered until its length is
  // reached. The limit of 64 rounds ends the loop if empty reads keep coming, and the comparison
  // below then fails.
  for (int round = 0; round < 64 && received.size() < message.size(); ++round) {
    const platform::IoResult read = Control(IOCTL_VORTCOM_READ_BULK, {}, 64);
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.information, read.output.size());
    received.insert(received.end(), read.output.begin(), read.output.end());
  }
  EXPECT_EQ(received, message);

  SERIALPERF_STATS stats{};
  ASSERT_EQ(port_.GetStats(&stats), STATUS_SUCCESS);
  // Neither direction may be counted, and the receive queue must be empty: the bytes went over the
  // wire but were not seen by the driver's normal read and write paths.
  EXPECT_EQ(stats.TransmittedCount, 0u);
  EXPECT_EQ(stats.ReceivedCount, 0u);
  SERIAL_STATUS status{};
  ASSERT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
  EXPECT_EQ(status.AmountInInQueue, 0u);
}

// An interrupt-in read queues behind the continuous reader's; once the state word has changed often
// enough, one notification comes to it.
TEST_F(VendorTest, APassThroughInterruptReadGetsANotification) {
  Open(2);
  // The toggles are scheduled before the read is issued, because Control() returns with the
  // finished result and this test could not move the lines in the meantime.
  std::vector<platform::Executor::TimerId> timers;
  for (int step = 1; step <= 12; ++step) {
    // Twelve changes, 5 ms apart and the last at 60 ms. Odd steps raise ring and even steps drop
    // it, so each one changes the state and gives the chip something to report, enough for the
    // continuous reader and this read alike.
    timers.push_back(executor().ScheduleAt(
        Now() + step * 5 * kMs,
        [this, step] {
          Chip().SetInputLines(chipsim::InputLines{false, false, false, step % 2 == 1});
        },
        "ring toggle"));
  }
  const platform::IoResult result = Control(IOCTL_VORTCOM_READ_INTERRUPT, {}, 16);
  // The read usually needs fewer changes than were scheduled. The remaining callbacks hold a
  // pointer to this test object, so they are withdrawn before the checks, where a failed assertion
  // could leave the test early.
  for (auto timer : timers) executor().CancelScheduled(timer);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  // A serial-state notification is an 8-byte header followed by the 16-bit state word.
  EXPECT_EQ(result.information, 10u);
  const auto with_ring = chipsim::Chip::Notification(chipsim::kStateRing);
  const auto without_ring = chipsim::Chip::Notification(0);
  // Which toggle ends up completing this read depends on how many the continuous reader takes
  // first, so a notification with ring set and one with it clear are both right.
  const bool ring = result.output == std::vector<uint8_t>(with_ring.begin(), with_ring.end()) ||
                    result.output == std::vector<uint8_t>(without_ring.begin(), without_ring.end());
  EXPECT_TRUE(ring) << testing::PrintToString(result.output);
}

// ---- Chip failures ------------------------------------------------------------------------------------
// A failed chip request is the control's status, with no bytes for a read; the pin controls report
// success whatever the chip answered.
struct FailureRow {
  // Unlike the code table, a row expects just success or failure and not an exact status, so it
  // does not fix how a chip or transfer error is translated.
  const char* name;
  ULONG code;
  std::vector<uint8_t> input;
  size_t output;
  chipsim::Fault fault;
  bool succeeds;
  ULONG_PTR information;
};

void PrintTo(const FailureRow& row, std::ostream* os) {
  *os << row.name;
}

class VendorFailureTest : public VendorTest, public testing::WithParamInterface<FailureRow> {};

TEST_P(VendorFailureTest, ReportsTheChipsAnswer) {
  const FailureRow& row = GetParam();
  Open(3);
  // Added after Open(), so the fault meets the control under test and cannot spoil the requests of
  // the open. Generation 3 serves all controls of the table, which leaves the fault as the reason
  // for a failure.
  Chip().AddFault(row.fault);
  const platform::IoResult result = Control(row.code, row.input, row.output);
  EXPECT_EQ(NT_SUCCESS(result.status), row.succeeds) << std::hex << result.status;
  EXPECT_EQ(result.information, row.information);
}

using chipsim::Fault;
// Information is not always 0 on failure: SetInputSignalConfig reports 2 with a failed status. In
// the EEPROM read rows two bytes are asked for, so Nth(1) and Nth(2) hit the first and the last
// data read, and ShortRead(0) is an answer without a byte, which counts as a failure as well.
// Gp0SetValue is tried with its read-back failing and with its write failing. Gp1GetValue still
// returns one byte when the read-back fails, so a caller cannot learn of the error from it.
INSTANTIATE_TEST_SUITE_P(
    Table, VendorFailureTest,
    testing::Values(
        FailureRow{
            "GetCb1", IOCTL_VORTCOM_GET_CB1, {}, 1, Fault::Control(0xC0, 0x01, 0x8E8E).Stall(), false, 0},
        FailureRow{"GetInputSignalData",
                   IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA,
                   {},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8787).Fail(),
                   false,
                   0},
        FailureRow{"Gp23GetConfig",
                   IOCTL_VORTCOM_GP23_GET_CONFIG,
                   {},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8C8C).Stall(),
                   false,
                   0},
        FailureRow{"GetEncap",
                   IOCTL_VORTCOM_GET_ENCAP,
                   {0x8D, 0x8D},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8D8D).Stall(),
                   false,
                   0},
        FailureRow{"SetInputSignalConfig",
                   IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG,
                   {1, 0},
                   2,
                   Fault::Control(0x40, 0x01, 0x0606).Stall(),
                   false,
                   2},
        FailureRow{
            "SetCb2", IOCTL_VORTCOM_SET_CB2, {1, 0}, 0, Fault::Control(0x40, 0x01, 0x0F0F).Stall(), false, 0},
        FailureRow{"SendCtrlState",
                   IOCTL_VORTCOM_SEND_CTRL_STATE,
                   {1, 0},
                   0,
                   Fault::Control(0x21, 0x22).Stall(),
                   false,
                   0},
        FailureRow{
            "SetFeature", IOCTL_VORTCOM_SET_FEATURE, {1, 0}, 0, Fault::Control(0x21, 0x02).Stall(), false, 0},
        FailureRow{"WriteBulk",
                   IOCTL_VORTCOM_WRITE_BULK,
                   {'x'},
                   0,
                   Fault::Endpoint(chipsim::kBulkOutEndpoint).Fail(),
                   false,
                   0},
        // Any byte's read or write failing fails the whole control, an earlier one too: the bytes
        // that came are not taken for the EEPROM's contents.
        FailureRow{"EepromReadLastByte",
                   IOCTL_VORTCOM_EEPROM_READ,
                   {0x10, 0x00},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8383).Nth(2).Stall(),
                   false,
                   0},
        FailureRow{"EepromReadFirstByte",
                   IOCTL_VORTCOM_EEPROM_READ,
                   {0x10, 0x00},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8383).Nth(1).Stall(),
                   false,
                   0},
        FailureRow{"EepromReadShortAnswer",
                   IOCTL_VORTCOM_EEPROM_READ,
                   {0x10, 0x00},
                   2,
                   Fault::Control(0xC0, 0x01, 0x8383).Nth(1).ShortRead(0),
                   false,
                   0},
        FailureRow{"EepromWriteFirstByte",
                   IOCTL_VORTCOM_EEPROM_WRITE,
                   {0x10, 0xAA, 0xBB},
                   0,
                   Fault::Control(0x40, 0x01, 0x0303).Nth(1).Stall(),
                   false,
                   0},
        FailureRow{"Gp0SetValueWrite",
                   IOCTL_VORTCOM_GP0_SET_VALUE,
                   {1},
                   0,
                   Fault::Control(0x40, 0x01, 0x0001).Stall(),
                   true,
                   0},
        FailureRow{"Gp0SetValueRead",
                   IOCTL_VORTCOM_GP0_SET_VALUE,
                   {1},
                   0,
                   Fault::Control(0xC0, 0x01, 0x0081).Stall(),
                   true,
                   0},
        FailureRow{"Gp1GetValue",
                   IOCTL_VORTCOM_GP1_GET_VALUE,
                   {},
                   1,
                   Fault::Control(0xC0, 0x01, 0x0081).Fail(),
                   true,
                   1}),
    [](const testing::TestParamInfo<FailureRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vortcom_test
