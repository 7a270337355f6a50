// Kernel types and services as the driver sees them: IRQL and spin locks, pool, time, registry,
// counted strings, the WDM objects the driver touches (driver object, device object, IRP) and the
// configuration counts.  The plain types and status values come from nt/types.h, which
// applications include without any of this.
//
// Everything here is declared from public facts (documented status values, structure layouts a
// driver relies on) and implemented by the platform layer.  Where the real kernel leaves a behaviour
// open, the comment beside the declaration says what this platform does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>  // before the atol macro below, so the C library's own declaration stays intact
#include <cstring>

#include "nt/types.h"  // basic types, status values, I/O control codes, access rights

typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG KPROCESSOR_MODE;

// ---------------------------------------------------------------------------------------------
// IRQL and spin locks
// ---------------------------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define KernelMode 0
#define UserMode 1

KIRQL KeGetCurrentIrql();
// Raising and lowering by hand is only for tests and the platform itself; the driver raises IRQL
// through its spin locks.
VOID KeRaiseIrql(KIRQL new_irql, PKIRQL old_irql);
VOID KeLowerIrql(KIRQL new_irql);

// A spin lock.  It lives inside zero-filled contexts, so all-zero is a valid (uninitialised but
// usable after KeInitializeSpinLock) state.  The extra words carry what the verifier needs: the
// owning thread, and an identity for lock-order tracking assigned at initialisation.
typedef struct _KSPIN_LOCK {
  volatile LONG State;
  ULONG Id;
  volatile ULONG_PTR Owner;
} KSPIN_LOCK, *PKSPIN_LOCK;

VOID KeInitializeSpinLock(PKSPIN_LOCK lock);
// Raises to DISPATCH_LEVEL and takes the lock; returns the previous IRQL.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock);
VOID KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql);
// The 32-bit x86 names of the same pair.
KIRQL KfAcquireSpinLock(PKSPIN_LOCK lock);
VOID KfReleaseSpinLock(PKSPIN_LOCK lock, KIRQL old_irql);
#define KeAcquireSpinLock(lock, old_irql) (*(old_irql) = KeAcquireSpinLockRaiseToDpc(lock))

