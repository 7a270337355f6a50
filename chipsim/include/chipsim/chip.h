// The simulated bridge chip: a USB device behind the platform's UsbBackend interface, with the
// descriptors of its generation, the vendor register file, the configuration EEPROM and its busy
// protocol, the communications-class requests, a UART on the executor's clock with transmit and
// receive FIFOs and the chip's own flow control, and status notifications on the interrupt pipe.
//
// All timing goes through the executor given at construction, so the chip is deterministic on a
// SimExecutor and thread-safe on a RealTimeExecutor.  Completions always run later from the
// executor (never inside a Submit* call or inside any other call of this class); far ends are
// called without the chip's lock held.  Destroy the chip only while no executor item of it is
// running (the simulation between items, the real-time executor drained); items still queued then
// find the chip gone and do nothing, and the destructor does not touch the executor, which may be
// gone already.  Pending transfers are dropped without completion, like a device whose host stack
// is gone.
//
// Choices where a chip's behaviour is not dictated by the host protocol:
//  - Requests take effect when they arrive (on a suspended bus: when it resumes); a delayed answer
//    (fault injection) only delays the completion, which then joins the ordered completions like
//    any other.  A cancelled request whose answer is delayed completes as cancelled, its effect
//    stays.
//  - General-purpose pins (kGpioPins, GpioPin below): a value bit reads back the pin's level, so
//    an input shows what the far end or a test drives onto it (SetGpioInput), an output its
//    written value; every other bit reads back as written.  The input-signal, configuration-2/3
//    and CB registers hold what was written (the host protocol gives their bits no meaning here).
//  - Configuration register reads answer 2 bytes (the value, then 0); EEPROM data and status, CB1
//    and CB2 answer 1 byte; the other registers 2 bytes, little-endian.  A read never answers more
//    than wLength bytes.  Reads of write-only registers, registers of another generation, register
//    10 and unknown address forms stall.
//  - An EEPROM command (byte write, or fetch) makes the status read busy for the configured number
//    of polls; a fetched byte reaches the data register when the busy bit clears.  Commands given
//    while busy are ignored, as an EEPROM ignores them.
//  - DCR[0] bits 7 and 6 both set: XON/XOFF flow (the transmitter stops on XOFF from the far end
//    and resumes on XON; the chip sends XOFF/XON when its receive FIFO passes the high/low water
//    marks); bit 6 alone: hardware CTS flow; bit 5: hardware RTS flow (RTS drops above the high
//    water mark, rises again below the low one).  XON/XOFF characters still reach the host.
//  - Framing, parity, overrun and break are one-shot bits of the state word: they are reported by
//    the next notification and then clear; DCD, DSR, ring and CTS follow the far end's lines.
//  - A break (SEND_BREAK 0xFFFF, or a timed one in milliseconds) holds the transmitter; queued
//    bytes go out after it.  A line rate of 0 stops the UART: bytes wait in the transmit FIFO.
//  - The data-path resets flush the receive FIFO (upstream) or the bytes not yet started of the
//    transmit FIFO (downstream); pending transfers are not touched.
//  - Completions run in the order the chip produced them, from one executor item at a time.  A
//    bulk-out transfer is taken into the transmit FIFO by an executor item of the chip, never on
//    the submitter's stack, and completes once the FIFO has taken all its bytes; bulk-in reads
//    complete in order with what the receive FIFO holds, characters that arrive together (in the
//    same executor step) in one transfer.
//  - The first interrupt-in read after power-up gets the current state word; later reads wait for
//    a change.  A transfer on an endpoint the descriptor lacks stalls.
//  - A received character is masked to the word length unless it comes unmasked (a far end's
//    stray high bits, LineByte::unmasked): then the host gets every bit as sent.  The chip's own
//    XON/XOFF flow recognises the characters on the word length either way.
//  - Divisor rate words (bit 31) on generations below 2, a zero mantissa or stray bits 12-30, and
//    framing values outside the line coding's ranges stall SET_LINE_CODING and change nothing.
//    Class requests go to interface 0 only.
//  - Suspend (system sleep) is a loss of power for the chip's serial side: the FIFOs' contents are
//    lost (counted in suspend_lost), the registers, line coding, comm feature, DTR/RTS, break and
//    flow control go back to their power-up values (the far end sees the lines drop; no XON is
//    sent for an earlier XOFF), and the EEPROM keeps its contents.  The USB device state
//    (configuration, remote wakeup) is the host's and stays.  While suspended nothing moves:
//    pending transfers stay pending, requests submitted then are logged and wait, and characters
//    from the far end are not heard.  On resume the waiting requests arrive in order (faults are
//    drawn then), the data pipes go on, and the first interrupt-in read gets the state word as
//    after power-up.  Cancellation, disconnection and a late answer already on its way
//    complete transfers while suspended.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chipsim/config.h"
#include "chipsim/eeprom.h"
#include "chipsim/far_end.h"
#include "chipsim/lifetime.h"
#include "chipsim/line.h"
#include "chipsim/wire_log.h"
#include "platform/executor.h"
#include "platform/usb_backend.h"

