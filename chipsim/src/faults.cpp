// Fault injection: explicit faults matched request by request, and the seeded random profile.
#include "chip_internal.h"

namespace chipsim {

using platform::usb::Completion;
using platform::usb::SetupPacket;
using platform::usb::TransferId;
using platform::usb::TransferStatus;
using namespace detail;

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
    // Answers a waiting interrupt transfer at once; with none waiting, the packet stays queued
    // ahead of status notifications.
    ServiceInterruptLocked();
  }
  DrainOutbox();
}

void Chip::SetRandomFaults(uint64_t seed, const RandomFaultProfile& profile) {
  std::lock_guard lock(mutex_);
  random_profile_ = profile;
  // The same seed and the same requests repeat the same faults; the injected count runs on.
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
  // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53.
  return static_cast<double>(bits >> 11) * (1.0 / 9007199254740992.0);  // [0, 1)
}
}  // namespace

RandomFaultProfile RandomFaultProfile::FromSeed(uint64_t seed, double max_probability) {
  uint64_t state = seed ^ 0x5EEDFA17C0FFEEull;
  RandomFaultProfile p;
  // The order of the draws is part of what a seed means: swapping two lines changes the profile.
  // With max_probability 0.25 the four values that RandomFaultLocked stacks stay below 1.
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
  // A kind of request left out of the profile returns before drawing and does not advance the
  // generator.
  if (control ? !p.control : interrupt ? !p.interrupt : !p.bulk) return std::nullopt;
  // One draw per request decides; a second one shapes the fault.
  const double u = UniformLocked();
  const uint64_t shape = NextRandomLocked();
  Fault f = control ? Fault::Control(std::nullopt, std::nullopt) : Fault::Endpoint(endpoint);
  // The probabilities are stacked as ranges: with stall 0.1 and error 0.2, a draw of 0.25 is at
  // least 0.1 and below 0.3, so the request fails.
  double edge = p.stall;
  if (u < edge) {
    f.Stall();
  } else if (u < (edge += p.error)) {
    f.Fail();
  } else if (u < (edge += p.short_answer)) {
    if (!in || length == 0) return std::nullopt;  // nothing to answer short
    // The remainder is below length, so the answer is short: 19 % 8 gives 3 bytes.
    f.ShortRead(shape % length);
  } else if (u < (edge += p.delay)) {
    // From 1 to max_delay; the inner maximum prevents a division by zero.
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
    // Counted even when an earlier fault has been chosen, so nth refers to matching requests and
    // not to chances to fire.
    ++active.seen;
    if (hit || active.seen < f.nth) continue;
    // With nth 3 and times 2 a fault can fire on its third and fourth match; times 0 sets no
    // limit.
    if (f.times != 0 && active.fired >= f.times) continue;
    ++active.fired;
    hit = f;
  }
  if (!hit) hit = RandomFaultLocked(control, endpoint, length, in);
  return hit;
}

}  // namespace chipsim
