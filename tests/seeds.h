// Seed ranges of the chaos suites.  Every suite that runs the simulation in chaos mode takes its
// seeds from one environment variable, so that one command sweeps them all at scale:
//
//   VORTCOM_SEEDS=lo:hi   every seed from lo to hi, both included (VORTCOM_SEEDS=7:7 is seed 7 alone)
//   VORTCOM_SEEDS=n       the same as n:n
//   unset or empty        the suite's own default seeds
//
// A malformed value stops the binary at start-up with a message and exit status 2.
//
// How a suite uses it:
//
//   class MyChaos : public Fixture, public ::testing::WithParamInterface<uint64_t> {
//     vortcom_test::SeedReplay replay_{GetParam()};  // failures print the replay command
//   };
//   INSTANTIATE_TEST_SUITE_P(Seeds, MyChaos, vortcom_test::ChaosSeeds(1, 20), vortcom_test::SeedName);
//
// Keep the instantiation prefix `Seeds`: scripts/chaos.sh finds the chaos suites by it.  Test
// names carry the seed itself ("Seed7"), not its index, so a name means the same test whatever
// the range.  A suite with more parameters than the seed puts "_Seed<n>" at the end of its names.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace vortcom_test {

inline constexpr char kSeedsVariable[] = "VORTCOM_SEEDS";

// The range VORTCOM_SEEDS names, or false when it is unset or empty.  Exits on a malformed value.
inline bool SeedsFromEnvironment(uint64_t* lo, uint64_t* hi) {
  const char* text = std::getenv(kSeedsVariable);
  if (text == nullptr || *text == '\0') return false;
  auto number = [text](const char* p, const char** end) {
    if (*p < '0' || *p > '9') {
      std::fprintf(stderr, "%s=%s: expected lo:hi or n (decimal seeds)\n", kSeedsVariable, text);
      std::exit(2);
    }
    errno = 0;
    char* e = nullptr;
    const unsigned long long v = std::strtoull(p, &e, 10);
    if (errno == ERANGE) {
      std::fprintf(stderr, "%s=%s: seed out of range\n", kSeedsVariable, text);
      std::exit(2);
    }
    *end = e;
    return static_cast<uint64_t>(v);
  };
  const char* end = nullptr;
  *lo = number(text, &end);
  *hi = *lo;
  if (*end == ':') *hi = number(end + 1, &end);
  if (*end != '\0' || *hi < *lo) {
    std::fprintf(stderr, "%s=%s: expected lo:hi (lo <= hi, both included) or n\n", kSeedsVariable, text);
    std::exit(2);
  }
  return true;
}

// The seeds of a suite: VORTCOM_SEEDS when set, otherwise `defaults`.
inline std::vector<uint64_t> SeedList(std::vector<uint64_t> defaults) {
  uint64_t lo = 0, hi = 0;
  if (!SeedsFromEnvironment(&lo, &hi)) return defaults;
  std::vector<uint64_t> seeds;
  seeds.reserve(static_cast<size_t>(hi - lo + 1));
  for (uint64_t s = lo;; ++s) {
    seeds.push_back(s);
    if (s == hi) break;
  }
  return seeds;
}

// The same, with the default seeds lo..hi (both included).
inline std::vector<uint64_t> SeedList(uint64_t lo, uint64_t hi) {
  std::vector<uint64_t> defaults;
  for (uint64_t s = lo; s <= hi; ++s) defaults.push_back(s);
  return SeedList(std::move(defaults));
}

// Generators for INSTANTIATE_TEST_SUITE_P (evaluated once, when the binary starts).
inline auto ChaosSeeds(uint64_t lo, uint64_t hi) {
  return ::testing::ValuesIn(SeedList(lo, hi));
}
inline auto ChaosSeeds(std::vector<uint64_t> defaults) {
  return ::testing::ValuesIn(SeedList(std::move(defaults)));
}

// Test names "Seed<n>".
inline std::string SeedName(const ::testing::TestParamInfo<uint64_t>& info) {
  return "Seed" + std::to_string(info.param);
}

// The command that runs the current test with `seed` alone.
inline std::string ReplayCommand(uint64_t seed) {
  std::string binary = "<test binary>";
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n > 0) binary.assign(path, static_cast<size_t>(n));
  std::string filter = "*";
  if (const ::testing::TestInfo* t = ::testing::UnitTest::GetInstance()->current_test_info())
    filter = std::string(t->test_suite_name()) + "." + t->name();
  return std::string(kSeedsVariable) + "=" + std::to_string(seed) + ":" + std::to_string(seed) + " " +
         binary + " --gtest_filter='" + filter + "'";
}

// Held by a chaos test's fixture (a member, so that it spans set-up, the body and tear-down):
// every failure of the test carries the line "replay: <command>".
class SeedReplay {
 public:
  explicit SeedReplay(uint64_t seed) : trace_(__FILE__, __LINE__, "replay: " + ReplayCommand(seed)) {}

 private:
  ::testing::ScopedTrace trace_;
};

}  // namespace vortcom_test
