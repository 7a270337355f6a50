// The chip as a USB device: construction, the UsbBackend operations, ordered completions, the
// cable to the far end, and observations.  Control requests, the UART and fault injection have
// files of their own.
#include <algorithm>
#include <cstring>

#include "chip_internal.h"

namespace chipsim {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;
using namespace detail;

// Carries each USB transfer from submission to its ending: it gets an id and a Pending record in
// pending_, arrives at once or waits in held_ while the bus is suspended, may be changed by a
// fault, and ends in CompleteLocked. State is guarded by mutex_, and methods ending in Locked
// expect it to be held. Completion callbacks and far-end calls are queued under the lock and made
// without it, through posted_ and RunPosted or through outbox_ and DrainOutbox. Public methods
// that may queue far-end calls therefore lock in an inner block and drain after it.
Chip::Chip(platform::Executor& executor, ChipConfig config)
    : executor_(executor),
      config_(std::move(config)),
      eeprom_(config_.eeprom_size, config_.eeprom_busy_polls),
      rx_fifo_(config_.rx_fifo_size,
               config_.rx_high_water != 0 ? config_.rx_high_water : config_.rx_fifo_size * 3 / 4,
               config_.rx_low_water != 0 ? config_.rx_low_water : config_.rx_fifo_size / 4) {
  wire_log_.SetEnabled(config_.wire_log);
  wire_log_.SetLimit(config_.wire_log_limit);
  std::vector<uint8_t>& image = eeprom_.bytes();
  // The smaller of the two sizes is copied: a longer image is cut off at the EEPROM's size, and a
  // shorter one leaves the remaining bytes as they were.
  std::copy_n(config_.eeprom_image.begin(), std::min(config_.eeprom_image.size(), image.size()),
              image.begin());
  // This comes after the image copy so that the configured vendor id replaces whatever the image
  // holds at these places.
  for (uint16_t at : config_.eeprom_vendor_id_at) eeprom_.Put16(at, config_.vendor_id);
  tx_.SetUnpaced(config_.unpaced);
  PowerUpLocked();
  outbox_.clear();  // nobody is plugged in yet
}

// Shared by the constructor and Suspend. It leaves break_, the timers, the USB configuration and
// the remote-wakeup flag alone, so Suspend has to deal with the break and the timers itself.
void Chip::PowerUpLocked() {
  // With the default first byte 0x01, bits 5 to 7 are clear, so ApplyDcrLocked starts with no flow
  // control. The second byte 0x00 makes pins 0 and 1 inputs.
  dcr_ = config_.initial_dcr.value_or(config_.generation >= 2 ? std::array<uint8_t, 3>{0x01, 0x00, 0x44}
                                                              : std::array<uint8_t, 3>{0x01, 0x00, 0x24});
  xonxoff_chars_ = 0x1311;
  input_signal_config_ = 0;
  input_signal_data_ = 0;
  gp23_config_ = 0;
  gp23_data_ = 0;
  cb1_ = 0;
  cb2_ = 0;
  flow_threshold_ = 0;
  comm_feature_ = 0;
  eeprom_.PowerUp();
  // 9600 bits per second, 8 data bits, no parity, 1 stop bit.
  line_coding_ = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
  settings_ = LineSettings{};
  tx_.SetSettings(settings_);
  host_dtr_ = false;
  host_rts_ = false;
  xoff_received_ = false;
  rx_fifo_.Reset();
  one_shot_ = 0;
  last_reported_ = 0;
  notify_pending_ = config_.initial_notification;
  // Comes last because it derives the flow modes, the transmitter hold and the output lines from
  // the registers and flags set above.
  ApplyDcrLocked();
}

Chip::~Chip() {
  FarEnd* far_end = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Timed items of the chip that are still scheduled find it gone and do nothing; the executor
    // is not touched here, so it may already be gone itself.
    lifetime_.End();
    // The pointer is taken under the lock, but OnDetach is called after the lock is released.
    far_end = far_end_;
    far_end_ = nullptr;
    outbox_.clear();
  }
  if (far_end != nullptr) far_end->OnDetach();
}

// ---------------------------------------------------------------------------------------------
// UsbBackend

