// Plain definitions shared by the kernel side and applications: the basic integer and string types,
// GUIDs, the status values, I/O control codes (CTL_CODE and its parts), access rights and the
// file-information records a handle can query.  Data and constants only: no kernel service, no
// IRQL, no object.  Applications include this (directly or through the serial definitions); the
// driver gets it through kernel/nt.h.
#pragma once

#include <cstddef>
#include <cstdint>

// ---------------------------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------------------------
typedef void VOID;
typedef void* PVOID;
typedef const void* PCVOID;
typedef uint8_t UCHAR, *PUCHAR;
typedef uint8_t BYTE;
// CHAR is a signed 8-bit integer, a different type from the plain char behind PCHAR and PCSTR, so
// an array of CHAR does not convert to those pointers without a cast.
typedef int8_t CHAR;
typedef char* PCHAR;
typedef const char* PCSTR;
typedef char* PSTR;
typedef uint16_t USHORT, *PUSHORT;
typedef int16_t SHORT;
typedef uint16_t WORD;
// The width is fixed at 32 bits. The native unsigned long is 64 bits on LP64 systems such as
// 64-bit Linux and would change the layout of records built from ULONG.
typedef uint32_t ULONG, *PULONG;
typedef uint32_t DWORD;
typedef int32_t LONG, *PLONG;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T, *PSIZE_T;
// One byte, not bool: a masked test such as flags & 0x100 is cut to 0 when stored here, so compare
// with zero before assigning.
typedef uint8_t BOOLEAN, *PBOOLEAN;
// A 16-bit unit on every platform, where wchar_t is 32 bits on Linux and macOS. Literals therefore
// need the u"" prefix, not L"".
typedef char16_t WCHAR, *PWCHAR, *PWCH, *PWSTR;
typedef const char16_t* PCWSTR;
// Signed on purpose: NT_SUCCESS tests the sign, so a status with bit 31 set counts as a failure.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif
#define MAXULONG 0xFFFFFFFFu
#define MAXLONG 0x7FFFFFFF

