// Driver entry and device creation: driver object, device settings, name loop, capabilities, the
// five queues, six timers and seven DPCs, and the system's serial-port count.
#include "driver/driver_entry.h"

#include "engine/engine.h"
#include "ioctl/ioctl.h"
#include "modem/modem.h"
#include "naming/naming.h"
#include "receive/receive.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

namespace {

// Binds the driver to the framework and builds a complete serial device for each port the system
// adds. DriverEntry registers SerialEvtDeviceAdd, which settles the pre-creation options, creates
// the device under the first free numbered name, attaches queues, timers and DPCs, and publishes
// its names last. The device extension is the shared state: creation fills in its handles, and the
// stop and cleanup routines use them again. A failing step returns its status at once; framework
// objects already made go away with their parent device, and the cleanup callback handles the
// system-wide port count and external names.
PVOID g_function_table[VP_WDF_PROVIDED_FUNC_COUNT];

// Incremented for every name tried, never reset while the driver is loaded.
ULONG g_device_name_counter = 0;

constexpr ULONG kDeviceNameChars = 128;

}  // namespace

// The loader fills the function table through this record before the driver makes framework calls.
// The count here and the array size must stay equal, which is why both use the same constant.
WDF_BIND_INFO VortcomBindInfo = {
    sizeof(WDF_BIND_INFO),      u"KmdfLibrary",   {1, 5, 6000},
    VP_WDF_PROVIDED_FUNC_COUNT, g_function_table, nullptr,
};

// Gives the number the next attempt will use, not the number of devices. With names 0 and 1 tried
// it returns 2, even if one of them was already taken.
ULONG SerialDeviceNameCounter() {
  return g_device_name_counter;
}

NTSTATUS DriverEntry(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path) {
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "DriverEntry");

  // The counter starts at 0 with every load of the driver.
  g_device_name_counter = 0;

  WDF_OBJECT_ATTRIBUTES attributes;
  WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
  attributes.EvtCleanupCallback = SerialEvtDriverContextCleanup;

  WDF_DRIVER_CONFIG config;
  WDF_DRIVER_CONFIG_INIT(&config, SerialEvtDeviceAdd);

  WDFDRIVER driver = nullptr;
  const NTSTATUS status = WdfDriverCreate(driver_object, registry_path, &attributes, &config, &driver);
  if (!NT_SUCCESS(status)) {
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_PNP, "WdfDriverCreate failed %x", status);
    return status;
  }
  // Done only once the driver object exists, and before a device can be added, since that happens
  // after DriverEntry returns. No result is checked here, so loading succeeds whatever this read
  // finds.
  SerialUSB_RegReadExtBaudrate(registry_path);
  return status;
}

VOID SerialEvtDriverContextCleanup(WDFOBJECT driver) {
  UNREFERENCED_PARAMETER(driver);
}

