// The vendor utility as a program against the daemon's control socket: it finds the port, tells
// a busy port and a missing daemon apart, and its JSON carries what the chip answered.
#include <gtest/gtest.h>

#include "daemon/hosted_fixture.h"
#include "host/control_client.h"

namespace {

class UtilSocket : public daemon_test::HostedTest {
 protected:
  // Puts the program and the test daemon's socket in front of `args`, waits for the exit and
  // returns its status. The -1 means the program did not start, which no expected status here
  // equals. Output stays in `util` for the caller to search.
  int RunUtil(std::vector<std::string> args, daemon_test::ChildProcess* util) {
    args.insert(args.begin(), {VORTCOM_UTIL_BINARY, "--socket", socket_path()});
    if (!util->Start(args)) return -1;
    return util->Wait();
  }
};

TEST_F(UtilSocket, ReachesTheFirstPortAndReadsTheChip) {
  Boot();
  daemon_test::ChildProcess info;
  // No --port is given, so the tool has to pick a port by itself.
  ASSERT_EQ(RunUtil({"--json", "info"}, &info), 0) << info.err();
  EXPECT_NE(info.out().find("\"generation\":2"), std::string::npos) << info.out();
  EXPECT_NE(info.out().find("\"driver_version\":1"), std::string::npos) << info.out();

  daemon_test::ChildProcess dump;
  ASSERT_EQ(RunUtil({"--port", hosted_->ports().at(0).name, "--json", "eeprom", "dump", "--start", "0", "--count", "4"},
                    &dump),
            0)
      << dump.err();
  EXPECT_NE(dump.out().find("\"count\":4,\"hex\":\""), std::string::npos) << dump.out();
  // Progress text must stay off stdout, or a script could not parse the JSON there.
  EXPECT_NE(dump.err().find("reading EEPROM"), std::string::npos) << "progress goes to stderr: " << dump.err();
}

TEST_F(UtilSocket, ABusyPortAndAMissingDaemonAreToldApart) {
  Boot();
  std::string error;
  auto holder = host::ControlClient::Connect(socket_path(), &error);
  ASSERT_NE(holder, nullptr) << error;
  host::SerialPort held;
  // The port stays open on this connection while the child process tries it; that is what makes it
  // busy.
  ASSERT_EQ(holder->OpenPort(hosted_->ports().at(0).name, &held), STATUS_SUCCESS);

  daemon_test::ChildProcess busy;
  EXPECT_EQ(RunUtil({"info"}, &busy), 1);
  EXPECT_NE(busy.err().find("in use by another program"), std::string::npos) << busy.err();
  // Released before the remaining runs, so their statuses can't come from the busy port.
  EXPECT_EQ(held.Close(), STATUS_SUCCESS);

  daemon_test::ChildProcess unknown;
  EXPECT_EQ(RunUtil({"--port", "COM99", "info"}, &unknown), 3) << unknown.err();

  daemon_test::ChildProcess nobody;
  // Started directly, because RunUtil would insert the socket of the running daemon. The status is
  // 3, as for the unknown port above, so the message is what tells the two apart.
  ASSERT_TRUE(nobody.Start({VORTCOM_UTIL_BINARY, "--socket", dir_.path() + "/none", "info"}));
  EXPECT_EQ(nobody.Wait(), 3);
  EXPECT_NE(nobody.err().find("is vortcomd running?"), std::string::npos) << nobody.err();

  daemon_test::ChildProcess usage;
  EXPECT_EQ(RunUtil({"reg", "read", "16"}, &usage), 2) << "register numbers stop at 15";
}

}  // namespace
