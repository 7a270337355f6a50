// Kernel services that read the simulated system: time, delays, system size, WDM version and the
// configuration counts.
#include "kernel/nt.h"
#include "core/thread_state.h"
#include "platform/system.h"

using platform::System;

VOID KeQuerySystemTime(PLARGE_INTEGER current_time) {
  current_time->QuadPart = platform::kSystemTimeEpoch + System::Current().executor().Now();
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  if (!platform::CheckBlockingAllowed("KeDelayExecutionThread")) return STATUS_SUCCESS;
  platform::Executor& executor = System::Current().executor();
  platform::Time100ns duration;
  if (interval->QuadPart < 0) {
    duration = -interval->QuadPart;
  } else {
    duration = interval->QuadPart - platform::kSystemTimeEpoch - executor.Now();
  }
  if (duration > 0) executor.Sleep(duration);
  return STATUS_SUCCESS;
}

// Whatever the configuration holds, as it stands: a value outside the three classes reaches the
// caller, as an unknown class would.
MM_SYSTEMSIZE MmQuerySystemSize() {
  return static_cast<MM_SYSTEMSIZE>(System::Current().config().system_size);
}

BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor) {
  const platform::SystemConfig& c = System::Current().config();
  if (c.wdm_major != major) return c.wdm_major > major ? TRUE : FALSE;
  return c.wdm_minor >= minor ? TRUE : FALSE;
}

PCONFIGURATION_INFORMATION IoGetConfigurationInformation() {
  return &System::Current().configuration_information();
}
