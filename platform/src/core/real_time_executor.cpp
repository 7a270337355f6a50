// The real-time executor: DPC worker threads (the "processors"), a timer thread on the steady
// clock and passive work threads.  Timed items, once due, join the dispatch queue and run at
// DISPATCH_LEVEL.
//
// Hand-offs are what costs here: waking a sleeping thread takes tens of microseconds.  So a
// thread that runs dispatch items (a worker, or the timer thread) and posts one while the queue is
// empty wakes nobody: it takes the item itself as soon as the one it runs returns, as a processor
// runs the DPC it queued once it leaves its own.  A second item posted behind it wakes a worker,
// so work that piles up still spreads over the processors.  The timer thread runs the items that
// fall due, and what they post, itself before it sleeps again, instead of handing each to a worker.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/executor.h"
#include "core/thread_state.h"
#include "platform/verifier.h"

namespace platform {

namespace {
// The executor whose dispatch items the current thread runs (its workers and timer thread).
thread_local const void* t_dispatching_for = nullptr;
}  // namespace

struct RealTimeExecutor::Impl {
  using Clock = std::chrono::steady_clock;
  struct Item {
    Task task;
    const char* what = "";
    PassiveLock* lock = nullptr;
    TimerId timer = 0;  // non-zero for a timed item that fell due
    bool ticketed = false;  // a passive item with a lock: its ticket, taken in posting order
    uint64_t ticket = 0;
  };

  explicit Impl(RealTimeOptions o) : options(o), epoch(Clock::now()) {
    if (options.dpc_threads < 1) options.dpc_threads = 1;
    if (options.max_passive_threads < 1) options.max_passive_threads = 1;
    for (int i = 0; i < options.dpc_threads; ++i) dpc_threads.emplace_back([this] { DpcLoop(); });
    timer_thread = std::thread([this] { TimerLoop(); });
    AddPassiveThread();
  }

  ~Impl() {
    {
      std::lock_guard<std::mutex> guard(mutex);
      stopping = true;
    }
    dpc_cv.notify_all();
    passive_cv.notify_all();
    timer_cv.notify_all();
    for (std::thread& t : dpc_threads) t.join();
    timer_thread.join();
    std::vector<std::thread> passive;
    {
      std::lock_guard<std::mutex> guard(mutex);
      passive.swap(passive_threads);
    }
    for (std::thread& t : passive) t.join();
  }

  Time100ns Now() const {
    return std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(
               Clock::now() - epoch)
        .count();
  }

  Clock::time_point ToClock(Time100ns t) const {
    return epoch + std::chrono::duration_cast<Clock::duration>(
                       std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(t));
  }

  static void RunItem(Item& item, bool passive) {
    ScopedItemCheck check(item.what);
    ScopedIrql irql(passive ? PASSIVE_LEVEL : DISPATCH_LEVEL);
    // Destroyed when this returns, after the lock's release: its captures may keep the lock's
    // owner alive.
    Task task = std::move(item.task);
    try {
      if (item.lock != nullptr && item.ticketed) {
        item.lock->AcquireWithTicket(item.ticket);
      } else if (item.lock != nullptr) {
        item.lock->Acquire();
      }
      task();
      if (item.lock) item.lock->Release();
    } catch (const std::exception& e) {
      if (item.lock && item.lock->HeldByCurrentThread()) item.lock->Release();
      VerifierFail("work-item-threw", std::string(item.what) + " threw: " + e.what());
    }
  }

  // Runs the first dispatch item; `lock` is held on entry and on return.
  void RunFirstDispatch(std::unique_lock<std::mutex>& lock) {
    Item item = std::move(dispatch.front());
    dispatch.pop_front();
    if (item.timer != 0) timed_index.erase(item.timer);
    ++running;
    lock.unlock();
    RunItem(item, false);
    lock.lock();
    --running;
    if (Quiet()) drain_cv.notify_all();
  }

  void DpcLoop() {
    t_dispatching_for = this;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      dpc_cv.wait(lock, [this] { return stopping || !dispatch.empty(); });
      if (dispatch.empty()) return;  // stopping
      RunFirstDispatch(lock);
    }
  }

