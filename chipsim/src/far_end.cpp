/*
 * Provides two partners for the chip's serial line: one loops output straight back, the other
 * sends, receives and records on its own settings. In the second, sending calls queue characters
 * in tx_ and Pump delivers them when their time on the line is over, using a timer on the chip's
 * executor. Characters from the chip arrive through OnTransmit, which can also stop or release the
 * sender. One mutex guards that state and is released before characters or line states go to the
 * chip, because the chip may call back.
 */
#include "chipsim/far_end.h"

#include "chipsim/chip.h"

namespace chipsim {

// ---------------------------------------------------------------------------------------------
// LoopbackPlug

LoopbackPlug::~LoopbackPlug() {
  if (chip_ != nullptr) chip_->Detach(*this);
}

void LoopbackPlug::OnAttach(Chip& chip) {
  chip_ = &chip;
}

void LoopbackPlug::OnDetach() {
  chip_ = nullptr;
}

void LoopbackPlug::OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns) {
  if (chip_ != nullptr) chip_->LineReceive(byte, settings);
}

void LoopbackPlug::OnTransmitRun(std::span<const Transmitter::Sent> run, const LineSettings& settings) {
  if (chip_ != nullptr) chip_->LineReceiveRun(run, settings);
}

void LoopbackPlug::OnOutputLines(const OutputLines& lines, Time100ns) {
  // RTS drives the first input and DTR the next two, like a plug with its pins bridged; the last
  // input stays off.
  if (chip_ != nullptr) chip_->SetInputLines(InputLines{lines.rts, lines.dtr, lines.dtr, false});
}

void LoopbackPlug::OnBreak(bool on, Time100ns) {
  // The receiver sees the break when the line comes back to mark.
  if (chip_ != nullptr && !on) {
    LineByte brk;
    brk.is_break = true;
    chip_->LineReceive(brk, chip_->line_settings());
  }
}

// ---------------------------------------------------------------------------------------------
// ScriptedPeer

ScriptedPeer::ScriptedPeer(LineSettings settings) : settings_(settings) {
  tx_.SetSettings(settings);
}

ScriptedPeer::~ScriptedPeer() {
  Chip* chip = nullptr;
  {
    std::lock_guard lock(mutex_);
    lifetime_.End();  // a pending timer item finds the peer gone
    // OnDetach takes the same mutex, so Detach is called after the lock is gone.
    chip = chip_;
  }
  if (chip != nullptr) chip->Detach(*this);
}

void ScriptedPeer::SetSettings(const LineSettings& settings) {
  std::lock_guard lock(mutex_);
  settings_ = settings;
  // An explicit choice ends following; otherwise the next Pump would overwrite it with the chip's
  // settings.
  follow_chip_ = false;
  tx_.SetSettings(settings);
}

LineSettings ScriptedPeer::settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

void ScriptedPeer::SetUnpaced(bool unpaced) {
  std::lock_guard lock(mutex_);
  tx_.SetUnpaced(unpaced);
}

void ScriptedPeer::FollowChipSettings(bool follow) {
  std::lock_guard lock(mutex_);
  follow_chip_ = follow;
}

void ScriptedPeer::SetRecording(bool record) {
  std::lock_guard lock(mutex_);
  recording_ = record;
}

void ScriptedPeer::SetReceiveHook(std::function<void(const Arrival&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

void ScriptedPeer::SetFlowControl(PeerFlow flow, uint8_t xon, uint8_t xoff) {
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    flow_ = flow;
    xon_ = xon;
    xoff_ = xoff;
    xoff_received_ = false;
    // Only a change from held to free calls for a Pump; without it the queued characters would
    // wait for some other event.
    const bool was = tx_.held();
    UpdateHoldLocked();
    released = was && !tx_.held();
  }
  if (released) Pump();
}

void ScriptedPeer::Send(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard lock(mutex_);
    for (uint8_t b : bytes) tx_.Push(LineByte{b});
  }
  Pump();
}

void ScriptedPeer::SendByte(uint8_t value, bool framing_error, bool parity_error, bool overrun) {
  {
    std::lock_guard lock(mutex_);
    LineByte byte{value};
    byte.framing_error = framing_error;
    byte.parity_error = parity_error;
    byte.overrun = overrun;
    tx_.Push(byte);
  }
  Pump();
}

void ScriptedPeer::SendUnmasked(const std::vector<uint8_t>& bytes) {
  {
    std::lock_guard lock(mutex_);
    for (uint8_t b : bytes) {
      LineByte byte{b};
      // Makes ReceiveAs leave the value as it is instead of cutting it to the word length.
      byte.unmasked = true;
      tx_.Push(byte);
    }
  }
  Pump();
}

void ScriptedPeer::SendBreak(Time100ns length) {
  {
    std::lock_guard lock(mutex_);
    LineByte byte;
    byte.is_break = true;
    byte.break_length = length;
    tx_.Push(byte);
  }
  Pump();
}

size_t ScriptedPeer::PendingToSend() const {
  std::lock_guard lock(mutex_);
  // The character on the line counts as well: three queued and one shifting give 4.
  return tx_.Queued() + (tx_.Shifting() ? 1 : 0);
}

void ScriptedPeer::SetLines(const InputLines& lines) {
  Chip* chip = nullptr;
  {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    chip = chip_;
  }
  if (chip != nullptr) chip->SetInputLines(lines);
}

InputLines ScriptedPeer::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

std::vector<ScriptedPeer::Arrival> ScriptedPeer::Arrivals() const {
  std::lock_guard lock(mutex_);
  return arrivals_;
}