namespace chipsim {

// Bits of the 16-bit UART state word of a status notification.
inline constexpr uint16_t kStateDcd = 0x0001;
inline constexpr uint16_t kStateDsr = 0x0002;
inline constexpr uint16_t kStateBreak = 0x0004;
inline constexpr uint16_t kStateRing = 0x0008;
inline constexpr uint16_t kStateFraming = 0x0010;
inline constexpr uint16_t kStateParity = 0x0020;
inline constexpr uint16_t kStateOverrun = 0x0040;
inline constexpr uint16_t kStateCts = 0x0080;

// Vendor register numbers.
enum Register : int {
  kRegEepromData = 3,
  kRegEepromControl = 4,
  kRegXonXoffChars = 5,
  kRegInputSignalConfig = 6,
  kRegInputSignalData = 7,
  kRegResetDownstream = 8,
  kRegResetUpstream = 9,
  kRegFlowThreshold = 11,
  kRegGp23Config = 12,
  kRegGp23Data = 13,
  kRegCb1 = 14,
  kRegCb2 = 15,
};

// General-purpose pins 0 to 3.  Pins 0 and 1 live in DCR[1]: bits 0x10 and 0x20 enable their
// outputs, bits 0x40 and 0x80 hold their output values.  Pins 2 and 3 live in the pin registers:
// bits 0 and 1 of kRegGp23Config enable their outputs, bits 0 and 1 of kRegGp23Data hold their
// output values.  A value bit reads back the pin's level: the output value while the output is
// enabled, else the level driven onto the pin from outside (low at power-up).
inline constexpr int kGpioPins = 4;
struct GpioPin {
  bool output = false;  // the chip drives the pin
  bool level = false;   // the level on the pin
  bool operator==(const GpioPin&) const = default;
};

class Chip : public platform::usb::UsbBackend {
 public:
  Chip(platform::Executor& executor, ChipConfig config = {});
  ~Chip() override;
  Chip(const Chip&) = delete;
  Chip& operator=(const Chip&) = delete;

  // UsbBackend.
  std::vector<uint8_t> DeviceDescriptor() override;
  std::vector<uint8_t> ConfigDescriptor(uint8_t index) override;
  platform::usb::TransferId SubmitControl(const platform::usb::SetupPacket& setup, std::span<uint8_t> data,
                                          platform::usb::Completion done) override;
  platform::usb::TransferId SubmitTransfer(uint8_t endpoint_address, std::span<uint8_t> data,
                                           platform::usb::Completion done) override;
  void Cancel(platform::usb::TransferId id) override;
  bool Connected() const override;
  void SetDisconnectHandler(std::function<void()> handler) override;
  // The bus is suspended (system sleep) and resumed; see the choices above.
  void Suspend() override;
  void Resume() override;
  bool Suspended() const;

  // String descriptor `index` as sent on the wire (index 0: the language list); empty if none.
  std::vector<uint8_t> StringDescriptor(uint8_t index) const;
  // A 10-byte status notification carrying `state`.
  static std::array<uint8_t, 10> Notification(uint16_t state);

  // The cable.  Attach replaces any far end plugged in before; Detach leaves the inputs low.
  void Attach(FarEnd& far_end);
  void Detach();
  // Detaches `far_end` only if it is the one plugged in (for far ends going away).
  void Detach(FarEnd& far_end);

  // The chip's serial pins, driven by far ends.
  // A character (or break) from the far end, sent with the far end's settings, has arrived.
  void LineReceive(const LineByte& byte, const LineSettings& sender);
  // Characters that arrived back to back, in line order: as many LineReceive calls, taken together
  // (the lock and the clock once for the run).
  void LineReceiveRun(std::span<const Transmitter::Sent> run, const LineSettings& sender);
  void SetInputLines(const InputLines& lines);
  // A level driven onto general-purpose pin `pin` (0 to 3) from outside; it shows while the pin is
  // an input.  Out-of-range pins are ignored.
  void SetGpioInput(int pin, bool high);
  LineSettings line_settings() const;
  OutputLines output_lines() const;
  bool break_on() const;
  bool unpaced() const { return config_.unpaced; }
  platform::Executor& executor() const { return executor_; }

