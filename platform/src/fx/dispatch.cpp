// The framework's side of an IRP: create, cleanup and close reach the file object callbacks; every
// other major function becomes a request presented to the default queue.
#include "fx/fx.h"
#include "io/io_internal.h"
#include "platform/pool.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {

// Turns an IRP into a call on the driver. FrameworkDispatch finds the IRP's record and file
// handle, then sends creates, cleanups and closes to the file callbacks and the rest to the
// default queue as requests. The file object made on create is kept in the handle record, where
// later IRPs find it until ReleaseFileObject deletes it. A driver that preprocesses an IRP skips
// its stack location first and then hands it back through WdfDeviceWdmDispatchPreprocessedIrp,
// which joins the same path.
FileObject::FileObject(Device* device, const WDF_OBJECT_ATTRIBUTES* attributes, PFILE_OBJECT wdm)
    : Object(ObjectType::kFileObject, device, attributes), device_(device), wdm_(wdm) {}

namespace {

// Both status fields must be filled in before IofCompleteRequest, since the IRP may not be touched
// after that call.
void CompleteIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IofCompleteRequest(irp, IO_NO_INCREMENT);
}

// The final status is read from the record's operation and not from the IRP, which is off limits
// once completed.
NTSTATUS ResultOf(PIRP irp, IrpRecord* rec) {
  return rec->completed.load() ? rec->op->Status() : (irp != nullptr ? STATUS_PENDING : STATUS_PENDING);
}

}  // namespace

NTSTATUS FrameworkDispatch(Device* device, PIRP irp) {
  IrpRecord* rec = IrpRecordOf(irp);
  if (rec == nullptr) return STATUS_INVALID_PARAMETER;
  FileHandle::Record& handle = *rec->handle;
  const WDFDEVICE_INIT& init = device->init();
  const UCHAR major = irp->Stack.MajorFunction;
  switch (major) {
    case IRP_MJ_CREATE: {
      const WDF_OBJECT_ATTRIBUTES* attrs = init.has_file_attributes ? &init.file_attributes : nullptr;
      auto* fo = new FileObject(device, attrs, &handle.wdm_file);
      // Stored before the callback runs, so that the handle already leads to the file object when
      // later IRPs arrive.
      handle.fx_file = fo;
      if (init.has_file_config && init.file_config.EvtDeviceFileCreate != nullptr) {
        Request* r = CreateDeliveredRequest(device, irp, fo);
        {
          // A create request passes through no queue, so it is marked as driver-owned here; with
          // no queue set, no queue's owned count changes when it is completed.
          std::lock_guard<std::mutex> guard(device->io_mutex());
          r->delivered()->place = RequestPlace::kDriver;
        }
        auto cb = init.file_config.EvtDeviceFileCreate;
        device->RunCallback(
            fo, [device, r, fo, cb] { cb(device->handle(), r->handle(), fo->handle()); },
            "EvtDeviceFileCreate", true);
        // The callback may have run inline and completed the request, or may still be queued;
        // ResultOf tells the two apart.
        return ResultOf(irp, rec);
      }
      CompleteIrp(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE: {
      FileObject* fo = handle.fx_file;
      PFN_WDF_FILE_CLOSE cb = nullptr;
      if (init.has_file_config)
        cb = major == IRP_MJ_CLOSE ? init.file_config.EvtFileClose : init.file_config.EvtFileCleanup;
      if (cb != nullptr && fo != nullptr) {
        // These callbacks get no request to complete, so the IRP is completed here, after the
        // driver's callback has returned.
        device->RunCallback(
            fo,
            [fo, cb, irp] {
              cb(fo->handle());
              CompleteIrp(irp, STATUS_SUCCESS, 0);
            },
            major == IRP_MJ_CLOSE ? "EvtFileClose" : "EvtFileCleanup", true);
        return ResultOf(irp, rec);
      }
      CompleteIrp(irp, STATUS_SUCCESS, 0);
      return STATUS_SUCCESS;
    }
    default: {
      Request* r = CreateDeliveredRequest(device, irp, handle.fx_file);
      Queue* q = device->default_queue();
      // Removal is tested first: a device being removed answers STATUS_DELETE_PENDING even when it
      // has no default queue.
      if (device->removing.load()) {
        FrameworkComplete(r, STATUS_DELETE_PENDING, 0);
      } else if (q == nullptr) {
        FrameworkComplete(r, STATUS_INVALID_DEVICE_REQUEST, 0);
      } else {
        q->Present(r);
      }
      return ResultOf(irp, rec);
    }
  }
}

// Clearing the pointer makes a second call for the same handle do nothing.
void ReleaseFileObject(FileHandle::Record& handle) {
  if (handle.fx_file != nullptr) {
    handle.fx_file->Delete();
    handle.fx_file = nullptr;
  }
}

}  // namespace platform::fx

using platform::fx::FileObject;

NTSTATUS WdfDeviceWdmDispatchPreprocessedIrp(WDFDEVICE device, PIRP irp) {
  platform::fx::Device* d = platform::fx::DeviceFromHandle(device, "WdfDeviceWdmDispatchPreprocessedIrp");
  if (d == nullptr || irp == nullptr) return STATUS_INVALID_PARAMETER;
  // Location 2 is what IoSkipCurrentIrpStackLocation leaves behind; another value means the
  // preprocess routine did not skip.
  if (irp->CurrentLocation != 2) {
    platform::VerifierFail("irp-not-skipped", std::string("WdfDeviceWdmDispatchPreprocessedIrp: the ") +
                                                  platform::fx::MajorName(irp->Stack.MajorFunction) +
                                                  " IRP's stack location was not skipped first");
  }
  irp->CurrentLocation = 1;  // the framework sees the same location the routine saw
  return platform::fx::FrameworkDispatch(d, irp);
}

WDFDEVICE WdfFileObjectGetDevice(WDFFILEOBJECT file_object) {
  auto* fo = platform::fx::FromHandle<FileObject>(file_object, platform::fx::ObjectType::kFileObject,
                                                  "WdfFileObjectGetDevice");
  return fo != nullptr ? fo->owner()->handle() : nullptr;
}

// The IRP holds one stack location, so the result is the same whatever CurrentLocation says.
PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP irp) {
  return &irp->Stack;
}

// Sets a fixed value and does not count up, so skipping twice equals skipping once.
VOID IoSkipCurrentIrpStackLocation(PIRP irp) {
  irp->CurrentLocation = 2;
}
