// The cost of the real USB path: bulk data out through the chip's loopback plug and back in, at
// the platform's UsbBackend interface, with the simulated chip attached directly beside the same
// chip reached through the libusb backend, libusb and umockdev's emulated device node.  One write
// of `chunk` bytes, then reads until the chunk is back, one transfer outstanding at a time (the
// latency-bound case a serial driver meets).  The chip runs unpaced, so the line costs nothing.
//
// Needs umockdev's preload library: when it is missing the program runs itself again with it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"
#include "platform/libusb_host.h"
#include "usbmock/usbmock.h"

namespace {

using platform::usb::TransferStatus;

// Waits for one completion at a time.
class Waiter {
 public:
  platform::usb::Completion Arm() {
    std::lock_guard<std::mutex> guard(mutex_);
    done_ = false;
    return [this](TransferStatus status, size_t length) {
      std::lock_guard<std::mutex> guard(mutex_);
      status_ = status;
      length_ = length;
      done_ = true;
      cv_.notify_all();
    };
  }
  // The length moved, or -1 when the transfer failed.
  long Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    return status_ == TransferStatus::kSuccess ? static_cast<long>(length_) : -1;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  TransferStatus status_ = TransferStatus::kError;
  size_t length_ = 0;
};

chipsim::ChipConfig BenchChip() {
  chipsim::ChipConfig config;
  config.unpaced = true;
  config.tx_fifo_size = 1 << 16;
  config.rx_fifo_size = 1 << 18;
  config.wire_log = false;
  return config;
}

// The chip on one path, with a loopback plug and the line at 8N1.
class Path {
 public:
  explicit Path(bool libusb) {
    if (!libusb) {
      clock_ = std::make_unique<platform::RealTimeExecutor>();
      chip_ = std::make_shared<chipsim::Chip>(*clock_, BenchChip());
      backend_ = chip_;
      chip_->Attach(plug_);
    } else {
      bus_ = std::make_unique<usbmock::Bus>();
      emulated_ =
          std::make_unique<usbmock::EmulatedChip>(*bus_, usbmock::EmulatedChip::Options{BenchChip(), 1, {}});
      emulated_->chip().Attach(plug_);
      host_ = platform::libusb::UsbHost::Create(&error_);
      if (!host_) return;
      auto found = host_->Enumerate(platform::libusb::DeviceMatch::Chips());
      if (found.empty()) {
        error_ = "no emulated chip found";
        return;
      }
      device_ = host_->Open(found[0], &error_);
      backend_ = device_;
    }
    if (backend_) {
      std::vector<uint8_t> coding = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
      Waiter w;
      backend_->SubmitControl({0x21, 0x20, 0, 0, 7}, coding, w.Arm());
      if (w.Wait() != 7) error_ = "line coding refused";
    }
  }
  ~Path() {
    backend_.reset();
    device_.reset();
    host_.reset();
    if (emulated_) emulated_->chip().Detach();
    emulated_.reset();
    bus_.reset();
    if (chip_) chip_->Detach();
    if (clock_) clock_->Drain();
    chip_.reset();
    clock_.reset();
  }
  platform::usb::UsbBackend* backend() { return error_.empty() ? backend_.get() : nullptr; }
  const std::string& error() const { return error_; }

 private:
  chipsim::LoopbackPlug plug_;
  std::unique_ptr<platform::RealTimeExecutor> clock_;
  std::shared_ptr<chipsim::Chip> chip_;
  std::unique_ptr<usbmock::Bus> bus_;
  std::unique_ptr<usbmock::EmulatedChip> emulated_;
  std::unique_ptr<platform::libusb::UsbHost> host_;
  std::shared_ptr<platform::libusb::LibusbDevice> device_;
  std::shared_ptr<platform::usb::UsbBackend> backend_;
  std::string error_;
};

void Loopback(benchmark::State& state, bool libusb) {
  const size_t chunk = static_cast<size_t>(state.range(0));
  Path path(libusb);
  platform::usb::UsbBackend* backend = path.backend();
  if (backend == nullptr) {
    state.SkipWithError(path.error().c_str());
    return;
  }
  std::vector<uint8_t> out(chunk), in(chunk);
  for (size_t i = 0; i < chunk; ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  Waiter write, read;
  uint64_t transfers = 0;
  for (auto _ : state) {
    if (backend->SubmitTransfer(chipsim::kBulkOutEndpoint, out, write.Arm()) == 0) {
      state.SkipWithError("write refused");
      return;
    }
    size_t got = 0;
    while (got < chunk) {
      std::span<uint8_t> rest(in.data() + got, chunk - got);
      if (backend->SubmitTransfer(chipsim::kBulkInEndpoint, rest, read.Arm()) == 0) {
        state.SkipWithError("read refused");
        return;
      }
      const long n = read.Wait();
      if (n <= 0) {
        state.SkipWithError("read failed");
        return;
      }
      got += static_cast<size_t>(n);
      ++transfers;
    }
    if (write.Wait() != static_cast<long>(chunk)) {
      state.SkipWithError("write failed");
      return;
    }
    ++transfers;
  }
  if (std::memcmp(in.data(), out.data(), chunk) != 0) state.SkipWithError("the data came back changed");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  state.counters["transfers/s"] =
      benchmark::Counter(static_cast<double>(transfers), benchmark::Counter::kIsRate);
}

BENCHMARK_CAPTURE(Loopback, direct, false)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();
BENCHMARK_CAPTURE(Loopback, libusb_umockdev, true)->Arg(64)->Arg(1024)->Arg(16384)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (!usbmock::Available()) {
    // Run again with umockdev's preload library and a temporary directory of our own.
    char dir[] = "/tmp/vortcom-usb-bench.XXXXXX";
    if (mkdtemp(dir) == nullptr) return 1;
    const char* preload = getenv("LD_PRELOAD");
    std::string value = std::string("libumockdev-preload.so.0") + (preload ? std::string(":") + preload : "");
    setenv("LD_PRELOAD", value.c_str(), 1);
    setenv("TMPDIR", dir, 1);
    const pid_t child = fork();
    if (child == 0) {
      execv("/proc/self/exe", argv);
      std::perror("usb_loopback_bench: run with umockdev");
      _exit(127);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) return 1;
    rmdir(dir);  // the testbeds remove their own directories
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
