// The platform's driver verifier.  Every rule it checks reports through Fail(); the handler decides
// what a violation does.  The default handler prints the report and aborts; the test harness
// installs one that fails the running test, and tests of the verifier itself install one that
// records the reports.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

class ScopedViolationRecorder;

struct Violation {
  std::string rule;     // short stable name, e.g. "request-completed-twice"
  std::string message;  // what happened, with the object and caller named
};

class Verifier {
 public:
  using Handler = std::function<void(const Violation&)>;

  Verifier();
  ~Verifier();  // recorders still installed on it stop recording
  Verifier(const Verifier&) = delete;
  Verifier& operator=(const Verifier&) = delete;
  // Reports a violation.  Execution continues after the handler returns; the offending operation
  // is then ignored (a second completion does nothing, for example).
  void Fail(std::string rule, std::string message);

  // The handler for this verifier.  New verifiers start with the process-wide default.
  // An empty handler means "the process-wide default at the time of the report"; a process without
  // a default prints the report and aborts.
  void SetHandler(Handler handler);
  Handler handler() const;
  static void SetDefaultHandler(Handler handler);

  std::vector<Violation> violations() const;
  size_t count() const;
  void Clear();

 private:
  friend class ScopedViolationRecorder;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<Violation> violations_;
  std::vector<ScopedViolationRecorder*> recorders_;
};

// The verifier of the current system, or a process-wide one when no system exists (platform code
// used on its own, e.g. an executor in a unit test).
Verifier& CurrentVerifier();
// Shorthand for CurrentVerifier().Fail(rule, message).
void VerifierFail(std::string rule, std::string message);

// Installs a handler that records violations instead of failing, for the lifetime of the scope,
// on the current verifier (see CurrentVerifier).  For tests that provoke violations on purpose.
// When that verifier goes away first (its System is destroyed), the recorder keeps what it saw and
// restores nothing.
class ScopedViolationRecorder {
 public:
  ScopedViolationRecorder();
  ~ScopedViolationRecorder();
  std::vector<Violation> violations() const;
  bool Saw(const std::string& rule) const;
  size_t Count(const std::string& rule) const;

 private:
  friend class Verifier;
  Verifier* verifier_;  // null once the verifier is gone
  mutable std::mutex mutex_;
  std::vector<Violation> seen_;
  Verifier::Handler previous_;
};

}  // namespace platform
