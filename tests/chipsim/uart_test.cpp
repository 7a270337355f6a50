// Line coding, character timing, the far ends, notifications and the chip's flow control.
#include <gtest/gtest.h>

#include "harness.h"
#include "seeds.h"

namespace chipsim::testing {
namespace {

using platform::kTick;

// ---------------------------------------------------------------------------------------------
// SET_LINE_CODING

struct CodingCase {
  int generation;
  // A word with bit 31 set is a divisor; any other is the rate in bits per second.
  uint32_t word;
  uint8_t char_format, parity, data_bits;
  bool accepted;
  uint32_t rate;
};

class LineCodingTest : public ::testing::TestWithParam<CodingCase> {};

TEST_P(LineCodingTest, DecodesRateWordAndFraming) {
  const CodingCase& c = GetParam();
  ChipHarness h(Generation(c.generation));
  // Kept to show that a refused request leaves all the settings as they were, not just the rate.
  const LineSettings before = h.chip().line_settings();
  EXPECT_EQ(h.SetLineCoding(c.word, c.char_format, c.parity, c.data_bits),
            c.accepted ? TransferStatus::kSuccess : TransferStatus::kStall);
  const LineSettings now = h.chip().line_settings();
  if (!c.accepted) {
    EXPECT_EQ(now, before);
    return;
  }
  EXPECT_EQ(now.rate, c.rate);
  EXPECT_EQ(static_cast<int>(now.stop_bits), c.char_format);
  EXPECT_EQ(static_cast<int>(now.parity), c.parity);
  EXPECT_EQ(now.data_bits, c.data_bits);
  // The raw coding gives back the word as sent, not the decoded rate: 0x800004D0 returns as D0 04
  // 00 80 although the rate is 115384.
  const std::array<uint8_t, 7> raw = h.chip().LineCoding();
  // The top byte is widened to uint32_t first, because a byte of 0x80 shifted by 24 as an int
  // would run into the sign bit.
  EXPECT_EQ(static_cast<uint32_t>(raw[0] | (raw[1] << 8) | (raw[2] << 16)) | (uint32_t{raw[3]} << 24),
            c.word);
}

// M is the low nine bits of the word and E the three above them. 0x4D0 gives M = 0xD0 = 208 and E
// = 2, so 384000000 / (208 x 16) = 115384; 0xF38 gives M = 312 and E = 7, which comes to 75. In
// 0x80001040 bit 12 lies outside both fields.
INSTANTIATE_TEST_SUITE_P(
    Words, LineCodingTest,
    ::testing::Values(
        // Bits per second on every generation.
        CodingCase{1, 9600, 0, 0, 8, true, 9600}, CodingCase{2, 115200, 0, 2, 7, true, 115200},
        CodingCase{0, 0, 0, 0, 8, true, 0}, CodingCase{3, 128000, 2, 1, 8, true, 128000},
        // Divisor words: 384 MHz / (M x 4^E).
        CodingCase{2, 0x800004D0, 0, 0, 8, true, 115384}, CodingCase{2, 0x80000040, 0, 0, 8, true, 6000000},
        CodingCase{3, 0x8000024E, 0, 0, 8, true, 1230769}, CodingCase{3, 0x80000F38, 0, 0, 8, true, 75},
        CodingCase{2, 0x800004BB, 1, 0, 5, true, 128342},
        // Refused: divisor word on an older generation, stray bits, zero mantissa, bad framing.
        CodingCase{1, 0x800004D0, 0, 0, 8, false, 0}, CodingCase{2, 0x80001040, 0, 0, 8, false, 0},
        CodingCase{2, 0x80000000, 0, 0, 8, false, 0}, CodingCase{2, 9600, 3, 0, 8, false, 0},
        CodingCase{2, 9600, 0, 5, 8, false, 0}, CodingCase{2, 9600, 0, 0, 4, false, 0},
        CodingCase{2, 9600, 0, 0, 9, false, 0}));

TEST(LineCoding, ShortDataStageStallsAndGetLineCodingReadsBack) {
  ChipHarness h;
  // Six bytes instead of seven: the rate, 0x2580 = 9600, is a valid one, so it is the length that
  // gets refused.
  EXPECT_EQ(h.Control(0x21, 0x20, 0, 0, {0x80, 0x25, 0, 0, 0, 0})->outcome->status, TransferStatus::kStall);
  // 19200 is 0x4B00, so the first bytes read back are 00 4B, and the last three are the format,
  // parity and word length.
  h.SetLineCoding(19200, 0, 2, 7);
  auto t = h.Control(0xA1, 0x21, 0, 0, std::vector<uint8_t>(7));
  EXPECT_EQ(t->Data(), (std::vector<uint8_t>{0x00, 0x4B, 0, 0, 0, 2, 7}));
  // Class requests go to interface 0 only.
  EXPECT_EQ(h.Control(0x21, 0x22, 1, 1)->outcome->status, TransferStatus::kStall);
}

// ---------------------------------------------------------------------------------------------
// Character timing

struct TimingCase {
  uint32_t rate;
  uint8_t char_format, parity, data_bits;
  // Counting in half bits keeps 1.5 stop bits a whole number: 1 + 5 + 1.5 bits is 15 halves, and 1
  // + 8 + 1 + 2 bits is 24.
  uint32_t half_bits;  // start + data + parity + stop, in half bits
};

class ByteTimingTest : public ::testing::TestWithParam<TimingCase> {};

TEST_P(ByteTimingTest, CharactersLeaveBackToBackAtTheLineRate) {
  const TimingCase& c = GetParam();
  ChipHarness h;
  // The far end gets the same settings as the chip; a mismatch could set the error flags checked
  // below.
  ScriptedPeer peer(
      LineSettings{c.rate, c.data_bits, static_cast<Parity>(c.parity), static_cast<StopBits>(c.char_format)});
  h.chip().Attach(peer);
  ASSERT_EQ(h.SetLineCoding(c.rate, c.char_format, c.parity, c.data_bits), TransferStatus::kSuccess);
  h.sim().AdvanceBy(3 * kTick);
  const Time100ns start = h.sim().Now();
  auto w = h.Write({0x01, 0x02, 0x03, 0x04});
  h.sim().RunUntilIdle();
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  const std::vector<ScriptedPeer::Arrival> got = peer.Arrivals();
  ASSERT_EQ(got.size(), 4u);
  for (size_t i = 0; i < got.size(); ++i) {
    // The last stop bit of character i leaves at (i + 1) character times, rounded up to 100 ns.
    const uint64_t num = (i + 1) * uint64_t{c.half_bits} * 10'000'000;
    const uint64_t den = uint64_t{2} * c.rate;
    // The rounding applies to the position since the start, not to each character, so it does not
    // add up. At 9600 8N1 the characters end at 10417, 20834 and 31250, where adding a rounded
    // 10417 three times would give 31251.
    EXPECT_EQ(got[i].when, start + static_cast<Time100ns>((num + den - 1) / den)) << "character " << i;
    EXPECT_EQ(got[i].byte.value, i + 1);
    EXPECT_FALSE(got[i].byte.framing_error || got[i].byte.parity_error);
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, ByteTimingTest,
                         ::testing::Values(TimingCase{9600, 0, 0, 8, 20}, TimingCase{115200, 0, 2, 7, 20},
                                           TimingCase{300, 2, 1, 8, 24}, TimingCase{1200, 1, 0, 5, 15},
                                           TimingCase{921600, 0, 0, 8, 20}));

TEST(ByteTiming, BulkOutStaysPendingWhileTheTransmitFifoIsFull) {
  ChipConfig config;
  config.tx_fifo_size = 4;
  ChipHarness h(config);
  ScriptedPeer peer;
  h.chip().Attach(peer);
  auto w = h.Write({0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  // No time passes here: one byte moves on to be sent, four fill the FIFO, and the other five wait
  // in the pending write.
  h.sim().RunReady();
  EXPECT_FALSE(w->outcome->done());
  EXPECT_EQ(h.chip().TxFifoLevel(), 4u);
  // At 9600 8N1 the fifth character (index 5) starts after five character times.
  h.sim().AdvanceBy(4 * kTick);
  // A character takes about 1.04 ms, so three have left after 4 ms. With one being sent and four
  // in the FIFO, bytes 8 and 9 are still waiting.
  EXPECT_FALSE(w->outcome->done());
  h.sim().RunUntilIdle();
  // The write is taken in pieces but completes once, with its full length.
  EXPECT_EQ(w->outcome->calls, 1);
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(w->outcome->length, 10u);
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(ByteTiming, UnpacedCharactersTakeNoTime) {
  ChipConfig config;
  config.unpaced = true;
  config.tx_fifo_size = 16;
  ChipHarness h(config);
  ScriptedPeer peer;
  h.chip().Attach(peer);
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
  auto w = h.Write(bytes);
  // RunReady runs what is due without moving the clock, so the 1000 bytes pass through the 16-byte
  // FIFO at time 0.
  h.sim().RunReady();
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(h.sim().Now(), 0);
  EXPECT_EQ(peer.Received(), bytes);
}

// The device runs on its own executor items: a write submitted to an unpaced chip with a loopback
// plug has not touched the FIFOs or the line when the submit returns; one executor step later the
// whole chunk has gone round the plug.
TEST(ByteTiming, BulkOutIsTakenInLaterNotOnTheSubmittersStack) {
  ChipConfig config;
  config.unpaced = true;
  ChipHarness h(config);
  LoopbackPlug plug;
  h.chip().Attach(plug);
  // Runs any work that attaching the plug queued, so that the single step below is about the
  // write.
  h.sim().RunUntilIdle();
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  auto w = h.Write(bytes);
  EXPECT_EQ(h.chip().TxFifoLevel(), 0u);
  EXPECT_EQ(h.chip().RxFifoLevel(), 0u);
  EXPECT_EQ(h.chip().counters().tx_bytes, 0u);
  EXPECT_FALSE(w->outcome->done());
  h.sim().RunReady();
  EXPECT_EQ(h.chip().counters().tx_bytes, bytes.size());
  // No read is posted, so the looped bytes stay in the receive FIFO, which must have room for all
  // 300.
  EXPECT_EQ(h.chip().RxFifoLevel(), bytes.size());
  ASSERT_TRUE(w->outcome->done());
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(h.sim().Now(), 0);
}

// A far end is handed what left the line together as one run; one that only knows single
// characters (the default) still gets every one of them, in order, with its end time.
TEST(ByteTiming, FarEndGetsRunsOfCharactersThatLeftTogether) {
  struct RunCounter : ScriptedPeer {
    std::vector<size_t> runs;
    void OnTransmitRun(std::span<const Transmitter::Sent> run, const LineSettings& settings) override {
      runs.push_back(run.size());
      // Naming the base class bypasses the virtual call and runs the default that hands out single
      // characters; Received() below depends on that.
      FarEnd::OnTransmitRun(run, settings);
    }
  };
  ChipConfig config;
  config.unpaced = true;
  config.tx_fifo_size = 256;
  ChipHarness h(config);
  RunCounter peer;
  h.chip().Attach(peer);
  std::vector<uint8_t> bytes(300);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 3);
  auto w = h.Write(bytes);
  h.sim().RunUntilIdle();
  // The FIFO limits a run: 300 bytes come as a full 256 and the remaining 44.
  EXPECT_EQ(peer.runs, (std::vector<size_t>{256, 44}));
  EXPECT_EQ(peer.Received(), bytes);
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
}

TEST(ByteTiming, RateZeroHoldsBytesUntilARateIsSet) {
  ChipHarness h;
  ScriptedPeer peer;
  h.chip().Attach(peer);
  h.SetLineCoding(0);
  auto w = h.Write({0x41, 0x42});
  h.sim().AdvanceBy(20 * kTick);
  EXPECT_TRUE(peer.Received().empty());
  // Setting a rate is enough to release the bytes; no further write is needed to restart the
  // transmitter.
  h.SetLineCoding(9600);
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{0x41, 0x42}));
}

TEST(ByteTiming, MismatchedPeerSettingsShowAsErrors) {
  ChipHarness h;
  ScriptedPeer peer(LineSettings{19200, 8, Parity::kNone, StopBits::kOne});
  h.chip().Attach(peer);
  h.SetLineCoding(9600, 0, 2, 8);  // chip: 9600 8E1
  auto w = h.Write({0x55});
  h.sim().RunUntilIdle();
  ASSERT_EQ(peer.Arrivals().size(), 1u);
  EXPECT_TRUE(peer.Arrivals()[0].byte.framing_error);
  // Same rate, other parity: the chip's receiver reports a parity error.
  peer.SetSettings(LineSettings{9600, 8, Parity::kOdd, StopBits::kOne});
  // The first interrupt read takes the power-up state, so the next one can complete only on a
  // change made after it.
  auto irq = h.ReadInterrupt();
  h.sim().RunReady();  // the power-up state
  auto irq2 = h.ReadInterrupt();
  // The far end sends odd parity while the chip is set to even, so the parity bit is wrong
  // whatever the byte.
  peer.Send({0x31});
  h.sim().RunUntilIdle();
  ASSERT_TRUE(irq2->outcome->done());
  // Only the parity bit is compared, since the same byte also carries the levels of the input
  // lines.
  EXPECT_EQ(irq2->buffer[8] & kStateParity, kStateParity);
}

// ---------------------------------------------------------------------------------------------
// Loopback plug

TEST(Loopback, WiresTxToRxAndOutputsToInputs) {
  ChipHarness h;
  LoopbackPlug plug;
  h.chip().Attach(plug);
  struct LineCase {
    bool dtr, rts;
    uint16_t state;
  };
  // The plug wires DTR to DSR and DCD, and RTS to CTS, so each output is tried alone, then both,
  // then none.
  for (const LineCase& c :
       {LineCase{true, false, kStateDsr | kStateDcd}, LineCase{false, true, kStateCts},
        LineCase{true, true, kStateDsr | kStateDcd | kStateCts}, LineCase{false, false, 0}}) {
    h.SetControlLines(c.dtr, c.rts);
    EXPECT_EQ(h.chip().output_lines(), (OutputLines{c.dtr, c.rts}));
    EXPECT_EQ(h.chip().StateWord(), c.state) << c.dtr << c.rts;
  }
  auto r = h.Read(384);
  auto w = h.Write({'h', 'e', 'l', 'l', 'o'});
  h.sim().RunUntilIdle();
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  ASSERT_EQ(r->outcome->status, TransferStatus::kSuccess);
  // Characters arriving in the same millisecond come in one transfer; all of them arrive in order.
  std::vector<uint8_t> got = r->Data();
  while (got.size() < 5) {
    auto more = h.Read(384);
    h.sim().RunUntilIdle();
    // A read with nothing to deliver stays pending, so a lost byte ends the test here instead of
    // looping for ever.
    ASSERT_TRUE(more->outcome->done());
    const std::vector<uint8_t> d = more->Data();
    got.insert(got.end(), d.begin(), d.end());
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}));
}

TEST(Loopback, NotificationsFollowTheHostsLineStateThroughThePlug) {
  ChipHarness h;
  LoopbackPlug plug;
  h.chip().Attach(plug);
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  ASSERT_TRUE(first->outcome->done());
  EXPECT_EQ(first->buffer[8], 0);  // DTR and RTS are off at power-up: so are DSR, DCD and CTS
  struct Step {
    bool dtr, rts;
    uint16_t state;
  };
  for (const Step& s :
       {Step{true, false, kStateDsr | kStateDcd}, Step{true, true, kStateDsr | kStateDcd | kStateCts},
        Step{false, true, kStateCts}, Step{false, false, 0}}) {
    // The read is posted before the lines change, so it is the change of this step that completes
    // it.
    auto irq = h.ReadInterrupt();
    h.SetControlLines(s.dtr, s.rts);
    h.sim().RunReady();
    ASSERT_TRUE(irq->outcome->done()) << s.dtr << s.rts;
    const std::array<uint8_t, 10> expected = Chip::Notification(s.state);
    EXPECT_EQ(irq->Data(), std::vector<uint8_t>(expected.begin(), expected.end())) << s.dtr << s.rts;
  }
  // The same state again changes nothing, so nothing is reported.
  auto quiet = h.ReadInterrupt();
  h.SetControlLines(false, false);
  h.sim().RunReady();
  EXPECT_FALSE(quiet->outcome->done());
}

TEST(Loopback, CtsFlowFollowsTheHostsRtsThroughThePlug) {
  ChipHarness h(Generation(2));
  LoopbackPlug plug;
  h.chip().Attach(plug);
  h.VendorWrite(0x0000, 0x41);  // CTS flow
  // RTS off means CTS off through the plug, which holds the transmitter until RTS is raised below.
  h.SetControlLines(true, false);
  auto r = h.Read(384);
  auto w = h.Write({1, 2, 3});
  h.sim().AdvanceBy(50 * kTick);
  EXPECT_TRUE(h.chip().TransmitterHeld());
  EXPECT_FALSE(r->outcome->done());
  h.SetControlLines(true, true);
  h.sim().RunUntilIdle();
  EXPECT_FALSE(h.chip().TransmitterHeld());
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  std::vector<uint8_t> got = r->Data();
  while (got.size() < 3) {
    auto more = h.Read(384);
    h.sim().RunUntilIdle();
    ASSERT_TRUE(more->outcome->done());
    const std::vector<uint8_t> d = more->Data();
    got.insert(got.end(), d.begin(), d.end());
  }
  EXPECT_EQ(got, (std::vector<uint8_t>{1, 2, 3}));
}

TEST(Loopback, RtsAndCtsFlowThrottleTheChipsOwnLoopWithoutLoss) {
  ChipConfig config = Generation(2);
  config.rx_fifo_size = 16;
  config.rx_high_water = 8;
  config.rx_low_water = 2;
  ChipHarness h(config);
  LoopbackPlug plug;
  h.chip().Attach(plug);
  h.SetLineCoding(115200);
  h.SetControlLines(true, true);
  h.VendorWrite(0x0000, 0x61);  // RTS flow and CTS flow
  std::vector<uint8_t> sent(40);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i);
  auto w = h.Write(sent);
  h.sim().RunUntilIdle();
  // Nobody reads: above the high-water mark RTS drops, CTS follows through the plug, and the
  // transmitter stops with the receive FIFO short of full.
  EXPECT_FALSE(h.chip().output_lines().rts);
  EXPECT_EQ(h.chip().StateWord() & kStateCts, 0);
  EXPECT_TRUE(h.chip().TransmitterHeld());
  // The level can pass the mark of 8 because a character already under way still arrives after RTS
  // drops; it must stay under the FIFO size of 16, or bytes could be lost.
  EXPECT_GE(h.chip().RxFifoLevel(), 8u);
  EXPECT_LT(h.chip().RxFifoLevel(), 16u);
  std::vector<uint8_t> got;
  // 40 bytes in reads of up to 4 need at least 10 rounds; the limit of 100 only keeps a failing
  // run from going on for ever.
  for (int round = 0; round < 100 && got.size() < sent.size(); ++round) {
    auto r = h.Read(4);
    h.sim().RunUntilIdle();
    ASSERT_TRUE(r->outcome->done());
    const std::vector<uint8_t> d = r->Data();
    got.insert(got.end(), d.begin(), d.end());
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(h.chip().counters().rx_lost, 0u);
  // With everything read, the FIFO is under its low mark of 2, so RTS and with it CTS are back on.
  EXPECT_TRUE(h.chip().output_lines().rts);
  EXPECT_EQ(h.chip().StateWord() & kStateCts, kStateCts);
}

class ChaosLoopbackTest : public ::testing::TestWithParam<uint64_t> {
 private:
  vortcom_test::SeedReplay replay_{GetParam()};
};

TEST_P(ChaosLoopbackTest, ReorderedExecutorKeepsEachPipeInOrder) {
  ChipHarness h({}, platform::SimOptions{GetParam(), true});
  LoopbackPlug plug;
  h.chip().Attach(plug);
  h.SetLineCoding(115200);
  std::vector<uint8_t> sent;
  std::vector<std::shared_ptr<Transfer>> writes, reads;
  for (int i = 0; i < 8; ++i) {
    std::vector<uint8_t> chunk(40);
    // sent has not grown yet, so the chunk carries on the numbering of the one before; over 320
    // bytes the values wrap once, after 255.
    for (size_t k = 0; k < chunk.size(); ++k) chunk[k] = static_cast<uint8_t>(sent.size() + k);
    sent.insert(sent.end(), chunk.begin(), chunk.end());
    writes.push_back(h.Write(chunk));
    reads.push_back(h.Read(16));
  }
  std::vector<uint8_t> got;
  uint64_t last_read = 0;
  for (int round = 0; round < 100 && got.size() < sent.size(); ++round) {
    h.sim().AdvanceBy(kTick);
    // Only the oldest read is looked at, so bytes are joined in submission order even if a later
    // read were done first.
    while (!reads.empty() && reads.front()->outcome->done()) {
      EXPECT_GT(reads.front()->outcome->order, last_read);  // completions come in submission order
      last_read = reads.front()->outcome->order;
      const std::vector<uint8_t> d = reads.front()->Data();
      got.insert(got.end(), d.begin(), d.end());
      reads.erase(reads.begin());
      // A new read replaces each finished one and keeps eight pending; the first eight hold at
      // most 128 of the 320 bytes.
      reads.push_back(h.Read(16));
    }
  }
  EXPECT_EQ(got, sent);
  for (size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i]->outcome->status, TransferStatus::kSuccess);
    if (i > 0) {
      EXPECT_GT(writes[i]->outcome->order, writes[i - 1]->outcome->order);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ChaosLoopbackTest, vortcom_test::ChaosSeeds({1, 2, 3, 17}),
                         vortcom_test::SeedName);

TEST(Loopback, BreakComesBackAsBreakBit) {
  ChipHarness h;
  LoopbackPlug plug;
  h.chip().Attach(plug);
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  // 0xFFFF switches the break on with no end time, and 0 switches it off; a value such as 20 is a
  // duration in milliseconds.
  EXPECT_EQ(h.Control(0x21, 0x23, 0xFFFF, 0)->outcome->status, TransferStatus::kSuccess);
  EXPECT_TRUE(h.chip().break_on());
  auto irq = h.ReadInterrupt();
  h.sim().RunReady();
  EXPECT_FALSE(irq->outcome->done());  // the break is seen when it ends
  h.Control(0x21, 0x23, 0x0000, 0);
  h.sim().RunReady();
  ASSERT_TRUE(irq->outcome->done());
  EXPECT_EQ(irq->buffer[8] & kStateBreak, kStateBreak);
}

// ---------------------------------------------------------------------------------------------
// Status notifications

TEST(Notifications, PowerUpStateThenEveryChange) {
  ChipHarness h;
  ScriptedPeer peer;
  // The four flags are CTS, DSR, DCD and ring, in that order; here DSR alone is on.
  peer.SetLines(InputLines{false, true, false, false});
  h.chip().Attach(peer);
  auto first = h.ReadInterrupt();
  EXPECT_FALSE(first->outcome->done());  // never inside the submit
  h.sim().RunReady();
  ASSERT_TRUE(first->outcome->done());
  const std::array<uint8_t, 10> expected = Chip::Notification(kStateDsr);
  EXPECT_EQ(first->Data(), std::vector<uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(first->buffer[0], 0xA1);
  EXPECT_EQ(first->buffer[1], 0x20);

  auto second = h.ReadInterrupt();
  h.sim().RunReady();
  EXPECT_FALSE(second->outcome->done());  // nothing changed
  struct Step {
    InputLines lines;
    uint16_t state;
  };
  // The last step turns DSR off and ring on together and still expects one notification.
  for (const Step& s : {Step{{true, true, false, false}, kStateCts | kStateDsr},
                        Step{{true, true, true, false}, kStateCts | kStateDsr | kStateDcd},
                        Step{{true, false, true, true}, kStateCts | kStateDcd | kStateRing}}) {
    peer.SetLines(s.lines);
    h.sim().RunReady();
    ASSERT_TRUE(second->outcome->done());
    EXPECT_EQ(second->outcome->length, 10u);
    EXPECT_EQ(second->buffer[8] | (second->buffer[9] << 8), s.state);
    // A second notification for the same step would complete this new read with the old state and
    // fail the next comparison.
    second = h.ReadInterrupt();
    h.sim().RunReady();
  }
  EXPECT_FALSE(second->outcome->done());
}

TEST(Notifications, WithoutAReadTheLatestStateWaits) {
  ChipHarness h;
  ScriptedPeer peer;
  h.chip().Attach(peer);
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  peer.SetLines(InputLines{true, false, false, false});
  // Replaces the CTS change before any read could report it; the host learns of the final state,
  // DCD, and not of the step between.
  peer.SetLines(InputLines{false, false, true, false});
  const uint64_t sent = h.chip().counters().notifications;
  auto next = h.ReadInterrupt();
  h.sim().RunReady();
  ASSERT_TRUE(next->outcome->done());
  EXPECT_EQ(next->buffer[8] | (next->buffer[9] << 8), kStateDcd);
  EXPECT_EQ(h.chip().counters().notifications, sent + 1);
}

TEST(Notifications, LineErrorsAreReportedOnce) {
  ChipHarness h;
  ScriptedPeer peer;
  // With all input lines off, the state word holds nothing but the error bits, so it can be
  // compared whole.
  peer.SetLines(InputLines{});
  h.chip().Attach(peer);
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  struct ErrorCase {
    bool framing, parity, overrun;
    uint16_t bits;
  };
  for (const ErrorCase& c :
       {ErrorCase{true, false, false, kStateFraming}, ErrorCase{false, true, false, kStateParity},
        ErrorCase{false, false, true, kStateOverrun},
        ErrorCase{true, true, false, kStateFraming | kStateParity}}) {
    auto irq = h.ReadInterrupt();
    peer.SendByte(0x5A, c.framing, c.parity, c.overrun);
    h.sim().RunUntilIdle();
    ASSERT_TRUE(irq->outcome->done());
    EXPECT_EQ(irq->buffer[8] | (irq->buffer[9] << 8), c.bits);
    EXPECT_EQ(h.chip().StateWord(), 0);  // one-shot: clear once reported
  }
  auto idle = h.ReadInterrupt();
  h.sim().RunUntilIdle();
  EXPECT_FALSE(idle->outcome->done());
  // The bytes with errors still reached the receive FIFO.
  EXPECT_EQ(h.chip().RxFifoLevel(), 4u);
  // A break from the peer.
  peer.SendBreak(5 * kTick);
  // The break lasts 5 ms, so the simulator has to move the clock; RunReady would not get to its
  // end.
  h.sim().RunUntilIdle();
  ASSERT_TRUE(idle->outcome->done());
  EXPECT_EQ(idle->buffer[8], kStateBreak);
}

TEST(Notifications, FullReceiveFifoReportsOverrunAndLosesTheByte) {
  ChipConfig config;
  config.rx_fifo_size = 4;
  ChipHarness h(config);
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  h.chip().Attach(peer);
  auto first = h.ReadInterrupt();
  h.sim().RunReady();
  auto irq = h.ReadInterrupt();
  peer.Send({1, 2, 3, 4, 5, 6});
  h.sim().RunUntilIdle();
  ASSERT_TRUE(irq->outcome->done());
  EXPECT_EQ(irq->buffer[8] & kStateOverrun, kStateOverrun);
  // Six bytes meet a FIFO of four: the newest two are dropped and the first four stay readable.
  EXPECT_EQ(h.chip().counters().rx_lost, 2u);
  auto r = h.Read(384);
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->Data(), (std::vector<uint8_t>{1, 2, 3, 4}));
}

// ---------------------------------------------------------------------------------------------
// Bulk-in

TEST(BulkIn, ReadsCompleteWithWhatTheFifoHoldsUpToTheirLength) {
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  h.chip().Attach(peer);
  auto r1 = h.Read(3);
  h.sim().RunReady();
  EXPECT_FALSE(r1->outcome->done());  // no data: the read waits
  peer.Send({1, 2, 3, 4, 5});
  h.sim().RunReady();
  // The read takes its limit of 3 and leaves 4 and 5 in the FIFO for the next one.
  EXPECT_EQ(r1->Data(), (std::vector<uint8_t>{1, 2, 3}));
  auto r2 = h.Read(384);
  h.sim().RunReady();
  EXPECT_EQ(r2->Data(), (std::vector<uint8_t>{4, 5}));
  // The second bulk-in endpoint of the variant reads the same FIFO; an unknown endpoint stalls.
  ChipConfig two;
  two.descriptor_variant = DescriptorVariant::kTwoBulkIn;
  ChipHarness h2(two);
  ScriptedPeer peer2;
  peer2.SetUnpaced(true);
  h2.chip().Attach(peer2);
  auto r3 = h2.Read(8, kSecondBulkInEndpoint);
  peer2.Send({9});
  h2.sim().RunReady();
  EXPECT_EQ(r3->Data(), std::vector<uint8_t>{9});
  auto bad = h2.Read(8, 0x85);
  h2.sim().RunReady();
  EXPECT_EQ(bad->outcome->status, TransferStatus::kStall);
}

struct WideByteCase {
  uint8_t data_bits;
  uint8_t sent;
  // When set, the far end puts all eight bits in the character; otherwise it cuts the byte to
  // data_bits first.
  bool unmasked;
  uint8_t received;  // what the host reads
};

class WideByteTest : public ::testing::TestWithParam<WideByteCase> {};

TEST_P(WideByteTest, UnmaskedCharactersReachTheHostWiderThanTheWordLength) {
  const WideByteCase& c = GetParam();
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  // The far end takes over the chip's settings, so that 5 and 7 data bits do not show as framing
  // or parity errors.
  peer.FollowChipSettings(true);
  h.chip().Attach(peer);
  ASSERT_EQ(h.SetLineCoding(9600, 0, 0, c.data_bits), TransferStatus::kSuccess);
  auto irq = h.ReadInterrupt();
  h.sim().RunReady();  // the power-up state
  auto r = h.Read(384);
  if (c.unmasked) {
    peer.SendUnmasked({c.sent});
  } else {
    peer.Send({c.sent});
  }
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->Data(), std::vector<uint8_t>{c.received});
  EXPECT_EQ(h.chip().StateWord() & (kStateFraming | kStateParity), 0);  // a clean character
}

