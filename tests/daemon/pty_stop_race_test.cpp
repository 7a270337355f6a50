// The frontend stopped while data flows: reads and writes of the port are in flight, their
// completions on the way to the event loop.  Everything ends cleanly (the verifier watches the
// requests), the program is hung up, and a frontend started again serves the port.  On the
// real-time executor and under chaos seeds of the simulation.
#include <termios.h>

#include "daemon/pty_fixture.h"
#include "seeds.h"

namespace vortcomd_test {
namespace {

class PtyStopRace : public PtyTest {
 protected:
  // Appends what `fd` has now (non-blocking); false once it has hung up.
  static bool TakeSome(int fd, std::vector<uint8_t>* out) {
    uint8_t buffer[4096];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        out->insert(out->end(), buffer, buffer + n);
        continue;
      }
      return n < 0 && errno == EAGAIN;
    }
  }

  // One round: a program opens the link, sends a stream through the plug, and the frontend is
  // stopped once part of it came back; then started again.
  void StopWhileDataFlows(size_t round) {
    const int fd = OpenWithRtsCts();
    ASSERT_GE(fd, 0) << "round " << round;
    ASSERT_EQ(::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
    const std::vector<uint8_t> data = Pattern(32 * 1024, static_cast<uint32_t>(round + 1));
    size_t sent = 0;
    std::vector<uint8_t> got;
    ASSERT_TRUE(Eventually([&] {
      if (sent < data.size()) {
        const ssize_t n = ::write(fd, data.data() + sent, data.size() - sent);
        if (n > 0) sent += static_cast<size_t>(n);
      }
      TakeSome(fd, &got);
      return got.size() >= 1024 + round * 512;
    })) << "round " << round;
    OnLoop([&] { frontend_->Stop(); });
    EXPECT_FALSE(PortOpen());
    EXPECT_FALSE(std::filesystem::is_symlink(link_));
    // What came back before the stop is the start of the stream (after what the line still
    // carried from the round before), and the program is hung up.
    const auto start = std::search(got.begin(), got.end(), data.begin(), data.begin() + 16);
    ASSERT_NE(start, got.end()) << "round " << round;
    EXPECT_TRUE(std::equal(start, got.end(), data.begin())) << "round " << round;
    std::vector<uint8_t> rest;
    EXPECT_TRUE(Eventually([&] { return !TakeSome(fd, &rest); })) << "round " << round;
    CloseSlave(fd);
    std::string error;
    bool started = false;
    OnLoop([&] { started = frontend_->Start(&error); });
    ASSERT_TRUE(started) << error;
  }

  void RoundTripAfterwards() {
    const int fd = OpenSlave(O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(Eventually([&] { return PortOpen(); }));
    termios t = Raw(fd, B921600);
    ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    const std::vector<uint8_t> hello = {'a', 'g', 'a', 'i', 'n'};
    ASSERT_EQ(::write(fd, hello.data(), hello.size()), static_cast<ssize_t>(hello.size()));
    std::vector<uint8_t> got;
    EXPECT_TRUE(Eventually([&] {
      TakeSome(fd, &got);
      return got.size() >= hello.size();
    }));
    EXPECT_EQ(got, hello);
  }
};

TEST_F(PtyStopRace, RealTimeStopsWhileDataFlowsAndStartsAgain) {
  StartPaced();
  for (size_t round = 0; round < 10 && !HasFatalFailure(); ++round) StopWhileDataFlows(round);
  if (!HasFatalFailure()) RoundTripAfterwards();
}

class PtyStopRaceSeeds : public PtyStopRace, public testing::WithParamInterface<uint64_t> {
  vortcom_test::SeedReplay replay_{GetParam()};
};

TEST_P(PtyStopRaceSeeds, StopsWhileDataFlowsAndStartsAgain) {
  PtyTestOptions options;
  options.chaos_seed = GetParam();
  options.unpaced = false;
  Start(options);
  for (size_t round = 0; round < 3 && !HasFatalFailure(); ++round) StopWhileDataFlows(round);
  if (!HasFatalFailure()) RoundTripAfterwards();
}

INSTANTIATE_TEST_SUITE_P(Seeds, PtyStopRaceSeeds, vortcom_test::ChaosSeeds(1, 8), vortcom_test::SeedName);

}  // namespace
}  // namespace vortcomd_test
