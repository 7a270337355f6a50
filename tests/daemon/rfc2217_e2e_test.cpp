// pyserial's rfc2217:// client (tests/daemon/e2e/rfc2217_client.py) against the RFC 2217 server,
// in this process and in the daemon binary, one check per case: every setting pyserial offers, data both ways, modem lines, break, purge,
// time-outs, reconnects and the refusal of a second client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "daemon/child_process.h"
#include "daemon/daemon_process.h"
#include "daemon/rfc2217_fixture.h"

namespace rfc2217_test {
namespace {

// A python3 that has pyserial (scripts/setup.sh installs Debian's python3-serial for /usr/bin).
std::string PythonWithSerial() {
  for (const char* candidate : {"/usr/bin/python3", "python3"}) {
    const std::string command = std::string(candidate) + " -c 'import serial.rfc2217' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return candidate;
  }
  return {};
}

// Runs one check of the script against `url`.
void RunCheck(const std::string& url, const char* check) {
  const std::string python = PythonWithSerial();
  ASSERT_FALSE(python.empty()) << "no python3 with pyserial (scripts/setup.sh installs python3-serial)";
  daemon_test::ChildProcess client;
  ASSERT_TRUE(client.Start({python, std::string(VORTCOM_SOURCE_DIR) + "/tests/daemon/e2e/rfc2217_client.py", url, check}));
  const int status = client.Wait(std::chrono::seconds(120));
  EXPECT_EQ(status, 0) << client.out() << client.err();
}

const char* const kChecks[] = {"settings", "data",      "modem_lines", "break",
                               "purge",    "timeouts",  "reconnect",   "second_client_refused"};

std::string CheckName(const testing::TestParamInfo<const char*>& info) { return info.param; }

// Against the server in this process.
class Rfc2217Pyserial : public Rfc2217Test, public testing::WithParamInterface<const char*> {};

TEST_P(Rfc2217Pyserial, Check) { RunCheck("rfc2217://127.0.0.1:" + std::to_string(server_->port()), GetParam()); }

INSTANTIATE_TEST_SUITE_P(Checks, Rfc2217Pyserial, testing::ValuesIn(kChecks), CheckName);

// Against the daemon binary with its default port (a simulated chip with the loopback plug).
class Rfc2217PyserialDaemon : public testing::TestWithParam<const char*> {};

TEST_P(Rfc2217PyserialDaemon, Check) {
  daemon_test::DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start("[rfc2217]\nbase_port = 0\n[pty]\nenabled = false\n")) << daemon.Output();
  const std::string url = daemon.Fact("COM3 rfc2217");
  ASSERT_EQ(url.rfind("rfc2217://127.0.0.1:", 0), 0u) << daemon.Output();
  RunCheck(url, GetParam());
  EXPECT_EQ(daemon.Terminate(), 0) << daemon.Output();
}

INSTANTIATE_TEST_SUITE_P(Checks, Rfc2217PyserialDaemon, testing::ValuesIn(kChecks), CheckName);

}  // namespace
}  // namespace rfc2217_test
