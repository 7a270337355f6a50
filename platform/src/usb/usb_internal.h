// The framework's USB target objects inside the platform: I/O targets (the target device's default
// pipe and each configured pipe), the target device, its interface, pipes and continuous readers.
//
// Every transfer, whether it comes from a driver-created request, a synchronous operation or a
// continuous reader, is tracked by the I/O target it runs on until its completion has run, so that
// stopping a target can cancel what is outstanding and wait for it.
//
// Locking: each target has one mutex for its state and its table of outstanding transfers.  It is
// never held while the backend is called or while a driver callback runs.  Backend completions only
// post work to the executor; the work runs at DISPATCH_LEVEL.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "core/object.h"
#include "fx/request.h"
#include "platform/executor.h"
#include "platform/usb_backend.h"

namespace platform::usb {
class UsbDevice;
class UsbInterface;
class UsbPipe;
class ContinuousReader;

// Backend outcome as the framework reports it.
struct TransferResult {
  TransferStatus status = TransferStatus::kSuccess;
  size_t actual = 0;
  bool timed_out = false;  // cancelled because a send option's time limit ran out
};
NTSTATUS ToNtStatus(const TransferResult& result);
USBD_STATUS ToUsbdStatus(const TransferResult& result);

// What goes on the bus.
struct TransferSpec {
  bool control = false;
  SetupPacket setup;             // control transfers
  uint8_t endpoint_address = 0;  // bulk and interrupt transfers
  std::span<uint8_t> data;
};
}  // namespace platform::usb

namespace platform::fx {

using usb::TransferId;

class IoTarget : public Object {
 public:
  // Runs at DISPATCH_LEVEL on the executor once the backend has completed the transfer; the
  // transfer still counts as outstanding on the target while it runs.
  using Finish = std::function<void(const usb::TransferResult&)>;

  IoTarget(ObjectType type, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes,
           usb::UsbDevice* usb_device);
  ~IoTarget() override;

  WDFIOTARGET io_target_handle() { return handle_as<WDFIOTARGET>(); }
  usb::UsbDevice* usb_device() const { return usb_device_; }
  usb::UsbBackend* backend() const;
  Executor& executor() const { return executor_; }

  // Starts a transfer: refused (no Finish ever runs) with STATUS_NO_SUCH_DEVICE when the device is
  // gone, STATUS_INVALID_DEVICE_STATE when the target is stopped (unless `ignore_state`), or the
  // backend's refusal.  `timeout` > 0 is a relative limit in 100-ns units after which the transfer
  // is cancelled and reported as timed out.
  // On acceptance `*key` (when given) names the transfer for CancelTransfer.
  NTSTATUS StartTransfer(const usb::TransferSpec& spec, bool ignore_state, Time100ns timeout, Finish finish,
                         uint64_t* key = nullptr);
  // Cancels one outstanding transfer; nothing when it has completed already.
  void CancelTransfer(uint64_t key);

  NTSTATUS Start();
  void Stop(WDF_IO_TARGET_SENT_IO_ACTION action, const char* caller);
  bool started() const;
  size_t outstanding() const;

  // Blocks (PASSIVE_LEVEL) until nothing is outstanding on the target.
  void WaitForIdle(const char* what);
  // Cancels everything outstanding and, when the calling thread may block, waits for it.
  void CancelAllAndDrain(const char* what);

 protected:
  // Called after the target (re)started, and when it is stopping (before cancellation).
  virtual void OnTargetStarted() {}
  virtual void OnTargetStopping() {}

 private:
  struct Outstanding {
    TransferId backend_id = 0;
    bool cancel_requested = false;
    bool timed_out = false;
    Executor::TimerId timer = 0;
  };
  // The backend completed a transfer: `finished` runs from the executor, after the finishes of
  // the transfers the backend completed before it on this target, one at a time, so that a
  // reordering executor cannot reorder one pipe (a status notification overtaking the one before
  // it would leave the driver with a stale state).
  void Completed(std::function<void()> finished);
  void RunFinishing();
  void Finished(uint64_t key, usb::TransferResult result, const Finish& finish);
  void Timeout(uint64_t key);

