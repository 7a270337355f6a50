// The UsbBackend contract, the wire log and fault injection.
#include <gtest/gtest.h>

#include "harness.h"

namespace chipsim::testing {
namespace {

using platform::kTick;

// Each submit hands its callback an Outcome counter, so calls shows both when and how often a
// completion ran. A nonzero id means the chip accepted the transfer; the id is also what Cancel
// takes.
TEST(Contract, CompletionsRunLaterAndExactlyOnce) {
  ChipHarness h;
  auto c = h.SubmitControl(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  auto r = h.Read(16);
  EXPECT_NE(c->id, 0u);
  EXPECT_NE(r->id, 0u);
  EXPECT_EQ(c->outcome->calls, 0);  // never inside the submit
  h.sim().RunUntilIdle();
  EXPECT_EQ(c->outcome->calls, 1);
  EXPECT_EQ(r->outcome->calls, 0);  // no data yet
  // Nothing is attached to send data, so the read stays pending after the executor goes idle, and
  // the cancellation is what ends it.
  h.chip().Cancel(r->id);
  EXPECT_EQ(r->outcome->calls, 0);  // the cancellation completes later too
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->outcome->calls, 1);
  EXPECT_EQ(r->outcome->status, TransferStatus::kCancelled);
  // Cancelling a completed or unknown transfer does nothing.
  h.chip().Cancel(r->id);
  h.chip().Cancel(c->id);
  h.chip().Cancel(12345);
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->outcome->calls, 1);
  EXPECT_EQ(c->outcome->calls, 1);
}

// A cancelled write must still tell the caller how many bytes went into the FIFO. With room for 2
// of the 5 bytes, it reports 2; bytes 3, 4 and 5 are dropped, while 1 and 2 still go out.
TEST(Contract, CancelledWriteReportsWhatTheFifoTook) {
  ChipConfig config;
  config.tx_fifo_size = 2;
  ChipHarness h(config);
  ScriptedPeer peer;
  h.chip().Attach(peer);
  h.SetLineCoding(0);  // the UART stands still
  auto w = h.Write({1, 2, 3, 4, 5});
  // This write queues behind the first one. It stays pending after the cancellation because bytes
  // 1 and 2 still fill the FIFO, and it gets in once the line has a rate again.
  auto next = h.Write({6});
  h.sim().RunReady();
  h.chip().Cancel(w->id);
  h.sim().RunReady();
  EXPECT_EQ(w->outcome->status, TransferStatus::kCancelled);
  EXPECT_EQ(w->outcome->length, 2u);
  EXPECT_FALSE(next->outcome->done());  // the FIFO is still full
  h.SetLineCoding(9600);
  h.sim().RunUntilIdle();
  EXPECT_EQ(next->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{1, 2, 6}));
}

