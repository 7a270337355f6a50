// vortcom-wmi against a daemon: its parts over the control socket read what the hosted system's
// management side holds, and the binary, as a person or a script runs it, prints the blocks and
// answers with its exit statuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "daemon/hosted_fixture.h"
#include "daemon/tool_output.h"
#include "host/control_client.h"
#include "vortcom-wmi/remote_source.h"

namespace daemon_test {
namespace {

class WmiToolSocket : public HostedTest {
 protected:
  // What the tool prints over `source`, and its exit status.
  static std::pair<int, std::string> Show(vortcom_wmi::BlockSource& source, bool json) {
    // RunWithSource writes to C streams, so each call gets its own pair of temporary files and the
    // text of two runs can't mix.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    vortcom_wmi::Options options;
    options.json = json;
    const int exit = vortcom_wmi::RunWithSource(options, source, out, err);
    std::string text = Slurp(out);
    const std::string errors = Slurp(err);
    // Not fatal, so the caller still gets the status and text to compare. It makes Show fit only
    // for runs that should report no errors.
    EXPECT_EQ(errors, "");
    return {exit, text};
  }

  // Runs the binary to its end.
  static ChildProcess& RunBinary(ChildProcess& child, const std::vector<std::string>& args) {
    // The path goes first as argv[0], then the caller's arguments unchanged; unlike a run with
    // defaults, nothing adds --socket here. Returning `child` lets a test chain Wait() while it
    // keeps the object for out() and err().
    std::vector<std::string> argv = {VORTCOM_WMI_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    EXPECT_TRUE(child.Start(argv));
    return child;
  }
};

TEST_F(WmiToolSocket, OverTheSocketTheBlocksReadAsInTheDaemon) {
  Boot();
  std::string error;
  auto client = host::ControlClient::Connect(socket_path(), &error);
  ASSERT_NE(client, nullptr) << error;
  {
    // Known traffic through the loopback plug.
    host::SerialPort port;
    ASSERT_EQ(client->OpenPort(hosted_->ports().at(0).name, &port), STATUS_SUCCESS);
    ASSERT_EQ(port.SetBaudRate(57600), STATUS_SUCCESS);
    // Posted before the write, so a read is already waiting when the 12 bytes come back through
    // the plug.
    auto read = port.ReadAsync(12);
    ASSERT_EQ(port.Write(std::string(12, 'q')).status, STATUS_SUCCESS);
    read->Wait();
    ASSERT_EQ(read->Status(), STATUS_SUCCESS);
    // Closed before the blocks are read: the baud rate and the counts checked below have to
    // outlast the open handle.
    ASSERT_EQ(port.Close(), STATUS_SUCCESS);
  }
  // Two routes to the same hosted system, one through the socket and one direct. Nothing changes
  // the port between the runs, so any difference in the text comes from the route.
  vortcom_wmi::RemoteSource remote(*client);
  vortcom_wmi::LocalSource local(hosted_->system().wmi());
  for (bool json : {false, true}) {
    const auto [remote_exit, remote_text] = Show(remote, json);
    const auto [local_exit, local_text] = Show(local, json);
    EXPECT_EQ(remote_exit, vortcom_wmi::kExitOk);
    EXPECT_EQ(local_exit, vortcom_wmi::kExitOk);
    EXPECT_EQ(remote_text, local_text);
    if (json) {
      // Equality alone would also hold if both outputs lacked the data; these values tie them to
      // the traffic above, 12 bytes out and the same 12 back.
      EXPECT_NE(remote_text.find("\"baud_rate\":57600"), std::string::npos) << remote_text;
      EXPECT_NE(remote_text.find("\"received_count\":12,\"transmitted_count\":12"), std::string::npos)
          << remote_text;
    }
  }
}

TEST_F(WmiToolSocket, TheBinaryPrintsTheBlocksAndAnswersWithItsExitStatus) {
  Boot();
  const std::string name = hosted_->ports().at(0).name;
  {
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, {"--socket", socket_path(), "--json"}).Wait(), vortcom_wmi::kExitOk)
        << child.err();
    // rfind with position 0 can match only at the start, so this is a "begins with" check.
    EXPECT_EQ(child.out().rfind("{\"ports\":[{\"instance\":", 0), 0u) << child.out();
    EXPECT_NE(child.out().find("\"name\":\"" + name + "\""), std::string::npos) << child.out();
    EXPECT_EQ(child.err(), "");
  }
  {
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, {"--socket", socket_path(), "--port", name}).Wait(), vortcom_wmi::kExitOk);
    EXPECT_EQ(child.out().rfind("  Port ", 0), 0u) << child.out();
    EXPECT_NE(child.out().find("Performance (MSSerial_PerformanceInformation)"), std::string::npos);
  }
  {
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, {"--socket", socket_path(), "--port", "COM99"}).Wait(),
              vortcom_wmi::kExitNoPort);
    // A failed run leaves stdout empty, so a script that reads it never takes an error message for
    // data.
    EXPECT_EQ(child.out(), "");
    EXPECT_EQ(child.err(), "vortcom-wmi: no port named COM99\n");
  }
  {
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, {"--socket", socket_path() + ".absent"}).Wait(), vortcom_wmi::kExitNoDaemon);
    EXPECT_EQ(child.out(), "");
    // Only the beginning is fixed; the reason that follows the last colon is left open.
    EXPECT_EQ(child.err().rfind("vortcom-wmi: cannot reach the daemon at " + socket_path() + ".absent: ", 0),
              0u)
        << child.err();
  }
}

TEST_F(WmiToolSocket, HelpAndBadCommandLines) {
  {
    // This test never calls Boot(): help and usage errors need no daemon.
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, {"--help"}).Wait(), vortcom_wmi::kExitOk);
    EXPECT_NE(child.out().find("Usage: vortcom-wmi [OPTIONS]"), std::string::npos) << child.out();
    EXPECT_NE(child.out().find("--json"), std::string::npos);
    EXPECT_EQ(child.err(), "");
  }
  // An unknown option, an option without its value, a stray argument, and a value given to a plain
  // switch. The first element spells out its type so that the list's element type can be deduced;
  // the others convert to it.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--bogus"}, {"--port"}, {"stray"}, {"--json=maybe"}}) {
    ChildProcess child;
    EXPECT_EQ(RunBinary(child, args).Wait(), vortcom_wmi::kExitUsage) << args.front();
    EXPECT_EQ(child.out(), "");
    EXPECT_NE(child.err(), "") << args.front();
  }
}

}  // namespace
}  // namespace daemon_test
