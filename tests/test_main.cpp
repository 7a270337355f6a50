// Test entry point: every verifier report fails the running test with the verifier's message.
#include <gtest/gtest.h>

#include "platform/verifier.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  platform::Verifier::SetDefaultHandler([](const platform::Violation& v) {
    ADD_FAILURE() << "verifier: " << v.rule << ": " << v.message;
  });
  return RUN_ALL_TESTS();
}
