// Port naming and management data blocks.  Not built yet: the device keeps only its device-object
// name; no COM name, device map entry, interface or data block is published.
#include "naming/naming.h"

// Placeholder.
NTSTATUS SerialDoExternalNaming(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
  return STATUS_SUCCESS;
}

// Placeholder.
VOID SerialUndoExternalNaming(PSERIAL_DEVICE_EXTENSION extension) {
  UNREFERENCED_PARAMETER(extension);
}