// Interlocked operations on a pointer-sized value, full barriers (compiler intrinsics on the real
// system).  Both return the value the target held before.
inline PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* destination, PVOID exchange, PVOID comperand) {
  __atomic_compare_exchange_n(destination, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}
// Interlocked operations on a 32-bit value, full barriers.  Increment and decrement return the
// new value, exchange and compare-exchange the value the target held before.
inline LONG InterlockedIncrement(LONG volatile* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedDecrement(LONG volatile* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comperand) {
  __atomic_compare_exchange_n(destination, &comperand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comperand;
}

// ---------------------------------------------------------------------------------------------
// Time and delays
// ---------------------------------------------------------------------------------------------
// System time in 100-ns units.  The platform counts from its executor's clock; the epoch is fixed
// per run, so only differences carry meaning.
VOID KeQuerySystemTime(PLARGE_INTEGER current_time);
// Blocks the calling thread (PASSIVE_LEVEL only: the verifier fails a call above it).  A negative
// interval is relative, in 100-ns units; a positive one is an absolute system time.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE wait_mode, BOOLEAN alertable, PLARGE_INTEGER interval);

// ---------------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------------
// POOL_TYPE is in nt/types.h.

// Returns null when the allocation fails.  Every allocation is tracked by tag; allocations still
// outstanding at device removal or driver unload are reported by the verifier.
PVOID ExAllocatePoolWithTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag);
// Charges the caller's quota; on failure it raises a KERNEL_EXCEPTION (a C++ exception here) whose
// status is STATUS_INSUFFICIENT_RESOURCES, as the kernel raises its structured exception.
PVOID ExAllocatePoolWithQuotaTag(POOL_TYPE pool_type, SIZE_T bytes, ULONG tag);
// Tag 0 frees whatever tag the block carries; a non-zero tag must match the allocation's.
VOID ExFreePoolWithTag(PVOID block, ULONG tag);

struct KERNEL_EXCEPTION {
  NTSTATUS Status;
};

// ---------------------------------------------------------------------------------------------
// System information
// ---------------------------------------------------------------------------------------------
// Backed by int, as the kernel's enumerations are, so that an unknown class is a value of the type.
typedef enum _MM_SYSTEMSIZE : int { MmSmallSystem = 0, MmMediumSystem = 1, MmLargeSystem = 2 } MM_SYSTEMSIZE;
MM_SYSTEMSIZE MmQuerySystemSize();

// TRUE when the platform offers at least this WDM version.  The platform's version is a setting of
// the simulated system (platform::SystemConfig), so that both of the driver's paths can be run.
BOOLEAN IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);

typedef struct _CONFIGURATION_INFORMATION {
  ULONG DiskCount;
  ULONG FloppyCount;
  ULONG CdRomCount;
  ULONG TapeCount;
  ULONG ScsiPortCount;
  ULONG SerialCount;
  ULONG ParallelCount;
  BOOLEAN AtDiskPrimaryAddressClaimed;
  BOOLEAN AtDiskSecondaryAddressClaimed;
  ULONG Version;
  ULONG MediumChangerCount;
} CONFIGURATION_INFORMATION, *PCONFIGURATION_INFORMATION;
PCONFIGURATION_INFORMATION IoGetConfigurationInformation();

// ---------------------------------------------------------------------------------------------
// WDM objects the driver touches
// ---------------------------------------------------------------------------------------------
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_DEVICE_CONTROL 0x0E
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0F
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_MAXIMUM_FUNCTION 0x1B

#define IO_NO_INCREMENT 0

#define FILE_DEVICE_SECURE_OPEN 0x00000100
#define FILE_AUTOGENERATED_DEVICE_NAME 0x00000080

typedef struct _IO_STATUS_BLOCK {
  NTSTATUS Status;
  ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

struct _DEVICE_OBJECT;
struct _DRIVER_OBJECT;
struct _FILE_OBJECT;

// One stack location of an IRP.  This platform gives every IRP exactly one location for the
// function driver (the bus below it is the USB stack, reached through framework objects).
typedef struct _IO_STACK_LOCATION {
  UCHAR MajorFunction;
  UCHAR MinorFunction;
  UCHAR Flags;
  UCHAR Control;
  union {
    struct {
      ACCESS_MASK DesiredAccess;
      ULONG Options;
      USHORT ShareAccess;
    } Create;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Read;
    struct {
      ULONG Length;
      ULONG Key;
      LARGE_INTEGER ByteOffset;
    } Write;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } QueryFile;
    struct {
      ULONG Length;
      FILE_INFORMATION_CLASS FileInformationClass;
    } SetFile;
    struct {
      ULONG OutputBufferLength;
      ULONG InputBufferLength;
      ULONG IoControlCode;
      PVOID Type3InputBuffer;
    } DeviceIoControl;
  } Parameters;
  struct _DEVICE_OBJECT* DeviceObject;
  struct _FILE_OBJECT* FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// The part of an IRP that drivers read and write.  Buffered I/O: one system buffer of the larger
// of the input and output lengths, copied in before dispatch and out (Information bytes) after
// completion.
typedef struct _IRP {
  IO_STATUS_BLOCK IoStatus;
  union {
    PVOID SystemBuffer;
  } AssociatedIrp;
  KPROCESSOR_MODE RequestorMode;
  BOOLEAN Cancel;
  CHAR CurrentLocation;    // 1 while the driver's location is current; 2 after skipping it
  CHAR StackCount;
  IO_STACK_LOCATION Stack; // the driver's location
  PVOID PlatformIrp;       // the I/O manager's own record; not for drivers
} IRP, *PIRP;

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp);
VOID IoSkipCurrentIrpStackLocation(PIRP irp);
VOID IofCompleteRequest(PIRP irp, CHAR priority_boost);
#define IoCompleteRequest(irp, boost) IofCompleteRequest((irp), (boost))

typedef struct _DEVICE_OBJECT {
  USHORT Type;
  USHORT Size;
  ULONG Flags;
  ULONG Characteristics;
  ULONG DeviceType;
  struct _DRIVER_OBJECT* DriverObject;
  PVOID PlatformDevice;  // the framework device behind it; not for drivers
} DEVICE_OBJECT, *PDEVICE_OBJECT;

typedef struct _DRIVER_OBJECT {
  USHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  UNICODE_STRING DriverName;
  PVOID PlatformDriver;  // the framework driver behind it; not for drivers
} DRIVER_OBJECT, *PDRIVER_OBJECT;

typedef struct _FILE_OBJECT {
  USHORT Type;
  USHORT Size;
  PDEVICE_OBJECT DeviceObject;
  PVOID FsContext;
  PVOID FsContext2;
} FILE_OBJECT, *PFILE_OBJECT;

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------
// Registry value types (REG_*) are in nt/types.h.
#define RTL_REGISTRY_ABSOLUTE 0
#define RTL_REGISTRY_SERVICES 1
#define RTL_REGISTRY_CONTROL 2
#define RTL_REGISTRY_WINDOWS_NT 3
#define RTL_REGISTRY_DEVICEMAP 4
#define RTL_REGISTRY_USER 5
#define RTL_REGISTRY_MAXIMUM 6
#define RTL_REGISTRY_HANDLE 0x40000000
#define RTL_REGISTRY_OPTIONAL 0x80000000

#define RTL_QUERY_REGISTRY_SUBKEY 0x00000001
#define RTL_QUERY_REGISTRY_TOPKEY 0x00000002
#define RTL_QUERY_REGISTRY_REQUIRED 0x00000004
#define RTL_QUERY_REGISTRY_NOVALUE 0x00000008
#define RTL_QUERY_REGISTRY_NOEXPAND 0x00000010
#define RTL_QUERY_REGISTRY_DIRECT 0x00000020
#define RTL_QUERY_REGISTRY_DELETE 0x00000040

typedef NTSTATUS (*PRTL_QUERY_REGISTRY_ROUTINE)(PWSTR value_name, ULONG value_type, PVOID value_data,
                                                 ULONG value_length, PVOID context, PVOID entry_context);

typedef struct _RTL_QUERY_REGISTRY_TABLE {
  PRTL_QUERY_REGISTRY_ROUTINE QueryRoutine;
  ULONG Flags;
  PWSTR Name;
  PVOID EntryContext;
  ULONG DefaultType;
  PVOID DefaultData;
  ULONG DefaultLength;
} RTL_QUERY_REGISTRY_TABLE, *PRTL_QUERY_REGISTRY_TABLE;

// Table-driven query; the table ends with an all-zero entry.  With RTL_QUERY_REGISTRY_DIRECT and a
// REG_SZ value, EntryContext is a UNICODE_STRING: when its Buffer is null the string is allocated
// from paged pool (free it with RtlFreeUnicodeString), otherwise it is copied into the buffer
// given.  A REG_DWORD value with DIRECT is stored into the ULONG that EntryContext points to.  A
// missing value takes the entry's default (DefaultType REG_NONE: no default); a missing key fails
// with STATUS_OBJECT_NAME_NOT_FOUND unless RTL_REGISTRY_OPTIONAL is given, in which case the
// defaults are applied and STATUS_SUCCESS is returned.
NTSTATUS RtlQueryRegistryValues(ULONG relative_to, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE query_table,
                                PVOID context, PVOID environment);
NTSTATUS RtlWriteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name, ULONG value_type,
                               PVOID value_data, ULONG value_length);