TransferId Chip::SubmitControl(const SetupPacket& setup, std::span<uint8_t> data, Completion done) {
  TransferId id = 0;
  {
    std::lock_guard lock(mutex_);
    // An id of 0 means the transfer was refused; done is then dropped without being called.
    if (!connected_) return 0;
    id = next_id_++;
    auto p = std::make_unique<Pending>();
    p->kind = WireEntry::Kind::kControl;
    p->in_data = setup.DeviceToHost();
    p->data = data;
    p->done = std::move(done);
    WireEntry entry;
    entry.kind = WireEntry::Kind::kControl;
    entry.id = id;
    entry.submitted = executor_.Now();
    entry.setup = setup;
    entry.requested_length = data.size();
    // Host-to-device bytes are logged at submission. Device-to-host bytes do not exist yet and are
    // handed to the log by CompleteLocked.
    if (!setup.DeviceToHost()) entry.data.assign(data.begin(), data.end());
    p->log_sequence = wire_log_.Record(std::move(entry));
    p->setup = setup;
    // The record must be in the map before the request arrives, because ControlArrivesLocked looks
    // it up with at(), which throws for an unknown id.
    pending_[id] = std::move(p);
    if (suspended_) {
      held_.push_back(id);  // it arrives when the bus resumes
    } else {
      ControlArrivesLocked(id);
    }
  }
  DrainOutbox();
  return id;
}

// Runs the request at once, even under a delay fault: only the completion is put off, so later
// requests already see its effects. The Pending reference must not be used after CompleteLocked or
// DisconnectLocked, since both can erase the record.
void Chip::ControlArrivesLocked(TransferId id) {
  Pending& pending = *pending_.at(id);
  const SetupPacket setup = pending.setup;
  const std::span<uint8_t> data = pending.data;
  const std::optional<Fault> fault = MatchFaultLocked(true, &setup, 0, data.size(), setup.DeviceToHost());
  if (fault && fault->action == Fault::Action::kDisconnect) {
    // This request is already in pending_, so it ends with kDeviceGone like the others, and the
    // submitter still gets its id.
    DisconnectLocked();
  } else if (fault && (fault->action == Fault::Action::kStall || fault->action == Fault::Action::kError)) {
    CompleteLocked(
        id, fault->action == Fault::Action::kStall ? TransferStatus::kStall : TransferStatus::kError, 0);
  } else {
    if (fault && fault->action == Fault::Action::kDelay) pending.delay = fault->delay;
    PumpTxLocked();  // the line catches up before the request changes it
    ControlAnswer answer = ProcessControlLocked(setup, data);
    size_t length = 0;
    if (answer.status == TransferStatus::kSuccess) {
      if (setup.DeviceToHost()) {
        // The answer is clipped to the host's buffer, then to the fault's length. An 18-byte
        // answer to a 9-byte request gives 9 bytes, and a short-read fault of 4 makes that 4.
        length = std::min(answer.in.size(), data.size());
        if (fault && fault->action == Fault::Action::kShortRead)
          length = std::min(length, fault->short_length);
        if (length != 0) std::memcpy(data.data(), answer.in.data(), length);
      } else {
        // An accepted host-to-device request reports its whole data stage as transferred. A
        // stalled one keeps length 0.
        length = data.size();
      }
    }
    CompleteLocked(id, answer.status, length);
  }
}

TransferId Chip::SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data, Completion done) {
  TransferId id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return 0;
    id = next_id_++;
    const DescriptorVariant variant = config_.descriptor_variant;
    const bool bulk = variant != DescriptorVariant::kNoBulkEndpoints;
    bool exists = true;
    WireEntry::Kind kind = WireEntry::Kind::kBulkOut;
    if (endpoint_address == kInterruptInEndpoint && variant != DescriptorVariant::kNoInterruptEndpoint) {
      kind = WireEntry::Kind::kInterruptIn;
    } else if (bulk && endpoint_address == kBulkOutEndpoint) {
      kind = WireEntry::Kind::kBulkOut;
    } else if (bulk && (endpoint_address == kBulkInEndpoint || (endpoint_address == kSecondBulkInEndpoint &&
                                                                variant == DescriptorVariant::kTwoBulkIn))) {
      kind = WireEntry::Kind::kBulkIn;
    } else {
      exists = false;
      // An unknown endpoint still gets an id and a log entry, with the direction taken from
      // address bit 7. TransferArrivesLocked then stalls it, so the caller learns of it through
      // the completion and not through a 0 id.
      kind = (endpoint_address & 0x80) != 0 ? WireEntry::Kind::kBulkIn : WireEntry::Kind::kBulkOut;
    }
    auto p = std::make_unique<Pending>();
    p->kind = kind;
    p->in_data = IsIn(kind);
    p->data = data;
    p->done = std::move(done);
    WireEntry entry;
    entry.kind = kind;
    entry.id = id;
    entry.submitted = executor_.Now();
    entry.endpoint = endpoint_address;
    entry.requested_length = data.size();
    if (!IsIn(kind)) entry.data.assign(data.begin(), data.end());
    p->log_sequence = wire_log_.Record(std::move(entry));
    p->endpoint = endpoint_address;
    p->endpoint_exists = exists;
    pending_[id] = std::move(p);
    if (suspended_) {
      held_.push_back(id);  // it arrives when the bus resumes
    } else {
      TransferArrivesLocked(id);
    }
  }
  DrainOutbox();
  return id;
}

