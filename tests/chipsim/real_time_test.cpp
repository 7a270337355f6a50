// The chip on the real-time executor: completions from worker threads, the stream far end.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "chipsim/chip.h"
#include "platform/executor.h"

namespace chipsim {
namespace {

using platform::usb::TransferStatus;

// Keeps one bulk-in read posted and collects what arrives, from the executor's threads.
class Collector {
 public:
  // The chip is held by reference and the completions capture this object, so both must outlive
  // the last posted read.
  Collector(Chip& chip, size_t expected) : chip_(chip), expected_(expected) {}

  void Start() { Post(); }

  // Waits until `expected` bytes came or the (generous) limit passed; a hang fails the test
  // instead of blocking the suite.
  bool Wait() {
    std::unique_lock lock(mutex_);
    // The wait also ends with true when a read failed, so callers must check failed() or the bytes
    // as well.
    return cv_.wait_for(lock, std::chrono::seconds(60),
                        [&] { return received_.size() >= expected_ || failed_; });
  }
  std::vector<uint8_t> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  bool failed() {
    std::lock_guard lock(mutex_);
    return failed_;
  }

 private:
  // One read is in flight at a time, because each completion posts the next; that is what lets all
  // reads share buffer_, and why Start is called once. The chain ends when enough bytes have come
  // or a read fails.
  void Post() {
    const platform::usb::TransferId id =
        chip_.SubmitTransfer(kBulkInEndpoint, buffer_, [this](TransferStatus status, size_t length) {
          bool more = false;
          {
            std::lock_guard lock(mutex_);
            if (status != TransferStatus::kSuccess) {
              failed_ = true;
            } else {
              received_.insert(received_.end(), buffer_.begin(),
                               buffer_.begin() + static_cast<std::ptrdiff_t>(length));
              more = received_.size() < expected_;
            }
          }
          cv_.notify_all();
          // Posted after the lock is released: Post takes the same non-recursive mutex when the
          // submit is refused.
          if (more) Post();
        });
    // An id of 0 means that no read was accepted, so the failure is recorded here and not in a
    // completion.
    if (id == 0) {
      std::lock_guard lock(mutex_);
      failed_ = true;
    }
  }

  Chip& chip_;
  size_t expected_;
  std::vector<uint8_t> buffer_ = std::vector<uint8_t>(384);
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<uint8_t> received_;
  bool failed_ = false;
};

std::vector<uint8_t> Pattern(size_t n) {
  std::vector<uint8_t> bytes(n);
  // As 7 is odd, the values repeat only after 256 bytes, so a lost or swapped byte shows in the
  // comparison. The sequence starts 3, 10, 17 and wraps from 255 at index 36 to 6.
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  return bytes;
}

struct RealTimeCase {
  bool unpaced;
  uint32_t rate;
  size_t bytes;
};

class RealTimeLoopbackTest : public ::testing::TestWithParam<RealTimeCase> {};

TEST_P(RealTimeLoopbackTest, EveryByteComesBackInOrder) {
  const RealTimeCase& c = GetParam();
  platform::RealTimeExecutor executor;
  ChipConfig config;
  config.unpaced = c.unpaced;
  config.rx_fifo_size = 1 << 16;  // no flow control here: the host keeps up
  auto chip = std::make_unique<Chip>(executor, config);
  LoopbackPlug plug;
  chip->Attach(plug);
  // The rate goes out low byte first in three bytes, with the fourth fixed at 0, so it must stay
  // under 2^24. 921600 is 0x0E1000 and gives 00 10 0E 00.
  std::vector<uint8_t> coding{static_cast<uint8_t>(c.rate),
                              static_cast<uint8_t>(c.rate >> 8),
                              static_cast<uint8_t>(c.rate >> 16),
                              0,
                              0,
                              0,
                              8};
  std::mutex mutex;
  std::condition_variable cv;
  int done = 0;
  auto count = [&](TransferStatus, size_t) {
    std::lock_guard lock(mutex);
    ++done;
    cv.notify_all();
  };
  ASSERT_NE(chip->SubmitControl({0x21, 0x20, 0, 0, 7}, coding, count), 0u);

  Collector collector(*chip, c.bytes);
  collector.Start();
  const std::vector<uint8_t> data = Pattern(c.bytes);
  // All chunks are cut before the first submit, so the outer vector does not grow while writes are
  // pending. 600 bytes make chunks of 256, 256 and 88.
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t at = 0; at < data.size(); at += 256) {
    chunks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                        data.begin() + static_cast<std::ptrdiff_t>(std::min(at + 256, data.size())));
  }
  for (auto& chunk : chunks) ASSERT_NE(chip->SubmitTransfer(kBulkOutEndpoint, chunk, count), 0u);
  ASSERT_TRUE(collector.Wait());
  EXPECT_FALSE(collector.failed());
  EXPECT_EQ(collector.received(), data);
  {
    std::unique_lock lock(mutex);
    // The data can be back before the last completion has run, and completions use the local
    // mutex, cv and done. The extra 1 is the line coding request: 4 in all for 600 bytes, 33 for
    // 8192.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == static_cast<int>(chunks.size()) + 1; });
    EXPECT_EQ(done, static_cast<int>(chunks.size()) + 1);
  }
  chip->Disconnect();  // the outstanding read ends
  // Callbacks may still refer to the chip and the collector, so the executor is drained before the
  // chip is destroyed.
  executor.Drain();
  chip.reset();
}

