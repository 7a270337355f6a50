// A small scripted USB device for the platform's own USB tests.  It records every control request
// and transfer it receives; control requests are answered from the executor (string descriptors
// from a table, anything else by a handler), bulk and interrupt transfers stay pending until the
// test completes them.  It can refuse submits, delay answers and disconnect.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/object.h"
#include "kernel/wdf.h"
#include "platform/system.h"
#include "platform/usb_backend.h"
#include "usb/usb_internal.h"

namespace usb_test {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;

// Plays a USB device whose requests sit in one pending queue until something takes them out: the
// posted answer for control requests, CompleteNext for other transfers, or Cancel and Disconnect
// for either. Each of these removes the entry under the mutex before its completion is called or
// posted, so a request completes once, and outside the lock. The descriptor builders supply what
// the device presents. UsbFixture ties it together: it creates the framework's device over the
// fake, selects the configuration and, at the end, deletes the parent and runs what that left
// queued.
struct Endpoint {
  uint8_t address;     // bit 7: IN
  uint8_t attributes;  // USB_ENDPOINT_TYPE_*
  uint16_t max_packet;
};

inline std::vector<uint8_t> DeviceDescriptorBytes(uint8_t device_class = 0xFF, uint8_t max_packet0 = 64) {
  // The first byte is the descriptor's own length, so the list has to keep its 18 entries.
  return {18,
          USB_DEVICE_DESCRIPTOR_TYPE,
          0x00,
          0x02,
          device_class,
          0,
          0,
          max_packet0,
          0x34,
          0x12,
          0x78,
          0x56,
          0x00,
          0x04,
          1,
          2,
          3,
          1};
}

// A configuration (value 1) with one interface per entry, each with its endpoints.
inline std::vector<uint8_t> ConfigDescriptorBytes(const std::vector<std::vector<Endpoint>>& interfaces) {
  // Bytes 2 and 3 hold the total length, which is known only at the end and is filled in there.
  std::vector<uint8_t> d = {
      9, USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, static_cast<uint8_t>(interfaces.size()), 1, 0, 0x80, 50};
  for (size_t i = 0; i < interfaces.size(); ++i) {
    const auto& eps = interfaces[i];
    d.insert(d.end(), {9, USB_INTERFACE_DESCRIPTOR_TYPE, static_cast<uint8_t>(i), 0,
                       static_cast<uint8_t>(eps.size()), 0xFF, 0, 0, 0});
    for (const Endpoint& e : eps)
      d.insert(d.end(),
               {7, USB_ENDPOINT_DESCRIPTOR_TYPE, e.address, e.attributes,
                static_cast<uint8_t>(e.max_packet & 0xFF), static_cast<uint8_t>(e.max_packet >> 8), 1});
  }
  // Low byte first. The standard layout has 9 + 9 + 3 * 7 = 39 bytes, so d[2] is 39 and d[3] is 0.
  d[2] = static_cast<uint8_t>(d.size() & 0xFF);
  d[3] = static_cast<uint8_t>(d.size() >> 8);
  return d;
}

inline constexpr uint8_t kInterruptIn = 0x81;
inline constexpr uint8_t kBulkOut = 0x02;
inline constexpr uint8_t kBulkIn = 0x83;

// The bridge's usual layout: interrupt-in, bulk-out, bulk-in.
inline std::vector<Endpoint> StandardEndpoints() {
  // The order counts: Configure fills pipes_ in it, so index 0 is interrupt-in, 1 bulk-out and 2
  // bulk-in.
  return {{kInterruptIn, USB_ENDPOINT_TYPE_INTERRUPT, 16},
          {kBulkOut, USB_ENDPOINT_TYPE_BULK, 64},
          {kBulkIn, USB_ENDPOINT_TYPE_BULK, 64}};
}

class FakeUsbBackend : public platform::usb::UsbBackend {
 public:
  struct Answer {
    TransferStatus status = TransferStatus::kSuccess;
    std::vector<uint8_t> in;  // data stage of a device-to-host request
  };
  // Copied at submit time, so it stays readable after the submitter's buffer is gone.
  struct ControlRecord {
    SetupPacket setup;
    std::vector<uint8_t> out;  // data stage of a host-to-device request
  };
  struct TransferRecord {
    uint8_t endpoint;
    size_t length;
    // Empty for IN transfers, which have nothing to send; `length` still tells the buffer size.
    std::vector<uint8_t> out;
  };