// Cut to 7 bits, 0xC1 becomes 0x41 and 0x80 becomes 0; cut to 5 bits, 0xFF becomes 0x1F. With 8
// data bits there is nothing to cut.
INSTANTIATE_TEST_SUITE_P(
    Bytes, WideByteTest,
    ::testing::Values(WideByteCase{7, 0xC1, true, 0xC1}, WideByteCase{7, 0xC1, false, 0x41},
                      WideByteCase{7, 0x80, true, 0x80}, WideByteCase{7, 0x80, false, 0x00},
                      WideByteCase{5, 0xFF, true, 0xFF}, WideByteCase{5, 0xFF, false, 0x1F},
                      WideByteCase{8, 0xC1, true, 0xC1}));

TEST(BulkIn, FlowCharactersAreRecognisedOnTheWordLengthWhateverTheHostGets) {
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  peer.FollowChipSettings(true);
  h.chip().Attach(peer);
  h.SetLineCoding(9600, 0, 0, 7);
  // The low byte is XON, 0x11, and the high byte XOFF, 0x13. With 7 data bits 0x93 is compared as
  // 0x13 and 0x91 as 0x11.
  h.VendorWrite(0x0505, 0x1311);
  h.VendorWrite(0x0000, 0xC1);  // XON/XOFF flow
  peer.SendUnmasked({0x93});    // XOFF with a stray high bit
  h.sim().RunUntilIdle();
  EXPECT_TRUE(h.chip().TransmitterHeld());
  peer.SendUnmasked({0x91});  // XON likewise
  h.sim().RunUntilIdle();
  EXPECT_FALSE(h.chip().TransmitterHeld());
  auto r = h.Read(384);
  h.sim().RunUntilIdle();
  // The host gets both bytes with their high bit, as the mask applies to the comparison alone.
  EXPECT_EQ(r->Data(), (std::vector<uint8_t>{0x93, 0x91}));
}