// Two views of the same 64 bits. With LowPart first, the halves line up with QuadPart on
// little-endian machines: QuadPart 0x100000002 reads as HighPart 1 and LowPart 2.
typedef union _LARGE_INTEGER {
  struct {
    ULONG LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

// 16 bytes without padding. The first three fields are native integers, while Data4 holds the last
// two text groups byte by byte: "9CE4-08003E301F73" starts with 0x9C, 0xE4.
typedef struct _GUID {
  ULONG Data1;
  USHORT Data2;
  USHORT Data3;
  UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID* LPCGUID;
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// A counted string: three characters give a Length of 6, and Buffer need not end in a zero, so
// loops must stop at Length / sizeof(WCHAR). Copying the record copies the pointer, not the
// characters.
typedef struct _UNICODE_STRING {
  USHORT Length;         // bytes, without a terminator
  USHORT MaximumLength;  // bytes
  PWCH Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

typedef struct _ANSI_STRING {
  USHORT Length;
  USHORT MaximumLength;
  PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// ---------------------------------------------------------------------------------------------
// Status values
// ---------------------------------------------------------------------------------------------
#define NT_SUCCESS(s) (((NTSTATUS)(s)) >= 0)
// Pool kinds of kernel allocations.
typedef enum _POOL_TYPE { NonPagedPool = 0, PagedPool = 1, NonPagedPoolNx = 512 } POOL_TYPE;

// Registry value types.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7

// The top two bits give the severity: 0 success, 1 informational, 2 warning, 3 error. The cast
// matters where long is 64 bits, because there 0xC0000001L is positive and would not equal a
// negative NTSTATUS.
#define STATUS_SUCCESS ((NTSTATUS)0x00000000L)
#define STATUS_TIMEOUT ((NTSTATUS)0x00000102L)
// Passes NT_SUCCESS, as does STATUS_TIMEOUT, so code that needs a finished request must check for
// it by name.
#define STATUS_PENDING ((NTSTATUS)0x00000103L)
#define STATUS_SERIAL_MORE_WRITES ((NTSTATUS)0x40000008L)
#define STATUS_SERIAL_COUNTER_TIMEOUT ((NTSTATUS)0x4000000CL)
// A warning, yet negative, so NT_SUCCESS rejects it like an error.
#define STATUS_BUFFER_OVERFLOW ((NTSTATUS)0x80000005L)
#define STATUS_DEVICE_BUSY ((NTSTATUS)0x80000011L)
#define STATUS_NO_MORE_ENTRIES ((NTSTATUS)0x8000001AL)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001L)
#define STATUS_NOT_IMPLEMENTED ((NTSTATUS)0xC0000002L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INVALID_PARAMETER ((NTSTATUS)0xC000000DL)
#define STATUS_NO_SUCH_DEVICE ((NTSTATUS)0xC000000EL)
#define STATUS_INVALID_DEVICE_REQUEST ((NTSTATUS)0xC0000010L)
#define STATUS_NO_MEMORY ((NTSTATUS)0xC0000017L)
#define STATUS_ACCESS_DENIED ((NTSTATUS)0xC0000022L)
#define STATUS_BUFFER_TOO_SMALL ((NTSTATUS)0xC0000023L)
#define STATUS_OBJECT_NAME_INVALID ((NTSTATUS)0xC0000033L)
#define STATUS_OBJECT_NAME_NOT_FOUND ((NTSTATUS)0xC0000034L)
#define STATUS_OBJECT_NAME_COLLISION ((NTSTATUS)0xC0000035L)
#define STATUS_OBJECT_PATH_NOT_FOUND ((NTSTATUS)0xC000003AL)
#define STATUS_SHARING_VIOLATION ((NTSTATUS)0xC0000043L)
#define STATUS_DELETE_PENDING ((NTSTATUS)0xC0000056L)
#define STATUS_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC000009AL)
#define STATUS_DEVICE_DATA_ERROR ((NTSTATUS)0xC000009CL)
#define STATUS_DEVICE_NOT_CONNECTED ((NTSTATUS)0xC000009DL)
#define STATUS_IO_TIMEOUT ((NTSTATUS)0xC00000B5L)
#define STATUS_NOT_SUPPORTED ((NTSTATUS)0xC00000BBL)
#define STATUS_INVALID_USER_BUFFER ((NTSTATUS)0xC00000E8L)
#define STATUS_CANCELLED ((NTSTATUS)0xC0000120L)
#define STATUS_INVALID_DEVICE_STATE ((NTSTATUS)0xC0000184L)
#define STATUS_INVALID_BUFFER_SIZE ((NTSTATUS)0xC0000206L)
#define STATUS_NOT_FOUND ((NTSTATUS)0xC0000225L)
#define STATUS_WMI_GUID_NOT_FOUND ((NTSTATUS)0xC0000295L)
#define STATUS_WMI_INSTANCE_NOT_FOUND ((NTSTATUS)0xC0000296L)
#define STATUS_DEVICE_REMOVED ((NTSTATUS)0xC00002B6L)
#define STATUS_WMI_READ_ONLY ((NTSTATUS)0xC00002C6L)
#define STATUS_WMI_SET_FAILURE ((NTSTATUS)0xC00002C7L)
#define STATUS_POWER_STATE_INVALID ((NTSTATUS)0xC00002D3L)

// ---------------------------------------------------------------------------------------------
// I/O control codes
// ---------------------------------------------------------------------------------------------
#define FILE_DEVICE_SERIAL_PORT 0x0000001B
#define FILE_DEVICE_UNKNOWN 0x00000022

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
// CTL_CODE does not mask its arguments: an access value above 3 would spill into the device type
// bits.
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
// Bits 31-16 device type, 15-14 required access, 13-2 function, 1-0 transfer method.
#define CTL_CODE(type, function, method, access) \
  (((ULONG)(type) << 16) | ((ULONG)(access) << 14) | ((ULONG)(function) << 2) | (ULONG)(method))
// For device type 0x1B, function 1, buffered, any access, CTL_CODE gives 0x001B0004; masking and
// shifting that returns 0x1B.
#define DEVICE_TYPE_FROM_CTL_CODE(code) (((ULONG)(code)&0xFFFF0000u) >> 16)
#define METHOD_FROM_CTL_CODE(code) ((ULONG)(code)&3u)

// ---------------------------------------------------------------------------------------------
// Access rights
// ---------------------------------------------------------------------------------------------
#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER combined; STANDARD_RIGHTS_ALL adds SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
// The low 16 bits depend on the object type: KEY_QUERY_VALUE and FILE_READ_DATA are both 1, so a
// mask means nothing without knowing what it was granted on.
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
// Contains READ_CONTROL and KEY_QUERY_VALUE but not KEY_SET_VALUE.
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_ALL_ACCESS 0x000F003Fu
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_EXECUTE 0x0020u
// Works out to 0x001F01FF.
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FFu)
// Generic bits share no bit with the specific rights above, so they must be mapped to those before
// a test such as mask & FILE_READ_DATA can succeed.
#define GENERIC_ALL 0x10000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_READ 0x80000000u

// ---------------------------------------------------------------------------------------------
// File information (query and set information on a handle)
// ---------------------------------------------------------------------------------------------
typedef enum _FILE_INFORMATION_CLASS {
  // The numbers are the standard Windows ones and have gaps, so they cannot serve as a dense table
  // index.
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FilePositionInformation = 14,
  FileAllocationInformation = 19,
  FileEndOfFileInformation = 20,
} FILE_INFORMATION_CLASS;

// The fields end at byte 22 and the size rounds up to 24, so clear the record before copying it
// out whole, or the two padding bytes carry stale memory.
typedef struct _FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
} FILE_STANDARD_INFORMATION;

typedef struct _FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION;
