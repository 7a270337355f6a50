// The UART: transmitter and receiver on the executor's clock, the chip's flow control, the modem
// lines, break, and the status notifications on the interrupt pipe.
#include <cstring>

#include "chip_internal.h"

namespace chipsim {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;
using namespace detail;

// Alternates between filling the FIFO from bulk-out transfers and letting the transmitter run up
// to now, until neither moves anything; then a timer is set for the next character's end. Filling
// must be repeated because departing characters make room.
void Chip::PumpTxLocked() {
  if (!connected_ || suspended_) return;  // a suspended chip moves no data
  const Time100ns now = executor_.Now();
  for (;;) {
    bool progress = false;
    while (!bulk_out_queue_.empty()) {
      const TransferId id = bulk_out_queue_.front();
      Pending& p = *pending_.at(id);
      // The comparison keeps the unsigned difference from wrapping when more is queued than the
      // FIFO holds; a size of 128 with 100 queued leaves 28.
      const size_t room = config_.tx_fifo_size > tx_.Queued() ? config_.tx_fifo_size - tx_.Queued() : 0;
      const size_t n = std::min(room, p.data.size() - p.accepted);
      for (size_t i = 0; i < n; ++i) tx_.Push(LineByte{p.data[p.accepted + i]});
      p.accepted += n;
      if (n != 0) progress = true;
      if (p.accepted < p.data.size()) break;
      // Done once the last byte is in the FIFO, before it has left the line; the loop relies on
      // the transfer leaving the queue here.
      CompleteLocked(id, TransferStatus::kSuccess, p.accepted);
    }
    std::vector<Transmitter::Sent> sent;
    const std::optional<Time100ns> next = tx_.Advance(now, sent);
    const bool none_sent = sent.empty();
    if (!none_sent) {
      counters_.tx_bytes += sent.size();
      SendToFarEndLocked([sent = std::move(sent), settings = tx_.settings()](FarEnd& far_end) {
        far_end.OnTransmitRun(sent, settings);
      });
    }
    if (none_sent && !progress) {
      ScheduleTxLocked(next);
      return;
    }
  }
}

void Chip::ScheduleTxLocked(std::optional<Time100ns> at) {
  if (at == tx_timer_at_ && tx_timer_) return;
  if (tx_timer_) executor_.CancelScheduled(*tx_timer_);
  tx_timer_.reset();
  tx_timer_at_.reset();
  if (!at) return;
  const uint64_t seq = ++tx_timer_seq_;
  tx_timer_at_ = at;
  tx_timer_ = ScheduleItem(
      *at,
      [this, seq] {
        // An item that has been replaced still pumps but must leave the newer timer's fields
        // alone.
        if (seq == tx_timer_seq_) {
          tx_timer_.reset();
          tx_timer_at_.reset();
        }
        PumpTxLocked();
      },
      "chipsim uart");
}

void Chip::UpdateTxHoldLocked() {
  const bool held = break_ || (cts_flow_ && !inputs_.cts) || (xonxoff_flow_ && xoff_received_);
  if (held == tx_.held()) return;
  // First brings the line up to now under the old hold, then applies the new one, so a change does
  // not act on characters that ended before it.
  PumpTxLocked();
  tx_.SetHeld(held);
  PumpTxLocked();
}

void Chip::UpdateOutputsLocked() {
  // The far end sees RTS only while the host asks for it and the receive FIFO is not throttled.
  const OutputLines lines{host_dtr_, host_rts_ && !rx_fifo_.rts_throttled()};
  if (lines == outputs_) return;
  outputs_ = lines;
  SendToFarEndLocked(
      [lines, when = executor_.Now()](FarEnd& far_end) { far_end.OnOutputLines(lines, when); });
}

void Chip::UpdateRxFlowLocked() {
  SendFlowCharLocked(rx_fifo_.UpdateFlow());
  UpdateOutputsLocked();
}

void Chip::SendFlowCharLocked(ReceiveFifo::FlowChar c) {
  if (c == ReceiveFifo::FlowChar::kNone) return;
  // XON is the low byte and XOFF the high one: 0x1311 holds XON 0x11 and XOFF 0x13.
  const uint8_t value = c == ReceiveFifo::FlowChar::kXon ? static_cast<uint8_t>(xonxoff_chars_ & 0xFF)
                                                         : static_cast<uint8_t>(xonxoff_chars_ >> 8);
  tx_.PushPriority(LineByte{value});
  PumpTxLocked();
}

void Chip::SetBreakLocked(bool on) {
  if (on == break_) return;
  PumpTxLocked();
  // Set before UpdateTxHoldLocked, which reads it, and after the pump, so earlier characters reach
  // the far end before the break.
  break_ = on;
  SendToFarEndLocked([on, when = executor_.Now()](FarEnd& far_end) { far_end.OnBreak(on, when); });
  UpdateTxHoldLocked();
}

void Chip::LineReceive(const LineByte& byte, const LineSettings& sender) {
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || suspended_) return;  // a suspended UART hears nothing
    PumpTxLocked();
    ReceiveLocked(byte, sender);
  }
  DrainOutbox();
}

void Chip::LineReceiveRun(std::span<const Transmitter::Sent> run, const LineSettings& sender) {
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || suspended_) return;
    PumpTxLocked();  // once for the run: its characters arrive together
    for (const Transmitter::Sent& s : run) {
      ReceiveLocked(s.byte, sender);
      if (!connected_ || suspended_) break;
    }
  }
  DrainOutbox();
}

