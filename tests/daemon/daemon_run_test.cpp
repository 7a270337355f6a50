// The daemon binary end to end: it serves its ports until SIGTERM and then lets everything go in
// order with the verifier clean, whoever is connected; bad files get exit status 3 with the line
// and key named; two ports talk through a simulated cable.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/daemon_process.h"

namespace daemon_test {
namespace {

using std::chrono::steady_clock;

// What every clean end prints, and what no clean run writes.
void ExpectCleanEnd(DaemonProcess& daemon, int status) {
  // Callers pass Terminate() as the status, so the daemon has been waited for and its output fully
  // collected before this body looks at it.
  EXPECT_EQ(status, 0) << daemon.Output();
  EXPECT_NE(daemon.process().out().find("stopped: devices removed, driver unloaded"), std::string::npos)
      << daemon.Output();
  // Any mention of the verifier on stderr fails the test, even when the exit status is 0.
  EXPECT_EQ(daemon.process().err().find("verifier"), std::string::npos) << daemon.Output();
}

TEST(DaemonRun, ServesTheDefaultPortAndStopsCleanlyOnSigterm) {
  DaemonProcess daemon;
  // kQuietFrontends is left out on purpose of the checks below: the PTY frontend must be on for
  // the "COM3 pty" fact to exist. Base port 0 avoids a fixed TCP port.
  ASSERT_TRUE(daemon.Start("[rfc2217]\nbase_port = 0\n")) << daemon.Output();
  // rfind(prefix, 0) == 0 is a starts-with test; only the prefix is compared, as the rest of the
  // device name is not fixed here.
  EXPECT_EQ(daemon.Fact("COM3 device").rfind("\\Device\\QuillarkSerial", 0), 0u) << daemon.Output();
  EXPECT_EQ(daemon.Fact("COM3 far-end"), "loopback plug");
  EXPECT_EQ(daemon.Fact("COM3 pty"), daemon.runtime_dir() + "/COM3");
  auto client = daemon.Connect();
  ASSERT_NE(client, nullptr);
  std::vector<host::RemotePort> ports;
  ASSERT_EQ(client->ListPorts(&ports), STATUS_SUCCESS);
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0].name, "COM3");
  // Disconnects first, so this test covers a stop with no client attached; the tests below stop
  // the daemon with clients still there.
  client.reset();
  ExpectCleanEnd(daemon, daemon.Terminate());
}

// A TCP connection to 127.0.0.1:<port of "rfc2217://127.0.0.1:PORT">, or -1.
int ConnectRfc2217(const std::string& url) {
  const size_t colon = url.rfind(':');
  // An empty string, which Fact returns for something the daemon never printed, fails the prefix
  // test and gives -1 instead of reaching stoi.
  if (url.rfind("rfc2217://127.0.0.1:", 0) != 0 || colon == std::string::npos) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(DaemonRun, SelfCheckSeesThePortAnswerAndTellsHowToConnect) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start("[rfc2217]\nbase_port = 0\n", {"--self-check"})) << daemon.Output();
  // A reference to the captured text. Nothing reads the daemon's stdout between Start and the
  // checks below, so the self-check result and the connection hints must have arrived by the time
  // Start returned.
  const std::string& out = daemon.process().out();
  EXPECT_NE(out.find("self-check COM3 ok: 32 bytes came back through the loopback plug"), std::string::npos) << out;
  const std::string rfc2217 = daemon.Fact("COM3 rfc2217");
  EXPECT_EQ(rfc2217.rfind("rfc2217://127.0.0.1:", 0), 0u) << out;
  EXPECT_NE(out.find("picocom -b 115200 " + daemon.Fact("COM3 pty")), std::string::npos) << out;
  EXPECT_NE(out.find("python3 -m serial.tools.miniterm " + rfc2217), std::string::npos) << out;
  EXPECT_NE(out.find("vortcom-util --socket " + daemon.socket_path() + " --port COM3 info"), std::string::npos) << out;
  // SIGTERM with an RFC 2217 client connected.
  const int fd = ConnectRfc2217(rfc2217);
  ASSERT_GE(fd, 0) << rfc2217;
  auto client = daemon.Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  NTSTATUS status;
  // The TCP connect can succeed before the daemon has accepted the connection and opened COM3 for
  // it, so this polls until its own open is refused. An open that succeeds is closed at once,
  // since holding it would keep the RFC 2217 server out. If the deadline passes, status is still
  // STATUS_SUCCESS and the check below fails.
  while ((status = client->OpenPort("COM3", &port)) == STATUS_SUCCESS && steady_clock::now() < deadline) {
    port.Close();  // the RFC 2217 server has not opened the port yet
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(status, STATUS_ACCESS_DENIED) << "the RFC 2217 client holds the port";
  // The socket and the control client are both still connected here; closing fd earlier would take
  // away the case being tested.
  ExpectCleanEnd(daemon, daemon.Terminate());
  ::close(fd);
}

