// The standard serial I/O controls as an application sends them: buffer minimums, refused values,
// result sizes, settings read back after they were set and seen on the chip's wire, and settings
// whose chip request fails.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "vortcom/ioctl_fixture.h"

namespace vortcom_test {
namespace {

// ---- One request, one answer ----------------------------------------------------------------------
struct Row {
  // The name becomes part of the generated test's name through the lambda of each instantiation,
  // so it must be unique within its suite and hold only letters, digits and underscores.
  const char* name;
  ULONG code;
  // Bytes sent in as the control's input; an empty vector sends none.
  std::vector<uint8_t> input;
  // Room offered for the answer in bytes, which may be more or less than the record the control
  // returns.
  size_t output;
  NTSTATUS status;
  // Expected count of bytes returned: 0 for each refused control and for those that only set
  // something, the size of the record for a getter.
  ULONG_PTR information;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.name;
}

class IoctlRowTest : public IoctlTest, public testing::WithParamInterface<Row> {};

// Sends one control and compares its status and size with the row. A row that expects a refusal
// must also leave the wire empty, so a check made only after a chip request had gone out would
// fail here.
TEST_P(IoctlRowTest, CompletesWithItsStatusAndSize) {
  const Row& row = GetParam();
  // Work left over from opening the port ends before the wire is cleared. Otherwise a late request
  // of the open would be counted against a refused control.
  Run();
  Wire().Clear();
  const platform::IoResult result = Control(row.code, row.input, row.output);
  EXPECT_EQ(result.status, row.status);
  EXPECT_EQ(result.information, row.information);
  if (!NT_SUCCESS(row.status)) {
    // Gives a request that was queued, and not sent at once, time to reach the wire before the
    // wire is declared empty.
    Run();
    EXPECT_TRUE(Wire().ControlRequests().empty()) << "a refused control sends nothing to the chip";
  }
}

// Fills the three read members in their order in the structure; both write members are 0.
// Timeouts(MAXULONG, MAXULONG, 0) is accepted, while MAXULONG in all three is refused.
SERIAL_TIMEOUTS Timeouts(ULONG interval, ULONG multiplier, ULONG constant) {
  return {interval, multiplier, constant, 0, 0};
}
// The arguments come in the usual spoken order, but the structure starts with the stop bits:
// Line(7, EVEN_PARITY, STOP_BITS_2) gives {STOP_BITS_2, EVEN_PARITY, 7}. Passing the arguments in
// structure order would compile and describe another framing.
SERIAL_LINE_CONTROL Line(UCHAR word_length, UCHAR parity, UCHAR stop_bits) {
  return {stop_bits, parity, word_length};
}
// The limits are signed, which lets the rows pass -1 to show that a negative limit is refused.
SERIAL_HANDFLOW Handflow(ULONG control, ULONG flow, LONG xon_limit = 0, LONG xoff_limit = 0) {
  return {control, flow, xon_limit, xoff_limit};
}
// The first member, the timeout, is 0, so only the counter decides whether the control is
// accepted: 10 and 1 are valid counts, 0 and -5 are refused.
SERIAL_XOFF_COUNTER XoffCounter(LONG counter) {
  return {0, counter, 0x13};
}

// Takes its bytes by value, so the caller's record stays whole: Short(Ulong(9600)) is the first 3
// of 4 bytes. The input must not be empty, since pop_back on an empty vector is undefined; the
// one-byte ImmediateChar row therefore passes {} itself.
std::vector<uint8_t> Short(std::vector<uint8_t> bytes) {
  bytes.pop_back();
  return bytes;
}

// Each control with a minimum, one byte short of it.
INSTANTIATE_TEST_SUITE_P(
    BufferTooSmall, IoctlRowTest,
    testing::Values(
        Row{"SetBaudRate", IOCTL_SERIAL_SET_BAUD_RATE, Short(Ulong(9600)), 0, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetQueueSize", IOCTL_SERIAL_SET_QUEUE_SIZE, Short(Raw(SERIAL_QUEUE_SIZE{1 << 20, 0})), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetLineControl", IOCTL_SERIAL_SET_LINE_CONTROL, Short(Raw(Line(8, NO_PARITY, STOP_BIT_1))), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetTimeouts", IOCTL_SERIAL_SET_TIMEOUTS, Short(Raw(Timeouts(1, 2, 3))), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, {}, 19, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetWaitMask", IOCTL_SERIAL_SET_WAIT_MASK, Short(Ulong(SERIAL_EV_RXCHAR)), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"WaitOnMask", IOCTL_SERIAL_WAIT_ON_MASK, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"Purge", IOCTL_SERIAL_PURGE, Short(Ulong(SERIAL_PURGE_RXCLEAR)), 0, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetBaudRate", IOCTL_SERIAL_GET_BAUD_RATE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetLineControl", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 2, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetChars", IOCTL_SERIAL_GET_CHARS, {}, 5, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetChars", IOCTL_SERIAL_SET_CHARS, Short(Raw(SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13})), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetHandflow", IOCTL_SERIAL_GET_HANDFLOW, {}, 15, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetHandflow", IOCTL_SERIAL_SET_HANDFLOW,
            Short(Raw(Handflow(SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL))), 0, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, {}, 19, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"XoffCounter", IOCTL_SERIAL_XOFF_COUNTER, Short(Raw(XoffCounter(10))), 0, STATUS_BUFFER_TOO_SMALL,
            0},
        Row{"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, {}, 63, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetDtrRts", IOCTL_SERIAL_GET_DTRRTS, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"LsrMstInsert", IOCTL_SERIAL_LSRMST_INSERT, {}, 0, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetStats", IOCTL_SERIAL_GET_STATS, {}, 23, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"GetModemControl", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 3, STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetModemControl", IOCTL_SERIAL_SET_MODEM_CONTROL, Short(Ulong(SERIAL_IOC_MCR_DTR)), 0,
            STATUS_BUFFER_TOO_SMALL, 0},
        Row{"SetFifoControl", IOCTL_SERIAL_SET_FIFO_CONTROL, Short(Ulong(SERIAL_IOC_FCR_FIFO_ENABLE)), 0,
            STATUS_BUFFER_TOO_SMALL, 0}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Values refused whatever the port's settings.
INSTANTIATE_TEST_SUITE_P(
    Refused, IoctlRowTest,
    testing::Values(
        Row{"TimeoutsAllReadsMax", IOCTL_SERIAL_SET_TIMEOUTS, Raw(Timeouts(MAXULONG, MAXULONG, MAXULONG)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"FourDataBits", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(4, NO_PARITY, STOP_BIT_1)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"NineDataBits", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(9, NO_PARITY, STOP_BIT_1)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"ParityFive", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(8, 5, STOP_BIT_1)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"StopBitsThree", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(8, NO_PARITY, 3)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"FiveDataTwoStop", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(5, NO_PARITY, STOP_BITS_2)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"EightDataOneAndHalfStop", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(8, NO_PARITY, STOP_BITS_1_5)),
            0, STATUS_INVALID_PARAMETER, 0},
        Row{"SixDataOneAndHalfStop", IOCTL_SERIAL_SET_LINE_CONTROL, Raw(Line(6, EVEN_PARITY, STOP_BITS_1_5)),
            0, STATUS_INVALID_PARAMETER, 0},
        Row{"HandshakeBit04", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(SERIAL_DTR_CONTROL | 0x04, 0)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"HandshakeBit30", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(0x40000000, 0)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"FlowBit20", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(0, SERIAL_RTS_CONTROL | 0x20)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"DtrMode3", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(SERIAL_DTR_MASK, 0)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"NegativeXonLimit", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(0, 0, -1, 0)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"NegativeXoffLimit", IOCTL_SERIAL_SET_HANDFLOW, Raw(Handflow(0, 0, 0, -1)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"WaitMask2000", IOCTL_SERIAL_SET_WAIT_MASK, Ulong(0x2000), 0, STATUS_INVALID_PARAMETER, 0},
        Row{"WaitMaskHighBit", IOCTL_SERIAL_SET_WAIT_MASK, Ulong(0x80000001), 0, STATUS_INVALID_PARAMETER, 0},
        Row{"PurgeNothing", IOCTL_SERIAL_PURGE, Ulong(0), 0, STATUS_INVALID_PARAMETER, 0},
        Row{"Purge10", IOCTL_SERIAL_PURGE, Ulong(0x10), 0, STATUS_INVALID_PARAMETER, 0},
        Row{"PurgeAllAndMore", IOCTL_SERIAL_PURGE, Ulong(0x8000000F), 0, STATUS_INVALID_PARAMETER, 0},
        Row{"XoffCounterZero", IOCTL_SERIAL_XOFF_COUNTER, Raw(XoffCounter(0)), 0, STATUS_INVALID_PARAMETER,
            0},
        Row{"XoffCounterNegative", IOCTL_SERIAL_XOFF_COUNTER, Raw(XoffCounter(-5)), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"EscapeIsXoffChar", IOCTL_SERIAL_LSRMST_INSERT, {0x13}, 0, STATUS_INVALID_PARAMETER, 0},
        Row{"EscapeIsXonChar", IOCTL_SERIAL_LSRMST_INSERT, {0x11}, 0, STATUS_INVALID_PARAMETER, 0},
        Row{"GetCommConfig", IOCTL_SERIAL_GET_COMMCONFIG, {}, 64, STATUS_INVALID_PARAMETER, 0},
        Row{"SetCommConfig", IOCTL_SERIAL_SET_COMMCONFIG, std::vector<uint8_t>(64), 0,
            STATUS_INVALID_PARAMETER, 0},
        Row{"UnknownSerialFunction", SERIAL_IOCTL(40), {}, 4, STATUS_INVALID_PARAMETER, 0},
        Row{"OtherDeviceType",
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x7FF, METHOD_BUFFERED, FILE_ANY_ACCESS),
            {},
            4,
            STATUS_INVALID_PARAMETER,
            0},
        Row{"VendorGapCode",
            CTL_CODE(FILE_DEVICE_UNKNOWN, 0x82A, METHOD_BUFFERED, FILE_ANY_ACCESS),
            {},
            4,
            STATUS_INVALID_PARAMETER,
            0}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Accepted controls that complete at once, with the size of what they return: exactly the record,
// also when the caller offers more room.
INSTANTIATE_TEST_SUITE_P(
    Accepted, IoctlRowTest,
    testing::Values(Row{"GetTimeouts", IOCTL_SERIAL_GET_TIMEOUTS, {}, 32, STATUS_SUCCESS, 20},
                    Row{"GetWaitMask", IOCTL_SERIAL_GET_WAIT_MASK, {}, 4, STATUS_SUCCESS, 4},
                    Row{"GetBaudRate", IOCTL_SERIAL_GET_BAUD_RATE, {}, 8, STATUS_SUCCESS, 4},
                    Row{"GetLineControl", IOCTL_SERIAL_GET_LINE_CONTROL, {}, 8, STATUS_SUCCESS, 3},
                    Row{"GetChars", IOCTL_SERIAL_GET_CHARS, {}, 6, STATUS_SUCCESS, 6},
                    Row{"GetHandflow", IOCTL_SERIAL_GET_HANDFLOW, {}, 16, STATUS_SUCCESS, 16},
                    Row{"GetModemStatus", IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4, STATUS_SUCCESS, 4},
                    Row{"GetCommStatus", IOCTL_SERIAL_GET_COMMSTATUS, {}, 24, STATUS_SUCCESS, 20},
                    Row{"GetProperties", IOCTL_SERIAL_GET_PROPERTIES, {}, 100, STATUS_SUCCESS, 64},
                    Row{"GetDtrRts", IOCTL_SERIAL_GET_DTRRTS, {}, 4, STATUS_SUCCESS, 4},
                    Row{"ConfigSize", IOCTL_SERIAL_CONFIG_SIZE, {}, 4, STATUS_SUCCESS, 4},
                    Row{"GetStats", IOCTL_SERIAL_GET_STATS, {}, 24, STATUS_SUCCESS, 24},
                    Row{"GetModemControl", IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4, STATUS_SUCCESS, 4},
                    Row{"TimeoutsTwoReadsMax", IOCTL_SERIAL_SET_TIMEOUTS,
                        Raw(Timeouts(MAXULONG, MAXULONG, 0)), 0, STATUS_SUCCESS, 0},
                    Row{"BaudRateZero", IOCTL_SERIAL_SET_BAUD_RATE, Ulong(0), 0, STATUS_SUCCESS, 0},
                    Row{"FiveDataOneAndHalfStop", IOCTL_SERIAL_SET_LINE_CONTROL,
                        Raw(Line(5, NO_PARITY, STOP_BITS_1_5)), 0, STATUS_SUCCESS, 0},
                    Row{"QueueSizeNotLarger", IOCTL_SERIAL_SET_QUEUE_SIZE, Raw(SERIAL_QUEUE_SIZE{0, 1 << 20}),
                        0, STATUS_SUCCESS, 0},
                    Row{"EscapeOff", IOCTL_SERIAL_LSRMST_INSERT, {0x00}, 0, STATUS_SUCCESS, 0},
                    Row{"ResetDevice", IOCTL_SERIAL_RESET_DEVICE, {}, 0, STATUS_SUCCESS, 0},
                    Row{"SetFifoControl", IOCTL_SERIAL_SET_FIFO_CONTROL, Ulong(SERIAL_IOC_FCR_FIFO_ENABLE), 0,
                        STATUS_SUCCESS, 0},
                    Row{"ClearStats", IOCTL_SERIAL_CLEAR_STATS, {}, 0, STATUS_SUCCESS, 0}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// The immediate character and the XOFF counter pass their checks and are served by the transmit
// path: on the loopback plug the character goes out and its request ends with success; the XOFF
// counter's character comes back on the loopback and is the one received byte it counts.
INSTANTIATE_TEST_SUITE_P(
    ServedByTheTransmitPath, IoctlRowTest,
    testing::Values(Row{"ImmediateChar", IOCTL_SERIAL_IMMEDIATE_CHAR, {'A'}, 0, STATUS_SUCCESS, 0},
                    Row{"XoffCounter", IOCTL_SERIAL_XOFF_COUNTER, Raw(XoffCounter(1)), 0, STATUS_SUCCESS, 0}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// ---- Settings read back and seen on the wire ------------------------------------------------------
TEST_F(IoctlTest, BaudRateGoesOutInTheLineCodingAndReadsBackAsTheRateChosen) {
  // Line codings sent while the port was opened must not count, because exactly one is expected
  // below.
  Wire().Clear();
  ASSERT_EQ(port_.SetBaudRate(115200), STATUS_SUCCESS);
  const auto codings = Wire().Find(kClassOut, kSetLineCoding);
  ASSERT_EQ(codings.size(), 1u);
  // Read from the simulated chip and not from the driver, so this shows that the rate arrived,
  // while GetBaudRate shows what the driver remembers.
  EXPECT_EQ(Chip().line_settings().rate, 115200u);
  ULONG baud = 0;
  ASSERT_EQ(port_.GetBaudRate(&baud), STATUS_SUCCESS);
  EXPECT_EQ(baud, 115200u);

  // A rate between two of the table's reads back as the one sent.
  ASSERT_EQ(port_.SetBaudRate(100000), STATUS_SUCCESS);
  ASSERT_EQ(port_.GetBaudRate(&baud), STATUS_SUCCESS);
  // 100000 itself is not kept: the driver settles on 115200 and reports that.
  EXPECT_EQ(baud, 115200u);

  // Rate 0 changes nothing and sends nothing.
  Wire().Clear();
  ASSERT_EQ(port_.SetBaudRate(0), STATUS_SUCCESS);
  ASSERT_EQ(port_.GetBaudRate(&baud), STATUS_SUCCESS);
  EXPECT_EQ(baud, 115200u);
  // No Run is needed before this check: the first set in this test already had its request on the
  // wire when the call returned, so a request for rate 0 would show here too.
  EXPECT_TRUE(Wire().ControlRequests().empty());
}

struct LineCase {
  const char* name;
  // The framing to set. Its Parity must be 0 to 4, because the test also uses it as an index into
  // kWmiParity.
  SERIAL_LINE_CONTROL line;
  std::array<uint8_t, 3> coding;  // stop-bit code, parity code, data bits
  // Kept apart from the framing that is set so that a case can expect another answer; in the
  // present cases the two are equal.
  SERIAL_LINE_CONTROL read_back;
};

class LineControlTest : public IoctlTest, public testing::WithParamInterface<LineCase> {};

// Follows one framing to each place it must reach: the line coding on the wire, the chip's decoded
// settings, the answer of GetLineControl and the driver's management copy. An error in a single
// translation shows up at its own check.
TEST_P(LineControlTest, GoesOutInTheLineCodingAndReadsBack) {
  const LineCase& c = GetParam();
  Wire().Clear();
  ASSERT_EQ(port_.SetLineControl(c.line), STATUS_SUCCESS);
  ASSERT_EQ(Wire().Find(kClassOut, kSetLineCoding).size(), 1u);
  // A line coding is 7 bytes: the rate in bytes 0 to 3, then stop bits, parity and data bits. For
  // 7E2 bytes 4 to 6 are 2, 2, 7. The rate is left out of the comparison because this control does
  // not set it.
  const std::array<uint8_t, 7> coding = Chip().LineCoding();
  EXPECT_EQ((std::array<uint8_t, 3>{coding[4], coding[5], coding[6]}), c.coding);
  EXPECT_EQ(Chip().line_settings().data_bits, c.line.WordLength);
  // 0xEE is no valid value of any of the three members, so one that the driver left unwritten
  // would fail the comparisons below. Zeros would not do, as they equal no parity and one stop
  // bit.
  SERIAL_LINE_CONTROL back{0xEE, 0xEE, 0xEE};
  ASSERT_EQ(port_.GetLineControl(&back), STATUS_SUCCESS);
  EXPECT_EQ(back.WordLength, c.read_back.WordLength);
  EXPECT_EQ(back.Parity, c.read_back.Parity);
  EXPECT_EQ(back.StopBits, c.read_back.StopBits);
  // The management copy names parity in its own order (mark 4, space 3).
  static constexpr ULONG kWmiParity[] = {SERIAL_WMI_PARITY_NONE, SERIAL_WMI_PARITY_ODD,
                                         SERIAL_WMI_PARITY_EVEN, SERIAL_WMI_PARITY_MARK,
                                         SERIAL_WMI_PARITY_SPACE};
  EXPECT_EQ(Ext()->WmiCommData.BitsPerByte, c.line.WordLength);
  // The table is indexed by the value that was set: MARK_PARITY is 3 and selects
  // SERIAL_WMI_PARITY_MARK, which is 4. Comparing the numbers directly would fail for mark and
  // space only.
  EXPECT_EQ(Ext()->WmiCommData.Parity, kWmiParity[c.line.Parity]);
  // Stop bits need no table, because both sets of constants number 1, 1.5 and 2 stop bits as 0, 1
  // and 2.
  EXPECT_EQ(Ext()->WmiCommData.StopBits, c.line.StopBits);
}

// Between them the cases cover word lengths 5 to 8, all five parities and all three stop-bit
// values. A new case needs a name of its own, since the name goes into the test's name.
INSTANTIATE_TEST_SUITE_P(
    Framings, LineControlTest,
    testing::Values(
        LineCase{"8N1", Line(8, NO_PARITY, STOP_BIT_1), {0, 0, 8}, Line(8, NO_PARITY, STOP_BIT_1)},
        LineCase{"7E2", Line(7, EVEN_PARITY, STOP_BITS_2), {2, 2, 7}, Line(7, EVEN_PARITY, STOP_BITS_2)},
        LineCase{"6O1", Line(6, ODD_PARITY, STOP_BIT_1), {0, 1, 6}, Line(6, ODD_PARITY, STOP_BIT_1)},
        LineCase{"8M2", Line(8, MARK_PARITY, STOP_BITS_2), {2, 3, 8}, Line(8, MARK_PARITY, STOP_BITS_2)},
        LineCase{"7S1", Line(7, SPACE_PARITY, STOP_BIT_1), {0, 4, 7}, Line(7, SPACE_PARITY, STOP_BIT_1)},
        // One and a half stop bits exist with five data bits only, and read back as such.
        LineCase{"5N1_5", Line(5, NO_PARITY, STOP_BITS_1_5), {1, 0, 5}, Line(5, NO_PARITY, STOP_BITS_1_5)}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST_F(IoctlTest, ARefusedLineControlChangesNothing) {
  // The starting framing differs from the refused one in word length, parity and stop bits, so a
  // change to any single member would be noticed.
  ASSERT_EQ(port_.SetLineControl(Line(8, ODD_PARITY, STOP_BIT_1)), STATUS_SUCCESS);
  Wire().Clear();
  // Word length and parity are valid, the stop bits are not.
  EXPECT_EQ(port_.SetLineControl(Line(5, EVEN_PARITY, STOP_BITS_2)), STATUS_INVALID_PARAMETER);
  SERIAL_LINE_CONTROL back{};
  ASSERT_EQ(port_.GetLineControl(&back), STATUS_SUCCESS);
  EXPECT_EQ(back.WordLength, 8);
  EXPECT_EQ(back.Parity, ODD_PARITY);
  EXPECT_EQ(back.StopBits, STOP_BIT_1);
  EXPECT_TRUE(Wire().ControlRequests().empty());
  // The chip is asked as well, so the refusal is checked on the driver's answer, on the wire and
  // on the device.
  EXPECT_EQ(Chip().line_settings().data_bits, 8);
  // Nor the management copy of the settings (the communication block), which the valid word
  // length and parity would otherwise have reached already.
  EXPECT_EQ(Ext()->WmiCommData.BitsPerByte, 8u);
  EXPECT_EQ(Ext()->WmiCommData.Parity, (ULONG)SERIAL_WMI_PARITY_ODD);
  EXPECT_EQ(Ext()->WmiCommData.StopBits, (ULONG)SERIAL_WMI_STOP_1);
}

TEST_F(IoctlTest, TimeoutsReadBackAsSet) {
  // Five different values, so two members swapped on the way in or out would not compare equal.
  const SERIAL_TIMEOUTS set = {10, 20, 30, 40, 50};
  ASSERT_EQ(port_.SetTimeouts(set), STATUS_SUCCESS);
  SERIAL_TIMEOUTS back{};
  ASSERT_EQ(port_.GetTimeouts(&back), STATUS_SUCCESS);
  // Comparing raw memory is sound here because the structure is five ULONGs with no padding
  // between them.
  EXPECT_EQ(memcmp(&back, &set, sizeof(set)), 0);
  // A refused set leaves them.
  EXPECT_EQ(port_.SetTimeouts(Timeouts(MAXULONG, MAXULONG, MAXULONG)), STATUS_INVALID_PARAMETER);
  // Asks again after the refusal: 10, 20, 30, 40 and 50 must still be there, so the check has to
  // come before any member is stored.
  ASSERT_EQ(port_.GetTimeouts(&back), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&back, &set, sizeof(set)), 0);
}

class CharsTest : public IoctlTest, public testing::WithParamInterface<int> {
 protected:
  // Replaces the fixture's own set-up, because the chip's generation has to be in the options
  // before the port is booted and opened.
  void SetUp() override {
    BootOptions options;
    options.chip.generation = GetParam();
    OpenPort(options);
  }
};

// From generation 2 on the chip learns the XON and XOFF characters (register 5: XON in the low byte,
// XOFF in the high byte); older chips do not have them.
TEST_P(CharsTest, ReadBackAsSetAndReachTheChipFromGenerationTwo) {
  // Register writes caused by the open finish first and are then cleared away, so the one write
  // expected below can only come from SetChars.
  Run();
  Wire().Clear();
  // All six characters differ. The last two are XON (0x21) and XOFF (0x23), the only ones that go
  // to the chip.
  const SERIAL_CHARS set = {0x1A, 0x3F, 0x05, 0x0D, 0x21, 0x23};
  ASSERT_EQ(port_.SetChars(set), STATUS_SUCCESS);
  SERIAL_CHARS back{};
  ASSERT_EQ(port_.GetChars(&back), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&back, &set, sizeof(set)), 0);
  EXPECT_EQ(Ext()->WmiCommData.XonCharacter, 0x21u);
  EXPECT_EQ(Ext()->WmiCommData.XoffCharacter, 0x23u);
  // SetChars may return before the register write has been sent, so the queue is run before the
  // wire is searched. For generation 1 this also gives an unwanted write the chance to appear.
  Run();
  const auto writes = Wire().Find(0x40, 0x01, 0x0505);
  if (GetParam() >= 2) {
    ASSERT_EQ(writes.size(), 1u);
    // XOFF 0x23 in the high byte and XON 0x21 in the low byte make 0x2321; with the bytes swapped
    // it would be 0x2123.
    EXPECT_EQ(writes[0].setup.wIndex, 0x2321);
    EXPECT_EQ(Chip().RegisterValue(5), std::optional<uint16_t>(0x2321));
  } else {
    // The set has still succeeded and read back above, so on generation 1 the characters are held
    // by the driver alone.
    EXPECT_TRUE(writes.empty());
  }
}

// Generation 1 takes the branch without a write; 2 is the first with the register, and 3 shows
// that later chips keep it.
INSTANTIATE_TEST_SUITE_P(Generations, CharsTest, testing::Values(1, 2, 3));

// An escape equal to the current XON or XOFF character is refused in the rows EscapeIsXonChar and
// EscapeIsXoffChar. This test takes the opposite order: the escape is on first, and the clashing
// settings come after it.
TEST_F(IoctlTest, TheStatusEscapeCannotBeAFlowCharacterNorTheOtherWayRound) {
  SERIAL_CHARS chars{};
  ASSERT_EQ(port_.GetChars(&chars), STATUS_SUCCESS);
  ASSERT_EQ(Control(IOCTL_SERIAL_LSRMST_INSERT, {0x7E}).status, STATUS_SUCCESS);

  // A copy of the characters in force with one member changed, so the refusal can only be due to
  // that member.
  SERIAL_CHARS clash = chars;
  clash.XonChar = 0x7E;
  EXPECT_EQ(port_.SetChars(clash), STATUS_INVALID_PARAMETER);
  // Starts again from the valid characters. With XonChar still at 0x7E the next call would be
  // refused for XON, and the XOFF check would go untested.
  clash = chars;
  clash.XoffChar = 0x7E;
  EXPECT_EQ(port_.SetChars(clash), STATUS_INVALID_PARAMETER);
  // The refusal left ControlLock free and the characters as they were.
  SERIAL_CHARS back{};
  ASSERT_EQ(port_.GetChars(&back), STATUS_SUCCESS);
  EXPECT_EQ(memcmp(&back, &chars, sizeof(chars)), 0);
  // Error-character replacement would be mistaken for status too.
  SERIAL_HANDFLOW handflow{};
  // The current settings are read and one flag is added, so no other member can be the cause of
  // the refusal.
  ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
  handflow.FlowReplace |= SERIAL_ERROR_CHAR;
  EXPECT_EQ(port_.SetHandFlow(handflow), STATUS_INVALID_PARAMETER);

  // With insertion off the same characters are taken.
  ASSERT_EQ(Control(IOCTL_SERIAL_LSRMST_INSERT, {0x00}).status, STATUS_SUCCESS);
  clash = chars;
  clash.XonChar = 0x7E;
  // The same XON character was refused above, which ties the refusal to insertion being on and not
  // to the value 0x7E.
  EXPECT_EQ(port_.SetChars(clash), STATUS_SUCCESS);
}

// The upper bound depends on the port's buffer, unlike the negative limits refused in the rows
// above. It is inclusive: with a buffer of 4096 bytes, 4096 would be accepted and 4097 refused.
TEST_F(IoctlTest, HandflowLimitsMayReachTheReceiveBufferSizeButNotPassIt) {
  SERIAL_COMMPROP properties{};
  ASSERT_EQ(port_.GetProperties(&properties), STATUS_SUCCESS);
  // The size is taken from the port, so the test stays right if the default buffer changes. The
  // cast matches the signed type of the limits.
  const LONG size = (LONG)properties.CurrentRxQueue;
  SERIAL_HANDFLOW handflow{};
  ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);

  SERIAL_HANDFLOW limits = handflow;
  limits.XonLimit = size + 1;
  EXPECT_EQ(port_.SetHandFlow(limits), STATUS_INVALID_PARAMETER);
  // Restores the valid XON limit, so that the second refusal comes from the XOFF limit alone.
  limits = handflow;
  limits.XoffLimit = size + 1;
  EXPECT_EQ(port_.SetHandFlow(limits), STATUS_INVALID_PARAMETER);
  // Both limits are assigned because XoffLimit still holds size + 1 from the refused call.
  limits.XonLimit = size;
  limits.XoffLimit = size;
  EXPECT_EQ(port_.SetHandFlow(limits), STATUS_SUCCESS);
}

TEST_F(IoctlTest, PropertiesDescribeThePort) {
  SERIAL_COMMPROP p{};
  ASSERT_EQ(port_.GetProperties(&p), STATUS_SUCCESS);
  // The same 64 bytes that the GetProperties rows use: 63 bytes of room are refused, and 100 bytes
  // still return 64.
  EXPECT_EQ(p.PacketLength, 64);
  EXPECT_EQ(p.PacketVersion, 2);
  EXPECT_EQ(p.ServiceMask, SERIAL_SP_SERIALCOMM);
  EXPECT_EQ(p.Reserved1, 0u);
  EXPECT_EQ(p.MaxTxQueue, 0u);
  EXPECT_EQ(p.MaxRxQueue, 0u);
  EXPECT_EQ(p.MaxBaud, SERIAL_BAUD_USER);
  EXPECT_EQ(p.ProvSubType, SERIAL_SP_RS232);
  EXPECT_EQ(p.ProvCapabilities, 0xFFu);
  EXPECT_EQ(p.SettableParams, 0x7Fu);
  // Bits 0 to 18 are the fixed rates, and bit 28 is SERIAL_BAUD_USER, which says that other rates
  // may be asked for as well.
  EXPECT_EQ(p.SettableBaud, 0x1007FFFFu);
  // Four bits for 5, 6, 7 and 8 data bits, in step with the rows that refuse 4 and 9.
  EXPECT_EQ(p.SettableData, 0x000F);
  // Two masks in one value: 0x07 in the low byte stands for 1, 1.5 and 2 stop bits, 0x1F in the
  // high byte for the five parities.
  EXPECT_EQ(p.SettableStopParity, 0x1F07);
  EXPECT_EQ(p.CurrentTxQueue, 0u);
  EXPECT_EQ(p.ProvSpec1, 0u);
  EXPECT_EQ(p.ProvSpec2, 0u);
  EXPECT_EQ(p.ProvChar[0], 0);
}

TEST_F(IoctlTest, ConfigSizeWritesZero) {
  // The system buffer carries the input in; the answer must overwrite it.
  const platform::IoResult result = Control(IOCTL_SERIAL_CONFIG_SIZE, Ulong(0xA5A5A5A5), 4);
  ASSERT_EQ(result.status, STATUS_SUCCESS);
  // Comparing whole vectors checks the length too: the answer must be exactly four zero bytes.
  EXPECT_EQ(result.output, Ulong(0));
}

// ---- Output lines ---------------------------------------------------------------------------------
TEST_F(IoctlTest, DtrAndRtsEachSendOneLineStateAndReadBack) {
  // Both lines are put low first, so the steps below start from a known state whatever the open
  // left behind.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  Wire().Clear();

  struct Step {
    host::Escape escape;
    // The value of the line-state request: bit 0 is DTR and bit 1 is RTS.
    uint16_t sent;
    ULONG dtr_rts;
  };
  // The steps build on each other and must stay in this order: DTR on gives 0x01, RTS on adds 2
  // for 0x03, DTR off leaves 0x02, and RTS off leaves 0x00. Each value shows that moving one line
  // carries the other along unchanged.
  const Step steps[] = {{host::Escape::kSetDtr, 0x01, SERIAL_DTR_STATE},
                        {host::Escape::kSetRts, 0x03, SERIAL_DTR_STATE | SERIAL_RTS_STATE},
                        {host::Escape::kClrDtr, 0x02, SERIAL_RTS_STATE},
                        {host::Escape::kClrRts, 0x00, 0}};
  for (const Step& step : steps) {
    // Cleared in each pass, so the comparison with a one-element vector proves that the step sent
    // a single line state.
    Wire().Clear();
    ASSERT_EQ(port_.EscapeFunction(step.escape), STATUS_SUCCESS);
    EXPECT_EQ(LineStatesSent(), std::vector<uint16_t>{step.sent});
    EXPECT_EQ(DtrRts(), step.dtr_rts);
    // The same number serves for both getters, because DTR and RTS have the values 1 and 2 in the
    // modem control image as well.
    EXPECT_EQ(ModemControl(), step.dtr_rts);
    EXPECT_EQ(Chip().output_lines(), (chipsim::OutputLines{(step.dtr_rts & SERIAL_DTR_STATE) != 0,
                                                           (step.dtr_rts & SERIAL_RTS_STATE) != 0}));
  }
}

TEST_F(IoctlTest, ModemControlMovesBothLinesAndKeepsTheOtherBits) {
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  Wire().Clear();
  ASSERT_EQ(port_.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, SERIAL_IOC_MCR_DTR), STATUS_SUCCESS);
  // One control sends two line-state requests, and both carry the complete image, so the same
  // value appears twice.
  EXPECT_EQ(LineStatesSent(), (std::vector<uint16_t>{0x01, 0x01}));
  EXPECT_EQ(ModemControl(), SERIAL_IOC_MCR_DTR);
  EXPECT_EQ(Chip().output_lines(), (chipsim::OutputLines{true, false}));

  // Bits beyond DTR and RTS are kept and sent along; only the image's low byte counts.
  Wire().Clear();
  // 0x100 + 0x10 + 0x02 is 0x112. The low byte 0x12 is what is sent and read back; the 0x100 is
  // dropped without an error.
  const ULONG image = 0x100 | SERIAL_IOC_MCR_LOOP | SERIAL_IOC_MCR_RTS;
  ASSERT_EQ(port_.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, image), STATUS_SUCCESS);
  EXPECT_EQ(LineStatesSent(), (std::vector<uint16_t>{0x12, 0x12}));
  EXPECT_EQ(ModemControl(), 0x12u);
  // GetDtrRts reports the two lines only, so the loop bit seen in the modem control image is
  // absent here.
  EXPECT_EQ(DtrRts(), SERIAL_RTS_STATE);
  // DTR was high from the first image and is missing in the second, so it falls: the control
  // replaces both lines and does not add to them.
  EXPECT_EQ(Chip().output_lines(), (chipsim::OutputLines{false, true}));
}

// ---- Settings whose chip request fails ------------------------------------------------------------
// The control still succeeds and the setting is kept as if the chip had taken it, except the
// output lines: they read back as the chip has them.
struct FailureCase {
  const char* name;
  // Describes the request the chip will refuse and how many times; the test also uses it to
  // recognise the refused requests on the wire.
  chipsim::Fault fault;
  // Sends the control and checks what is kept. These functions are not members of the fixture, so
  // the test hands them itself and its port.
  std::function<void(IoctlTest&, host::SerialPort&)> act_and_check;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

class IoctlFailureTest : public IoctlTest, public testing::WithParamInterface<FailureCase> {};

// Arms the fault, lets the case act and check, then counts the refused requests. The count matters
// because a fault that never struck would let a case pass without any failure having happened.
TEST_P(IoctlFailureTest, IsNotReported) {
  // The lines are lowered before the fault is added. Afterwards, these two line-state requests
  // would use up the fault meant for the case.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrDtr), STATUS_SUCCESS);
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  Run();
  const chipsim::Fault& fault = GetParam().fault;
  Chip().AddFault(fault);
  GetParam().act_and_check(*this, port_);
  Run();
  size_t refused = 0;
  for (const chipsim::WireEntry& e : Wire().ControlRequests()) {
    // A fault without a request value matches any value, so wValue is compared only when the fault
    // names one. Requests that succeeded are skipped, which is why the wire need not be cleared
    // first.
    if (e.setup.bmRequestType == fault.bm_request_type && e.setup.bRequest == fault.b_request &&
        (!fault.w_value || e.setup.wValue == *fault.w_value) && !e.Succeeded()) {
      ++refused;
    }
  }
  EXPECT_EQ(refused, (size_t)fault.times) << "the chip refused the request the control sent";
}

std::vector<FailureCase> FailureCases() {
  using chipsim::Fault;
  const Fault line_coding = Fault::Control(kClassOut, kSetLineCoding).Stall();
  // Refuses a single request as it stands; the case that needs both requests refused raises the
  // count on a copy.
  const Fault line_state = Fault::Control(kClassOut, kSetControlLineState).Stall();
  return {
      {"BaudRate", line_coding,
       [](IoctlTest&, host::SerialPort& port) {
         EXPECT_EQ(port.SetBaudRate(57600), STATUS_SUCCESS);
         ULONG baud = 0;
         ASSERT_EQ(port.GetBaudRate(&baud), STATUS_SUCCESS);
         EXPECT_EQ(baud, 57600u);
       }},
      {"LineControl", line_coding,
       [](IoctlTest&, host::SerialPort& port) {
         // All three members are checked below, so a roll-back of only part of the framing after
         // the refusal would be seen.
         EXPECT_EQ(port.SetLineControl(Line(6, MARK_PARITY, STOP_BITS_2)), STATUS_SUCCESS);
         SERIAL_LINE_CONTROL back{};
         ASSERT_EQ(port.GetLineControl(&back), STATUS_SUCCESS);
         EXPECT_EQ(back.WordLength, 6);
         EXPECT_EQ(back.Parity, MARK_PARITY);
         EXPECT_EQ(back.StopBits, STOP_BITS_2);
       }},
      {"XonXoffCharacters", Fault::Control(0x40, 0x01, 0x0505).Stall(),
       [](IoctlTest& test, host::SerialPort& port) {
         const SERIAL_CHARS set = {0, 0, 0, 0, 0x31, 0x32};
         EXPECT_EQ(port.SetChars(set), STATUS_SUCCESS);
         // Lets the register write go out and be refused before the characters are read, so the
         // answer shows what is kept after the failure.
         test.Run();
         SERIAL_CHARS back{};
         ASSERT_EQ(port.GetChars(&back), STATUS_SUCCESS);
         EXPECT_EQ(memcmp(&back, &set, sizeof(set)), 0);
       }},
      {"BreakOn", Fault::Control(kClassOut, kSendBreak).Stall(),
       [](IoctlTest& test, host::SerialPort& port) {
         EXPECT_EQ(port.EscapeFunction(host::Escape::kSetBreak), STATUS_SUCCESS);
         SERIAL_STATUS status{};
         ASSERT_EQ(port.GetCommStatus(&status), STATUS_SUCCESS);
         EXPECT_EQ(status.HoldReasons, SERIAL_TX_WAITING_ON_BREAK) << "the break is held as if it were on";
         // The driver and the chip disagree on purpose here: transmission is held for a break that
         // the chip never started.
         EXPECT_FALSE(test.Chip().break_on());
       }},
      // Hardware CTS flow goes to configuration register 0.
      {"Handflow", Fault::Control(0x40, 0x01, 0x0000).Stall(),
       [](IoctlTest&, host::SerialPort& port) {
         SERIAL_HANDFLOW set{};
         ASSERT_EQ(port.GetHandFlow(&set), STATUS_SUCCESS);
         // Adds CTS flow to the settings in force, so the other members stay valid and the one
         // configuration write is the request that fails.
         set.ControlHandShake |= SERIAL_CTS_HANDSHAKE;
         EXPECT_EQ(port.SetHandFlow(set), STATUS_SUCCESS);
         SERIAL_HANDFLOW back{};
         ASSERT_EQ(port.GetHandFlow(&back), STATUS_SUCCESS);
         EXPECT_EQ(back.ControlHandShake, set.ControlHandShake);
       }},
      {"Dtr", line_state,
       [](IoctlTest& test, host::SerialPort& port) {
         // The line was low before the case began, so a DTR that is kept as the chip has it reads
         // 0, although the control reported success.
         EXPECT_EQ(port.EscapeFunction(host::Escape::kSetDtr), STATUS_SUCCESS);
         EXPECT_EQ(test.DtrRts(), 0u) << "DTR reads back as the chip has it";
         EXPECT_FALSE(test.Chip().output_lines().dtr);
       }},
      {"Rts", line_state,
       [](IoctlTest& test, host::SerialPort& port) {
         EXPECT_EQ(port.EscapeFunction(host::Escape::kSetRts), STATUS_SUCCESS);
         EXPECT_EQ(test.DtrRts(), 0u);
         EXPECT_FALSE(test.Chip().output_lines().rts);
       }},
      // Each of the two line-state requests carries both lines: the second alone sets them.
      {"ModemControlFirstRequest", line_state,
       [](IoctlTest& test, host::SerialPort& port) {
         // The fault takes the first request only. The second carries 0x03 again and is accepted,
         // so both lines still end up high.
         EXPECT_EQ(port.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, SERIAL_IOC_MCR_DTR | SERIAL_IOC_MCR_RTS),
                   STATUS_SUCCESS);
         EXPECT_EQ(test.ModemControl(), 0x03u);
         EXPECT_EQ(test.Chip().output_lines(), (chipsim::OutputLines{true, true}));
       }},
      {"ModemControlBothRequests", Fault(line_state).Times(2),
       [](IoctlTest& test, host::SerialPort& port) {
         EXPECT_EQ(port.SetRecord(IOCTL_SERIAL_SET_MODEM_CONTROL, SERIAL_IOC_MCR_DTR | SERIAL_IOC_MCR_RTS),
                   STATUS_SUCCESS);
         // With both requests refused the image falls back to the 0x00 of the start, so it follows
         // what the chip accepted and not what was asked for.
         EXPECT_EQ(test.ModemControl(), 0x00u) << "neither line moved";
         EXPECT_EQ(test.DtrRts(), 0x00u);
         EXPECT_EQ(test.Chip().output_lines(), (chipsim::OutputLines{false, false}));
       }},
  };
}

INSTANTIATE_TEST_SUITE_P(ChipRequestFails, IoctlFailureTest, testing::ValuesIn(FailureCases()),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- A port that is not open ----------------------------------------------------------------------
// Every control, standard or vendor, getters included, is refused before anything else while no
// handle has the port open: from a kernel sender above the device before the first open, and after
// the last close.
class ClosedPortTest : public PortTest {
 protected:
  // Needs a booted system on which no handle has the port open. It sends each code from above the
  // device, expects the same refusal for all of them, and checks that none reached the chip.
  void ExpectAllRefused() {
    platform::FileHandle sender;
    // Attaching above the device gives a handle to send controls through without opening the port,
    // which would end the state under test.
    ASSERT_EQ(system_->io().AttachAbove(kPortName, &sender), STATUS_SUCCESS);
    Run();
    Wire().Clear();
    std::vector<ULONG> codes;
    // Function 40 is included although no such control exists. On an open port it ends with
    // STATUS_INVALID_PARAMETER, so getting STATUS_INVALID_DEVICE_REQUEST here shows that the open
    // check comes before the code is looked at.
    for (ULONG function = 1; function <= 40; ++function) codes.push_back(SERIAL_IOCTL(function));
    // The two lowest bits of a control code hold the transfer method, so the next function number
    // is 4 further on.
    for (ULONG code = IOCTL_VORTCOM_FIRST; code <= IOCTL_VORTCOM_LAST; code += 4) codes.push_back(code);
    for (ULONG code : codes) {
      // 64 bytes each way meet the largest minimum in the rows above, that of GetProperties, so a
      // buffer size cannot be the reason for the refusal.
      const platform::IoResult result = sender.DeviceIoControl(code, std::vector<uint8_t>(64, 0x01), 64);
      EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST) << std::hex << "code " << code;
      EXPECT_EQ(result.information, 0u) << std::hex << "code " << code;
    }
    // Any request that a refused control had queued would come out now, before the wire is
    // checked.
    Run();
    EXPECT_TRUE(Wire().ControlRequests().empty());
    EXPECT_EQ(sender.Close(), STATUS_SUCCESS);
  }
};

TEST_F(ClosedPortTest, RefusesEveryControlBeforeTheFirstOpen) {
  // Boots without opening, so the port has never had a handle.
  ASSERT_EQ(Boot(), STATUS_SUCCESS);
  ExpectAllRefused();
}

TEST_F(ClosedPortTest, RefusesEveryControlAfterTheLastClose) {
  OpenPort();
  // A control that succeeds first proves the port was being served, so the refusals that follow
  // come from the close.
  ASSERT_EQ(port_.SetBaudRate(19200), STATUS_SUCCESS);
  ASSERT_EQ(port_.Close(), STATUS_SUCCESS);
  ExpectAllRefused();
}

}  // namespace
}  // namespace vortcom_test
