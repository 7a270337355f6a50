// The line model alone: what a receiver makes of a character, and the transmitter's timeline.
#include "chipsim/line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
#include <vector>

namespace chipsim {
namespace {

struct ReceiveCase {
  LineSettings sender;
  LineSettings receiver;
  uint8_t sent;
  uint8_t value;
  bool framing;
  bool parity;
};

class ReceiveAsTest : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveAsTest, ErrorsWhenTheSidesDisagree) {
  const ReceiveCase& c = GetParam();
  const LineByte got = ReceiveAs(LineByte{c.sent}, c.sender, c.receiver);
  EXPECT_EQ(got.value, c.value);
  EXPECT_EQ(got.framing_error, c.framing);
  EXPECT_EQ(got.parity_error, c.parity);
}

constexpr LineSettings k9600{9600, 8, Parity::kNone, StopBits::kOne};

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveAsTest,
    ::testing::Values(ReceiveCase{k9600, k9600, 0xA5, 0xA5, false, false},
                      // Within 3 %: still read correctly.
                      ReceiveCase{{9800, 8, Parity::kNone, StopBits::kOne}, k9600, 0x5A, 0x5A, false, false},
                      ReceiveCase{{19200, 8, Parity::kNone, StopBits::kOne}, k9600, 0x5A, 0x5A, true, false},
                      // Word length: masked to both sides, a mismatch misses the stop bit.
                      ReceiveCase{{9600, 7, Parity::kNone, StopBits::kOne}, k9600, 0xFF, 0x7F, true, false},
                      ReceiveCase{{9600, 7, Parity::kEven, StopBits::kOne},
                                  {9600, 7, Parity::kEven, StopBits::kTwo},
                                  0xC1,
                                  0x41,
                                  false,
                                  false},
                      // Parity: the receiver checks it when it expects one.
                      ReceiveCase{{9600, 8, Parity::kOdd, StopBits::kOne},
                                  {9600, 8, Parity::kEven, StopBits::kOne},
                                  0x12,
                                  0x12,
                                  false,
                                  true},
                      ReceiveCase{{9600, 8, Parity::kEven, StopBits::kOne}, k9600, 0x12, 0x12, true, false},
                      // A receiver that is not clocked reads nothing sensible.
                      ReceiveCase{k9600, {0, 8, Parity::kNone, StopBits::kOne}, 0x12, 0x12, true, false}));

TEST(Transmitter, RateChangeBetweenCharactersAndHeldQueue) {
  Transmitter tx;
  tx.SetSettings(k9600);
  tx.Push(LineByte{1});
  tx.Push(LineByte{2});
  std::vector<Transmitter::Sent> out;
  // 9600 8N1: 10 bits = 10416.67 units per character.
  EXPECT_EQ(tx.Advance(0, out), 10417);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(tx.Advance(10417, out), 20834);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].end, 10417);
  // The next character keeps the rate it started with; a held queue stops the one after it.
  tx.SetSettings(LineSettings{19200, 8, Parity::kNone, StopBits::kOne});
  tx.Push(LineByte{3});
  tx.SetHeld(true);
  EXPECT_EQ(tx.Advance(30000, out), std::nullopt);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].end, 20834);
  EXPECT_EQ(tx.Queued(), 1u);
  // A flow-control character goes out even while held, ahead of the queue.
  tx.PushPriority(LineByte{0x13});
  EXPECT_EQ(tx.Advance(30000, out), 30000 + 5209);
  EXPECT_EQ(tx.Advance(40000, out), std::nullopt);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].byte.value, 0x13);
  EXPECT_EQ(out[2].end, 35209);
  tx.SetHeld(false);
  tx.Advance(40000, out);
  EXPECT_EQ(tx.Advance(50000, out), std::nullopt);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[3].byte.value, 3);
  EXPECT_EQ(out[3].end, 45209);
}