  // Observations for tests and tools.
  WireLog& wire_log() { return wire_log_; }
  const ChipConfig& config() const { return config_; }
  int generation() const { return config_.generation; }
  uint8_t Dcr(int n) const;
  // The value a register holds (its read-back: DCR[1] and kRegGp23Data with the pins' levels), or
  // none if the generation lacks it.  Dcr(n) is the byte last written.
  std::optional<uint16_t> RegisterValue(int reg) const;
  // Direction and level of general-purpose pin `pin` (0 to 3).
  GpioPin Gpio(int pin) const;
  std::vector<uint8_t> Eeprom() const;
  std::array<uint8_t, 7> LineCoding() const;
  uint16_t CommFeature() const;
  bool RemoteWakeupEnabled() const;
  uint8_t Configuration() const;
  // The state word the next notification would carry.
  uint16_t StateWord() const;
  size_t TxFifoLevel() const;
  size_t RxFifoLevel() const;
  // The transmitter is stopped by CTS flow, a received XOFF or a break.
  bool TransmitterHeld() const;
  int ResetCount(bool upstream) const;
  struct Counters {
    uint64_t tx_bytes = 0;        // characters that left the line
    uint64_t rx_bytes = 0;        // characters stored in the receive FIFO
    uint64_t rx_lost = 0;         // characters lost to a full receive FIFO
    uint64_t notifications = 0;   // interrupt-in packets sent
    uint64_t eeprom_ignored = 0;  // EEPROM commands given while busy
    uint64_t suspend_lost = 0;    // characters the FIFOs held when the bus was suspended
  };
  Counters counters() const;

  // Fault injection.
  void AddFault(const Fault& fault);
  void ClearFaults();
  // Random faults from here on, drawn from `seed` in the order requests arrive (deterministic on
  // the simulation); replaces any profile set before.  ClearRandomFaults stops them.
  void SetRandomFaults(uint64_t seed, const RandomFaultProfile& profile);
  void ClearRandomFaults();
  // Faults the random profile injected (spurious interrupt packets included).
  uint64_t RandomFaultsInjected() const;
  // Sent on the interrupt pipe ahead of any notification (short or foreign packets).
  void QueueInterruptPacket(std::vector<uint8_t> packet);
  // Surprise removal: pending transfers fail with kDeviceGone, new submits are refused, the
  // disconnect handler runs (later, from the executor).
  void Disconnect();

 private:
  struct Pending;
  struct ActiveFault {
    Fault fault;
    int seen = 0;
    int fired = 0;
  };
  struct ControlAnswer {
    platform::usb::TransferStatus status = platform::usb::TransferStatus::kSuccess;
    std::vector<uint8_t> in;  // device-to-host data
  };

  // Everything below with "Locked" runs with mutex_ held.
  std::optional<Fault> MatchFaultLocked(bool control, const platform::usb::SetupPacket* setup,
                                        uint8_t endpoint, size_t length, bool in);
  std::optional<Fault> RandomFaultLocked(bool control, uint8_t endpoint, size_t length, bool in);
  uint64_t NextRandomLocked();
  double UniformLocked();
  // Power-up values of the registers, the line coding, the modem outputs and the flow control.
  void PowerUpLocked();
  // A request takes effect: faults drawn, answered or queued on its pipe.
  void ControlArrivesLocked(platform::usb::TransferId id);
  void TransferArrivesLocked(platform::usb::TransferId id);
  ControlAnswer ProcessControlLocked(const platform::usb::SetupPacket& setup, std::span<const uint8_t> out);
  ControlAnswer StandardRequestLocked(const platform::usb::SetupPacket& setup);
  ControlAnswer ClassRequestLocked(const platform::usb::SetupPacket& setup, std::span<const uint8_t> out);
  ControlAnswer VendorRequestLocked(const platform::usb::SetupPacket& setup);
  bool RegisterPresent(int reg) const;
  GpioPin GpioLocked(int pin) const;
  uint8_t Dcr1ReadBackLocked() const;
  uint16_t Gp23DataReadBackLocked() const;
  bool WriteRegisterLocked(int reg, uint16_t value);
  std::optional<std::vector<uint8_t>> ReadRegisterLocked(int reg);
  bool SetLineCodingLocked(std::span<const uint8_t> coding);
  void ApplyDcrLocked();

