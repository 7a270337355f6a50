// Receive path: the bulk-in completion, byte storage into the ring buffer or the read in service,
// and the ring's reset and growth.  The read requests that take bytes out of it are in read.cpp.
#include "driver/spin_lock.h"
#include "modem/modem.h"
#include "receive/receive.h"
#include "transmit/transmit.h"
#include "usb/usb.h"

namespace {

// A byte from the peer that is flow control for our transmitter (automatic transmit on): XOFF
// holds the writes, XON lets them go.  Consumed either way: not stored, no event.  ControlLock
// held.
VOID SerialTakeFlowChar(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  // XoffChar first: when both characters are equal the byte counts as XOFF.
  if (byte == extension->SpecialChars.XoffChar) {
    extension->TXHolding |= TX_HOLD_XOFF;
    extension->XoffReceived = TRUE;
    if ((extension->HandFlow.FlowReplace & SERIAL_RTS_MASK) == SERIAL_TRANSMIT_TOGGLE) {
      SerialQueueLowerRTS(extension);
    }
    return;
  }
  if ((extension->TXHolding & TX_HOLD_XOFF) == 0) return;  // an XON without an XOFF changes nothing
  extension->TXHolding &= ~TX_HOLD_XOFF;
  extension->XoffReceived = FALSE;
  if (extension->WriteHeld) SerialGiveWriteToIsr(extension);
}

// The events a byte that reached storage raises.  ControlLock held.
VOID SerialRaiseReceiveEvents(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  const ULONG mask = extension->IsrWaitMask;
  if (mask == 0) return;
  if (mask & SERIAL_EV_RXCHAR) extension->RaisedEvents |= SERIAL_EV_RXCHAR;
  if ((mask & SERIAL_EV_RXFLAG) && byte == extension->SpecialChars.EventChar) {
    extension->RaisedEvents |= SERIAL_EV_RXFLAG;
  }
  SerialSatisfyWait(extension);
}

// Read mode: the byte goes straight into the current read's buffer; a full buffer ends read mode
// and queues the read's completion.  BufferLock (and ControlLock) held.
VOID SerialStoreIntoRead(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  extension->ReadCharsSinceCheck += 1;
  *extension->RxFillNext = byte;
  if (extension->RxFillNext != extension->RxFillLast) {
    extension->RxFillNext += 1;
    return;
  }
  SerialResetRing(extension);
  if (extension->CurrentReadRequest != nullptr) {
    PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentReadRequest);
    context->Information = context->Length;
  }
  WdfDpcEnqueue(extension->CompleteReadDpc);
}

// Ring mode, after the receive-flow triggers: the byte is stored, or lost to a full ring.
// BufferLock (and ControlLock) held.
VOID SerialStoreIntoRing(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  if (extension->RxBytesBuffered < extension->RxBufferSize) {
    *extension->RxFillNext = byte;
    extension->RxBytesBuffered += 1;
    if (extension->RxBytesBuffered == extension->Rx80FullCount &&
        (extension->IsrWaitMask & SERIAL_EV_RX80FULL)) {
      extension->RaisedEvents |= SERIAL_EV_RX80FULL;
      SerialSatisfyWait(extension);
    }
    extension->RxFillNext =
        extension->RxFillNext == extension->RxFillLast ? extension->RxBuffer : extension->RxFillNext + 1;
    return;
  }

  extension->PerfStats.BufferOverrunErrorCount += 1;
  extension->WmiPerfData.BufferOverrunErrorCount += 1;
  extension->LineErrors |= SERIAL_ERROR_QUEUEOVERRUN;
  if ((extension->HandFlow.FlowReplace & SERIAL_ERROR_CHAR) && extension->RxBufferSize != 0) {
    // The newest stored byte, just before the fill point (the ring's last byte when the fill point
    // is at its start).
    PUCHAR newest = extension->RxFillNext == extension->RxBuffer
                        ? extension->RxBuffer + extension->RxBufferSize - 1
                        : extension->RxFillNext - 1;
    *newest = extension->SpecialChars.ErrorChar;
  }
  if (extension->HandFlow.ControlHandShake & SERIAL_ERROR_ABORT) WdfDpcEnqueue(extension->CommErrorDpc);
}

}  // namespace

VOID SerialResetRing(PSERIAL_DEVICE_EXTENSION extension) {
  extension->RxFillBase = extension->RxBuffer;
  extension->RxFillNext = extension->RxBuffer;
  extension->RxFirstUnread = extension->RxBuffer;
  // No ring while the port is closed: nothing to point at.
  extension->RxFillLast =
      extension->RxBuffer != nullptr ? extension->RxBuffer + extension->RxBufferSize - 1 : nullptr;
  extension->RxBytesBuffered = 0;
}

