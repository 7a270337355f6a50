// The driver framework as the driver sees it: object model, driver and device objects, queues,
// requests, memory, strings, registry keys, timers, DPCs, file objects, I/O targets and WMI
// instances.  USB targets are in wdfusb.h.
//
// Declared from the framework's public behaviour.  Where the framework's documentation leaves a
// choice, the comment beside the declaration says what this platform does.
#pragma once

#include "kernel/nt.h"

// ---------------------------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------------------------
typedef void* WDFOBJECT;
typedef void* WDFCONTEXT;
#define VP_DECLARE_HANDLE(name) typedef struct name##__* name
VP_DECLARE_HANDLE(WDFDRIVER);
VP_DECLARE_HANDLE(WDFDEVICE);
VP_DECLARE_HANDLE(WDFQUEUE);
VP_DECLARE_HANDLE(WDFREQUEST);
VP_DECLARE_HANDLE(WDFTIMER);
VP_DECLARE_HANDLE(WDFDPC);
VP_DECLARE_HANDLE(WDFMEMORY);
VP_DECLARE_HANDLE(WDFSTRING);
VP_DECLARE_HANDLE(WDFKEY);
VP_DECLARE_HANDLE(WDFFILEOBJECT);
VP_DECLARE_HANDLE(WDFIOTARGET);
VP_DECLARE_HANDLE(WDFUSBDEVICE);
VP_DECLARE_HANDLE(WDFUSBINTERFACE);
VP_DECLARE_HANDLE(WDFUSBPIPE);
VP_DECLARE_HANDLE(WDFWMIINSTANCE);
VP_DECLARE_HANDLE(WDFWMIPROVIDER);
VP_DECLARE_HANDLE(WDFCMRESLIST);
#undef VP_DECLARE_HANDLE
typedef struct WDFDEVICE_INIT WDFDEVICE_INIT, *PWDFDEVICE_INIT;

#define WDF_NO_OBJECT_ATTRIBUTES nullptr
#define WDF_NO_HANDLE nullptr
#define WDF_NO_CONTEXT nullptr
#define WDF_NO_SEND_OPTIONS nullptr

typedef enum _WDF_TRI_STATE { WdfFalse = FALSE, WdfTrue = TRUE, WdfUseDefault = 2 } WDF_TRI_STATE;

// ---------------------------------------------------------------------------------------------
// Object model
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_EXECUTION_LEVEL {
  WdfExecutionLevelInvalid = 0,
  WdfExecutionLevelInheritFromParent,
  WdfExecutionLevelPassive,
  WdfExecutionLevelDispatch,
} WDF_EXECUTION_LEVEL;

typedef enum _WDF_SYNCHRONIZATION_SCOPE {
  WdfSynchronizationScopeInvalid = 0,
  WdfSynchronizationScopeInheritFromParent,
  WdfSynchronizationScopeDevice,
  WdfSynchronizationScopeQueue,
  WdfSynchronizationScopeNone,
} WDF_SYNCHRONIZATION_SCOPE;

typedef VOID (*PFN_WDF_OBJECT_CONTEXT_CLEANUP)(WDFOBJECT object);
typedef VOID (*PFN_WDF_OBJECT_CONTEXT_DESTROY)(WDFOBJECT object);

typedef struct _WDF_OBJECT_CONTEXT_TYPE_INFO {
  ULONG Size;
  PCSTR ContextName;
  size_t ContextSize;
  const struct _WDF_OBJECT_CONTEXT_TYPE_INFO* UniqueType;
  PVOID EvtDriverGetUniqueContextType;
} WDF_OBJECT_CONTEXT_TYPE_INFO, *PWDF_OBJECT_CONTEXT_TYPE_INFO;
typedef const WDF_OBJECT_CONTEXT_TYPE_INFO* PCWDF_OBJECT_CONTEXT_TYPE_INFO;

typedef struct _WDF_OBJECT_ATTRIBUTES {
  ULONG Size;
  PFN_WDF_OBJECT_CONTEXT_CLEANUP EvtCleanupCallback;
  PFN_WDF_OBJECT_CONTEXT_DESTROY EvtDestroyCallback;
  WDF_EXECUTION_LEVEL ExecutionLevel;
  WDF_SYNCHRONIZATION_SCOPE SynchronizationScope;
  WDFOBJECT ParentObject;
  size_t ContextSizeOverride;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ContextTypeInfo;
} WDF_OBJECT_ATTRIBUTES, *PWDF_OBJECT_ATTRIBUTES;

inline VOID WDF_OBJECT_ATTRIBUTES_INIT(PWDF_OBJECT_ATTRIBUTES a) {
  memset(a, 0, sizeof(*a));
  a->Size = sizeof(*a);
  a->ExecutionLevel = WdfExecutionLevelInheritFromParent;
  a->SynchronizationScope = WdfSynchronizationScopeInheritFromParent;
}

// Declares a context type and its accessor, e.g.
//   WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(SERIAL_DEVICE_EXTENSION, SerialGetDeviceExtension)
#define WDF_TYPE_NAME_TO_TYPE_INFO(type) _WDF_##type##_TYPE_INFO
#define WDF_GET_CONTEXT_TYPE_INFO(type) (&WDF_TYPE_NAME_TO_TYPE_INFO(type))
#define WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, accessor)                                           \
  inline const WDF_OBJECT_CONTEXT_TYPE_INFO WDF_TYPE_NAME_TO_TYPE_INFO(type) = {                     \
      sizeof(WDF_OBJECT_CONTEXT_TYPE_INFO), #type, sizeof(type), &WDF_TYPE_NAME_TO_TYPE_INFO(type), \
      nullptr};                                                                                      \
  inline type* accessor(WDFOBJECT handle) {                                                          \
    return static_cast<type*>(WdfObjectGetTypedContextWorker(handle, WDF_GET_CONTEXT_TYPE_INFO(type))); \
  }
#define WDF_DECLARE_CONTEXT_TYPE(type) WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(type, WdfObjectGet_##type)

#define WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type) \
  (attributes)->ContextTypeInfo = WDF_GET_CONTEXT_TYPE_INFO(type)
#define WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(attributes, type) \
  do {                                                            \
    WDF_OBJECT_ATTRIBUTES_INIT(attributes);                       \
    WDF_OBJECT_ATTRIBUTES_SET_CONTEXT_TYPE(attributes, type);     \
  } while (0)

// The context of the given type, zero-filled when the object was created; null when the object has
// no context of that type.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type_info);
NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context);
// Deletes the object and its children (children first); cleanup callbacks run child before parent.
// Objects the framework owns the lifetime of (devices, queues, framework-delivered requests) are
// not deleted this way; the verifier reports an attempt.
VOID WdfObjectDelete(WDFOBJECT object);
VOID WdfObjectReferenceActual(WDFOBJECT object, PVOID tag, LONG line, PCSTR file);
VOID WdfObjectDereferenceActual(WDFOBJECT object, PVOID tag, LONG line, PCSTR file);
#define WdfObjectReference(o) WdfObjectReferenceActual((o), nullptr, __LINE__, __FILE__)
#define WdfObjectDereference(o) WdfObjectDereferenceActual((o), nullptr, __LINE__, __FILE__)

