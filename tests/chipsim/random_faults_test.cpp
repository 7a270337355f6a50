// The seeded random fault profile: deterministic per seed, faults in the proportions the profile
// asks for, of the shapes it promises, only on the kinds of request it names.
#include <gtest/gtest.h>

#include <cmath>

#include "harness.h"

namespace chipsim::testing {
namespace {

// What happened to one request, as the wire log saw it.
struct Seen {
  TransferStatus status;
  size_t length;
  platform::Time100ns latency;
  // Equality takes in the latency as well, so two runs count as the same only if their delays also
  // match.
  bool operator==(const Seen&) const = default;
};

// `count` register reads of 2 bytes, one after the other; what each saw.
std::vector<Seen> RegisterReads(ChipHarness& h, int count) {
  // Each read runs to completion before the next is submitted, so no latency includes time spent
  // waiting behind an earlier read.
  for (int i = 0; i < count; ++i) {
    h.SubmitControl(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2, 0xEE));
    h.sim().RunUntilIdle();
  }
  std::vector<Seen> out;
  for (const WireEntry& e : h.chip().wire_log().All()) {
    // This function returns a value, so the fatal ASSERT macros can't be used here; a request
    // without a result is recorded as kCancelled and the loop goes on.
    EXPECT_TRUE(e.result.has_value());
    out.push_back({e.result.value_or(TransferStatus::kCancelled), e.actual_length,
                   e.completed.value_or(0) - e.submitted});
  }
  return out;
}

// The four probabilities add up to 0.5, which leaves about half of the requests untouched as a
// baseline. The longest delay is 50000 units of 100 ns, or 5 ms.
RandomFaultProfile Mixed() {
  RandomFaultProfile p;
  p.stall = 0.2;
  p.error = 0.1;
  p.short_answer = 0.1;
  p.delay = 0.1;
  p.max_delay = 50000;
  return p;
}

TEST(RandomFaults, TheSameSeedGivesTheSameFaultsAndAnotherSeedOthers) {
  auto run = [](uint64_t seed) {
    // A new harness for each run starts the chip and the clock afresh, so the seed is the one
    // thing that differs.
    ChipHarness h;
    h.chip().SetRandomFaults(seed, Mixed());
    return RegisterReads(h, 200);
  };
  const std::vector<Seen> first = run(7);
  EXPECT_EQ(run(7), first);
  EXPECT_NE(run(8), first);
}

TEST(RandomFaults, FaultsComeInTheProfilesProportionsAndShapes) {
  ChipHarness h;
  const RandomFaultProfile p = Mixed();
  h.chip().SetRandomFaults(1234, p);
  const int n = 4000;
  const std::vector<Seen> seen = RegisterReads(h, n);
  ASSERT_EQ(seen.size(), size_t(n));
  int stalls = 0, errors = 0, shorts = 0, late = 0;
  // -1 means that no baseline has been found yet. The first full-length success supplies it, so a
  // new seed must leave that request undelayed, or the undelayed ones after it fail the EXPECT_GT
  // below.
  platform::Time100ns clean_latency = -1;
  for (const Seen& s : seen) {
    if (s.status == TransferStatus::kStall) {
      ++stalls;
    } else if (s.status == TransferStatus::kError) {
      ++errors;
    } else {
      ASSERT_EQ(s.status, TransferStatus::kSuccess);
      if (s.length < 2) ++shorts;
      if (s.length == 2 && clean_latency < 0) clean_latency = s.latency;
    }
  }
  for (const Seen& s : seen) {
    // Stalls, errors and short answers were counted in the first pass; leaving them out here
    // counts each request at most once, which the sum at the end depends on.
    if (s.status != TransferStatus::kSuccess || s.length < 2 || s.latency == clean_latency) continue;
    ++late;
    EXPECT_GT(s.latency, clean_latency);
    EXPECT_LE(s.latency, clean_latency + p.max_delay + platform::kTick);
  }
  // Each count within five standard deviations of what the profile asks for.
  auto near = [n](int count, double probability) {
    // The spread is that of a binomial count. For stalls the mean is 4000 x 0.2 = 800 and the
    // deviation sqrt(640), about 25.3, so 674 to 926 passes; a probability of 0.1 accepts 306 to
    // 494.
    const double mean = n * probability;
    return std::abs(count - mean) <= 5 * std::sqrt(mean * (1 - probability));
  };
  EXPECT_TRUE(near(stalls, p.stall)) << stalls;
  EXPECT_TRUE(near(errors, p.error)) << errors;
  EXPECT_TRUE(near(shorts, p.short_answer)) << shorts;
  EXPECT_TRUE(near(late, p.delay)) << late;
  EXPECT_EQ(h.chip().RandomFaultsInjected(), uint64_t(stalls + errors + shorts + late));
}

TEST(RandomFaults, OnlyTheKindsOfRequestTheProfileNamesAreHit) {
  ChipHarness h;
  RandomFaultProfile p;
  // Certain stalls make the outcome independent of the seed, so a success can come only from the
  // control switch below.
  p.stall = 1;
  p.control = false;
  h.chip().SetRandomFaults(5, p);
  auto control = h.Control(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  auto write = h.Write({1, 2, 3});
  auto read = h.Read(8);
  h.sim().RunUntilIdle();
  EXPECT_EQ(control->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(write->outcome->status, TransferStatus::kStall);
  EXPECT_EQ(read->outcome->status, TransferStatus::kStall);
  // A request with nothing to answer is never answered short.
  RandomFaultProfile only_short;
  only_short.short_answer = 1;
  h.chip().SetRandomFaults(5, only_short);
  auto write2 = h.Write({4});
  auto read2 = h.Control(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  h.sim().RunUntilIdle();
  EXPECT_EQ(write2->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(write2->outcome->length, 1u);
  EXPECT_EQ(read2->outcome->status, TransferStatus::kSuccess);
  // An answer cut to one byte and one cut to none both pass.
  EXPECT_LT(read2->outcome->length, 2u);
}

TEST(RandomFaults, SpuriousInterruptPacketsComeAheadOfTheNotification) {
  ChipHarness h;
  RandomFaultProfile p;
  p.spurious_interrupt = 1;
  h.chip().SetRandomFaults(99, p);
  auto first = h.ReadInterrupt();
  h.sim().RunUntilIdle();
  ASSERT_TRUE(first->outcome->done());
  EXPECT_EQ(first->outcome->status, TransferStatus::kSuccess);
  EXPECT_GE(first->outcome->length, 1u);
  EXPECT_LE(first->outcome->length, 10u);
  // With probability 1 the second read would get a spurious packet too, so the profile goes before
  // that read is posted.
  h.chip().ClearRandomFaults();
  auto second = h.ReadInterrupt();
  h.sim().RunUntilIdle();
  ASSERT_TRUE(second->outcome->done());
  const std::array<uint8_t, 10> notification = Chip::Notification(h.chip().StateWord());
  EXPECT_EQ(second->Data(), std::vector<uint8_t>(notification.begin(), notification.end()))
      << "the notification the spurious packet went ahead of";
  EXPECT_EQ(h.chip().RandomFaultsInjected(), 1u);
}

TEST(RandomFaults, ExplicitFaultsComeFirstAndClearingStopsTheProfile) {
  ChipHarness h;
  RandomFaultProfile p;
  p.error = 1;
  h.chip().SetRandomFaults(3, p);
  // The explicit fault stalls while the profile gives errors, so the status tells which of the two
  // a request met. It hits one request: the second one already falls to the profile.
  h.chip().AddFault(Fault::Control(0xC0, 0x01).Stall());
  auto explicit_hit = h.Control(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  auto random_hit = h.Control(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  h.chip().ClearRandomFaults();
  auto clean = h.Control(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  h.sim().RunUntilIdle();
  EXPECT_EQ(explicit_hit->outcome->status, TransferStatus::kStall);
  EXPECT_EQ(random_hit->outcome->status, TransferStatus::kError);
  EXPECT_EQ(clean->outcome->status, TransferStatus::kSuccess);
  // The explicit stall isn't counted as a random fault.
  EXPECT_EQ(h.chip().RandomFaultsInjected(), 1u);
}

TEST(RandomFaults, ProfilesFromSeedsAreFixedPerSeedAndBounded) {
  for (uint64_t seed = 0; seed < 50; ++seed) {
    const RandomFaultProfile a = RandomFaultProfile::FromSeed(seed, 0.1);
    const RandomFaultProfile b = RandomFaultProfile::FromSeed(seed, 0.1);
    EXPECT_EQ(a.stall, b.stall);
    EXPECT_EQ(a.spurious_interrupt, b.spurious_interrupt);
    // The second argument of FromSeed is the upper bound, itself excluded, of each probability.
    for (double v : {a.stall, a.error, a.short_answer, a.delay, a.spurious_interrupt}) {
      EXPECT_GE(v, 0.0);
      EXPECT_LT(v, 0.1);
    }
  }
  EXPECT_NE(RandomFaultProfile::FromSeed(1).stall, RandomFaultProfile::FromSeed(2).stall);
}

}  // namespace
}  // namespace chipsim::testing
