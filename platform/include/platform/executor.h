// The execution model the driver runs on.  Two executors share this interface:
//
//  - SimExecutor: a virtual clock and an event queue run on the caller's thread.  Nothing runs
//    until the caller lets the queue run (RunUntilIdle, AdvanceBy, or a blocking wait at passive
//    level, which runs the queue until its condition holds).  A wait whose condition can never hold
//    (nothing runnable and no timed event left) is reported as a deadlock.  Same seed, same run; a
//    chaos mode driven by the seed picks among the runnable items at random instead of in order.
//  - RealTimeExecutor: DPC worker threads (the "processors"), a timer thread on the steady clock
//    and a passive work thread.  Blocking waits block the calling thread.
//
// Time is kept in 100-ns units.  Timed items fire on tick boundaries of 1 ms.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Times and durations in 100-ns units.
using Time100ns = int64_t;
inline constexpr Time100ns kTick = 10'000;  // 1 ms

enum class ExecutorKind { kSimulation, kRealTime };

// Rounds a time up to the next tick boundary (a time on a boundary stays).
constexpr Time100ns RoundUpToTick(Time100ns t) {
  if (t <= 0) return 0;
  return (t + kTick - 1) / kTick * kTick;
}

// Thrown by the simulation's WaitUntil after it reported a deadlock through the verifier, so that
// a wait that can never end fails the test instead of hanging it.
class DeadlockError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lock that serialises passive-level callbacks (a device's synchronisation scope).  Passive work
// that names one runs only while it can be taken; the simulation never starts such work while the
// lock is held further up the same stack.
class PassiveLock;

class Executor {
 public:
  using Task = std::function<void()>;
  using TimerId = uint64_t;

  virtual ~Executor() = default;
  virtual ExecutorKind Kind() const = 0;

  // Current time (virtual or steady clock) since the executor started.
  virtual Time100ns Now() const = 0;

  // Runs `task` soon at DISPATCH_LEVEL (DPCs, USB completions).  Never runs it inside this call.
  // `what` names the item in deadlock and trace reports.
  virtual void PostDispatch(Task task, const char* what) = 0;

  // Runs `task` soon at PASSIVE_LEVEL, holding `lock` when one is given.  The task (and what it
  // captured) is destroyed only after the lock has been released: a capture that keeps the lock's
  // owner alive (a reference to the object the lock lives in) covers the release, so the task may
  // drop every other reference to that owner.
  virtual void PostPassive(Task task, PassiveLock* lock, const char* what) = 0;

  // Runs `task` at DISPATCH_LEVEL at the first tick boundary at or after `when`.
  virtual TimerId ScheduleAt(Time100ns when, Task task, const char* what) = 0;
  // TRUE when the item was still scheduled and is now removed (it will not run).
  virtual bool CancelScheduled(TimerId id) = 0;

  // Blocks the calling (passive-level) thread until `done()` holds.  The simulation runs queued and
  // timed work meanwhile, advancing the clock; it reports a deadlock when nothing can make progress.
  // The real-time executor re-tests `done()` whenever Notify() is called (and at least every tick).
  virtual void WaitUntil(const std::function<bool()>& done, const char* what) = 0;
  // Wakes the waiters of the real-time executor so that they re-test their conditions.  Anything
  // that may make a wait's condition true calls it; the simulation ignores it.
  virtual void Notify() = 0;

  // Blocks the calling (passive-level) thread for `duration`.
  virtual void Sleep(Time100ns duration) = 0;
};

// A passive-level lock: a mutex in real time, an ownership mark in the simulation.
class PassiveLock {
 public:
  explicit PassiveLock(std::string name);
  ~PassiveLock();
  PassiveLock(const PassiveLock&) = delete;
  PassiveLock& operator=(const PassiveLock&) = delete;

  void Acquire();
  void Release();
  bool HeldByCurrentThread() const;
  bool Held() const;
  const std::string& name() const { return name_; }

  // Ticket order.  The lock is granted in the order of tickets; Acquire takes its ticket when it
  // is called.  The real-time executor counts the items posted to run under the lock
  // (posted_waiting) and gives each its ticket when a passive thread takes it, in posting order,
  // so items of one lock start in the order they were posted however the threads run; a
  // callback that would run inline waits its turn behind them (RunCallback posts it instead).
  uint64_t TakeTicket();
  void AcquireWithTicket(uint64_t ticket);
  std::atomic<int>& posted_waiting() { return posted_waiting_; }

 private:
  struct State;
  std::atomic<int> posted_waiting_{0};
  std::string name_;
  std::unique_ptr<State> state_;
};

struct SimOptions {
  uint64_t seed = 1;
  bool chaos = false;
  // A single WaitUntil that advances virtual time by more than this without its condition coming
  // true is reported as a deadlock too (a periodic item would otherwise keep it going for ever).
  Time100ns max_wait = 3600LL * 10'000'000;  // one hour of virtual time
};

class SimExecutor : public Executor {
 public:
  explicit SimExecutor(SimOptions options = {});
  ~SimExecutor() override;

  ExecutorKind Kind() const override { return ExecutorKind::kSimulation; }
  Time100ns Now() const override;
  void PostDispatch(Task task, const char* what) override;
  void PostPassive(Task task, PassiveLock* lock, const char* what) override;
  TimerId ScheduleAt(Time100ns when, Task task, const char* what) override;
  bool CancelScheduled(TimerId id) override;
  void WaitUntil(const std::function<bool()>& done, const char* what) override;
  void Notify() override {}
  void Sleep(Time100ns duration) override;

  // Runs everything runnable now, without advancing the clock; returns the number of items run.
  size_t RunReady();
  // Runs until nothing is runnable and no timed item is due before `limit` (default: none left).
  void RunUntilIdle(Time100ns limit = INT64_MAX);
  // Advances the clock by `duration`, running everything that falls due on the way.
  void AdvanceBy(Time100ns duration);
  // True when nothing is runnable now (timed items may remain).
  bool Idle() const;
  // Number of timed items still scheduled.
  size_t PendingTimed() const;
  // Names of the items run so far, in order, when tracing is on (for ordering tests).
  void SetTrace(bool on);
  std::vector<std::string> Trace() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RealTimeOptions {
  int dpc_threads = 4;
  // Passive work threads are added on demand (when every one is busy, e.g. blocked in a wait) up
  // to this many.
  int max_passive_threads = 8;
};

class RealTimeExecutor : public Executor {
 public:
  explicit RealTimeExecutor(RealTimeOptions options = {});
  ~RealTimeExecutor() override;  // drains and joins its threads

  ExecutorKind Kind() const override { return ExecutorKind::kRealTime; }
  Time100ns Now() const override;
  void PostDispatch(Task task, const char* what) override;
  void PostPassive(Task task, PassiveLock* lock, const char* what) override;
  TimerId ScheduleAt(Time100ns when, Task task, const char* what) override;
  bool CancelScheduled(TimerId id) override;
  void WaitUntil(const std::function<bool()>& done, const char* what) override;
  void Notify() override;
  void Sleep(Time100ns duration) override;

  // Blocks until no work is queued or running (timed items may remain).
  void Drain();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