// ---------------------------------------------------------------------------------------------
// Framework binding (the loader)
// ---------------------------------------------------------------------------------------------
typedef struct _WDF_VERSION {
  ULONG Major;
  ULONG Minor;
  ULONG Build;
} WDF_VERSION;

typedef struct _WDF_BIND_INFO {
  ULONG Size;
  PCWSTR Component;  // u"KmdfLibrary"
  WDF_VERSION Version;
  ULONG FuncCount;   // slots in the driver's function table
  PVOID* FuncTable;
  PVOID Module;
} WDF_BIND_INFO, *PWDF_BIND_INFO;

typedef struct _WDF_DRIVER_GLOBALS {
  WDFDRIVER Driver;
  ULONG DriverFlags;
  ULONG DriverTag;
  CHAR DriverName[32];
  BOOLEAN DisplaceDriverUnload;
} WDF_DRIVER_GLOBALS, *PWDF_DRIVER_GLOBALS;

// Binds a driver image to the framework.  This platform provides component "KmdfLibrary" version
// 1.5 with a 387-slot function table: a bind record for another component, a major version other
// than 1, a minor version above 5 or a larger function table is refused with
// STATUS_OBJECT_NAME_NOT_FOUND (unknown component) or STATUS_NOT_SUPPORTED (version).
NTSTATUS WdfVersionBind(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path, PWDF_BIND_INFO bind_info,
                        PWDF_DRIVER_GLOBALS* globals);
NTSTATUS WdfVersionUnbind(PUNICODE_STRING registry_path, PWDF_BIND_INFO bind_info, PWDF_DRIVER_GLOBALS globals);
#define VP_WDF_PROVIDED_MAJOR 1
#define VP_WDF_PROVIDED_MINOR 5
#define VP_WDF_PROVIDED_BUILD 6000
#define VP_WDF_PROVIDED_FUNC_COUNT 387

typedef NTSTATUS (*PDRIVER_INITIALIZE)(PDRIVER_OBJECT driver_object, PUNICODE_STRING registry_path);

// ---------------------------------------------------------------------------------------------
// Driver
// ---------------------------------------------------------------------------------------------
typedef NTSTATUS (*PFN_WDF_DRIVER_DEVICE_ADD)(WDFDRIVER driver, PWDFDEVICE_INIT device_init);
typedef VOID (*PFN_WDF_DRIVER_UNLOAD)(WDFDRIVER driver);

typedef struct _WDF_DRIVER_CONFIG {
  ULONG Size;
  PFN_WDF_DRIVER_DEVICE_ADD EvtDriverDeviceAdd;
  PFN_WDF_DRIVER_UNLOAD EvtDriverUnload;
  ULONG DriverInitFlags;
  ULONG DriverPoolTag;
} WDF_DRIVER_CONFIG, *PWDF_DRIVER_CONFIG;

inline VOID WDF_DRIVER_CONFIG_INIT(PWDF_DRIVER_CONFIG c, PFN_WDF_DRIVER_DEVICE_ADD add) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDriverDeviceAdd = add;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT driver_object, PCUNICODE_STRING registry_path,
                         PWDF_OBJECT_ATTRIBUTES attributes, PWDF_DRIVER_CONFIG config, WDFDRIVER* driver);
PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER driver);
PWSTR WdfDriverGetRegistryPath(WDFDRIVER driver);

// ---------------------------------------------------------------------------------------------
// Device initialisation and devices
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_POWER_DEVICE_STATE {
  WdfPowerDeviceInvalid = 0,
  WdfPowerDeviceD0,
  WdfPowerDeviceD1,
  WdfPowerDeviceD2,
  WdfPowerDeviceD3,
  WdfPowerDeviceD3Final,
  WdfPowerDevicePrepareForHibernation,
  WdfPowerDeviceMaximum,
} WDF_POWER_DEVICE_STATE;

typedef NTSTATUS (*PFN_WDF_DEVICE_D0_ENTRY)(WDFDEVICE device, WDF_POWER_DEVICE_STATE previous_state);
typedef NTSTATUS (*PFN_WDF_DEVICE_D0_EXIT)(WDFDEVICE device, WDF_POWER_DEVICE_STATE target_state);
typedef NTSTATUS (*PFN_WDF_DEVICE_PREPARE_HARDWARE)(WDFDEVICE device, WDFCMRESLIST resources_raw,
                                                   WDFCMRESLIST resources_translated);
typedef NTSTATUS (*PFN_WDF_DEVICE_RELEASE_HARDWARE)(WDFDEVICE device, WDFCMRESLIST resources_translated);
typedef VOID (*PFN_WDF_DEVICE_SURPRISE_REMOVAL)(WDFDEVICE device);
typedef NTSTATUS (*PFN_WDF_DEVICE_QUERY_REMOVE)(WDFDEVICE device);
typedef NTSTATUS (*PFN_WDF_DEVICE_QUERY_STOP)(WDFDEVICE device);
// Called at PASSIVE_LEVEL each time the device is back in D0 after a sleep or a stop, once the
// power-managed queues have been restarted (not at the first start).  A failure fails the device
// as a failed D0 entry does.
typedef NTSTATUS (*PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART)(WDFDEVICE device);

typedef struct _WDF_PNPPOWER_EVENT_CALLBACKS {
  ULONG Size;
  PFN_WDF_DEVICE_D0_ENTRY EvtDeviceD0Entry;
  PVOID EvtDeviceD0EntryPostInterruptsEnabled;
  PFN_WDF_DEVICE_D0_EXIT EvtDeviceD0Exit;
  PVOID EvtDeviceD0ExitPreInterruptsDisabled;
  PFN_WDF_DEVICE_PREPARE_HARDWARE EvtDevicePrepareHardware;
  PFN_WDF_DEVICE_RELEASE_HARDWARE EvtDeviceReleaseHardware;
  PVOID EvtDeviceSelfManagedIoCleanup;
  PVOID EvtDeviceSelfManagedIoFlush;
  PVOID EvtDeviceSelfManagedIoInit;
  PVOID EvtDeviceSelfManagedIoSuspend;
  PFN_WDF_DEVICE_SELF_MANAGED_IO_RESTART EvtDeviceSelfManagedIoRestart;
  PFN_WDF_DEVICE_SURPRISE_REMOVAL EvtDeviceSurpriseRemoval;
  PFN_WDF_DEVICE_QUERY_REMOVE EvtDeviceQueryRemove;
  PFN_WDF_DEVICE_QUERY_STOP EvtDeviceQueryStop;
  PVOID EvtDeviceUsageNotification;
  PVOID EvtDeviceRelationsQuery;
} WDF_PNPPOWER_EVENT_CALLBACKS, *PWDF_PNPPOWER_EVENT_CALLBACKS;

