#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "chipsim/chip.h"
#include "chipsim/far_end.h"

namespace chipsim {

StreamPeer::StreamPeer(int read_fd, int write_fd, bool unpaced) : read_fd_(read_fd), write_fd_(write_fd) {
  peer_.FollowChipSettings(true);
  peer_.SetUnpaced(unpaced);
  peer_.SetRecording(false);
  peer_.SetReceiveHook([this](const ScriptedPeer::Arrival& arrival) {
    if (arrival.byte.is_break) return;
    const uint8_t value = arrival.byte.value;
    // Counted under the lock together with the write, so a reader that has the byte sees the count.
    std::lock_guard lock(mutex_);
    for (;;) {
      const ssize_t n = ::write(write_fd_, &value, 1);
      if (n == 1) break;
      if (n < 0 && errno == EINTR) continue;
      return;  // the other side is gone: the byte is lost, as on an unplugged line
    }
    ++from_chip_;
  });
}

StreamPeer::~StreamPeer() {
  Stop();
  Chip* chip = nullptr;
  {
    std::lock_guard lock(mutex_);
    chip = chip_;
  }
  if (chip != nullptr) chip->Detach(*this);
}

void StreamPeer::OnAttach(Chip& chip) {
  {
    std::lock_guard lock(mutex_);
    chip_ = &chip;
  }
  peer_.OnAttach(chip);
}

void StreamPeer::OnDetach() {
  peer_.OnDetach();
  std::lock_guard lock(mutex_);
  chip_ = nullptr;
}

void StreamPeer::Start() {
  if (reader_.joinable()) return;
  if (::pipe(wake_pipe_) != 0) {
    wake_pipe_[0] = wake_pipe_[1] = -1;
    return;
  }
  reader_ = std::thread([this] { ReaderLoop(); });
}

void StreamPeer::Stop() {
  if (!reader_.joinable()) return;
  const uint8_t wake = 1;
  while (::write(wake_pipe_[1], &wake, 1) < 0 && errno == EINTR) {
  }
  reader_.join();
  ::close(wake_pipe_[0]);
  ::close(wake_pipe_[1]);
  wake_pipe_[0] = wake_pipe_[1] = -1;
}

void StreamPeer::ReaderLoop() {
  constexpr size_t kBacklog = 4096;  // characters queued on the line before reading stops
  std::vector<uint8_t> buffer(kBacklog);
  for (;;) {
    // A paced line drains slower than a socket fills: read only while the backlog is small.
    const bool room = peer_.PendingToSend() < kBacklog;
    pollfd fds[2] = {{wake_pipe_[0], POLLIN, 0}, {read_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, room ? 2 : 1, room ? -1 : 1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if ((fds[0].revents & POLLIN) != 0) return;
    if (!room || (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    const ssize_t n = ::read(read_fd_, buffer.data(), kBacklog - peer_.PendingToSend());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of stream
    {
      std::lock_guard lock(mutex_);
      to_chip_ += static_cast<uint64_t>(n);
    }
    peer_.Send(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
  }
}

uint64_t StreamPeer::BytesToChip() const {
  std::lock_guard lock(mutex_);
  return to_chip_;
}

uint64_t StreamPeer::BytesFromChip() const {
  std::lock_guard lock(mutex_);
  return from_chip_;
}

}  // namespace chipsim