VOID SerialStoreReceivedChar(PSERIAL_DEVICE_EXTENSION extension, UCHAR byte) {
  // DSR sensitivity: with DSR off the byte is dropped before anything counts it.
  if ((extension->HandFlow.ControlHandShake & SERIAL_DSR_SENSITIVITY) && SerialCheckDsrHold(extension)) {
    return;
  }

  if (extension->XoffCountdown != 0) {
    extension->XoffCountdown -= 1;
    if (extension->XoffCountdown == 0 && extension->CurrentXoffRequest != nullptr) {
      PREQUEST_CONTEXT context = SerialGetRequestContext(extension->CurrentXoffRequest);
      context->Status = STATUS_SUCCESS;
      context->Information = 0;
      WdfDpcEnqueue(extension->XoffCountCompleteDpc);
    }
  }

  // No flow-control trigger and no fill-level event while a read takes the bytes: the ring is empty.
  if (extension->RxFillBase != extension->RxBuffer) {
    SerialStoreIntoRead(extension, byte);
    return;
  }
  SerialReceiveFlowTriggers(extension);
  SerialStoreIntoRing(extension, byte);
}

VOID SerialCopyFromRing(PSERIAL_DEVICE_EXTENSION extension, PUCHAR destination, ULONG count) {
  // The bytes from the oldest unread one to the end of the ring, then the rest from its start.
  const ULONG first = (ULONG)(extension->RxFillLast - extension->RxFirstUnread) + 1;
  if (first > count) {
    memcpy(destination, extension->RxFirstUnread, count);
    extension->RxFirstUnread += count;
  } else {
    memcpy(destination, extension->RxFirstUnread, first);
    memcpy(destination + first, extension->RxBuffer, count - first);
    extension->RxFirstUnread = extension->RxBuffer + (count - first);
  }
}

ULONG SerialMoveToNewIntBuffer(PSERIAL_DEVICE_EXTENSION extension, PUCHAR new_buffer) {
  const ULONG count = extension->RxBytesBuffered;
  if (count != 0) SerialCopyFromRing(extension, new_buffer, count);
  return count;
}

VOID SerialBulkInComplete(WDFREQUEST request, WDFIOTARGET target, PWDF_REQUEST_COMPLETION_PARAMS params,
                          WDFCONTEXT context) {
  UNREFERENCED_PARAMETER(target);
  auto* extension = static_cast<PSERIAL_DEVICE_EXTENSION>(context);

  // The buffer is a child of the request: deleting the request releases both.
  if (!NT_SUCCESS(params->IoStatus.Status)) {
    // Reception stops here; the next open, a D0 entry that reopens the port or resumed reception
    // posts a read again.
    SerialTrace(SERIAL_TRACE_ERROR, SERIAL_TRACE_READ, "bulk-in read failed %x", params->IoStatus.Status);
    SerialEndBulkInRead(extension);
    WdfObjectDelete(request);
    return;
  }

  bool post_next = false;
  {
    SpinLockGuard lock(&extension->ControlLock);
    const PWDF_USB_REQUEST_COMPLETION_PARAMS usb = params->Parameters.Usb.Completion;
    WDFMEMORY memory = usb->Parameters.PipeRead.Buffer;
    size_t capacity = 0;
    const auto* data = static_cast<const UCHAR*>(WdfMemoryGetBuffer(memory, &capacity));
    const size_t received = usb->Parameters.PipeRead.Length < capacity ? usb->Parameters.PipeRead.Length : capacity;

    for (size_t i = 0; i < received; ++i) {
      // Every byte counts as received, also those dropped below.
      extension->PerfStats.ReceivedCount += 1;
      extension->WmiPerfData.ReceivedCount += 1;

      // The chip may hand on bits above the word length; they are not data.
      const UCHAR byte = (UCHAR)(data[i] & extension->DataBitsMask);
      const ULONG flow_replace = extension->HandFlow.FlowReplace;
      if (byte == 0 && (flow_replace & SERIAL_NULL_STRIPPING)) continue;
      if ((flow_replace & SERIAL_AUTO_TRANSMIT) &&
          (byte == extension->SpecialChars.XoffChar || byte == extension->SpecialChars.XonChar)) {
        SerialTakeFlowChar(extension, byte);
        continue;
      }

      {
        SpinLockGuard buffer_lock(&extension->BufferLock);
        if (extension->PortIsOpen) {
          SerialStoreReceivedChar(extension, byte);
          // A data byte equal to the escape character is followed by 0x00 in the stream.
          if (extension->PortIsOpen && extension->LsrMstEscape != 0 && byte == extension->LsrMstEscape) {
            SerialStoreReceivedChar(extension, SERIAL_LSRMST_ESCAPE);
          }
        }
      }
      SerialRaiseReceiveEvents(extension, byte);
    }

    SerialEndBulkInRead(extension);
    // Reading pauses while reception is held at the USB level; lifting the hold posts a read.
    // RXHolding also changes outside ControlLock (by compare-exchange), so it is read atomically.
    const ULONG holding =
        (ULONG)InterlockedCompareExchange(reinterpret_cast<LONG volatile*>(&extension->RXHolding), 0, 0);
    post_next = (holding & (RX_HOLD_RTS | RX_HOLD_XOFF)) == 0;
  }

  if (post_next) SerialUSB_PostBulkInRead(extension);  // its result is not examined
  WdfObjectDelete(request);
}