  FakeUsbBackend()
      : device_(DeviceDescriptorBytes()), config_(ConfigDescriptorBytes({StandardEndpoints()})) {}

  // ---- script ----
  void SetDescriptors(std::vector<uint8_t> device, std::vector<uint8_t> config) {
    // Script setters up to set_control_delay take no lock, so call them while no other thread is
    // using the fake.
    device_ = std::move(device);
    config_ = std::move(config);
  }
  void SetString(uint8_t index, std::u16string text) { strings_[index] = std::move(text); }
  // Answers control requests other than string descriptors (default: success, no data).
  void SetControlHandler(std::function<Answer(const SetupPacket&)> handler) { handler_ = std::move(handler); }
  // While set, submits return 0 and are not recorded; requests already pending are unaffected.
  void set_refuse(bool refuse) { refuse_ = refuse; }
  void set_control_delay(platform::Time100ns delay) { control_delay_ = delay; }

  // ---- observation ----
  std::vector<ControlRecord> controls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    // A copy made under the lock, so a test can walk through it while further requests arrive.
    return controls_;
  }
  std::vector<TransferRecord> transfers() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return transfers_;
  }
  // Counts reads of the device and the configuration descriptor together.
  int descriptor_reads() const { return descriptor_reads_; }
  size_t PendingOn(uint8_t endpoint) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // Control requests wait in the same queue under endpoint 0.
    return static_cast<size_t>(std::count_if(pending_.begin(), pending_.end(),
                                             [&](const Pending& p) { return p.endpoint == endpoint; }));
  }
  size_t cancels() const { return cancels_; }

  // Completes the oldest pending transfer on `endpoint` now (from the caller's thread, as a
  // backend thread would): IN data is copied into the transfer's buffer.  False when none pends.
  bool CompleteNext(uint8_t endpoint, const std::vector<uint8_t>& in = {},
                    TransferStatus status = TransferStatus::kSuccess, size_t out_actual = SIZE_MAX) {
    Pending p;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Pending& q) { return q.endpoint == endpoint; });
      if (it == pending_.end()) return false;
      // Taken out before `done` is called, so that a Cancel coming later finds nothing to complete
      // a second time.
      p = std::move(*it);
      pending_.erase(it);
    }
    size_t actual = 0;
    if (status == TransferStatus::kSuccess) {
      if ((endpoint & 0x80) != 0) {
        // Clipped to the buffer: 100 bytes offered to a 64-byte transfer give 64, and the rest is
        // dropped.
        actual = std::min(in.size(), p.data.size());
        std::memcpy(p.data.data(), in.data(), actual);
      } else {
        // The default of SIZE_MAX means that all was sent; a smaller value acts out a short write.
        actual = std::min(out_actual, p.data.size());
      }
    }
    // Called without the mutex, because a completion may submit the next transfer, and that takes
    // the mutex again.
    p.done(status, actual);
    return true;
  }

  // The device goes away: every pending transfer completes with kDeviceGone (from the executor).
  void Disconnect() {
    std::vector<Pending> gone;
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // Cleared in the same locked section that empties the queue, so no submit can slip in
      // between and stay pending for good.
      connected_ = false;
      gone.assign(pending_.begin(), pending_.end());
      pending_.clear();
      handler = disconnect_handler_;
    }
    for (Pending& p : gone) Later([done = p.done]() { done(TransferStatus::kDeviceGone, 0); });
    // Runs at once on the calling thread, whereas the completions above were merely posted.
    if (handler) handler();
  }

  // ---- UsbBackend ----
  std::vector<uint8_t> DeviceDescriptor() override {
    ++descriptor_reads_;
    return device_;
  }
  std::vector<uint8_t> ConfigDescriptor(uint8_t) override {
    ++descriptor_reads_;
    return config_;
  }

  TransferId SubmitControl(const SetupPacket& setup, std::span<uint8_t> data, Completion done) override {
    TransferId id;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      // 0 means refused: `done` is dropped without being called.
      if (!connected_ || refuse_) return 0;
      ControlRecord record{setup, {}};
      if (!setup.DeviceToHost()) record.out.assign(data.begin(), data.end());
      controls_.push_back(record);
      // Ids start at 1, which keeps 0 free for a refusal.
      id = next_id_++;
      // Queued before the answer is posted below, so the answer finds its entry even if another
      // thread runs it immediately.
      pending_.push_back(Pending{id, 0, data, std::move(done), setup});
    }
    // Carries the id and not the entry, so that a request cancelled in the meantime is simply not
    // found.
    auto answer = [this, id]() { AnswerControl(id); };
    auto& executor = platform::System::Current().executor();
    if (control_delay_ > 0)
      executor.ScheduleAt(executor.Now() + control_delay_, answer, "fake usb control answer");
    else
      executor.PostDispatch(answer, "fake usb control answer");
    return id;
  }

  TransferId SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data, Completion done) override {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!connected_ || refuse_) return 0;
    TransferRecord record{endpoint_address, data.size(), {}};
    if ((endpoint_address & 0x80) == 0) record.out.assign(data.begin(), data.end());
    transfers_.push_back(record);
    TransferId id = next_id_++;
    // Nothing is posted here. The entry refers to the caller's buffer, which must stay valid until
    // the transfer completes.
    pending_.push_back(Pending{id, endpoint_address, data, std::move(done), {}});
    return id;
  }

  void Cancel(TransferId id) override {
    Completion done;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& p) { return p.id == id; });
      // An unknown or already completed id is ignored and not counted as a cancel.
      if (it == pending_.end()) return;
      done = std::move(it->done);
      pending_.erase(it);
      ++cancels_;
    }
    // Posted, so the caller of Cancel does not get its completion from inside the call.
    Later([done]() { done(TransferStatus::kCancelled, 0); });
  }

  bool Connected() const override {
    std::lock_guard<std::mutex> guard(mutex_);
    return connected_;
  }
  void SetDisconnectHandler(std::function<void()> handler) override {
    std::lock_guard<std::mutex> guard(mutex_);
    disconnect_handler_ = std::move(handler);
  }

 private:
  struct Pending {
    TransferId id = 0;
    uint8_t endpoint = 0;  // 0: default pipe
    // A view of the submitter's buffer, not a copy; IN data is written straight through it.
    std::span<uint8_t> data;
    Completion done;
    SetupPacket setup;
  };

  static void Later(std::function<void()> task) {
    platform::System::Current().executor().PostDispatch(std::move(task), "fake usb completion");
  }

  void AnswerControl(TransferId id) {
    Pending p;
    {
      std::lock_guard<std::mutex> guard(mutex_);
      auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Pending& q) { return q.id == id; });
      if (it == pending_.end()) return;  // cancelled or gone meanwhile
      p = std::move(*it);
      pending_.erase(it);
    }
    // Outside the lock, so that a control handler may call back into the fake.
    Answer answer = Respond(p.setup);
    size_t actual = 0;
    if (answer.status == TransferStatus::kSuccess) {
      if (p.setup.DeviceToHost()) {
        // An answer may be shorter than the buffer, and a longer one is cut to fit.
        actual = std::min(answer.in.size(), p.data.size());
        std::memcpy(p.data.data(), answer.in.data(), actual);
      } else {
        // A host-to-device request that succeeds counts as taken in full.
        actual = p.data.size();
      }
    }
    p.done(answer.status, actual);
  }

  Answer Respond(const SetupPacket& setup) {
    // A string request carries the descriptor type in the high byte of wValue and the index in the
    // low one: 0x0302 asks for string 2. An index without a string stalls.
    if (setup.bmRequestType == 0x80 && setup.bRequest == USB_REQUEST_GET_DESCRIPTOR &&
        (setup.wValue >> 8) == 3) {
      auto it = strings_.find(static_cast<uint8_t>(setup.wValue & 0xFF));
      if (it == strings_.end()) return Answer{TransferStatus::kStall, {}};
      Answer a;
      // Two header bytes plus two for each UTF-16 unit, so "AB" gives 6. The length is a single
      // byte, which limits a string to 126 units.
      a.in.push_back(static_cast<uint8_t>(2 + 2 * it->second.size()));
      a.in.push_back(USB_STRING_DESCRIPTOR_TYPE);
      for (char16_t c : it->second) {
        a.in.push_back(static_cast<uint8_t>(c & 0xFF));
        a.in.push_back(static_cast<uint8_t>(c >> 8));
      }
      return a;
    }
    return handler_ ? handler_(setup) : Answer{};
  }

  // Guards the pending queue, the ids, both record lists, connected_ and disconnect_handler_. It
  // is not recursive, so completions and handlers are called after it is released.
  mutable std::mutex mutex_;
  std::vector<uint8_t> device_;
  std::vector<uint8_t> config_;
  std::map<uint8_t, std::u16string> strings_;
  std::function<Answer(const SetupPacket&)> handler_;
  bool connected_ = true;
  bool refuse_ = false;
  platform::Time100ns control_delay_ = 0;
  int descriptor_reads_ = 0;
  size_t cancels_ = 0;
  TransferId next_id_ = 1;
  std::vector<ControlRecord> controls_;
  std::vector<TransferRecord> transfers_;
  // In order of submission, so the first match for an endpoint is its oldest transfer.
  std::deque<Pending> pending_;
  std::function<void()> disconnect_handler_;
};

