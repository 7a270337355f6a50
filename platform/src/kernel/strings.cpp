// Counted strings, bounded formatting and the kernel's decimal conversion.
#include <cstdarg>
#include <cstdint>
#include <string>

#include "kernel/nt.h"
#include "platform/pool.h"

namespace {

// Implements kernel string services on counted strings, whose Length and MaximumLength are in
// bytes and not characters. The Init routines point at the caller's text without copying it, while
// copy, append and print write into a buffer the caller supplies. RtlUnicodeStringToAnsiString can
// allocate its result, which RtlFreeAnsiString returns to the pool. Wide results get a terminator
// just when room is left, so readers must rely on Length. RtlUnicodeStringPrintf has Format build
// the complete text first, then cuts it to the destination.
size_t WideLength(PCWSTR s) {
  size_t n = 0;
  while (s[n] != 0) ++n;
  return n;
}

char16_t UpcaseChar(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - (u'a' - u'A'));
  // Latin-1 supplement lower-case letters (except the division sign and y-diaeresis).
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  return c;
}

// Appends `value` in the given base with zero/space padding to `width`.
void AppendNumber(std::u16string& out, uint64_t value, bool negative, unsigned base, bool upper, int width,
                  bool zero_pad, bool left) {
  // Filled from the last digit backwards. A 64-bit value needs at most 20 digits in base 10, the
  // smallest base Format passes.
  char16_t digits[32];
  int n = 0;
  // Runs at least once, so 0 prints as one digit.
  do {
    unsigned d = static_cast<unsigned>(value % base);
    digits[n++] = static_cast<char16_t>(d < 10 ? u'0' + d : (upper ? u'A' : u'a') + (d - 10));
    value /= base;
  } while (value != 0);
  int len = n + (negative ? 1 : 0);
  // Spaces go before the sign and zeros after it: -5 at width 4 gives "  -5" or "-005". Left
  // alignment overrides zero padding and gives "-5  ".
  if (!left && !zero_pad)
    for (int i = len; i < width; ++i) out += u' ';
  if (negative) out += u'-';
  if (!left && zero_pad)
    for (int i = len; i < width; ++i) out += u'0';
  while (n > 0) out += digits[--n];
  if (left)
    for (int i = len; i < width; ++i) out += u' ';
}

// The width is a minimum; longer text is not cut.
void AppendPadded(std::u16string& out, const std::u16string& text, int width, bool left) {
  if (!left)
    for (int i = static_cast<int>(text.size()); i < width; ++i) out += u' ';
  out += text;
  if (left)
    for (int i = static_cast<int>(text.size()); i < width; ++i) out += u' ';
}

