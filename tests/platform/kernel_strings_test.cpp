// Counted strings, bounded formatting and atol.
#include <gtest/gtest.h>

#include <string>

#include "kernel/nt.h"
#include "platform/pool.h"
#include "platform/system.h"

namespace platform {
namespace {

// Checks counted strings, the bounded formatter and atol against exact results, including what a
// destination holds after a call that did not fit. Text() reads a UNICODE_STRING by its length
// alone: Length is in bytes, so it is divided by the character size, and no terminator is needed.
// The formatting and copying tests work in local buffers without a System. The ANSI conversion
// test builds one, because the allocating form draws on its pool, which can then be counted and
// made to fail.
std::u16string Text(const UNICODE_STRING& s) {
  return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

TEST(KernelStringsTest, AtolTable) {
  struct Case {
    const char* text;
    LONG value;
  };
  // Leading blanks are skipped, one sign is accepted directly before the digits, and parsing stops
  // at the first other character: "12abc" gives 12, "- 5" gives 0. Only the low 32 bits are kept,
  // so 4294967297 = 2^32 + 1 gives 1.
  const Case cases[] = {
      {"0", 0},
      {"115200", 115200},
      {"  \t42", 42},
      {"+17", 17},
      {"-1", -1},
      {"-2147483648", static_cast<LONG>(0x80000000u)},
      {"2147483647", 2147483647},
      {"2147483648", static_cast<LONG>(0x80000000u)},  // beyond 31 bits: the 32-bit pattern
      {"4294967297", 1},                               // beyond 32 bits: wraps
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"- 5", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(atol(c.text), c.value) << '"' << c.text << '"';
}

TEST(KernelStringsTest, PrintfFormatsAndFailsWhenTheResultDoesNotFit) {
  struct Case {
    USHORT capacity_chars;
    std::u16string expected;  // what the buffer holds afterwards
    NTSTATUS status;
  };
  // "\DosDevices\" + "COM3" = 16 characters.
  const Case cases[] = {
      {128, u"\\DosDevices\\COM3", STATUS_SUCCESS},
      {16, u"\\DosDevices\\COM3", STATUS_SUCCESS},  // exactly full: a counted string needs no terminator
      {15, u"\\DosDevices\\COM", STATUS_BUFFER_OVERFLOW},
      {0, u"", STATUS_BUFFER_OVERFLOW},
  };
  for (const Case& c : cases) {
    // Larger than the largest capacity tested, so the limit comes from MaximumLength and not from
    // the array.
    WCHAR buffer[130] = {};
    UNICODE_STRING s{0, static_cast<USHORT>(c.capacity_chars * sizeof(WCHAR)), buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&s, u"%ws%ws", u"\\DosDevices\\", u"COM3"), c.status)
        << c.capacity_chars;
    // An overflow keeps what fits: with 15 of 16 characters only the final "3" is lost.
    EXPECT_EQ(Text(s), c.expected) << c.capacity_chars;
  }
  WCHAR buffer[64];
  UNICODE_STRING s{0, sizeof(buffer), buffer};
  // In this wide formatter %s takes a wide string and %S a narrow one. The doubled dashes in the
  // result are a separator followed by the minus sign of -5 or -3.
  ASSERT_EQ(RtlUnicodeStringPrintf(&s, u"%s-%S-%d-%u-%x-%X-%lu-%ld-%04d-%%", u"w", "n", -5, 7u, 255u, 255u,
                                   static_cast<ULONG>(4000000000u), static_cast<LONG>(-3), 42),
            STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"w-n--5-7-ff-FF-4000000000--3-0042-%");
  ASSERT_EQ(RtlUnicodeStringPrintf(&s, u"\\Device\\QuillarkSerial%d", 12), STATUS_SUCCESS);
  EXPECT_EQ(Text(s), u"\\Device\\QuillarkSerial12");
}

TEST(KernelStringsTest, InitCopyAppendCompare) {
  UNICODE_STRING a;
  RtlInitUnicodeString(&a, u"Serial");
  EXPECT_EQ(a.Length, 12);
  // MaximumLength also covers the terminator: 6 x 2 = 12 bytes of text, plus 2.
  EXPECT_EQ(a.MaximumLength, 14);
  UNICODE_STRING null_init;
  RtlInitUnicodeString(&null_init, nullptr);
  EXPECT_EQ(null_init.Length, 0);
  EXPECT_EQ(null_init.Buffer, nullptr);

  // Room for 8 characters, which "Serial" plus "12" fills exactly. The second append therefore
  // fails and leaves the text alone, whereas RtlCopyUnicodeString shortens a source that is too
  // long.
  WCHAR storage[8];
  UNICODE_STRING d{0, sizeof(storage), storage};
  RtlCopyUnicodeString(&d, &a);
  EXPECT_EQ(Text(d), u"Serial");
  UNICODE_STRING tail;
  RtlInitUnicodeString(&tail, u"12");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &tail), STATUS_SUCCESS);
  EXPECT_EQ(Text(d), u"Serial12");
  EXPECT_EQ(RtlAppendUnicodeStringToString(&d, &tail), STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(Text(d), u"Serial12");
  UNICODE_STRING longer;
  RtlInitUnicodeString(&longer, u"SerialPortNumber");
  RtlCopyUnicodeString(&d, &longer);  // truncated to the destination
  EXPECT_EQ(Text(d), u"SerialPo");

  UNICODE_STRING upper, lower;
  RtlInitUnicodeString(&upper, u"COM3");
  RtlInitUnicodeString(&lower, u"com3");
  EXPECT_EQ(RtlCompareUnicodeString(&upper, &lower, TRUE), 0);
  // With case respected, 'C' (0x43) sorts before 'c' (0x63).
  EXPECT_LT(RtlCompareUnicodeString(&upper, &lower, FALSE), 0);
  EXPECT_LT(RtlCompareUnicodeString(&tail, &upper, TRUE), 0);  // '1' < 'C'
  UNICODE_STRING prefix;
  RtlInitUnicodeString(&prefix, u"COM");
  // The first three characters are equal, so the shorter string sorts first.
  EXPECT_LT(RtlCompareUnicodeString(&prefix, &upper, FALSE), 0);
}

TEST(KernelStringsTest, ToAnsiAllocatesFromPoolAndFreeReleasesIt) {
  System system;
  UNICODE_STRING w;
  RtlInitUnicodeString(&w, u"9600,1 19200,2");
  ANSI_STRING a{};
  ASSERT_EQ(RtlUnicodeStringToAnsiString(&a, &w, TRUE), STATUS_SUCCESS);
  EXPECT_EQ(std::string(a.Buffer, a.Length), "9600,1 19200,2");
  // The terminator lies just past Length, so the buffer also works as a C string.
  EXPECT_EQ(a.Buffer[a.Length], 0);
  EXPECT_EQ(system.pool().OutstandingCount(kPlatformStringTag), 1u);
  RtlFreeAnsiString(&a);
  EXPECT_EQ(a.Buffer, nullptr);
  EXPECT_EQ(system.pool().OutstandingCount(), 0u);

  char small[4];
  ANSI_STRING fixed{0, sizeof(small), small};
  // Without allocation the 4 bytes must hold the terminator too, which leaves 3 characters; the
  // formatter above could fill its buffer completely.
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&fixed, &w, FALSE), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(std::string(fixed.Buffer, fixed.Length), "960");

  // Set only now, as the failure would otherwise hit the first conversion. The fixed-buffer form
  // returns an overflow, the allocating form a memory status.
  system.pool().FailNext(1);
  ANSI_STRING failed{};
  EXPECT_EQ(RtlUnicodeStringToAnsiString(&failed, &w, TRUE), STATUS_NO_MEMORY);
}

}  // namespace
}  // namespace platform
