// The request engine across a power-down: the queue stop hands back what the driver holds, the
// requests being completed at that moment end the stop for themselves, and after the resume every
// manual queue is served again in order.
//
// Deterministic cases on the simulation (a read and one behind it, writes held by the
// application's XOFF, a held write cancelled while it waits to be delivered again), and sleep and
// resume cycles with short reads and writes in flight on the real-time executor and in chaos mode
// across seeds.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "seeds.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

class PowerEngineTest : public PortTest {
 protected:
  SERIAL_STATUS CommStatus() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status;
  }

  void SleepAndResume() {
    ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
    ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  }
};

// Read 1 is current (it waits for bytes), read 2 waits in the read queue.  After sleep and resume
// both are served, in the order they were issued.
TEST_F(PowerEngineTest, AReadCurrentAtSleepStaysAheadOfTheReadBehindIt) {
  OpenPort();
  const auto first = port_.ReadAsync(1);
  const auto second = port_.ReadAsync(1);
  Run();
  ASSERT_FALSE(first->Done());
  ASSERT_FALSE(second->Done());
  SleepAndResume();
  ASSERT_EQ(port_.Write("ab").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(first->Result().output, Bytes("a"));
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  EXPECT_EQ(second->Result().output, Bytes("b"));
}

// Read 1 already holds bytes when the system sleeps: it completes with them, and read 2, left in
// the read queue while the queue was held, is served after the resume without a third read.
TEST_F(PowerEngineTest, AReadFinishedByTheSleepLeavesTheNextOneToBeServedAfterTheResume) {
  OpenPort();
  const auto first = port_.ReadAsync(4);
  const auto second = port_.ReadAsync(2);
  ASSERT_EQ(port_.Write("ab").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Ext()->PerfStats.ReceivedCount == 2; }, 100 * kMs, "bytes received"));
  ASSERT_FALSE(first->Done());
  SleepAndResume();
  ASSERT_TRUE(WaitDone(first));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(first->Result().output, Bytes("ab"));
  ASSERT_EQ(port_.Write("cd").status, STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(second)) << "the read left in the read queue was never served";
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  EXPECT_EQ(second->Result().output, Bytes("cd"));
}

// Writes held by the application's XOFF: write 1 is current, write 2 waits behind it.  After
// sleep and resume they leave the chip in the order they were issued.
TEST_F(PowerEngineTest, HeldWritesLeaveInTheirOrderAfterSleepAndResume) {
  OpenPort();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto first = port_.WriteAsync(Bytes("abc"));
  const auto second = port_.WriteAsync(Bytes("def"));
  Run();
  ASSERT_FALSE(first->Done());
  ASSERT_FALSE(second->Done());
  SleepAndResume();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(first));
  ASSERT_TRUE(WaitDone(second));
  EXPECT_EQ(first->Status(), STATUS_SUCCESS);
  EXPECT_EQ(second->Status(), STATUS_SUCCESS);
  const platform::IoResult read = port_.Read(6);
  EXPECT_EQ(read.status, STATUS_SUCCESS);
  EXPECT_EQ(read.output, Bytes("abcdef")) << "bytes reordered on the wire";
  EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
}

// A held 7-byte write is handed back by the sleep and cancelled while it waits to be delivered
// again: its share of the output queue is given back exactly once.
TEST_F(PowerEngineTest, AHeldWriteCancelledAfterTheSleepLeavesNothingInTheOutputQueue) {
  OpenPort();
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXoff), STATUS_SUCCESS);
  const auto write = port_.WriteAsync(Bytes("7 bytes"));
  Run();
  ASSERT_EQ(CommStatus().AmountInOutQueue, 7u);
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(port_.Cancel(write));
  ASSERT_TRUE(WaitDone(write));
  EXPECT_EQ(write->Status(), STATUS_CANCELLED);
  EXPECT_EQ(Ext()->TxBytesQueued, 0u);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
  // The port goes on writing.
  ASSERT_EQ(port_.EscapeFunction(host::Escape::kSetXon), STATUS_SUCCESS);
  ASSERT_EQ(port_.Write("ok").status, STATUS_SUCCESS);
  EXPECT_EQ(port_.Read(2).output, Bytes("ok"));
  EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
}