TEST(BulkIn, UpstreamResetFlushesTheReceiveFifo) {
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  h.chip().Attach(peer);
  peer.Send({1, 2, 3});
  h.sim().RunReady();
  EXPECT_EQ(h.chip().RxFifoLevel(), 3u);
  // The flush is complete once VendorWrite returns; the level is checked with no further run of
  // the simulator.
  h.VendorWrite(0x0909, 0);
  EXPECT_EQ(h.chip().RxFifoLevel(), 0u);
}

// ---------------------------------------------------------------------------------------------
// The chip's flow control

TEST(FlowControl, HardwareCtsStopsTheTransmitter) {
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  peer.SetLines(InputLines{false, true, true, false});
  h.chip().Attach(peer);
  h.VendorWrite(0x0000, 0x41);  // CTS flow
  auto w = h.Write({1, 2, 3});
  // Three characters at 9600 need little more than 3 ms, so 50 ms of silence shows a hold and not
  // a slow line.
  h.sim().AdvanceBy(50 * kTick);
  EXPECT_TRUE(h.chip().TransmitterHeld());
  EXPECT_TRUE(peer.Received().empty());
  const Time100ns raised = h.sim().Now();
  peer.SetLines(InputLines{true, true, true, false});
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_GT(peer.Arrivals()[0].when, raised);
  // CTS drops again mid-stream: the character being shifted out finishes, the rest waits.
  auto w2 = h.Write({4, 5, 6, 7});
  // One tick is 1 ms, less than the 1.04 ms of a character, so CTS drops while byte 4 is still
  // being sent.
  h.sim().AdvanceBy(kTick);
  peer.SetLines(InputLines{false, true, true, false});
  h.sim().AdvanceBy(50 * kTick);
  const size_t sent = peer.Received().size();
  // Three bytes came before and byte 4 must finish, which makes four; fewer than seven means that
  // the transmitter did stop.
  EXPECT_GE(sent, 4u);
  EXPECT_LT(sent, 7u);
  // Without CTS flow the line no longer matters.
  h.VendorWrite(0x0000, 0x01);
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received().size(), 7u);
}

