// The public serial definitions as an application sees them: each I/O control code against the value
// it has on the wire, the records' layouts, and that the header brings no kernel shims with it.
// Everything here is checked when the file compiles, on both widths.
#include <array>
#include <cstdlib>
#include <type_traits>

#include "serial/serial_defs.h"

// The plain header must leave the C library alone (<cstdlib> above declares the real atol) and carry
// nothing of the kernel side.
#if defined(atol) || defined(DISPATCH_LEVEL) || defined(KeAcquireSpinLock) || defined(IoCompleteRequest)
#error "serial/serial_defs.h pulls in kernel definitions"
#endif

namespace {

// One line of the tables below: the code as the header's macro computes it beside the number
// written out by hand, so that neither is derived from the other.
struct CodeRow {
  ULONG code;
  ULONG value;  // the code as a number, as callers send it
  const char* name;
};

// #code takes the argument before it is expanded, so `name` holds the macro's name and not the
// expression behind it.
#define ROW(code, value) \
  CodeRow {              \
    code, value, #code   \
  }

// A control code packs the device type from bit 16, the access from bit 14, the function number
// from bit 2 and the method in the low two bits. Set baud rate is 0x1B << 16 | 1 << 2 = 0x1B0004.
// With access and method both 0, consecutive functions lie 4 apart, and this table runs without a
// gap from function 1 to 39.
constexpr std::array kStandardCodes = {
    ROW(IOCTL_SERIAL_SET_BAUD_RATE, 0x1B0004u),
    ROW(IOCTL_SERIAL_SET_QUEUE_SIZE, 0x1B0008u),
    ROW(IOCTL_SERIAL_SET_LINE_CONTROL, 0x1B000Cu),
    ROW(IOCTL_SERIAL_SET_BREAK_ON, 0x1B0010u),
    ROW(IOCTL_SERIAL_SET_BREAK_OFF, 0x1B0014u),
    ROW(IOCTL_SERIAL_IMMEDIATE_CHAR, 0x1B0018u),
    ROW(IOCTL_SERIAL_SET_TIMEOUTS, 0x1B001Cu),
    ROW(IOCTL_SERIAL_GET_TIMEOUTS, 0x1B0020u),
    ROW(IOCTL_SERIAL_SET_DTR, 0x1B0024u),
    ROW(IOCTL_SERIAL_CLR_DTR, 0x1B0028u),
    ROW(IOCTL_SERIAL_RESET_DEVICE, 0x1B002Cu),
    ROW(IOCTL_SERIAL_SET_RTS, 0x1B0030u),
    ROW(IOCTL_SERIAL_CLR_RTS, 0x1B0034u),
    ROW(IOCTL_SERIAL_SET_XOFF, 0x1B0038u),
    ROW(IOCTL_SERIAL_SET_XON, 0x1B003Cu),
    ROW(IOCTL_SERIAL_GET_WAIT_MASK, 0x1B0040u),
    ROW(IOCTL_SERIAL_SET_WAIT_MASK, 0x1B0044u),
    ROW(IOCTL_SERIAL_WAIT_ON_MASK, 0x1B0048u),
    ROW(IOCTL_SERIAL_PURGE, 0x1B004Cu),
    ROW(IOCTL_SERIAL_GET_BAUD_RATE, 0x1B0050u),
    ROW(IOCTL_SERIAL_GET_LINE_CONTROL, 0x1B0054u),
    ROW(IOCTL_SERIAL_GET_CHARS, 0x1B0058u),
    ROW(IOCTL_SERIAL_SET_CHARS, 0x1B005Cu),
    ROW(IOCTL_SERIAL_GET_HANDFLOW, 0x1B0060u),
    ROW(IOCTL_SERIAL_SET_HANDFLOW, 0x1B0064u),
    ROW(IOCTL_SERIAL_GET_MODEMSTATUS, 0x1B0068u),
    ROW(IOCTL_SERIAL_GET_COMMSTATUS, 0x1B006Cu),
    ROW(IOCTL_SERIAL_XOFF_COUNTER, 0x1B0070u),
    ROW(IOCTL_SERIAL_GET_PROPERTIES, 0x1B0074u),
    ROW(IOCTL_SERIAL_GET_DTRRTS, 0x1B0078u),
    ROW(IOCTL_SERIAL_LSRMST_INSERT, 0x1B007Cu),
    ROW(IOCTL_SERIAL_CONFIG_SIZE, 0x1B0080u),
    ROW(IOCTL_SERIAL_GET_COMMCONFIG, 0x1B0084u),
    ROW(IOCTL_SERIAL_SET_COMMCONFIG, 0x1B0088u),
    ROW(IOCTL_SERIAL_GET_STATS, 0x1B008Cu),
    ROW(IOCTL_SERIAL_CLEAR_STATS, 0x1B0090u),
    ROW(IOCTL_SERIAL_GET_MODEM_CONTROL, 0x1B0094u),
    ROW(IOCTL_SERIAL_SET_MODEM_CONTROL, 0x1B0098u),
    ROW(IOCTL_SERIAL_SET_FIFO_CONTROL, 0x1B009Cu),
};

// These reuse the numbers of standard codes: 0x1B0004 is also IOCTL_SERIAL_SET_BAUD_RATE. Only the
// kind of request, internal or ordinary device control, tells them apart, so a handler must not
// mix the two sets.
constexpr std::array kInternalCodes = {
    ROW(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE, 0x1B0004u),
    ROW(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE, 0x1B0008u),
    ROW(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, 0x1B000Cu),
    ROW(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, 0x1B0010u),
};

// Function numbers start at 0x800, the range left to vendors: 0x22 << 16 | 0x800 << 2 = 0x222000.
// The values jump from 0x222034 to 0x222050 and from 0x222098 to 0x2220A4, so a new row can't take
// its number from its position.
constexpr std::array kVendorCodes = {
    ROW(IOCTL_VORTCOM_GET_DEVICE_DESCRIPTOR, 0x222000u),
    ROW(IOCTL_VORTCOM_GET_CONFIG_DESCRIPTOR, 0x222004u),
    ROW(IOCTL_VORTCOM_GET_STRING_DESCRIPTOR, 0x222008u),
    ROW(IOCTL_VORTCOM_SEND_ENCAP, 0x22200Cu),
    ROW(IOCTL_VORTCOM_GET_ENCAP, 0x222010u),
    ROW(IOCTL_VORTCOM_READ_INTERRUPT, 0x222014u),
    ROW(IOCTL_VORTCOM_WRITE_BULK, 0x222018u),
    ROW(IOCTL_VORTCOM_READ_BULK, 0x22201Cu),
    ROW(IOCTL_VORTCOM_SEND_CTRL_STATE, 0x222020u),
    ROW(IOCTL_VORTCOM_SET_FEATURE, 0x222024u),
    ROW(IOCTL_VORTCOM_EEPROM_WRITE, 0x222028u),
    ROW(IOCTL_VORTCOM_EEPROM_READ, 0x22202Cu),
    ROW(IOCTL_VORTCOM_NO_OPERATION, 0x222030u),
    ROW(IOCTL_VORTCOM_DELETE_REG, 0x222034u),
    ROW(IOCTL_VORTCOM_GP0_OUTPUT_ENABLE, 0x222050u),
    ROW(IOCTL_VORTCOM_GP1_OUTPUT_ENABLE, 0x222054u),
    ROW(IOCTL_VORTCOM_GP0_SET_VALUE, 0x222058u),
    ROW(IOCTL_VORTCOM_GP1_SET_VALUE, 0x22205Cu),
    ROW(IOCTL_VORTCOM_GP0_GET_VALUE, 0x222060u),
    ROW(IOCTL_VORTCOM_GP1_GET_VALUE, 0x222064u),
    ROW(IOCTL_VORTCOM_GET_IC_TYPE, 0x222068u),
    ROW(IOCTL_VORTCOM_GET_CB1, 0x22206Cu),
    ROW(IOCTL_VORTCOM_SET_CB1, 0x222070u),
    ROW(IOCTL_VORTCOM_GET_CB2, 0x222074u),
    ROW(IOCTL_VORTCOM_SET_CB2, 0x222078u),
    ROW(IOCTL_VORTCOM_SET_INPUT_SIGNAL_CONFIG, 0x22207Cu),
    ROW(IOCTL_VORTCOM_GET_INPUT_SIGNAL_CONFIG, 0x222080u),
    ROW(IOCTL_VORTCOM_SET_INPUT_SIGNAL_DATA, 0x222084u),
    ROW(IOCTL_VORTCOM_GET_INPUT_SIGNAL_DATA, 0x222088u),
    ROW(IOCTL_VORTCOM_GP23_SET_CONFIG, 0x22208Cu),
    ROW(IOCTL_VORTCOM_GP23_GET_CONFIG, 0x222090u),
    ROW(IOCTL_VORTCOM_GP23_SET_DATA, 0x222094u),
    ROW(IOCTL_VORTCOM_GP23_GET_DATA, 0x222098u),
    ROW(IOCTL_VORTCOM_GET_DRIVER_VERSION, 0x2220A4u),
};

#undef ROW

// N is deduced from the table, so a new row is checked without any change here.
template <size_t N>
constexpr bool AllMatch(const std::array<CodeRow, N>& rows) {
  for (const CodeRow& row : rows)
    if (row.code != row.value) return false;
  return true;
}

// Each code decodes to its device type, the buffered method and no access requirement (any handle
// may send it).
template <size_t N>
constexpr bool AllDecodeTo(const std::array<CodeRow, N>& rows, ULONG device_type) {
  // The access field has no decoding macro in use here, so it is shifted out by hand: 0x1B0004 >>
  // 14 is 0x6C, whose low two bits are 0.
  for (const CodeRow& row : rows)
    if (DEVICE_TYPE_FROM_CTL_CODE(row.code) != device_type ||
        METHOD_FROM_CTL_CODE(row.code) != METHOD_BUFFERED || ((row.code >> 14) & 3u) != FILE_ANY_ACCESS)
      return false;
  return true;
}

// Compares each pair once. The quadratic cost falls on the compiler alone, and the tables have at
// most a few dozen rows.
template <size_t N>
constexpr bool AllDistinct(const std::array<CodeRow, N>& rows) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (rows[i].code == rows[j].code) return false;
  return true;
}

