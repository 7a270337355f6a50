// Queues and requests: delivery, buffers, state bits, forward / retrieve, purge, stop, zero-length.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fx_sample_driver.h"
#include "platform/verifier.h"

namespace sample {
namespace {

using platform::IoResult;

class QueueTest : public Fixture {};

ULONG HoldState(Fixture& f) {
  IoResult r = f.Control(kQueueState, {}, sizeof(ULONG));
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.output.size(), sizeof(ULONG));
  ULONG bits = 0;
  if (r.output.size() == sizeof(ULONG)) std::memcpy(&bits, r.output.data(), sizeof(bits));
  return bits;
}

TEST_F(QueueTest, EchoCopiesThroughTheSystemBuffer) {
  OpenDefault();
  IoResult r = Control(kEcho, {1, 2, 3, 4}, 8);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 4u);
  EXPECT_EQ(r.output, (std::vector<uint8_t>{1, 2, 3, 4}));
  // An output buffer shorter than the driver's minimum is refused by the buffer retrieval.
  r = Control(kEcho, {1, 2, 3, 4}, 2);
  EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(r.output.empty());
}

TEST_F(QueueTest, WriteCompletesWithItsLength) {
  OpenDefault();
  std::vector<uint8_t> data(10, 0x5A);
  IoResult r = H().Write(data);
  EXPECT_EQ(r.status, STATUS_SUCCESS);
  EXPECT_EQ(r.information, 10u);
  EXPECT_EQ(S().writes, 1);
}

struct ZeroCase {
  bool allow;
  bool read;
  int expected_driver_calls;
};

class ZeroLengthTest : public Fixture, public ::testing::WithParamInterface<ZeroCase> {};

TEST_P(ZeroLengthTest, ZeroLengthTransfers) {
  S().allow_zero_length = GetParam().allow;
  Boot();
  OpenDefault();
  if (GetParam().read) {
    auto op = H().ReadAsync(0);
    sim().RunUntilIdle();
    EXPECT_EQ(S().reads, GetParam().expected_driver_calls);
    if (GetParam().allow) {
      EXPECT_FALSE(op->Done());  // the sample holds reads
      EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
    }
    EXPECT_EQ(op->Wait(), STATUS_SUCCESS);
  } else {
    IoResult r = H().Write({});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(S().writes, GetParam().expected_driver_calls);
  }
  EXPECT_EQ(GetParam().read ? S().writes : S().reads, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ZeroLengthTest,
                         ::testing::Values(ZeroCase{false, true, 0}, ZeroCase{false, false, 0},
                                           ZeroCase{true, true, 1}, ZeroCase{true, false, 1}));

TEST_F(QueueTest, StateBitsFollowWaitingAndOwnedRequests) {
  OpenDefault();
  const ULONG idle = WdfIoQueueAcceptRequests | WdfIoQueueDispatchRequests | WdfIoQueueNoRequests |
                     WdfIoQueueDriverNoRequests;
  EXPECT_EQ(HoldState(*this), idle);
  auto held = H().DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  ASSERT_FALSE(held->Done());
  // One request waits in the manual queue; none taken from it.
  EXPECT_EQ(HoldState(*this), idle & ~WdfIoQueueNoRequests);
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(HoldState(*this), idle);
  // Purged: no longer accepting nor dispatching until started.
  EXPECT_EQ(Control(kPurgeHoldQueue).status, STATUS_SUCCESS);
  EXPECT_EQ(HoldState(*this), WdfIoQueueNoRequests | WdfIoQueueDriverNoRequests);
  EXPECT_EQ(Control(kStartHoldQueue).status, STATUS_SUCCESS);
  EXPECT_EQ(HoldState(*this), idle);
}

TEST_F(QueueTest, RetrieveGivesRequestsInArrivalOrder) {
  OpenDefault();
  auto first = H().ReadAsync(4);
  auto second = H().ReadAsync(4);
  sim().RunUntilIdle();
  EXPECT_EQ(S().reads, 2);
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  sim().RunUntilIdle();
  EXPECT_TRUE(first->Done());
  EXPECT_FALSE(second->Done());
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  EXPECT_EQ(second->Wait(), STATUS_SUCCESS);
  // An empty manual queue gives nothing.
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_NO_MORE_ENTRIES);
}