inline VOID WDF_PNPPOWER_EVENT_CALLBACKS_INIT(PWDF_PNPPOWER_EVENT_CALLBACKS c) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
}

typedef enum _WDF_FILEOBJECT_CLASS {
  WdfFileObjectInvalid = 0,
  WdfFileObjectNotRequired = 1,
  WdfFileObjectWdfCanUseFsContext = 2,
  WdfFileObjectWdfCanUseFsContext2 = 3,
  WdfFileObjectWdfCannotUseFsContexts = 4,
  WdfFileObjectCanBeOptional = (int)0x80000000,
} WDF_FILEOBJECT_CLASS;

typedef VOID (*PFN_WDF_DEVICE_FILE_CREATE)(WDFDEVICE device, WDFREQUEST request, WDFFILEOBJECT file_object);
typedef VOID (*PFN_WDF_FILE_CLOSE)(WDFFILEOBJECT file_object);
typedef VOID (*PFN_WDF_FILE_CLEANUP)(WDFFILEOBJECT file_object);

typedef struct _WDF_FILEOBJECT_CONFIG {
  ULONG Size;
  PFN_WDF_DEVICE_FILE_CREATE EvtDeviceFileCreate;
  PFN_WDF_FILE_CLOSE EvtFileClose;
  PFN_WDF_FILE_CLEANUP EvtFileCleanup;
  WDF_TRI_STATE AutoForwardCleanupClose;
  WDF_FILEOBJECT_CLASS FileObjectClass;
} WDF_FILEOBJECT_CONFIG, *PWDF_FILEOBJECT_CONFIG;

inline VOID WDF_FILEOBJECT_CONFIG_INIT(PWDF_FILEOBJECT_CONFIG c, PFN_WDF_DEVICE_FILE_CREATE create,
                                       PFN_WDF_FILE_CLOSE close, PFN_WDF_FILE_CLEANUP cleanup) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDeviceFileCreate = create;
  c->EvtFileClose = close;
  c->EvtFileCleanup = cleanup;
  c->FileObjectClass = WdfFileObjectWdfCannotUseFsContexts;
  c->AutoForwardCleanupClose = WdfUseDefault;
}

typedef NTSTATUS (*PFN_WDFDEVICE_WDM_IRP_PREPROCESS)(WDFDEVICE device, PIRP irp);

VOID WdfDeviceInitSetCharacteristics(PWDFDEVICE_INIT init, ULONG characteristics, BOOLEAN or_in_values);
NTSTATUS WdfDeviceInitAssignSDDLString(PWDFDEVICE_INIT init, PCUNICODE_STRING sddl);
VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT init, BOOLEAN is_exclusive);
VOID WdfDeviceInitSetDeviceType(PWDFDEVICE_INIT init, ULONG device_type);
VOID WdfDeviceInitSetRequestAttributes(PWDFDEVICE_INIT init, PWDF_OBJECT_ATTRIBUTES request_attributes);
VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT init, PWDF_PNPPOWER_EVENT_CALLBACKS callbacks);
VOID WdfDeviceInitSetFileObjectConfig(PWDFDEVICE_INIT init, PWDF_FILEOBJECT_CONFIG config,
                                      PWDF_OBJECT_ATTRIBUTES file_object_attributes);
// Registers a routine that sees every IRP of the major function before the framework does.  With
// no minor functions given it sees all of them.  A second registration for the same major function
// fails with STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(PWDFDEVICE_INIT init, PFN_WDFDEVICE_WDM_IRP_PREPROCESS routine,
                                                     UCHAR major_function, PUCHAR minor_functions,
                                                     ULONG num_minor_functions);
NTSTATUS WdfDeviceInitAssignName(PWDFDEVICE_INIT init, PCUNICODE_STRING device_name);
// Creates the device from its initialisation object.  A name already present in the object
// namespace gives STATUS_OBJECT_NAME_COLLISION; *device_init stays valid then, so that the caller
// can assign another name and try again.  On success *device_init is set to null.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* device_init, PWDF_OBJECT_ATTRIBUTES device_attributes, WDFDEVICE* device);

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetAttachedDevice(WDFDEVICE device);
PDEVICE_OBJECT WdfDeviceWdmGetPhysicalDevice(WDFDEVICE device);
WDFDRIVER WdfDeviceGetDriver(WDFDEVICE device);
// Hands an IRP whose pre-processing routine skipped its stack location on to the framework, which
// presents it to the queues; returns STATUS_PENDING when a queue took it, or the IRP's final status.
NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, PIRP irp);

typedef struct _WDF_DEVICE_PNP_CAPABILITIES {
  ULONG Size;
  WDF_TRI_STATE LockSupported;
  WDF_TRI_STATE EjectSupported;
  WDF_TRI_STATE Removable;
  WDF_TRI_STATE DockDevice;
  WDF_TRI_STATE UniqueID;
  WDF_TRI_STATE SilentInstall;
  WDF_TRI_STATE SurpriseRemovalOK;
  WDF_TRI_STATE HardwareDisabled;
  WDF_TRI_STATE NoDisplayInUI;
  ULONG Address;
  ULONG UINumber;
} WDF_DEVICE_PNP_CAPABILITIES, *PWDF_DEVICE_PNP_CAPABILITIES;

inline VOID WDF_DEVICE_PNP_CAPABILITIES_INIT(PWDF_DEVICE_PNP_CAPABILITIES c) {
  c->Size = sizeof(*c);
  c->LockSupported = c->EjectSupported = c->Removable = c->DockDevice = c->UniqueID = c->SilentInstall =
      c->SurpriseRemovalOK = c->HardwareDisabled = c->NoDisplayInUI = WdfUseDefault;
  c->Address = c->UINumber = (ULONG)-1;
}
VOID WdfDeviceSetPnpCapabilities(WDFDEVICE device, PWDF_DEVICE_PNP_CAPABILITIES capabilities);

// The framework removes the link when the device is removed.
NTSTATUS WdfDeviceCreateSymbolicLink(WDFDEVICE device, PCUNICODE_STRING symbolic_link_name);
// Enabled when the device starts, disabled when it is removed.
NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE device, const GUID* interface_class_guid,
                                        PCUNICODE_STRING reference_string);
// Takes a power reference; with wait_for_d0 it returns once the device is in D0.  Fails with
// STATUS_INVALID_DEVICE_STATE when the device is being removed.
NTSTATUS WdfDeviceStopIdle(WDFDEVICE device, BOOLEAN wait_for_d0);
VOID WdfDeviceResumeIdle(WDFDEVICE device);
// FALSE: query-stop and query-remove are refused from now on; TRUE allows them again.  Calls nest
// as a count, as in the framework.
VOID WdfDeviceSetStaticStopRemove(WDFDEVICE device, BOOLEAN stoppable);

