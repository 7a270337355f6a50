// The life of an object whose executor items may run after it is gone.  The object keeps a
// Lifetime, wraps every item it hands the executor with Guard, and calls End when it goes; an item
// that runs later finds it gone and does nothing.  The object is only destroyed while none of its
// items runs (the simulation between items, the real-time executor drained), so the check needs no
// lock of its own.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <utility>

namespace chipsim {

class Lifetime {
 public:
  Lifetime() = default;
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { End(); }

  // From here on, wrapped items do nothing.
  void End() { token_->store(false); }

  // `fn` wrapped so that it runs only while the owner lives.
  template <class F>
  std::function<void()> Guard(F fn) const {
    return [alive = std::weak_ptr<std::atomic<bool>>(token_), fn = std::move(fn)]() mutable {
      const std::shared_ptr<std::atomic<bool>> token = alive.lock();
      if (!token || !token->load()) return;
      fn();
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> token_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace chipsim