TEST(DaemonRun, SigtermWithClientsConnectedAndRequestsPendingEndsCleanly) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start(std::string(kQuietFrontends) + "[[port]]\nPortName = \"COM3\"\n[[port]]\nPortName = \"COM4\"\n"))
      << daemon.Output();
  auto holder = daemon.Connect();
  // A second connection that never opens a port, so the stop also has to deal with a client that
  // holds no handle.
  auto idle = daemon.Connect();
  ASSERT_TRUE(holder && idle);
  host::SerialPort com3, com4;
  ASSERT_EQ(holder->OpenPort("COM3", &com3), STATUS_SUCCESS);
  ASSERT_EQ(holder->OpenPort("COM4", &com4), STATUS_SUCCESS);
  ASSERT_EQ(com3.SetWaitMask(SERIAL_EV_RXCHAR), STATUS_SUCCESS);
  // Nothing is written to COM3, so neither this wait nor the read after it can finish before the
  // stop.
  auto wait = com3.WaitOnMaskAsync();
  auto read3 = com3.ReadAsync(64);
  auto read4 = com4.ReadAsync(64);
  // COM4 has the default loopback plug, so the three bytes come back to COM4 itself. They fill 3
  // of the 64 bytes asked for, which leaves a partly filled read pending at the stop.
  ASSERT_EQ(com4.Write(std::string("abc")).status, STATUS_SUCCESS);  // taken by the pending read
  ASSERT_FALSE(read3->Done());
  ExpectCleanEnd(daemon, daemon.Terminate());
  // Everything pending was answered as the daemon closed the handles, or as it went.
  for (const auto& op : {wait, read3, read4}) {
    // The daemon has already exited, so Wait needs either the answer sent while the handles were
    // closing or the loss of the connection; which one comes first is a race, and both are
    // accepted.
    const NTSTATUS s = op->Wait();
    EXPECT_TRUE(s == STATUS_CANCELLED || s == STATUS_DEVICE_NOT_CONNECTED) << std::hex << s;
  }
  EXPECT_FALSE(holder->connected());
}

TEST(DaemonRun, SigtermWithAProgramOnThePtyEndsCleanly) {
  DaemonProcess daemon;
  ASSERT_TRUE(daemon.Start("[rfc2217]\nenabled = false\nbase_port = 0\n")) << daemon.Output();
  const std::string pty = daemon.Fact("COM3 pty");
  ASSERT_FALSE(pty.empty()) << daemon.Output();
  // O_NOCTTY keeps the PTY from becoming the controlling terminal of the test process.
  const int fd = ::open(pty.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << pty;
  // Raw mode matters for the read below: in the terminal's line mode "ping" would be held back for
  // want of a newline, and echo or character translation could alter the bytes.
  termios raw{};
  ASSERT_EQ(::tcgetattr(fd, &raw), 0);
  ::cfmakeraw(&raw);
  ::cfsetspeed(&raw, B115200);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &raw), 0);
  // The loopback plug answers through the PTY.
  ASSERT_EQ(::write(fd, "ping", 4), 4);
  std::string got;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  // The bytes may arrive in pieces, so they are gathered until four are there. The 100 ms poll
  // keeps the loop coming back to the deadline instead of blocking in read.
  while (got.size() < 4 && steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & POLLIN) != 0) {
      char buffer[16];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, "ping");
  // The port is the PTY frontend's while the program has it open.
  auto client = daemon.Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  EXPECT_EQ(client->OpenPort("COM3", &port), STATUS_ACCESS_DENIED);
  // fd is still open here, so the daemon has to stop while a program holds the PTY.
  ExpectCleanEnd(daemon, daemon.Terminate());
  ::close(fd);
}