NTSTATUS RtlDeleteRegistryValue(ULONG relative_to, PCWSTR path, PCWSTR value_name);

typedef PVOID HANDLE, *PHANDLE;
typedef struct _OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
#define OBJ_CASE_INSENSITIVE 0x00000040
#define OBJ_KERNEL_HANDLE 0x00000200
#define InitializeObjectAttributes(p, n, a, r, s) \
  do {                                            \
    (p)->Length = sizeof(OBJECT_ATTRIBUTES);      \
    (p)->RootDirectory = (r);                     \
    (p)->Attributes = (a);                        \
    (p)->ObjectName = (n);                        \
    (p)->SecurityDescriptor = (s);                \
    (p)->SecurityQualityOfService = nullptr;      \
  } while (0)

NTSTATUS ZwOpenKey(PHANDLE key_handle, ACCESS_MASK desired_access, POBJECT_ATTRIBUTES object_attributes);
NTSTATUS ZwClose(HANDLE handle);

// ---------------------------------------------------------------------------------------------
// Counted strings and conversions
// ---------------------------------------------------------------------------------------------
VOID RtlInitUnicodeString(PUNICODE_STRING destination, PCWSTR source);
VOID RtlInitAnsiString(PANSI_STRING destination, PCSTR source);
VOID RtlCopyUnicodeString(PUNICODE_STRING destination, PCUNICODE_STRING source);
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING destination, PCUNICODE_STRING source);
LONG RtlCompareUnicodeString(PCUNICODE_STRING a, PCUNICODE_STRING b, BOOLEAN case_insensitive);
// Bounded formatting into the destination's buffer (MaximumLength bytes).  Supports %ws and %s
// (wide string), %S (narrow string), %d %u %x %X %lu %ld and %%.  A result that does not fit
// fails with STATUS_BUFFER_OVERFLOW and leaves the truncated text in the buffer, as the kernel's
// safe-string routines do.
NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING destination, PCWSTR format, ...);
// Converts; with allocate TRUE the ANSI buffer comes from paged pool (free with RtlFreeAnsiString).
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING destination, PCUNICODE_STRING source,
                                      BOOLEAN allocate_destination);
VOID RtlFreeUnicodeString(PUNICODE_STRING string);
VOID RtlFreeAnsiString(PANSI_STRING string);
// Optional white space, optional sign, decimal digits.  Values beyond 32 bits wrap to their low 32
// bits (the kernel's conversion accumulates in 32 bits).
LONG atol_k(const char* text);
#define atol(text) atol_k(text)  // function-like, so `using std::atol;` in C library headers is left alone

#define RtlZeroMemory(d, n) memset((d), 0, (n))
#define RtlCopyMemory(d, s, n) memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) memmove((d), (s), (n))
#define RtlFillMemory(d, n, v) memset((d), (v), (n))
#define RtlEqualMemory(a, b, n) (memcmp((a), (b), (n)) == 0)

#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define FIELD_OFFSET(type, field) offsetof(type, field)
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