// An empty read completes although no data has arrived, unlike a read with a length, which would
// wait.
TEST(Contract, ZeroLengthTransfersCompleteAtOnce) {
  ChipHarness h;
  auto w = h.Write({});
  auto r = h.Read(0);
  h.sim().RunReady();
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(r->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(r->outcome->length, 0u);
}

TEST(WireLog, RecordsRequestsAndTransfersInOrder) {
  ChipHarness h;
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  h.chip().Attach(peer);
  // Moving the clock off zero first makes the submitted times below meaningful: an entry that was
  // never stamped would show 0, not two ticks.
  h.sim().AdvanceBy(2 * kTick);
  h.VendorWrite(0x0001, 0x00F0);
  h.VendorRead(0x0081, 2);
  h.SetLineCoding(9600, 0, 0, 8);
  auto w = h.Write({0x41, 0x42});
  auto r = h.Read(64);
  peer.Send({0x61});
  h.sim().RunUntilIdle();
  const std::vector<WireEntry> all = h.chip().wire_log().All();
  ASSERT_EQ(all.size(), 5u) << h.chip().wire_log().Dump();
  EXPECT_EQ(all[0].ToString(), "ctl 40 01 0001 00f0 0 -> success (0)");
  EXPECT_EQ(all[1].ToString(), "ctl c0 01 0081 0000 2 f0 00 -> success (2)");
  // The rate goes out as a little-endian 32-bit word: 9600 is 0x2580, so the bytes are 80 25 00
  // 00. Stop bits 0, parity 0 and 8 data bits follow.
  EXPECT_EQ(all[2].data, (std::vector<uint8_t>{0x80, 0x25, 0, 0, 0, 0, 8}));
  EXPECT_EQ(all[3].kind, WireEntry::Kind::kBulkOut);
  EXPECT_EQ(all[3].data, (std::vector<uint8_t>{0x41, 0x42}));
  EXPECT_EQ(all[4].kind, WireEntry::Kind::kBulkIn);
  EXPECT_EQ(all[4].data, std::vector<uint8_t>{0x61});
  for (size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
    EXPECT_EQ(all[i].submitted, 2 * kTick);
  }
  EXPECT_EQ(h.chip().wire_log().VendorWrites().size(), 1u);
  EXPECT_EQ(h.chip().wire_log().VendorReads().size(), 1u);
  EXPECT_EQ(h.chip().wire_log().Find(0x21, 0x20).size(), 1u);
  // The optional third argument narrows the search by wValue. The one vendor write went to 0x0001,
  // so asking for 0x0002 finds nothing.
  EXPECT_EQ(h.chip().wire_log().Find(0x40, 0x01, 0x0002).size(), 0u);
  EXPECT_EQ(h.chip().wire_log().Transfers(kBulkOutEndpoint).size(), 1u);
  EXPECT_EQ(h.chip().wire_log().BulkOutBytes(), (std::vector<uint8_t>{0x41, 0x42}));
  h.chip().wire_log().Clear();
  EXPECT_EQ(h.chip().wire_log().Size(), 0u);
  // A pending transfer is logged as pending until it completes.
  auto pending = h.Read(8);
  // The executor has not run since the submit, so the entry is made on submission and its result
  // is filled in later.
  ASSERT_EQ(h.chip().wire_log().Size(), 1u);
  EXPECT_FALSE(h.chip().wire_log().All()[0].result.has_value());
}

// The read takes sequence 1 and the three writes take 2, 3 and 4. A limit of 2 leaves the writes
// with wValue 1 and 2, and the last keeps sequence 4: dropping old entries does not renumber the
// rest.
TEST(WireLog, LimitKeepsTheNewestEntriesAndTheyStillComplete) {
  ChipConfig config;
  config.wire_log_limit = 2;
  ChipHarness h(config);
  auto pending = h.Read(8);
  for (uint16_t n = 0; n < 3; ++n) h.VendorWrite(n, 0x10 + n);
  const std::vector<WireEntry> kept = h.chip().wire_log().All();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].setup.wValue, 1);
  EXPECT_EQ(kept[1].setup.wValue, 2);
  EXPECT_EQ(kept[1].sequence, 4u);
  EXPECT_TRUE(kept[1].Succeeded());
  h.chip().Cancel(pending->id);  // its entry is gone: nothing to update
  h.sim().RunReady();
  EXPECT_EQ(pending->outcome->status, TransferStatus::kCancelled);
  EXPECT_EQ(h.chip().wire_log().Size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Faults

struct NthCase {
  Fault fault;
  std::vector<TransferStatus> expected;  // for four register reads of DCR[2]
};

class NthRequestFaultTest : public ::testing::TestWithParam<NthCase> {};

// The fault counts only requests that match its pattern. The vendor write in each round has
// request type 0x40, not 0xC0, so round i makes exactly the i-th candidate.
TEST_P(NthRequestFaultTest, HitsTheChosenRequests) {
  ChipHarness h;
  h.chip().AddFault(GetParam().fault);
  std::vector<TransferStatus> got;
  for (int i = 0; i < 4; ++i) {
    h.VendorWrite(0x0001, 0x11);  // other requests do not count
    got.push_back(h.Control(0xC0, 0x01, 0x0082, 0, std::vector<uint8_t>(2))->outcome->status);
  }
  EXPECT_EQ(got, GetParam().expected);
}

constexpr TransferStatus kOk = TransferStatus::kSuccess;
constexpr TransferStatus kStall = TransferStatus::kStall;
constexpr TransferStatus kErr = TransferStatus::kError;

// Nth picks the first match to hit and Times how many in a row: Nth(3).Times(2) hits reads 3 and
// 4. Without Times a fault fires once, and Times(0) sets no limit. Fields left out or nullopt
// match any value. The last case names another register, so it never fires.
INSTANTIATE_TEST_SUITE_P(
    Faults, NthRequestFaultTest,
    ::testing::Values(NthCase{Fault::Control(0xC0, 0x01, 0x0082).Nth(2).Stall(), {kOk, kStall, kOk, kOk}},
                      NthCase{Fault::Control(0xC0, 0x01, 0x0082).Nth(1).Fail(), {kErr, kOk, kOk, kOk}},
                      NthCase{Fault::Control(0xC0, 0x01).Nth(3).Times(2).Stall(), {kOk, kOk, kStall, kStall}},
                      NthCase{Fault::Control(0xC0, std::nullopt).Times(0).Fail(), {kErr, kErr, kErr, kErr}},
                      NthCase{Fault::Control(0xC0, 0x01, 0x0081).Stall(), {kOk, kOk, kOk, kOk}}));

// The register number travels in wValue and the new value in wIndex. DCR 0 keeps its 0x01 through
// the stalled write; the fault is then used up, so the same write succeeds.
TEST(Faults, StalledRequestHasNoEffect) {
  ChipHarness h;
  h.chip().AddFault(Fault::Control(0x40, 0x01, 0x0000).Stall());
  EXPECT_EQ(h.VendorWrite(0x0000, 0x41), TransferStatus::kStall);
  EXPECT_EQ(h.chip().Dcr(0), 0x01);
  EXPECT_EQ(h.VendorWrite(0x0000, 0x41), TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().Dcr(0), 0x41);
}

TEST(Faults, ShortRegisterRead) {
  ChipHarness h;
  h.chip().AddFault(Fault::Control(0xC0, 0x01, 0x0080).ShortRead(1));
  // A short read of zero bytes is still a success. VendorRead therefore returns an empty vector,
  // where a failed request would give nullopt.
  h.chip().AddFault(Fault::Control(0xC0, 0x01, 0x0081).ShortRead(0));
  EXPECT_EQ(h.VendorRead(0x0080, 2), std::vector<uint8_t>{0x01});
  EXPECT_EQ(h.VendorRead(0x0081, 2), std::vector<uint8_t>{});
  EXPECT_EQ(h.VendorRead(0x0081, 2), (std::vector<uint8_t>{0x00, 0x00}));
}

TEST(Faults, SlowAnswerCompletesLaterAndCanBeCancelled) {
  ChipHarness h;
  // Two uses are needed, one for the read that is waited out and one for the read cancelled during
  // its delay.
  h.chip().AddFault(Fault::Control(0xC0, 0x01).Times(2).Delay(5 * kTick));
  auto slow = h.SubmitControl(0xC0, 0x01, 0x0082, 0, std::vector<uint8_t>(2));
  h.sim().RunReady();
  EXPECT_FALSE(slow->outcome->done());
  h.sim().AdvanceBy(4 * kTick);
  EXPECT_FALSE(slow->outcome->done());
  h.sim().AdvanceBy(kTick);
  ASSERT_TRUE(slow->outcome->done());
  EXPECT_EQ(slow->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(slow->Data(), (std::vector<uint8_t>{0x44, 0x00}));
  EXPECT_EQ(h.chip().wire_log().All().back().completed, 5 * kTick);

  auto cancelled = h.SubmitControl(0xC0, 0x01, 0x0082, 0, std::vector<uint8_t>(2));
  h.chip().Cancel(cancelled->id);
  // This runs past the moment the delayed answer was due, so a late second completion would show
  // up in calls.
  h.sim().RunUntilIdle();
  EXPECT_EQ(cancelled->outcome->calls, 1);
  EXPECT_EQ(cancelled->outcome->status, TransferStatus::kCancelled);
}

TEST(Faults, SlowBulkInAnswer) {
  ChipHarness h;
  ScriptedPeer peer;
  // Unpaced bytes take no line time, so the three ticks of waiting come from the fault alone.
  peer.SetUnpaced(true);
  h.chip().Attach(peer);
  h.chip().AddFault(Fault::Endpoint(kBulkInEndpoint).Delay(3 * kTick));
  auto r = h.Read(16);
  peer.Send({1, 2});
  h.sim().RunReady();
  EXPECT_FALSE(r->outcome->done());
  h.sim().AdvanceBy(3 * kTick);
  EXPECT_EQ(r->Data(), (std::vector<uint8_t>{1, 2}));
}

struct EndpointFaultCase {
  uint8_t endpoint;
  Fault::Action action;
  TransferStatus expected;
};

class EndpointFaultTest : public ::testing::TestWithParam<EndpointFaultCase> {};

TEST_P(EndpointFaultTest, FailsTheTransfer) {
  const EndpointFaultCase& c = GetParam();
  ChipHarness h;
  Fault f = Fault::Endpoint(c.endpoint);
  // Setting the action directly lets one test body cover both stall and error.
  f.action = c.action;
  h.chip().AddFault(f);
  // The ten bytes are the payload for the OUT endpoint and just the receive buffer for the IN
  // endpoints.
  std::vector<uint8_t> data(10, 0x33);
  auto t = h.SubmitTransfer(c.endpoint, data);
  h.sim().RunUntilIdle();
  EXPECT_EQ(t->outcome->status, c.expected);
  EXPECT_EQ(t->outcome->length, 0u);
  EXPECT_EQ(h.chip().TxFifoLevel(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Endpoints, EndpointFaultTest,
                         ::testing::Values(EndpointFaultCase{kBulkOutEndpoint, Fault::Action::kError, kErr},
                                           EndpointFaultCase{kBulkOutEndpoint, Fault::Action::kStall, kStall},
                                           EndpointFaultCase{kBulkInEndpoint, Fault::Action::kError, kErr},
                                           EndpointFaultCase{kInterruptInEndpoint, Fault::Action::kStall,
                                                             kStall}));

// A transfer caught by the disconnect, including the request that triggers it, completes once with
// kDeviceGone. One submitted afterwards gets id 0 and its completion is never called, so a caller
// must check the id and not wait.
TEST(Faults, DisconnectFailsPendingRefusesNewAndCallsTheHandlerOnce) {
  ChipHarness h;
  int handler_calls = 0;
  h.chip().SetDisconnectHandler([&] { ++handler_calls; });
  // The first interrupt read takes the power-up state, which leaves the second one pending when
  // the device goes.
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  auto irq = h.ReadInterrupt();
  auto r = h.Read(384);
  h.chip().AddFault(Fault::Control(0x21, 0x22).DisconnectDevice());
  auto trigger = h.Control(0x21, 0x22, 3, 0);
  EXPECT_NE(trigger->id, 0u);
  h.sim().RunUntilIdle();
  EXPECT_FALSE(h.chip().Connected());
  for (const auto* t : {trigger.get(), irq.get(), r.get()}) {
    EXPECT_EQ(t->outcome->calls, 1);
    EXPECT_EQ(t->outcome->status, TransferStatus::kDeviceGone);
  }
  EXPECT_EQ(handler_calls, 1);
  auto refused = h.Read(384);
  EXPECT_EQ(refused->id, 0u);
  EXPECT_EQ(h.SubmitControl(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2))->id, 0u);
  // Disconnecting a device that is already gone must not call the handler again.
  h.chip().Disconnect();
  h.sim().RunUntilIdle();
  EXPECT_EQ(handler_calls, 1);
  EXPECT_EQ(refused->outcome->calls, 0);
}

// Queued packets are delivered as they are, in order and ahead of the chip's own state report, one
// packet to a read.
TEST(Faults, ShortAndForeignInterruptPackets) {
  ChipHarness h;
  h.chip().QueueInterruptPacket({0xA1, 0x20, 0x00});
  // This packet is 16 bytes long and the read takes 10. The other 6 are discarded, not carried
  // over: the third read starts with a fresh packet.
  h.chip().QueueInterruptPacket({0xA1, 0x2A, 0, 0, 0, 0, 0x08, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  auto a = h.ReadInterrupt();
  auto b = h.ReadInterrupt();
  auto c = h.ReadInterrupt();
  h.sim().RunReady();
  EXPECT_EQ(a->Data(), (std::vector<uint8_t>{0xA1, 0x20, 0x00}));
  EXPECT_EQ(b->outcome->length, 10u);  // cut to the read's length
  EXPECT_EQ(b->buffer[1], 0x2A);
  ASSERT_TRUE(c->outcome->done());  // then the power-up state
  EXPECT_EQ(c->buffer[1], 0x20);
}

}  // namespace
}  // namespace chipsim::testing
