// The management data blocks.  Not built yet: nothing is registered.
#include "naming/naming.h"

// Placeholder.
NTSTATUS SerialWmiRegistration(WDFDEVICE device) {
  UNREFERENCED_PARAMETER(device);
  return STATUS_SUCCESS;
}
