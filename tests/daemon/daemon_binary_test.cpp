// The daemon binary as a person starts it: usage and exit codes.
#include <gtest/gtest.h>

#include "daemon/child_process.h"

namespace daemon_test {
namespace {

// Runs the built daemon through ChildProcess with one option per test and checks the exit status
// and which stream carries the text: help on stdout with status 0, an unknown option named on
// stderr with status 2.
TEST(DaemonBinary, HelpDescribesTheProgramAndExitsZero) {
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start({VORTCOMD_BINARY, "--help"}));
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
  // Wait has already collected the output to its end, so out() is complete here.
  for (const char* text : {"Usage: vortcomd", "--config", "--log-level", "cannot carry data bits or parity",
                           "modem lines", "break", "Exit status"})
    EXPECT_NE(daemon.out().find(text), std::string::npos) << text << "\n" << daemon.out();
}

TEST(DaemonBinary, UnknownArgumentIsBadUsage) {
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start({VORTCOMD_BINARY, "--no-such-option"}));
  EXPECT_EQ(daemon.Wait(), 2);
  EXPECT_NE(daemon.err().find("--no-such-option"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace daemon_test