std::vector<uint8_t> ScriptedPeer::Received() const {
  std::lock_guard lock(mutex_);
  std::vector<uint8_t> out;
  for (const Arrival& a : arrivals_) {
    if (!a.byte.is_break) out.push_back(a.byte.value);
  }
  return out;
}

void ScriptedPeer::ClearReceived() {
  std::lock_guard lock(mutex_);
  arrivals_.clear();
  line_events_.clear();
}

std::vector<ScriptedPeer::LineEvent> ScriptedPeer::LineEvents() const {
  std::lock_guard lock(mutex_);
  return line_events_;
}

OutputLines ScriptedPeer::ChipOutputs() const {
  std::lock_guard lock(mutex_);
  return chip_outputs_;
}

bool ScriptedPeer::ChipBreak() const {
  std::lock_guard lock(mutex_);
  return chip_break_;
}

void ScriptedPeer::OnAttach(Chip& chip) {
  InputLines lines;
  {
    std::lock_guard lock(mutex_);
    chip_ = &chip;
    executor_ = &chip.executor();
    lines = lines_;
  }
  chip.SetInputLines(lines);
  // Characters queued before the attachment have stayed in tx_, as Pump delivers nothing without a
  // chip.
  Pump();
}

void ScriptedPeer::OnDetach() {
  std::lock_guard lock(mutex_);
  if (timer_ && executor_ != nullptr) executor_->CancelScheduled(*timer_);
  timer_.reset();
  timer_at_.reset();
  chip_ = nullptr;
}

void ScriptedPeer::OnTransmit(const LineByte& byte, const LineSettings& settings, Time100ns end) {
  std::function<void(const Arrival&)> hook;
  Arrival arrival;
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    // When following, the sender's settings are used on both sides, so no mismatch errors arise.
    const LineSettings mine = follow_chip_ ? settings : settings_;
    arrival.byte = ReceiveAs(byte, settings, mine);
    arrival.when = end;
    // A flow character changes the hold and is still passed to the hook and, when recording,
    // stored like any other.
    if (flow_ == PeerFlow::kXonXoff && !arrival.byte.is_break) {
      const bool was = tx_.held();
      if (arrival.byte.value == xoff_) {
        xoff_received_ = true;
      } else if (arrival.byte.value == xon_) {
        xoff_received_ = false;
      }
      UpdateHoldLocked();
      released = was && !tx_.held();
    }
    if (recording_) arrivals_.push_back(arrival);
    // Copied so that it runs without the lock and may itself call Send.
    hook = hook_;
  }
  if (hook) hook(arrival);
  if (released) Pump();
}

void ScriptedPeer::OnOutputLines(const OutputLines& lines, Time100ns when) {
  bool released = false;
  {
    std::lock_guard lock(mutex_);
    chip_outputs_ = lines;
    // Stores the break state along with the lines, so an event shows the whole output at that
    // moment.
    if (recording_) line_events_.push_back(LineEvent{lines, chip_break_, when});
    const bool was = tx_.held();
    UpdateHoldLocked();
    released = was && !tx_.held();
  }
  if (released) Pump();
}

void ScriptedPeer::OnBreak(bool on, Time100ns when) {
  std::lock_guard lock(mutex_);
  chip_break_ = on;
  if (recording_) line_events_.push_back(LineEvent{chip_outputs_, on, when});
}

// Works out the hold afresh from the flow mode and the latest inputs; callers hold mutex_ and
// compare tx_.held() before and after.
void ScriptedPeer::UpdateHoldLocked() {
  tx_.SetHeld((flow_ == PeerFlow::kRtsCts && !chip_outputs_.rts) ||
              (flow_ == PeerFlow::kXonXoff && xoff_received_));
}

// Delivers at most one character per round and repeats while there was one or a nested call asked
// for more. Nested calls can occur when LineReceive leads back here through OnTransmit or
// OnOutputLines; they only set repump_.
void ScriptedPeer::Pump() {
  std::unique_lock lock(mutex_);
  if (pumping_) {
    repump_ = true;  // the pump further up delivers in order
    return;
  }
  pumping_ = true;
  do {
    repump_ = false;
    if (chip_ == nullptr || executor_ == nullptr) break;
    Chip* chip = chip_;
    if (follow_chip_) {
      lock.unlock();
      const LineSettings chip_settings = chip->line_settings();
      lock.lock();
      tx_.SetSettings(chip_settings);
    }
    std::vector<Transmitter::Sent> sent;
    // One character at a time, so that flow control from the chip stops the next one.
    const std::optional<Time100ns> next = tx_.Advance(executor_->Now(), sent, 1);
    const LineSettings settings = tx_.settings();
    // A timer already set for this moment is kept; a different time replaces it, and no time
    // leaves none.
    if (next != timer_at_ || !timer_) {
      if (timer_) executor_->CancelScheduled(*timer_);
      timer_.reset();
      timer_at_.reset();
      if (next) {
        const uint64_t seq = ++timer_seq_;
        timer_at_ = next;
        timer_ = executor_->ScheduleAt(*next, lifetime_.Guard([this, seq] {
          {
            std::lock_guard inner(mutex_);
            // A replaced item may still run late: if item 4 runs after 5 was set, it must not
            // erase the fields of 5.
            if (seq == timer_seq_) {
              timer_.reset();
              timer_at_.reset();
            }
          }
          Pump();
        }),
                                       "chipsim peer uart");
      }
    }
    lock.unlock();
    for (const Transmitter::Sent& s : sent) chip->LineReceive(s.byte, settings);
    lock.lock();
    // The delivery may have changed the hold or left another character overdue, so look again.
    if (!sent.empty()) repump_ = true;
  } while (repump_);
  pumping_ = false;
}

}  // namespace chipsim
