// Two ways to reach the same simulated chip, for tests that must hold on both:
//  - kDirect: the chip itself is the UsbBackend (on a real-time clock of its own);
//  - kLibusb: libusb through the platform's libusb backend, the chip emulated by umockdev.
// A Tap in front of either records what crosses the UsbBackend interface (submits, completions
// with their data, disconnect-handler calls), so one test body observes both paths alike.
#pragma once

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chipsim/chip.h"
#include "platform/executor.h"
#include "platform/libusb_host.h"
#include "platform/usb_backend.h"
#include "usbmock/usbmock.h"

namespace usb_paths {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;

enum class Path { kDirect, kLibusb };

inline std::string PathName(const testing::TestParamInfo<Path>& info) {
  return info.param == Path::kDirect ? "Direct" : "Libusb";
}

// Polls `done` until it holds or `limit` passes.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The outcome of one transfer submitted by a test.
struct Outcome {
  std::mutex mutex;
  int calls = 0;
  TransferStatus status = TransferStatus::kError;
  size_t length = 0;
  std::vector<uint8_t> buffer;
  TransferId id = 0;

  Completion Record() {
    return [this](TransferStatus s, size_t n) {
      std::lock_guard<std::mutex> guard(mutex);
      ++calls;
      status = s;
      length = n;
    };
  }
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return WaitFor(
        [this] {
          std::lock_guard<std::mutex> guard(mutex);
          return calls > 0;
        },
        limit);
  }
  int Calls() {
    std::lock_guard<std::mutex> guard(mutex);
    return calls;
  }
  std::vector<uint8_t> Data() {
    std::lock_guard<std::mutex> guard(mutex);
    std::vector<uint8_t> out(std::min(length, buffer.size()));
    if (!out.empty()) std::memcpy(out.data(), buffer.data(), out.size());
    return out;
  }
};

// SET_LINE_CODING 115200 8N1 (the UART then carries whole bytes); true when the chip took it.
inline bool SetEightBits(platform::usb::UsbBackend& backend) {
  Outcome o;
  o.buffer = {0x00, 0xC2, 0x01, 0x00, 0, 0, 8};
  o.id = backend.SubmitControl({0x21, 0x20, 0, 0, 7}, o.buffer, o.Record());
  return o.id != 0 && o.Wait() && o.status == TransferStatus::kSuccess;
}

struct RoundTrip {
  std::vector<uint8_t> received;
  bool short_read = false;  // some read got fewer bytes than it asked for (a success all the same)
  std::string failure;      // empty when every transfer succeeded
};

// Sends `sent` on the bulk-out pipe in chunks of `chunk` bytes (at most half the receive FIFO) and
// reads each chunk back through a loopback plug with reads of `read_size` bytes.
inline RoundTrip LoopbackRoundTrip(platform::usb::UsbBackend& backend, const std::vector<uint8_t>& sent,
                                   size_t chunk = 256, size_t read_size = 384) {
  RoundTrip trip;
  auto finish = [&](Outcome& o, const char* what) {
    if (o.id == 0) {
      trip.failure = std::string(what) + " refused";
      return false;
    }
    if (!o.Wait()) {
      backend.Cancel(o.id);  // the buffer must not go while the transfer may still write into it
      o.Wait();
      trip.failure = std::string(what) + " did not complete";
      return false;
    }
    if (o.status != TransferStatus::kSuccess) {
      trip.failure = std::string(what) + " failed: " + platform::usb::ToString(o.status);
      return false;
    }
    return true;
  };
  for (size_t at = 0; at < sent.size(); at += chunk) {
    const size_t end = std::min(at + chunk, sent.size());
    Outcome write;
    write.buffer.assign(sent.begin() + static_cast<std::ptrdiff_t>(at),
                        sent.begin() + static_cast<std::ptrdiff_t>(end));
    write.id = backend.SubmitTransfer(chipsim::kBulkOutEndpoint, write.buffer, write.Record());
    while (trip.received.size() < end) {
      Outcome read;
      read.buffer.assign(read_size, 0);
      read.id = backend.SubmitTransfer(chipsim::kBulkInEndpoint, read.buffer, read.Record());
      if (!finish(read, "bulk-in read")) break;
      trip.short_read = trip.short_read || read.length < read_size;
      const std::vector<uint8_t> got = read.Data();
      trip.received.insert(trip.received.end(), got.begin(), got.end());
      if (got.empty()) {
        trip.failure = "a bulk-in read completed with no data";
        break;
      }
    }
    if (!finish(write, "bulk-out write")) return trip;
    if (write.length != write.buffer.size())
      trip.failure = "a bulk-out write moved fewer bytes than it carried";
    if (!trip.failure.empty()) return trip;
  }
  return trip;
}