#define PLUGPLAY_REGKEY_DEVICE 1
#define PLUGPLAY_REGKEY_DRIVER 2
#define PLUGPLAY_REGKEY_CURRENT_HWPROFILE 4
NTSTATUS WdfDeviceOpenRegistryKey(WDFDEVICE device, ULONG device_instance_key_type, ACCESS_MASK desired_access,
                                  PWDF_OBJECT_ATTRIBUTES key_attributes, WDFKEY* key);
NTSTATUS WdfRegistryQueryULong(WDFKEY key, PCUNICODE_STRING value_name, PULONG value);
// Copies a REG_SZ value into value's buffer (at most MaximumLength bytes); value_byte_length, when
// given, receives the value's length in bytes including its terminator.  A buffer too small gives
// STATUS_BUFFER_OVERFLOW with the length reported.
NTSTATUS WdfRegistryQueryUnicodeString(WDFKEY key, PCUNICODE_STRING value_name, PUSHORT value_byte_length,
                                       PUNICODE_STRING value);
NTSTATUS WdfRegistryAssignULong(WDFKEY key, PCUNICODE_STRING value_name, ULONG value);
NTSTATUS WdfRegistryAssignUnicodeString(WDFKEY key, PCUNICODE_STRING value_name, PCUNICODE_STRING value);
VOID WdfRegistryClose(WDFKEY key);

typedef enum _DEVICE_POWER_STATE {
  PowerDeviceUnspecified = 0,
  PowerDeviceD0,
  PowerDeviceD1,
  PowerDeviceD2,
  PowerDeviceD3,
  PowerDeviceMaximum,
} DEVICE_POWER_STATE;

typedef enum _WDF_POWER_POLICY_SX_WAKE_USER_CONTROL {
  WakeUserControlInvalid = 0,
  WakeDoNotAllowUserControl,
  WakeAllowUserControl,
} WDF_POWER_POLICY_SX_WAKE_USER_CONTROL;

// The record as framework version 1.5 lays it out (16 bytes); later versions append fields.
typedef struct _WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS {
  ULONG Size;
  DEVICE_POWER_STATE DxState;
  WDF_POWER_POLICY_SX_WAKE_USER_CONTROL UserControlOfWakeSettings;
  WDF_TRI_STATE Enabled;
} WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS, *PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS;
static_assert(sizeof(WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS) == 16);

inline VOID WDF_DEVICE_POWER_POLICY_WAKE_SETTINGS_INIT(PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS s) {
  memset(s, 0, sizeof(*s));
  s->Size = sizeof(*s);
  s->Enabled = WdfUseDefault;
  s->DxState = PowerDeviceMaximum;
  s->UserControlOfWakeSettings = WakeDoNotAllowUserControl;
}
// Records the wake settings (observable through the PnP manager).  A record whose Size is not this
// version's fails with STATUS_INFO_LENGTH_MISMATCH; a device whose bus reports no wake capability
// fails with STATUS_POWER_STATE_INVALID.  A failed call leaves the settings held before.
NTSTATUS WdfDeviceAssignSxWakeSettings(WDFDEVICE device, PWDF_DEVICE_POWER_POLICY_WAKE_SETTINGS settings);

NTSTATUS WdfStringCreate(PCUNICODE_STRING initial, PWDF_OBJECT_ATTRIBUTES attributes, WDFSTRING* string);
VOID WdfStringGetUnicodeString(WDFSTRING string, PUNICODE_STRING unicode_string);
NTSTATUS WdfDeviceRetrieveDeviceName(WDFDEVICE device, WDFSTRING string);

// File objects.
WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file_object);

// ---------------------------------------------------------------------------------------------
// Memory
// ---------------------------------------------------------------------------------------------
// A memory object; with no parent in the attributes its parent is the driver.  Pool tag 0 takes
// the driver's default tag.
NTSTATUS WdfMemoryCreate(PWDF_OBJECT_ATTRIBUTES attributes, POOL_TYPE pool_type, ULONG pool_tag, size_t buffer_size,
                         WDFMEMORY* memory, PVOID* buffer);
// Wraps a caller's buffer; the buffer is not copied and is not freed with the object.
NTSTATUS WdfMemoryCreatePreallocated(PWDF_OBJECT_ATTRIBUTES attributes, PVOID buffer, size_t buffer_size,
                                     WDFMEMORY* memory);
PVOID WdfMemoryGetBuffer(WDFMEMORY memory, size_t* buffer_size);
// Both fail with STATUS_BUFFER_TOO_SMALL when offset + count exceeds the object's size.
NTSTATUS WdfMemoryCopyToBuffer(WDFMEMORY source, size_t source_offset, PVOID buffer, size_t count);
NTSTATUS WdfMemoryCopyFromBuffer(WDFMEMORY destination, size_t destination_offset, PVOID buffer, size_t count);

typedef struct _WDFMEMORY_OFFSET {
  size_t BufferOffset;
  size_t BufferLength;
} WDFMEMORY_OFFSET, *PWDFMEMORY_OFFSET;

typedef enum _WDF_MEMORY_DESCRIPTOR_TYPE {
  WdfMemoryDescriptorTypeInvalid = 0,
  WdfMemoryDescriptorTypeBuffer,
  WdfMemoryDescriptorTypeMdl,
  WdfMemoryDescriptorTypeHandle,
} WDF_MEMORY_DESCRIPTOR_TYPE;

typedef struct _WDF_MEMORY_DESCRIPTOR {
  WDF_MEMORY_DESCRIPTOR_TYPE Type;
  union {
    struct {
      PVOID Buffer;
      ULONG Length;
    } BufferType;
    struct {
      PVOID Mdl;
      ULONG BufferLength;
    } MdlType;
    struct {
      WDFMEMORY Memory;
      PWDFMEMORY_OFFSET Offsets;
    } HandleType;
  } u;
} WDF_MEMORY_DESCRIPTOR, *PWDF_MEMORY_DESCRIPTOR;

inline VOID WDF_MEMORY_DESCRIPTOR_INIT_BUFFER(PWDF_MEMORY_DESCRIPTOR d, PVOID buffer, ULONG length) {
  memset(d, 0, sizeof(*d));
  d->Type = WdfMemoryDescriptorTypeBuffer;
  d->u.BufferType.Buffer = buffer;
  d->u.BufferType.Length = length;
}
inline VOID WDF_MEMORY_DESCRIPTOR_INIT_HANDLE(PWDF_MEMORY_DESCRIPTOR d, WDFMEMORY memory, PWDFMEMORY_OFFSET offsets) {
  memset(d, 0, sizeof(*d));
  d->Type = WdfMemoryDescriptorTypeHandle;
  d->u.HandleType.Memory = memory;
  d->u.HandleType.Offsets = offsets;
}

// ---------------------------------------------------------------------------------------------
// Timers and DPCs
// ---------------------------------------------------------------------------------------------
typedef VOID (*PFN_WDF_TIMER)(WDFTIMER timer);
typedef struct _WDF_TIMER_CONFIG {
  ULONG Size;
  PFN_WDF_TIMER EvtTimerFunc;
  ULONG Period;  // ms; 0 = one-shot
  BOOLEAN AutomaticSerialization;
  ULONG TolerableDelay;
} WDF_TIMER_CONFIG, *PWDF_TIMER_CONFIG;

