// The port as applications feel it, on the real-time executor: the whole stack from the handle API
// through the driver, the USB stack and the chip model to the loopback plug and back.
//
//  - Loopback throughput, both directions at once: the application keeps writes and reads
//    outstanding together; every byte written goes out through the driver and the chip (unpaced,
//    so the line costs nothing) and comes back through the plug to the reads.  Beside it, in the
//    same run, a pseudo-terminal pair of this machine carries the same traffic (writes into the
//    master, reads from the slave, raw mode).  Target: the port at least as fast as the PTY pair.
//  - CPU cost: the chip paced at 6 Mbaud, the application writing and reading full duplex for a
//    few seconds; the whole process's CPU time (getrusage) as a percentage of one core.
//    Target: at most 2 %.  Beside it the chip model alone at the same rate (no driver), the share
//    of the figure that the simulated hardware costs.
//  - Read latency with return-on-first-byte time-outs (ReadIntervalTimeout and
//    ReadTotalTimeoutMultiplier MAXULONG, constant 1000 ms): from a byte reaching the chip to the
//    application's read completing.  Target: p99 at most 200 us.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "driver/driver_entry.h"
#include "host/serial_port.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "serial/serial_defs.h"

namespace {

using Clock = std::chrono::steady_clock;

// One machine on the real-time executor with the driver loaded, a chip with a loopback plug, and
// the port open and set up.
class PortRig {
 public:
  struct Options {
    bool unpaced = true;
    ULONG rate = 921600;
    SERIAL_TIMEOUTS timeouts{};  // all 0: reads wait until full
  };

  explicit PortRig(const Options& options) : system_(Config()) {
    chipsim::ChipConfig chip_config;
    chip_config.unpaced = options.unpaced;
    chip_config.tx_fifo_size = 1 << 14;
    chip_config.rx_fifo_size = 1 << 16;
    chip_config.wire_log = false;
    chip_ = std::make_shared<chipsim::Chip>(system_.executor(), chip_config);
    chip_->Attach(plug_);
    Require(system_.pnp().LoadDriver({u"vortcom", &VortcomBindInfo, &DriverEntry}), "driver load");
    platform::DeviceConfig device;
    device.usb = chip_;
    device.instance_id = u"USB\\VID_1209&PID_7C01\\bench";
    platform::DevNode* node = nullptr;
    Require(system_.pnp().PlugDevice(device, &node), "device start");
    Require(host::SerialPort::Open(system_.io(), system_.io().DeviceNames().front(), &port_), "open");
    Require(port_.SetQueueSize(1 << 16, 1 << 16), "queue size");
    Require(port_.SetLine({options.rate, 8, NO_PARITY, STOP_BIT_1}), "line");
    // RTS/CTS flow, so that neither the chip's receive FIFO nor the driver's ring overruns.
    SERIAL_HANDFLOW h{};
    Require(port_.GetHandFlow(&h), "get handflow");
    h.ControlHandShake = (h.ControlHandShake & ~(SERIAL_DTR_MASK | SERIAL_OUT_HANDSHAKEMASK)) | SERIAL_DTR_CONTROL |
                         SERIAL_CTS_HANDSHAKE;
    h.FlowReplace = (h.FlowReplace & ~SERIAL_RTS_MASK) | SERIAL_RTS_HANDSHAKE;
    Require(port_.SetHandFlow(h), "handflow");
    Require(port_.SetTimeouts(options.timeouts), "timeouts");
  }
  ~PortRig() {
    port_.Close();
    system_.pnp().Shutdown();
    chip_->Detach(plug_);
  }

  platform::FileHandle& port() { return port_.handle(); }
  chipsim::Chip& chip() { return *chip_; }

 private:
  static platform::SystemConfig Config() {
    platform::SystemConfig c;
    c.executor = platform::ExecutorKind::kRealTime;
    return c;
  }
  static void Require(NTSTATUS status, const char* what) {
    if (!NT_SUCCESS(status)) throw std::runtime_error(std::string(what) + " failed");
  }

