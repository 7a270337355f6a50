// The libusb backend against the emulated chip, with the same expectations as the chip attached
// directly: descriptors, control requests and their failures, bulk data both ways through the
// loopback plug, cancellation while pending, disconnection mid-transfer.  Then what only the
// libusb path has: the kernel driver detached and re-attached, the permission message, matching.
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "chipsim/far_end.h"
#include "libusb/usb_paths.h"

namespace usb_paths {
namespace {

using platform::libusb::DeviceMatch;

// Runs each test body once for each Path, with a Rig that the test builds itself through Make,
// since the chip settings differ from test to test. Control and Transfer submit without blocking
// and return an Outcome; the test then calls Wait before it looks at the status, length or data.
class BackendTest : public testing::TestWithParam<Path> {
 protected:
  void Make(chipsim::ChipConfig chip = {}, std::string kernel_driver = {}) {
    rig_ = std::make_unique<Rig>(GetParam(), Rig::Options{std::move(chip), std::move(kernel_driver)});
    ASSERT_TRUE(rig_->ok());
  }
  void TearDown() override {
    outcomes_.clear();
    rig_.reset();
  }
  platform::usb::UsbBackend& Backend() { return *rig_->backend(); }

  // Overwrites wLength with the buffer's size, so callers give only the first four setup fields: a
  // 255-byte buffer asks for 255 bytes. The data moves into the Outcome before the submit, because
  // the transfer works on that storage and not on the caller's vector. An id of 0 means the
  // backend refused the request, and then no completion comes.
  std::shared_ptr<Outcome> Control(SetupPacket setup, std::vector<uint8_t> data) {
    auto o = std::make_shared<Outcome>();
    outcomes_.push_back(o);
    o->buffer = std::move(data);
    setup.wLength = static_cast<uint16_t>(o->buffer.size());
    o->id = Backend().SubmitControl(setup, o->buffer, o->Record());
    return o;
  }
  // The direction lies in the endpoint address: with bit 7 set it is a read and the data is only
  // room to fill, otherwise the data is the payload. An id of 0 means refused, as for Control.
  std::shared_ptr<Outcome> Transfer(uint8_t endpoint, std::vector<uint8_t> data) {
    auto o = std::make_shared<Outcome>();
    outcomes_.push_back(o);
    o->buffer = std::move(data);
    o->id = Backend().SubmitTransfer(endpoint, o->buffer, o->Record());
    return o;
  }