// Drops, on the calling thread only (and threads it creates meanwhile), the capabilities that let
// root open any file, so that a test run as root still meets file permissions.
class WithoutFileOverride {
 public:
  WithoutFileOverride() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    header_.pid = 0;
    ok_ = syscall(SYS_capget, &header_, saved_) == 0;
    if (!ok_) return;
    __user_cap_data_struct reduced[2];
    std::memcpy(reduced, saved_, sizeof reduced);
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER})
      reduced[cap / 32].effective &= ~(1u << (cap % 32));
    ok_ = syscall(SYS_capset, &header_, reduced) == 0;
  }
  ~WithoutFileOverride() {
    if (ok_) syscall(SYS_capset, &header_, saved_);
  }
  WithoutFileOverride(const WithoutFileOverride&) = delete;
  WithoutFileOverride& operator=(const WithoutFileOverride&) = delete;
  bool ok() const { return ok_; }

 private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool ok_ = false;
};

// Records everything that crosses the interface; forwards to `inner`.
class Tap : public platform::usb::UsbBackend {
 public:
  struct Record {
    bool control = false;
    SetupPacket setup;
    uint8_t endpoint = 0;
    size_t requested = 0;
    bool refused = false;  // the submit returned 0: no completion ever comes
    bool completed = false;
    TransferStatus status = TransferStatus::kError;
    std::vector<uint8_t> data;  // IN data at completion
  };

  explicit Tap(std::shared_ptr<platform::usb::UsbBackend> inner) : inner_(std::move(inner)) {}

  std::vector<uint8_t> DeviceDescriptor() override { return inner_->DeviceDescriptor(); }
  std::vector<uint8_t> ConfigDescriptor(uint8_t index) override { return inner_->ConfigDescriptor(index); }
  TransferId SubmitControl(const SetupPacket& setup, std::span<uint8_t> data, Completion done) override {
    const size_t at = Add(true, setup, 0, data.size());
    return Refused(at,
                   inner_->SubmitControl(setup, data, Wrap(at, data, setup.DeviceToHost(), std::move(done))));
  }
  TransferId SubmitTransfer(uint8_t endpoint, std::span<uint8_t> data, Completion done) override {
    const size_t at = Add(false, {}, endpoint, data.size());
    return Refused(
        at, inner_->SubmitTransfer(endpoint, data, Wrap(at, data, (endpoint & 0x80) != 0, std::move(done))));
  }
  void Cancel(TransferId id) override { inner_->Cancel(id); }
  bool Connected() const override { return inner_->Connected(); }
  void SetDisconnectHandler(std::function<void()> handler) override {
    if (!handler) {
      inner_->SetDisconnectHandler(nullptr);
      return;
    }
    inner_->SetDisconnectHandler([this, handler] {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        ++disconnects_;
      }
      handler();
    });
  }

  std::vector<Record> Records() {
    std::lock_guard<std::mutex> guard(mutex_);
    return records_;
  }
  // Completed interrupt-in transfers, in order of completion.
  std::vector<Record> InterruptCompletions() {
    std::lock_guard<std::mutex> guard(mutex_);
    std::vector<Record> out;
    for (size_t i : completion_order_)
      if (!records_[i].control && (records_[i].endpoint == chipsim::kInterruptInEndpoint))
        out.push_back(records_[i]);
    return out;
  }
  size_t Pending(uint8_t endpoint) {
    std::lock_guard<std::mutex> guard(mutex_);
    size_t n = 0;
    for (const Record& r : records_)
      if (!r.control && r.endpoint == endpoint && !r.completed && !r.refused) ++n;
    return n;
  }
  int disconnects() {
    std::lock_guard<std::mutex> guard(mutex_);
    return disconnects_;
  }

 private:
  TransferId Refused(size_t at, TransferId id) {
    if (id == 0) {
      std::lock_guard<std::mutex> guard(mutex_);
      records_[at].refused = true;
    }
    return id;
  }
  size_t Add(bool control, const SetupPacket& setup, uint8_t endpoint, size_t requested) {
    std::lock_guard<std::mutex> guard(mutex_);
    Record r;
    r.control = control;
    r.setup = setup;
    r.endpoint = endpoint;
    r.requested = requested;
    records_.push_back(r);
    return records_.size() - 1;
  }
  Completion Wrap(size_t at, std::span<uint8_t> data, bool in, Completion done) {
    return [this, at, data, in, done = std::move(done)](TransferStatus status, size_t length) {
      {
        std::lock_guard<std::mutex> guard(mutex_);
        Record& r = records_[at];
        r.completed = true;
        r.status = status;
        if (in)
          r.data.assign(data.begin(),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(length, data.size())));
        completion_order_.push_back(at);
      }
      done(status, length);
    };
  }

  std::shared_ptr<platform::usb::UsbBackend> inner_;
  std::mutex mutex_;
  std::vector<Record> records_;
  std::vector<size_t> completion_order_;
  int disconnects_ = 0;
};