// Every code has the value callers put on the wire; a wrong function number fails the build.
static_assert(AllMatch(kStandardCodes));
static_assert(AllMatch(kInternalCodes));
static_assert(AllMatch(kVendorCodes));
// Checked table by table, since the internal codes overlap the standard ones on purpose. AllMatch
// would not notice two names defined with the same number if both rows repeated it.
static_assert(AllDistinct(kStandardCodes) && AllDistinct(kInternalCodes) && AllDistinct(kVendorCodes));
// The standard and internal codes carry the serial port's device type; the vendor codes carry the
// unknown type, which keeps the two families from colliding.
static_assert(AllDecodeTo(kStandardCodes, FILE_DEVICE_SERIAL_PORT) &&
              AllDecodeTo(kInternalCodes, FILE_DEVICE_SERIAL_PORT) &&
              AllDecodeTo(kVendorCodes, FILE_DEVICE_UNKNOWN));
// Pins both ends of the table, so a row added before the first or after the last has to be
// acknowledged here.
static_assert(kStandardCodes.front().code == 0x1B0004u && kStandardCodes.back().code == 0x1B009Cu);
// The bounds must be moved along when a vendor code is added past the last one.
static_assert(IOCTL_VORTCOM_FIRST == 0x222000u && IOCTL_VORTCOM_LAST == 0x2220A4u);
// Checks the macro itself, apart from any named code.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x222000u);
// Every field is nonzero here, unlike in the tables, where a wrong shift for method or access
// would go unseen: 0x1B0000 | 3 << 14 (0xC000) | 1 << 2 (4) | 2 = 0x1BC006.
static_assert(CTL_CODE(FILE_DEVICE_SERIAL_PORT, 1, METHOD_OUT_DIRECT, FILE_READ_ACCESS | FILE_WRITE_ACCESS) ==
              0x1BC006u);
