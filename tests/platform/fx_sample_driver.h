// A tiny driver written for the platform's own tests: a default parallel queue and one manual
// "hold" queue, file callbacks, PnP/power callbacks that count, and a few I/O controls, some of
// them deliberately faulty so that the verifier can be shown to catch them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kernel/wdf.h"
#include "platform/io_manager.h"
#include "platform/pnp.h"
#include "platform/system.h"
#include "platform/wmi.h"

namespace sample {

// I/O controls of the sample driver (device type 0x8000, buffered).
constexpr ULONG Ctl(ULONG function, ULONG access = FILE_ANY_ACCESS) {
  return CTL_CODE(0x8000, function, METHOD_BUFFERED, access);
}
inline constexpr ULONG kEcho = Ctl(0x800);            // output = input, information = input length
inline constexpr ULONG kHold = Ctl(0x801);            // forwarded to the hold queue, stays there
inline constexpr ULONG kHoldCancelable = Ctl(0x802);  // kept by the driver, marked cancelable
inline constexpr ULONG kReleaseHeld = Ctl(0x803);     // completes the oldest request of the hold queue
inline constexpr ULONG kKeep = Ctl(0x804);            // kept by the driver, not cancelable (never completed)
inline constexpr ULONG kDoubleComplete = Ctl(0x805);  // completed twice
inline constexpr ULONG kCompleteUnderLock = Ctl(0x806);  // completed while holding a spin lock
inline constexpr ULONG kBlockAtDispatch = Ctl(0x807);    // delays while holding a spin lock
inline constexpr ULONG kLockOrderA = Ctl(0x808);         // takes lock A then B
inline constexpr ULONG kLockOrderB = Ctl(0x809);         // takes lock B then A
inline constexpr ULONG kQueueState = Ctl(0x80A);         // output: state bits of the hold queue (ULONG)
inline constexpr ULONG kMarkAfterCancel = Ctl(0x80B);    // kept; marked cancelable only on kMarkNow
inline constexpr ULONG kMarkNow = Ctl(0x80C);            // marks the kept kMarkAfterCancel request
inline constexpr ULONG kUnmarkKept = Ctl(0x80D);      // unmarks the kept cancelable request; output: status
inline constexpr ULONG kStopHoldQueue = Ctl(0x80E);   // WdfIoQueueStopSynchronously(hold) then start
inline constexpr ULONG kPurgeHoldQueue = Ctl(0x80F);  // WdfIoQueuePurge(hold)
inline constexpr ULONG kStartHoldQueue = Ctl(0x810);  // WdfIoQueueStart(hold)
inline constexpr ULONG kWriteAccess = Ctl(0x811, FILE_WRITE_ACCESS);  // needs write access; echo
inline constexpr ULONG kTakeHeld = Ctl(0x812);       // retrieves the oldest held request and keeps it
inline constexpr ULONG kCompleteTaken = Ctl(0x814);  // completes the request kTakeHeld took
inline constexpr ULONG kForwardTwice = Ctl(0x815);   // forwards to the hold queue twice, then completes it
inline constexpr ULONG kStopIdle = Ctl(0x816);       // WdfDeviceStopIdle(TRUE); completes with its status
inline constexpr ULONG kResumeIdle = Ctl(0x817);     // WdfDeviceResumeIdle
// Marks the kept kMarkAfterCancel request while holding lock A, with a cancel routine that takes
// lock A (faulty).
inline constexpr ULONG kMarkNowUnderLock = Ctl(0x818);
// Marks the kept kMarkAfterCancel request from the timer's callback (DISPATCH_LEVEL), 1 ms later.
inline constexpr ULONG kMarkFromTimer = Ctl(0x840);
inline constexpr ULONG kForwardKept = Ctl(0x819);    // forwards the kept request to the hold queue
inline constexpr ULONG kHasFileObject = Ctl(0x81A);  // output: ULONG 1 when the request has a file object
inline constexpr ULONG kStopWithTimer = Ctl(0x813);  // timer completes the kept request in 10 ms;
                                                     // meanwhile WdfIoQueueStopSynchronously(hold)

// What the sample driver saw, and how it behaves.  Reset by the fixture.
struct State {
  // Behaviour.
  bool exclusive = true;
  bool allow_zero_length = false;
  bool requeue_on_stop = true;
  bool add_fails = false;
  bool wake_settings = false;
  bool hold_static_stop_remove = false;  // taken at open, given back at close
  // Observations.
  int adds = 0, prepares = 0, releases = 0, d0_entries = 0, d0_exits = 0, surprise = 0;
  int creates = 0, closes = 0, cleanups = 0, device_cleanups = 0;
  int reads = 0, writes = 0, controls = 0;
  int stops = 0, resumes = 0, canceled_on_queue = 0, cancel_routines = 0;
  std::vector<ULONG> stop_flags;
  std::vector<WDF_POWER_DEVICE_STATE> d0_exit_targets;
  NTSTATUS unmark_status = STATUS_PENDING;
  ULONG pool_tag_leak = 0;               // allocate a block with this tag in prepare and never free it
  ULONG canceled_on_queue_leak_tag = 0;  // the same, in EvtIoCanceledOnQueue
  bool complete_cancelable_in_stop = false;
  NTSTATUS prepare_status = STATUS_SUCCESS;  // what EvtDevicePrepareHardware answers
  NTSTATUS resume_d0_status = STATUS_SUCCESS;  // what EvtDeviceD0Entry answers after the first
  int self_managed_restarts = 0;               // EvtDeviceSelfManagedIoRestart calls
  bool restart_found_queues_running = false;   // the hold queue dispatched at the last one
  NTSTATUS second_preprocess_status = STATUS_PENDING;  // registering a second read routine
  ULONG registry_value = 0;                            // "SampleValue" read from the hardware key
  std::u16string device_name;                          // from WdfDeviceRetrieveDeviceName
  int preprocessed_reads = 0;
  std::vector<ULONG> contexts_seen;  // request context value each read found
  std::function<void()> wmi_query_hook;  // run by the WMI query callback before it answers
  int wmi_queries = 0;                   // query callbacks run
  // Driver-side state.
  WDFDEVICE device = nullptr;
  WDFQUEUE default_queue = nullptr;
  WDFQUEUE hold_queue = nullptr;
  WDFREQUEST kept = nullptr;   // kHoldCancelable / kMarkAfterCancel / kKeep
  WDFREQUEST taken = nullptr;  // kTakeHeld
  bool in_mark = false;        // inside kMarkNow or kMarkNowUnderLock
  bool cancel_ran_inside_mark = false;
  bool mark_in_timer = false;  // kMarkFromTimer armed
  KIRQL cancel_irql = 0xFF;    // level of the last CancelKept call
  WDFTIMER timer = nullptr;
  LONGLONG stop_returned_at = -1;  // virtual time when the synchronous stop returned
  LONGLONG taken_completed_at = -1;
  KSPIN_LOCK lock_a{}, lock_b{};
};

State& S();

extern WDF_BIND_INFO kBindInfo;
NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

inline constexpr char16_t kDeviceName[] = u"\\Device\\Sample0";
inline constexpr char16_t kLinkName[] = u"\\DosDevices\\SAMPLE1";
inline constexpr char16_t kServiceName[] = u"sample";
// {0F8D2C11-5A3B-4C7E-8E21-6F4B9A0D1C22}: an 8-byte block.
inline constexpr GUID kWmiGuid = {
    0x0F8D2C11, 0x5A3B, 0x4C7E, {0x8E, 0x21, 0x6F, 0x4B, 0x9A, 0x0D, 0x1C, 0x22}};
inline constexpr ULONG kWmiBlockSize = 8;
// {6B0E5E8D-2B67-4E48-9C33-0A8D2E3F4A51}
inline constexpr GUID kInterfaceGuid = {
    0x6B0E5E8D, 0x2B67, 0x4E48, {0x9C, 0x33, 0x0A, 0x8D, 0x2E, 0x3F, 0x4A, 0x51}};

// A simulated system with the sample driver loaded and one device started.
class Fixture : public ::testing::Test {
 public:
  void SetUp() override {
    S() = State{};
    Boot();
  }
  void TearDown() override {
    handle_ = platform::FileHandle();
    system_.reset();
  }
  // Set S() behaviour before calling Boot() again (SetUp calls it with the defaults).
  void Boot(bool plug = true);
  // The system Boot() creates next (chaos runs pick seeds here).
  platform::SystemConfig config_;
  platform::System& sys() { return *system_; }
  platform::SimExecutor& sim() { return *system_->sim(); }
  platform::DevNode* node() { return node_; }
  NTSTATUS Open(platform::FileHandle* out,
                const platform::CallerIdentity& who = platform::CallerIdentity::User(),
                ACCESS_MASK access = GENERIC_READ | GENERIC_WRITE);
  // The handle opened by OpenDefault().
  platform::FileHandle& H() { return handle_; }
  void OpenDefault();
  platform::IoResult Control(ULONG code, std::vector<uint8_t> in = {}, size_t out = 0) {
    return handle_.DeviceIoControl(code, in, out);
  }

  std::unique_ptr<platform::System> system_;
  platform::DevNode* node_ = nullptr;
  platform::FileHandle handle_;
};

}  // namespace sample