  // Ends a transfer: logs it and posts its completion behind the ones before it.  A slow-answer
  // fault (allow_delay) holds the same ending back by its delay first.
  void CompleteLocked(platform::usb::TransferId id, platform::usb::TransferStatus status, size_t length,
                      bool allow_delay = true);
  void PumpTxLocked();
  void ScheduleTxLocked(std::optional<Time100ns> at);
  void UpdateTxHoldLocked();
  void UpdateOutputsLocked();
  void UpdateRxFlowLocked();
  void SendFlowCharLocked(ReceiveFifo::FlowChar c);
  void ReceiveLocked(const LineByte& byte, const LineSettings& sender);
  void ScheduleBulkOutServiceLocked();
  void ScheduleBulkInServiceLocked();
  void ServiceBulkInLocked();
  void NotifyIfChangedLocked();
  void ServiceInterruptLocked();
  void SetBreakLocked(bool on);
  void DisconnectLocked();
  uint16_t SteadyStateLocked() const;
  void PostLocked(std::function<void()> call);
  void RunPosted();
  void SendToFarEndLocked(std::function<void(FarEnd&)> call);
  void DrainOutbox();
  // The chip's own executor items: `locked` runs later with mutex_ held, unless the chip is gone
  // by then, and what it sent to the far end is delivered after it.
  std::function<void()> LockedItem(std::function<void()> locked);
  void PostItem(std::function<void()> locked, const char* what);
  platform::Executor::TimerId ScheduleItem(Time100ns at, std::function<void()> locked, const char* what);

  platform::Executor& executor_;
  const ChipConfig config_;
  WireLog wire_log_;
  Lifetime lifetime_;  // ended when the chip goes; its executor items check it

  mutable std::mutex mutex_;
  bool connected_ = true;
  bool suspended_ = false;
  std::deque<platform::usb::TransferId> held_;  // submitted while suspended, not yet arrived
  std::function<void()> disconnect_handler_;
  platform::usb::TransferId next_id_ = 1;
  std::map<platform::usb::TransferId, std::unique_ptr<Pending>> pending_;
  std::deque<platform::usb::TransferId> bulk_out_queue_;
  std::deque<platform::usb::TransferId> bulk_in_queue_;
  std::deque<platform::usb::TransferId> interrupt_queue_;
  std::vector<ActiveFault> faults_;
  std::optional<RandomFaultProfile> random_profile_;
  uint64_t random_state_ = 0;
  uint64_t random_injected_ = 0;
  std::deque<std::vector<uint8_t>> interrupt_packets_;
  // Completions (and the disconnect handler) run from one executor item in the order the chip
  // produced them, so that even a reordering executor keeps each pipe's completions in order.
  std::deque<std::function<void()>> posted_;
  bool posted_scheduled_ = false;

  // USB device state.
  uint8_t configuration_ = 0;
  bool remote_wakeup_ = true;
  uint16_t comm_feature_ = 0;

  // Registers.
  std::array<uint8_t, 3> dcr_{};
  uint16_t xonxoff_chars_ = 0x1311;  // XON in the low byte, XOFF in the high byte
  uint16_t input_signal_config_ = 0;
  uint16_t input_signal_data_ = 0;
  uint16_t gp23_config_ = 0;
  uint16_t gp23_data_ = 0;
  std::array<bool, kGpioPins> gpio_inputs_{};  // levels driven onto the pins from outside
  uint16_t cb1_ = 0;
  uint16_t cb2_ = 0;
  uint16_t flow_threshold_ = 0;
  int resets_upstream_ = 0;
  int resets_downstream_ = 0;
  EepromStore eeprom_;

  // Flow control decoded from DCR[0].
  bool xonxoff_flow_ = false;
  bool cts_flow_ = false;
  bool rts_flow_ = false;

  // UART.
  std::array<uint8_t, 7> line_coding_{};
  LineSettings settings_;
  Transmitter tx_;
  std::optional<platform::Executor::TimerId> tx_timer_;
  std::optional<Time100ns> tx_timer_at_;
  uint64_t tx_timer_seq_ = 0;
  ReceiveFifo rx_fifo_;
  bool bulk_in_service_posted_ = false;
  bool bulk_out_service_posted_ = false;
  bool xoff_received_ = false;  // XON/XOFF flow: the far end sent XOFF
  bool host_dtr_ = false;
  bool host_rts_ = false;
  OutputLines outputs_;
  bool break_ = false;
  std::optional<platform::Executor::TimerId> break_timer_;
  InputLines inputs_;

  // Status notifications.
  uint16_t one_shot_ = 0;
  uint16_t last_reported_ = 0;
  bool notify_pending_ = false;

  Counters counters_;

  // Far end and the calls queued for it, delivered in order without mutex_.
  FarEnd* far_end_ = nullptr;
  std::deque<std::function<void(FarEnd&)>> outbox_;
  bool draining_ = false;
};

}  // namespace chipsim