inline VOID WDF_TIMER_CONFIG_INIT(PWDF_TIMER_CONFIG c, PFN_WDF_TIMER func) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtTimerFunc = func;
  c->AutomaticSerialization = TRUE;
}

// The attributes must name a parent (a device or a queue).  Automatic serialisation is not offered
// by this platform for timers and DPCs: asking for it with a passive-level parent fails with
// STATUS_INVALID_DEVICE_REQUEST, as the framework does for a DPC-level object under a passive lock.
NTSTATUS WdfTimerCreate(PWDF_TIMER_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFTIMER* timer);
// Due time in 100-ns units: negative relative, positive absolute system time.  One tick of the
// clock is 1 ms, so a due time is rounded up to the next tick boundary (-1 fires at the next tick).
// Returns TRUE when the timer was already pending; the new due time then replaces the old one.
BOOLEAN WdfTimerStart(WDFTIMER timer, LONGLONG due_time);
// TRUE when the timer was pending and is now stopped (its callback will not run for that start);
// FALSE when it was not pending.  With wait TRUE (PASSIVE_LEVEL only) it also returns only after a
// callback that is already running has returned.
BOOLEAN WdfTimerStop(WDFTIMER timer, BOOLEAN wait);
WDFOBJECT WdfTimerGetParentObject(WDFTIMER timer);

#define WDF_REL_TIMEOUT_IN_MS(ms) (-((LONGLONG)(ms) * 10000))
#define WDF_REL_TIMEOUT_IN_US(us) (-((LONGLONG)(us) * 10))
#define WDF_ABS_TIMEOUT_IN_MS(ms) ((LONGLONG)(ms) * 10000)

typedef VOID (*PFN_WDF_DPC)(WDFDPC dpc);
typedef struct _WDF_DPC_CONFIG {
  ULONG Size;
  PFN_WDF_DPC EvtDpcFunc;
  BOOLEAN AutomaticSerialization;
} WDF_DPC_CONFIG, *PWDF_DPC_CONFIG;

inline VOID WDF_DPC_CONFIG_INIT(PWDF_DPC_CONFIG c, PFN_WDF_DPC func) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtDpcFunc = func;
  c->AutomaticSerialization = TRUE;
}
NTSTATUS WdfDpcCreate(PWDF_DPC_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes, WDFDPC* dpc);
// TRUE when the DPC was queued by this call, FALSE when it was queued already.  The callback never
// runs inside this call.
BOOLEAN WdfDpcEnqueue(WDFDPC dpc);
// TRUE when the DPC was queued and is now removed from the queue; FALSE when it was not queued.
// With wait TRUE (PASSIVE_LEVEL only) it also returns only after a running callback has returned.
BOOLEAN WdfDpcCancel(WDFDPC dpc, BOOLEAN wait);
WDFOBJECT WdfDpcGetParentObject(WDFDPC dpc);

// ---------------------------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_IO_QUEUE_DISPATCH_TYPE {
  WdfIoQueueDispatchInvalid = 0,
  WdfIoQueueDispatchSequential,
  WdfIoQueueDispatchParallel,
  WdfIoQueueDispatchManual,
  WdfIoQueueDispatchMax,
} WDF_IO_QUEUE_DISPATCH_TYPE;

typedef enum _WDF_IO_QUEUE_STATE {
  WdfIoQueueAcceptRequests = 0x01,
  WdfIoQueueDispatchRequests = 0x02,
  WdfIoQueueNoRequests = 0x04,
  WdfIoQueueDriverNoRequests = 0x08,
  WdfIoQueuePnpHeld = 0x10,
} WDF_IO_QUEUE_STATE;

#define WdfRequestStopActionInvalid 0x0
#define WdfRequestStopActionSuspend 0x01
#define WdfRequestStopActionPurge 0x2
#define WdfRequestStopRequestCancelable 0x10000000

typedef VOID (*PFN_WDF_IO_QUEUE_IO_DEFAULT)(WDFQUEUE queue, WDFREQUEST request);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_READ)(WDFQUEUE queue, WDFREQUEST request, size_t length);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_WRITE)(WDFQUEUE queue, WDFREQUEST request, size_t length);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL)(WDFQUEUE queue, WDFREQUEST request, size_t output_buffer_length,
                                                   size_t input_buffer_length, ULONG io_control_code);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL)(WDFQUEUE queue, WDFREQUEST request,
                                                            size_t output_buffer_length,
                                                            size_t input_buffer_length, ULONG io_control_code);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_STOP)(WDFQUEUE queue, WDFREQUEST request, ULONG action_flags);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_RESUME)(WDFQUEUE queue, WDFREQUEST request);
typedef VOID (*PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE)(WDFQUEUE queue, WDFREQUEST request);
typedef VOID (*PFN_WDF_IO_QUEUE_STATE)(WDFQUEUE queue, WDFCONTEXT context);

// When the queue callbacks run.  A device with execution level passive and synchronisation scope
// device gets its I/O callbacks, EvtIoStop, EvtIoResume and EvtIoCanceledOnQueue one at a time, at
// PASSIVE_LEVEL, under the device's scope.  The platform runs such a callback on the thread that
// causes it (the application's submit, a cancellation, a forward, a purge, a stop
// acknowledgement) when that thread is at PASSIVE_LEVEL and the scope is free; otherwise (the
// thread holds the scope already, as inside another I/O callback, or runs at DISPATCH_LEVEL) it
// runs later as passive work under the scope.  So WdfIoQueuePurge, WdfRequestForwardToIoQueue of a
// cancelled request and WdfRequestStopAcknowledge with requeue of a cancelled request, called from
// an I/O callback, cancel the requests through EvtIoCanceledOnQueue after the caller returns;
// nothing the driver relies on says they do it before.  The state callbacks of WdfIoQueuePurge
// and WdfIoQueueStop always run as passive work.
typedef struct _WDF_IO_QUEUE_CONFIG {
  ULONG Size;
  WDF_IO_QUEUE_DISPATCH_TYPE DispatchType;
  WDF_TRI_STATE PowerManaged;
  BOOLEAN AllowZeroLengthRequests;
  BOOLEAN DefaultQueue;
  PFN_WDF_IO_QUEUE_IO_DEFAULT EvtIoDefault;
  PFN_WDF_IO_QUEUE_IO_READ EvtIoRead;
  PFN_WDF_IO_QUEUE_IO_WRITE EvtIoWrite;
  PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL EvtIoDeviceControl;
  PFN_WDF_IO_QUEUE_IO_INTERNAL_DEVICE_CONTROL EvtIoInternalDeviceControl;
  PFN_WDF_IO_QUEUE_IO_STOP EvtIoStop;
  PFN_WDF_IO_QUEUE_IO_RESUME EvtIoResume;
  PFN_WDF_IO_QUEUE_IO_CANCELED_ON_QUEUE EvtIoCanceledOnQueue;
} WDF_IO_QUEUE_CONFIG, *PWDF_IO_QUEUE_CONFIG;