TEST(FlowControl, XoffFromTheFarEndStopsTheTransmitterAndXonResumes) {
  ChipHarness h(Generation(2));
  ScriptedPeer peer;
  h.chip().Attach(peer);
  h.VendorWrite(0x0505, 0x1311);
  h.VendorWrite(0x0000, 0xC1);  // XON/XOFF flow
  // 0x13 is the high byte of the value written to 0x0505, the XOFF character; 0x11 further down is
  // XON.
  peer.Send({0x13});
  h.sim().RunUntilIdle();
  EXPECT_TRUE(h.chip().TransmitterHeld());
  auto w = h.Write({1, 2});
  h.sim().AdvanceBy(20 * kTick);
  EXPECT_TRUE(peer.Received().empty());
  peer.Send({0x11});
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{1, 2}));
  // The flow characters still reach the host.
  auto r = h.Read(384);
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->Data(), (std::vector<uint8_t>{0x13, 0x11}));
}

TEST(FlowControl, ChipSendsXoffAndXonAtItsReceiveWaterMarks) {
  ChipConfig config = Generation(2);
  config.rx_fifo_size = 16;
  config.rx_high_water = 12;
  config.rx_low_water = 4;
  config.unpaced = true;  // the XOFF reaches the unpaced peer before its next character
  ChipHarness h(config);
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  peer.SetFlowControl(PeerFlow::kXonXoff, 0x21, 0x23);
  h.chip().Attach(peer);
  h.VendorWrite(0x0505, 0x2321);  // XON '!', XOFF '#'
  h.VendorWrite(0x0000, 0xC1);
  peer.Send(std::vector<uint8_t>(20, 0x41));
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received(), std::vector<uint8_t>{0x23});
  // The peer stopped at the XOFF; the character already in its shift register still arrived.
  EXPECT_EQ(h.chip().RxFifoLevel(), 13u);
  EXPECT_EQ(peer.PendingToSend(), 7u);
  // Taking 10 of the 13 leaves 3, under the low mark of 4, so the chip sends XON. The 7 bytes held
  // back bring the level to 10, still under 12, and no second XOFF follows.
  auto r = h.Read(10);
  h.sim().RunUntilIdle();
  EXPECT_EQ(peer.Received(), (std::vector<uint8_t>{0x23, 0x21}));
  EXPECT_EQ(peer.PendingToSend(), 0u);
  EXPECT_EQ(h.chip().counters().rx_lost, 0u);
}

