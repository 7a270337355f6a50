// Baud-rate tables and searches, the "ExtBaudrate" text format and the line-coding layout.  Pure
// functions over constant data (and the driver-wide extended table), so they are testable alone.
#include "usb/usb.h"

// Rate words of generations 2 and 3 carry a divisor: bit 31 set, mantissa in bits 0-8, exponent in
// bits 9-11, rate = 384000000 / (M * 4^E).  Rows above 115200 send the word; the others the rate.
const SERIAL_BAUD_ENTRY BaudTable[SERIAL_BAUD_TABLE_ROWS] = {
    {6000000, 0x80000040}, {3000000, 0x80000080}, {2457600, 0x8000009C}, {1228800, 0x8000024E},
    {921600, 0x80000268},  {812500, 0x80000276},  {806400, 0x80000277},  {614400, 0x8000029C},
    {460800, 0x800002D0},  {406250, 0x800002EC},  {403200, 0x800002EE},  {268800, 0x80000459},
    {230400, 0x80000468},  {201600, 0x80000477},  {161280, 0x80000494},  {134400, 0x800004B2},
    {128000, 0x800004BB},  {115200, 0x800004D0},  {57600, 0x80000668},   {38400, 0x8000069C},
    {28800, 0x800006D0},   {19200, 0x8000084E},   {14400, 0x80000868},   {9600, 0x8000089C},
    {7200, 0x800008D0},    {4800, 0x80000A4E},    {3600, 0x80000A68},    {2400, 0x80000A9C},
    {1800, 0x80000AD0},    {1200, 0x80000C4E},    {600, 0x80000C9C},     {300, 0x80000E4E},
    {150, 0x80000E9C},     {75, 0x80000F38},      {0, 0x00000000},
};

SERIAL_BAUD_ENTRY ExtBaudTable[SERIAL_EXT_BAUD_MAX];
LONG ExtBaudCount;

ULONG SerialUSB_FindBaudTableRow(ULONG requested_rate) {
  // Exact match first, the terminating row included.
  for (ULONG row = 0; row < SERIAL_BAUD_TABLE_ROWS; ++row) {
    if (BaudTable[row].Rate == requested_rate) return row;
  }
  // Nearest neighbour over adjacent pairs; a request on a midpoint goes on to the next pair and so
  // ends in the lower row.
  for (ULONG row = 0; row + 1 < SERIAL_BAUD_TABLE_ROWS; ++row) {
    const ULONG upper = BaudTable[row].Rate;
    const ULONG lower = BaudTable[row + 1].Rate;
    const ULONG mid = (ULONG)(upper + lower) >> 1;
    if (requested_rate > mid) return row;
    if (requested_rate < mid && requested_rate > lower) return row + 1;
  }
  // Only the midpoint of the last pair gets here: it goes to the terminating row.
  return SERIAL_BAUD_TABLE_ROWS - 1;
}

BOOLEAN SerialUSB_FindAvailExtBaudRate(ULONG requested_rate, PULONG index) {
  for (LONG i = 0; i < ExtBaudCount && i < SERIAL_EXT_BAUD_MAX; ++i) {
    if (ExtBaudTable[i].Rate == requested_rate) {
      *index = (ULONG)i;
      return TRUE;
    }
  }
  return FALSE;
}

SERIAL_BAUD_CHOICE SerialUSB_ChooseBaud(LONG chip_type, ULONG requested_rate) {
  SERIAL_BAUD_CHOICE choice{};
  ULONG ext_index = 0;
  const bool divisor_words = chip_type >= CHIP_TYPE_ENHANCED;
  if (divisor_words && SerialUSB_FindAvailExtBaudRate(requested_rate, &ext_index)) {
    choice.ExtMatched = TRUE;
    choice.Rate = requested_rate;
    choice.RateWord = ExtBaudTable[ext_index].RateWord;
  } else {
    const ULONG row = SerialUSB_FindBaudTableRow(requested_rate);
    choice.Rate = BaudTable[row].Rate;
    choice.RateWord = (divisor_words && choice.Rate > 115200) ? BaudTable[row].RateWord : choice.Rate;
  }
  choice.ChunkLimit = (divisor_words && choice.Rate >= 115200) ? 4096 : 256;
  return choice;
}

