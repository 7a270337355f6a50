// The verifier: records every violation and hands it to the installed handler.
#include "platform/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/system.h"

namespace platform {
namespace {

// Keeps a list of rule violations and passes each one on to a handler. VerifierFail picks the
// verifier of the current System, or a process-wide one when there is none, and Fail records the
// violation before it tries the verifier's own handler, then the shared default, then abort. A
// ScopedViolationRecorder occupies the handler slot for its lifetime and puts the earlier handler
// back afterwards. The verifier's mutex guards its list, handler and recorders; the default
// handler has a mutex of its own.
std::mutex& DefaultHandlerMutex() {
  static std::mutex mutex;
  return mutex;
}

Verifier::Handler& DefaultHandler() {
  static Verifier::Handler handler;
  return handler;
}

}  // namespace

Verifier::Verifier() = default;

Verifier::~Verifier() {
  std::lock_guard<std::mutex> guard(mutex_);
  // A recorder may outlive its verifier. Clearing its pointer makes the recorder's destructor
  // return early instead of locking a destroyed mutex.
  for (ScopedViolationRecorder* r : recorders_) r->verifier_ = nullptr;
}

void Verifier::Fail(std::string rule, std::string message) {
  Handler handler;
  Violation violation{std::move(rule), std::move(message)};
  {
    std::lock_guard<std::mutex> guard(mutex_);
    violations_.push_back(violation);
    // The handler is copied here and called after the lock is released: one that reads count() or
    // violations() would otherwise deadlock on this non-recursive mutex.
    handler = handler_;
  }
  if (!handler) {
    std::lock_guard<std::mutex> guard(DefaultHandlerMutex());
    handler = DefaultHandler();
  }
  if (handler) {
    handler(violation);
    return;
  }
  std::fprintf(stderr, "verifier: %s: %s\n", violation.rule.c_str(), violation.message.c_str());
  std::fflush(stderr);
  std::abort();
}

void Verifier::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  handler_ = std::move(handler);
}

Verifier::Handler Verifier::handler() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return handler_;
}

void Verifier::SetDefaultHandler(Handler handler) {
  std::lock_guard<std::mutex> guard(DefaultHandlerMutex());
  DefaultHandler() = std::move(handler);
}

std::vector<Violation> Verifier::violations() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return violations_;
}

size_t Verifier::count() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return violations_.size();
}

void Verifier::Clear() {
  std::lock_guard<std::mutex> guard(mutex_);
  violations_.clear();
}

Verifier& CurrentVerifier() {
  if (System* system = System::CurrentOrNull()) return system->verifier();
  static Verifier process_verifier;
  return process_verifier;
}

void VerifierFail(std::string rule, std::string message) {
  CurrentVerifier().Fail(std::move(rule), std::move(message));
}

// The new handler replaces the previous one without calling it, so of two nested recorders the
// inner one alone sees a violation. Destroy them in reverse order, because each puts back the
// handler it found.
ScopedViolationRecorder::ScopedViolationRecorder() : verifier_(&CurrentVerifier()) {
  std::lock_guard<std::mutex> guard(verifier_->mutex_);
  previous_ = verifier_->handler_;
  verifier_->handler_ = [this](const Violation& v) {
    std::lock_guard<std::mutex> seen_guard(mutex_);
    seen_.push_back(v);
  };
  verifier_->recorders_.push_back(this);
}

ScopedViolationRecorder::~ScopedViolationRecorder() {
  if (verifier_ == nullptr) return;
  std::lock_guard<std::mutex> guard(verifier_->mutex_);
  verifier_->handler_ = std::move(previous_);
  auto& list = verifier_->recorders_;
  list.erase(std::remove(list.begin(), list.end(), this), list.end());
}

std::vector<Violation> ScopedViolationRecorder::violations() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return seen_;
}

bool ScopedViolationRecorder::Saw(const std::string& rule) const {
  return Count(rule) > 0;
}

size_t ScopedViolationRecorder::Count(const std::string& rule) const {
  std::lock_guard<std::mutex> guard(mutex_);
  size_t n = 0;
  for (const Violation& v : seen_)
    if (v.rule == rule) ++n;
  return n;
}

}  // namespace platform
