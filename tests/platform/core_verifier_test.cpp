// The verifier's handlers and the recorder tests use.
#include <gtest/gtest.h>

#include <memory>

#include "platform/system.h"
#include "platform/verifier.h"

namespace platform {
namespace {

// Checks where a verifier report ends up: in the innermost living recorder, in a handler set on
// the verifier, and in the verifier's own count. A recorder takes over when created and gives way
// to its predecessor when destroyed.
TEST(VerifierCoreTest, RecordersNestAndRestoreTheirPredecessor) {
  System system;
  ScopedViolationRecorder outer;
  {
    ScopedViolationRecorder inner;
    VerifierFail("rule-a", "first");
    EXPECT_EQ(inner.Count("rule-a"), 1u);
  }
  VerifierFail("rule-b", "second");
  // The inner recorder kept rule-a to itself; reports are not passed on outwards.
  EXPECT_EQ(outer.Count("rule-a"), 0u);
  EXPECT_EQ(outer.Count("rule-b"), 1u);
  EXPECT_EQ(system.verifier().count(), 2u);  // the verifier keeps every report
  system.verifier().Clear();
  EXPECT_EQ(system.verifier().count(), 0u);
}

TEST(VerifierCoreTest, RecorderMayOutliveItsSystem) {
  auto system = std::make_unique<System>();
  ScopedViolationRecorder recorder;
  VerifierFail("rule-a", "seen");
  system.reset();  // the recorder's verifier goes first
  // The recorder holds its own copy of the report, and its destructor must cope with the verifier
  // being gone.
  EXPECT_EQ(recorder.Count("rule-a"), 1u);
}

TEST(VerifierCoreTest, ASystemsOwnHandlerTakesReportsBeforeTheDefault) {
  System system;
  std::vector<std::string> seen;
  system.verifier().SetHandler([&](const Violation& v) { seen.push_back(v.rule + ": " + v.message); });
  VerifierFail("rule-c", "handled");
  EXPECT_EQ(seen, (std::vector<std::string>{"rule-c: handled"}));
  EXPECT_EQ(&CurrentVerifier(), &system.verifier());
}

}  // namespace
}  // namespace platform