// The order matters: settings in device_init count only until WdfDeviceCreate consumes it, while
// queues, timers and DPCs need the finished device handle. An early return does not free
// device_init, because the framework still owns it.
NTSTATUS SerialEvtDeviceAdd(WDFDRIVER driver, PWDFDEVICE_INIT device_init) {
  SerialTrace(SERIAL_TRACE_INFO, SERIAL_TRACE_PNP, "SerialEvtDeviceAdd");
  NTSTATUS status;

  // 1. Device object settings.
  WdfDeviceInitSetCharacteristics(device_init, FILE_DEVICE_SECURE_OPEN, TRUE);
  // A protected list, so nothing is inherited: full access for the system, read, write and execute
  // for administrators, read and write for everyone, and read for restricted code.
  static WCHAR sddl_text[] = u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)";
  UNICODE_STRING sddl;
  RtlInitUnicodeString(&sddl, sddl_text);
  WdfDeviceInitAssignSDDLString(device_init, &sddl);
  // Allows one open handle at a time; a second open fails until the first is closed.
  WdfDeviceInitSetExclusive(device_init, TRUE);
  WdfDeviceInitSetDeviceType(device_init, FILE_DEVICE_SERIAL_PORT);

  WDF_OBJECT_ATTRIBUTES request_attributes;
  // Makes the framework allocate a REQUEST_CONTEXT with each request, so handlers need no
  // allocation of their own for per-request state.
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&request_attributes, REQUEST_CONTEXT);
  WdfDeviceInitSetRequestAttributes(device_init, &request_attributes);

  WDF_PNPPOWER_EVENT_CALLBACKS pnp_power;
  WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnp_power);
  pnp_power.EvtDevicePrepareHardware = SerialEvtPrepareHardware;
  pnp_power.EvtDeviceReleaseHardware = SerialEvtReleaseHardware;
  pnp_power.EvtDeviceD0Entry = SerialEvtDeviceD0Entry;
  pnp_power.EvtDeviceD0Exit = SerialEvtDeviceD0Exit;
  pnp_power.EvtDeviceSelfManagedIoRestart = SerialEvtDeviceSelfManagedIoRestart;
  WdfDeviceInitSetPnpPowerEventCallbacks(device_init, &pnp_power);

  // 2. Open and close: framework file callbacks, or WDM routines on older platforms.
  if (IoIsWdmVersionAvailable(1, 0x30)) {
    WDF_FILEOBJECT_CONFIG file_config;
    WDF_FILEOBJECT_CONFIG_INIT(&file_config, SerialEvtDeviceFileCreate, SerialEvtFileClose, nullptr);
    file_config.AutoForwardCleanupClose = WdfUseDefault;
    // Tells the framework to leave the FsContext fields of the file object alone and find its own
    // file object another way.
    file_config.FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
    WDF_OBJECT_ATTRIBUTES file_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&file_attributes);
    // Open and close callbacks are not serialized with the queue callbacks, unlike the device
    // scope chosen below. State they share therefore needs its own locking.
    file_attributes.SynchronizationScope = WdfSynchronizationScopeNone;
    WdfDeviceInitSetFileObjectConfig(device_init, &file_config, &file_attributes);
  } else {
    // A preprocess routine receives the IRP before the framework does. The null minor table with
    // count 0 registers it for the major function as a whole.
    status = WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialWdmDeviceFileCreate,
                                                         IRP_MJ_CREATE, nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialWdmFileClose, IRP_MJ_CLOSE,
                                                         nullptr, 0);
    if (!NT_SUCCESS(status)) return status;
  }

  // 3. The other pre-processed major functions.
  status =
      WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialFlush, IRP_MJ_FLUSH_BUFFERS, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  status = WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialQueryInformationFile,
                                                       IRP_MJ_QUERY_INFORMATION, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  // The same routine serves query and set, so it has to tell them apart by the IRP's major
  // function.
  status = WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialQueryInformationFile,
                                                       IRP_MJ_SET_INFORMATION, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;
  // Reads reach this routine first, and SerialEvtIoRead sees one only if it is passed on to the
  // framework. Writes have no such detour and go straight to the default queue.
  status =
      WdfDeviceInitAssignWdmIrpPreprocessCallback(device_init, SerialWdmFileRead, IRP_MJ_READ, nullptr, 0);
  if (!NT_SUCCESS(status)) return status;

  // 4. Name loop: a taken name moves on to the next number, without limit.
  WCHAR name_buffer[kDeviceNameChars];
  // The maximum length is in bytes: 128 characters make 256. The buffer must outlive the loop's
  // calls that use the name.
  UNICODE_STRING device_name = {0, (USHORT)sizeof(name_buffer), name_buffer};
  WDFDEVICE device = nullptr;
  for (;;) {
    // The number is used up before the attempt, so a collision cannot retry the same name. If 0 is
    // taken, the next pass tries 1 and the counter ends at 2.
    const ULONG number = g_device_name_counter++;
    device_name.Length = 0;
    status = RtlUnicodeStringPrintf(&device_name, u"\\Device\\QuillarkSerial%u", number);
    if (!NT_SUCCESS(status)) return status;
    status = WdfDeviceInitAssignName(device_init, &device_name);
    if (!NT_SUCCESS(status)) return status;

    WDF_OBJECT_ATTRIBUTES device_attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&device_attributes, SERIAL_DEVICE_EXTENSION);
    // Attached at creation, so the cleanup also runs when a later step of this function fails.
    device_attributes.EvtCleanupCallback = SerialEvtDeviceContextCleanup;
    device_attributes.ExecutionLevel = WdfExecutionLevelPassive;
    // Queue callbacks of one device run one at a time, and the level above keeps them at
    // PASSIVE_LEVEL. Timer and DPC callbacks stay outside this scope; see their
    // AutomaticSerialization.
    device_attributes.SynchronizationScope = WdfSynchronizationScopeDevice;
    status = WdfDeviceCreate(&device_init, &device_attributes, &device);
    // After a collision device_init is still valid with its settings, so only a new name is
    // needed. After success the framework has taken it over and it must not be used again.
    if (status == STATUS_OBJECT_NAME_COLLISION) continue;
    if (!NT_SUCCESS(status)) return status;
    break;
  }

  // 5. Context, driver object and capabilities.
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  extension->DriverObject = WdfDriverWdmGetDriverObject(driver);
  WDF_DEVICE_PNP_CAPABILITIES capabilities;
  WDF_DEVICE_PNP_CAPABILITIES_INIT(&capabilities);
  capabilities.Removable = WdfTrue;
  capabilities.SurpriseRemovalOK = WdfTrue;
  capabilities.EjectSupported = WdfFalse;
  capabilities.Address = 0xFFFFFFFF;
  capabilities.UINumber = 0xFFFFFFFF;
  WdfDeviceSetPnpCapabilities(device, &capabilities);

  // 6. Identity and locks; everything else is zero already.
  extension->DeviceObject = WdfDeviceWdmGetDeviceObject(device);
  extension->Device = device;
  extension->PortIsOpen = FALSE;
  extension->SymbolicLinkCreated = FALSE;
  // Both locks must be ready before a queue, timer or DPC callback can take them, so they precede
  // the creation of those objects.
  KeInitializeSpinLock(&extension->ControlLock);
  KeInitializeSpinLock(&extension->BufferLock);

  // 7. The default queue, then the four manual queues.
  WDF_IO_QUEUE_CONFIG queue_config;
  WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queue_config, WdfIoQueueDispatchParallel);
  // The framework completes zero-length reads and writes itself, so the handlers do not receive
  // them.
  queue_config.AllowZeroLengthRequests = FALSE;
  queue_config.PowerManaged = WdfUseDefault;
  queue_config.EvtIoRead = SerialEvtIoRead;
  queue_config.EvtIoWrite = SerialEvtIoWrite;
  queue_config.EvtIoDeviceControl = SerialEvtIoDeviceControl;
  queue_config.EvtIoInternalDeviceControl = SerialEvtIoInternalDeviceControl;
  queue_config.EvtIoStop = SerialEvtIoStop;
  queue_config.EvtIoResume = SerialEvtIoResume;
  queue_config.EvtIoCanceledOnQueue = SerialEvtCanceledOnQueue;
  WDFQUEUE default_queue = nullptr;
  status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, &default_queue);
  if (!NT_SUCCESS(status)) return status;

  // The table holds addresses of extension fields, so the loop stores each new handle directly in
  // its place.
  WDFQUEUE* const manual_queues[] = {&extension->ReadQueue, &extension->WriteQueue, &extension->MaskQueue,
                                     &extension->PurgeQueue};
  for (WDFQUEUE* queue : manual_queues) {
    // The structure is reused, and this initialization wipes the default queue's dispatch
    // handlers. A manual queue then holds its requests until the driver takes them out.
    WDF_IO_QUEUE_CONFIG_INIT(&queue_config, WdfIoQueueDispatchManual);
    queue_config.PowerManaged = WdfUseDefault;
    queue_config.EvtIoStop = SerialEvtIoStop;
    queue_config.EvtIoResume = SerialEvtIoResume;
    queue_config.EvtIoCanceledOnQueue = SerialEvtCanceledOnQueue;
    status = WdfIoQueueCreate(device, &queue_config, WDF_NO_OBJECT_ATTRIBUTES, queue);
    if (!NT_SUCCESS(status)) return status;
  }

  // 8. Timers and DPCs.
  status = SerialCreateTimersAndDpcs(extension);
  if (!NT_SUCCESS(status)) return status;

  // 9. Management data blocks.
  status = SerialWmiRegistration(device);
  if (!NT_SUCCESS(status)) return status;

  // 10. External names.
  status = SerialDoExternalNaming(extension);
  if (!NT_SUCCESS(status)) return status;

  // 11. Count the port; the cleanup undoes exactly this.
  IoGetConfigurationInformation()->SerialCount++;
  extension->SerialCountIncremented = TRUE;
  return status;
}

