// What a program does to its tty besides settings and data: flushes, tcflow, custom rates, and a
// port that another client holds.
#include <termios.h>

#include "daemon/pty_fixture.h"

namespace vortcomd_test {
namespace {

class PtyControlTest : public PtyTest {
 protected:
  void SetUp() override { peer_.FollowChipSettings(true); }
  chipsim::ScriptedPeer peer_;
};

// Output the port holds (the peer keeps CTS down) is dropped by tcflush(TCOFLUSH), with what waits
// in the PTY behind the writes in flight; what the program writes after it goes out once the peer
// lets it.
TEST_F(PtyControlTest, FlushingOutputPurgesWhatThePortStillHolds) {
  peer_.SetLines({false, true, true, false});
  StartPaced(&peer_);
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  // As much as the PTY takes: more than the frontend may have in flight.
  const std::vector<uint8_t> held = Pattern(256 * 1024);
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
  const ssize_t taken = ::write(fd, held.data(), held.size());
  ASSERT_GT(taken, 0);
  ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK), 0);
  ASSERT_TRUE(Eventually([&] { return CommStatus().AmountInOutQueue > 0; }));
  EXPECT_NE(CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_CTS, 0u);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::tcflush(fd, TCOFLUSH), 0);
  ASSERT_TRUE(Eventually([&] { return CommStatus().AmountInOutQueue == 0; }));
  peer_.SetLines({true, true, true, false});
  ASSERT_TRUE(WriteAll(fd, {'n', 'e', 'x', 't'}));
  ASSERT_TRUE(Eventually([&] { return peer_.Received().size() >= 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(peer_.Received(), (std::vector<uint8_t>{'n', 'e', 'x', 't'}));
}

// The peer sends far more than the way holds while the program does not read; tcflush(TCIFLUSH)
// discards what the port and the PTY hold, and what the peer had not yet sent at the flush still
// arrives, whole and in order.
TEST_F(PtyControlTest, FlushingInputDiscardsWhatTheProgramHasNotTaken) {
  peer_.SetFlowControl(chipsim::PeerFlow::kRtsCts);
  PtyTestOptions options;
  options.unpaced = false;
  options.far_end = &peer_;
  // The peer catches up on a late timer in one burst, whatever RTS does meanwhile: a FIFO that
  // holds the whole stream loses nothing to that on a loaded machine.
  options.rx_fifo_size = size_t{1} << 20;
  Start(options);
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  const std::vector<uint8_t> data = Pattern(256 * 1024, 3);
  peer_.Send(data);
  // The port's ring holds bytes: the PTY is full and the frontend has stopped reading.
  ASSERT_TRUE(Eventually([&] { return CommStatus().AmountInInQueue > 0 && peer_.PendingToSend() > 0; }));
  const size_t unsent = peer_.PendingToSend();
  ASSERT_EQ(::tcflush(fd, TCIFLUSH), 0);
  const std::vector<uint8_t> got = ReadFor(fd, data.size());
  EXPECT_EQ(peer_.PendingToSend(), 0u);
  ASSERT_LT(got.size(), data.size());
  const size_t tail = static_cast<size_t>(
      std::mismatch(got.rbegin(), got.rend(), data.rbegin(), data.rend()).first - got.rbegin());
  // What the peer sends between the count and the frontend's purge goes with the flush: at most
  // an eighth of a second of the line (a generous allowance for a loaded machine).
  EXPECT_GE(tail + 921600 / 10 / 8, unsent) << "of " << got.size() << " bytes read after the flush";
}

// tcflow(TCOOFF) stops the port's transmitter as an XOFF would, TCOON lets it go on.
TEST_F(PtyControlTest, SuspendedOutputHoldsTheTransmitter) {
  StartPaced(&peer_);
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::tcflow(fd, TCOOFF), 0);
  ASSERT_TRUE(Eventually([&] { return (CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON) != 0; }));
  ASSERT_EQ(::tcflow(fd, TCOON), 0);
  ASSERT_TRUE(Eventually([&] { return (CommStatus().HoldReasons & SERIAL_TX_WAITING_FOR_XON) == 0; }));
  ASSERT_TRUE(WriteAll(fd, {'g', 'o'}));
  EXPECT_TRUE(Eventually([&] { return peer_.Received() == std::vector<uint8_t>{'g', 'o'}; }));
}

TEST_F(PtyControlTest, ACustomRateReachesThePort) {
  StartPaced(&peer_);
  const int fd = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
  ASSERT_TRUE(SetCustomRate(fd, 6000000));
  EXPECT_TRUE(Eventually([&] { return Baud() == 6000000; }));
  EXPECT_EQ(Chip().line_settings().rate, 6000000u);
}

// While another client holds the port (the device is exclusive), a program that opens the tty is
// hung up and the link names a fresh pseudo-terminal; once the port is free, the link serves.
TEST_F(PtyControlTest, AProgramIsHungUpWhileAnotherClientHoldsThePort) {
  StartPaced(&peer_);
  host::SerialPort other;
  ASSERT_EQ(host::SerialPort::Open(system_->io(), kDeviceName, &other), STATUS_SUCCESS);
  std::string before;
  OnLoop([&] { before = frontend_->SlavePath(); });
  const int fd = OpenSlave(O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  EXPECT_NE(p.revents & POLLHUP, 0);
  std::string after;
  OnLoop([&] { after = frontend_->SlavePath(); });
  EXPECT_NE(after, before);
  EXPECT_EQ(std::filesystem::read_symlink(link_).string(), after);
  CloseSlave(fd);

  ASSERT_EQ(other.Close(), STATUS_SUCCESS);
  const int again = OpenSlave();
  ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
  ASSERT_TRUE(WriteAll(again, {'o', 'k'}));
  EXPECT_TRUE(Eventually([&] { return peer_.Received() == std::vector<uint8_t>{'o', 'k'}; }));
}

// What a program wrote just before it closed still goes out: the port stays open until it has.
TEST_F(PtyControlTest, WhatAProgramWroteBeforeClosingStillLeaves) {
  peer_.SetLines({false, true, true, false});
  StartPaced(&peer_);
  const int fd = OpenWithRtsCts();
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, {'b', 'y', 'e'}));
  ASSERT_TRUE(Eventually([&] { return CommStatus().AmountInOutQueue == 3; }));
  CloseSlave(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(PortOpen());
  peer_.SetLines({true, true, true, false});
  EXPECT_TRUE(Eventually([&] { return peer_.Received() == std::vector<uint8_t>{'b', 'y', 'e'}; }));
  EXPECT_TRUE(Eventually([&] { return !PortOpen(); }));
}

}  // namespace
}  // namespace vortcomd_test
