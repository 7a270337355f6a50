// PassiveLock: a re-entrant ticket lock that knows its owner, so that the simulation can tell
// whether it is held further up the current stack, and grants itself in ticket order.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/executor.h"
#include "platform/verifier.h"

namespace platform {

struct PassiveLock::State {
  std::mutex mutex;  // guards the tickets
  std::condition_variable turn;
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  std::atomic<std::thread::id> owner{};
  int depth = 0;  // touched by the owner only
};

PassiveLock::PassiveLock(std::string name) : name_(std::move(name)), state_(std::make_unique<State>()) {}

PassiveLock::~PassiveLock() {
  if (state_->owner.load() != std::thread::id())
    VerifierFail("passive-lock-destroyed-held", "passive lock '" + name_ + "' destroyed while held");
}

void PassiveLock::Acquire() {
  if (state_->owner.load() == std::this_thread::get_id()) {
    ++state_->depth;
    return;
  }
  AcquireWithTicket(TakeTicket());
}

uint64_t PassiveLock::TakeTicket() {
  std::lock_guard<std::mutex> guard(state_->mutex);
  return state_->next_ticket++;
}

void PassiveLock::AcquireWithTicket(uint64_t ticket) {
  std::unique_lock<std::mutex> guard(state_->mutex);
  state_->turn.wait(guard, [&] { return state_->serving == ticket; });
  state_->owner.store(std::this_thread::get_id());
  state_->depth = 1;
}

void PassiveLock::Release() {
  if (state_->owner.load() != std::this_thread::get_id()) {
    VerifierFail("passive-lock-not-held",
                 "passive lock '" + name_ + "' released by a thread that does not hold it");
    return;
  }
  if (--state_->depth > 0) return;
  std::lock_guard<std::mutex> guard(state_->mutex);
  state_->owner.store(std::thread::id());
  ++state_->serving;
  state_->turn.notify_all();
}

bool PassiveLock::HeldByCurrentThread() const {
  return state_->owner.load() == std::this_thread::get_id();
}

bool PassiveLock::Held() const {
  return state_->owner.load() != std::thread::id();
}

}  // namespace platform