inline VOID WDF_IO_QUEUE_CONFIG_INIT(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->PowerManaged = WdfUseDefault;
  c->DispatchType = dispatch;
}
inline VOID WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(PWDF_IO_QUEUE_CONFIG c, WDF_IO_QUEUE_DISPATCH_TYPE dispatch) {
  WDF_IO_QUEUE_CONFIG_INIT(c, dispatch);
  c->DefaultQueue = TRUE;
}

// Power management "use default" means power-managed for a function driver's queues.
NTSTATUS WdfIoQueueCreate(WDFDEVICE device, PWDF_IO_QUEUE_CONFIG config, PWDF_OBJECT_ATTRIBUTES attributes,
                          WDFQUEUE* queue);
// The state bits; the counts, when asked for, are the requests waiting in the queue and the
// requests taken from it that the driver has not yet completed.
WDF_IO_QUEUE_STATE WdfIoQueueGetState(WDFQUEUE queue, PULONG queue_requests, PULONG driver_requests);
WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE queue);
// Oldest request of a manual queue; STATUS_NO_MORE_ENTRIES when it is empty (*request = null).
// A queue the driver stopped (WdfIoQueueStop) still gives its requests to the driver, so that a
// synchronous stop can wait for all of them; a power-managed queue held by the power manager
// (device leaving or out of D0) or a queue of a device being removed gives nothing:
// STATUS_INVALID_DEVICE_STATE.
NTSTATUS WdfIoQueueRetrieveNextRequest(WDFQUEUE queue, WDFREQUEST* request);
// The queue stops accepting requests and cancels the ones waiting in it (through
// EvtIoCanceledOnQueue, or completed with STATUS_CANCELLED when the queue has none).  The
// callback, when given, runs once every request taken from the queue is complete as well.
VOID WdfIoQueuePurge(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE purge_complete, WDFCONTEXT context);
VOID WdfIoQueuePurgeSynchronously(WDFQUEUE queue);
// Stops delivering (requests are still accepted and wait); the synchronous form returns when every
// request the driver took from the queue has been completed.  PASSIVE_LEVEL only.
VOID WdfIoQueueStop(WDFQUEUE queue, PFN_WDF_IO_QUEUE_STATE stop_complete, WDFCONTEXT context);
VOID WdfIoQueueStopSynchronously(WDFQUEUE queue);
VOID WdfIoQueueStart(WDFQUEUE queue);

// ---------------------------------------------------------------------------------------------
// Requests
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_REQUEST_TYPE {
  WdfRequestTypeCreate = 0x0,
  WdfRequestTypeCreateNamedPipe = 0x1,
  WdfRequestTypeClose = 0x2,
  WdfRequestTypeRead = 0x3,
  WdfRequestTypeWrite = 0x4,
  WdfRequestTypeQueryInformation = 0x5,
  WdfRequestTypeSetInformation = 0x6,
  WdfRequestTypeQueryEA = 0x7,
  WdfRequestTypeSetEA = 0x8,
  WdfRequestTypeFlushBuffers = 0x9,
  WdfRequestTypeQueryVolumeInformation = 0xa,
  WdfRequestTypeSetVolumeInformation = 0xb,
  WdfRequestTypeDirectoryControl = 0xc,
  WdfRequestTypeFileSystemControl = 0xd,
  WdfRequestTypeDeviceControl = 0xe,
  WdfRequestTypeDeviceControlInternal = 0xf,
  WdfRequestTypeShutdown = 0x10,
  WdfRequestTypeLockControl = 0x11,
  WdfRequestTypeCleanup = 0x12,
  WdfRequestTypeOther = 0x1b,
  WdfRequestTypeUsb = 0x40,
  WdfRequestTypeNoFormat = 0xFF,
} WDF_REQUEST_TYPE;

typedef struct _WDF_REQUEST_PARAMETERS {
  USHORT Size;
  UCHAR MinorFunction;
  WDF_REQUEST_TYPE Type;
  union {
    struct {
      PVOID SecurityContext;
      ULONG Options;
      USHORT FileAttributes;
      USHORT ShareAccess;
      ULONG EaLength;
    } Create;
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Read;
    struct {
      size_t Length;
      ULONG Key;
      LONGLONG DeviceOffset;
    } Write;
    struct {
      size_t OutputBufferLength;
      size_t InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
    struct {
      PVOID Arg1;
      PVOID Arg2;
      ULONG IoControlCode;
      PVOID Arg4;
    } Others;
  } Parameters;
} WDF_REQUEST_PARAMETERS, *PWDF_REQUEST_PARAMETERS;

inline VOID WDF_REQUEST_PARAMETERS_INIT(PWDF_REQUEST_PARAMETERS p) {
  memset(p, 0, sizeof(*p));
  p->Size = sizeof(*p);
}

// Cancel callback.  A request cancelled while it is marked cancelable gets its callback as passive
// work under the synchronisation scope of its queue or device, never on the stack of the thread
// that cancels it: the device's cancel callbacks run one at a time at PASSIVE_LEVEL, serialised
// with its I/O callbacks.  The single exception is marking a request already cancelled
// (WdfRequestMarkCancelable below).
typedef VOID (*PFN_WDF_REQUEST_CANCEL)(WDFREQUEST request);

VOID WdfRequestGetParameters(WDFREQUEST request, PWDF_REQUEST_PARAMETERS parameters);
// METHOD_BUFFERED: both return the one system buffer.  A buffer shorter than the minimum gives
// STATUS_BUFFER_TOO_SMALL; a request without that buffer (a zero length) gives
// STATUS_BUFFER_TOO_SMALL as well when a minimum above 0 is asked, STATUS_INVALID_DEVICE_REQUEST
// for the wrong direction (a read's input buffer, a write's output buffer).
NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST request, size_t minimum_required_length, PVOID* buffer,
                                       size_t* length);
NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST request, size_t minimum_required_length, PVOID* buffer,
                                        size_t* length);
NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST request, WDFMEMORY* memory);
NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST request, WDFMEMORY* memory);

VOID WdfRequestComplete(WDFREQUEST request, NTSTATUS status);
VOID WdfRequestCompleteWithInformation(WDFREQUEST request, NTSTATUS status, ULONG_PTR information);
VOID WdfRequestSetInformation(WDFREQUEST request, ULONG_PTR information);
ULONG_PTR WdfRequestGetInformation(WDFREQUEST request);
// The request's current status: STATUS_PENDING while it is pending; STATUS_CANCELLED for a request
// cancelled in a queue; the completion status once a sent request has completed, or the reason a
// send was refused.
NTSTATUS WdfRequestGetStatus(WDFREQUEST request);