  std::unique_ptr<Rig> rig_;
  std::vector<std::shared_ptr<Outcome>> outcomes_;  // buffers live until the chip is gone
};

TEST_P(BackendTest, DescriptorsAreTheChipsForEveryGeneration) {
  for (int generation : {-1, 0, 1, 2, 3}) {
    SCOPED_TRACE("generation " + std::to_string(generation));
    chipsim::ChipConfig config;
    config.generation = generation;
    // Only generation 3 gets the descriptors with two bulk-in endpoints, so the loop compares both
    // layouts.
    config.descriptor_variant =
        generation == 3 ? chipsim::DescriptorVariant::kTwoBulkIn : chipsim::DescriptorVariant::kNormal;
    Make(config);
    // The expected bytes come from the chip object itself, so this checks that the path hands them
    // on unaltered, whatever the generation puts in them.
    EXPECT_EQ(Backend().DeviceDescriptor(), rig_->chip().DeviceDescriptor());
    EXPECT_EQ(Backend().ConfigDescriptor(0), rig_->chip().ConfigDescriptor(0));
    // The index counts from 0, unlike the configuration's own value, which is 1. Index 1 is
    // therefore past the end and gives an empty result.
    EXPECT_TRUE(Backend().ConfigDescriptor(1).empty());
    EXPECT_TRUE(Backend().Connected());
    // Make builds the new rig before the assignment drops the old one. Dropping it here keeps two
    // rigs from existing at the same time.
    rig_.reset();
  }
}

// One request and its expected end. If data is set, the bytes received are compared with what it
// returns; if it is null, only the reported length is compared, with out_length.
struct ControlCase {
  const char* name;
  SetupPacket setup;
  // The number of bytes asked for, which may be more than the chip has: the device descriptor read
  // asks for 64 and still succeeds with the shorter answer.
  size_t length;
  std::vector<chipsim::Fault> faults;
  TransferStatus status;
  // Expected IN data; for OUT requests the length the completion reports.
  std::function<std::vector<uint8_t>(chipsim::Chip&)> data;
  size_t out_length = 0;
};

TEST_P(BackendTest, ControlRequestsCompleteAsTheChipAnswers) {
  // In the descriptor reads the high byte of wValue is the type and the low byte the index, so
  // 0x0302 is string descriptor 2 and is compared with StringDescriptor(2).
  const std::vector<ControlCase> cases = {
      {"string descriptor",
       {0x80, 0x06, 0x0302, 0x0409},
       255,
       {},
       TransferStatus::kSuccess,
       [](chipsim::Chip& c) { return c.StringDescriptor(2); }},
      {"short device descriptor read",
       {0x80, 0x06, 0x0100, 0},
       64,
       {},
       TransferStatus::kSuccess,
       [](chipsim::Chip& c) { return c.DeviceDescriptor(); }},
      {"line coding out", {0x21, 0x20, 0, 0}, 7, {}, TransferStatus::kSuccess, nullptr, 7},
      {"register 10 stalls",
       {0xC0, 0x01, 0x000A, 0},
       2,
       {},
       TransferStatus::kStall,
       [](chipsim::Chip&) { return std::vector<uint8_t>{}; }},
      {"vendor write stalled",
       {0x40, 0x01, 0x0000, 0x01},
       0,
       {chipsim::Fault::Control(0x40, 0x01).Stall()},
       TransferStatus::kStall,
       nullptr,
       0},
      {"vendor write bus error",
       {0x40, 0x01, 0x0000, 0x01},
       0,
       {chipsim::Fault::Control(0x40, 0x01).Fail()},
       TransferStatus::kError,
       nullptr,
       0},
      {"read cut short",
       {0xC0, 0x01, 0x0081, 0},
       2,
       {chipsim::Fault::Control(0xC0, 0x01).ShortRead(1)},
       TransferStatus::kSuccess,
       [](chipsim::Chip& c) {
         // The read asks for two bytes and the fault lets one through, so only the low byte of the
         // register is expected, as a success of length 1.
         return std::vector<uint8_t>{static_cast<uint8_t>(c.RegisterValue(1).value_or(0) & 0xFF)};
       }},
  };
  // One chip serves the whole table, so what a case changes stays in force for the later ones and
  // for the rate check after the loop.
  Make();
  for (const ControlCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both vendor write cases match the same request, 0x40 0x01. A stall left over from the first
    // could answer the second, which expects a bus error.
    rig_->chip().ClearFaults();
    for (const chipsim::Fault& f : c.faults) rig_->chip().AddFault(f);
    std::vector<uint8_t> data(c.length, 0);
    // The length of 7 singles out the line coding case. The rate is little-endian, 0x80 0x25 0 0 =
    // 0x2580 = 9600, followed by one stop bit, no parity and 8 data bits.
    if (!c.setup.DeviceToHost() && c.length == 7) data = {0x80, 0x25, 0, 0, 0, 0, 8};
    auto t = Control(c.setup, data);
    ASSERT_NE(t->id, 0u);
    ASSERT_TRUE(t->Wait());
    EXPECT_EQ(t->Calls(), 1);
    EXPECT_EQ(t->status, c.status);
    if (c.data) {
      EXPECT_EQ(t->Data(), c.data(rig_->chip()));
    } else {
      EXPECT_EQ(t->length, c.out_length);
    }
  }
  // Shows that the seven bytes reached the chip and took effect, which the reported length alone
  // would not.
  EXPECT_EQ(rig_->chip().line_settings().rate, 9600u);
}

// Configuration, alternate setting and clearing a halt are the host stack's own requests over
// libusb; the chip sees them as it does directly, and they complete alike.
TEST_P(BackendTest, HostStateRequestsReachTheChipAsControlRequests) {
  struct Case {
    const char* name;
    SetupPacket setup;
  };
  const std::vector<Case> cases = {
      {"set configuration", {0x00, 0x09, 1, 0}},
      {"set interface", {0x01, 0x0B, 0, 0}},
      {"clear halt of bulk-out", {0x02, 0x01, 0, chipsim::kBulkOutEndpoint}},
      {"clear halt of bulk-in", {0x02, 0x01, 0, chipsim::kBulkInEndpoint}},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log may already hold such a request, so the check is for exactly one more. The two
    // clear-halt cases share type and request, so the second starts with at least the first one's
    // entry.
    const size_t before = rig_->chip().wire_log().Find(c.setup.bmRequestType, c.setup.bRequest).size();
    auto t = Control(c.setup, {});
    ASSERT_NE(t->id, 0u);
    ASSERT_TRUE(t->Wait());
    EXPECT_EQ(t->status, TransferStatus::kSuccess);
    const auto seen = rig_->chip().wire_log().Find(c.setup.bmRequestType, c.setup.bRequest);
    // Must be fatal: back() on an empty result would be undefined, and a count of before + 1 rules
    // that out.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().setup.wValue, c.setup.wValue);
    EXPECT_EQ(seen.back().setup.wIndex, c.setup.wIndex);
  }
  // Ones naming what the device does not have are refused, and nothing changes.
  for (const SetupPacket& bad : {SetupPacket{0x00, 0x09, 2, 0}, SetupPacket{0x01, 0x0B, 1, 0}}) {
    auto t = Control(bad, {});
    ASSERT_TRUE(t->Wait());
    EXPECT_EQ(t->status, TransferStatus::kStall) << int(bad.bRequest);
  }
  // The refused request asked for configuration 2; the chip is still in configuration 1.
  EXPECT_EQ(rig_->chip().Configuration(), 1);
  // The interface is still claimed: data moves after the configuration request.
  auto state = Transfer(chipsim::kInterruptInEndpoint, std::vector<uint8_t>(10, 0));
  // The chip has its power-up state to report, so this first interrupt read completes without any
  // line having changed. Ten bytes are one whole notification: an 8-byte header and a 2-byte
  // state.
  ASSERT_TRUE(state->Wait());
  EXPECT_EQ(state->status, TransferStatus::kSuccess);
  EXPECT_EQ(state->length, 10u);
}

TEST_P(BackendTest, BulkDataGoesOutThroughTheLoopbackPlugAndComesBackIn) {
  chipsim::ChipConfig config;
  config.unpaced = true;
  Make(config);
  chipsim::LoopbackPlug plug;
  rig_->chip().Attach(plug);
  // The payload uses whole bytes, so the line must carry eight data bits; with seven, the top bit
  // would not fit.
  ASSERT_TRUE(SetEightBits(Backend()));
  std::vector<uint8_t> sent(3000);
  // As 7 is odd, this goes through all 256 byte values before it repeats: 3, 10, 17 and so on.
  // Values with the top bit set are covered as well.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + 3);
  const RoundTrip trip = LoopbackRoundTrip(Backend(), sent);
  EXPECT_EQ(trip.failure, "");
  EXPECT_EQ(trip.received, sent);
  EXPECT_TRUE(trip.short_read) << "a read that got fewer bytes than asked is a success with its length";
  // The plug is a local that goes out of scope before TearDown drops the rig, so it is taken off
  // the chip first.
  rig_->chip().Detach();
}

TEST_P(BackendTest, CancelWhilePendingCompletesOnceAsCancelled) {
  Make();
  auto read = Transfer(chipsim::kBulkInEndpoint, std::vector<uint8_t>(384, 0));
  ASSERT_NE(read->id, 0u);
  EXPECT_FALSE(read->Wait(std::chrono::milliseconds(50))) << "nothing to read: the transfer stays pending";
  // Cancel only asks. The result arrives through the transfer's own completion, which is why a
  // Wait follows.
  Backend().Cancel(read->id);
  ASSERT_TRUE(read->Wait());
  EXPECT_EQ(read->status, TransferStatus::kCancelled);
  EXPECT_EQ(read->length, 0u);
  Backend().Cancel(read->id);  // completed: nothing happens
  Backend().Cancel(987654);    // unknown: nothing happens
  // Leaves time for a wrong second completion to arrive before the calls are counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(read->Calls(), 1);
  // The pipe still works after the cancellation.
  auto state = Control({0xA1, 0x21, 0, 0}, std::vector<uint8_t>(7, 0));
  ASSERT_TRUE(state->Wait());
  EXPECT_EQ(state->status, TransferStatus::kSuccess);
  EXPECT_EQ(state->length, 7u);
}

TEST_P(BackendTest, EndpointFaultsMapToStallAndError) {
  struct Case {
    const char* name;
    chipsim::Fault fault;
    TransferStatus status;
  };
  const std::vector<Case> cases = {
      {"stall", chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Stall(), TransferStatus::kStall},
      {"bus error", chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Fail(), TransferStatus::kError},
  };
  Make();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rig_->chip().ClearFaults();
    rig_->chip().AddFault(c.fault);
    auto write = Transfer(chipsim::kBulkOutEndpoint, {1, 2, 3});
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->status, c.status);
    // A failed write reports none of its three bytes as sent.
    EXPECT_EQ(write->length, 0u);
  }
  // An endpoint the interface does not have stalls.
  auto stray = Transfer(0x85, std::vector<uint8_t>(8, 0));
  // 0x85 is an IN address, endpoint number 5. The answer comes as a completion with a stall, not
  // as a refusal with id 0.
  ASSERT_TRUE(stray->Wait());
  EXPECT_EQ(stray->status, TransferStatus::kStall);
}