  usb::UsbDevice* usb_device_;
  Executor& executor_;
  mutable std::mutex mutex_;
  bool started_ = true;
  uint64_t next_key_ = 1;
  std::map<uint64_t, Outstanding> outstanding_;
  std::mutex finishing_mutex_;
  std::deque<std::function<void()>> finishing_;
  bool finishing_posted_ = false;
};

// Converts a WDFIOTARGET (a target device or a pipe) to its target, verifying the handle.
IoTarget* IoTargetFromHandle(WDFIOTARGET handle, const char* caller);

}  // namespace platform::fx

namespace platform::usb {

class UsbDevice : public fx::IoTarget {
 public:
  UsbDevice(fx::Object* parent, UsbBackend* backend, const WDF_OBJECT_ATTRIBUTES* attributes);
  ~UsbDevice() override;

  WDFUSBDEVICE handle() { return handle_as<WDFUSBDEVICE>(); }
  UsbBackend* backend_ptr() const { return backend_; }
  fx::Object* owner() const { return owner_; }

  // Reads both descriptors from the backend; called once, at creation.
  NTSTATUS ReadDescriptors();
  const USB_DEVICE_DESCRIPTOR& device_descriptor() const { return device_descriptor_; }
  const std::vector<uint8_t>& config_descriptor() const { return config_descriptor_; }

  // Sends one control transfer (wLength = the data stage's size) and waits for it (PASSIVE_LEVEL).
  NTSTATUS ControlSynchronously(const SetupPacket& setup, std::span<uint8_t> data,
                                PWDF_REQUEST_SEND_OPTIONS options, size_t* actual, const char* caller);
  // Configures the first configuration with its single interface and creates its pipes.
  NTSTATUS SelectSingleInterface(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params,
                                 const WDF_OBJECT_ATTRIBUTES* pipe_attributes);
  UsbInterface* configured_interface() const { return interface_; }

  // Every live target device of `device` (for removal).
  static std::vector<UsbDevice*> OfDevice(fx::Object* device);
  // Stops and drains the device's targets (its own and every pipe's).
  void StopAllTargets();

 protected:
  void OnDelete() override;

 private:
  UsbBackend* backend_;
  fx::Object* owner_;
  USB_DEVICE_DESCRIPTOR device_descriptor_{};
  std::vector<uint8_t> config_descriptor_;
  UsbInterface* interface_ = nullptr;
};

class UsbInterface : public fx::Object {
 public:
  bool DriverMayDelete() const override { return false; }
  UsbInterface(UsbDevice* usb_device, const USB_INTERFACE_DESCRIPTOR& descriptor);
  WDFUSBINTERFACE handle() { return handle_as<WDFUSBINTERFACE>(); }
  UsbDevice* usb_device() const { return usb_device_; }
  const USB_INTERFACE_DESCRIPTOR& descriptor() const { return descriptor_; }
  std::vector<UsbPipe*>& pipes() { return pipes_; }

 protected:
  void OnDelete() override;

 private:
  UsbDevice* usb_device_;
  USB_INTERFACE_DESCRIPTOR descriptor_;
  std::vector<UsbPipe*> pipes_;
};

class UsbPipe : public fx::IoTarget {
 public:
  UsbPipe(UsbInterface* usb_interface, const USB_ENDPOINT_DESCRIPTOR& endpoint,
          const WDF_OBJECT_ATTRIBUTES* attributes);
  ~UsbPipe() override;