// Applies any fault, then puts the transfer in the queue for its kind and starts the service for
// that queue. The fault matcher is asked even for a missing endpoint, but the stall wins over
// whatever it returns.
void Chip::TransferArrivesLocked(TransferId id) {
  Pending& pending = *pending_.at(id);
  const WireEntry::Kind kind = pending.kind;
  const std::optional<Fault> fault =
      MatchFaultLocked(false, nullptr, pending.endpoint, pending.data.size(), IsIn(kind));
  if (!pending.endpoint_exists) {
    CompleteLocked(id, TransferStatus::kStall, 0);
  } else if (fault && fault->action == Fault::Action::kDisconnect) {
    DisconnectLocked();
  } else if (fault && (fault->action == Fault::Action::kStall || fault->action == Fault::Action::kError)) {
    CompleteLocked(
        id, fault->action == Fault::Action::kStall ? TransferStatus::kStall : TransferStatus::kError, 0);
  } else {
    if (fault && fault->action == Fault::Action::kDelay) pending.delay = fault->delay;
    // The limit is only stored here, because a bulk-in transfer may have to wait for received
    // bytes before its length is known.
    if (fault && fault->action == Fault::Action::kShortRead) pending.limit = fault->short_length;
    switch (kind) {
      case WireEntry::Kind::kBulkOut:
        bulk_out_queue_.push_back(id);
        ScheduleBulkOutServiceLocked();
        break;
      case WireEntry::Kind::kBulkIn:
        bulk_in_queue_.push_back(id);
        // A read with no room for data ends at once instead of waiting for something to arrive.
        if (pending.data.empty()) {
          CompleteLocked(id, TransferStatus::kSuccess, 0);
        } else {
          ServiceBulkInLocked();
        }
        break;
      case WireEntry::Kind::kInterruptIn:
        interrupt_queue_.push_back(id);
        if (random_profile_ && random_profile_->interrupt &&
            UniformLocked() < random_profile_->spurious_interrupt) {
          std::vector<uint8_t> packet(1 + NextRandomLocked() % 10);
          for (uint8_t& b : packet) b = static_cast<uint8_t>(NextRandomLocked());
          // Queued before ServiceInterruptLocked runs, so the transfer that has just arrived can
          // be the one that carries the random packet.
          interrupt_packets_.push_back(std::move(packet));
          ++random_injected_;
        }
        ServiceInterruptLocked();
        break;
      case WireEntry::Kind::kControl:
        break;
    }
  }
}

// An id that is unknown or already completed is ignored. Otherwise the callback still runs, later
// and with kCancelled; a cancelled bulk-out reports the bytes the transmit FIFO had already taken,
// for example 64 of 100.
void Chip::Cancel(TransferId id) {
  {
    std::lock_guard lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    Pending& p = *it->second;
    if (p.delayed_timer) {
      // The answer is on its way; it is cancelled only if it has not started to run.
      if (!executor_.CancelScheduled(*p.delayed_timer)) return;
      p.delayed_timer.reset();
      CompleteLocked(id, TransferStatus::kCancelled, p.kind == WireEntry::Kind::kBulkOut ? p.accepted : 0,
                     false);
    } else {
      // Read before CompleteLocked, which erases the record that p refers to.
      const bool was_bulk_out = p.kind == WireEntry::Kind::kBulkOut;
      CompleteLocked(id, TransferStatus::kCancelled, was_bulk_out ? p.accepted : 0, false);
      if (was_bulk_out) PumpTxLocked();  // the next transfer may now fill the FIFO
    }
  }
  DrainOutbox();
}

bool Chip::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void Chip::SetDisconnectHandler(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  disconnect_handler_ = std::move(handler);
}

void Chip::Disconnect() {
  {
    std::lock_guard lock(mutex_);
    DisconnectLocked();
  }
  DrainOutbox();
}

