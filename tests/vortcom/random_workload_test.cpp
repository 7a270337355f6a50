// A seeded random workload: one application drives the port over the chip's loopback plug with
// reads, writes, event waits, immediate characters, XOFF counters, purges, cancels, new time-outs
// and line changes in a random order and at random moments, many of them outstanding at once; in
// the runs that may lose bytes the system also sleeps and resumes at random moments.
//
// What must hold whatever the seed: every request completes exactly once; a completed read or
// write reports no more than it asked for, with a status a serial port gives; the bytes the reads
// returned, taken in the order the reads were issued, are a subsequence of the bytes the writes
// carried (the immediate and XOFF characters, values of their own, aside: each went out at most
// once); the output queue is empty at the end; and when nothing was purged, cancelled or overrun,
// no sleep came and every write went out whole, they are all of them, in order.
//
// On the simulation in chaos mode (seeds from VORTCOM_SEEDS; a failing seed prints its replay
// command) and, with fewer operations, on the real-time executor.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chipsim/far_end.h"
#include "seeds.h"
#include "serial/serial_defs.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {
namespace {

class RandomWorkload : public PortTest {
 protected:
  // kFastRead: a read issued while the time-outs ask for an immediate return; it is served from
  // the ring at once, ahead of the reads waiting in the queue.
  enum class Kind { kRead, kFastRead, kWrite, kWait, kControl, kImmediate, kXoffCounter };
  // Characters of the immediate requests and the XOFF counters: values the written stream (a
  // counter modulo 251) never carries.
  static constexpr uint8_t kImmediateChar = 0xFB;
  static constexpr uint8_t kCounterChar = 0xFC;
  // One request of the workload and what it asked for.
  struct Request {
    Request(Kind k, std::string w) : kind(k), what(std::move(w)) {}
    Kind kind;
    std::string what;
    std::shared_ptr<platform::IoOperation> op;
    std::shared_ptr<std::atomic<int>> completions = std::make_shared<std::atomic<int>>(0);
    size_t length = 0;
    std::vector<uint8_t> data;  // a write's bytes
  };

  // What the run did that may lose bytes on purpose.
  struct Losses {
    int purges = 0;
    int cancels = 0;
    int short_writes = 0;
    int sleeps = 0;
    bool overrun = false;
    bool Any() const { return purges != 0 || cancels != 0 || short_writes != 0 || sleeps != 0 || overrun; }
  };

  platform::Executor& Exec() { return system_->executor(); }

  void Track(Request request) {
    auto count = request.completions;
    request.op->OnComplete([count](const platform::IoResult&) { count->fetch_add(1); });
    requests_.push_back(std::move(request));
  }

  template <typename T>
  static std::vector<uint8_t> Record(const T& value) {
    std::vector<uint8_t> out(sizeof(T));
    std::memcpy(out.data(), &value, sizeof(T));
    return out;
  }
  // An I/O control sent overlapped, as the application's other thread would.
  void Control(const std::string& what, ULONG code, const std::vector<uint8_t>& input, size_t output = 0) {
    Request r{Kind::kControl, what};
    r.op = port_.handle().DeviceIoControlAsync(code, input, output);
    Track(std::move(r));
  }
  bool AllDone() const {
    for (const Request& r : requests_)
      if (!r.op->Done()) return false;
    return true;
  }

  // The next bytes of the written stream: a counter, so that any reordering or duplication shows.
  std::vector<uint8_t> NextBytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = static_cast<uint8_t>(next_value_++ % 251);
    return out;
  }