// On failure the remaining handles are not created; those already made are children of the device
// and are deleted with it.
NTSTATUS SerialCreateTimersAndDpcs(PSERIAL_DEVICE_EXTENSION extension) {
  struct TimerSpec {
    WDFTIMER* timer;
    PFN_WDF_TIMER callback;
  };
  const TimerSpec timers[] = {
      {&extension->ReadRequestTotalTimer, SerialReadTimeout},
      {&extension->ReadRequestIntervalTimer, SerialIntervalReadTimeout},
      {&extension->WriteRequestTotalTimer, SerialWriteTimeout},
      {&extension->ImmediateTotalTimer, SerialTimeoutImmediate},
      {&extension->XoffCountTimer, SerialTimeoutXoff},
      {&extension->LowerRTSTimer, SerialInvokePerhapsLowerRTS},
  };
  for (const TimerSpec& spec : timers) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, spec.callback);
    // One-shot: a timer fires once per start and must be started again for the next timeout.
    config.Period = 0;
    // Automatic serialization cannot be combined with a passive-level device, and creation would
    // fail. The callbacks run at DISPATCH_LEVEL, possibly alongside queue callbacks, and need the
    // extension's spin locks for shared state.
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = extension->Device;
    const NTSTATUS status = WdfTimerCreate(&config, &attributes, spec.timer);
    if (!NT_SUCCESS(status)) return status;
  }

  struct DpcSpec {
    WDFDPC* dpc;
    PFN_WDF_DPC callback;
  };
  // Creation order: the immediate-character DPC comes before the wait DPC.
  const DpcSpec dpcs[] = {
      {&extension->CompleteWriteDpc, SerialCompleteWrite},
      {&extension->CompleteReadDpc, SerialCompleteRead},
      {&extension->CommErrorDpc, SerialCommError},
      {&extension->CompleteImmediateDpc, SerialCompleteImmediate},
      {&extension->CommWaitDpc, SerialCompleteWait},
      {&extension->XoffCountCompleteDpc, SerialCompleteXoff},
      {&extension->StartTimerLowerRTSDpc, SerialStartTimerLowerRTS},
  };
  for (const DpcSpec& spec : dpcs) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, spec.callback);
    // Off for the same reason as for the timers.
    config.AutomaticSerialization = FALSE;
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.ParentObject = extension->Device;
    const NTSTATUS status = WdfDpcCreate(&config, &attributes, spec.dpc);
    if (!NT_SUCCESS(status)) return status;
  }
  return STATUS_SUCCESS;
}

