// Baud-rate tables and searches, the "ExtBaudrate" text format, the line-coding layout and the
// chip classification rules: pure functions, tested directly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "usb/usb.h"

namespace {

// Keeps the driver-wide extended table empty around each test.
class ExtBaudTableTest : public testing::Test {
 protected:
  // The table and its count are globals, so entries left by one test would change the rate choices
  // of the next.
  void SetUp() override { ClearTable(); }
  void TearDown() override { ClearTable(); }
  static void ClearTable() {
    memset(ExtBaudTable, 0, sizeof(ExtBaudTable));
    ExtBaudCount = 0;
  }
  // Fills the table from index 0; the count, not the contents, decides which entries are valid. An
  // empty list leaves no valid entry.
  static void SetTable(std::vector<SERIAL_BAUD_ENTRY> entries) {
    for (size_t i = 0; i < entries.size(); ++i) ExtBaudTable[i] = entries[i];
    ExtBaudCount = (LONG)entries.size();
  }
};

TEST(BaudTable, DivisorWordsFollowTheEncodingRule) {
  // k is the smallest exponent with floor(384000000 / rate / 4^k) < 256, held at 7.
  for (ULONG row = 0; row + 1 < SERIAL_BAUD_TABLE_ROWS; ++row) {
    // The loop stops before the last row, whose rate of 0 would make the division below fail.
    const ULONG rate = BaudTable[row].Rate;
    ULONG k = 0;
    ULONG mantissa = 384000000u / rate;
    while (mantissa >= 256 && k < 7) {
      ++k;
      // Dividing in two steps loses nothing, as nested integer divisions give the floor of the
      // whole quotient.
      mantissa = 384000000u / rate / (1u << (2 * k));
    }
    // Bit 31 is set, the exponent starts at bit 9 and the mantissa sits below it. For 128000 the
    // quotient 3000 becomes 187 (0xBB) at k = 2, giving 0x800004BB. At k = 7 the mantissa may pass
    // 255: 75 baud gives 312, which still fits below bit 9.
    const ULONG expected = 0x80000000u | (k << 9) | mantissa;
    EXPECT_EQ(BaudTable[row].RateWord, expected) << "row " << row << " rate " << rate;
    // Recomputes the rate that the rounded-down mantissa really produces. For 128000 it is
    // 384000000 / (187 * 16), about 128342, or 0.27 percent too high; the limit is 0.6 percent.
    const double actual = 384000000.0 / (mantissa * double(1u << (2 * k)));
    EXPECT_LT(std::abs(actual - rate) / rate, 0.006) << "row " << row;
  }
  EXPECT_EQ(BaudTable[SERIAL_BAUD_TABLE_ROWS - 1].Rate, 0u);
  EXPECT_EQ(BaudTable[SERIAL_BAUD_TABLE_ROWS - 1].RateWord, 0u);
  // Rates must fall strictly from row to row, down to the terminating 0, for midpoints between
  // neighbours to make sense.
  for (ULONG row = 0; row + 1 < SERIAL_BAUD_TABLE_ROWS; ++row)
    EXPECT_GT(BaudTable[row].Rate, BaudTable[row + 1].Rate);
}

struct RowCase {
  ULONG requested;
  ULONG expected_rate;
};

class BaudTableSearch : public testing::TestWithParam<RowCase> {};

TEST_P(BaudTableSearch, ChoosesTheRow) {
  const RowCase& c = GetParam();
  // Compares the rate of the row found, not its index, so the cases do not depend on row
  // positions.
  EXPECT_EQ(BaudTable[SerialUSB_FindBaudTableRow(c.requested)].Rate, c.expected_rate);
}

// The nearest row wins, with the midpoint rounded down: between 150 and 75 it is 112, so 110 gives
// 75 and 113 gives 150. Requests above the fastest row get that row, and the largest ULONG checks
// that the midpoint arithmetic does not wrap.
INSTANTIATE_TEST_SUITE_P(EdgeCases, BaudTableSearch,
                         testing::Values(RowCase{115200, 115200}, RowCase{128000, 128000},
                                         RowCase{250000, 268800},  // above the midpoint 249600
                                         RowCase{249600, 230400},  // a midpoint goes to the lower row
                                         RowCase{249599, 230400}, RowCase{249601, 268800},
                                         RowCase{100000, 115200},  // mid of 115200 and 57600 is 86400
                                         RowCase{86400, 57600}, RowCase{10000000, 6000000},
                                         RowCase{4500001, 6000000}, RowCase{4500000, 3000000},
                                         RowCase{0xFFFFFFFF, 6000000}, RowCase{50, 75}, RowCase{38, 75},
                                         RowCase{37, 0},  // midpoint of the last pair: terminating row
                                         RowCase{36, 0}, RowCase{1, 0}, RowCase{0, 0}, RowCase{75, 75},
                                         RowCase{110, 75}, RowCase{113, 150}, RowCase{9601, 9600}));

struct ChoiceCase {
  const char* name;
  LONG chip;
  std::vector<SERIAL_BAUD_ENTRY> ext;
  ULONG requested;
  ULONG rate;
  // The value meant for the device: either the plain rate or an encoded word, depending on the
  // chip and the rate.
  ULONG word;
  bool matched;
  ULONG chunk;
};

// Deriving from the table fixture clears the extended table before and after each case, so its
// entries reach no other case.
class BaudChoice : public ExtBaudTableTest, public testing::WithParamInterface<ChoiceCase> {};

TEST_P(BaudChoice, RateWordAndChunkLimit) {
  const ChoiceCase& c = GetParam();
  // Must come before the choice, which reads the global table.
  SetTable(c.ext);
  const SERIAL_BAUD_CHOICE choice = SerialUSB_ChooseBaud(c.chip, c.requested);
  EXPECT_EQ(choice.Rate, c.rate);
  EXPECT_EQ(choice.RateWord, c.word);
  EXPECT_EQ(choice.ExtMatched != 0, c.matched);
  EXPECT_EQ(choice.ChunkLimit, c.chunk);
}

// The entry for 250000 comes second, so finding it takes a search past the first. Its word differs
// from the 0x80000460 that the encoding rule would give, which shows that the stored word is used
// as it is.
const std::vector<SERIAL_BAUD_ENTRY> kExt250k = {{1000, 0x80001234}, {250000, 0x80000600}};

// For chips 2 and 3 the cases expect encoded words from 128000 up, while chip 2 gets the plain
// rate at 115200 and below. Chips -1, 0 and 1 get the plain rate of the nearest row. The 4096
// limit appears only for chips 2 and 3 at 115200 or more. An extended match sends its word even at
// a low rate such as 1000, but leaves the chunk limit at 256.
INSTANTIATE_TEST_SUITE_P(
    Cases, BaudChoice,
    testing::Values(ChoiceCase{"gen2_115200_sends_the_rate", 2, {}, 115200, 115200, 115200, false, 4096},
                    ChoiceCase{"gen2_128000_sends_the_word", 2, {}, 128000, 128000, 0x800004BB, false, 4096},
                    ChoiceCase{"gen3_921600", 3, {}, 921600, 921600, 0x80000268, false, 4096},
                    ChoiceCase{"gen1_128000_sends_the_rate", 1, {}, 128000, 128000, 128000, false, 256},
                    ChoiceCase{"gen2_57600_small_chunks", 2, {}, 57600, 57600, 57600, false, 256},
                    ChoiceCase{"none_250000_nearest", -1, {}, 250000, 268800, 268800, false, 256},
                    ChoiceCase{"gen2_250000_nearest", 2, {}, 250000, 268800, 0x80000459, false, 4096},
                    ChoiceCase{"gen2_ext_entry", 2, kExt250k, 250000, 250000, 0x80000600, true, 4096},
                    ChoiceCase{"gen3_ext_entry", 3, kExt250k, 250000, 250000, 0x80000600, true, 4096},
                    ChoiceCase{"gen1_ext_not_consulted", 1, kExt250k, 250000, 268800, 268800, false, 256},
                    ChoiceCase{"gen2_ext_low_rate_word_sent", 2, kExt250k, 1000, 1000, 0x80001234, true, 256},
                    ChoiceCase{"gen2_ext_first_match_wins", 2, {{300, 1}, {300, 2}}, 300, 300, 1, true, 256},
                    ChoiceCase{"gen2_rate_1_terminating_row", 2, {}, 1, 0, 0, false, 256},
                    ChoiceCase{"gen0_10M", 0, {}, 10000000, 6000000, 6000000, false, 256}),
    [](const testing::TestParamInfo<ChoiceCase>& info) { return std::string(info.param.name); });

TEST_F(ExtBaudTableTest, FindAvailOnlyLooksAtValidEntries) {
  SetTable({{9600, 1}, {19200, 2}});
  ExtBaudTable[2] = {38400, 3};  // beyond the count
  // A start value that is no valid answer, so the 1 expected below must have been written by the
  // search.
  ULONG index = 99;
  EXPECT_TRUE(SerialUSB_FindAvailExtBaudRate(19200, &index));
  EXPECT_EQ(index, 1u);
  EXPECT_FALSE(SerialUSB_FindAvailExtBaudRate(38400, &index));
}

struct ParseCase {
  const char* name;
  std::string text;
  // The number of pairs accepted; 0 when any part of the text is malformed, even after good pairs.
  LONG count;
  std::vector<SERIAL_BAUD_ENTRY> entries;  // the first entries expected
};

class ExtBaudrateParser : public testing::TestWithParam<ParseCase> {};

// Builds n pairs with single spaces between them and none at the end, because a trailing space
// makes the text malformed. Pairs(2) gives "1000,2000 1001,2001".
std::string Pairs(int n) {
  std::string text;
  for (int i = 0; i < n; ++i) {
    if (i) text += ' ';
    text += std::to_string(1000 + i) + "," + std::to_string(2000 + i);
  }
  return text;
}

TEST_P(ExtBaudrateParser, Parses) {
  const ParseCase& c = GetParam();
  SERIAL_BAUD_ENTRY table[SERIAL_EXT_BAUD_MAX] = {};
  // The length is passed separately and does not include the string's terminating null.
  EXPECT_EQ(SerialUSB_ParseExtBaudrate(c.text.data(), c.text.size(), table), c.count);
  // Only the listed entries are compared; the ten- and eleven-pair cases check two of them and
  // rely on the count for the rest.
  for (size_t i = 0; i < c.entries.size(); ++i) {
    EXPECT_EQ(table[i].Rate, c.entries[i].Rate) << "entry " << i;
    EXPECT_EQ(table[i].RateWord, c.entries[i].RateWord) << "entry " << i;
  }
}

// Words are signed decimals kept as 32 bits: -2147482112 is 0x80000600. A field may have 21
// characters but not 22, leading zeros included. An eleventh pair is dropped without spoiling the
// first ten, whereas a trailing space opens a pair that has no comma and voids the whole text. An
// empty word after a comma counts as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, ExtBaudrateParser,
    testing::Values(ParseCase{"one_pair", "250000,-2147482112", 1, {{250000, 0x80000600}}},
                    ParseCase{"two_pairs", "250000,123 500000,456", 2, {{250000, 123}, {500000, 456}}},
                    ParseCase{"negative_word_sets_bit_31", "1,-1", 1, {{1, 0xFFFFFFFF}}},
                    ParseCase{"ten_pairs", Pairs(10), 10, {{1000, 2000}, {1001, 2001}}},
                    ParseCase{"eleven_pairs_give_ten", Pairs(11), 10, {{1000, 2000}, {1001, 2001}}},
                    ParseCase{"trailing_space", "250000,123 ", 0, {}},
                    ParseCase{"space_before_first", " 250000,123", 1, {{250000, 123}}},  // atol skips it
                    ParseCase{"no_comma", "250000", 0, {}},
                    ParseCase{"rate_of_21_chars", std::string(20, '0') + "7,5", 1, {{7, 5}}},
                    ParseCase{"rate_of_22_chars", std::string(21, '0') + "7,5", 0, {}},
                    ParseCase{"word_of_21_chars", "7," + std::string(20, '0') + "5", 1, {{7, 5}}},
                    ParseCase{"word_of_22_chars", "7," + std::string(21, '0') + "5", 0, {}},
                    ParseCase{"malformed_after_good_pairs", "1,2 3,4 5", 0, {}},
                    ParseCase{"double_space_read_by_atol", "1,2  3,4", 2, {{1, 2}, {3, 4}}},
                    ParseCase{"empty_word", "9600,", 1, {{9600, 0}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

struct LineCase {
  UCHAR line_control;
  UCHAR stop;
  UCHAR parity;
  UCHAR bits;
};

class LineCodingFormat : public testing::TestWithParam<LineCase> {};

TEST_P(LineCodingFormat, FromLineByte) {
  const LineCase& c = GetParam();
  // The first four bytes stand for a rate word already stored. The 0xEE filler shows that each
  // format byte is really written, even where the expected value is 0.
  UCHAR coding[SERIAL_LINE_CODING_SIZE] = {0xA1, 0xB2, 0xC3, 0xD4, 0xEE, 0xEE, 0xEE};
  SerialUSB_BuildLineCodingFormat(c.line_control, coding);
  EXPECT_EQ(coding[4], c.stop);
  EXPECT_EQ(coding[5], c.parity);
  EXPECT_EQ(coding[6], c.bits);
  // The rate word is left alone.
  EXPECT_EQ(coding[0], 0xA1);
  EXPECT_EQ(coding[3], 0xD4);
}

// Bits 0-1 hold the data bits less 5, bit 2 asks for longer stop bits, and bits 3-5 select the
// parity. For 0x1A the low bits are 2, giving 7 data bits, bit 2 is clear for one stop bit, and
// the parity bits are 3, which becomes 2 (even). Bit 2 means 1.5 stop bits (code 1) with 5 data
// bits and 2 stop bits (code 2) otherwise.
INSTANTIATE_TEST_SUITE_P(Cases, LineCodingFormat,
                         testing::Values(LineCase{0x1A, 0, 2, 7},  // the default: 7E1
                                         LineCase{0x03, 0, 0, 8},  // 8N1
                                         LineCase{0x07, 2, 0, 8},  // 8N2
                                         LineCase{0x04, 1, 0, 5},  // 5 bits, 1.5 stop bits
                                         LineCase{0x0B, 0, 1, 8},  // odd
                                         LineCase{0x2B, 0, 3, 8},  // mark
                                         LineCase{0x3B, 0, 4, 8},  // space
                                         LineCase{0x1E, 2, 2, 7}));

TEST(LineCoding, RateWordLittleEndian) {
  UCHAR coding[SERIAL_LINE_CODING_SIZE] = {};
  // The four bytes of the word all differ, so any mistake in byte order shows.
  SerialUSB_StoreRateWord(0x800004BB, coding);
  EXPECT_EQ(coding[0], 0xBB);
  EXPECT_EQ(coding[1], 0x04);
  EXPECT_EQ(coding[2], 0x00);
  EXPECT_EQ(coding[3], 0x80);
}

struct ClassCase {
  UCHAR device_class;
  UCHAR max_packet;
  LONG chip;
};

class ChipClassification : public testing::TestWithParam<ClassCase> {};

TEST_P(ChipClassification, FromDescriptor) {
  EXPECT_EQ(SerialUSB_ClassifyChip(GetParam().device_class, GetParam().max_packet), GetParam().chip);
}

// Class 0x02 gives chip 0 whatever the packet size. Otherwise a packet size of 64 gives chip 2,
// and smaller sizes give chip 1, except that class 0xEF with 8 gives -1, the value the baud cases
// use for no chip.
INSTANTIATE_TEST_SUITE_P(Cases, ChipClassification,
                         testing::Values(ClassCase{0x02, 64, 0},  // the class rule comes first
                                         ClassCase{0x02, 8, 0}, ClassCase{0x00, 64, 2},
                                         ClassCase{0xEF, 64, 2}, ClassCase{0xFF, 8, 1},
                                         ClassCase{0x00, 16, 1}, ClassCase{0xEF, 8, -1}));

TEST(ChipClassification, ExtendedStringLooksAtLowBytesOfTwoCharacters) {
  USHORT text[32] = {};
  EXPECT_FALSE(SerialUSB_IsExtendedString(text));
  // The high byte is set to 1 to show that it is ignored.
  text[22] = 0x0144;  // low byte 0x44
  EXPECT_TRUE(SerialUSB_IsExtendedString(text));
  text[22] = 0x0045;
  // With 0x45 at index 22 the first character no longer qualifies, so the result now depends on
  // index 23.
  text[23] = 0x0043;
  EXPECT_TRUE(SerialUSB_IsExtendedString(text));
  text[23] = 0x0044;  // 'D' at 23 does not count
  EXPECT_FALSE(SerialUSB_IsExtendedString(text));
}

}  // namespace