TEST(DaemonRun, BadFileExitsWithStatus3NamingLineAndKey) {
  DaemonProcess daemon;
  // Start gives false because the program ends before it prints "ready"; its exit status is still
  // there for Wait to fetch.
  ASSERT_FALSE(daemon.Start("[[port]]\nPortName = \"COM3\"\n[port.chip]\ngeneration = 9\n"));
  EXPECT_EQ(daemon.process().Wait(), 3);
  // The search text starts at the file's name because the daemon is given a full path in a
  // temporary directory. The generation key is on the fourth line of the text above.
  EXPECT_NE(daemon.process().err().find("vortcomd.toml:4: port[0].chip.generation: 9 is out of range"), std::string::npos)
      << daemon.Output();
}

TEST(DaemonRun, APartThatCannotStartExitsWithStatus1) {
  DaemonProcess first;
  // Listening on port 0 lets the system choose a free port, so the test cannot collide with one
  // already in use.
  ASSERT_TRUE(first.Start(std::string(kQuietFrontends) + "[[port]]\n[port.far_end]\nkind = \"tcp\"\nlisten = \"127.0.0.1:0\"\n"))
      << first.Output();
  const std::string far = first.Fact("COM3 far-end");  // "tcp 127.0.0.1:PORT (listening)"
  const std::string endpoint = far.substr(4, far.find(' ', 4) - 4);
  DaemonProcess second;  // the same listening address is taken
  // The first daemon must still be running here, as it is what occupies the address. This file is
  // well formed, so the expected status is 1 and not the 3 of a bad file.
  ASSERT_FALSE(second.Start(std::string(kQuietFrontends) + "[[port]]\n[port.far_end]\nkind = \"tcp\"\nlisten = \"" +
                            endpoint + "\"\n"));
  EXPECT_EQ(second.process().Wait(), 1) << second.Output();
  EXPECT_NE(second.process().err().find("cannot listen on " + endpoint), std::string::npos) << second.Output();
  ExpectCleanEnd(first, first.Terminate());
}

// Reads from `port` until `expected` came or the deadline passed (reads end after 200 ms of nothing).
std::string ReadFor(host::SerialPort& port, size_t expected, steady_clock::time_point deadline) {
  std::string got;
  // The deadline is looked at only between reads, so the caller must have set read timeouts on the
  // port; without them a single Read could wait far beyond it.
  while (got.size() < expected && steady_clock::now() < deadline) {
    // Asks only for what is still missing, so the result never grows past `expected` and later
    // bytes stay in the port for the next call.
    const platform::IoResult r = port.Read(expected - got.size());
    if (!NT_SUCCESS(r.status)) break;
    got.append(r.output.begin(), r.output.end());
  }
  return got;
}

