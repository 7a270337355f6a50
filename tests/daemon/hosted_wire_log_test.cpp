// A daemon runs for ever: the simulated chips it hosts keep only the newest transfers in their wire
// logs, so the daemon's memory does not grow with the traffic.
#include <gtest/gtest.h>

#include "daemon/hosted_fixture.h"
#include "host/control_client.h"

namespace {

class HostedWireLogTest : public daemon_test::HostedTest {};

TEST_F(HostedWireLogTest, KeepsTheNewestTransfersOnly) {
  vortcomd::DaemonConfig config = vortcomd::DaemonConfig::Default();
  config.chip_wire_log_limit = 32;
  Boot(config);
  std::string error;
  auto client = host::ControlClient::Connect(socket_path(), &error);
  ASSERT_NE(client, nullptr) << error;
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort(hosted_->ports().at(0).name, &port), STATUS_SUCCESS);
  for (int i = 0; i < 40; ++i) {
    const std::string text = "message " + std::to_string(i);
    ASSERT_EQ(port.Write(text).status, STATUS_SUCCESS) << i;
  }
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  const chipsim::WireLog& log = hosted_->ports().at(0).chip->wire_log();
  const std::vector<chipsim::WireEntry> entries = log.All();
  EXPECT_LE(entries.size(), 32u);
  // What was kept is the newest run of entries: forty writes and their loopback came before.
  ASSERT_FALSE(entries.empty());
  EXPECT_GT(entries.front().sequence, 40u) << log.Dump();
  EXPECT_LT(entries.back().sequence - entries.front().sequence, 32u) << log.Dump();
}

}  // namespace
