// Real programs on the PTY link: pyserial and picocom reach the port through the loopback plug.
#include <filesystem>

#include "daemon/child_process.h"
#include "daemon/pty_fixture.h"

namespace vortcomd_test {
namespace {

using PtyClientsTest = PtyTest;

// The Python that has pyserial (Debian's python3-serial), or empty.
std::string PythonWithSerial() {
  for (const char* python : {"/usr/bin/python3", "python3"}) {
    daemon_test::ChildProcess probe;
    if (probe.Start({python, "-c", "import serial"}) && probe.Wait(std::chrono::seconds(30)) == 0) return python;
  }
  return {};
}

const std::string kE2e = std::filesystem::path(__FILE__).parent_path() / "e2e";

TEST_F(PtyClientsTest, PyserialSendsAndReceivesAndItsSettingsReachThePort) {
  const std::string python = PythonWithSerial();
  if (python.empty()) GTEST_SKIP() << "pyserial is not installed (scripts/setup.sh installs python3-serial)";
  StartPaced();
  daemon_test::ChildProcess program;
  ASSERT_TRUE(program.Start({python, kE2e + "/pty_pyserial.py", link_}));
  EXPECT_EQ(program.Wait(std::chrono::seconds(120)), 0) << program.out() << program.err();
  EXPECT_NE(program.out().find("ok"), std::string::npos) << program.out();
  // The chip keeps the line coding of the last settings after the close (at the rate its
  // divisor gives).
  EXPECT_NEAR(Chip().line_settings().rate, 230400.0, 2304.0);
  EXPECT_EQ(Chip().line_settings().stop_bits, chipsim::StopBits::kTwo);
  EXPECT_GE(Chip().counters().rx_bytes, 4096u);
  EXPECT_TRUE(Eventually([&] { return !PortOpen(); }));
}

TEST_F(PtyClientsTest, PicocomSendsItsInitStringAndShowsItComingBack) {
  daemon_test::ChildProcess which;
  if (!which.Start({"picocom", "--help"}) || which.Wait(std::chrono::seconds(30)) == 127)
    GTEST_SKIP() << "picocom is not installed (scripts/setup.sh installs it)";
  StartPaced();
  daemon_test::ChildProcess program;
  ASSERT_TRUE(program.Start({"picocom", "-q", "--nolock", "-b", "57600", "-f", "h", "--initstring",
                             "picocom through the plug", "-x", "3000", link_}));
  EXPECT_TRUE(Eventually([&] {
    return Baud() == 57600 && (HandFlow().ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0;
  }));
  EXPECT_EQ(program.Wait(std::chrono::seconds(60)), 0) << program.err();
  // What it sent came back through the plug and was shown.
  EXPECT_NE(program.out().find("picocom through the plug"), std::string::npos) << program.out();
  EXPECT_TRUE(Eventually([&] { return !PortOpen(); }));
}

}  // namespace
}  // namespace vortcomd_test