// An immediate character whose transfer is under way when the system sleeps completes with it (it
// went to the chip), and an XOFF counter whose character went out ends cancelled: neither is
// delivered again to send its character a second time, and each gives its share of the output
// queue back once.  The immediate character's request never passed SerialStartOrForward: the stop
// finds the device through the queue.
TEST_F(PowerEngineTest, CharactersAlreadySentAreNotSentAgainAfterTheSleep) {
  BootOptions options;
  options.faults.push_back(chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(1).Delay(100 * kMs));
  OpenPort(std::move(options));
  const auto immediate = port_.handle().DeviceIoControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, Bytes("!"), 0);
  Elapse(2 * kMs);
  ASSERT_FALSE(immediate->Done()) << "the immediate character's transfer is delayed";
  ASSERT_NE(Ext()->CurrentImmediateRequest, nullptr);
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(immediate));
  EXPECT_EQ(immediate->Status(), STATUS_SUCCESS);

  const SERIAL_XOFF_COUNTER counter{0, 100, 0x13};
  const auto xoff = port_.handle().DeviceIoControlAsync(
      IOCTL_SERIAL_XOFF_COUNTER, {reinterpret_cast<const uint8_t*>(&counter), sizeof(counter)}, 0);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitFor([&] { return Ext()->CurrentXoffRequest != nullptr; }, 100 * kMs, "XOFF counter counting"));
  ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
  ASSERT_TRUE(WaitDone(xoff));
  EXPECT_EQ(xoff->Status(), STATUS_CANCELLED);
  ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
  Elapse(50 * kMs);
  EXPECT_EQ(Wire().BulkOutBytes(), (std::vector<uint8_t>{'!', 0x13}));
  EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
}

// Sleep and resume cycles while short reads (2 ms total time-out) and writes are in flight: every
// request completes exactly once (the verifier reports a request acknowledged, requeued or
// completed while it is being completed elsewhere), nothing is left pending and the output queue
// is empty at the end.
class PowerCycles : public PowerEngineTest {
 protected:
  struct Tracked {
    std::shared_ptr<platform::IoOperation> op;
    std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
  };

  void Track(std::shared_ptr<platform::IoOperation> op) {
    Tracked t;
    t.op = std::move(op);
    auto count = t.completions;
    t.op->OnComplete([count](const platform::IoResult&) { count->fetch_add(1); });
    tracked_.push_back(std::move(t));
  }

  void Cycles(BootOptions options, int cycles) {
    OpenPort(std::move(options));
    ASSERT_EQ(port_.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
    ASSERT_EQ(port_.SetTimeouts({0, 0, 2, 0, 0}), STATUS_SUCCESS);
    for (int cycle = 0; cycle < cycles; ++cycle) {
      for (int i = 0; i < 3; ++i) {
        Track(port_.ReadAsync(1 + (cycle + i) % 3));
        Track(port_.WriteAsync(Bytes(std::string(1 + i, char('a' + cycle % 26)))));
      }
      Elapse((cycle % 4) * kMs);
      ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
      ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
    }
    for (const Tracked& t : tracked_)
      EXPECT_TRUE(WaitDone(t.op, 2000 * kMs)) << "a request never completed";
    for (const Tracked& t : tracked_) EXPECT_EQ(t.completions->load(), 1);
    EXPECT_EQ(CommStatus().AmountInOutQueue, 0u);
  }

  std::vector<Tracked> tracked_;
};

class PowerCyclesRealTime : public PowerCycles {};

TEST_F(PowerCyclesRealTime, ShortReadsAndWritesAcrossSleepAndResumeCompleteOnce) {
  BootOptions options;
  options.system.executor = platform::ExecutorKind::kRealTime;
  Cycles(std::move(options), 3);
}

class PowerCyclesChaos : public PowerCycles, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(PowerCyclesChaos, ShortReadsAndWritesAcrossSleepAndResumeCompleteOnce) {
  BootOptions options;
  options.system.sim.seed = GetParam();
  options.system.sim.chaos = true;
  Cycles(std::move(options), 20);
}

INSTANTIATE_TEST_SUITE_P(Seeds, PowerCyclesChaos, ChaosSeeds(1, 20), SeedName);

}  // namespace
}  // namespace vortcom_test