// The formatting of the kernel's safe-string routines for the conversions drivers use.  Length
// modifiers follow the kernel's data model: 'l' is 32 bits, 'll' and 'I64' are 64 bits.
std::u16string Format(PCWSTR format, va_list args) {
  std::u16string out;
  for (const char16_t* p = format; *p != 0; ++p) {
    if (*p != u'%') {
      out += *p;
      continue;
    }
    ++p;
    if (*p == u'%') {
      out += u'%';
      continue;
    }
    bool left = false, zero_pad = false;
    // Takes both flags in either order, before the width, so the 0 in %08x is a flag and 8 the
    // width.
    for (; *p == u'-' || *p == u'0'; ++p) (*p == u'-' ? left : zero_pad) = true;
    int width = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) width = width * 10 + (*p - u'0');
    // A single 'l' leaves this at kInt, since it means 32 bits here.
    enum { kInt, kLong64, kShort } size = kInt;
    bool wide = false, narrow = false;
    for (;; ++p) {
      if (*p == u'l') {
        if (p[1] == u'l') {
          size = kLong64;
          ++p;
        }
      } else if (*p == u'h') {
        size = kShort;
        narrow = true;
      } else if (*p == u'w') {
        wide = true;
      } else if (*p == u'I' && p[1] == u'6' && p[2] == u'4') {
        size = kLong64;
        // Skips two characters here and the third through the loop's ++p.
        p += 2;
      } else {
        break;
      }
    }
    switch (*p) {
      case u'd':
      case u'i': {
        int64_t v = size == kLong64 ? va_arg(args, int64_t) : va_arg(args, int32_t);
        // Variadic arguments arrive promoted to int, so a short is read as 32 bits and then cut:
        // 0xFFFF prints as -1.
        if (size == kShort) v = static_cast<int16_t>(v);
        // Negates in unsigned arithmetic because the smallest int64_t has no positive counterpart.
        uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        AppendNumber(out, magnitude, v < 0, 10, false, width, zero_pad, left);
        break;
      }
      case u'u':
      case u'x':
      case u'X': {
        uint64_t v = size == kLong64 ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        if (size == kShort) v = static_cast<uint16_t>(v);
        AppendNumber(out, v, false, *p == u'u' ? 10 : 16, *p == u'X', width, zero_pad, left);
        break;
      }
      case u'p': {
        uintptr_t v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        // Pads with zeros to the full pointer width, 16 digits for 8-byte pointers, whatever width
        // or flags were given.
        AppendNumber(out, v, false, 16, true, static_cast<int>(2 * sizeof(void*)), true, false);
        break;
      }
      case u'c': {
        char16_t c = static_cast<char16_t>(va_arg(args, int));
        if (narrow) c = static_cast<unsigned char>(c);
        AppendPadded(out, std::u16string(1, c), width, left);
        break;
      }
      case u's':
      case u'S': {
        // %s and %ws take a wide string, %S and %hs a narrow one.
        bool is_narrow = narrow || (*p == u'S' && !wide);
        std::u16string text;
        if (is_narrow) {
          const char* s = va_arg(args, const char*);
          if (s == nullptr) s = "(null)";
          // Going through unsigned char keeps byte 0xE9 as U+00E9; a signed char would extend to
          // 0xFFE9.
          for (; *s != 0; ++s) text += static_cast<char16_t>(static_cast<unsigned char>(*s));
        } else {
          PCWSTR s = va_arg(args, PCWSTR);
          text = s != nullptr ? std::u16string(s) : std::u16string(u"(null)");
        }
        AppendPadded(out, text, width, left);
        break;
      }
      // Returning keeps the loop's ++p from stepping past the terminator.
      case 0:
        return out;  // a lone '%' at the end
      // An unknown conversion is echoed and consumes no argument.
      default:
        out += u'%';
        out += *p;
        break;
    }
  }
  return out;
}

}  // namespace

VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source) {
  // Shares the source's memory, so the source must outlive the string and the string must not go
  // to RtlFreeUnicodeString.
  destination->Buffer = const_cast<PWCH>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  size_t bytes = WideLength(source) * sizeof(WCHAR);
  // An even limit that leaves room for the terminator in a 16-bit MaximumLength. For u"abc" the
  // lengths are 6 and 8.
  if (bytes > 0xFFFC) bytes = 0xFFFC;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source) {
  destination->Buffer = const_cast<PCHAR>(source);
  if (source == nullptr) {
    destination->Length = destination->MaximumLength = 0;
    return;
  }
  size_t bytes = std::strlen(source);
  // Leaves one byte for the terminator, so MaximumLength reaches at most 0xFFFF.
  if (bytes > 0xFFFE) bytes = 0xFFFE;
  destination->Length = static_cast<USHORT>(bytes);
  destination->MaximumLength = static_cast<USHORT>(bytes + 1);
}

VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr || source->Buffer == nullptr) {
    destination->Length = 0;
    return;
  }
  // A longer source is cut to the destination without any report.
  USHORT bytes = source->Length < destination->MaximumLength ? source->Length : destination->MaximumLength;
  // Rounds down to whole characters: a MaximumLength of 7 takes 6 bytes.
  bytes &= static_cast<USHORT>(~1u);
  // Source and destination may overlap, hence memmove.
  std::memmove(destination->Buffer, source->Buffer, bytes);
  destination->Length = bytes;
  if (bytes + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[bytes / sizeof(WCHAR)] = 0;
}

NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source) {
  if (source == nullptr || source->Length == 0) return STATUS_SUCCESS;
  // Summed as size_t because two 16-bit lengths can exceed 0xFFFF.
  size_t total = static_cast<size_t>(destination->Length) + source->Length;
  // Appends the whole source or nothing; on failure the destination is unchanged.
  if (total > destination->MaximumLength) return STATUS_BUFFER_TOO_SMALL;
  std::memmove(reinterpret_cast<char*>(destination->Buffer) + destination->Length, source->Buffer,
               source->Length);
  destination->Length = static_cast<USHORT>(total);
  if (total + sizeof(WCHAR) <= destination->MaximumLength) destination->Buffer[total / sizeof(WCHAR)] = 0;
  return STATUS_SUCCESS;
}

LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive) {
  size_t la = a->Length / sizeof(WCHAR), lb = b->Length / sizeof(WCHAR);
  size_t n = la < lb ? la : lb;
  for (size_t i = 0; i < n; ++i) {
    char16_t ca = a->Buffer[i], cb = b->Buffer[i];
    if (case_insensitive) {
      ca = UpcaseChar(ca);
      cb = UpcaseChar(cb);
    }
    // The first difference decides, by code unit value. Folding to upper case affects order too:
    // '_' sorts before 'a' but after 'A'.
    if (ca != cb) return static_cast<LONG>(ca) - static_cast<LONG>(cb);
  }
  // With a common prefix the shorter string sorts first: u"ab" against u"abc" gives -1.
  return static_cast<LONG>(la) - static_cast<LONG>(lb);
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, PCWSTR format, ...) {
  if (destination == nullptr || format == nullptr) return STATUS_INVALID_PARAMETER;
  // A null Buffer with MaximumLength 0 is allowed: empty text succeeds and other text reports
  // overflow.
  if (destination->Buffer == nullptr && destination->MaximumLength != 0) return STATUS_INVALID_PARAMETER;
  va_list args;
  va_start(args, format);
  std::u16string text = Format(format, args);
  va_end(args);
  size_t capacity = destination->MaximumLength / sizeof(WCHAR);
  // Text that fills the buffer exactly counts as fitting, although no terminator is then written.
  bool fits = text.size() <= capacity;
  size_t chars = fits ? text.size() : capacity;
  if (chars > 0) std::memcpy(destination->Buffer, text.data(), chars * sizeof(WCHAR));
  destination->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
  // A counted string needs no terminator; add one when there is room, as the kernel's routine does.
  if (chars < capacity) destination->Buffer[chars] = 0;
  return fits ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate_destination) {
  size_t chars = source != nullptr && source->Buffer != nullptr ? source->Length / sizeof(WCHAR) : 0;
  if (chars + 1 > 0xFFFF) return STATUS_INVALID_PARAMETER;
  if (allocate_destination) {
    void* buffer = ExAllocatePoolWithTag(PagedPool, chars + 1, platform::kPlatformStringTag);
    if (buffer == nullptr) return STATUS_NO_MEMORY;
    // Replaces the caller's Buffer without freeing it; the new block goes back through
    // RtlFreeAnsiString.
    destination->Buffer = static_cast<PCHAR>(buffer);
    destination->MaximumLength = static_cast<USHORT>(chars + 1);
  }
  NTSTATUS status = STATUS_SUCCESS;
  size_t room = destination->MaximumLength;
  // Affects caller buffers, as an allocated one has the exact size. Five characters with room for
  // 4 store 3 plus the terminator; with no room, nothing is written.
  if (chars + 1 > room) {
    status = STATUS_BUFFER_OVERFLOW;
    chars = room > 0 ? room - 1 : 0;
  }
  for (size_t i = 0; i < chars; ++i) {
    char16_t c = source->Buffer[i];
    // One byte per UTF-16 unit, so a surrogate pair gives two question marks.
    destination->Buffer[i] = c < 0x80 ? static_cast<char>(c) : '?';
  }
  if (room > 0) destination->Buffer[chars] = 0;
  destination->Length = static_cast<USHORT>(chars);
  return status;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, 0);
  // Clearing the string makes a second call do nothing.
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING string) {
  if (string->Buffer != nullptr) ExFreePoolWithTag(string->Buffer, 0);
  string->Buffer = nullptr;
  string->Length = string->MaximumLength = 0;
}

// Parses leading white space, one optional sign and digits, stopping at the first other character:
// "-12x" gives -12, and text without digits gives 0.
LONG atol_k(const char* text) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Unsigned arithmetic makes overflow wrap modulo 2^32 and not be undefined: "4294967297" gives
  // 1.
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10u + static_cast<uint32_t>(*p - '0');
  if (negative) value = 0u - value;
  return static_cast<LONG>(value);
}
