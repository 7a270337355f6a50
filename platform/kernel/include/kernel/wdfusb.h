// USB descriptors and the framework's USB target objects: target device, interface, pipes, the
// continuous reader and the transfer operations.  Included by wdf.h.
#pragma once

#include "kernel/wdf.h"

// ---------------------------------------------------------------------------------------------
// Standard descriptors (USB 2.0 chapter 9 layouts, little-endian, packed)
// ---------------------------------------------------------------------------------------------
#define USB_DEVICE_DESCRIPTOR_TYPE 0x01
#define USB_CONFIGURATION_DESCRIPTOR_TYPE 0x02
#define USB_STRING_DESCRIPTOR_TYPE 0x03
#define USB_INTERFACE_DESCRIPTOR_TYPE 0x04
#define USB_ENDPOINT_DESCRIPTOR_TYPE 0x05

#define USB_ENDPOINT_TYPE_MASK 0x03
#define USB_ENDPOINT_TYPE_CONTROL 0x00
#define USB_ENDPOINT_TYPE_ISOCHRONOUS 0x01
#define USB_ENDPOINT_TYPE_BULK 0x02
#define USB_ENDPOINT_TYPE_INTERRUPT 0x03
#define USB_ENDPOINT_DIRECTION_MASK 0x80

#define USB_REQUEST_GET_STATUS 0x00
#define USB_REQUEST_CLEAR_FEATURE 0x01
#define USB_REQUEST_SET_FEATURE 0x03
#define USB_REQUEST_GET_DESCRIPTOR 0x06
#define USB_REQUEST_SET_CONFIGURATION 0x09
#define USB_FEATURE_REMOTE_WAKEUP 0x0001

#pragma pack(push, 1)
typedef struct _USB_DEVICE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT bcdUSB;
  UCHAR bDeviceClass;
  UCHAR bDeviceSubClass;
  UCHAR bDeviceProtocol;
  UCHAR bMaxPacketSize0;
  USHORT idVendor;
  USHORT idProduct;
  USHORT bcdDevice;
  UCHAR iManufacturer;
  UCHAR iProduct;
  UCHAR iSerialNumber;
  UCHAR bNumConfigurations;
} USB_DEVICE_DESCRIPTOR, *PUSB_DEVICE_DESCRIPTOR;

typedef struct _USB_CONFIGURATION_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  USHORT wTotalLength;
  UCHAR bNumInterfaces;
  UCHAR bConfigurationValue;
  UCHAR iConfiguration;
  UCHAR bmAttributes;
  UCHAR MaxPower;
} USB_CONFIGURATION_DESCRIPTOR, *PUSB_CONFIGURATION_DESCRIPTOR;

typedef struct _USB_INTERFACE_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bInterfaceNumber;
  UCHAR bAlternateSetting;
  UCHAR bNumEndpoints;
  UCHAR bInterfaceClass;
  UCHAR bInterfaceSubClass;
  UCHAR bInterfaceProtocol;
  UCHAR iInterface;
} USB_INTERFACE_DESCRIPTOR, *PUSB_INTERFACE_DESCRIPTOR;

typedef struct _USB_ENDPOINT_DESCRIPTOR {
  UCHAR bLength;
  UCHAR bDescriptorType;
  UCHAR bEndpointAddress;
  UCHAR bmAttributes;
  USHORT wMaxPacketSize;
  UCHAR bInterval;
} USB_ENDPOINT_DESCRIPTOR, *PUSB_ENDPOINT_DESCRIPTOR;
#pragma pack(pop)
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// ---------------------------------------------------------------------------------------------
// Target device
// ---------------------------------------------------------------------------------------------
// Creates the USB target of the device (the device descriptor and the configuration descriptor are
// read from the bus here, once).  Its I/O target is the default control pipe.
NTSTATUS WdfUsbTargetDeviceCreate(WDFDEVICE device, PWDF_OBJECT_ATTRIBUTES attributes, WDFUSBDEVICE* usb_device);
WDFIOTARGET WdfUsbTargetDeviceGetIoTarget(WDFUSBDEVICE usb_device);
// Copies the descriptor read at creation; no bus traffic.
VOID WdfUsbTargetDeviceGetDeviceDescriptor(WDFUSBDEVICE usb_device, PUSB_DEVICE_DESCRIPTOR descriptor);
// With no buffer (or one smaller than wTotalLength): STATUS_BUFFER_TOO_SMALL and *size = wTotalLength.
// Otherwise copies the whole configuration descriptor set and sets *size to its length.
NTSTATUS WdfUsbTargetDeviceRetrieveConfigDescriptor(WDFUSBDEVICE usb_device, PVOID buffer, PUSHORT size);
// Reads string descriptor `index` in language `lang_id` from the bus as UTF-16 characters without a
// terminator.  With no buffer, *num_characters receives the string's length.  With a buffer, at
// most *num_characters characters are copied and *num_characters receives the number copied; a
// string longer than the buffer gives STATUS_BUFFER_OVERFLOW with the truncated text.  A missing
// string fails with the bus's status (a stall: STATUS_UNSUCCESSFUL).
NTSTATUS WdfUsbTargetDeviceQueryString(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                       PWDF_REQUEST_SEND_OPTIONS options, PUSHORT string, PUSHORT num_characters,
                                       UCHAR string_index, USHORT lang_id);