// When the request was cancelled before it was marked, the cancel callback is called on the
// calling thread before this call returns, as the framework documents.  From an I/O callback of
// the device (which holds the device's synchronisation scope) it runs inside that hold; from a
// thread at PASSIVE_LEVEL that does not hold the scope, the scope is taken around the call; from
// DISPATCH_LEVEL (a DPC, timer or completion routine, or any caller holding a spin lock) it runs
// there, at DISPATCH_LEVEL and outside the scope, since a passive scope cannot be waited for at
// that level.  A caller that holds a spin lock its cancel callback takes therefore deadlocks, as on
// the real system; the verifier reports the second acquisition ("spin-lock-recursive").
// A request cancelled after it was marked: see the cancel callback above.
VOID WdfRequestMarkCancelable(WDFREQUEST request, PFN_WDF_REQUEST_CANCEL cancel_routine);
// STATUS_SUCCESS: the request is no longer cancelable and its callback will not run.
// STATUS_CANCELLED: the callback has been called or is about to be; it will run.  (On this
// platform "about to be" is the cancel callback's passive work, still to run.)
NTSTATUS WdfRequestUnmarkCancelable(WDFREQUEST request);
BOOLEAN WdfRequestIsCanceled(WDFREQUEST request);
// Answers EvtIoStop: with requeue the request goes back to the head of the queue it came from (the
// driver no longer owns it) and is delivered again when the queue restarts; without requeue the
// driver keeps it and gets EvtIoResume.
VOID WdfRequestStopAcknowledge(WDFREQUEST request, BOOLEAN requeue);
// The queue that delivered the request (for a request forwarded to a manual queue and retrieved
// from it, that queue).
WDFQUEUE WdfRequestGetIoQueue(WDFREQUEST request);
WDFFILEOBJECT WdfRequestGetFileObject(WDFREQUEST request);
KPROCESSOR_MODE WdfRequestGetRequestorMode(WDFREQUEST request);
PIRP WdfRequestWdmGetIrp(WDFREQUEST request);
// Moves a request the driver owns into another queue of the same device; fails with
// STATUS_INVALID_DEVICE_STATE when the queue does not accept requests (purged, or stopped by a
// removal), STATUS_INVALID_DEVICE_REQUEST for a request the driver does not own.
NTSTATUS WdfRequestForwardToIoQueue(WDFREQUEST request, WDFQUEUE destination_queue);

// Requests the driver sends.
typedef struct _WDF_REQUEST_SEND_OPTIONS {
  ULONG Size;
  ULONG Flags;
  LONGLONG Timeout;
} WDF_REQUEST_SEND_OPTIONS, *PWDF_REQUEST_SEND_OPTIONS;
#define WDF_REQUEST_SEND_OPTION_TIMEOUT 0x00000001
#define WDF_REQUEST_SEND_OPTION_SYNCHRONOUS 0x00000002
#define WDF_REQUEST_SEND_OPTION_IGNORE_TARGET_STATE 0x00000004
#define WDF_REQUEST_SEND_OPTION_SEND_AND_FORGET 0x00000008

typedef LONG USBD_STATUS;
#define USBD_STATUS_SUCCESS ((USBD_STATUS)0x00000000L)
#define USBD_STATUS_STALL_PID ((USBD_STATUS)0xC0000004L)
#define USBD_STATUS_DEV_NOT_RESPONDING ((USBD_STATUS)0xC0000005L)
#define USBD_STATUS_CANCELED ((USBD_STATUS)0xC0010000L)
#define USBD_STATUS_DEVICE_GONE ((USBD_STATUS)0xC0007000L)

typedef enum _WDF_USB_REQUEST_TYPE {
  WdfUsbRequestTypeInvalid = 0,
  WdfUsbRequestTypeNoFormat,
  WdfUsbRequestTypeDeviceString,
  WdfUsbRequestTypeDeviceControlTransfer,
  WdfUsbRequestTypeDeviceUrb,
  WdfUsbRequestTypePipeWrite,
  WdfUsbRequestTypePipeRead,
  WdfUsbRequestTypePipeAbort,
  WdfUsbRequestTypePipeReset,
  WdfUsbRequestTypePipeUrb,
} WDF_USB_REQUEST_TYPE;

typedef union _WDF_USB_CONTROL_SETUP_PACKET {
  struct {
    union {
      struct {
        UCHAR Recipient : 2;
        UCHAR Reserved : 3;
        UCHAR Type : 2;
        UCHAR Dir : 1;
      } Request;
      UCHAR Byte;
    } bm;
    UCHAR bRequest;
    union {
      struct {
        UCHAR LowByte;
        UCHAR HiByte;
      } Bytes;
      USHORT Value;
    } wValue;
    union {
      struct {
        UCHAR LowByte;
        UCHAR HiByte;
      } Bytes;
      USHORT Value;
    } wIndex;
    USHORT wLength;
  } Packet;
  struct {
    UCHAR Bytes[8];
  } Generic;
} WDF_USB_CONTROL_SETUP_PACKET, *PWDF_USB_CONTROL_SETUP_PACKET;
static_assert(sizeof(WDF_USB_CONTROL_SETUP_PACKET) == 8, "setup packet is 8 bytes");

typedef struct _WDF_USB_REQUEST_COMPLETION_PARAMS {
  USBD_STATUS UsbdStatus;
  WDF_USB_REQUEST_TYPE Type;
  union {
    struct {
      WDFMEMORY Buffer;
      USHORT LangID;
      UCHAR StringIndex;
      UCHAR RequiredSize;
    } DeviceString;
    struct {
      WDFMEMORY Buffer;
      WDF_USB_CONTROL_SETUP_PACKET SetupPacket;
      ULONG Length;
    } DeviceControlTransfer;
    struct {
      WDFMEMORY Buffer;
      size_t Length;
      size_t Offset;
    } PipeWrite;
    struct {
      WDFMEMORY Buffer;
      size_t Length;
      size_t Offset;
    } PipeRead;
  } Parameters;
} WDF_USB_REQUEST_COMPLETION_PARAMS, *PWDF_USB_REQUEST_COMPLETION_PARAMS;

typedef struct _WDF_REQUEST_COMPLETION_PARAMS {
  ULONG Size;
  WDF_REQUEST_TYPE Type;
  IO_STATUS_BLOCK IoStatus;
  union {
    struct {
      WDFMEMORY Buffer;
      size_t Length;
      size_t Offset;
    } Write;
    struct {
      WDFMEMORY Buffer;
      size_t Length;
      size_t Offset;
    } Read;
    struct {
      ULONG IoControlCode;
      struct {
        WDFMEMORY Buffer;
        size_t Offset;
      } Input;
      struct {
        WDFMEMORY Buffer;
        size_t Offset;
        size_t Length;
      } Output;
    } Ioctl;
    struct {
      PWDF_USB_REQUEST_COMPLETION_PARAMS Completion;
    } Usb;
  } Parameters;
} WDF_REQUEST_COMPLETION_PARAMS, *PWDF_REQUEST_COMPLETION_PARAMS;