void Chip::Suspend() {
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || suspended_) return;
    PumpTxLocked();  // the line up to now
    // From here on new submissions go to held_ until Resume.
    suspended_ = true;
    // A timer left running would act on the transmitter state that is about to be reset.
    if (tx_timer_) executor_.CancelScheduled(*tx_timer_);
    tx_timer_.reset();
    tx_timer_at_.reset();
    if (break_timer_) executor_.CancelScheduled(*break_timer_);
    break_timer_.reset();
    // The chip loses its state: what the FIFOs held is gone, the registers, the line coding and
    // the modem outputs are back at their power-up values (the far end sees DTR and RTS drop).
    counters_.suspend_lost += tx_.Reset() + rx_fifo_.size();
    PowerUpLocked();
    // PowerUpLocked does not touch the break, and its end timer was cancelled above, so the break
    // has to be ended here.
    SetBreakLocked(false);
    UpdateOutputsLocked();
  }
  DrainOutbox();
}

void Chip::Resume() {
  {
    std::lock_guard lock(mutex_);
    if (!connected_ || !suspended_) return;
    suspended_ = false;
    // Requests that came while the bus was suspended arrive now, in order.
    while (connected_ && !held_.empty()) {
      // The loop tests connected_ again each time because a disconnect fault on one request ends
      // the connection. CompleteLocked removes cancelled ids from held_, so at() finds a record
      // for each id taken here.
      const TransferId id = held_.front();
      held_.pop_front();
      if (pending_.at(id)->kind == WireEntry::Kind::kControl) {
        ControlArrivesLocked(id);
      } else {
        TransferArrivesLocked(id);
      }
    }
    PumpTxLocked();
    ServiceBulkInLocked();
    ServiceInterruptLocked();
  }
  DrainOutbox();
}

bool Chip::Suspended() const {
  std::lock_guard lock(mutex_);
  return suspended_;
}

// Ends all pending transfers with kDeviceGone and then announces the loss. A second call does
// nothing, so the handler is not posted twice.
void Chip::DisconnectLocked() {
  if (!connected_) return;
  connected_ = false;
  std::vector<TransferId> ids;
  for (auto& [id, p] : pending_) {
    if (p->delayed_timer) {
      executor_.CancelScheduled(*p->delayed_timer);
      p->delayed_timer.reset();
    }
    // The ids are collected first because CompleteLocked erases from pending_, which would
    // invalidate the iterator of a loop over the map itself.
    ids.push_back(id);
  }
  held_.clear();
  for (TransferId id : ids) CompleteLocked(id, TransferStatus::kDeviceGone, 0, false);
  if (tx_timer_) executor_.CancelScheduled(*tx_timer_);
  tx_timer_.reset();
  tx_timer_at_.reset();
  if (break_timer_) executor_.CancelScheduled(*break_timer_);
  break_timer_.reset();
  // Posted after the completions above, so the handler runs when their callbacks have already been
  // called. A copy is posted, so replacing the handler later does not change this call.
  if (disconnect_handler_) PostLocked(disconnect_handler_);
}

// ---------------------------------------------------------------------------------------------
// Completions

void Chip::CompleteLocked(TransferId id, TransferStatus status, size_t length, bool allow_delay) {
  // A transfer ends once: when its record is gone, any further attempt to complete it stops here.
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  Pending& p = *it->second;
  switch (p.kind) {
    case WireEntry::Kind::kBulkOut:
      EraseId(bulk_out_queue_, id);
      break;
    case WireEntry::Kind::kBulkIn:
      EraseId(bulk_in_queue_, id);
      break;
    case WireEntry::Kind::kInterruptIn:
      EraseId(interrupt_queue_, id);
      break;
    case WireEntry::Kind::kControl:
      break;
  }
  EraseId(held_, id);
  // A delayed transfer has left its queue, so it is not served again, but it stays in pending_
  // where Cancel and DisconnectLocked can still find it.
  if (allow_delay && p.delay > 0 && !p.delayed_timer) {
    p.delayed_status = status;
    p.delayed_length = length;
    // The same ending, later: logged and posted behind the completions before it.
    p.delayed_timer = ScheduleItem(
        executor_.Now() + p.delay,
        [this, id] {
          auto found = pending_.find(id);
          // The timer item may already have started and be waiting for the lock while a disconnect
          // or cancel ends the transfer. A missing record or an empty delayed_timer shows that,
          // and nothing is left to do.
          if (found == pending_.end() || !found->second->delayed_timer) return;
          Pending& q = *found->second;
          q.delayed_timer.reset();
          CompleteLocked(id, q.delayed_status, q.delayed_length, false);
        },
        "chipsim delayed answer");
    return;
  }
  const uint8_t* in_data = nullptr;
  if (status == TransferStatus::kSuccess && p.in_data) in_data = p.data.data();
  wire_log_.Complete(p.log_sequence, executor_.Now(), status, length, in_data);
  // The callback is moved out before erase destroys the record that holds it.
  Completion done = std::move(p.done);
  pending_.erase(it);
  PostLocked([done = std::move(done), status, length] { done(status, length); });
}