INSTANTIATE_TEST_SUITE_P(Modes, RealTimeLoopbackTest,
                         ::testing::Values(RealTimeCase{true, 9600, 8192}, RealTimeCase{false, 921600, 600}));

class StreamPeerTest : public ::testing::TestWithParam<bool> {};

TEST_P(StreamPeerTest, BridgesASocketToTheLine) {
  const bool paced = GetParam();
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  platform::RealTimeExecutor executor;
  ChipConfig config;
  config.unpaced = !paced;
  auto chip = std::make_unique<Chip>(executor, config);
  {
    // The chip's side, fds[0], serves both directions; the test plays the remote program on
    // fds[1]. The inner scope destroys the stream before the chip.
    StreamPeer stream(fds[0], fds[0], !paced);
    chip->Attach(stream);
    stream.Start();
    EXPECT_EQ(chip->StateWord() & (kStateCts | kStateDsr | kStateDcd), kStateCts | kStateDsr | kStateDcd);

    // Socket to chip to host.
    Collector collector(*chip, 3);
    collector.Start();
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ASSERT_TRUE(collector.Wait());
    EXPECT_EQ(collector.received(), (std::vector<uint8_t>{'a', 'b', 'c'}));

    // Host to chip to socket.
    std::vector<uint8_t> out{'x', 'y', 'z', '!'};
    std::mutex mutex;
    std::condition_variable cv;
    bool written = false;
    ASSERT_NE(chip->SubmitTransfer(kBulkOutEndpoint, out,
                                   [&](TransferStatus, size_t) {
                                     std::lock_guard lock(mutex);
                                     written = true;
                                     cv.notify_all();
                                   }),
              0u);
    std::string got;
    // A stream socket may hand over the four bytes in pieces, so reads are joined until all are
    // there.
    while (got.size() < out.size()) {
      char buffer[16];
      const ssize_t n = ::read(fds[1], buffer, sizeof buffer);
      ASSERT_GT(n, 0);
      got.append(buffer, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "xyz!");
    {
      std::unique_lock lock(mutex);
      cv.wait_for(lock, std::chrono::seconds(60), [&] { return written; });
    }
    EXPECT_EQ(stream.BytesToChip(), 3u);
    EXPECT_EQ(stream.BytesFromChip(), 4u);
    // Disconnect and drain come first, so that the stream is stopped only after the chip's work
    // has ended.
    chip->Disconnect();
    executor.Drain();
    stream.Stop();
  }
  executor.Drain();
  chip.reset();
  ::close(fds[0]);
  ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Pacing, StreamPeerTest, ::testing::Values(false, true));

}  // namespace
}  // namespace chipsim