typedef VOID (*PFN_WDF_REQUEST_COMPLETION_ROUTINE)(WDFREQUEST request, WDFIOTARGET target,
                                                   PWDF_REQUEST_COMPLETION_PARAMS params, WDFCONTEXT context);

// A request the driver sends to an I/O target; with no parent in the attributes its parent is the
// target's device.  Delete it with WdfObjectDelete.
NTSTATUS WdfRequestCreate(PWDF_OBJECT_ATTRIBUTES attributes, WDFIOTARGET io_target, WDFREQUEST* request);
VOID WdfRequestSetCompletionRoutine(WDFREQUEST request, PFN_WDF_REQUEST_COMPLETION_ROUTINE routine,
                                    WDFCONTEXT context);
VOID WdfRequestGetCompletionParams(WDFREQUEST request, PWDF_REQUEST_COMPLETION_PARAMS params);
// TRUE: the target took the request; its completion routine runs later, at DISPATCH_LEVEL, from
// the executor and never on this call's stack.  FALSE: the target refused it (stopped target,
// device gone, request not formatted); no completion routine runs and WdfRequestGetStatus tells
// why.
// Refusal statuses: STATUS_INVALID_PARAMETER (not formatted since its last send: every send needs
// a format first), STATUS_INVALID_DEVICE_STATE (target stopped), STATUS_NO_SUCH_DEVICE (device
// gone), STATUS_INVALID_DEVICE_REQUEST (formatted for another target).  Completion statuses of
// USB transfers: success; a stall STATUS_UNSUCCESSFUL with USBD_STATUS_STALL_PID; cancelled
// STATUS_CANCELLED; device gone STATUS_NO_SUCH_DEVICE with USBD_STATUS_DEVICE_GONE; other bus
// errors STATUS_UNSUCCESSFUL; a send option's time limit STATUS_IO_TIMEOUT.  Deleting a request
// while it is pending is a verifier violation (the transfer is cancelled, no routine runs).
BOOLEAN WdfRequestSend(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_SEND_OPTIONS options);

// ---------------------------------------------------------------------------------------------
// I/O targets
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_IO_TARGET_SENT_IO_ACTION {
  WdfIoTargetSentIoUndefined = 0,
  WdfIoTargetCancelSentIo,
  WdfIoTargetWaitForSentIoToComplete,
  WdfIoTargetLeaveSentIoPending,
} WDF_IO_TARGET_SENT_IO_ACTION;

// USB targets start in the started state; a pipe's continuous reader reads only after its target
// has been started with this call.  STATUS_NO_SUCH_DEVICE once the device is gone.
NTSTATUS WdfIoTargetStart(WDFIOTARGET target);
// With WdfIoTargetCancelSentIo or WdfIoTargetWaitForSentIoToComplete it returns (PASSIVE_LEVEL)
// after every request sent to the target has completed; a stopped target refuses new requests.
VOID WdfIoTargetStop(WDFIOTARGET target, WDF_IO_TARGET_SENT_IO_ACTION action);

// ---------------------------------------------------------------------------------------------
// WMI
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_WMI_PROVIDER_CONTROL {
  WdfWmiControlInvalid = 0,
  WdfWmiEventControl,
  WdfWmiInstanceControl,
} WDF_WMI_PROVIDER_CONTROL;

typedef NTSTATUS (*PFN_WDF_WMI_PROVIDER_FUNCTION_CONTROL)(WDFWMIPROVIDER provider, WDF_WMI_PROVIDER_CONTROL control,
                                                         BOOLEAN enable);
typedef NTSTATUS (*PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE)(WDFWMIINSTANCE instance, ULONG out_buffer_size,
                                                       PVOID out_buffer, PULONG buffer_used);
typedef NTSTATUS (*PFN_WDF_WMI_INSTANCE_SET_INSTANCE)(WDFWMIINSTANCE instance, ULONG in_buffer_size,
                                                     PVOID in_buffer);
typedef NTSTATUS (*PFN_WDF_WMI_INSTANCE_SET_ITEM)(WDFWMIINSTANCE instance, ULONG data_item_id, ULONG in_buffer_size,
                                                 PVOID in_buffer);
typedef NTSTATUS (*PFN_WDF_WMI_INSTANCE_EXECUTE_METHOD)(WDFWMIINSTANCE instance, ULONG method_id,
                                                       ULONG in_buffer_size, ULONG out_buffer_size,
                                                       PVOID buffer, PULONG buffer_used);

typedef struct _WDF_WMI_PROVIDER_CONFIG {
  ULONG Size;
  GUID Guid;
  ULONG Flags;
  ULONG MinInstanceBufferSize;
  PFN_WDF_WMI_PROVIDER_FUNCTION_CONTROL EvtWmiProviderFunctionControl;
} WDF_WMI_PROVIDER_CONFIG, *PWDF_WMI_PROVIDER_CONFIG;

inline VOID WDF_WMI_PROVIDER_CONFIG_INIT(PWDF_WMI_PROVIDER_CONFIG c, const GUID* guid) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->Guid = *guid;
}

typedef struct _WDF_WMI_INSTANCE_CONFIG {
  ULONG Size;
  WDFWMIPROVIDER Provider;
  PWDF_WMI_PROVIDER_CONFIG ProviderConfig;
  BOOLEAN UseContextForQuery;
  BOOLEAN Register;
  PFN_WDF_WMI_INSTANCE_QUERY_INSTANCE EvtWmiInstanceQueryInstance;
  PFN_WDF_WMI_INSTANCE_SET_INSTANCE EvtWmiInstanceSetInstance;
  PFN_WDF_WMI_INSTANCE_SET_ITEM EvtWmiInstanceSetItem;
  PFN_WDF_WMI_INSTANCE_EXECUTE_METHOD EvtWmiInstanceExecuteMethod;
} WDF_WMI_INSTANCE_CONFIG, *PWDF_WMI_INSTANCE_CONFIG;

inline VOID WDF_WMI_INSTANCE_CONFIG_INIT_PROVIDER_CONFIG(PWDF_WMI_INSTANCE_CONFIG c,
                                                         PWDF_WMI_PROVIDER_CONFIG provider_config) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->ProviderConfig = provider_config;
}

// Creates a provider from ProviderConfig (when no Provider is given) and one instance of it.  A
// second provider for a GUID already registered by the device fails with
// STATUS_OBJECT_NAME_COLLISION.  Queries reach the query callback (or, with UseContextForQuery,
// the instance's context); queries with a buffer below MinInstanceBufferSize are answered by the
// framework with STATUS_BUFFER_TOO_SMALL and the needed size; set and method requests without a
// callback fail with STATUS_WMI_READ_ONLY / STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfWmiInstanceCreate(WDFDEVICE device, PWDF_WMI_INSTANCE_CONFIG instance_config,
                              PWDF_OBJECT_ATTRIBUTES instance_attributes, WDFWMIINSTANCE* instance);
WDFDEVICE WdfWmiInstanceGetDevice(WDFWMIINSTANCE instance);

#include "kernel/wdfusb.h"