TEST_F(QueueTest, PurgeCancelsWaitingRequestsAndRefusesNewOnesUntilStarted) {
  OpenDefault();
  auto a = H().DeviceIoControlAsync(kHold, {}, 0);
  auto b = H().DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  EXPECT_EQ(Control(kPurgeHoldQueue).status, STATUS_SUCCESS);
  EXPECT_EQ(a->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(b->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().canceled_on_queue, 2);
  // Forwarding into the purged queue fails; the sample completes with that status.
  EXPECT_EQ(Control(kHold).status, STATUS_INVALID_DEVICE_STATE);
  EXPECT_EQ(Control(kStartHoldQueue).status, STATUS_SUCCESS);
  auto c = H().DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  EXPECT_FALSE(c->Done());
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  EXPECT_EQ(c->Wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, StopSynchronouslyWaitsForRequestsTakenFromTheQueue) {
  OpenDefault();
  auto held = H().DeviceIoControlAsync(kHold, {}, 0);
  sim().RunUntilIdle();
  ASSERT_EQ(Control(kTakeHeld).status, STATUS_SUCCESS);
  ASSERT_NE(S().taken, nullptr);
  const LONGLONG start = sim().Now();
  // The stop returns only once the timer (10 ms later) has completed the request the driver took.
  EXPECT_EQ(Control(kStopWithTimer).status, STATUS_SUCCESS);
  EXPECT_EQ(held->Wait(), STATUS_SUCCESS);
  ASSERT_GE(S().taken_completed_at, 0);
  EXPECT_GE(S().stop_returned_at, S().taken_completed_at);
  EXPECT_GE(S().taken_completed_at - start, 10 * platform::kTick);
}

TEST_F(QueueTest, PreprocessingRoutineEitherCompletesOrHandsOn) {
  EXPECT_EQ(S().second_preprocess_status, STATUS_INVALID_DEVICE_REQUEST);
  OpenDefault();
  IoResult one = H().Read(1);  // answered by the routine without the framework
  EXPECT_EQ(one.status, STATUS_SUCCESS);
  EXPECT_EQ(one.output, std::vector<uint8_t>{0x42});
  EXPECT_EQ(S().reads, 0);
  auto more = H().ReadAsync(4);  // handed on: reaches EvtIoRead through the default queue
  sim().RunUntilIdle();
  EXPECT_EQ(S().reads, 1);
  EXPECT_EQ(S().preprocessed_reads, 2);
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  EXPECT_EQ(more->Wait(), STATUS_SUCCESS);
}

TEST_F(QueueTest, RequestsCarryAZeroFilledContext) {
  OpenDefault();
  auto a = H().ReadAsync(2);
  auto b = H().ReadAsync(2);
  sim().RunUntilIdle();
  // Each read found its context zero, whatever the driver wrote into the previous one.
  EXPECT_EQ(S().contexts_seen, (std::vector<ULONG>{0, 0}));
  Control(kReleaseHeld);
  Control(kReleaseHeld);
  EXPECT_EQ(a->Wait(), STATUS_SUCCESS);
  EXPECT_EQ(b->Wait(), STATUS_SUCCESS);
}

// A cancelled request arriving in a queue, whichever way it arrives, is handed to the queue's
// EvtIoCanceledOnQueue; what the driver allocates there is the device's, so a block it forgets is
// reported when the device is removed.
struct ArrivalCase {
  const char* name;
  void (*arrive)(QueueTest& t, const std::shared_ptr<platform::IoOperation>& op);
  ULONG first;  // the control that brings the request to the driver
};

class CanceledOnArrivalTest : public QueueTest, public ::testing::WithParamInterface<ArrivalCase> {};

TEST_P(CanceledOnArrivalTest, WhatTheCallbackAllocatesIsTheDevices) {
  const ArrivalCase& c = GetParam();
  OpenDefault();
  constexpr ULONG kTag = 0x64516E43;  // "CnQd"
  S().canceled_on_queue_leak_tag = kTag;
  auto op = H().DeviceIoControlAsync(c.first, {}, 0);
  sim().RunUntilIdle();
  ASSERT_FALSE(op->Done());
  c.arrive(*this, op);
  EXPECT_EQ(op->Wait(), STATUS_CANCELLED);
  EXPECT_EQ(S().canceled_on_queue, 1);
  S().canceled_on_queue_leak_tag = 0;
  platform::ScopedViolationRecorder rec;
  EXPECT_EQ(H().Close(), STATUS_SUCCESS);
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  ASSERT_EQ(rec.Count("pool-leak"), 1u);
  EXPECT_NE(rec.violations()[0].message.find("CnQd"), std::string::npos) << rec.violations()[0].message;
  EXPECT_EQ(rec.violations().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, CanceledOnArrivalTest,
    ::testing::Values(
        // Cancelled while it waits in the hold queue.
        ArrivalCase{"CancelledWhileWaiting",
                    [](QueueTest& t, const std::shared_ptr<platform::IoOperation>& op) {
                      EXPECT_TRUE(t.H().Cancel(op));
                    },
                    kHold},
        // The hold queue purged under it.
        ArrivalCase{"Purged",
                    [](QueueTest& t, const std::shared_ptr<platform::IoOperation>&) {
                      EXPECT_EQ(t.Control(kPurgeHoldQueue).status, STATUS_SUCCESS);
                    },
                    kHold},
        // Cancelled while the driver kept it, then forwarded.
        ArrivalCase{"ForwardedAfterCancel",
                    [](QueueTest& t, const std::shared_ptr<platform::IoOperation>& op) {
                      EXPECT_TRUE(t.H().Cancel(op));
                      t.sim().RunUntilIdle();
                      EXPECT_FALSE(op->Done());
                      EXPECT_EQ(t.Control(kForwardKept).status, STATUS_SUCCESS);
                    },
                    kKeep},
        // Taken from the hold queue, cancelled there, and requeued by EvtIoStop when the device sleeps.
        ArrivalCase{"RequeuedAfterCancel",
                    [](QueueTest& t, const std::shared_ptr<platform::IoOperation>& op) {
                      EXPECT_EQ(t.Control(kTakeHeld).status, STATUS_SUCCESS);
                      EXPECT_TRUE(t.H().Cancel(op));
                      t.sim().RunUntilIdle();
                      EXPECT_FALSE(op->Done());
                      EXPECT_EQ(t.sys().pnp().Sleep(), STATUS_SUCCESS);
                      EXPECT_EQ(t.sys().pnp().Resume(), STATUS_SUCCESS);
                    },
                    kHold}),
    [](const ::testing::TestParamInfo<ArrivalCase>& info) { return info.param.name; });

// The cancellation of a request races its forward on the real-time executor: it is cancelled
// while the driver keeps it (then on arrival in the hold queue) or after it was forwarded (while it
// waits there); the rounds meet both.  Either way it reaches EvtIoCanceledOnQueue once and
// completes once, cancelled.
class RealTimeQueueTest : public Fixture {
 public:
  void SetUp() override {
    S() = State{};
    config_.executor = platform::ExecutorKind::kRealTime;
    Boot();
  }
};

TEST_F(RealTimeQueueTest, CancelRacingAForwardEndsInTheQueueOnce) {
  OpenDefault();
  constexpr int kRounds = 100;
  for (int i = 0; i < kRounds; ++i) {
    auto op = H().DeviceIoControlAsync(kKeep, {}, 0);
    std::atomic<bool> go{false};
    std::thread canceller([&] {
      while (!go.load()) std::this_thread::yield();
      H().Cancel(op);
    });
    go.store(true);
    // The forward starts a little later each round, so that the cancellation falls before, during
    // and after it.
    for (int spin = 0; spin < i % 10; ++spin) std::this_thread::yield();
    // Forwards the kept request once the driver has it (or not at all if it was cancelled before).
    NTSTATUS forwarded = STATUS_NOT_FOUND;
    while (forwarded == STATUS_NOT_FOUND && !op->Done()) forwarded = Control(kForwardKept).status;
    canceller.join();
    EXPECT_TRUE(forwarded == STATUS_SUCCESS || forwarded == STATUS_NOT_FOUND) << std::hex << forwarded;
    EXPECT_EQ(op->Wait(), STATUS_CANCELLED) << "round " << i;
  }
  // Each EvtIoCanceledOnQueue counted itself before it completed its request.
  EXPECT_EQ(S().canceled_on_queue, kRounds);
  EXPECT_EQ(H().Close(), STATUS_SUCCESS);
}

}  // namespace
}  // namespace sample