// The decoding macros are tried on single codes too: 0x222068 >> 16 is 0x22.
static_assert(DEVICE_TYPE_FROM_CTL_CODE(IOCTL_VORTCOM_GET_IC_TYPE) == FILE_DEVICE_UNKNOWN);
static_assert(METHOD_FROM_CTL_CODE(IOCTL_SERIAL_WAIT_ON_MASK) == METHOD_BUFFERED);

// Records an application copies byte for byte into and out of request buffers.
template <typename T>
constexpr bool IsWireRecord = std::is_standard_layout_v<T>&& std::is_trivially_copyable_v<T>;
// Standard layout gives the fields fixed offsets that offsetof may be used on, and trivial
// copyability makes a plain byte copy valid. A virtual function or a member with its own copy
// constructor would break the build here.
static_assert(IsWireRecord<SERIAL_BAUD_RATE> && IsWireRecord<SERIAL_LINE_CONTROL> &&
              IsWireRecord<SERIAL_TIMEOUTS> && IsWireRecord<SERIAL_QUEUE_SIZE> &&
              IsWireRecord<SERIAL_CHARS> && IsWireRecord<SERIAL_HANDFLOW> && IsWireRecord<SERIAL_STATUS> &&
              IsWireRecord<SERIAL_XOFF_COUNTER> && IsWireRecord<SERIAL_COMMPROP> &&
              IsWireRecord<SERIALPERF_STATS> && IsWireRecord<SERIAL_BASIC_SETTINGS> &&
              IsWireRecord<SERIAL_WMI_COMM_DATA> && IsWireRecord<SERIAL_WMI_HW_DATA> &&
              IsWireRecord<SERIAL_WMI_PERF_DATA> && IsWireRecord<SERIAL_WMI_COMM_PROPERTIES>);