  // One random step of the application.
  void Step(std::mt19937_64& rng) {
    auto pick = [&rng](uint64_t n) { return static_cast<size_t>(rng() % n); };
    if (!lossless_ && pick(100) < sleep_percent_) {
      // The system sleeps and resumes with whatever is in flight: the chip loses what its FIFOs
      // held.
      ASSERT_EQ(system_->pnp().Sleep(), STATUS_SUCCESS);
      if (pick(2) == 0) Exec().Sleep(static_cast<platform::Time100ns>(pick(2000)) * 10);
      ASSERT_EQ(system_->pnp().Resume(), STATUS_SUCCESS);
      ++losses_.sleeps;
      return;
    }
    const size_t extra = pick(100);
    if (extra < 4) {
      Request r(Kind::kImmediate, "immediate character");
      r.op = port_.handle().DeviceIoControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, std::vector<uint8_t>{kImmediateChar}, 0);
      Track(std::move(r));
      return;
    }
    if (extra < 7) {
      const SERIAL_XOFF_COUNTER counter{static_cast<ULONG>(pick(2) * 20), static_cast<LONG>(1 + pick(50)),
                                        kCounterChar};
      Request r(Kind::kXoffCounter, "XOFF counter");
      r.op = port_.handle().DeviceIoControlAsync(IOCTL_SERIAL_XOFF_COUNTER, Record(counter), 0);
      Track(std::move(r));
      return;
    }
    const size_t choice = pick(100);
    if (choice < 30) {
      Request r(immediate_ ? Kind::kFastRead : Kind::kRead, immediate_ ? "fast read" : "read");
      r.length = 1 + pick(96);
      r.op = port_.ReadAsync(r.length);
      Track(std::move(r));
    } else if (choice < 60) {
      Request r(Kind::kWrite, "write");
      r.data = NextBytes(1 + pick(96));
      r.length = r.data.size();
      r.op = port_.WriteAsync(r.data);
      Track(std::move(r));
    } else if (choice < 68) {
      static constexpr ULONG kMasks[] = {SERIAL_EV_RXCHAR, SERIAL_EV_TXEMPTY, SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY,
                                         SERIAL_EV_CTS | SERIAL_EV_DSR | SERIAL_EV_RLSD, 0};
      const ULONG mask = kMasks[pick(std::size(kMasks))];
      Control("set wait mask", IOCTL_SERIAL_SET_WAIT_MASK, Record(mask));
      Request r(Kind::kWait, "wait on mask");
      r.op = port_.WaitOnMaskAsync();
      Track(std::move(r));
    } else if (choice < 72 && !lossless_) {
      static constexpr ULONG kPurges[] = {SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR,
                                          SERIAL_PURGE_TXABORT | SERIAL_PURGE_TXCLEAR, SERIAL_PURGE_RXCLEAR,
                                          SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT};
      Control("purge", IOCTL_SERIAL_PURGE, Record(kPurges[pick(std::size(kPurges))]));
      ++losses_.purges;
    } else if (choice < 78 && !lossless_) {
      // Cancel a request still outstanding, if there is one.
      std::vector<Request*> pending;
      for (Request& r : requests_)
        if (!r.op->Done()) pending.push_back(&r);
      if (!pending.empty() && port_.Cancel(pending[pick(pending.size())]->op)) ++losses_.cancels;
    } else if (choice < 86) {
      static constexpr SERIAL_TIMEOUTS kTimeouts[] = {
          {0, 0, 0, 0, 0},                    // reads wait until full, writes until sent
          {MAXULONG, 0, 0, 0, 0},             // reads return what is there at once
          {MAXULONG, MAXULONG, 20, 0, 0},     // reads return on the first byte, or after 20 ms
          {5, 0, 0, 0, 0},                    // interval time-out only
          {2, 1, 10, 1, 30},                  // interval and total, writes with a total time-out
          {0, 0, 15, 0, 5},                   // total only, short write time-out
      };
      // Synchronous, so that the reads after it are known to meet the new time-outs.
      // A lossless run keeps the writes without time-outs (the first four rows).
      const SERIAL_TIMEOUTS& t = kTimeouts[pick(lossless_ ? 4 : std::size(kTimeouts))];
      ASSERT_EQ(port_.SetTimeouts(t), STATUS_SUCCESS);
      immediate_ = t.ReadIntervalTimeout == MAXULONG && t.ReadTotalTimeoutMultiplier == 0 &&
                   t.ReadTotalTimeoutConstant == 0;
    } else if (choice < 92) {
      static constexpr ULONG kRates[] = {57600, 115200, 230400, 460800, 921600};
      Control("set baud rate", IOCTL_SERIAL_SET_BAUD_RATE, Record(SERIAL_BAUD_RATE{kRates[pick(std::size(kRates))]}));
    } else if (choice < 95) {
      const SERIAL_LINE_CONTROL line{static_cast<UCHAR>(pick(2) * 2), static_cast<UCHAR>(pick(3)), 8};
      Control("set line control", IOCTL_SERIAL_SET_LINE_CONTROL, Record(line));
    } else {
      static constexpr ULONG kLines[] = {IOCTL_SERIAL_SET_DTR, IOCTL_SERIAL_CLR_DTR, IOCTL_SERIAL_SET_RTS,
                                         IOCTL_SERIAL_CLR_RTS};
      // RTS belongs to the driver under RTS handshake: a lossless run moves DTR only.
      Control("line change", kLines[pick(lossless_ ? 2 : std::size(kLines))], {});
    }
    // Sometimes let time pass before the next step (the line moves, timers fire).
    if (pick(3) == 0) Exec().Sleep(static_cast<platform::Time100ns>(pick(4000)) * 10);
  }

  // Ends the run: fills what reads still wait for, lets everything complete, drains the ring.
  bool ReadPending() const {
    for (const Request& r : requests_)
      if ((r.kind == Kind::kRead || r.kind == Kind::kFastRead) && !r.op->Done()) return true;
    return false;
  }

  // A read served at once from the ring; in order, since it is issued only while no other read is
  // outstanding.
  void DrainRead() {
    Request r(Kind::kRead, "drain read");
    r.length = 4096;
    r.op = port_.ReadAsync(r.length);
    Track(std::move(r));
  }

  // Ends the run: feeds the reads still waiting for bytes, drains the ring while writes wait for
  // room (RTS/CTS flow), lets everything complete, then reads what is left.
  void Finish() {
    Control("clear wait mask", IOCTL_SERIAL_SET_WAIT_MASK, Record(ULONG{0}));
    // A write ends a counting XOFF counter.
    Request end_counter(Kind::kWrite, "write after the counters");
    end_counter.data = NextBytes(1);
    end_counter.length = 1;
    end_counter.op = port_.WriteAsync(end_counter.data);
    Track(std::move(end_counter));
    ASSERT_EQ(port_.SetTimeouts({MAXULONG, 0, 0, 0, 0}), STATUS_SUCCESS);
    for (int round = 0; round < 100 && !WaitFor([&] { return AllDone(); }, 20 * kMs, "workload requests");
         ++round) {
      if (ReadPending()) {
        Request r(Kind::kWrite, "filler write");
        r.data = NextBytes(64);
        r.length = r.data.size();
        r.op = port_.WriteAsync(r.data);
        Track(std::move(r));
      } else {
        DrainRead();
      }
    }
    if (!AllDone()) {
      for (Request& r : requests_)
        if (!r.op->Done() && port_.Cancel(r.op)) ++losses_.cancels;
    }
    ASSERT_TRUE(WaitFor([&] { return AllDone(); }, 5000 * kMs, "workload requests after cancel"))
        << "a request never completed";
    // What is left in the ring.
    for (int empty = 0; empty < 3;) {
      Exec().Sleep(10 * kMs);
      DrainRead();
      requests_.back().op->Wait();
      empty = requests_.back().op->Information() == 0 ? empty + 1 : 0;
    }
    SERIALPERF_STATS s{};
    ASSERT_EQ(port_.GetStats(&s), STATUS_SUCCESS);
    losses_.overrun = s.BufferOverrunErrorCount != 0 || s.SerialOverrunErrorCount != 0 || Chip().counters().rx_lost != 0;
  }

  static bool ReadStatusFits(NTSTATUS s) {
    return s == STATUS_SUCCESS || s == STATUS_TIMEOUT || s == STATUS_CANCELLED;
  }

  // How many bytes of `needle` occur in `haystack` in order, taken greedily: all of them when
  // `needle` is a subsequence.
  static size_t MatchedInOrder(const std::vector<uint8_t>& haystack, const std::vector<uint8_t>& needle) {
    size_t at = 0;
    for (uint8_t b : haystack)
      if (at < needle.size() && b == needle[at]) ++at;
    return at;
  }

  void Check() {
    std::vector<uint8_t> written, ordered, all;
    std::vector<std::vector<uint8_t>> fast;
    for (const Request& r : requests_) {
      SCOPED_TRACE(r.what);
      EXPECT_EQ(r.completions->load(), 1) << "completed " << r.completions->load() << " times";
      const platform::IoResult result = r.op->Result();
      ASSERT_NE(result.status, STATUS_PENDING);
      // Controls and waits report a record of at most four bytes; the immediate character and the
      // XOFF counter their one character.
      const size_t most = r.kind == Kind::kControl || r.kind == Kind::kWait ? 4u
                          : r.kind == Kind::kImmediate || r.kind == Kind::kXoffCounter ? 1u
                                                                                        : r.length;
      EXPECT_LE(result.information, most);
      switch (r.kind) {
        case Kind::kRead:
        case Kind::kFastRead:
          EXPECT_TRUE(ReadStatusFits(result.status)) << std::hex << result.status;
          EXPECT_EQ(result.output.size(), result.information);
          all.insert(all.end(), result.output.begin(), result.output.end());
          if (r.kind == Kind::kRead) {
            ordered.insert(ordered.end(), result.output.begin(), result.output.end());
          } else {
            fast.push_back(result.output);
          }
          break;
        case Kind::kWrite:
          EXPECT_TRUE(ReadStatusFits(result.status)) << std::hex << result.status;
          // A write a sleep ended reports what went out before it.
          if (result.status == STATUS_SUCCESS && losses_.sleeps == 0) {
            EXPECT_EQ(result.information, r.length) << "a write that succeeded sent everything";
          }
          if (result.information != r.length) ++losses_.short_writes;
          written.insert(written.end(), r.data.begin(), r.data.end());
          break;
        case Kind::kWait:
          EXPECT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_INVALID_PARAMETER ||
                      result.status == STATUS_CANCELLED)
              << std::hex << result.status;
          if (result.status == STATUS_SUCCESS) {
            EXPECT_EQ(result.information, 4u);
          }
          break;
        case Kind::kControl:
          EXPECT_EQ(result.status, STATUS_SUCCESS) << std::hex << result.status;
          break;
        case Kind::kImmediate:
          // A second one while one is pending is refused.
          EXPECT_TRUE(ReadStatusFits(result.status) || result.status == STATUS_INVALID_PARAMETER)
              << std::hex << result.status;
          if (result.status != STATUS_INVALID_PARAMETER) ++immediates_;
          if (result.status == STATUS_SUCCESS) ++immediates_sent_;
          break;
        case Kind::kXoffCounter:
          EXPECT_TRUE(result.status == STATUS_SUCCESS || result.status == STATUS_SERIAL_COUNTER_TIMEOUT ||
                      result.status == STATUS_SERIAL_MORE_WRITES || result.status == STATUS_CANCELLED)
              << std::hex << result.status;
          ++counters_;
          // Counted or ended by a write or its time-out: its character had gone out.
          if (result.status != STATUS_CANCELLED) ++counters_sent_;
          break;
      }
    }
    // The immediate and XOFF characters aside, each at most once per request that could send it.
    auto take_out = [](std::vector<uint8_t>* bytes, uint8_t value) {
      const size_t before = bytes->size();
      bytes->erase(std::remove(bytes->begin(), bytes->end(), value), bytes->end());
      return before - bytes->size();
    };
    take_out(&ordered, kImmediateChar);
    take_out(&ordered, kCounterChar);
    const size_t immediate_seen = take_out(&all, kImmediateChar);
    const size_t counter_seen = take_out(&all, kCounterChar);
    for (std::vector<uint8_t>& f : fast) {
      take_out(&f, kImmediateChar);
      take_out(&f, kCounterChar);
    }
    // On the wire: each character that went out once, none twice; the reads saw no more.
    const std::vector<uint8_t> wire = Wire().BulkOutBytes();
    const size_t immediate_wire = size_t(std::count(wire.begin(), wire.end(), kImmediateChar));
    const size_t counter_wire = size_t(std::count(wire.begin(), wire.end(), kCounterChar));
    EXPECT_GE(immediate_wire, immediates_sent_);
    EXPECT_LE(immediate_wire, immediates_) << "an immediate character went out twice";
    EXPECT_GE(counter_wire, counters_sent_);
    EXPECT_LE(counter_wire, counters_) << "an XOFF counter's character went out twice";
    EXPECT_LE(immediate_seen, immediate_wire);
    EXPECT_LE(counter_seen, counter_wire);
    // The reads that waited in the queue, in the order they were issued, and each fast read alone.
    const size_t matched = MatchedInOrder(written, ordered);
    EXPECT_EQ(matched, ordered.size()) << "the reads returned bytes the writes did not carry, or out of order: byte "
                                       << matched << " of " << ordered.size() << " read (" << written.size()
                                       << " written)";
    for (const std::vector<uint8_t>& f : fast)
      EXPECT_EQ(MatchedInOrder(written, f), f.size()) << "a fast read returned bytes the writes did not carry";
    if (lossless_) {
      EXPECT_FALSE(losses_.Any()) << "a lossless run lost bytes on purpose: " << losses_.cancels << " cancels, "
                                  << losses_.short_writes << " short writes, overrun " << losses_.overrun;
    }
    if (!losses_.Any()) {
      std::sort(all.begin(), all.end());
      std::vector<uint8_t> sorted_written = written;
      std::sort(sorted_written.begin(), sorted_written.end());
      EXPECT_TRUE(all == sorted_written) << "nothing was purged, cancelled or overrun, yet " << all.size()
                                         << " bytes were read of " << written.size() << " written";
      if (fast.empty()) {
        EXPECT_TRUE(ordered == written) << "the reads returned the bytes out of order";
      }
    }
  }

  void Run(platform::SystemConfig system_config, uint64_t seed, int steps) {
    BootOptions options;
    options.system = system_config;
    options.chip.rx_fifo_size = 4096;
    OpenPort(std::move(options));
    if (HasFatalFailure()) return;
    // The port opens at 1200 7E1; eight data bits carry every byte value.
    ASSERT_EQ(port_.SetLine({921600, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
    std::mt19937_64 rng(seed);
    // Every third seed neither purges nor cancels nor lets a write time out: its reads must then
    // return every byte written.
    lossless_ = seed % 3 == 0;
    if (lossless_) {
      // RTS/CTS flow through the plug keeps the ring from overrunning.
      SERIAL_HANDFLOW flow{};
      ASSERT_EQ(port_.GetHandFlow(&flow), STATUS_SUCCESS);
      flow.ControlHandShake = (flow.ControlHandShake & ~SERIAL_OUT_HANDSHAKEMASK) | SERIAL_CTS_HANDSHAKE;
      flow.FlowReplace = (flow.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_HANDSHAKE;
      ASSERT_EQ(port_.SetHandFlow(flow), STATUS_SUCCESS);
    }
    for (int i = 0; i < steps; ++i) Step(rng);
    Finish();
    if (HasFatalFailure()) return;
    Check();
    SERIAL_STATUS status{};
    ASSERT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    EXPECT_EQ(status.AmountInOutQueue, 0u) << "the output queue is not empty at the end";
    EXPECT_EQ(port_.Close(), STATUS_SUCCESS);
    Chip().Detach(plug_);
  }

  std::vector<Request> requests_;
  Losses losses_;
  uint64_t next_value_ = 0;
  size_t sleep_percent_ = 3;     // chance of a sleep and resume at each step of a lossy run
  size_t immediates_ = 0;       // immediate characters not refused
  size_t immediates_sent_ = 0;  // ... that completed with STATUS_SUCCESS
  size_t counters_ = 0;         // XOFF counters
  size_t counters_sent_ = 0;    // ... that had sent their character
  bool immediate_ = false;
  bool lossless_ = false;
};

class RandomWorkloadSeeds : public RandomWorkload, public testing::WithParamInterface<uint64_t> {
 protected:
  SeedReplay replay_{GetParam()};
};

TEST_P(RandomWorkloadSeeds, EveryRequestCompletesOnceAndReadsReturnWhatWasWritten) {
  platform::SystemConfig config;
  config.sim.seed = GetParam();
  config.sim.chaos = true;
  Run(config, GetParam(), 300);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomWorkloadSeeds, ChaosSeeds(1, 8), SeedName);

// The same workload on the real-time executor's threads; the seed picks the operations, the
// threads their interleaving.
class RandomWorkloadRealTime : public RandomWorkload, public testing::WithParamInterface<uint64_t> {};

TEST_P(RandomWorkloadRealTime, Stress) {
  SCOPED_TRACE("workload seed " + std::to_string(GetParam()));
  platform::SystemConfig config;
  config.executor = platform::ExecutorKind::kRealTime;
  sleep_percent_ = 6;  // fewer steps: sleeps come more often
  Run(config, GetParam(), 40);
}

INSTANTIATE_TEST_SUITE_P(Workloads, RandomWorkloadRealTime, testing::Range<uint64_t>(1, 3), SeedName);

}  // namespace
}  // namespace vortcom_test