  void PassiveLoop() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      ++passive_idle;
      passive_cv.wait(lock, [this] { return stopping || !passive.empty(); });
      --passive_idle;
      if (passive.empty()) return;
      Item item = std::move(passive.front());
      passive.pop_front();
      if (item.lock != nullptr) {
        // Taken under the executor's mutex, so tickets follow the posting order.
        item.ticket = item.lock->TakeTicket();
        item.ticketed = true;
        item.lock->posted_waiting().fetch_sub(1);
      }
      ++running;
      lock.unlock();
      RunItem(item, true);
      lock.lock();
      --running;
      if (Quiet()) drain_cv.notify_all();
    }
  }

  void AddPassiveThread() {
    passive_threads.emplace_back([this] { PassiveLoop(); });
  }

  void TimerLoop() {
    t_dispatching_for = this;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (stopping) return;
      // Everything due joins the dispatch queue, in due order.
      const Clock::time_point now = Clock::now();
      bool fell_due = false;
      while (!timed.empty() && ToClock(timed.begin()->first.first) <= now) {
        auto first = timed.begin();
        Item item = std::move(first->second);
        item.timer = first->first.second;
        timed.erase(first);
        dispatch.push_back(std::move(item));
        fell_due = true;
      }
      // More than one: let the workers share them.
      if (fell_due && dispatch.size() > 1) dpc_cv.notify_one();
      if (!dispatch.empty()) {
        RunFirstDispatch(lock);
        continue;
      }
      if (timed.empty()) {
        timer_cv.wait(lock);
      } else {
        timer_cv.wait_until(lock, ToClock(timed.begin()->first.first));
      }
    }
  }

  bool Quiet() const { return dispatch.empty() && passive.empty() && running == 0; }

  RealTimeOptions options;
  const Clock::time_point epoch;
  mutable std::mutex mutex;
  std::condition_variable dpc_cv, passive_cv, timer_cv, drain_cv;
  std::deque<Item> dispatch;
  std::deque<Item> passive;
  std::map<std::pair<Time100ns, TimerId>, Item> timed;
  std::unordered_map<TimerId, Time100ns> timed_index;  // scheduled or due-but-not-started items
  TimerId next_timer = 1;
  int running = 0;
  int passive_idle = 0;
  bool stopping = false;
  std::vector<std::thread> dpc_threads;
  std::vector<std::thread> passive_threads;
  std::thread timer_thread;

  std::mutex wait_mutex;
  std::condition_variable wait_cv;
  uint64_t generation = 0;
};

RealTimeExecutor::RealTimeExecutor(RealTimeOptions options) : impl_(std::make_unique<Impl>(options)) {}

RealTimeExecutor::~RealTimeExecutor() {
  Drain();
  impl_.reset();
}

Time100ns RealTimeExecutor::Now() const {
  return impl_->Now();
}

void RealTimeExecutor::PostDispatch(Task task, const char* what) {
  bool wake = true;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    impl_->dispatch.push_back(Impl::Item{std::move(task), what, nullptr, 0});
    // Posted by a thread that runs dispatch items, into an empty queue: that thread takes it next.
    wake = t_dispatching_for != impl_.get() || impl_->dispatch.size() > 1;
  }
  if (wake) impl_->dpc_cv.notify_one();
}

void RealTimeExecutor::PostPassive(Task task, PassiveLock* lock, const char* what) {
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    if (lock != nullptr) lock->posted_waiting().fetch_add(1);
    impl_->passive.push_back(Impl::Item{std::move(task), what, lock, 0});
    // Every passive thread busy (perhaps blocked in a wait): add one so that this item can run.
    if (impl_->passive_idle == 0 &&
        static_cast<int>(impl_->passive_threads.size()) < impl_->options.max_passive_threads &&
        !impl_->stopping)
      impl_->AddPassiveThread();
  }
  impl_->passive_cv.notify_one();
}

Executor::TimerId RealTimeExecutor::ScheduleAt(Time100ns when, Task task, const char* what) {
  TimerId id;
  {
    std::lock_guard<std::mutex> guard(impl_->mutex);
    id = impl_->next_timer++;
    Time100ns due = RoundUpToTick(when);
    impl_->timed_index[id] = due;
    impl_->timed.emplace(std::make_pair(due, id), Impl::Item{std::move(task), what, nullptr, 0});
  }
  impl_->timer_cv.notify_one();
  return id;
}

bool RealTimeExecutor::CancelScheduled(TimerId id) {
  Task doomed;
  std::lock_guard<std::mutex> guard(impl_->mutex);
  auto it = impl_->timed_index.find(id);
  if (it == impl_->timed_index.end()) return false;
  Time100ns due = it->second;
  impl_->timed_index.erase(it);
  auto timed_it = impl_->timed.find(std::make_pair(due, id));
  if (timed_it != impl_->timed.end()) {
    doomed = std::move(timed_it->second.task);
    impl_->timed.erase(timed_it);
    return true;
  }
  // Fallen due but not yet started on a worker.
  for (auto d = impl_->dispatch.begin(); d != impl_->dispatch.end(); ++d) {
    if (d->timer == id) {
      doomed = std::move(d->task);
      impl_->dispatch.erase(d);
      return true;
    }
  }
  return false;
}

void RealTimeExecutor::WaitUntil(const std::function<bool()>& done, const char*) {
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> guard(impl_->wait_mutex);
      seen = impl_->generation;
    }
    // Tested without the wait mutex: the condition may take locks whose holders call Notify().
    if (done()) return;
    std::unique_lock<std::mutex> lock(impl_->wait_mutex);
    impl_->wait_cv.wait_for(lock, std::chrono::milliseconds(1), [&] { return impl_->generation != seen; });
  }
}

void RealTimeExecutor::Notify() {
  {
    std::lock_guard<std::mutex> guard(impl_->wait_mutex);
    ++impl_->generation;
  }
  impl_->wait_cv.notify_all();
}

void RealTimeExecutor::Sleep(Time100ns duration) {
  if (duration <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>(duration));
}

void RealTimeExecutor::Drain() {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  impl_->drain_cv.wait(lock, [this] { return impl_->Quiet(); });
}

}  // namespace platform
