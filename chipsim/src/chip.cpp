#include "chipsim/chip.h"

#include <algorithm>
#include <cstring>

namespace chipsim {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;

struct Chip::Pending {
  WireEntry::Kind kind = WireEntry::Kind::kControl;
  std::span<uint8_t> data;
  Completion done;
  size_t accepted = 0;      // bulk-out: bytes taken into the transmit FIFO
  size_t limit = SIZE_MAX;  // bulk-in: at most this many bytes (short-read fault)
  uint64_t log_sequence = 0;
  Time100ns delay = 0;  // slow-answer fault
  std::optional<platform::Executor::TimerId> delayed_timer;
  TransferStatus delayed_status = TransferStatus::kSuccess;
  size_t delayed_length = 0;
  bool in_data = false;  // the chip writes into `data` (device-to-host)
};

namespace {

constexpr uint8_t kRequestVendor = 0x01;

bool IsIn(WireEntry::Kind kind) {
  return kind == WireEntry::Kind::kBulkIn || kind == WireEntry::Kind::kInterruptIn;
}

void EraseId(std::deque<TransferId>& queue, TransferId id) {
  auto it = std::find(queue.begin(), queue.end(), id);
  if (it != queue.end()) queue.erase(it);
}

std::vector<uint8_t> Le16(uint16_t value) {
  return {static_cast<uint8_t>(value & 0xFF), static_cast<uint8_t>(value >> 8)};
}

}  // namespace

Chip::Chip(platform::Executor& executor, ChipConfig config)
    : executor_(executor), config_(std::move(config)), alive_(std::make_shared<std::atomic<bool>>(true)) {
  wire_log_.SetEnabled(config_.wire_log);
  wire_log_.SetLimit(config_.wire_log_limit);
  dcr_ = config_.initial_dcr.value_or(config_.generation >= 2 ? std::array<uint8_t, 3>{0x01, 0x00, 0x44}
                                                              : std::array<uint8_t, 3>{0x01, 0x00, 0x24});
  eeprom_.assign(std::max<size_t>(config_.eeprom_size, 1), 0xFF);
  for (size_t i = 0; i < config_.eeprom_image.size() && i < eeprom_.size(); ++i)
    eeprom_[i] = config_.eeprom_image[i];
  for (uint16_t at : config_.eeprom_vendor_id_at) {
    eeprom_[at % eeprom_.size()] = static_cast<uint8_t>(config_.vendor_id & 0xFF);
    eeprom_[(at + 1u) % eeprom_.size()] = static_cast<uint8_t>(config_.vendor_id >> 8);
  }
  // 9600 bits per second, 8 data bits, no parity, 1 stop bit.
  line_coding_ = {0x80, 0x25, 0x00, 0x00, 0x00, 0x00, 0x08};
  tx_.SetSettings(settings_);
  tx_.SetUnpaced(config_.unpaced);
  notify_pending_ = config_.initial_notification;
  ApplyDcrLocked();
  outbox_.clear();  // nobody is plugged in yet
}

Chip::~Chip() {
  FarEnd* far_end = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Timed items of the chip that are still scheduled find it gone and do nothing; the executor
    // is not touched here, so it may already be gone itself.
    alive_->store(false);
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
    if (!setup.DeviceToHost()) entry.data.assign(data.begin(), data.end());
    p->log_sequence = wire_log_.Record(std::move(entry));
    Pending& pending = *p;
    pending_[id] = std::move(p);

    const std::optional<Fault> fault = MatchFaultLocked(true, &setup, 0, data.size(), setup.DeviceToHost());
    if (fault && fault->action == Fault::Action::kDisconnect) {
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
          length = std::min(answer.in.size(), data.size());
          if (fault && fault->action == Fault::Action::kShortRead)
            length = std::min(length, fault->short_length);
          if (length != 0) std::memcpy(data.data(), answer.in.data(), length);
        } else {
          length = data.size();
        }
      }
      CompleteLocked(id, answer.status, length);
    }
  }
  DrainOutbox();
  return id;
}

