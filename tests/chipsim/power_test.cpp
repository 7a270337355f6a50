// Suspend and resume of the bus: the chip loses its state and moves no data until resumed.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "harness.h"

namespace chipsim::testing {
namespace {

using platform::kTick;

// A register, the write that changes it, and how a 2-byte read shows it at power-up.
struct RegisterWrite {
  uint16_t write_address;
  uint16_t value;
  uint16_t read_address;               // 0: write-only
  std::vector<uint8_t> power_up_read;  // what a 2-byte read answers after the suspend
};

const RegisterWrite kWrites[] = {
    {0x0000, 0x61, 0x0080, {0x01, 0x00}},  // RTS and CTS flow
    {0x0001, 0x31, 0x0081, {0x40, 0x00}},  // both pins outputs; after: pin 0 an input driven high
    {0x0002, 0x24, 0x0082, {0x44, 0x00}},  // generation 3 powers up with 0x44
    {0x0505, 0x2321, 0, {}},               // XON/XOFF characters
    {0x0606, 0x1234, 0x8686, {0x00, 0x00}},
    {0x0707, 0x5678, 0x8787, {0x00, 0x00}},
    {0x0B0B, 0x0002, 0, {}},
    {0x0C0C, 0x0003, 0x8C8C, {0x00, 0x00}},
    {0x0D0D, 0x0003, 0x8D8D, {0x00, 0x00}},
    {0x0E0E, 0x00AA, 0x8E8E, {0x00}},
    {0x0F0F, 0x0055, 0x8F8F, {0x00}},
};

TEST(Suspend, ChipComesBackInItsPowerUpState) {
  ChipHarness h(Generation(3));
  ScriptedPeer peer;
  h.chip().Attach(peer);
  const std::array<uint8_t, 7> power_up_coding = h.chip().LineCoding();
  ASSERT_EQ(h.SetLineCoding(115200, 0, 2, 7), TransferStatus::kSuccess);
  ASSERT_EQ(h.SetControlLines(true, true), TransferStatus::kSuccess);
  ASSERT_EQ(h.Control(0x21, 0x02, 0x0001, 0, {0x02, 0x00})->outcome->status, TransferStatus::kSuccess);
  ASSERT_EQ(h.Control(0x21, 0x23, 0xFFFF, 0)->outcome->status, TransferStatus::kSuccess);
  for (const RegisterWrite& w : kWrites)
    ASSERT_EQ(h.VendorWrite(w.write_address, w.value), TransferStatus::kSuccess);
  ASSERT_TRUE(peer.ChipOutputs().rts);
  ASSERT_TRUE(peer.ChipBreak());
  h.chip().SetGpioInput(0, true);

  h.chip().Suspend();
  EXPECT_TRUE(h.chip().Suspended());
  // The far end sees the lines and the break drop at once.
  EXPECT_EQ(peer.ChipOutputs(), (OutputLines{false, false}));
  EXPECT_FALSE(peer.ChipBreak());
  EXPECT_EQ(h.chip().line_settings(), LineSettings{});
  EXPECT_EQ(h.chip().LineCoding(), power_up_coding);
  EXPECT_EQ(h.chip().RegisterValue(kRegXonXoffChars), std::optional<uint16_t>(0x1311));
  EXPECT_EQ(h.chip().RegisterValue(kRegFlowThreshold), std::optional<uint16_t>(0));
  EXPECT_EQ(h.chip().CommFeature(), 0);

  h.chip().Resume();
  EXPECT_FALSE(h.chip().Suspended());
  for (const RegisterWrite& w : kWrites) {
    if (w.read_address == 0) continue;
    SCOPED_TRACE("register read " + std::to_string(w.read_address));
    EXPECT_EQ(h.VendorRead(w.read_address, 2), w.power_up_read);
  }
  EXPECT_EQ(h.chip().Gpio(0), (GpioPin{false, true}));  // an input again, still driven from outside
  auto coding = h.Control(0xA1, 0x21, 0, 0, std::vector<uint8_t>(7));
  EXPECT_EQ(coding->Data(), std::vector<uint8_t>(power_up_coding.begin(), power_up_coding.end()));
  EXPECT_FALSE(h.chip().TransmitterHeld());  // no flow control, no break
  EXPECT_EQ(h.chip().Configuration(), 0);    // the USB device state is the host's: kept
}

TEST(Suspend, MovesNoDataUntilResumedAndLosesWhatTheFifosHeld) {
  ChipConfig config = Generation(2);
  config.tx_fifo_size = 4;
  ChipHarness h(config);
  ScriptedPeer peer;
  peer.SetUnpaced(true);
  peer.FollowChipSettings(true);
  h.chip().Attach(peer);
  auto first_irq = h.ReadInterrupt();
  h.sim().RunReady();  // the power-up state
  peer.Send({0xA1, 0xA2});
  h.sim().RunReady();
  ASSERT_EQ(h.chip().RxFifoLevel(), 2u);
  auto w = h.Write({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  h.sim().AdvanceBy(3 * kTick);  // at 9600 a character takes about 1 ms: two have left
  const size_t out_before = peer.Received().size();
  ASSERT_GE(out_before, 1u);
  ASSERT_LT(out_before, 6u);
  auto irq = h.ReadInterrupt();

  h.chip().Suspend();
  auto r = h.Read(384);                   // held until the resume
  EXPECT_EQ(h.chip().TxFifoLevel(), 0u);  // the FIFO went with the power
  EXPECT_EQ(h.chip().RxFifoLevel(), 0u);
  EXPECT_GE(h.chip().counters().suspend_lost, 2u + 1u);  // both received bytes and queued ones
  peer.Send({0xB1});                                     // the UART hears nothing
  peer.SetLines(InputLines{false, false, false, true});  // a change, not reported while suspended
  auto later = h.SubmitControl(0x21, 0x20, 0, 0, {0x00, 0xC2, 0x01, 0x00, 0x00, 0x00, 0x08});  // 115200
  auto read_reg = h.SubmitControl(0xC0, 0x01, 0x0080, 0, std::vector<uint8_t>(2));
  h.sim().AdvanceBy(100 * kTick);
  EXPECT_FALSE(w->outcome->done());
  EXPECT_FALSE(r->outcome->done());
  EXPECT_FALSE(irq->outcome->done());
  EXPECT_FALSE(later->outcome->done());  // requests wait for the bus too
  EXPECT_FALSE(read_reg->outcome->done());
  EXPECT_EQ(peer.Received().size(), out_before);
  EXPECT_EQ(h.chip().line_settings().rate, 9600u);

  h.chip().Resume();
  h.sim().RunUntilIdle();
  // The held requests arrive in order: the new rate is set before the rest of the write goes out.
  ASSERT_TRUE(later->outcome->done());
  EXPECT_EQ(later->outcome->status, TransferStatus::kSuccess);
  EXPECT_LT(later->outcome->order, read_reg->outcome->order);
  EXPECT_EQ(read_reg->Data(), (std::vector<uint8_t>{0x01, 0x00}));
  EXPECT_EQ(h.chip().line_settings().rate, 115200u);
  ASSERT_EQ(w->outcome->status, TransferStatus::kSuccess);
  EXPECT_EQ(w->outcome->length, 10u);
  // What left before the suspend, then what had not reached the FIFO: the bytes the FIFO held
  // in between are lost.
  const std::vector<uint8_t> got = peer.Received();
  ASSERT_GT(got.size(), out_before);
  for (size_t i = 0; i < out_before; ++i) EXPECT_EQ(got[i], i + 1);
  EXPECT_EQ(got.back(), 10);
  EXPECT_LT(got.size(), 10u);
  EXPECT_EQ(h.chip().counters().suspend_lost, 2u + (10u - got.size()));
  // The interrupt read gets the state as it is now (power-up: the first read reports it).
  ASSERT_TRUE(irq->outcome->done());
  EXPECT_EQ(irq->buffer[8], kStateRing);
  // Nothing received while suspended; what comes after the resume is read.
  EXPECT_FALSE(r->outcome->done());
  peer.Send({0xC1});
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->Data(), std::vector<uint8_t>{0xC1});
}

TEST(Suspend, CancelAndDisconnectStillCompleteWhileSuspended) {
  ChipHarness h(Generation(2));
  h.chip().Resume();  // resuming a running chip does nothing
  auto r = h.Read(16);
  h.chip().Suspend();
  h.chip().Suspend();                                     // nor does suspending twice
  auto held = h.SubmitControl(0x40, 0x01, 0x0000, 0x41);  // CTS flow, never to take effect
  auto w = h.Write({1, 2, 3});
  h.chip().Cancel(r->id);
  h.chip().Cancel(held->id);
  h.sim().RunUntilIdle();
  EXPECT_EQ(r->outcome->status, TransferStatus::kCancelled);
  EXPECT_EQ(held->outcome->status, TransferStatus::kCancelled);
  EXPECT_FALSE(w->outcome->done());
  h.chip().Disconnect();
  h.sim().RunUntilIdle();
  EXPECT_EQ(w->outcome->status, TransferStatus::kDeviceGone);
  EXPECT_EQ(w->outcome->calls, 1);
  h.chip().Resume();  // gone: nothing arrives
  h.sim().RunUntilIdle();
  EXPECT_EQ(h.chip().Dcr(0), 0x01);
  EXPECT_EQ(held->outcome->calls, 1);
  EXPECT_EQ(r->outcome->calls, 1);
}

// Suspend and resume from a thread of their own while the loopback carries data on the real-time
// executor: every transfer completes once, and what comes back is, in order, a part of what went.
TEST(Suspend, RacesTrafficOnTheRealTimeExecutor) {
  platform::RealTimeExecutor executor;
  ChipConfig config;
  config.unpaced = true;
  config.rx_fifo_size = 1 << 16;
  auto chip = std::make_unique<Chip>(executor, config);
  LoopbackPlug plug;
  chip->Attach(plug);

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<uint8_t> received;
  int writes_done = 0;
  int bad_completions = 0;
  std::vector<uint8_t> read_buffer(384);
  std::function<void()> post_read = [&] {
    chip->SubmitTransfer(kBulkInEndpoint, read_buffer, [&](TransferStatus status, size_t length) {
      {
        std::lock_guard lock(mutex);
        if (status != TransferStatus::kSuccess) return;  // the disconnect at the end
        received.insert(received.end(), read_buffer.begin(),
                        read_buffer.begin() + static_cast<std::ptrdiff_t>(length));
      }
      cv.notify_all();
      post_read();
    });
  };
  post_read();

  constexpr int kWrites = 200;
  std::vector<std::vector<uint8_t>> chunks(kWrites);
  std::vector<uint8_t> sent;
  for (int i = 0; i < kWrites; ++i) {
    chunks[static_cast<size_t>(i)].assign(16, static_cast<uint8_t>(i));
    sent.insert(sent.end(), 16, static_cast<uint8_t>(i));
  }
  std::atomic<bool> stop{false};
  std::thread power([&] {
    while (!stop.load()) {
      chip->Suspend();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      chip->Resume();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (auto& chunk : chunks) {
    ASSERT_NE(chip->SubmitTransfer(kBulkOutEndpoint, chunk,
                                   [&](TransferStatus status, size_t length) {
                                     std::lock_guard lock(mutex);
                                     if (status != TransferStatus::kSuccess || length != 16)
                                       ++bad_completions;
                                     ++writes_done;
                                     cv.notify_all();
                                   }),
              0u);
  }
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return writes_done >= kWrites; });
  }
  stop.store(true);
  power.join();
  chip->Resume();
  // A last write after the final resume always comes back whole.
  std::vector<uint8_t> tail(16, 0xFF);
  ASSERT_NE(chip->SubmitTransfer(kBulkOutEndpoint, tail, [&](TransferStatus, size_t) {}), 0u);
  {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] {
      return received.size() >= 16 && std::equal(tail.begin(), tail.end(), received.end() - 16);
    });
  }
  chip->Disconnect();
  executor.Drain();
  std::lock_guard lock(mutex);
  EXPECT_EQ(writes_done, kWrites);
  EXPECT_EQ(bad_completions, 0);
  ASSERT_GE(received.size(), 16u);
  ASSERT_TRUE(std::equal(tail.begin(), tail.end(), received.end() - 16));
  // In order: never an older chunk's byte after a younger one's.
  for (size_t i = 1; i + 16 < received.size(); ++i) EXPECT_GE(received[i], received[i - 1]) << i;
  EXPECT_LE(received.size() - 16, sent.size());
  chip.reset();
}

}  // namespace
}  // namespace chipsim::testing
