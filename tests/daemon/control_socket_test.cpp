// The control socket end to end in one process: a program's client (host::ControlClient) reaches
// the hosted system through the socket and uses the port with the same typed helpers as in the
// daemon's process.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstring>
#include <thread>

#include "daemon/hosted_fixture.h"
#include "host/control_client.h"
#include "host/control_protocol.h"

namespace daemon_test {
namespace {

namespace proto = host::control;
using std::chrono::steady_clock;

class ControlSocketTest : public HostedTest {
 protected:
  std::unique_ptr<host::ControlClient> Connect() {
    std::string error;
    auto client = host::ControlClient::Connect(socket_path(), &error);
    EXPECT_NE(client, nullptr) << error;
    return client;
  }

  // The first port's name as the driver published it (COM3 once the driver names its ports).
  std::string Name() const { return hosted_->ports().at(0).name; }

  // Opens the first port through a client, retrying while a handle that is going away still holds it.
  NTSTATUS OpenEventually(host::ControlClient& client, host::SerialPort* port) {
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    NTSTATUS status;
    while ((status = client.OpenPort(Name(), port)) == STATUS_ACCESS_DENIED && steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return status;
  }
};

TEST_F(ControlSocketTest, SocketIsPrivateToItsUser) {
  Boot();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ControlSocketTest, ListsThePortsTheDriverNamed) {
  vortcomd::DaemonConfig config = vortcomd::DaemonConfig::Default();
  config.ports.push_back(config.ports.front());
  config.ports[1].port_name = "COM7";
  config.ports[1].chip.generation = 3;
  Boot(config);
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<host::RemotePort> ports;
  ASSERT_EQ(client->ListPorts(&ports), STATUS_SUCCESS);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_EQ(ports[0].name, hosted_->ports()[0].name);
  EXPECT_EQ(ports[1].name, hosted_->ports()[1].name);
  EXPECT_NE(ports[0].name, ports[1].name);
  EXPECT_EQ(ports[1].generation, 3);
  EXPECT_EQ(ports[0].state, "started");
  EXPECT_EQ(ports[0].device.rfind("\\Device\\QuillarkSerial", 0), 0u) << ports[0].device;
  EXPECT_NE(ports[0].device, ports[1].device);
}

TEST_F(ControlSocketTest, OpenByNameIsExclusiveAcrossProgramsAndTheDaemon) {
  Boot();
  auto a = Connect();
  auto b = Connect();
  ASSERT_TRUE(a && b);
  host::SerialPort first, second, local;
  std::string lower = Name();
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ASSERT_EQ(a->OpenPort(lower, &first), STATUS_SUCCESS);  // names compare without regard to case
  EXPECT_TRUE(first.IsOpen());
  EXPECT_EQ(b->OpenPort(Name(), &second), STATUS_ACCESS_DENIED);
  EXPECT_EQ(hosted_->Access(0).open(&local), STATUS_ACCESS_DENIED);
  EXPECT_EQ(b->OpenPort("COM99", &second), STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(first.Close(), STATUS_SUCCESS);
  EXPECT_FALSE(first.IsOpen());
  EXPECT_EQ(b->OpenPort(Name(), &second), STATUS_SUCCESS);
  EXPECT_EQ(second.Close(), STATUS_SUCCESS);
}

TEST_F(ControlSocketTest, DataAndControlsRoundTripThroughTheLoopbackPlug) {
  Boot();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort(Name(), &port), STATUS_SUCCESS);
  ASSERT_EQ(port.SetLine({115200, 7, EVEN_PARITY, STOP_BITS_2}), STATUS_SUCCESS);
  host::LineSettings line;
  ASSERT_EQ(port.GetLine(&line), STATUS_SUCCESS);
  EXPECT_EQ(line, (host::LineSettings{115200, 7, EVEN_PARITY, STOP_BITS_2}));
  EXPECT_EQ(hosted_->ports()[0].chip->line_settings().rate, 115200u);
  ASSERT_EQ(port.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);

  // Overlapped read first, then the write that satisfies it; 0xFF and every other byte value
  // come through as they stand.
  std::vector<uint8_t> out(256);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(255 - i);
  auto read = port.ReadAsync(out.size());
  EXPECT_FALSE(read->Done());
  const platform::IoResult w = port.Write(out);
  EXPECT_EQ(w.status, STATUS_SUCCESS);
  EXPECT_EQ(w.information, out.size());
  EXPECT_EQ(read->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(read->Output(), out);

  // The modem lines follow through the plug: RTS to CTS.
  ASSERT_EQ(port.EscapeFunction(host::Escape::kClrRts), STATUS_SUCCESS);
  ULONG modem = 0;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  do {
    ASSERT_EQ(port.GetModemStatus(&modem), STATUS_SUCCESS);
  } while ((modem & SERIAL_CTS_STATE) != 0 && steady_clock::now() < deadline);
  EXPECT_EQ(modem & SERIAL_CTS_STATE, 0u);

  // A control the driver refuses gives its status, not a broken connection.
  EXPECT_EQ(port.Control(IOCTL_SERIAL_SET_BAUD_RATE, {}, 0).status, STATUS_BUFFER_TOO_SMALL);
  SERIALPERF_STATS stats{};
  ASSERT_EQ(port.GetStats(&stats), STATUS_SUCCESS);
  EXPECT_EQ(stats.ReceivedCount, out.size());
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
}

TEST_F(ControlSocketTest, CancelEndsAPendingReadWithCancelled) {
  Boot();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort(Name(), &port), STATUS_SUCCESS);
  auto read = port.ReadAsync(16);
  auto wait = port.WaitOnMaskAsync();  // no mask set: refused at once
  EXPECT_NE(wait->Wait(), STATUS_PENDING);
  ASSERT_FALSE(read->Done());
  EXPECT_TRUE(port.Cancel(read));
  EXPECT_EQ(read->Wait(), STATUS_CANCELLED);
  EXPECT_FALSE(port.Cancel(read));  // no longer pending

  // CancelAll ends everything pending on the handle.
  auto r1 = port.ReadAsync(4);
  ASSERT_EQ(port.SetWaitMask(SERIAL_EV_RXFLAG), STATUS_SUCCESS);
  auto w1 = port.WaitOnMaskAsync();
  EXPECT_EQ(port.CancelAll(), 2u);
  EXPECT_EQ(r1->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(w1->Wait(), STATUS_CANCELLED);

  // Closing with a request pending answers it first.
  auto r2 = port.ReadAsync(4);
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
  EXPECT_EQ(r2->Wait(), STATUS_CANCELLED);
}

// A raw connection: what a program that dies mid-read leaves behind.
int RawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
void RawSend(int fd, uint8_t kind, uint32_t tag, proto::Writer& body) {
  const std::vector<uint8_t> frame = proto::EncodeFrame(kind, tag, body.bytes());
  ASSERT_EQ(::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
}
// The next reply's status.
NTSTATUS RawReply(int fd, uint64_t* information = nullptr) {
  uint8_t header[proto::kHeaderSize];
  if (::recv(fd, header, sizeof header, MSG_WAITALL) != static_cast<ssize_t>(sizeof header)) return STATUS_UNSUCCESSFUL;
  const uint32_t length = proto::FrameLength(std::span<const uint8_t, 4>(header, 4)).value_or(0);
  std::vector<uint8_t> body(length - 5);
  if (!body.empty() && ::recv(fd, body.data(), body.size(), MSG_WAITALL) != static_cast<ssize_t>(body.size()))
    return STATUS_UNSUCCESSFUL;
  proto::Reply reply;
  if (!proto::DecodeReply(body, &reply)) return STATUS_UNSUCCESSFUL;
  if (information != nullptr) *information = reply.information;
  return reply.status;
}

TEST_F(ControlSocketTest, AClientVanishingMidReadLosesThePortNotTheDaemon) {
  Boot();
  for (int round = 0; round < 3; ++round) {
    const int fd = RawConnect(socket_path());
    ASSERT_GE(fd, 0);
    proto::Writer open;
    open.Str(Name()).U32(GENERIC_READ | GENERIC_WRITE);
    // The connection before this one may still be losing its handle.
    uint64_t handle = 0;
    NTSTATUS status;
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    do {
      RawSend(fd, proto::kOpen, 1, open);
      status = RawReply(fd, &handle);
    } while (status == STATUS_ACCESS_DENIED && steady_clock::now() < deadline);
    ASSERT_EQ(status, STATUS_SUCCESS);
    proto::Writer read;
    read.U32(static_cast<uint32_t>(handle)).U32(64);
    RawSend(fd, proto::kRead, 2, read);
    proto::Writer write;
    write.U32(static_cast<uint32_t>(handle)).Bytes(std::vector<uint8_t>(8, 'x'));
    RawSend(fd, proto::kWrite, 3, write);  // the read takes them and waits for more
    EXPECT_EQ(RawReply(fd), STATUS_SUCCESS);
    ::close(fd);  // gone, with the read pending
  }
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(OpenEventually(*client, &port), STATUS_SUCCESS);
  const std::string text = "still here";
  ASSERT_EQ(port.Write(text).status, STATUS_SUCCESS);
  const platform::IoResult r = port.Read(text.size());
  EXPECT_EQ(std::string(r.output.begin(), r.output.end()), text);
  EXPECT_EQ(server_->connections(), 1u);
}

// Connections that go while their requests are completing: the replies find the connection gone,
// the handles are closed once, and the port is free for the next program.
TEST_F(ControlSocketTest, ClientsVanishWhileCompletionsAreInFlight) {
  Boot();
  for (int round = 0; round < 15; ++round) {
    const int fd = RawConnect(socket_path());
    ASSERT_GE(fd, 0);
    proto::Writer open;
    open.Str(Name()).U32(GENERIC_READ | GENERIC_WRITE);
    uint64_t handle = 0;
    NTSTATUS status;
    const auto deadline = steady_clock::now() + std::chrono::seconds(30);
    do {
      RawSend(fd, proto::kOpen, 1, open);
      status = RawReply(fd, &handle);
    } while (status == STATUS_ACCESS_DENIED && steady_clock::now() < deadline);
    ASSERT_EQ(status, STATUS_SUCCESS) << "round " << round;
    const uint32_t h = static_cast<uint32_t>(handle);
    for (uint32_t tag = 2; tag < 8; tag += 2) {
      proto::Writer read, write;
      read.U32(h).U32(16);
      write.U32(h).Bytes(std::vector<uint8_t>(16, static_cast<uint8_t>(round)));
      RawSend(fd, proto::kRead, tag, read);
      RawSend(fd, proto::kWrite, tag + 1, write);
    }
    if (round % 3 == 1) std::this_thread::sleep_for(std::chrono::microseconds(500 * (round % 5)));
    ::close(fd);  // gone with replies unread and requests completing
  }
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(OpenEventually(*client, &port), STATUS_SUCCESS);
  // Bytes of the last rounds may still be on the line: what matters is that this one comes back.
  ASSERT_EQ(port.SetTimeouts({MAXULONG, MAXULONG, 200, 0, 0}), STATUS_SUCCESS);
  ASSERT_EQ(port.Write(std::string("after")).status, STATUS_SUCCESS);
  std::string got;
  const auto deadline = steady_clock::now() + std::chrono::seconds(30);
  while (got.find("after") == std::string::npos && steady_clock::now() < deadline) {
    const platform::IoResult r = port.Read(64);
    ASSERT_TRUE(NT_SUCCESS(r.status));
    got.append(r.output.begin(), r.output.end());
  }
  EXPECT_NE(got.find("after"), std::string::npos) << got.size();
  EXPECT_EQ(port.Close(), STATUS_SUCCESS);
}

TEST_F(ControlSocketTest, MalformedRequestsGetClearErrors) {
  Boot();
  const int fd = RawConnect(socket_path());
  ASSERT_GE(fd, 0);
  struct Case {
    uint8_t kind;
    std::vector<uint8_t> body;
    NTSTATUS expected;
  };
  proto::Writer huge_read;
  huge_read.U32(1).U32(proto::kMaxTransfer + 1);
  proto::Writer open_empty;
  open_empty.Str("").U32(GENERIC_READ);
  proto::Writer open_short;
  open_short.U16(40).Bytes(std::vector<uint8_t>{'C', 'O'});
  proto::Writer no_handle;
  no_handle.U32(99).U32(4);
  const Case cases[] = {
      {proto::kHello, {}, STATUS_INVALID_PARAMETER},
      {proto::kOpen, open_empty.bytes(), STATUS_INVALID_PARAMETER},
      {proto::kOpen, open_short.bytes(), STATUS_INVALID_PARAMETER},
      {proto::kRead, no_handle.bytes(), STATUS_INVALID_HANDLE},
      {proto::kClose, {1, 0}, STATUS_INVALID_PARAMETER},
      {0x5A, {0, 0, 0, 0}, STATUS_NOT_IMPLEMENTED},
  };
  uint32_t tag = 10;
  for (const Case& c : cases) {
    proto::Writer body;
    body.Bytes(c.body);
    RawSend(fd, c.kind, ++tag, body);
    EXPECT_EQ(RawReply(fd), c.expected) << "kind " << int(c.kind);
  }
  // With a port open, a read longer than a frame carries is refused, and the handle goes on.
  proto::Writer open;
  open.Str(Name()).U32(GENERIC_READ | GENERIC_WRITE);
  RawSend(fd, proto::kOpen, 50, open);
  uint64_t handle = 0;
  ASSERT_EQ(RawReply(fd, &handle), STATUS_SUCCESS);
  proto::Writer big;
  big.U32(static_cast<uint32_t>(handle)).U32(proto::kMaxTransfer + 1);
  RawSend(fd, proto::kRead, 51, big);
  EXPECT_EQ(RawReply(fd), STATUS_INVALID_PARAMETER);
  proto::Writer close;
  close.U32(static_cast<uint32_t>(handle));
  RawSend(fd, proto::kClose, 52, close);
  EXPECT_EQ(RawReply(fd), STATUS_SUCCESS);
  // A frame beyond the limit ends the connection.
  const uint8_t oversized[] = {0xFF, 0xFF, 0xFF, 0x7F, proto::kList, 0, 0, 0, 0};
  ASSERT_EQ(::send(fd, oversized, sizeof oversized, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof oversized));
  uint8_t byte;
  EXPECT_LE(::recv(fd, &byte, 1, 0), 0);  // end of stream, or reset with the frame unread
  ::close(fd);
}

TEST_F(ControlSocketTest, ManagementBlocksAnswerThroughTheSocket) {
  Boot();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  std::vector<host::RemoteWmiBlock> blocks;
  ASSERT_EQ(client->WmiBlocks(&blocks), STATUS_SUCCESS);
  const std::vector<GUID> local = hosted_->system().wmi().RegisteredGuids();
  ASSERT_EQ(local.size(), 5u) << "the five serial blocks of the port";
  ASSERT_EQ(blocks.size(), local.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_TRUE(blocks[i].guid == local[i]);
    ASSERT_EQ(blocks[i].instances.size(), 1u);
    const platform::WmiResult remote = client->WmiQuery(blocks[i].guid, 0, 4096);
    const platform::WmiResult here = hosted_->system().wmi().QueryBlock(local[i], 0, 4096);
    EXPECT_EQ(remote.status, here.status);
    EXPECT_EQ(remote.size, here.size);
    EXPECT_EQ(remote.data, here.data);
  }
  EXPECT_EQ(client->WmiQuery(blocks[0].guid, 5, 4096).status, STATUS_WMI_INSTANCE_NOT_FOUND);
}

TEST_F(ControlSocketTest, ADaemonGoingAwayEndsPendingRequestsAsNotConnected) {
  Boot();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort(Name(), &port), STATUS_SUCCESS);
  auto read = port.ReadAsync(8);
  OnLoop([this] { server_->Stop(); });
  // The daemon closed the handle (the read ends cancelled) or the connection went first.
  const NTSTATUS status = read->Wait();
  EXPECT_TRUE(status == STATUS_CANCELLED || status == STATUS_DEVICE_NOT_CONNECTED) << std::hex << status;
  const auto deadline = steady_clock::now() + std::chrono::seconds(10);
  while (client->connected() && steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(client->connected());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_EQ(port.Write(std::string("x")).status, STATUS_DEVICE_NOT_CONNECTED);
  std::vector<host::RemotePort> ports;
  EXPECT_EQ(client->ListPorts(&ports), STATUS_DEVICE_NOT_CONNECTED);
}

// The event loop stops first, with a connection's read outstanding; the server then stops and goes
// away, and the connection's last handler, which the loop never ran, is freed only with the loop.
// The handles the connection opened are closed all the same.
TEST_F(ControlSocketTest, AServerStoppedAfterTheLoopLeavesNothingBehind) {
  Boot();
  auto client = Connect();
  ASSERT_NE(client, nullptr);
  host::SerialPort port;
  ASSERT_EQ(client->OpenPort(Name(), &port), STATUS_SUCCESS);
  platform::IoManager& io = hosted_->system().io();
  const std::u16string device = vortcomd::Widen(hosted_->ports().at(0).device);
  ASSERT_EQ(io.OpenHandleCount(device), 1u);
  work_.reset();
  io_.stop();
  loop_.join();
  server_->Stop();
  EXPECT_EQ(server_->connections(), 0u);
  EXPECT_EQ(io.OpenHandleCount(device), 0u);
  server_.reset();
}

}  // namespace
}  // namespace daemon_test