// The buffer minimums the port checks are the records' sizes.
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44 && sizeof(SERIAL_STATUS) == 20 &&
              sizeof(SERIAL_COMMPROP) == 64 && sizeof(SERIAL_XOFF_COUNTER) == 12 &&
              sizeof(SERIAL_QUEUE_SIZE) == 8);
// The properties block carries the fields of SERIAL_COMMPROP up to ProvSpec2 at the same offsets.
static_assert(offsetof(SERIAL_WMI_COMM_PROPERTIES, SettableStopParity) ==
                  offsetof(SERIAL_COMMPROP, SettableStopParity) &&
              offsetof(SERIAL_WMI_COMM_PROPERTIES, ProvSpec2) == offsetof(SERIAL_COMMPROP, ProvSpec2));
// The performance block is a second copy of the statistics record.
static_assert(sizeof(SERIAL_WMI_PERF_DATA) == sizeof(SERIALPERF_STATS) &&
              offsetof(SERIAL_WMI_PERF_DATA, ParityErrorCount) ==
                  offsetof(SERIALPERF_STATS, ParityErrorCount));

// Bits whose values the port's validation rests on.
static_assert((SERIAL_CONTROL_INVALID &
               (SERIAL_DTR_MASK | SERIAL_CTS_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_DCD_HANDSHAKE |
                SERIAL_DSR_SENSITIVITY | SERIAL_ERROR_ABORT)) == 0);
// A valid flag that also lay in the invalid mask would make a legal setting be refused.
static_assert((SERIAL_FLOW_INVALID &
               (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE | SERIAL_ERROR_CHAR | SERIAL_NULL_STRIPPING |
                SERIAL_BREAK_CHAR | SERIAL_RTS_MASK | SERIAL_XOFF_CONTINUE)) == 0);
// Thirteen flags have to fill bits 0 to 12 exactly. As single bits, two that shared a value would
// leave a hole and the sum would fall short of 0x1FFF.
static_assert((SERIAL_EV_RXCHAR | SERIAL_EV_RXFLAG | SERIAL_EV_TXEMPTY | SERIAL_EV_CTS | SERIAL_EV_DSR |
               SERIAL_EV_RLSD | SERIAL_EV_BREAK | SERIAL_EV_ERR | SERIAL_EV_RING | SERIAL_EV_PERR |
               SERIAL_EV_RX80FULL | SERIAL_EV_EVENT1 | SERIAL_EV_EVENT2) == 0x1FFF);
// The same test for the four purge flags, which fill the low four bits.
static_assert((SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT | SERIAL_PURGE_TXCLEAR | SERIAL_PURGE_RXCLEAR) ==
              0x0F);
// Eight capability flags fill one byte.
static_assert((SERIAL_PCF_DTRDSR | SERIAL_PCF_RTSCTS | SERIAL_PCF_CD | SERIAL_PCF_PARITY_CHECK |
               SERIAL_PCF_XONXOFF | SERIAL_PCF_SETXCHAR | SERIAL_PCF_TOTALTIMEOUTS |
               SERIAL_PCF_INTTIMEOUTS) == 0xFF);
// Stop bits lie in the low byte (0x0007) and parities in the high byte (0x1F00), so both can share
// one 16-bit field without overlap.
static_assert((SERIAL_STOPBITS_10 | SERIAL_STOPBITS_15 | SERIAL_STOPBITS_20 | SERIAL_PARITY_NONE |
               SERIAL_PARITY_ODD | SERIAL_PARITY_EVEN | SERIAL_PARITY_MARK | SERIAL_PARITY_SPACE) == 0x1F07);

}  // namespace