TEST(Transmitter, BreakHoldsTheLineForItsLength) {
  Transmitter tx;
  tx.SetSettings(k9600);
  LineByte brk;
  brk.is_break = true;
  brk.break_length = 100'000;  // 10 ms
  tx.Push(brk);
  tx.Push(LineByte{7});
  std::vector<Transmitter::Sent> out;
  tx.Advance(0, out);
  tx.Advance(200'000, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[0].byte.is_break);
  EXPECT_EQ(out[0].end, 100'000);
  EXPECT_EQ(out[1].end, 110'417);
}

// Back to back, character k ends exactly at k character times (rounded up to a whole unit), with
// no drift over a long run and none after a break in the middle.
TEST(Transmitter, LongRunsEndAtExactMultiplesOfTheCharacterTime) {
  Transmitter tx;
  tx.SetSettings({115200, 8, Parity::kNone, StopBits::kOne});  // 868.05 units a character
  constexpr uint64_t kNum = 10 * 10'000'000ull;                // half bits * units per second / 2
  constexpr uint64_t kDen = 115200;
  auto ceil_div = [](uint64_t a, uint64_t b) { return static_cast<Time100ns>((a + b - 1) / b); };
  for (int i = 0; i < 1000; ++i) tx.Push(LineByte{static_cast<uint8_t>(i)});
  LineByte brk;
  brk.is_break = true;
  brk.break_length = 10'000;  // 1 ms: longer than a character
  tx.Push(brk);
  for (int i = 0; i < 500; ++i) tx.Push(LineByte{static_cast<uint8_t>(i)});
  std::vector<Transmitter::Sent> sent;
  tx.Advance(0, sent);
  tx.Advance(10'000'000, sent);
  ASSERT_EQ(sent.size(), 1501u);
  for (uint64_t k = 1; k <= 1000; ++k) EXPECT_EQ(sent[k - 1].end, ceil_div(k * kNum, kDen)) << k;
  // The break starts where character 1000 ended (a fraction into a unit) and lasts 10000 units.
  const uint64_t break_end = 1000 * kNum + 10'000 * kDen;
  EXPECT_EQ(sent[1000].end, ceil_div(break_end, kDen));
  for (uint64_t k = 1; k <= 500; ++k) EXPECT_EQ(sent[1000 + k].end, ceil_div(break_end + k * kNum, kDen)) << k;
}

TEST(LineSettings, CharacterTimes) {
  EXPECT_EQ(k9600.CharTime(), 10416);
  EXPECT_EQ((LineSettings{1200, 5, Parity::kNone, StopBits::kOneAndHalf}.CharTime()), 62500);
  EXPECT_EQ((LineSettings{300, 8, Parity::kOdd, StopBits::kTwo}.CharTime()), 400000);
  EXPECT_EQ((LineSettings{0, 8, Parity::kNone, StopBits::kOne}.CharTime()), 0);
}

TEST(ReceiveFifo, WaterMarksAskTheFarEndToStopAndGoOnceEach) {
  using Flow = ReceiveFifo::FlowChar;
  ReceiveFifo fifo(8, 6, 2);
  EXPECT_EQ(fifo.SetFlow(true, true), Flow::kNone);
  std::vector<Flow> asked;
  for (uint8_t i = 0; i < 10; ++i) {
    const bool stored = fifo.Push(i);
    EXPECT_EQ(stored, i < 8) << int{i};  // full at 8: the rest is lost
    asked.push_back(fifo.UpdateFlow());
  }
  EXPECT_EQ(std::count(asked.begin(), asked.end(), Flow::kXoff), 1);  // once, at the high mark
  EXPECT_EQ(asked[5], Flow::kXoff);
  EXPECT_TRUE(fifo.rts_throttled());
  std::vector<uint8_t> out(5);
  EXPECT_EQ(fifo.Pop(out), 5u);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(fifo.UpdateFlow(), Flow::kNone);  // 3 left: between the marks, still stopped
  EXPECT_TRUE(fifo.rts_throttled());
  EXPECT_EQ(fifo.Pop(std::span<uint8_t>(out).first(1)), 1u);
  EXPECT_EQ(fifo.UpdateFlow(), Flow::kXon);  // at the low mark
  EXPECT_FALSE(fifo.rts_throttled());
  EXPECT_EQ(fifo.UpdateFlow(), Flow::kNone);
}

TEST(ReceiveFifo, SwitchingXonXoffOffReleasesTheFarEndButPowerUpDoesNot) {
  using Flow = ReceiveFifo::FlowChar;
  ReceiveFifo fifo(4, 2, 1);
  fifo.SetFlow(true, true);
  fifo.Push(1);
  fifo.Push(2);
  ASSERT_EQ(fifo.UpdateFlow(), Flow::kXoff);
  EXPECT_EQ(fifo.SetFlow(true, false), Flow::kXon);  // never left stopped
  EXPECT_TRUE(fifo.rts_throttled());                 // RTS flow still holds
  EXPECT_EQ(fifo.SetFlow(false, false), Flow::kNone);
  EXPECT_FALSE(fifo.rts_throttled());
  fifo.SetFlow(true, true);
  ASSERT_EQ(fifo.UpdateFlow(), Flow::kXoff);
  fifo.Reset();
  EXPECT_TRUE(fifo.empty());
  EXPECT_FALSE(fifo.rts_throttled());
  EXPECT_EQ(fifo.SetFlow(false, false), Flow::kNone);  // the XOFF went with the power
}

}  // namespace
}  // namespace chipsim