TEST(DaemonRun, TwoDaemonsTalkThroughASimulatedCableOverTcp) {
  DaemonProcess a, b;
  // A starts first, because B's configuration needs the port number the system gave to A's
  // listener.
  ASSERT_TRUE(a.Start(std::string(kQuietFrontends) +
                      "[[port]]\nPortName = \"COM3\"\n[port.far_end]\nkind = \"tcp\"\nlisten = \"127.0.0.1:0\"\n"))
      << a.Output();
  const std::string far = a.Fact("COM3 far-end");
  // Checked before the substr below, which relies on the "tcp " prefix and would throw on an empty
  // fact.
  ASSERT_EQ(far.rfind("tcp 127.0.0.1:", 0), 0u) << far;
  const std::string endpoint = far.substr(4, far.find(' ', 4) - 4);
  ASSERT_TRUE(b.Start(std::string(kQuietFrontends) + "[[port]]\nPortName = \"COM4\"\n[port.far_end]\nkind = \"tcp\"\nconnect = \"" +
                      endpoint + "\"\n"))
      << b.Output();
  auto ca = a.Connect();
  auto cb = b.Connect();
  ASSERT_TRUE(ca && cb);
  host::SerialPort com3, com4;
  ASSERT_EQ(ca->OpenPort("COM3", &com3), STATUS_SUCCESS);
  ASSERT_EQ(cb->OpenPort("COM4", &com4), STATUS_SUCCESS);
  for (host::SerialPort* p : {&com3, &com4}) {
    ASSERT_EQ(p->SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
    // With both interval and multiplier at MAXULONG and a constant of 200, a read returns at once
    // with whatever has arrived, or waits up to 200 ms for the first byte. ReadFor depends on
    // this.
    ASSERT_EQ(p->SetTimeouts({MAXULONG, MAXULONG, 200, 0, 0}), STATUS_SUCCESS);
  }
  // Until B's connection is up, what A sends is lost on the open line: ping until one arrives.
  const auto deadline = steady_clock::now() + std::chrono::seconds(60);
  std::string got;
  while (got.find('!') == std::string::npos && steady_clock::now() < deadline) {
    ASSERT_EQ(com3.Write(std::string("!")).status, STATUS_SUCCESS);
    // Each round allows 300 ms for a ping to arrive, so several may be under way by the time the
    // first one is seen.
    got += ReadFor(com4, 1, steady_clock::now() + std::chrono::milliseconds(300));
  }
  ASSERT_NE(got.find('!'), std::string::npos) << a.Output() << b.Output();
  // Pings still travelling would end up in front of the real data and break the exact comparison.
  // The purge drops those already received, the pause lets the rest arrive, and the read after it
  // takes them out.
  ASSERT_EQ(com4.Purge(SERIAL_PURGE_RXCLEAR), STATUS_SUCCESS);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ReadFor(com4, 64, steady_clock::now() + std::chrono::milliseconds(300));  // late pings

  std::string there(1000, '\0'), back(700, '\0');
  // Multiplying by 7, an odd number, runs through all 256 byte values before repeating: i = 37
  // gives 259, stored as 3. The other direction counts down from 255 and has another length, so
  // the two streams cannot be mistaken for each other.
  for (size_t i = 0; i < there.size(); ++i) there[i] = static_cast<char>(i * 7);
  for (size_t i = 0; i < back.size(); ++i) back[i] = static_cast<char>(255 - i);
  ASSERT_EQ(com3.Write(there).status, STATUS_SUCCESS);
  EXPECT_EQ(ReadFor(com4, there.size(), steady_clock::now() + std::chrono::seconds(30)), there);
  ASSERT_EQ(com4.Write(back).status, STATUS_SUCCESS);
  EXPECT_EQ(ReadFor(com3, back.size(), steady_clock::now() + std::chrono::seconds(30)), back);
  EXPECT_EQ(com3.Close(), STATUS_SUCCESS);
  EXPECT_EQ(com4.Close(), STATUS_SUCCESS);
  // B, the connecting side, stops first, so A then has to end cleanly after losing its peer.
  ExpectCleanEnd(b, b.Terminate());
  ExpectCleanEnd(a, a.Terminate());
}

TEST(DaemonRun, AProgramOnTheFarEndPtyTalksToThePort) {
  DaemonProcess daemon;
  // kQuietFrontends turns off the PTY frontend, yet the far end's PTY is still expected: here the
  // test program plays the device at the other end of the cable, not a user of the port.
  ASSERT_TRUE(daemon.Start(std::string(kQuietFrontends) + "[[port]]\nPortName = \"COM3\"\n[port.far_end]\nkind = \"pty\"\n"))
      << daemon.Output();
  const std::string link = daemon.runtime_dir() + "/COM3.far";
  // Only the start is compared, since the fact may carry more text after the path.
  EXPECT_EQ(daemon.Fact("COM3 far-end").rfind(link, 0), 0u) << daemon.Output();
  const int fd = ::open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << link;
  auto client = daemon.Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort("COM3", &port), STATUS_SUCCESS);
  ASSERT_EQ(port.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  ASSERT_EQ(port.SetTimeouts({MAXULONG, MAXULONG, 200, 0, 0}), STATUS_SUCCESS);
  ASSERT_EQ(port.Write(std::string("to the far end")).status, STATUS_SUCCESS);
  std::string got;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  // 14 is the length of "to the far end"; the loop gathers pieces until that many bytes came or
  // the deadline passed.
  while (got.size() < 14 && steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[64];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  EXPECT_EQ(got, "to the far end");
  ASSERT_EQ(::write(fd, "and back", 8), 8);
  // The opposite direction: bytes written to the far-end PTY must come out of the port's receive
  // side.
  EXPECT_EQ(ReadFor(port, 8, steady_clock::now() + std::chrono::seconds(30)), "and back");
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  ::close(fd);
  ExpectCleanEnd(daemon, daemon.Terminate());
}

}  // namespace
}  // namespace daemon_test