TransferId Chip::SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data, Completion done) {
  TransferId id = 0;
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return 0;
    id = next_id_++;
    const DescriptorVariant variant = config_.descriptor_variant;
    bool exists = true;
    WireEntry::Kind kind = WireEntry::Kind::kBulkOut;
    if (endpoint_address == kInterruptInEndpoint && variant != DescriptorVariant::kNoInterruptEndpoint) {
      kind = WireEntry::Kind::kInterruptIn;
    } else if (endpoint_address == kBulkOutEndpoint) {
      kind = WireEntry::Kind::kBulkOut;
    } else if (endpoint_address == kBulkInEndpoint ||
               (endpoint_address == kSecondBulkInEndpoint && variant == DescriptorVariant::kTwoBulkIn)) {
      kind = WireEntry::Kind::kBulkIn;
    } else {
      exists = false;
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
    Pending& pending = *p;
    pending_[id] = std::move(p);

    const std::optional<Fault> fault =
        MatchFaultLocked(false, nullptr, endpoint_address, data.size(), IsIn(kind));
    if (!exists) {
      CompleteLocked(id, TransferStatus::kStall, 0);
    } else if (fault && fault->action == Fault::Action::kDisconnect) {
      DisconnectLocked();
    } else if (fault && (fault->action == Fault::Action::kStall || fault->action == Fault::Action::kError)) {
      CompleteLocked(
          id, fault->action == Fault::Action::kStall ? TransferStatus::kStall : TransferStatus::kError, 0);
    } else {
      if (fault && fault->action == Fault::Action::kDelay) pending.delay = fault->delay;
      if (fault && fault->action == Fault::Action::kShortRead) pending.limit = fault->short_length;
      switch (kind) {
        case WireEntry::Kind::kBulkOut:
          bulk_out_queue_.push_back(id);
          PumpTxLocked();
          break;
        case WireEntry::Kind::kBulkIn:
          bulk_in_queue_.push_back(id);
          if (data.empty()) {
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
  DrainOutbox();
  return id;
}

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

void Chip::DisconnectLocked() {
  if (!connected_) return;
  connected_ = false;
  std::vector<TransferId> ids;
  for (auto& [id, p] : pending_) {
    if (p->delayed_timer) {
      executor_.CancelScheduled(*p->delayed_timer);
      p->delayed_timer.reset();
    }
    ids.push_back(id);
  }
  for (TransferId id : ids) CompleteLocked(id, TransferStatus::kDeviceGone, 0, false);
  if (tx_timer_) executor_.CancelScheduled(*tx_timer_);
  tx_timer_.reset();
  tx_timer_at_.reset();
  if (break_timer_) executor_.CancelScheduled(*break_timer_);
  break_timer_.reset();
  if (disconnect_handler_) PostLocked(disconnect_handler_);
}

// ---------------------------------------------------------------------------------------------
// Completions

void Chip::CompleteLocked(TransferId id, TransferStatus status, size_t length, bool allow_delay) {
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
  if (allow_delay && p.delay > 0 && !p.delayed_timer) {
    p.delayed_status = status;
    p.delayed_length = length;
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    p.delayed_timer = executor_.ScheduleAt(
        executor_.Now() + p.delay,
        [this, alive, id] {
          auto token = alive.lock();
          if (!token || !token->load()) return;
          Completion done;
          TransferStatus status = TransferStatus::kSuccess;
          size_t length = 0;
          {
            std::lock_guard lock(mutex_);
            auto found = pending_.find(id);
            if (found == pending_.end() || !found->second->delayed_timer) return;
            Pending& q = *found->second;
            status = q.delayed_status;
            length = q.delayed_length;
            wire_log_.Complete(q.log_sequence, executor_.Now(), status, length,
                               q.in_data && status == TransferStatus::kSuccess ? q.data.data() : nullptr);
            done = std::move(q.done);
            pending_.erase(found);
          }
          done(status, length);
        },
        "chipsim delayed answer");
    return;
  }
  const uint8_t* in_data = nullptr;
  if (status == TransferStatus::kSuccess && p.in_data) in_data = p.data.data();
  wire_log_.Complete(p.log_sequence, executor_.Now(), status, length, in_data);
  Completion done = std::move(p.done);
  pending_.erase(it);
  PostLocked([done = std::move(done), status, length] { done(status, length); });
}

void Chip::PostLocked(std::function<void()> call) {
  posted_.push_back(std::move(call));
  if (posted_scheduled_) return;
  posted_scheduled_ = true;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  executor_.PostDispatch(
      [this, alive] {
        auto token = alive.lock();
        if (!token || !token->load()) return;
        RunPosted();
      },
      "chipsim completion");
}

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

// ---------------------------------------------------------------------------------------------
// Faults

void Chip::AddFault(const Fault& fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(ActiveFault{fault});
}

void Chip::ClearFaults() {
  std::lock_guard lock(mutex_);
  faults_.clear();
}

void Chip::QueueInterruptPacket(std::vector<uint8_t> packet) {
  {
    std::lock_guard lock(mutex_);
    interrupt_packets_.push_back(std::move(packet));
    ServiceInterruptLocked();
  }
  DrainOutbox();
}

void Chip::SetRandomFaults(uint64_t seed, const RandomFaultProfile& profile) {
  std::lock_guard lock(mutex_);
  random_profile_ = profile;
  random_state_ = seed;
}

void Chip::ClearRandomFaults() {
  std::lock_guard lock(mutex_);
  random_profile_.reset();
}

uint64_t Chip::RandomFaultsInjected() const {
  std::lock_guard lock(mutex_);
  return random_injected_;
}

namespace {
// splitmix64: one step of the generator whose state is `state`.
uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
double Unit(uint64_t bits) {
  return static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
}
}  // namespace

RandomFaultProfile RandomFaultProfile::FromSeed(uint64_t seed, double max_probability) {
  uint64_t state = seed ^ 0x5EEDFA17C0FFEEull;
  RandomFaultProfile p;
  p.stall = Unit(SplitMix(state)) * max_probability;
  p.error = Unit(SplitMix(state)) * max_probability;
  p.short_answer = Unit(SplitMix(state)) * max_probability;
  p.delay = Unit(SplitMix(state)) * max_probability;
  p.spurious_interrupt = Unit(SplitMix(state)) * max_probability;
  return p;
}

uint64_t Chip::NextRandomLocked() {
  return SplitMix(random_state_);
}

double Chip::UniformLocked() {
  return Unit(NextRandomLocked());
}

std::optional<Fault> Chip::RandomFaultLocked(bool control, uint8_t endpoint, size_t length, bool in) {
  if (!random_profile_) return std::nullopt;
  const RandomFaultProfile& p = *random_profile_;
  const bool interrupt = !control && endpoint == kInterruptInEndpoint;
  if (control ? !p.control : interrupt ? !p.interrupt : !p.bulk) return std::nullopt;
  // One draw per request decides; a second one shapes the fault.
  const double u = UniformLocked();
  const uint64_t shape = NextRandomLocked();
  Fault f = control ? Fault::Control(std::nullopt, std::nullopt) : Fault::Endpoint(endpoint);
  double edge = p.stall;
  if (u < edge) {
    f.Stall();
  } else if (u < (edge += p.error)) {
    f.Fail();
  } else if (u < (edge += p.short_answer)) {
    if (!in || length == 0) return std::nullopt;  // nothing to answer short
    f.ShortRead(shape % length);
  } else if (u < (edge += p.delay)) {
    f.Delay(1 + static_cast<platform::Time100ns>(
                    shape % static_cast<uint64_t>(std::max<platform::Time100ns>(p.max_delay, 1))));
  } else {
    return std::nullopt;
  }
  ++random_injected_;
  return f;
}

std::optional<Fault> Chip::MatchFaultLocked(bool control, const SetupPacket* setup, uint8_t endpoint,
                                            size_t length, bool in) {
  std::optional<Fault> hit;
  for (ActiveFault& active : faults_) {
    const Fault& f = active.fault;
    bool match = false;
    if (control && f.target == Fault::Target::kControl) {
      match = (!f.bm_request_type || *f.bm_request_type == setup->bmRequestType) &&
              (!f.b_request || *f.b_request == setup->bRequest) &&
              (!f.w_value || *f.w_value == setup->wValue);
    } else if (!control && f.target == Fault::Target::kEndpoint) {
      match = f.endpoint == endpoint;
    }
    if (!match) continue;
    ++active.seen;
    if (hit || active.seen < f.nth) continue;
    if (f.times != 0 && active.fired >= f.times) continue;
    ++active.fired;
    hit = f;
  }
  if (!hit) hit = RandomFaultLocked(control, endpoint, length, in);
  return hit;
}

// ---------------------------------------------------------------------------------------------
// Control requests

Chip::ControlAnswer Chip::ProcessControlLocked(const SetupPacket& setup, std::span<const uint8_t> out) {
  const uint8_t type = (setup.bmRequestType >> 5) & 0x03;
  switch (type) {
    case 0:
      return StandardRequestLocked(setup);
    case 1:
      return ClassRequestLocked(setup, out);
    case 2:
      return VendorRequestLocked(setup);
    default:
      return {TransferStatus::kStall, {}};
  }
}

Chip::ControlAnswer Chip::StandardRequestLocked(const SetupPacket& setup) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  const uint8_t recipient = setup.bmRequestType & 0x1F;
  switch (setup.bmRequestType) {
    case 0x80:                       // device, device-to-host
      if (setup.bRequest == 0x06) {  // GET_DESCRIPTOR
        const uint8_t kind = static_cast<uint8_t>(setup.wValue >> 8);
        const uint8_t index = static_cast<uint8_t>(setup.wValue & 0xFF);
        std::vector<uint8_t> bytes;
        if (kind == 0x01 && index == 0) bytes = DeviceDescriptor();
        if (kind == 0x02) bytes = ConfigDescriptor(index);
        if (kind == 0x03) bytes = StringDescriptor(index);
        if (bytes.empty()) return stall;
        return {TransferStatus::kSuccess, std::move(bytes)};
      }
      if (setup.bRequest == 0x00) return {TransferStatus::kSuccess, Le16(remote_wakeup_ ? 0x0002 : 0x0000)};
      if (setup.bRequest == 0x08) return {TransferStatus::kSuccess, {configuration_}};
      return stall;
    case 0x00:                       // device, host-to-device
      if (setup.bRequest == 0x09) {  // SET_CONFIGURATION
        if (setup.wValue > 1) return stall;
        configuration_ = static_cast<uint8_t>(setup.wValue);
        return ok;
      }
      if ((setup.bRequest == 0x01 || setup.bRequest == 0x03) && setup.wValue == 0x0001) {  // remote wakeup
        remote_wakeup_ = setup.bRequest == 0x03;
        return ok;
      }
      return stall;
    case 0x01:  // interface, host-to-device
      if (setup.bRequest == 0x0B && setup.wIndex == 0 && setup.wValue == 0) return ok;  // SET_INTERFACE
      return stall;
    case 0x81:
      if (setup.bRequest == 0x0A && setup.wIndex == 0) return {TransferStatus::kSuccess, {0}};
      if (setup.bRequest == 0x00 && setup.wIndex == 0) return {TransferStatus::kSuccess, Le16(0)};
      return stall;
    case 0x02:  // endpoint: CLEAR_FEATURE / SET_FEATURE of ENDPOINT_HALT
    case 0x82:
      (void)recipient;
      if (setup.bmRequestType == 0x02 && (setup.bRequest == 0x01 || setup.bRequest == 0x03) &&
          setup.wValue == 0)
        return ok;
      if (setup.bmRequestType == 0x82 && setup.bRequest == 0x00) return {TransferStatus::kSuccess, Le16(0)};
      return stall;
    default:
      return stall;
  }
}

Chip::ControlAnswer Chip::ClassRequestLocked(const SetupPacket& setup, std::span<const uint8_t> out) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  if ((setup.bmRequestType & 0x1F) != 0x01 || setup.wIndex != 0) return stall;  // interface 0 only
  if (setup.bmRequestType == 0xA1) {
    if (setup.bRequest == 0x21) return {TransferStatus::kSuccess, {line_coding_.begin(), line_coding_.end()}};
    if (setup.bRequest == 0x03 && setup.wValue == 0x0001)
      return {TransferStatus::kSuccess, Le16(comm_feature_)};
    return stall;
  }
  if (setup.bmRequestType != 0x21) return stall;
  switch (setup.bRequest) {
    case 0x20:  // SET_LINE_CODING
      return SetLineCodingLocked(out) ? ok : stall;
    case 0x22:  // SET_CONTROL_LINE_STATE
      host_dtr_ = (setup.wValue & 0x0001) != 0;
      host_rts_ = (setup.wValue & 0x0002) != 0;
      UpdateOutputsLocked();
      return ok;
    case 0x23: {  // SEND_BREAK: 0xFFFF until ended, 0 ends it, else that many milliseconds
      if (break_timer_) executor_.CancelScheduled(*break_timer_);
      break_timer_.reset();
      if (setup.wValue == 0) {
        SetBreakLocked(false);
      } else {
        SetBreakLocked(true);
        if (setup.wValue != 0xFFFF) {
          std::weak_ptr<std::atomic<bool>> alive = alive_;
          break_timer_ = executor_.ScheduleAt(
              executor_.Now() + Time100ns{setup.wValue} * platform::kTick,
              [this, alive] {
                auto token = alive.lock();
                if (!token || !token->load()) return;
                {
                  std::lock_guard lock(mutex_);
                  break_timer_.reset();
                  SetBreakLocked(false);
                }
                DrainOutbox();
              },
              "chipsim break end");
        }
      }
      return ok;
    }
    case 0x02:  // SET_COMM_FEATURE, abstract state
      if (setup.wValue != 0x0001 || out.size() < 2) return stall;
      comm_feature_ = static_cast<uint16_t>(out[0] | (out[1] << 8));
      return ok;
    default:
      return stall;
  }
}

bool Chip::SetLineCodingLocked(std::span<const uint8_t> coding) {
  if (coding.size() < 7) return false;
  const uint32_t word = static_cast<uint32_t>(coding[0]) | (static_cast<uint32_t>(coding[1]) << 8) |
                        (static_cast<uint32_t>(coding[2]) << 16) | (static_cast<uint32_t>(coding[3]) << 24);
  uint32_t rate = word;
  if ((word & 0x80000000u) != 0) {
    // Divisor form: 384 MHz / (M x 4^E), M in bits 0-8, E in bits 9-11, bits 12-30 zero.
    if (config_.generation < 2 || (word & 0x7FFFF000u) != 0) return false;
    const uint32_t mantissa = word & 0x1FF;
    const uint32_t exponent = (word >> 9) & 0x7;
    if (mantissa == 0) return false;
    rate = static_cast<uint32_t>(384'000'000ull / (uint64_t{mantissa} << (2 * exponent)));
  }
  if (coding[4] > 2 || coding[5] > 4 || coding[6] < 5 || coding[6] > 8) return false;
  std::copy_n(coding.begin(), 7, line_coding_.begin());
  settings_.rate = rate;
  settings_.stop_bits = static_cast<StopBits>(coding[4]);
  settings_.parity = static_cast<Parity>(coding[5]);
  settings_.data_bits = coding[6];
  tx_.SetSettings(settings_);
  PumpTxLocked();  // a UART that was stopped (rate 0) starts now
  return true;
}

Chip::ControlAnswer Chip::VendorRequestLocked(const SetupPacket& setup) {
  const ControlAnswer stall{TransferStatus::kStall, {}};
  const ControlAnswer ok{TransferStatus::kSuccess, {}};
  if (setup.bRequest != kRequestVendor || (setup.bmRequestType & 0x1F) != 0) return stall;
  const uint8_t high = static_cast<uint8_t>(setup.wValue >> 8);
  const uint8_t low = static_cast<uint8_t>(setup.wValue & 0xFF);
  if (setup.bmRequestType == 0x40) {
    if (setup.wValue <= 2) {
      dcr_[setup.wValue] = static_cast<uint8_t>(setup.wIndex & 0xFF);
      ApplyDcrLocked();
      return ok;
    }
    if (high == low && high >= 3 && high <= 15 && RegisterPresent(high)) {
      return WriteRegisterLocked(high, setup.wIndex) ? ok : stall;
    }
    return stall;
  }
  if (setup.bmRequestType == 0xC0) {
    if (setup.wValue >= 0x80 && setup.wValue <= 0x82) {
      return {TransferStatus::kSuccess, {dcr_[setup.wValue - 0x80], 0x00}};
    }
    if (high == low && high >= 0x83 && high <= 0x8F && RegisterPresent(high - 0x80)) {
      std::optional<std::vector<uint8_t>> value = ReadRegisterLocked(high - 0x80);
      if (!value) return stall;
      return {TransferStatus::kSuccess, std::move(*value)};
    }
    return stall;
  }
  return stall;
}

bool Chip::RegisterPresent(int reg) const {
  switch (reg) {
    case kRegEepromData:
    case kRegEepromControl:
    case kRegGp23Config:
    case kRegGp23Data:
      return true;
    case kRegXonXoffChars:
    case kRegInputSignalConfig:
    case kRegInputSignalData:
    case kRegResetDownstream:
    case kRegResetUpstream:
    case kRegFlowThreshold:
      return config_.generation >= 2;
    case kRegCb1:
    case kRegCb2:
      return config_.generation >= 3;
    default:
      return false;
  }
}

bool Chip::WriteRegisterLocked(int reg, uint16_t value) {
  switch (reg) {
    case kRegEepromData:  // store one byte: data in the high half, 8-bit address in the low half
      if (eeprom_busy_ > 0) {
        ++counters_.eeprom_ignored;
        return true;
      }
      eeprom_[(value & 0xFF) % eeprom_.size()] = static_cast<uint8_t>(value >> 8);
      eeprom_busy_ = config_.eeprom_busy_polls;
      return true;
    case kRegEepromControl:  // fetch the byte at a 16-bit address
      if (eeprom_busy_ > 0) {
        ++counters_.eeprom_ignored;
        return true;
      }
      eeprom_fetch_ = value;
      eeprom_busy_ = config_.eeprom_busy_polls;
      if (eeprom_busy_ <= 0) {
        eeprom_data_latch_ = eeprom_[value % eeprom_.size()];
        eeprom_fetch_.reset();
      }
      return true;
    case kRegXonXoffChars:
      xonxoff_chars_ = value;
      return true;
    case kRegInputSignalConfig:
      input_signal_config_ = value;
      return true;
    case kRegInputSignalData:
      input_signal_data_ = value;
      return true;
    case kRegResetDownstream:
      tx_.Flush();
      ++resets_downstream_;
      PumpTxLocked();
      return true;
    case kRegResetUpstream:
      rx_fifo_.clear();
      ++resets_upstream_;
      UpdateRxFlowLocked();
      return true;
    case kRegFlowThreshold:
      flow_threshold_ = value;
      return true;
    case kRegGp23Config:
      gp23_config_ = value;
      return true;
    case kRegGp23Data:
      gp23_data_ = value;
      return true;
    case kRegCb1:
      cb1_ = value;
      return true;
    case kRegCb2:
      cb2_ = value;
      return true;
    default:
      return false;
  }
}

std::optional<std::vector<uint8_t>> Chip::ReadRegisterLocked(int reg) {
  switch (reg) {
    case kRegEepromData:
      return std::vector<uint8_t>{eeprom_data_latch_};
    case kRegEepromControl: {
      if (eeprom_busy_ <= 0) return std::vector<uint8_t>{0x00};
      --eeprom_busy_;
      if (eeprom_busy_ == 0 && eeprom_fetch_) {
        eeprom_data_latch_ = eeprom_[*eeprom_fetch_ % eeprom_.size()];
        eeprom_fetch_.reset();
      }
      return std::vector<uint8_t>{0x01};
    }
    case kRegInputSignalConfig:
      return Le16(input_signal_config_);
    case kRegInputSignalData:
      return Le16(input_signal_data_);
    case kRegGp23Config:
      return Le16(gp23_config_);
    case kRegGp23Data:
      return Le16(gp23_data_);
    case kRegCb1:
      return std::vector<uint8_t>{static_cast<uint8_t>(cb1_ & 0xFF)};
    case kRegCb2:
      return std::vector<uint8_t>{static_cast<uint8_t>(cb2_ & 0xFF)};
    default:
      return std::nullopt;  // write-only
  }
}

void Chip::ApplyDcrLocked() {
  const uint8_t flow = dcr_[0] & 0xC0;
  xonxoff_flow_ = flow == 0xC0;
  cts_flow_ = flow == 0x40;
  rts_flow_ = (dcr_[0] & 0x20) != 0;
  if (!rts_flow_) rts_throttled_ = false;
  if (!xonxoff_flow_) {
    xoff_received_ = false;
    if (rx_xoff_sent_) {  // never leave the far end stopped
      rx_xoff_sent_ = false;
      tx_.PushPriority(LineByte{static_cast<uint8_t>(xonxoff_chars_ & 0xFF)});
    }
  }
  UpdateRxFlowLocked();
  UpdateTxHoldLocked();
  UpdateOutputsLocked();
  PumpTxLocked();
}

// ---------------------------------------------------------------------------------------------
// UART

void Chip::PumpTxLocked() {
  if (!connected_) return;
  const Time100ns now = executor_.Now();
  for (;;) {
    bool progress = false;
    while (!bulk_out_queue_.empty()) {
      const TransferId id = bulk_out_queue_.front();
      Pending& p = *pending_.at(id);
      const size_t room = config_.tx_fifo_size > tx_.Queued() ? config_.tx_fifo_size - tx_.Queued() : 0;
      const size_t n = std::min(room, p.data.size() - p.accepted);
      for (size_t i = 0; i < n; ++i) tx_.Push(LineByte{p.data[p.accepted + i]});
      p.accepted += n;
      if (n != 0) progress = true;
      if (p.accepted < p.data.size()) break;
      CompleteLocked(id, TransferStatus::kSuccess, p.accepted);
    }
    std::vector<Transmitter::Sent> sent;
    const std::optional<Time100ns> next = tx_.Advance(now, sent);
    const LineSettings settings = tx_.settings();
    for (const Transmitter::Sent& s : sent) {
      ++counters_.tx_bytes;
      SendToFarEndLocked([byte = s.byte, settings, end = s.end](FarEnd& far_end) {
        far_end.OnTransmit(byte, settings, end);
      });
    }
    if (sent.empty() && !progress) {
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
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  tx_timer_at_ = at;
  tx_timer_ = executor_.ScheduleAt(
      *at,
      [this, alive, seq] {
        auto token = alive.lock();
        if (!token || !token->load()) return;
        {
          std::lock_guard lock(mutex_);
          if (seq == tx_timer_seq_) {
            tx_timer_.reset();
            tx_timer_at_.reset();
          }
          PumpTxLocked();
        }
        DrainOutbox();
      },
      "chipsim uart");
}

void Chip::UpdateTxHoldLocked() {
  const bool held = break_ || (cts_flow_ && !inputs_.cts) || (xonxoff_flow_ && xoff_received_);
  if (held == tx_.held()) return;
  PumpTxLocked();
  tx_.SetHeld(held);
  PumpTxLocked();
}

void Chip::UpdateOutputsLocked() {
  const OutputLines lines{host_dtr_, host_rts_ && !(rts_flow_ && rts_throttled_)};
  if (lines == outputs_) return;
  outputs_ = lines;
  SendToFarEndLocked(
      [lines, when = executor_.Now()](FarEnd& far_end) { far_end.OnOutputLines(lines, when); });
}

void Chip::UpdateRxFlowLocked() {
  const size_t high = config_.rx_high_water != 0 ? config_.rx_high_water : config_.rx_fifo_size * 3 / 4;
  const size_t low = config_.rx_low_water != 0 ? config_.rx_low_water : config_.rx_fifo_size / 4;
  const size_t level = rx_fifo_.size();
  const uint8_t xon = static_cast<uint8_t>(xonxoff_chars_ & 0xFF);
  const uint8_t xoff = static_cast<uint8_t>(xonxoff_chars_ >> 8);
  if (level >= high) {
    if (rts_flow_) rts_throttled_ = true;
    if (xonxoff_flow_ && !rx_xoff_sent_) {
      rx_xoff_sent_ = true;
      tx_.PushPriority(LineByte{xoff});
      PumpTxLocked();
    }
  } else if (level <= low) {
    rts_throttled_ = false;
    if (rx_xoff_sent_) {
      rx_xoff_sent_ = false;
      tx_.PushPriority(LineByte{xon});
      PumpTxLocked();
    }
  }
  UpdateOutputsLocked();
}

void Chip::SetBreakLocked(bool on) {
  if (on == break_) return;
  PumpTxLocked();
  break_ = on;
  SendToFarEndLocked([on, when = executor_.Now()](FarEnd& far_end) { far_end.OnBreak(on, when); });
  UpdateTxHoldLocked();
}

void Chip::LineReceive(const LineByte& byte, const LineSettings& sender) {
  {
    std::lock_guard lock(mutex_);
    if (!connected_) return;
    PumpTxLocked();
    const LineByte got = ReceiveAs(byte, sender, settings_);
    if (got.is_break) {
      one_shot_ |= kStateBreak;
    } else {
      if (got.framing_error) one_shot_ |= kStateFraming;
      if (got.parity_error) one_shot_ |= kStateParity;
      if (got.overrun) one_shot_ |= kStateOverrun;
      if (xonxoff_flow_) {
        if (got.value == static_cast<uint8_t>(xonxoff_chars_ >> 8)) {
          xoff_received_ = true;
        } else if (got.value == static_cast<uint8_t>(xonxoff_chars_ & 0xFF)) {
          xoff_received_ = false;
        }
        UpdateTxHoldLocked();
      }
      if (rx_fifo_.size() >= config_.rx_fifo_size) {
        one_shot_ |= kStateOverrun;
        ++counters_.rx_lost;
      } else {
        rx_fifo_.push_back(got.value);
        ++counters_.rx_bytes;
        UpdateRxFlowLocked();
        ScheduleBulkInServiceLocked();
      }
    }
    NotifyIfChangedLocked();
  }
  DrainOutbox();
}

void Chip::SetInputLines(const InputLines& lines) {
  {
    std::lock_guard lock(mutex_);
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

void Chip::ScheduleBulkInServiceLocked() {
  if (bulk_in_service_posted_ || bulk_in_queue_.empty()) return;
  bulk_in_service_posted_ = true;
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  // Later, so that characters arriving together are answered in one transfer.
  executor_.PostDispatch(
      [this, alive] {
        auto token = alive.lock();
        if (!token || !token->load()) return;
        {
          std::lock_guard lock(mutex_);
          bulk_in_service_posted_ = false;
          ServiceBulkInLocked();
        }
        DrainOutbox();
      },
      "chipsim bulk-in");
}

void Chip::ServiceBulkInLocked() {
  while (!bulk_in_queue_.empty() && !rx_fifo_.empty()) {
    const TransferId id = bulk_in_queue_.front();
    Pending& p = *pending_.at(id);
    const size_t n = std::min({p.limit, p.data.size(), rx_fifo_.size()});
    for (size_t i = 0; i < n; ++i) {
      p.data[i] = rx_fifo_.front();
      rx_fifo_.pop_front();
    }
    CompleteLocked(id, TransferStatus::kSuccess, n);
  }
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
  if (SteadyStateLocked() != last_reported_ || one_shot_ != 0) notify_pending_ = true;
  ServiceInterruptLocked();
}

void Chip::ServiceInterruptLocked() {
  while (!interrupt_queue_.empty()) {
    std::vector<uint8_t> packet;
    if (!interrupt_packets_.empty()) {
      packet = std::move(interrupt_packets_.front());
      interrupt_packets_.pop_front();
    } else if (notify_pending_) {
      const uint16_t steady = SteadyStateLocked();
      const std::array<uint8_t, 10> n = Notification(steady | one_shot_);
      packet.assign(n.begin(), n.end());
      one_shot_ = 0;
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

// ---------------------------------------------------------------------------------------------
// The cable

void Chip::SendToFarEndLocked(std::function<void(FarEnd&)> call) {
  if (far_end_ != nullptr) outbox_.push_back(std::move(call));
}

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
  if (far_end_ == nullptr) outbox_.clear();
  draining_ = false;
}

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
    const OutputLines lines = outputs_;
    const bool brk = break_;
    const Time100ns now = executor_.Now();
    outbox_.push_back([lines, now](FarEnd& f) { f.OnOutputLines(lines, now); });
    if (brk) outbox_.push_back([now](FarEnd& f) { f.OnBreak(true, now); });
  }
  DrainOutbox();
}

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
  return dcr_.at(static_cast<size_t>(n));
}

std::optional<uint16_t> Chip::RegisterValue(int reg) const {
  std::lock_guard lock(mutex_);
  if (reg >= 0 && reg <= 2) return dcr_[static_cast<size_t>(reg)];
  if (!RegisterPresent(reg)) return std::nullopt;
  switch (reg) {
    case kRegEepromData:
      return eeprom_data_latch_;
    case kRegEepromControl:
      return eeprom_busy_ > 0 ? 1 : 0;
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
      return gp23_data_;
    case kRegCb1:
      return cb1_;
    case kRegCb2:
      return cb2_;
    default:
      return 0;  // the resets hold nothing
  }
}

std::vector<uint8_t> Chip::Eeprom() const {
  std::lock_guard lock(mutex_);
  return eeprom_;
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
  return counters_;
}

}  // namespace chipsim