TEST_P(BackendTest, DisconnectMidTransferFailsEveryPendingTransferAndReportsOnce) {
  Make();
  std::atomic<int> handler_calls{0};
  Backend().SetDisconnectHandler([&] { ++handler_calls; });
  auto first = Transfer(chipsim::kInterruptInEndpoint, std::vector<uint8_t>(10, 0));
  ASSERT_TRUE(first->Wait()) << "the first interrupt read gets the power-up state";
  // The read before this one took the power-up state. Without it, this read would complete with
  // that state at once and not be pending when the cable is pulled.
  auto status_read = Transfer(chipsim::kInterruptInEndpoint, std::vector<uint8_t>(10, 0));
  auto bulk_read = Transfer(chipsim::kBulkInEndpoint, std::vector<uint8_t>(384, 0));
  ASSERT_NE(status_read->id, 0u);
  ASSERT_NE(bulk_read->id, 0u);
  // Shows the bulk read is really pending, so that the pull hits it in mid-transfer.
  EXPECT_FALSE(bulk_read->Wait(std::chrono::milliseconds(30)));
  rig_->Unplug();
  for (auto* t : {&status_read, &bulk_read}) {
    ASSERT_TRUE((*t)->Wait());
    EXPECT_EQ((*t)->status, TransferStatus::kDeviceGone);
    EXPECT_EQ((*t)->length, 0u);
  }
  // The handler call and the fall of Connected are awaited separately, so the test does not depend
  // on which is seen first.
  ASSERT_TRUE(WaitFor([&] { return handler_calls.load() > 0; }));
  EXPECT_TRUE(WaitFor([&] { return !Backend().Connected(); }));
  auto refused = Transfer(chipsim::kBulkOutEndpoint, {1});
  EXPECT_EQ(refused->id, 0u);
  auto refused_control = Control({0x80, 0x06, 0x0100, 0}, std::vector<uint8_t>(18, 0));
  EXPECT_EQ(refused_control->id, 0u);
  // A second disconnect report or a late completion of a refused transfer would have this long to
  // show up before the counts are checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(handler_calls.load(), 1);
  EXPECT_EQ(refused->Calls(), 0);
  EXPECT_EQ(refused_control->Calls(), 0);
  EXPECT_EQ(status_read->Calls(), 1);
  EXPECT_EQ(bulk_read->Calls(), 1);
  // The handler holds a reference to the local counter, while the backend lives on until TearDown,
  // so it is removed here.
  Backend().SetDisconnectHandler(nullptr);
}

