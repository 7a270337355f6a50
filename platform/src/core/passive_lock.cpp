// PassiveLock: a re-entrant mutex that knows its owner, so that the simulation can tell whether
// it is held further up the current stack.
#include <atomic>
#include <mutex>
#include <thread>

#include "platform/executor.h"
#include "platform/verifier.h"

namespace platform {

struct PassiveLock::State {
  std::mutex mutex;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // touched by the owner only
};

PassiveLock::PassiveLock(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}

PassiveLock::~PassiveLock() {
  if (state_->owner.load() != std::thread::id())
    VerifierFail("passive-lock-destroyed-held", "passive lock '" + name_ + "' destroyed while held");
}

void PassiveLock::Acquire() {
  std::thread::id me = std::this_thread::get_id();
  if (state_->owner.load() == me) {
    ++state_->depth;
    return;
  }
  state_->mutex.lock();
  state_->owner.store(me);
  state_->depth = 1;
}

void PassiveLock::Release() {
  if (state_->owner.load() != std::this_thread::get_id()) {
    VerifierFail("passive-lock-not-held",
                 "passive lock '" + name_ + "' released by a thread that does not hold it");
    return;
  }
  if (--state_->depth > 0) return;
  state_->owner.store(std::thread::id());
  state_->mutex.unlock();
}

bool PassiveLock::HeldByCurrentThread() const {
  return state_->owner.load() == std::this_thread::get_id();
}

bool PassiveLock::Held() const {
  return state_->owner.load() != std::thread::id();
}

}  // namespace platform