typedef enum _WdfUsbTargetDeviceSelectConfigType {
  WdfUsbTargetDeviceSelectConfigTypeInvalid = 0,
  WdfUsbTargetDeviceSelectConfigTypeDeconfig = 1,
  WdfUsbTargetDeviceSelectConfigTypeSingleInterface = 2,
  WdfUsbTargetDeviceSelectConfigTypeMultiInterface = 3,
  WdfUsbTargetDeviceSelectConfigTypeInterfacesPairs = 4,
  WdfUsbTargetDeviceSelectConfigTypeInterfacesDescriptor = 5,
  WdfUsbTargetDeviceSelectConfigTypeUrb = 6,
} WdfUsbTargetDeviceSelectConfigType;

typedef struct _WDF_USB_DEVICE_SELECT_CONFIG_PARAMS {
  ULONG Size;
  WdfUsbTargetDeviceSelectConfigType Type;
  union {
    struct {
      UCHAR NumberConfiguredPipes;
      WDFUSBINTERFACE ConfiguredUsbInterface;
    } SingleInterface;
    struct {
      UCHAR NumberInterfaces;
      PVOID Pairs;
      UCHAR NumberOfConfiguredInterfaces;
    } MultiInterface;
  } Types;
} WDF_USB_DEVICE_SELECT_CONFIG_PARAMS, *PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS;

inline VOID WDF_USB_DEVICE_SELECT_CONFIG_PARAMS_INIT_SINGLE_INTERFACE(PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS p) {
  memset(p, 0, sizeof(*p));
  p->Size = sizeof(*p);
  p->Type = WdfUsbTargetDeviceSelectConfigTypeSingleInterface;
}

// Single interface: configures the first configuration (SET_CONFIGURATION on the bus) when it has
// exactly one interface, and creates a pipe object for each of its endpoints in descriptor order.
// A configuration with more than one interface fails with STATUS_INVALID_PARAMETER.
NTSTATUS WdfUsbTargetDeviceSelectConfig(WDFUSBDEVICE usb_device, PWDF_OBJECT_ATTRIBUTES pipe_attributes,
                                        PWDF_USB_DEVICE_SELECT_CONFIG_PARAMS params);
NTSTATUS WdfUsbTargetDeviceSendControlTransferSynchronously(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                                            PWDF_REQUEST_SEND_OPTIONS options,
                                                            PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                                            PWDF_MEMORY_DESCRIPTOR memory_descriptor,
                                                            PULONG bytes_transferred);
// wLength is taken from the transfer memory (0 with none).  The memory must stay valid until the
// request completes.
NTSTATUS WdfUsbTargetDeviceFormatRequestForControlTransfer(WDFUSBDEVICE usb_device, WDFREQUEST request,
                                                           PWDF_USB_CONTROL_SETUP_PACKET setup_packet,
                                                           WDFMEMORY transfer_memory,
                                                           PWDFMEMORY_OFFSET transfer_offset);

// ---------------------------------------------------------------------------------------------
// Interfaces and pipes
// ---------------------------------------------------------------------------------------------
typedef enum _WDF_USB_PIPE_TYPE {
  WdfUsbPipeTypeInvalid = 0,
  WdfUsbPipeTypeControl,
  WdfUsbPipeTypeIsochronous,
  WdfUsbPipeTypeBulk,
  WdfUsbPipeTypeInterrupt,
} WDF_USB_PIPE_TYPE;

typedef struct _WDF_USB_PIPE_INFORMATION {
  ULONG Size;
  ULONG MaximumPacketSize;
  UCHAR EndpointAddress;
  UCHAR Interval;
  UCHAR SettingIndex;
  WDF_USB_PIPE_TYPE PipeType;
  ULONG MaximumTransferSize;
} WDF_USB_PIPE_INFORMATION, *PWDF_USB_PIPE_INFORMATION;

inline VOID WDF_USB_PIPE_INFORMATION_INIT(PWDF_USB_PIPE_INFORMATION i) {
  memset(i, 0, sizeof(*i));
  i->Size = sizeof(*i);
}

UCHAR WdfUsbInterfaceGetNumConfiguredPipes(WDFUSBINTERFACE usb_interface);
UCHAR WdfUsbInterfaceGetInterfaceNumber(WDFUSBINTERFACE usb_interface);
// Null (and the information untouched) for an index beyond the configured pipes.
WDFUSBPIPE WdfUsbInterfaceGetConfiguredPipe(WDFUSBINTERFACE usb_interface, UCHAR pipe_index,
                                            PWDF_USB_PIPE_INFORMATION pipe_info);

