// A fixture for tests of the receive path and reads as an application sees them: the port open on
// a line of 115200 8N1 with a scripted peer on the far end that sends without pacing (what it
// sends reaches the chip at once and the host in one bulk-in transfer), and helpers to receive
// bytes, read at once and look at the communication status.
#pragma once

#include <algorithm>
#include <vector>

#include "vortcom/port_fixture.h"

namespace vortcom_test {

struct ReceiveOptions {
  int system_size = 1;  // ring of 1024 bytes (0: 128, 2: 4096)
  int generation = 2;
  bool chaos = false;
  uint64_t seed = 1;
  platform::ExecutorKind executor = platform::ExecutorKind::kSimulation;
};

class ReceiveTest : public PortTest {
 protected:
  void OpenReceiving(const ReceiveOptions& options = {}) {
    BootOptions boot;
    boot.system.system_size = options.system_size;
    boot.system.executor = options.executor;
    boot.system.sim.chaos = options.chaos;
    boot.system.sim.seed = options.seed;
    boot.chip.generation = options.generation;
    peer_.FollowChipSettings(true);
    peer_.SetUnpaced(true);
    OpenPort(boot, &peer_);
    ASSERT_EQ(port_.SetLine({115200, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  }

  // The peer sends `bytes`; returns once the chip has handed them to the driver (or, when
  // reception is paused or stopped, after a while).  Long runs go in pieces the chip's receive
  // FIFO holds, each one bulk-in transfer.
  void Receive(const std::vector<uint8_t>& bytes) {
    constexpr size_t kPiece = 256;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      const size_t end = std::min(bytes.size(), at + kPiece);
      const size_t before = BulkInBytes();
      peer_.Send(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + end));
      WaitDelivered(before + (end - at));
    }
  }
  void ReceiveUnmasked(const std::vector<uint8_t>& bytes) {
    const size_t before = BulkInBytes();
    peer_.SendUnmasked(bytes);
    WaitDelivered(before + bytes.size());
  }

  // Bytes the chip has returned on the bulk-in pipe so far.
  size_t BulkInBytes() {
    size_t total = 0;
    for (const chipsim::WireEntry& e : Wire().Transfers(chipsim::kBulkInEndpoint)) total += e.data.size();
    return total;
  }
  // Waits until the chip has returned `total` bytes on the bulk-in pipe, and a moment more for
  // their completion to be processed; false if they did not come.
  bool WaitDelivered(size_t total, platform::Time100ns patience = 50 * kMs) {
    const bool delivered = WaitFor([&] { return BulkInBytes() >= total; }, patience, "bulk-in bytes");
    Elapse(2 * kMs);
    return delivered;
  }

  SERIAL_STATUS CommStatus() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status;
  }
  ULONG InQueue() { return CommStatus().AmountInInQueue; }

  void SetReadTimeouts(ULONG interval, ULONG multiplier, ULONG constant) {
    SERIAL_TIMEOUTS timeouts{interval, multiplier, constant, 0, 0};
    ASSERT_EQ(port_.SetTimeouts(timeouts), STATUS_SUCCESS);
  }
  // A read that returns at once with what the ring holds (at most `length` bytes).
  std::vector<uint8_t> ReadNow(size_t length) {
    SetReadTimeouts(MAXULONG, 0, 0);
    const platform::IoResult result = port_.Read(length);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    return result.output;
  }

  void ChangeHandFlow(ULONG control_set, ULONG replace_set, ULONG replace_clear = 0) {
    SERIAL_HANDFLOW handflow{};
    ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
    handflow.ControlHandShake |= control_set;
    handflow.FlowReplace = (handflow.FlowReplace & ~replace_clear) | replace_set;
    ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  }

  // Bytes first, first + 1, ... (wrapping at 256).
  static std::vector<uint8_t> Sequence(size_t count, uint8_t first = 0) {
    std::vector<uint8_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(first + i);
    return out;
  }

  chipsim::ScriptedPeer peer_;
};

}  // namespace vortcom_test
