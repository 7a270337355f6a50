// Helpers of the write tests: data patterns, the bulk-out transfers the chip received, a wait
// until the pipe is quiet, and a scripted peer with the flow control and transmit toggling a test
// sets on it; the immediate character and the XOFF counter as an application sends them.
#pragma once

#include <numeric>
#include <vector>

#include "chipsim/far_end.h"
#include "vortcom/port_fixture.h"

namespace vortcom_test {

// `length` bytes counting up from `first`.
inline std::vector<uint8_t> Pattern(size_t length, uint8_t first = 0) {
  std::vector<uint8_t> data(length);
  std::iota(data.begin(), data.end(), first);
  return data;
}

// Write time-outs alone (no read time-outs).
inline SERIAL_TIMEOUTS WriteTimeouts(ULONG multiplier, ULONG constant) {
  SERIAL_TIMEOUTS timeouts{};
  timeouts.WriteTotalTimeoutMultiplier = multiplier;
  timeouts.WriteTotalTimeoutConstant = constant;
  return timeouts;
}

// The n-th bulk-out transfer from now on (and `times` of them, 0 = every one) is answered `delay`
// late.
inline chipsim::Fault LateBulkOut(int nth, platform::Time100ns delay, int times = 1) {
  return chipsim::Fault::Endpoint(chipsim::kBulkOutEndpoint).Nth(nth).Times(times).Delay(delay);
}

// Boot options of the simulation in chaos mode, driven by `seed`.
inline BootOptions ChaosOptions(uint64_t seed) {
  BootOptions options;
  options.system.sim.seed = seed;
  options.system.sim.chaos = true;
  return options;
}

class WriteTest : public PortTest {
 protected:
  // Boots with a chip whose line takes no time: only the chip's late answers and flow control pace
  // the pipe.
  void OpenUnpaced(BootOptions options = {}) {
    options.chip.unpaced = true;
    OpenPort(std::move(options));
  }

  std::vector<chipsim::WireEntry> BulkOut() { return Wire().Transfers(chipsim::kBulkOutEndpoint); }

  std::vector<size_t> ChunkSizes() {
    std::vector<size_t> sizes;
    for (const chipsim::WireEntry& e : BulkOut()) sizes.push_back(e.data.size());
    return sizes;
  }

  bool BulkOutPending() {
    for (const chipsim::WireEntry& e : BulkOut())
      if (!e.completed) return true;
    return false;
  }

  // Every bulk-out transfer has completed.  Late answers may complete out of order, and the wire
  // log's bytes count a transfer only once it has.
  void WaitPipeQuiet() { EXPECT_TRUE(WaitFor([&] { return !BulkOutPending(); }, 5000 * kMs, "bulk-out pipe quiet")); }

  // Sends a one-byte marker write (0xEE) and, once it and every chunk before it have completed,
  // returns the bytes the chip received from offset `from` of the wire up to the marker: all that
  // the writes before the marker put on the pipe.
  std::vector<uint8_t> BytesBeforeMarker(size_t from) {
    const auto marker = port_.WriteAsync(Pattern(1, 0xEE));
    EXPECT_TRUE(WaitDone(marker, 5000 * kMs));
    EXPECT_EQ(marker->Status(), STATUS_SUCCESS);
    WaitPipeQuiet();
    const std::vector<uint8_t> wire = Wire().BulkOutBytes();
    if (wire.size() < from + 1 || wire.back() != 0xEE) {
      ADD_FAILURE() << "the marker is not the last byte on the wire";
      return {};
    }
    return std::vector<uint8_t>(wire.begin() + static_cast<ptrdiff_t>(from), wire.end() - 1);
  }

  // The communication status's count of bytes not sent yet.
  ULONG OutQueue() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status.AmountInOutQueue;
  }
};

