// How termios flow settings map onto the port's handflow, and what a diff of two readings names.
#include <gtest/gtest.h>

#include "vortcomd/pty/settings.h"

namespace vortcomd_test {
namespace {

using vortcomd::pty::TermSettings;

// One row of the flow table. control and replace name just the bits the mapping sets; the test
// adds SERIAL_ERROR_ABORT and SERIAL_NULL_STRIPPING itself, since those two must survive in every
// row.
struct FlowCase {
  const char* name;
  bool rts_cts, ixon, ixoff;
  ULONG control;  // ControlHandShake expected (the limits' bits of the current value kept)
  ULONG replace;  // FlowReplace expected
};

class HandFlowMapping : public testing::TestWithParam<FlowCase> {};

TEST_P(HandFlowMapping, TermiosFlowBitsReplaceTheOnesTheyOwn) {
  const FlowCase& c = GetParam();
  // The current handflow has every bit the mapping owns set the wrong way, and some it keeps.
  SERIAL_HANDFLOW current{};
  current.ControlHandShake = SERIAL_DTR_HANDSHAKE | SERIAL_DSR_HANDSHAKE | SERIAL_ERROR_ABORT;
  // SERIAL_TRANSMIT_TOGGLE fills the whole two-bit RTS field, the control and handshake bits
  // together. A mapping that just ORs in its own bits would leave the toggle standing, so the
  // field has to be cleared first.
  current.FlowReplace = SERIAL_TRANSMIT_TOGGLE | SERIAL_NULL_STRIPPING;
  // Two different limits, so a mapping that swapped or zeroed them would fail.
  current.XonLimit = 100;
  current.XoffLimit = 200;
  TermSettings term;
  term.rts_cts = c.rts_cts;
  term.xon_xoff_out = c.ixon;
  term.xon_xoff_in = c.ixoff;
  const SERIAL_HANDFLOW h = vortcomd::pty::HandFlowFor(current, term);
  EXPECT_EQ(h.ControlHandShake, c.control | SERIAL_ERROR_ABORT);
  EXPECT_EQ(h.FlowReplace, c.replace | SERIAL_NULL_STRIPPING);
  EXPECT_EQ(h.XonLimit, 100);
  EXPECT_EQ(h.XoffLimit, 200);
}

// The row's name becomes the end of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, HandFlowMapping,
    testing::Values(FlowCase{"none", false, false, false, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL},
                    FlowCase{"crtscts", true, false, false, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
                             SERIAL_RTS_HANDSHAKE},
                    FlowCase{"ixon", false, true, false, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT},
                    FlowCase{"ixoff", false, false, true, SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_RECEIVE},
                    FlowCase{"all", true, true, true, SERIAL_DTR_CONTROL | SERIAL_CTS_HANDSHAKE,
                             SERIAL_RTS_HANDSHAKE | SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE}),
    [](const testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

TEST(TermSettingsDiff, NamesTheControlOfEachChangedField) {
  // The rows lean on these defaults: a row whose new value equalled the default would change
  // nothing, and Diff would have nothing to report.
  const TermSettings base;
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(TermSettings&);
    bool rate, line, handflow, chars;
  };
  const Case cases[] = {
      {[](TermSettings& t) { t.rate = 115200; }, true, false, false, false},
      {[](TermSettings& t) { t.two_stop_bits = true; }, false, true, false, false},
      {[](TermSettings& t) { t.rts_cts = true; }, false, false, true, false},
      {[](TermSettings& t) { t.xon_xoff_out = true; }, false, false, true, false},
      {[](TermSettings& t) { t.xon_xoff_in = true; }, false, false, true, false},
      {[](TermSettings& t) { t.xon_char = 1; }, false, false, false, true},
      {[](TermSettings& t) { t.xoff_char = 2; }, false, false, false, true},
      // EXTPROC going is not a setting of the port.
      {[](TermSettings& t) { t.extproc = !t.extproc; }, false, false, false, false},
      {[](TermSettings& t) {
         // Three fields in one step, to show that the flags are set independently and that chars
         // stays false.
         t.rate = 4800;
         t.two_stop_bits = true;
         t.rts_cts = true;
       },
       true, true, true, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TermSettings after = base;
    cases[i].change(after);
    const vortcomd::pty::TermChanges d = vortcomd::pty::Diff(base, after);
    EXPECT_EQ(d.rate, cases[i].rate) << i;
    EXPECT_EQ(d.line, cases[i].line) << i;
    EXPECT_EQ(d.handflow, cases[i].handflow) << i;
    EXPECT_EQ(d.chars, cases[i].chars) << i;
    // Any() has to be the OR of the four flags, so the extproc row expects false here although the
    // two settings differ.
    EXPECT_EQ(d.Any(), cases[i].rate || cases[i].line || cases[i].handflow || cases[i].chars) << i;
  }
}

TEST(TermSettingsLine, StopBitsFromTermiosFramingFromTheOptions) {
  TermSettings term;
  term.two_stop_bits = true;
  SERIAL_LINE_CONTROL line = vortcomd::pty::LineControlFor(term, 7, EVEN_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BITS_2);
  EXPECT_EQ(line.WordLength, 7);
  EXPECT_EQ(line.Parity, EVEN_PARITY);
  // The same settings go back to one stop bit, so StopBits must follow the termios side and not
  // the framing passed in.
  term.two_stop_bits = false;
  line = vortcomd::pty::LineControlFor(term, 8, NO_PARITY);
  EXPECT_EQ(line.StopBits, STOP_BIT_1);
}

}  // namespace
}  // namespace vortcomd_test
