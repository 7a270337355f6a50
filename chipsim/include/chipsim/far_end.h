// The far end of the cable: whatever is plugged into the chip's serial port.
//
//  - LoopbackPlug: TX wired to RX, RTS to CTS, DTR to DSR and DCD.
//  - ScriptedPeer: a serial device driven by a test: it sends bytes (with chosen line errors) on
//    its own line settings, sets its output lines, and records what arrives with virtual times.
//  - StreamPeer: bridges the line to a file descriptor (socket pair, pipe) for tools.
//
// The chip calls a far end without holding its own lock, one call at a time and in line order.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "chipsim/lifetime.h"
#include "chipsim/line.h"

namespace chipsim {

class Chip;

class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // The chip the far end is now plugged into; it may set the chip's inputs from here.
  virtual void OnAttach(Chip& chip) = 0;
  virtual void OnDetach() = 0;
  // A character (or a break of the chip's transmitter) has fully left the line at `end`, sent
  // with the chip's `settings`.
  virtual void OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns end) = 0;
  // A run of characters that left back to back, in line order, each with its own end time; the
  // chip hands over everything that left since it last looked in one call.  By default, one
  // OnTransmit per character.
  virtual void OnTransmitRun(std::span<const Transmitter::Sent> run, const LineSettings& settings) {
    for (const Transmitter::Sent& s : run) OnTransmit(s.byte, settings, s.end);
  }
  virtual void OnOutputLines(const OutputLines& lines, Time100ns when) = 0;
  virtual void OnBreak(bool on, Time100ns when) = 0;
};

class LoopbackPlug : public FarEnd {
 public:
  // Pulled out of the chip it is plugged into, when it goes first.
  ~LoopbackPlug() override;
  void OnAttach(Chip& chip) override;
  void OnDetach() override;
  void OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns end) override;
  // The run reaches the receiver as one batch.
  void OnTransmitRun(std::span<const Transmitter::Sent> run, const LineSettings& settings) override;
  void OnOutputLines(const OutputLines& lines, Time100ns when) override;
  void OnBreak(bool on, Time100ns when) override;

 private:
  Chip* chip_ = nullptr;  // set and cleared by the chip while the line is quiet
};

// How a peer's transmitter obeys the chip's flow control.
enum class PeerFlow { kNone, kRtsCts, kXonXoff };

class ScriptedPeer : public FarEnd {
 public:
  struct Arrival {
    LineByte byte;  // as the peer's UART saw it (errors when the settings disagree)
    Time100ns when = 0;
  };
  struct LineEvent {
    OutputLines lines;
    bool break_on = false;
    Time100ns when = 0;
  };

  explicit ScriptedPeer(LineSettings settings = {});
  ~ScriptedPeer() override;

  // The peer's own UART settings (for both directions).
  void SetSettings(const LineSettings& settings);
  LineSettings settings() const;
  void SetUnpaced(bool unpaced);
  // Use whatever settings the chip's UART has (no mismatch errors in either direction).
  void FollowChipSettings(bool follow);
  // Keep arrivals and line events (on by default); a hook sees every arrival either way.
  void SetRecording(bool record);
  void SetReceiveHook(std::function<void(const Arrival&)> hook);
  void SetFlowControl(PeerFlow flow, uint8_t xon = 0x11, uint8_t xoff = 0x13);

  // Queues bytes on the peer's transmitter; they reach the chip at the times the peer's line
  // settings give them.
  void Send(const std::vector<uint8_t>& bytes);
  // One character with chosen line errors.
  void SendByte(uint8_t value, bool framing_error = false, bool parity_error = false, bool overrun = false);
  // Characters that reach the host as they stand, even when wider than the word length (bits
  // above it included), as from a UART that leaves stray high bits.
  void SendUnmasked(const std::vector<uint8_t>& bytes);
  // A break of `length` (at least one character time) after what is queued.
  void SendBreak(Time100ns length);
  size_t PendingToSend() const;

  // The peer's output lines, the chip's inputs.
  void SetLines(const InputLines& lines);
  InputLines lines() const;

  // What arrived from the chip, in order.
  std::vector<Arrival> Arrivals() const;
  std::vector<uint8_t> Received() const;  // values only
  void ClearReceived();
  // The chip's DTR/RTS and break, each change with its time.
  std::vector<LineEvent> LineEvents() const;
  OutputLines ChipOutputs() const;
  bool ChipBreak() const;

  void OnAttach(Chip& chip) override;
  void OnDetach() override;
  void OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns end) override;
  void OnOutputLines(const OutputLines& lines, Time100ns when) override;
  void OnBreak(bool on, Time100ns when) override;

 private:
  void Pump();  // called without mutex_
  void UpdateHoldLocked();

  mutable std::mutex mutex_;
  Chip* chip_ = nullptr;
  platform::Executor* executor_ = nullptr;
  LineSettings settings_;
  Transmitter tx_;
  std::optional<platform::Executor::TimerId> timer_;
  std::optional<Time100ns> timer_at_;
  bool follow_chip_ = false;
  bool recording_ = true;
  std::function<void(const Arrival&)> hook_;
  PeerFlow flow_ = PeerFlow::kNone;
  uint8_t xon_ = 0x11;
  uint8_t xoff_ = 0x13;
  bool xoff_received_ = false;
  InputLines lines_{true, true, true, false};
  OutputLines chip_outputs_;
  bool chip_break_ = false;
  std::vector<Arrival> arrivals_;
  std::vector<LineEvent> line_events_;
  uint64_t timer_seq_ = 0;
  bool pumping_ = false;  // one pump at a time, so characters reach the chip in order
  bool repump_ = false;
  Lifetime lifetime_;
};

// Bridges the chip's line to a file descriptor: bytes the chip transmits are written to `write_fd`,
// bytes read from `read_fd` are sent to the chip on the chip's own line settings (paced unless
// unpaced).  The modem inputs are fixed (CTS, DSR, DCD asserted unless set otherwise).  Meant for
// the real-time executor; a reader thread runs between Start() and Stop() (or destruction).  The
// descriptors stay the caller's.
class StreamPeer : public FarEnd {
 public:
  StreamPeer(int read_fd, int write_fd, bool unpaced = true);
  ~StreamPeer() override;

  void SetLines(const InputLines& lines) { peer_.SetLines(lines); }
  void Start();
  void Stop();
  uint64_t BytesToChip() const;
  uint64_t BytesFromChip() const;
  // The peer that carries the stream (its flow control, lines and settings can be changed).
  ScriptedPeer& peer() { return peer_; }

  void OnAttach(Chip& chip) override;
  void OnDetach() override;
  void OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns end) override {
    peer_.OnTransmit(byte, settings, end);
  }
  void OnOutputLines(const OutputLines& lines, Time100ns when) override { peer_.OnOutputLines(lines, when); }
  void OnBreak(bool on, Time100ns when) override { peer_.OnBreak(on, when); }

 private:
  void ReaderLoop();

  int read_fd_;
  int write_fd_;
  int wake_pipe_[2] = {-1, -1};
  ScriptedPeer peer_;
  std::thread reader_;
  mutable std::mutex mutex_;
  Chip* chip_ = nullptr;
  uint64_t to_chip_ = 0;
  uint64_t from_chip_ = 0;
};

}  // namespace chipsim