namespace {

// Longest number text of one field; the separator must come within one more character.
constexpr size_t kExtBaudFieldMax = 21;

LONG ConvertField(const char* text, size_t length) {
  char field[kExtBaudFieldMax + 1];
  memcpy(field, text, length);
  field[length] = '\0';
  return atol(field);
}

}  // namespace

LONG SerialUSB_ParseExtBaudrate(const char* text, size_t length, SERIAL_BAUD_ENTRY* table) {
  size_t pos = 0;
  LONG entry = 0;
  for (;;) {
    // The rate: up to 21 characters, then ','.
    size_t comma = 0;
    for (;; ++comma) {
      if (comma > kExtBaudFieldMax || pos + comma >= length) {
        SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "ExtBaudrate format ERROR - 1");
        return 0;
      }
      if (text[pos + comma] == ',') break;
    }
    table[entry].Rate = (ULONG)ConvertField(text + pos, comma);

    // The rate word: up to 21 characters, then ' ' or the end of the text.
    const size_t word = pos + comma + 1;
    size_t end = 0;
    bool at_end = false;
    for (;; ++end) {
      if (end > kExtBaudFieldMax) {
        SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_CHIP, "ExtBaudrate format ERROR - 2");
        return 0;
      }
      if (word + end >= length) {
        at_end = true;
        break;
      }
      if (text[word + end] == ' ') break;
    }
    table[entry].RateWord = (ULONG)ConvertField(text + word, end);

    if (at_end) return entry + 1;
    ++entry;
    if (entry == SERIAL_EXT_BAUD_MAX) return SERIAL_EXT_BAUD_MAX;
    pos = word + end + 1;
  }
}

VOID SerialUSB_BuildLineCodingFormat(UCHAR line_control, UCHAR line_coding[SERIAL_LINE_CODING_SIZE]) {
  const UCHAR data_bits = (UCHAR)((line_control & 0x03) + 5);
  UCHAR char_format = 0;
  if (line_control & 0x04) char_format = (data_bits == 5) ? 1 : 2;
  UCHAR parity = 0;
  switch ((line_control >> 3) & 0x07) {
    case 1:
      parity = 1;
      break;  // odd
    case 3:
      parity = 2;
      break;  // even
    case 5:
      parity = 3;
      break;  // mark
    case 7:
      parity = 4;
      break;  // space
    default:
      parity = 0;
      break;  // none
  }
  line_coding[4] = char_format;
  line_coding[5] = parity;
  line_coding[6] = data_bits;
}

VOID SerialUSB_StoreRateWord(ULONG rate_word, UCHAR line_coding[SERIAL_LINE_CODING_SIZE]) {
  line_coding[0] = (UCHAR)(rate_word & 0xFF);
  line_coding[1] = (UCHAR)((rate_word >> 8) & 0xFF);
  line_coding[2] = (UCHAR)((rate_word >> 16) & 0xFF);
  line_coding[3] = (UCHAR)((rate_word >> 24) & 0xFF);
}

LONG SerialUSB_ClassifyChip(UCHAR device_class, UCHAR max_packet_size0) {
  if (device_class == 0x02) return CHIP_TYPE_COMM_CLASS;
  if (max_packet_size0 == 64) return CHIP_TYPE_ENHANCED;
  if (device_class == 0x00 || device_class == 0xFF) return CHIP_TYPE_BASIC;
  return CHIP_TYPE_NONE;
}

BOOLEAN SerialUSB_IsExtendedString(const USHORT* characters) {
  // Only the low byte of each UTF-16 character is compared.
  if ((characters[23] & 0xFF) == 0x43) return TRUE;
  if ((characters[22] & 0xFF) == 0x44) return TRUE;
  return FALSE;
}