  platform::System system_;
  chipsim::LoopbackPlug plug_;
  std::shared_ptr<chipsim::Chip> chip_;
  host::SerialPort port_;
};

// The rig, or none (and the benchmark skipped with the reason) when the port cannot be set up.
std::unique_ptr<PortRig> MakeRig(benchmark::State& state, const PortRig::Options& options) {
  try {
    return std::make_unique<PortRig>(options);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return nullptr;
  }
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

uint8_t Pattern(uint64_t i) { return static_cast<uint8_t>(i * 131 + (i >> 8)); }

constexpr size_t kWindow = 1 << 15;

// Writes `total` bytes and reads them back through the port, `depth` writes and `depth` reads of
// `chunk` bytes outstanding at a time.  False when the data came back changed or short.
bool PortRoundTrip(platform::FileHandle& port, size_t total, size_t chunk, size_t depth, uint64_t* offset) {
  std::deque<std::shared_ptr<platform::IoOperation>> writes, reads;
  std::vector<uint8_t> out(chunk);
  size_t written = 0, asked = 0, got = 0;
  const uint64_t base = *offset;
  bool ok = true;
  while (got < total && ok) {
    while (!writes.empty() && writes.front()->Done()) {
      ok = ok && writes.front()->Status() == STATUS_SUCCESS;
      writes.pop_front();
    }
    // At most `window` bytes on their way, so that nothing overruns whatever the flow control.
    while (written < total && writes.size() < depth && written - got < kWindow) {
      const size_t n = std::min(chunk, total - written);
      for (size_t i = 0; i < n; ++i) out[i] = Pattern(base + written + i);
      writes.push_back(port.WriteAsync({out.data(), n}));
      written += n;
    }
    while (asked < total && reads.size() < depth) {
      const size_t n = std::min(chunk, total - asked);
      reads.push_back(port.ReadAsync(n));
      asked += n;
    }
    std::shared_ptr<platform::IoOperation> read = reads.front();
    reads.pop_front();
    if (read->Wait() != STATUS_SUCCESS) {
      std::fprintf(stderr, "port_bench: a read failed: 0x%08X\n", static_cast<unsigned>(read->Status()));
      return false;
    }
    const std::vector<uint8_t> in = read->Output();
    for (size_t i = 0; i < in.size() && ok; ++i) ok = in[i] == Pattern(base + got + i);
    got += in.size();
  }
  for (const auto& w : writes) ok = ok && w->Wait() == STATUS_SUCCESS;
  if (!ok) std::fprintf(stderr, "port_bench: a write failed or the data came back changed\n");
  *offset = base + total;
  return ok;
}

constexpr size_t kRoundTrip = 1 << 20;  // bytes per iteration

void BM_PortLoopback(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  std::unique_ptr<PortRig> rig = MakeRig(state, {});
  if (!rig) return;
  uint64_t offset = 0;
  for (auto _ : state) {
    if (!PortRoundTrip(rig->port(), kRoundTrip, chunk, 4, &offset)) {
      state.SkipWithError("the data came back changed or short");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundTrip));
  state.SetLabel("port, both directions");
}

// A pseudo-terminal pair in raw mode: a writer thread into the master, reads from the slave.
class PtyPair {
 public:
  PtyPair() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const char* name = ptsname(master_);
    if (name == nullptr) return;
    slave_ = open(name, O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    for (int fd : {master_, slave_}) {
      termios t{};
      tcgetattr(fd, &t);
      cfmakeraw(&t);
      tcsetattr(fd, TCSANOW, &t);
    }
  }
  ~PtyPair() {
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  bool ok() const { return slave_ >= 0; }

  bool RoundTrip(size_t total, size_t chunk, uint64_t* offset) {
    const uint64_t base = *offset;
    std::atomic<bool> write_ok{true};
    std::thread writer([&] {
      std::vector<uint8_t> out(chunk);
      for (size_t written = 0; written < total;) {
        const size_t n = std::min(chunk, total - written);
        for (size_t i = 0; i < n; ++i) out[i] = Pattern(base + written + i);
        for (size_t done = 0; done < n;) {
          const ssize_t w = write(master_, out.data() + done, n - done);
          if (w <= 0) {
            write_ok = false;
            return;
          }
          done += static_cast<size_t>(w);
        }
        written += n;
      }
    });
    std::vector<uint8_t> in(chunk);
    bool ok = true;
    for (size_t got = 0; got < total && ok;) {
      const ssize_t r = read(slave_, in.data(), std::min(chunk, total - got));
      if (r <= 0) {
        ok = false;
        break;
      }
      for (ssize_t i = 0; i < r && ok; ++i) ok = in[static_cast<size_t>(i)] == Pattern(base + got + static_cast<size_t>(i));
      got += static_cast<size_t>(r);
    }
    writer.join();
    *offset = base + total;
    return ok && write_ok;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
};

void BM_PtyLoopback(benchmark::State& state) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  PtyPair pty;
  if (!pty.ok()) {
    state.SkipWithError("no pseudo-terminal on this machine");
    return;
  }
  uint64_t offset = 0;
  for (auto _ : state) {
    if (!pty.RoundTrip(kRoundTrip, chunk, &offset)) {
      state.SkipWithError("the data came back changed or short");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kRoundTrip));
  state.SetLabel("PTY pair, both directions");
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The chip paced at 6 Mbaud, full duplex for `seconds`: the process's CPU time over the wall time.
void BM_PortCpuAt6Mbaud(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  PortRig::Options options;
  options.unpaced = false;
  options.rate = 6000000;
  std::unique_ptr<PortRig> rig = MakeRig(state, options);
  if (!rig) return;
  // Line rate: 8N1 is 10 bits a character.
  constexpr size_t kLineBytesPerSecond = 6000000 / 10;
  for (auto _ : state) {
    uint64_t offset = 0;
    // Warm up the path, then measure whole round trips of a tenth of a second of line time.
    PortRoundTrip(rig->port(), kLineBytesPerSecond / 10, 4096, 4, &offset);
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    uint64_t moved = 0;
    bool ok = true;
    while (ok && std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
      ok = PortRoundTrip(rig->port(), kLineBytesPerSecond / 10, 4096, 4, &offset);
      moved += kLineBytesPerSecond / 10;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    if (!ok) {
      state.SkipWithError("the data came back changed or short");
      return;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_%"] = 100.0 * cpu / wall;
    state.counters["line_%"] = 100.0 * static_cast<double>(moved) / wall / kLineBytesPerSecond;
    state.counters["MB/s_each_way"] = static_cast<double>(moved) / wall / 1e6;
  }
  state.SetLabel("6 Mbaud paced, full duplex; cpu_% of one core");
}

// One bulk-out write of 4096 bytes and one 384-byte bulk-in read always outstanding at the chip's
// UsbBackend interface, each resubmitted from its completion, the chip's line at 6 Mbaud 8N1 with
// the loopback plug: the chip model's own work at that rate, without the driver.
class ChipPump {
 public:
  explicit ChipPump(platform::Executor& executor) {
    chipsim::ChipConfig config;
    config.tx_fifo_size = 1 << 14;
    config.rx_fifo_size = 1 << 16;
    config.wire_log = false;
    chip_ = std::make_shared<chipsim::Chip>(executor, config);
    chip_->Attach(plug_);
  }
  ~ChipPump() { chip_->Detach(plug_); }

  // Sends the line coding; `coded` turns true when the chip has answered.
  void Code(std::atomic<bool>* coded) {
    chip_->SubmitControl({0x21, 0x20, 0, 0, 7}, coding_, [coded](auto, size_t) { *coded = true; });
  }
  void Start() {
    stop_ = false;
    running_ = 2;
    Out();
    In();
  }
  void Stop() { stop_ = true; }
  bool Stopped() const { return running_.load() == 0; }
  uint64_t received() const { return received_; }

 private:
  void Out() {
    if (stop_ || chip_->SubmitTransfer(chipsim::kBulkOutEndpoint, out_, [this](auto, size_t) { Out(); }) == 0)
      running_.fetch_sub(1);
  }
  void In() {
    if (stop_ || chip_->SubmitTransfer(chipsim::kBulkInEndpoint, in_, [this](auto, size_t n) {
          received_ += n;
          In();
        }) == 0)
      running_.fetch_sub(1);
  }

  chipsim::LoopbackPlug plug_;
  std::shared_ptr<chipsim::Chip> chip_;
  std::vector<uint8_t> coding_ = {0x80, 0x8D, 0x5B, 0x00, 0, 0, 8};  // 6 Mbaud 8N1
  std::vector<uint8_t> out_ = std::vector<uint8_t>(4096, 0x5A), in_ = std::vector<uint8_t>(384);
  std::atomic<bool> stop_{false};
  std::atomic<int> running_{0};
  std::atomic<uint64_t> received_{0};
};

constexpr double kSixMbaudBytesPerSecond = 6000000.0 / 10;  // 8N1: 10 bits a character

// The chip model alone at 6 Mbaud on the real-time executor; the process's CPU time over the wall
// time.  The share of the full-stack figure that the simulated hardware costs.
void BM_ChipAloneCpuAt6Mbaud(benchmark::State& state) {
  const double seconds = static_cast<double>(state.range(0));
  platform::RealTimeExecutor executor;
  auto pump = std::make_unique<ChipPump>(executor);
  std::atomic<bool> coded{false};
  pump->Code(&coded);
  while (!coded) std::this_thread::yield();
  for (auto _ : state) {
    pump->Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // warm up
    const uint64_t received0 = pump->received();
    const double cpu0 = CpuSeconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = CpuSeconds() - cpu0;
    const double moved = static_cast<double>(pump->received() - received0);
    pump->Stop();
    while (!pump->Stopped()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    state.SetIterationTime(wall);
    state.counters["cpu_%"] = 100.0 * cpu / wall;
    state.counters["line_%"] = 100.0 * moved / wall / kSixMbaudBytesPerSecond;
  }
  pump.reset();
  executor.Drain();
  state.SetLabel("the chip model alone at 6 Mbaud, full duplex");
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The same chip model work on the simulation's virtual clock, on this one thread: no hand-offs and
// no other load in the figure, so it stays steady on a busy machine and shows what the model's
// per-character work costs.  cpu_% is this thread's CPU time per second of line time.
void BM_ChipModelWorkAt6Mbaud(benchmark::State& state) {
  const platform::Time100ns line_time = state.range(0) * 10'000'000LL;
  platform::SimExecutor executor;
  auto pump = std::make_unique<ChipPump>(executor);
  std::atomic<bool> coded{false};
  pump->Code(&coded);
  executor.RunUntilIdle();
  pump->Start();
  executor.AdvanceBy(2'000'000);  // warm up: 200 ms of line time
  const uint64_t received0 = pump->received();
  double cpu = 0;
  for (auto _ : state) {
    const double cpu0 = ThreadCpuSeconds();
    executor.AdvanceBy(line_time);
    cpu += ThreadCpuSeconds() - cpu0;
  }
  const double line_seconds = static_cast<double>(line_time) / 1e7 * static_cast<double>(state.iterations());
  state.counters["cpu_%"] = 100.0 * cpu / line_seconds;
  state.counters["line_%"] =
      100.0 * static_cast<double>(pump->received() - received0) / line_seconds / kSixMbaudBytesPerSecond;
  pump->Stop();
  executor.AdvanceBy(10'000);
  executor.RunUntilIdle();
  pump.reset();
  state.SetLabel("the chip model's work per second of line time at 6 Mbaud, simulated clock");
}

// From a byte reaching the chip to the application's read completing, with return-on-first-byte
// time-outs; p50 and p99 over the iterations.
void BM_PortReadLatency(benchmark::State& state) {
  PortRig::Options options;
  options.unpaced = false;
  options.rate = 115200;
  options.timeouts = {MAXULONG, MAXULONG, 1000, 0, 0};
  std::unique_ptr<PortRig> rig = MakeRig(state, options);
  if (!rig) return;
  const chipsim::LineSettings line = rig->chip().line_settings();
  std::vector<double> samples;
  samples.reserve(static_cast<size_t>(state.max_iterations));
  uint8_t value = 0;
  for (auto _ : state) {
    auto done_at = std::make_shared<std::atomic<int64_t>>(0);
    std::shared_ptr<platform::IoOperation> read = rig->port().ReadAsync(16);
    read->OnComplete([done_at](const platform::IoResult&) {
      done_at->store(NowNs(), std::memory_order_release);
    });
    // Let the read become the current one, waiting for data, before the byte arrives.
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    chipsim::LineByte byte;
    byte.value = ++value;
    const int64_t sent_at = NowNs();
    rig->chip().LineReceive(byte, line);
    const NTSTATUS status = read->Wait();
    // The completion callback may still be on its way when the waiter wakes.
    while (done_at->load(std::memory_order_acquire) == 0) std::this_thread::yield();
    if (status != STATUS_SUCCESS || read->Output() != std::vector<uint8_t>{value}) {
      state.SkipWithError("the read did not return the byte");
      return;
    }
    samples.push_back(static_cast<double>(done_at->load(std::memory_order_acquire) - sent_at) / 1000.0);
  }
  std::sort(samples.begin(), samples.end());
  auto at = [&samples](double q) { return samples[static_cast<size_t>(q * static_cast<double>(samples.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["max_us"] = samples.back();
  state.SetLabel("byte at the chip to read completed");
}

BENCHMARK(BM_PortLoopback)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PtyLoopback)->Arg(256)->Arg(4096)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortCpuAt6Mbaud)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ChipAloneCpuAt6Mbaud)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ChipModelWorkAt6Mbaud)->Arg(2)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PortReadLatency)->Iterations(3000)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace


BENCHMARK_MAIN();
