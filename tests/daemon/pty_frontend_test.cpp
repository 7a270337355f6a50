// The PTY frontend as programs use it: the slave opened and closed, termios set on it, data
// through the loopback plug.
#include <sys/stat.h>

#include "daemon/pty_fixture.h"

namespace vortcomd_test {
namespace {

using PtyFrontendTest = PtyTest;

TEST_F(PtyFrontendTest, TheLinkNamesAPrivateSlaveAndGoesWithTheFrontend) {
  Start();
  EXPECT_EQ(link_, dir_ + "/vortcom/COM3");
  std::string slave;
  OnLoop([&] { slave = frontend_->SlavePath(); });
  EXPECT_EQ(std::filesystem::read_symlink(link_).string(), slave);
  struct stat st {};
  ASSERT_EQ(::stat(link_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  OnLoop([&] { frontend_->Stop(); });
  EXPECT_FALSE(std::filesystem::is_symlink(link_));
}

TEST_F(PtyFrontendTest, ThePortIsOpenWhileAProgramHasTheSlaveOpen) {
  Start();
  EXPECT_FALSE(PortOpen());
  for (int round = 0; round < 3; ++round) {
    const int first = OpenSlave();
    ASSERT_TRUE(Eventually([&] { return PortOpen(); })) << "round " << round;
    // A second program beside the first; the port stays open until both have gone.
    const int second = OpenSlave();
    CloseSlave(first);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(PortOpen());
    CloseSlave(second);
    ASSERT_TRUE(Eventually([&] { return !PortOpen(); })) << "round " << round;
  }
}

TEST_F(PtyFrontendTest, RateStopBitsAndFlowFollowTermios) {
  Start();
  const int fd = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));

  termios t = Raw(fd, B115200);
  t.c_cflag |= CRTSCTS;
  t.c_iflag |= IXON;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_TRUE(Eventually([&] {
    const SERIAL_HANDFLOW h = HandFlow();
    return Baud() == 115200 && (h.ControlHandShake & SERIAL_CTS_HANDSHAKE) != 0 &&
           (h.FlowReplace & SERIAL_AUTO_TRANSMIT) != 0;
  }));
  SERIAL_HANDFLOW h = HandFlow();
  EXPECT_EQ(h.FlowReplace & SERIAL_RTS_MASK, SERIAL_RTS_HANDSHAKE);
  EXPECT_EQ(h.FlowReplace & SERIAL_AUTO_RECEIVE, 0u);
  EXPECT_EQ(h.ControlHandShake & SERIAL_DTR_MASK, SERIAL_DTR_CONTROL);
  EXPECT_EQ(Chip().line_settings().rate, 115200u);
  EXPECT_EQ(LineControl().StopBits, STOP_BIT_1);

  // Several changes at once: rate, two stop bits, no hardware flow, XON/XOFF the other way.
  t = Raw(fd, B57600);
  t.c_cflag &= ~CRTSCTS;
  t.c_iflag &= ~IXON;
  t.c_cflag |= CSTOPB;
  t.c_iflag |= IXOFF;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_TRUE(Eventually([&] { return Baud() == 57600 && LineControl().StopBits == STOP_BITS_2; }));
  ASSERT_TRUE(Eventually([&] { return (HandFlow().FlowReplace & SERIAL_AUTO_RECEIVE) != 0; }));
  h = HandFlow();
  EXPECT_EQ(h.ControlHandShake & SERIAL_CTS_HANDSHAKE, 0u);
  EXPECT_EQ(h.FlowReplace & SERIAL_RTS_MASK, SERIAL_RTS_CONTROL);
  EXPECT_EQ(h.FlowReplace & SERIAL_AUTO_TRANSMIT, 0u);
  const SERIAL_LINE_CONTROL line = LineControl();
  EXPECT_EQ(line.WordLength, 8);
  EXPECT_EQ(line.Parity, NO_PARITY);
  EXPECT_EQ(Chip().line_settings().rate, 57600u);
  EXPECT_EQ(Chip().line_settings().stop_bits, chipsim::StopBits::kTwo);
}

TEST_F(PtyFrontendTest, TheXonAndXoffCharactersFollowTermios) {
  Start();
  const int fd = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
  termios t = Raw(fd, B9600);
  t.c_iflag |= IXON | IXOFF;
  t.c_cc[VSTART] = 0x05;
  t.c_cc[VSTOP] = 0x06;
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  ASSERT_TRUE(Eventually([&] {
    const SERIAL_CHARS c = Get<SERIAL_CHARS>(IOCTL_SERIAL_GET_CHARS);
    return c.XonChar == 0x05 && c.XoffChar == 0x06;
  }));
  EXPECT_EQ(HandFlow().FlowReplace & (SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE),
            SERIAL_AUTO_TRANSMIT | SERIAL_AUTO_RECEIVE);
}

// As minicom does: c_lflag = 0 on every set, which clears EXTPROC.  The frontend sets it again,
// and every later change still reaches the port.
TEST_F(PtyFrontendTest, ChangesStillArriveFromAProgramThatClearsExtproc) {
  Start();
  const int fd = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
  const speed_t speeds[] = {B38400, B19200, B230400, B4800};
  const ULONG rates[] = {38400, 19200, 230400, 4800};
  for (size_t i = 0; i < std::size(speeds); ++i) {
    termios t = Raw(fd, speeds[i]);
    t.c_lflag = 0;
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    ASSERT_TRUE(Eventually([&] { return Baud() == rates[i]; })) << rates[i];
  }
  ASSERT_TRUE(Eventually([&] {
    termios now{};
    return ::tcgetattr(fd, &now) == 0 && (now.c_lflag & EXTPROC) != 0;
  }));
}

TEST_F(PtyFrontendTest, DataGoesOutAndComesBackThroughThePlug) {
  Start();
  const int fd = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
  termios t = Raw(fd, B115200);
  ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  const std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o', 0x00, 0xFF, 0x11, 0x13, '\r', '\n'};
  ASSERT_TRUE(WriteAll(fd, hello));
  EXPECT_EQ(ReadFor(fd, hello.size()), hello);
  EXPECT_GE(Chip().counters().rx_bytes, hello.size());
}

// 64 KiB each way at once with RTS/CTS through the plug: nothing lost, nothing reordered.
TEST_F(PtyFrontendTest, SixtyFourKibibytesWithNothingLost) {
  StartPaced();
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> data = Pattern(64 * 1024);
  std::thread writer([&] { EXPECT_TRUE(WriteAll(fd, data)); });
  const std::vector<uint8_t> got = ReadFor(fd, data.size());
  writer.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).BufferOverrunErrorCount, 0u);
}

// The program writes far more than every buffer on the way holds and reads nothing for a while:
// the port stops being read, RTS holds the line, the plug's sender waits, the port stops taking
// the program's output, and the program's write blocks.  Then it reads everything, in order.
TEST_F(PtyFrontendTest, AProgramThatDoesNotReadHoldsTheWholeLoopInsteadOfLosingBytes) {
  StartPaced();
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> data = Pattern(512 * 1024, 7);
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(fd, data));
    written = true;
  });
  // Until the line is held: the port's receive side stays busy while nobody reads.
  EXPECT_TRUE(Eventually([&] { return (CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_CTS) != 0; }));
  EXPECT_FALSE(written.load());
  const std::vector<uint8_t> got = ReadFor(fd, data.size());
  writer.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  EXPECT_EQ(Get<SERIALPERF_STATS>(IOCTL_SERIAL_GET_STATS).BufferOverrunErrorCount, 0u);
}

}  // namespace
}  // namespace vortcomd_test