// Requires that SerialCreateTimersAndDpcs succeeded, since the handles are used unchecked. TRUE
// waits for running callbacks, so call this at PASSIVE_LEVEL and not from one of them. Timers go
// first because a timer callback still running could queue a DPC, which the second group then
// catches.
VOID SerialStopTimersAndDpcs(PSERIAL_DEVICE_EXTENSION extension) {
  WdfTimerStop(extension->ReadRequestTotalTimer, TRUE);
  WdfTimerStop(extension->ReadRequestIntervalTimer, TRUE);
  WdfTimerStop(extension->WriteRequestTotalTimer, TRUE);
  WdfTimerStop(extension->ImmediateTotalTimer, TRUE);
  WdfTimerStop(extension->XoffCountTimer, TRUE);
  WdfTimerStop(extension->LowerRTSTimer, TRUE);

  WdfDpcCancel(extension->CompleteWriteDpc, TRUE);
  WdfDpcCancel(extension->CompleteReadDpc, TRUE);
  WdfDpcCancel(extension->CommErrorDpc, TRUE);
  WdfDpcCancel(extension->CompleteImmediateDpc, TRUE);
  WdfDpcCancel(extension->CommWaitDpc, TRUE);
  WdfDpcCancel(extension->XoffCountCompleteDpc, TRUE);
  WdfDpcCancel(extension->StartTimerLowerRTSDpc, TRUE);
}

VOID SerialEvtDeviceContextCleanup(WDFOBJECT device) {
  PSERIAL_DEVICE_EXTENSION extension = SerialGetDeviceExtension(device);
  // The flag is set only at the very end of SerialEvtDeviceAdd, so a half-built device leaves the
  // system's count alone. The naming undo below has no such check and runs for those devices too.
  if (extension->SerialCountIncremented) IoGetConfigurationInformation()->SerialCount--;
  SerialUndoExternalNaming(extension);
}