TEST(FlowControl, HardwareRtsDropsAboveHighWater) {
  ChipConfig config = Generation(2);
  config.rx_fifo_size = 16;
  config.rx_high_water = 8;
  config.rx_low_water = 2;
  ChipHarness h(config);
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  peer.SetFlowControl(PeerFlow::kRtsCts);
  h.chip().Attach(peer);
  // RTS must be on to begin with, so that its drop can be put down to the high-water mark.
  h.SetControlLines(true, true);
  h.VendorWrite(0x0000, 0x21);  // RTS flow
  EXPECT_TRUE(peer.ChipOutputs().rts);
  peer.Send(std::vector<uint8_t>(12, 0x55));
  h.sim().RunUntilIdle();
  EXPECT_FALSE(h.chip().output_lines().rts);
  EXPECT_FALSE(peer.ChipOutputs().rts);
  EXPECT_EQ(h.chip().RxFifoLevel(), 9u);  // 8, and the character the peer had started
  auto r = h.Read(384);
  h.sim().RunUntilIdle();
  EXPECT_TRUE(peer.ChipOutputs().rts);
  // The read takes what is there and the remaining bytes arrive once RTS returns, so the check is
  // on the sum of both: none of the 12 is lost.
  EXPECT_EQ(h.chip().RxFifoLevel() + r->outcome->length, 12u);
}

