// Framework requests.  Two kinds share the WDFREQUEST handle:
//  - requests the I/O manager delivers to the driver (from an IRP, through a queue), and
//  - requests the driver creates with WdfRequestCreate and sends to an I/O target (USB).
// The I/O-manager side lives in fx/request.cpp and fx/queue.cpp; the sending side in usb/.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/object.h"

namespace platform::fx {

class Queue;
class FileObject;
class IoTarget;

class Request : public Object {
 public:
  enum class Origin { kDelivered, kCreated };

  Request(Origin origin, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);
  ~Request() override;

  Origin origin() const { return origin_; }
  // The framework owns the lifetime of the requests it delivers.
  bool DriverMayDelete() const override { return origin_ == Origin::kCreated; }
  WDFREQUEST handle() { return handle_as<WDFREQUEST>(); }

  // Status as WdfRequestGetStatus reports it.
  NTSTATUS status() const { return status_.load(); }
  void set_status(NTSTATUS s) { status_.store(s); }

  // ---- requests the driver sends (owned by the I/O target code under usb/) ----
  struct SendState {
    IoTarget* target = nullptr;  // the target given at creation (may be replaced by formatting)
    PFN_WDF_REQUEST_COMPLETION_ROUTINE routine = nullptr;
    WDFCONTEXT context = nullptr;
    WDF_REQUEST_COMPLETION_PARAMS params{};
    WDF_USB_REQUEST_COMPLETION_PARAMS usb_params{};
    // Set by a format operation: submits the formatted transfer; returns false when refused
    // (with the reason in the request's status).  The completion callback it is given must be
    // called exactly once for an accepted transfer.
    std::function<bool(Request& self, std::function<void(NTSTATUS status, size_t actual)> done)> submit;
    std::function<void()> cancel;  // cancels an accepted, still pending transfer
    bool formatted = false;
    bool pending = false;  // sent and not yet completed
  };
  SendState& send() { return send_; }

 private:
  const Origin origin_;
  std::atomic<NTSTATUS> status_{STATUS_SUCCESS};
  SendState send_;

  // The I/O-manager side adds its own state below (queue, IRP, cancel state, ownership).
 public:
  struct DeliveredState;
  // Null for a request the driver created.
  DeliveredState* delivered() { return delivered_.get(); }

 private:
  std::unique_ptr<DeliveredState> delivered_;
};

}  // namespace platform::fx
