// The daemon binary as a person starts it: usage and exit codes.
#include <gtest/gtest.h>

#include "daemon/child_process.h"

namespace daemon_test {
namespace {

TEST(DaemonBinary, HelpDescribesTheProgramAndExitsZero) {
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start({VORTCOMD_BINARY, "--help"}));
  EXPECT_EQ(daemon.Wait(), 0) << daemon.err();
  EXPECT_NE(daemon.out().find("usage: vortcomd"), std::string::npos) << daemon.out();
}

TEST(DaemonBinary, UnknownArgumentIsBadUsage) {
  ChildProcess daemon;
  ASSERT_TRUE(daemon.Start({VORTCOMD_BINARY, "--no-such-option"}));
  EXPECT_EQ(daemon.Wait(), 2);
  EXPECT_NE(daemon.err().find("--no-such-option"), std::string::npos) << daemon.err();
}

}  // namespace
}  // namespace daemon_test