// Keeps callbacks in the order they were posted with at most one executor item outstanding. Three
// completions posted before that item runs are all handled by the same RunPosted.
void Chip::PostLocked(std::function<void()> call) {
  posted_.push_back(std::move(call));
  if (posted_scheduled_) return;
  posted_scheduled_ = true;
  executor_.PostDispatch(lifetime_.Guard([this] { RunPosted(); }), "chipsim completion");
}

// The lock is released around each call so that a callback can submit or cancel transfers.
// posted_scheduled_ stays true meanwhile, so calls posted by a callback are picked up by this same
// loop rather than by a second item.
void Chip::RunPosted() {
  std::unique_lock lock(mutex_);
  while (!posted_.empty()) {
    std::function<void()> call = std::move(posted_.front());
    posted_.pop_front();
    lock.unlock();
    call();
    lock.lock();
  }
  posted_scheduled_ = false;
}

// Wraps work for the executor: the guard skips it once the chip's lifetime has ended, the body
// runs under the lock, and far-end calls it queued are delivered after the lock is released.
std::function<void()> Chip::LockedItem(std::function<void()> locked) {
  return lifetime_.Guard([this, locked = std::move(locked)] {
    {
      std::lock_guard lock(mutex_);
      locked();
    }
    DrainOutbox();
  });
}

void Chip::PostItem(std::function<void()> locked, const char* what) {
  executor_.PostDispatch(LockedItem(std::move(locked)), what);
}

platform::Executor::TimerId Chip::ScheduleItem(Time100ns at, std::function<void()> locked, const char* what) {
  return executor_.ScheduleAt(at, LockedItem(std::move(locked)), what);
}

// ---------------------------------------------------------------------------------------------
// The cable

void Chip::SendToFarEndLocked(std::function<void(FarEnd&)> call) {
  // With nobody on the cable the call is dropped, not kept for a later far end; Attach tells a
  // newcomer the current state instead.
  if (far_end_ != nullptr) outbox_.push_back(std::move(call));
}

// Delivers queued far-end calls one at a time without holding the lock, so the far end can call
// back into the chip. The attached far end is checked again after each call, because that call may
// have detached it.
void Chip::DrainOutbox() {
  std::unique_lock lock(mutex_);
  if (draining_) return;  // the drainer further up (or on another thread) delivers it in order
  draining_ = true;
  while (!outbox_.empty() && far_end_ != nullptr) {
    std::function<void(FarEnd&)> call = std::move(outbox_.front());
    outbox_.pop_front();
    FarEnd* far_end = far_end_;
    lock.unlock();
    call(*far_end);
    lock.lock();
  }
  // A detach during delivery leaves calls meant for the old far end; they must not reach the next
  // one.
  if (far_end_ == nullptr) outbox_.clear();
  draining_ = false;
}

// Until OnAttach returns, far_end_ stays null and events for the far end are dropped. Attaching
// the same far end again skips OnDetach but repeats OnAttach.
void Chip::Attach(FarEnd& far_end) {
  FarEnd* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = far_end_;
    far_end_ = nullptr;
    outbox_.clear();
  }
  if (old != nullptr && old != &far_end) old->OnDetach();
  far_end.OnAttach(*this);
  {
    std::lock_guard lock(mutex_);
    far_end_ = &far_end;
    // The snapshot is taken in the same locked section that sets far_end_, so a later line change
    // is queued behind it and none falls between the two.
    const OutputLines lines = outputs_;
    const bool brk = break_;
    const Time100ns now = executor_.Now();
    outbox_.push_back([lines, now](FarEnd& f) { f.OnOutputLines(lines, now); });
    if (brk) outbox_.push_back([now](FarEnd& f) { f.OnBreak(true, now); });
  }
  DrainOutbox();
}