// Cancels race the answers: each read is cancelled as its byte arrives.  Every transfer completes
// exactly once, as a success with the byte or as cancelled with nothing, and no byte is lost.
TEST_P(BackendTest, CancelRacingTheAnswerCompletesEachReadOnceAndLosesNothing) {
  chipsim::ChipConfig config;
  config.unpaced = true;
  Make(config);
  chipsim::LoopbackPlug plug;
  rig_->chip().Attach(plug);
  ASSERT_TRUE(SetEightBits(Backend()));
  // Below 256, so each round sends a different byte and the final comparison can tell a lost,
  // doubled or misplaced one.
  constexpr int kRounds = 150;
  std::vector<uint8_t> received;
  int cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    // The read goes out before the write, so it is already waiting when the byte comes back
    // through the plug.
    auto read = Transfer(chipsim::kBulkInEndpoint, std::vector<uint8_t>(16, 0));
    auto write = Transfer(chipsim::kBulkOutEndpoint, {static_cast<uint8_t>(round)});
    // Spreads the cancel over the time the byte needs: every third round cancels at once, the
    // others sleep round % 50 microseconds, so round 52 sleeps 2 and round 149 sleeps 49.
    if (round % 3 != 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 50));
    Backend().Cancel(read->id);
    ASSERT_TRUE(read->Wait());
    ASSERT_TRUE(write->Wait());
    EXPECT_EQ(write->status, TransferStatus::kSuccess);
    if (read->status == TransferStatus::kCancelled) {
      // A cancelled read must not have taken a byte, or that byte would be gone. It stays in the
      // chip for a later read.
      EXPECT_EQ(read->length, 0u);
      ++cancelled;
    } else {
      ASSERT_EQ(read->status, TransferStatus::kSuccess);
      // This may be more than one byte, hence room for 16: if round 4 was cancelled, round 5 can
      // return both 4 and 5.
      const std::vector<uint8_t> got = read->Data();
      received.insert(received.end(), got.begin(), got.end());
    }
  }
  // What the cancelled reads did not take is still in the chip.
  while (received.size() < static_cast<size_t>(kRounds)) {
    auto read = Transfer(chipsim::kBulkInEndpoint, std::vector<uint8_t>(256, 0));
    // The loop reads only while bytes are still owed. A lost byte therefore shows as a read that
    // does not complete, and the message gives how many had arrived.
    ASSERT_TRUE(read->Wait()) << received.size();
    ASSERT_EQ(read->status, TransferStatus::kSuccess);
    const std::vector<uint8_t> got = read->Data();
    received.insert(received.end(), got.begin(), got.end());
  }
  std::vector<uint8_t> expected(kRounds);
  for (int i = 0; i < kRounds; ++i) expected[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(received, expected);
  for (auto& o : outcomes_) EXPECT_EQ(o->Calls(), o->id != 0 ? 1 : 0);
  // Timing decides how many cancels win, so the number is recorded and not checked.
  RecordProperty("cancelled", cancelled);
  rig_->chip().Detach();
}

