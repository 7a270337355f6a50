// The framework's object model inside the platform: every WDF handle is a pointer to an Object.
// Objects form a tree (parent and children), carry zero-filled typed contexts and cleanup
// callbacks, and are deleted with their parent.  Each kind of framework object derives from Object.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/wdf.h"

namespace platform::fx {

enum class ObjectType {
  kDriver,
  kDevice,
  kQueue,
  kRequest,
  kTimer,
  kDpc,
  kMemory,
  kString,
  kKey,
  kFileObject,
  kUsbDevice,
  kUsbInterface,
  kUsbPipe,
  kWmiProvider,
  kWmiInstance,
};
const char* ToString(ObjectType type);

class Device;

class Object {
 public:
  // Registers the object with `parent` (which may be null only for the driver object) and gives
  // it the context and cleanup callback named in `attributes` (may be null).  Execution level and
  // synchronisation scope are taken from the attributes, inheriting from the parent.
  Object(ObjectType type, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  ObjectType type() const { return type_; }
  Object* parent() const { return parent_; }
  // The nearest device at or above this object, or null.
  Device* device();
  // The same device as its Object (null when there is none); the key pool attribution uses.
  Object* device_object();

  WDF_EXECUTION_LEVEL execution_level() const { return execution_level_; }
  WDF_SYNCHRONIZATION_SCOPE synchronization_scope() const { return synchronization_scope_; }

  // The context of that type, or null.
  void* Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type_info);
  // Adds one more context (WdfObjectAllocateContext); STATUS_OBJECT_NAME_EXISTS-like collision is
  // reported as STATUS_OBJECT_NAME_COLLISION.
  NTSTATUS AddContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context);

  // Deletes this object and its subtree.  First every object of the subtree is quiesced
  // (OnQuiesce: timers stop and DPCs are cancelled, waiting for running callbacks when the caller
  // is at PASSIVE_LEVEL), so that no callback of the tree runs while parts of it are freed.  Then
  // children are deleted first (newest first), then this object's OnDelete() runs, then its
  // cleanup callbacks; the memory goes when the last reference is dropped.  Deleting twice is a
  // verifier failure.
  void Delete();
  bool deleted() const { return deleted_.load(); }

  void Reference();
  void Dereference();

  // False for objects whose lifetime the framework owns (devices, queues, delivered requests):
  // WdfObjectDelete on them is a verifier violation and does nothing.
  virtual bool DriverMayDelete() const { return true; }

  // A short description for verifier reports ("timer 0x1234").
  std::string Describe() const;

  // Handle conversions.
  WDFOBJECT handle() { return static_cast<WDFOBJECT>(this); }
  template <class H>
  H handle_as() {
    return reinterpret_cast<H>(this);
  }

  // True while `object` is a live (created, not yet destroyed) object of this system.
  static bool IsLive(const void* object);

 protected:
  // Type-specific teardown, run once when the object is deleted, after its children and before its
  // cleanup callbacks (stop timers, cancel DPCs, purge queues, ...).
  virtual void OnDelete() {}
  // Run on every object of a subtree about to be deleted, before any of it is (see Delete).
  virtual void OnQuiesce() {}

 private:
  struct ContextBlock {
    PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy;
    void* memory;
  };

  void RemoveChild(Object* child);
  void DeleteTree(bool report_twice);
  void Quiesce();
  void Destroy();

  const ObjectType type_;
  Object* parent_;
  WDF_EXECUTION_LEVEL execution_level_;
  WDF_SYNCHRONIZATION_SCOPE synchronization_scope_;
  std::vector<Object*> children_;
  std::vector<ContextBlock> contexts_;
  std::atomic<bool> deleted_{false};
  std::atomic<int> references_{1};
  mutable std::mutex mutex_;
};

// The Device an object of type kDevice is (null for any other object).  Defined with the Device
// class.
Device* ObjectAsDevice(Object* device_object);

// Converts a handle to its object, checking (through the verifier) that it is live and of the
// expected type.  Returns null after reporting when it is not.
Object* ObjectFromHandle(const void* handle, const char* caller);
void ReportWrongHandleType(const Object* o, ObjectType expected, const char* caller);
template <class T>
T* FromHandle(const void* handle, ObjectType expected, const char* caller) {
  Object* o = ObjectFromHandle(handle, caller);
  if (o == nullptr) return nullptr;
  if (o->type() != expected) {
    ReportWrongHandleType(o, expected, caller);
    return nullptr;
  }
  return static_cast<T*>(o);
}

}  // namespace platform::fx