// A parent for the USB objects of a test (standing in for the framework device).
class TestParent : public platform::fx::Object {
 public:
  TestParent() : Object(platform::fx::ObjectType::kDriver, nullptr, nullptr) {}
};

// A simulated system, a fake device, and the target device created over it.
class UsbFixture : public ::testing::Test {
 protected:
  explicit UsbFixture(platform::SystemConfig config = {}) : system_(config) {}

  void TearDown() override {
    // Deleting may leave completions posted on the executor; Run lets them finish while the fake
    // and the System still exist.
    parent_->Delete();
    Run();
  }

  // For simulation only, as is RunNow; with the real-time executor sim() is null.
  platform::SimExecutor& sim() { return *system_.sim(); }
  void Run() {
    if (system_.sim() != nullptr)
      sim().RunUntilIdle();
    else
      static_cast<platform::RealTimeExecutor&>(system_.executor()).Drain();
  }
  // Runs what is runnable without advancing the clock.
  void RunNow() {
    // An item may post further items, so this repeats until a pass finds nothing to run.
    while (sim().RunReady() > 0) {
    }
  }

  WDFUSBDEVICE Create() {
    platform::usb::UsbDevice* d = nullptr;
    EXPECT_EQ(platform::usb::CreateUsbDevice(parent_, &fake_, nullptr, &d), STATUS_SUCCESS);
    // Stays null after a failed creation, which Configure then turns into STATUS_UNSUCCESSFUL.
    usb_ = d != nullptr ? d->handle() : nullptr;
    return usb_;
  }