// The cable is pulled while another thread keeps submitting: every accepted transfer completes
// exactly once (done before the pull, or "device gone"), every refused one never.
TEST_P(BackendTest, UnplugRacingSubmissionsCompletesEveryAcceptedTransferOnce) {
  Make();
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::vector<std::shared_ptr<Outcome>> submitted;
  std::thread submitter([&] {
    for (int i = 0; !stop; ++i) {
      // Submits directly, not through the fixture's helpers, which append to outcomes_ without a
      // lock. The main thread adds these outcomes itself after the join.
      auto o = std::make_shared<Outcome>();
      const bool read = i % 2 == 0;
      o->buffer.assign(read ? 64 : 4, static_cast<uint8_t>(i));
      // Even rounds post bulk-in reads, which stay pending because nothing sends to the chip; odd
      // rounds read a register, which the chip can answer. With the Control helper bypassed,
      // wLength is given by hand and matches the 2-byte span.
      o->id = read ? Backend().SubmitTransfer(chipsim::kBulkInEndpoint, o->buffer, o->Record())
                   : Backend().SubmitControl({0xC0, 0x01, 0x0081, 0, 2},
                                             std::span<uint8_t>(o->buffer.data(), 2), o->Record());
      {
        std::lock_guard<std::mutex> guard(mutex);
        submitted.push_back(o);
        // After the pull each submission is refused, which ends the loop, but only once more than
        // 20 are on the list. If the pull came after 12, refused ones would follow up to the 21st.
        if (o->id == 0 && submitted.size() > 20) break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  // Lets transfers build up before the pull; the checks that some were accepted and some were
  // pending rely on it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  rig_->Unplug();
  ASSERT_TRUE(WaitFor([&] { return !Backend().Connected(); }));
  stop = true;
  // After the join only this thread uses submitted, so the loop below needs no lock.
  submitter.join();
  size_t accepted = 0, gone = 0;
  for (auto& o : submitted) {
    if (o->id == 0) {
      EXPECT_EQ(o->Calls(), 0);
      continue;
    }
    ++accepted;
    ASSERT_TRUE(o->Wait());
    std::this_thread::sleep_for(std::chrono::microseconds(10));
    EXPECT_EQ(o->Calls(), 1);
    // Either end is right for an accepted transfer, depending on whether it finished before the
    // pull. A stall, an error or a cancellation is not.
    EXPECT_TRUE(o->status == TransferStatus::kSuccess || o->status == TransferStatus::kDeviceGone)
        << platform::usb::ToString(o->status);
    gone += o->status == TransferStatus::kDeviceGone;
  }
  EXPECT_GT(accepted, 0u);
  EXPECT_GT(gone, 0u) << "the bulk-in reads were pending at the pull";
  outcomes_.insert(outcomes_.end(), submitted.begin(), submitted.end());
}

// Both paths run the same bodies with the same expectations, so a test that fails only for kLibusb
// points to that path and not to the chip.
INSTANTIATE_TEST_SUITE_P(Paths, BackendTest, testing::Values(Path::kDirect, Path::kLibusb), PathName);

// ---- what only the libusb path has ----

class LibusbOnlyTest : public testing::Test {
 protected:
  void TearDown() override { rig_.reset(); }
  // Used only where the device is to be open from the start; the other tests here make the bus,
  // chip and host themselves, to control opening and closing.
  std::unique_ptr<Rig> rig_;
};

TEST_F(LibusbOnlyTest, KernelDriverIsDetachedForTheClaimAndASecondOpenIsRefused) {
  rig_ = std::make_unique<Rig>(Path::kLibusb, Rig::Options{{}, "usbserial_generic"});
  ASSERT_TRUE(rig_->ok());
  EXPECT_TRUE(rig_->device()->detached_kernel_driver());
  // An empty name means that no kernel driver is bound to the interface.
  EXPECT_EQ(rig_->emulated()->kernel_driver(), "");
  // A second open of the same device cannot claim the interface: a clear message, no crash.
  std::string error;
  auto again = rig_->host()->Open(rig_->device()->info(), &error);
  EXPECT_EQ(again, nullptr);
  EXPECT_NE(error.find("claimed by another program"), std::string::npos) << error;
}

TEST_F(LibusbOnlyTest, KernelDriverIsBackAfterTheDeviceIsClosed) {
  usbmock::Bus bus;
  // Declared before the host and the device, so that on leaving the test these are destroyed
  // first, while the chip and the bus still exist.
  usbmock::EmulatedChip emulated(bus, {{}, 1, "usbserial_generic"});
  std::string error;
  auto host = platform::libusb::UsbHost::Create(&error);
  ASSERT_NE(host, nullptr) << error;
  auto found = host->Enumerate(DeviceMatch::Chips());
  ASSERT_EQ(found.size(), 1u);
  auto device = host->Open(found[0], &error);
  ASSERT_NE(device, nullptr) << error;
  EXPECT_EQ(emulated.kernel_driver(), "");
  // Closing the device is enough to bring the driver back; the host is still alive at the next
  // check.
  device.reset();
  EXPECT_EQ(emulated.kernel_driver(), "usbserial_generic");
}

TEST_F(LibusbOnlyTest, UnopenableNodeGivesTheUdevRuleNotACrash) {
  usbmock::Bus bus;
  usbmock::EmulatedChip emulated(bus, {});
  std::string error;
  auto host = platform::libusb::UsbHost::Create(&error);
  ASSERT_NE(host, nullptr) << error;
  auto found = host->Enumerate(DeviceMatch::Chips());
  ASSERT_EQ(found.size(), 1u);
  // Done after Enumerate, so the device is already listed and it is the open that meets the closed
  // node.
  ASSERT_EQ(chmod(emulated.node_path().c_str(), 0), 0);
  std::shared_ptr<platform::libusb::LibusbDevice> device;
  {
    // Root's override of file modes would open a node of mode 0 all the same, so it is set aside
    // for this call only and is back when the block ends.
    WithoutFileOverride guard;
    ASSERT_TRUE(guard.ok());
    device = host->Open(found[0], &error);
  }
  chmod(emulated.node_path().c_str(), 0644);
  EXPECT_EQ(device, nullptr);
  // The node's path is made of the three-digit bus and device numbers, here bus 1 and address 2.
  EXPECT_NE(error.find("permission denied on /dev/bus/usb/001/002"), std::string::npos) << error;
  EXPECT_NE(error.find("packaging/udev/60-vortcom.rules"), std::string::npos) << error;
  // With the right permissions the same device opens.
  device = host->Open(found[0], &error);
  EXPECT_NE(device, nullptr) << error;
}

TEST(DeviceMatchTest, ParsesIdsAndBusAddressAndRefusesTheRest) {
  DeviceMatch m;
  ASSERT_TRUE(DeviceMatch::Parse("1209:7c01", &m));
  EXPECT_TRUE(m.Matches(0x1209, 0x7C01, 3, 9));
  EXPECT_FALSE(m.Matches(0x1209, 0x7C02, 3, 9));
  // The same object is parsed into again, so nothing may linger from the last pattern: product
  // 0x1234 matches only if 7c01 has been forgotten.
  ASSERT_TRUE(DeviceMatch::Parse("1209", &m));
  EXPECT_TRUE(m.Matches(0x1209, 0x1234, 1, 2));
  EXPECT_FALSE(m.Matches(0x1208, 0x1234, 1, 2));
  // Bus and address are decimal, unlike the ids: 17 matches 17. The vendor and product no longer
  // count, so even 0xFFFF matches.
  ASSERT_TRUE(DeviceMatch::Parse("3/17", &m));
  EXPECT_TRUE(m.Matches(0xFFFF, 0xFFFF, 3, 17));
  EXPECT_FALSE(m.Matches(0x1209, 0x7C01, 3, 18));
  // Among these are a missing product, an id of five digits, bus 0, and address 200, which is
  // above 127, the highest USB address.
  for (const char* bad : {"", "x", "1209:", "12345:1", "0/3", "3/200", "1209:7c01:1", "1/2/3", "/etc/passwd"})
    EXPECT_FALSE(DeviceMatch::Parse(bad, &m)) << bad;
  const DeviceMatch chips = DeviceMatch::Chips();
  EXPECT_EQ(chips.vendor_id, platform::libusb::BuildVendorId());
  EXPECT_TRUE(chips.Matches(chips.vendor_id, 0x7C01, 1, 2));
}

}  // namespace
}  // namespace usb_paths