// A scripted peer on the line, following the chip's settings.
class PeerWriteTest : public WriteTest {
 protected:
  // Opens on the peer at 57600 8N1 (chunks of 256).
  void OpenWithPeer() {
    peer_.FollowChipSettings(true);
    OpenPort(system_options_, &peer_);
    ASSERT_EQ(port_.SetLine({57600, 8, NO_PARITY, STOP_BIT_1}), STATUS_SUCCESS);
  }

  void SetFlow(ULONG control_handshake, ULONG flow_replace) {
    SERIAL_HANDFLOW handflow{};
    ASSERT_EQ(port_.GetHandFlow(&handflow), STATUS_SUCCESS);
    handflow.ControlHandShake = control_handshake;
    handflow.FlowReplace = flow_replace;
    ASSERT_EQ(port_.SetHandFlow(handflow), STATUS_SUCCESS);
  }

  void SetCts(bool on) {
    chipsim::InputLines lines = peer_.lines();
    lines.cts = on;
    peer_.SetLines(lines);
  }

  SERIAL_STATUS CommStatus() {
    SERIAL_STATUS status{};
    EXPECT_EQ(port_.GetCommStatus(&status), STATUS_SUCCESS);
    return status;
  }
  ULONG HoldReasons() { return CommStatus().HoldReasons; }

  // CTS handshake on and CTS low at the peer, and the port reports the hold.
  void HoldByCts() {
    SetFlow(SERIAL_CTS_HANDSHAKE | SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL);
    SetCts(false);
    ASSERT_TRUE(WaitFor([&] { return (HoldReasons() & SERIAL_TX_WAITING_FOR_CTS) != 0; }, 100 * kMs, "CTS hold"));
  }

  // Transmit toggling on, RTS down while nothing is sent, and nothing received by the peer yet.
  void OpenToggling() {
    OpenWithPeer();
    SetFlow(SERIAL_DTR_CONTROL, SERIAL_TRANSMIT_TOGGLE);
    ASSERT_TRUE(WaitFor([&] { return !peer_.ChipOutputs().rts; }, 100 * kMs, "RTS low while idle"));
    peer_.ClearReceived();
  }

  // RTS went up and, by now, down again, and no attempt to lower it is left running.
  void ExpectRtsRaisedThenLowered() {
    bool raised = false;
    for (const chipsim::ScriptedPeer::LineEvent& e : peer_.LineEvents()) raised = raised || e.lines.rts;
    EXPECT_TRUE(raised);
    // Within the drain allowance: a chunk of characters the chip may still hold, one character
    // time each.
    EXPECT_TRUE(WaitFor([&] { return !peer_.ChipOutputs().rts; }, 2000 * kMs, "RTS low after the queue drained"));
    EXPECT_TRUE(WaitFor([&] { return Ext()->LowerRTSCount == 0; }, 2000 * kMs, "lowering attempts over"));
  }

  chipsim::ScriptedPeer peer_;
  BootOptions system_options_;  // what OpenWithPeer boots with
};

// IOCTL_SERIAL_IMMEDIATE_CHAR and IOCTL_SERIAL_XOFF_COUNTER, overlapped.
inline std::shared_ptr<platform::IoOperation> ImmediateCharAsync(host::SerialPort& port, UCHAR byte) {
  const uint8_t input[1] = {byte};
  return port.handle().DeviceIoControlAsync(IOCTL_SERIAL_IMMEDIATE_CHAR, input, 0);
}
inline std::shared_ptr<platform::IoOperation> XoffCounterAsync(host::SerialPort& port, ULONG timeout_ms,
                                                               LONG counter, UCHAR xoff_char = 0x13) {
  const SERIAL_XOFF_COUNTER record{timeout_ms, counter, xoff_char};
  return port.handle().DeviceIoControlAsync(
      IOCTL_SERIAL_XOFF_COUNTER, {reinterpret_cast<const uint8_t*>(&record), sizeof(record)}, 0);
}

}  // namespace vortcom_test