WDFIOTARGET WdfUsbTargetPipeGetIoTarget(WDFUSBPIPE pipe);
VOID WdfUsbTargetPipeGetInformation(WDFUSBPIPE pipe, PWDF_USB_PIPE_INFORMATION pipe_info);
WDF_USB_PIPE_TYPE WdfUsbTargetPipeGetType(WDFUSBPIPE pipe);
BOOLEAN WdfUsbTargetPipeIsInEndpoint(WDFUSBPIPE pipe);
BOOLEAN WdfUsbTargetPipeIsOutEndpoint(WDFUSBPIPE pipe);
// Without it, a read whose length is not a multiple of the endpoint's maximum packet size is
// refused by the format operation with STATUS_INVALID_BUFFER_SIZE.
VOID WdfUsbTargetPipeSetNoMaximumPacketSizeCheck(WDFUSBPIPE pipe);

// The offset, when given, names BufferLength bytes from BufferOffset (BufferLength 0: the rest of
// the memory); beyond the memory: STATUS_INVALID_BUFFER_SIZE.  A read on an OUT pipe or a write on
// an IN pipe: STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS WdfUsbTargetPipeFormatRequestForWrite(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY write_memory,
                                               PWDFMEMORY_OFFSET write_offset);
NTSTATUS WdfUsbTargetPipeFormatRequestForRead(WDFUSBPIPE pipe, WDFREQUEST request, WDFMEMORY read_memory,
                                              PWDFMEMORY_OFFSET read_offset);
// Send and wait (PASSIVE_LEVEL).  With no send options there is no time limit.  In this and the
// other synchronous operations the request argument is not used (pass none).
NTSTATUS WdfUsbTargetPipeReadSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                           PWDF_MEMORY_DESCRIPTOR memory_descriptor, PULONG bytes_read);
NTSTATUS WdfUsbTargetPipeWriteSynchronously(WDFUSBPIPE pipe, WDFREQUEST request, PWDF_REQUEST_SEND_OPTIONS options,
                                            PWDF_MEMORY_DESCRIPTOR memory_descriptor, PULONG bytes_written);

// ---------------------------------------------------------------------------------------------
// Continuous reader
// ---------------------------------------------------------------------------------------------
typedef VOID (*PFN_WDF_USB_READER_COMPLETION_ROUTINE)(WDFUSBPIPE pipe, WDFMEMORY buffer,
                                                      size_t num_bytes_transferred, WDFCONTEXT context);
typedef BOOLEAN (*PFN_WDF_USB_READERS_FAILED)(WDFUSBPIPE pipe, NTSTATUS status, USBD_STATUS usbd_status);

typedef struct _WDF_USB_CONTINUOUS_READER_CONFIG {
  ULONG Size;
  size_t TransferLength;
  size_t HeaderLength;
  size_t TrailerLength;
  UCHAR NumPendingReads;
  PWDF_OBJECT_ATTRIBUTES BufferAttributes;
  PFN_WDF_USB_READER_COMPLETION_ROUTINE EvtUsbTargetPipeReadComplete;
  WDFCONTEXT EvtUsbTargetPipeReadCompleteContext;
  PFN_WDF_USB_READERS_FAILED EvtUsbTargetPipeReadersFailed;
} WDF_USB_CONTINUOUS_READER_CONFIG, *PWDF_USB_CONTINUOUS_READER_CONFIG;

inline VOID WDF_USB_CONTINUOUS_READER_CONFIG_INIT(PWDF_USB_CONTINUOUS_READER_CONFIG c,
                                                  PFN_WDF_USB_READER_COMPLETION_ROUTINE routine,
                                                  WDFCONTEXT context, size_t transfer_length) {
  memset(c, 0, sizeof(*c));
  c->Size = sizeof(*c);
  c->EvtUsbTargetPipeReadComplete = routine;
  c->EvtUsbTargetPipeReadCompleteContext = context;
  c->TransferLength = transfer_length;
}

// Number of reads kept pending when NumPendingReads is 0.
#define VP_USB_CONTINUOUS_READER_DEFAULT_PENDING_READS 2

// Configures (once) a reader that keeps reads pending on the pipe while the pipe's I/O target is
// started.  Each completed read calls the completion routine at DISPATCH_LEVEL with the buffer
// (valid only during the call) and the bytes transferred, then the read is sent again.  A failed
// read calls the readers-failed routine (when given; TRUE from it restarts the readers) and
// otherwise the readers are restarted after a short pause while the target stays started.
NTSTATUS WdfUsbTargetPipeConfigContinuousReader(WDFUSBPIPE pipe, PWDF_USB_CONTINUOUS_READER_CONFIG config);