  bool DriverMayDelete() const override { return false; }
  WDFUSBPIPE handle() { return handle_as<WDFUSBPIPE>(); }
  const USB_ENDPOINT_DESCRIPTOR& endpoint() const { return endpoint_; }
  WDF_USB_PIPE_TYPE pipe_type() const;
  bool is_in() const { return (endpoint_.bEndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }
  void FillInformation(PWDF_USB_PIPE_INFORMATION info) const;

  void set_no_max_packet_check() { no_max_packet_check_ = true; }
  // STATUS_SUCCESS when a transfer of `length` bytes in the given direction may be formatted.
  NTSTATUS CheckTransfer(bool read, size_t length) const;

  NTSTATUS ConfigureReader(const WDF_USB_CONTINUOUS_READER_CONFIG& config);
  ContinuousReader* reader() const { return reader_.get(); }

 protected:
  void OnTargetStarted() override;
  void OnTargetStopping() override;
  void OnDelete() override;

 private:
  USB_ENDPOINT_DESCRIPTOR endpoint_;
  std::atomic<bool> no_max_packet_check_{false};
  std::shared_ptr<ContinuousReader> reader_;
};

// Keeps reads pending on an IN pipe while its target is started (see wdfusb.h).
class ContinuousReader : public std::enable_shared_from_this<ContinuousReader> {
 public:
  ContinuousReader(UsbPipe* pipe, const WDF_USB_CONTINUOUS_READER_CONFIG& config);
  ~ContinuousReader();
  // Creates the read buffers; STATUS_SUCCESS or the memory object's failure.
  NTSTATUS Init();

  // Target started: keeps every read pending from now on.
  void Start();
  // Target stopping: no more reads are sent and a scheduled restart is dropped.
  void Stop();
  // The pipe is going away: as Stop, and the driver is no longer called.
  void Detach();

  size_t num_reads() const { return slots_.size(); }
  static constexpr Time100ns kRestartPause = 10 * kTick;

 private:
  struct Slot {
    std::vector<uint8_t> buffer;  // header + transfer + trailer
    WDFMEMORY memory = nullptr;   // a preallocated memory object over `buffer`, child of the pipe
    bool busy = false;
  };
  void SubmitIdle();
  void ReadDone(size_t slot, const TransferResult& result);
  void ScheduleRestart();

  UsbPipe* pipe_;
  WDF_USB_CONTINUOUS_READER_CONFIG config_;
  std::mutex mutex_;
  std::vector<Slot> slots_;
  bool running_ = false;
  bool detached_ = false;
  Executor::TimerId restart_timer_ = 0;
};

// Creates a target device over `backend` as a child of `parent` (WdfUsbTargetDeviceCreate uses it
// with the framework device; platform tests may give any parent).
NTSTATUS CreateUsbDevice(fx::Object* parent, UsbBackend* backend, const WDF_OBJECT_ATTRIBUTES* attributes,
                         UsbDevice** out);

UsbDevice* UsbDeviceFromHandle(WDFUSBDEVICE handle, const char* caller);
UsbPipe* UsbPipeFromHandle(WDFUSBPIPE handle, const char* caller);
UsbInterface* UsbInterfaceFromHandle(WDFUSBINTERFACE handle, const char* caller);

// Records a format on a request: what goes on the bus and what its completion parameters will say.
NTSTATUS FormatRequest(WDFREQUEST request, fx::IoTarget* target, const TransferSpec& spec, WDFMEMORY memory,
                       size_t offset, WDF_USB_REQUEST_TYPE type, const WDF_USB_CONTROL_SETUP_PACKET* setup,
                       const char* caller);
// Sends one transfer on `target` and waits for it (PASSIVE_LEVEL); `*actual` gets the bytes moved.
NTSTATUS RunSynchronously(fx::IoTarget* target, const TransferSpec& spec, PWDF_REQUEST_SEND_OPTIONS options,
                          size_t* actual, const char* caller);

// The data stage a memory descriptor names (buffer or memory handle with optional offsets).
NTSTATUS SpanFromDescriptor(PWDF_MEMORY_DESCRIPTOR descriptor, std::span<uint8_t>* out);
// The part of a memory object an optional offset names.
NTSTATUS SpanFromMemory(WDFMEMORY memory, PWDFMEMORY_OFFSET offset, std::span<uint8_t>* out,
                        size_t* offset_out);

}  // namespace platform::usb