void Chip::ReceiveLocked(const LineByte& byte, const LineSettings& sender) {
  const LineByte got = ReceiveAs(byte, sender, settings_);
  if (got.is_break) {
    one_shot_ |= kStateBreak;
  } else {
    // Errors are noted for the next notification; the damaged character still goes to the FIFO.
    if (got.framing_error) one_shot_ |= kStateFraming;
    if (got.parity_error) one_shot_ |= kStateParity;
    if (got.overrun) one_shot_ |= kStateOverrun;
    if (xonxoff_flow_) {
      // Flow characters are recognised on the word length, whatever the host is handed.
      const uint8_t value = got.value & settings_.DataMask();
      if (value == static_cast<uint8_t>(xonxoff_chars_ >> 8)) {
        xoff_received_ = true;
      } else if (value == static_cast<uint8_t>(xonxoff_chars_ & 0xFF)) {
        xoff_received_ = false;
      }
      // Updating the hold here does not swallow the character: it goes on to the FIFO like data.
      UpdateTxHoldLocked();
    }
    // A full FIFO keeps the old characters and loses the new one.
    if (!rx_fifo_.Push(got.value)) {
      one_shot_ |= kStateOverrun;
      ++counters_.rx_lost;
    } else {
      ++counters_.rx_bytes;
      UpdateRxFlowLocked();
      ScheduleBulkInServiceLocked();
    }
  }
  NotifyIfChangedLocked();
}

void Chip::SetInputLines(const InputLines& lines) {
  {
    std::lock_guard lock(mutex_);
    // Without a connection the lines are just remembered, with no pump and no notification.
    if (!connected_) {
      inputs_ = lines;
      return;
    }
    PumpTxLocked();
    inputs_ = lines;
    UpdateTxHoldLocked();
    NotifyIfChangedLocked();
  }
  DrainOutbox();
}

void Chip::ScheduleBulkOutServiceLocked() {
  if (bulk_out_service_posted_) return;
  bulk_out_service_posted_ = true;
  // Later, on the chip's own item: the device never runs on the stack of the host that submits.
  PostItem(
      [this] {
        // Cleared before the pump, so a request made during it posts a new item.
        bulk_out_service_posted_ = false;
        PumpTxLocked();
      },
      "chipsim bulk-out");
}

void Chip::ScheduleBulkInServiceLocked() {
  if (bulk_in_service_posted_ || bulk_in_queue_.empty()) return;
  bulk_in_service_posted_ = true;
  // Later, so that characters arriving together are answered in one transfer.
  PostItem(
      [this] {
        bulk_in_service_posted_ = false;
        ServiceBulkInLocked();
      },
      "chipsim bulk-in");
}

void Chip::ServiceBulkInLocked() {
  if (suspended_) return;
  while (!bulk_in_queue_.empty() && !rx_fifo_.empty()) {
    const TransferId id = bulk_in_queue_.front();
    Pending& p = *pending_.at(id);
    // Takes what is there, up to the limit and the buffer: 100 characters and limits of 64
    // complete one transfer with 64 and the next with 36.
    const size_t n = rx_fifo_.Pop(p.data.first(std::min(p.limit, p.data.size())));
    CompleteLocked(id, TransferStatus::kSuccess, n);
  }
  // Popping may have brought the level down far enough to raise RTS or send XON.
  UpdateRxFlowLocked();
}

// ---------------------------------------------------------------------------------------------
// Status notifications

uint16_t Chip::SteadyStateLocked() const {
  uint16_t state = 0;
  if (inputs_.dcd) state |= kStateDcd;
  if (inputs_.dsr) state |= kStateDsr;
  if (inputs_.ri) state |= kStateRing;
  if (inputs_.cts) state |= kStateCts;
  return state;
}

void Chip::NotifyIfChangedLocked() {
  // Stays set until a report goes out, so a line that changes and returns in between is still
  // reported.
  if (SteadyStateLocked() != last_reported_ || one_shot_ != 0) notify_pending_ = true;
  ServiceInterruptLocked();
}

void Chip::ServiceInterruptLocked() {
  if (suspended_) return;
  while (!interrupt_queue_.empty()) {
    std::vector<uint8_t> packet;
    // Injected packets go first and leave a pending status for the next transfer.
    if (!interrupt_packets_.empty()) {
      packet = std::move(interrupt_packets_.front());
      interrupt_packets_.pop_front();
    } else if (notify_pending_) {
      const uint16_t steady = SteadyStateLocked();
      const std::array<uint8_t, 10> n = Notification(steady | one_shot_);
      packet.assign(n.begin(), n.end());
      one_shot_ = 0;
      // Holds the steady bits alone; with the one-shot bits in it, the next comparison would see a
      // change that is not there.
      last_reported_ = steady;
      notify_pending_ = false;
    } else {
      return;
    }
    const TransferId id = interrupt_queue_.front();
    Pending& p = *pending_.at(id);
    const size_t n = std::min(packet.size(), p.data.size());
    if (n != 0) std::memcpy(p.data.data(), packet.data(), n);
    ++counters_.notifications;
    CompleteLocked(id, TransferStatus::kSuccess, n);
  }
}

}  // namespace chipsim