// Treats pulling the cable as a change of the input lines: they return to their defaults, the
// transmitter hold is worked out again, and the host is notified if the reported state changed.
void Chip::Detach() {
  FarEnd* old = nullptr;
  {
    std::lock_guard lock(mutex_);
    old = far_end_;
    far_end_ = nullptr;
    outbox_.clear();
    PumpTxLocked();
    inputs_ = InputLines{};
    UpdateTxHoldLocked();
    NotifyIfChangedLocked();
    outbox_.clear();
  }
  if (old != nullptr) old->OnDetach();
}

// Does nothing if a different far end is on the cable, so one that was already replaced does not
// unplug its successor.
void Chip::Detach(FarEnd& far_end) {
  {
    std::lock_guard lock(mutex_);
    if (far_end_ != &far_end) return;
  }
  Detach();
}

// ---------------------------------------------------------------------------------------------
// Observations

LineSettings Chip::line_settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

OutputLines Chip::output_lines() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

bool Chip::break_on() const {
  std::lock_guard lock(mutex_);
  return break_;
}

uint8_t Chip::Dcr(int n) const {
  std::lock_guard lock(mutex_);
  // This is the value as written, unlike RegisterValue(1), which shows pin levels in its top bits.
  // An index outside 0 to 2 makes at() throw.
  return dcr_.at(static_cast<size_t>(n));
}

// Shows more than a control read does: write-only registers are included and cb1_ and cb2_ come
// back with all 16 bits. An empty result means this generation does not have the register.
std::optional<uint16_t> Chip::RegisterValue(int reg) const {
  std::lock_guard lock(mutex_);
  if (reg == 1) return Dcr1ReadBackLocked();
  if (reg >= 0 && reg <= 2) return dcr_[static_cast<size_t>(reg)];
  if (!RegisterPresent(reg)) return std::nullopt;
  switch (reg) {
    case kRegEepromData:
      return eeprom_.data();
    case kRegEepromControl:
      return eeprom_.busy() ? 1 : 0;
    case kRegXonXoffChars:
      return xonxoff_chars_;
    case kRegInputSignalConfig:
      return input_signal_config_;
    case kRegInputSignalData:
      return input_signal_data_;
    case kRegFlowThreshold:
      return flow_threshold_;
    case kRegGp23Config:
      return gp23_config_;
    case kRegGp23Data:
      return Gp23DataReadBackLocked();
    case kRegCb1:
      return cb1_;
    case kRegCb2:
      return cb2_;
    default:
      return 0;  // the resets hold nothing
  }
}

GpioPin Chip::Gpio(int pin) const {
  std::lock_guard lock(mutex_);
  return GpioLocked(pin);
}

void Chip::SetGpioInput(int pin, bool high) {
  if (pin < 0 || pin >= kGpioPins) return;
  std::lock_guard lock(mutex_);
  // The level is stored even while the pin is an output; GpioLocked uses it once the pin is an
  // input.
  gpio_inputs_[static_cast<size_t>(pin)] = high;
}

std::vector<uint8_t> Chip::Eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_.bytes();
}

std::array<uint8_t, 7> Chip::LineCoding() const {
  std::lock_guard lock(mutex_);
  return line_coding_;
}

uint16_t Chip::CommFeature() const {
  std::lock_guard lock(mutex_);
  return comm_feature_;
}

bool Chip::RemoteWakeupEnabled() const {
  std::lock_guard lock(mutex_);
  return remote_wakeup_;
}

uint8_t Chip::Configuration() const {
  std::lock_guard lock(mutex_);
  return configuration_;
}

uint16_t Chip::StateWord() const {
  std::lock_guard lock(mutex_);
  // Reading the word here does not clear the one-shot bits, so watching the chip does not swallow
  // an event.
  return SteadyStateLocked() | one_shot_;
}

size_t Chip::TxFifoLevel() const {
  std::lock_guard lock(mutex_);
  return tx_.Queued();
}

size_t Chip::RxFifoLevel() const {
  std::lock_guard lock(mutex_);
  return rx_fifo_.size();
}

bool Chip::TransmitterHeld() const {
  std::lock_guard lock(mutex_);
  return tx_.held();
}

int Chip::ResetCount(bool upstream) const {
  std::lock_guard lock(mutex_);
  return upstream ? resets_upstream_ : resets_downstream_;
}

Chip::Counters Chip::counters() const {
  std::lock_guard lock(mutex_);
  Counters counters = counters_;
  // The EEPROM keeps this count itself, so it is filled into the copy at the time of the call.
  counters.eeprom_ignored = eeprom_.ignored();
  return counters;
}

}  // namespace chipsim
