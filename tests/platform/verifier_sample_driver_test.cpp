// The verifier proven on the sample driver's deliberately faulty controls: each fault is caught
// with a message that names the request or the operation.
#include <gtest/gtest.h>

#include "fx_sample_driver.h"
#include "platform/verifier.h"

namespace sample {
namespace {

// Sends the sample driver control codes that make it misuse requests, locks and waits, and checks
// that the verifier reports each fault under its own rule name with text that points to the
// culprit. A test opens or boots the device, puts a recorder in scope, provokes the fault, and
// then reads the recorder by rule. The recorder has to exist before the fault, because the test
// entry point installs a default handler that turns a verifier report into a test failure. The
// single tests also check how often a fault is reported and what becomes of the request.
class VerifierTest : public Fixture {};

// Joins the messages of one rule, one per line, so that a single find() covers all its reports.
// With no report the result is empty and a search for non-empty text fails.
std::string Messages(const platform::ScopedViolationRecorder& rec, const std::string& rule) {
  std::string all;
  for (const auto& v : rec.violations())
    if (v.rule == rule) all += v.message + "\n";
  return all;
}

struct FaultCase {
  const char* name;
  // Sent in this order within one test; the lock-order case needs two controls before its rule is
  // reported.
  std::vector<ULONG> controls;
  const char* rule;
  const char* message_part;
};

class FaultTest : public Fixture, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(FaultTest, FaultIsReportedWithAClearMessage) {
  const FaultCase& c = GetParam();
  OpenDefault();
  platform::ScopedViolationRecorder rec;
  // The status of the control is ignored here, since only the reports matter.
  for (ULONG code : c.controls) Control(code);
  EXPECT_TRUE(rec.Saw(c.rule)) << c.name;
  // An empty message_part is found at position 0 even in an empty string, so for the lock-order
  // case only the rule check above can fail.
  EXPECT_NE(Messages(rec, c.rule).find(c.message_part), std::string::npos) << Messages(rec, c.rule);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultTest,
    ::testing::Values(FaultCase{"double completion",
                                {kDoubleComplete},
                                "request-completed-twice",
                                "IRP_MJ_DEVICE_CONTROL 0x80002014"},
                      FaultCase{"completion under a spin lock",
                                {kCompleteUnderLock},
                                "request-completed-under-spin-lock",
                                "spin lock"},
                      FaultCase{"blocking at dispatch level",
                                {kBlockAtDispatch},
                                "blocking-above-passive",
                                "KeDelayExecutionThread"},
                      FaultCase{"inverted lock order", {kLockOrderA, kLockOrderB}, "spin-lock-order", ""}),
    [](const ::testing::TestParamInfo<FaultCase>& info) {
      // Test names may not hold spaces, so "double completion" becomes "double_completion". The
      // cast keeps isalnum defined for negative char values.
      std::string n = info.param.name;
      for (auto& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST_F(VerifierTest, DoubleCompletionCompletesTheIrpOnce) {
  OpenDefault();
  platform::ScopedViolationRecorder rec;
  EXPECT_EQ(Control(kDoubleComplete).status, STATUS_SUCCESS);
  EXPECT_EQ(rec.Count("request-completed-twice"), 1u);
  // The second completion is caught at the request level and does not show up as a second
  // completion of the IRP.
  EXPECT_FALSE(rec.Saw("irp-completed-twice"));
}

TEST_F(VerifierTest, ForwardingOrCompletingARequestTheQueueOwns) {
  OpenDefault();
  platform::ScopedViolationRecorder rec;
  // Sent asynchronously because the request stays pending; the test must go on to release it with
  // a second control.
  auto op = H().DeviceIoControlAsync(kForwardTwice, {}, 0);
  sim().RunUntilIdle();
  EXPECT_EQ(rec.Count("request-forward-not-owned"), 1u);
  EXPECT_EQ(rec.Count("request-completed-in-queue"), 1u);
  EXPECT_NE(Messages(rec, "request-completed-in-queue").find("manual queue"), std::string::npos);
  // Both faulty operations were ignored: the request still waits in the hold queue.
  EXPECT_FALSE(op->Done());
  EXPECT_EQ(Control(kReleaseHeld).status, STATUS_SUCCESS);
  EXPECT_EQ(op->Wait(), STATUS_SUCCESS);
}

TEST_F(VerifierTest, RequestKeptWhenItsHandleIsClosed) {
  OpenDefault();
  platform::ScopedViolationRecorder rec;
  auto kept = H().DeviceIoControlAsync(kKeep, {}, 0);
  sim().RunUntilIdle();
  // Closing the handle is what triggers the report, so the request must already have reached the
  // driver.
  H().Close();
  EXPECT_EQ(rec.Count("request-leaked"), 1u);
  EXPECT_NE(Messages(rec, "request-leaked").find("IRP_MJ_DEVICE_CONTROL"), std::string::npos);
  EXPECT_NE(Messages(rec, "request-leaked").find("handle was closed"), std::string::npos);
  EXPECT_EQ(kept->Status(), STATUS_CANCELLED);  // the application is not left waiting
  EXPECT_EQ(S().closes, 1);
  // Reported once: the removal at teardown completes it without a second report.
}

TEST_F(VerifierTest, RequestKeptWhenItsDeviceIsRemoved) {
  OpenDefault();
  platform::ScopedViolationRecorder rec;
  auto kept = H().DeviceIoControlAsync(kKeep, {}, 0);
  sim().RunUntilIdle();
  // The same rule as for a closed handle; only the message tells the two causes apart.
  sys().pnp().SurpriseRemove(node());
  EXPECT_EQ(rec.Count("request-leaked"), 1u);
  EXPECT_NE(Messages(rec, "request-leaked").find("device was removed"), std::string::npos);
  EXPECT_EQ(kept->Status(), STATUS_CANCELLED);
}

TEST_F(VerifierTest, PoolLeakAtRemovalIsReportedByTag) {
  // The tag's characters are stored low byte first: 4C 65 61 6B reads "Leak". The value is set
  // before Boot and must survive it.
  S().pool_tag_leak = 0x6B61654C;  // "Leak"
  Boot();
  platform::ScopedViolationRecorder rec;
  ASSERT_EQ(sys().pnp().RemoveDevice(node()), STATUS_SUCCESS);
  EXPECT_EQ(rec.Count("pool-leak"), 1u);
  EXPECT_NE(Messages(rec, "pool-leak").find("Leak"), std::string::npos) << Messages(rec, "pool-leak");
  // Reported once: unloading the driver at teardown does not report the block again.
  sys().pnp().Shutdown();
  EXPECT_EQ(rec.Count("pool-leak"), 1u);
}

}  // namespace
}  // namespace sample