// One chip on one path.
class Rig {
 public:
  struct Options {
    chipsim::ChipConfig chip;
    std::string kernel_driver;  // libusb path: a kernel driver bound to the interface at plug
  };

  Rig(Path path, Options options) : path_(path) {
    if (path == Path::kDirect) {
      clock_ = std::make_unique<platform::RealTimeExecutor>();
      chip_ = std::make_shared<chipsim::Chip>(*clock_, options.chip);
      backend_ = chip_;
      return;
    }
    EXPECT_TRUE(usbmock::Available()) << "the libusb tests run under umockdev's preload: use ctest, or "
                                         "tests/libusb/umockdev_run.sh <test binary>";
    bus_ = std::make_unique<usbmock::Bus>();
    emulated_ = std::make_unique<usbmock::EmulatedChip>(
        *bus_, usbmock::EmulatedChip::Options{options.chip, 1, options.kernel_driver});
    std::string error;
    host_ = platform::libusb::UsbHost::Create(&error);
    EXPECT_NE(host_, nullptr) << error;
    if (!host_) return;
    const auto found = host_->Enumerate(platform::libusb::DeviceMatch::Chips());
    EXPECT_EQ(found.size(), 1u);
    if (found.empty()) return;
    device_ = host_->Open(found[0], &error);
    EXPECT_NE(device_, nullptr) << error;
    backend_ = device_;
  }

  ~Rig() {
    backend_.reset();
    if (device_) {
      // A completion the event thread is finishing may hold it a moment longer.
      EXPECT_TRUE(WaitFor([&] { return device_.use_count() == 1; })) << "the device outlives its test";
    }
    device_.reset();
    host_.reset();
    emulated_.reset();
    bus_.reset();
    if (clock_) clock_->Drain();
    chip_.reset();
    clock_.reset();
  }

  bool ok() const { return backend_ != nullptr; }
  Path path() const { return path_; }
  std::shared_ptr<platform::usb::UsbBackend> backend() const { return backend_; }
  chipsim::Chip& chip() { return chip_ ? *chip_ : emulated_->chip(); }
  platform::libusb::LibusbDevice* device() const { return device_.get(); }
  usbmock::EmulatedChip* emulated() const { return emulated_.get(); }
  platform::libusb::UsbHost* host() const { return host_.get(); }

  // The cable is pulled.
  void Unplug() {
    if (chip_) {
      chip_->Disconnect();
    } else {
      emulated_->Unplug();
    }
  }

  // Drops the path's own reference (the test's owner keeps the device alive).
  void DropBackend() { backend_.reset(); }

 private:
  Path path_;
  // Direct.
  std::unique_ptr<platform::RealTimeExecutor> clock_;
  std::shared_ptr<chipsim::Chip> chip_;
  // Libusb.
  std::unique_ptr<usbmock::Bus> bus_;
  std::unique_ptr<usbmock::EmulatedChip> emulated_;
  std::unique_ptr<platform::libusb::UsbHost> host_;
  std::shared_ptr<platform::libusb::LibusbDevice> device_;

  std::shared_ptr<platform::usb::UsbBackend> backend_;
};

}  // namespace usb_paths