  // Creates the target device and selects its configuration; pipes_ in descriptor order.
  NTSTATUS Configure() {
    if (usb_ == nullptr && Create() == nullptr) return STATUS_UNSUCCESSFUL;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS params;
    WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(&params);
    NTSTATUS status = WdfUsbTargetDeviceSelectConfig(usb_, WDF_NO_OBJECT_ATTRIBUTES, &params);
    if (!NT_SUCCESS(status)) return status;
    interface_ = params.Types.SingleInterface.ConfiguredUsbInterface;
    // Emptied first, so that configuring again does not append to the old pipes.
    pipes_.clear();
    for (UCHAR i = 0; i < params.Types.SingleInterface.NumberConfiguredPipes; ++i)
      pipes_.push_back(WdfUsbInterfaceGetConfiguredPipe(interface_, i, nullptr));
    return status;
  }

  WDFMEMORY Memory(size_t size, void** buffer = nullptr) {
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // The parent owns the memory, so tests need not delete it: it goes in TearDown.
    attributes.ParentObject = parent_->handle();
    WDFMEMORY memory = nullptr;
    void* b = nullptr;
    EXPECT_EQ(WdfMemoryCreate(&attributes, NonPagedPool, 0x62735554, size, &memory, &b), STATUS_SUCCESS);
    if (buffer != nullptr) *buffer = b;
    return memory;
  }

  // Declared first, so it is there before the fake and the parent are built and is destroyed after
  // them.
  platform::System system_;
  FakeUsbBackend fake_;
  TestParent* parent_ = new TestParent;
  WDFUSBDEVICE usb_ = nullptr;
  WDFUSBINTERFACE interface_ = nullptr;
  std::vector<WDFUSBPIPE> pipes_;
};

}  // namespace usb_test