TEST(FlowControl, BreakHoldsTheTransmitterAndTimedBreakEnds) {
  ChipHarness h;
  ScriptedPeer peer;
  h.chip().Attach(peer);
  h.Control(0x21, 0x23, 20, 0);  // 20 ms
  EXPECT_TRUE(peer.ChipBreak());
  // Written during the break: the byte must wait for the line to be released, which the last check
  // confirms by comparing times.
  auto w = h.Write({7});
  h.sim().AdvanceBy(10 * kTick);
  EXPECT_TRUE(peer.Received().empty());
  h.sim().RunUntilIdle();
  EXPECT_FALSE(h.chip().break_on());
  EXPECT_EQ(peer.Received(), std::vector<uint8_t>{7});
  const std::vector<ScriptedPeer::LineEvent> events = peer.LineEvents();
  // The indexing below needs two events; the last two are the start and end of the break, whatever
  // line events came before.
  ASSERT_GE(events.size(), 2u);
  EXPECT_TRUE(events[events.size() - 2].break_on);
  EXPECT_FALSE(events.back().break_on);
  EXPECT_EQ(events.back().when - events[events.size() - 2].when, 20 * kTick);
  EXPECT_GE(peer.Arrivals()[0].when, events.back().when);
}

}  // namespace
}  // namespace chipsim::testing
