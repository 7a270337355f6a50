// The framework object model: the tree, contexts, cleanup and destroy callbacks, references, and
// the table of live objects that lets handle conversions detect stale or invalid handles.
#include "core/object.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "platform/verifier.h"

namespace platform::fx {
namespace {

// Holds the address of each object from its construction until its destructor, so an object that
// is deleted but still referenced counts as live.
struct LiveTable {
  std::mutex mutex;
  std::unordered_set<const void*> objects;
};

LiveTable& Live() {
  static LiveTable* table = new LiveTable;  // never destroyed: objects may outlive static teardown
  return *table;
}

std::string Hex(const void* p) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", p);
  return buffer;
}

// Two different type infos match when they lead to the same UniqueType, an info without one
// standing for itself. Null matches nothing, so a block that carries only callbacks is never found
// by a context lookup.
bool SameType(PCWDF_OBJECT_CONTEXT_TYPE_INFO a, PCWDF_OBJECT_CONTEXT_TYPE_INFO b) {
  if (a == nullptr || b == nullptr) return false;
  if (a == b) return true;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ua = a->UniqueType != nullptr ? a->UniqueType : a;
  PCWDF_OBJECT_CONTEXT_TYPE_INFO ub = b->UniqueType != nullptr ? b->UniqueType : b;
  return ua == ub;
}

// The override can only enlarge the context: with ContextSize 16, an override of 64 gives 64 and
// one of 8 still gives 16. At least one byte is requested, because calloc may return null for zero
// bytes. ContextTypeInfo must not be null.
size_t ContextBytes(const WDF_OBJECT_ATTRIBUTES* attributes) {
  size_t size = attributes->ContextTypeInfo->ContextSize;
  if (attributes->ContextSizeOverride > size) size = attributes->ContextSizeOverride;
  return size == 0 ? 1 : size;
}

}  // namespace

const char* ToString(ObjectType type) {
  switch (type) {
    case ObjectType::kDriver:
      return "driver";
    case ObjectType::kDevice:
      return "device";
    case ObjectType::kQueue:
      return "queue";
    case ObjectType::kRequest:
      return "request";
    case ObjectType::kTimer:
      return "timer";
    case ObjectType::kDpc:
      return "dpc";
    case ObjectType::kMemory:
      return "memory";
    case ObjectType::kString:
      return "string";
    case ObjectType::kKey:
      return "key";
    case ObjectType::kFileObject:
      return "file object";
    case ObjectType::kUsbDevice:
      return "usb device";
    case ObjectType::kUsbInterface:
      return "usb interface";
    case ObjectType::kUsbPipe:
      return "usb pipe";
    case ObjectType::kWmiProvider:
      return "wmi provider";
    case ObjectType::kWmiInstance:
      return "wmi instance";
  }
  return "object";
}

Object::Object(ObjectType type, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes)
    : type_(type),
      parent_(parent),
      execution_level_(WdfExecutionLevelInheritFromParent),
      synchronization_scope_(WdfSynchronizationScopeInheritFromParent) {
  if (attributes != nullptr) {
    execution_level_ = attributes->ExecutionLevel;
    synchronization_scope_ = attributes->SynchronizationScope;
  }
  // The parent settled its own level in this same constructor, so copying from one step up is
  // enough at any depth. A root object falls back to dispatch level, and below to no
  // synchronization.
  if (execution_level_ == WdfExecutionLevelInheritFromParent || execution_level_ == WdfExecutionLevelInvalid)
    execution_level_ = parent != nullptr ? parent->execution_level() : WdfExecutionLevelDispatch;
  if (synchronization_scope_ == WdfSynchronizationScopeInheritFromParent ||
      synchronization_scope_ == WdfSynchronizationScopeInvalid)
    synchronization_scope_ =
        parent != nullptr ? parent->synchronization_scope() : WdfSynchronizationScopeNone;

  if (attributes != nullptr) {
    ContextBlock block{attributes->ContextTypeInfo, attributes->EvtCleanupCallback,
                       attributes->EvtDestroyCallback, nullptr};
    if (block.type != nullptr) block.memory = std::calloc(1, ContextBytes(attributes));
    // Callbacks without a context type still get a block, with null memory, so that deletion and
    // destruction find them.
    if (block.type != nullptr || block.cleanup != nullptr || block.destroy != nullptr)
      contexts_.push_back(block);
  }
  {
    LiveTable& live = Live();
    std::lock_guard<std::mutex> guard(live.mutex);
    live.objects.insert(this);
  }
  if (parent != nullptr) {
    // A child keeps its parent's memory alive until the child itself is destroyed.
    parent->Reference();
    // The list is guarded by the parent's mutex, not the child's. Its order is creation order,
    // which DeleteTree relies on to take the newest child first.
    std::lock_guard<std::mutex> guard(parent->mutex_);
    parent->children_.push_back(this);
  }
}

Object::~Object() {
  {
    // The address leaves the table before any memory is freed, so from here a handle to this
    // object is reported as stale.
    LiveTable& live = Live();
    std::lock_guard<std::mutex> guard(live.mutex);
    live.objects.erase(this);
  }
  for (ContextBlock& block : contexts_) std::free(block.memory);
  // Returns the reference taken in the constructor. If the parent is already deleted and this was
  // its last reference, the parent is destroyed here in turn.
  if (parent_ != nullptr) parent_->Dereference();
}

std::string Object::Describe() const {
  return std::string(ToString(type_)) + " " + Hex(this);
}

Device* Object::device() {
  Object* o = device_object();
  return o != nullptr ? ObjectAsDevice(o) : nullptr;
}

// The search starts with the object itself, so a device returns itself. Null means that there is
// no device on the way to the root.
Object* Object::device_object() {
  for (Object* o = this; o != nullptr; o = o->parent_)
    if (o->type_ == ObjectType::kDevice) return o;
  return nullptr;
}

// The memory returned stays in place until the object is destroyed, even if contexts are added
// later, because each block points to its own allocation.
void* Object::Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO type_info) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (ContextBlock& block : contexts_)
    if (SameType(block.type, type_info)) return block.memory;
  return nullptr;
}

// A second context of the same type is refused, yet *context then receives the existing memory
// along with the collision status. The callbacks in the refused attributes are not registered.
NTSTATUS Object::AddContext(const WDF_OBJECT_ATTRIBUTES* attributes, void** context) {
  if (attributes == nullptr || attributes->ContextTypeInfo == nullptr) return STATUS_INVALID_PARAMETER;
  std::lock_guard<std::mutex> guard(mutex_);
  for (ContextBlock& block : contexts_) {
    if (SameType(block.type, attributes->ContextTypeInfo)) {
      if (context != nullptr) *context = block.memory;
      return STATUS_OBJECT_NAME_COLLISION;
    }
  }
  void* memory = std::calloc(1, ContextBytes(attributes));
  if (memory == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  contexts_.push_back(ContextBlock{attributes->ContextTypeInfo, attributes->EvtCleanupCallback,
                                   attributes->EvtDestroyCallback, memory});
  if (context != nullptr) *context = memory;
  return STATUS_SUCCESS;
}

// Works in two passes: the whole tree is quiesced before any object in it is deleted. An object
// already deleted skips the first pass and goes on to DeleteTree, which reports the repeat.
void Object::Delete() {
  if (!deleted()) Quiesce();
  DeleteTree(true);
}

// Children are quiesced before their parent. The list is copied and each child referenced, so the
// calls run without the lock and no child can vanish before its turn.
void Object::Quiesce() {
  std::vector<Object*> children;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    children = children_;
    for (Object* child : children) child->Reference();
  }
  for (Object* child : children) {
    child->Quiesce();
    child->Dereference();
  }
  OnQuiesce();
}

void Object::DeleteTree(bool report_twice) {
  // The exchange lets one caller through, so cleanup runs once even if two threads delete the same
  // object. A child reached through its parent passes false, since it may already be deleted by a
  // call of its own.
  if (deleted_.exchange(true)) {
    if (report_twice) VerifierFail("object-deleted-twice", Describe() + " deleted a second time");
    return;
  }
  // The lock must be released before the recursion: each child calls RemoveChild on this object,
  // which takes the same non-recursive mutex and would deadlock.
  std::vector<Object*> children;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    children = children_;
    for (Object* child : children) child->Reference();
  }
  // Newest child first, each child's subtree before the child itself.
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    (*it)->DeleteTree(false);
    (*it)->Dereference();
  }
  OnDelete();
  // Callbacks are collected under the lock and called outside it, because a cleanup callback may
  // ask for its context, which locks mutex_. The context memory is still there, as only the
  // destructor frees it.
  std::vector<PFN_WDF_OBJECT_CONTEXT_CLEANUP> cleanups;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    for (const ContextBlock& block : contexts_)
      if (block.cleanup != nullptr) cleanups.push_back(block.cleanup);
  }
  for (PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup : cleanups) cleanup(handle());
  // The object leaves the parent's list before it gives up its creation reference, so the parent
  // can't copy a pointer to a destroyed child.
  if (parent_ != nullptr) parent_->RemoveChild(this);
  Dereference();  // the creation reference
}

void Object::RemoveChild(Object* child) {
  std::lock_guard<std::mutex> guard(mutex_);
  for (auto it = children_.begin(); it != children_.end(); ++it) {
    if (*it == child) {
      children_.erase(it);
      return;
    }
  }
}

void Object::Reference() {
  references_.fetch_add(1);
}

// Only a deleted object may reach zero, since the creation reference belongs to DeleteTree. After
// one Reference and two Dereference calls on an undeleted object, the second finds previous = 1,
// puts the count back to 1 and reports the underflow.
void Object::Dereference() {
  int previous = references_.fetch_sub(1);
  if (previous > 1) return;
  if (previous <= 0 || !deleted_.load()) {
    references_.fetch_add(1);
    VerifierFail("object-reference-underflow", Describe() + " dereferenced more often than referenced");
    return;
  }
  Destroy();
}

// No references are left, so contexts_ is read without the lock. Destroy callbacks run before the
// delete, while the handle still converts and the contexts can still be read.
void Object::Destroy() {
  std::vector<PFN_WDF_OBJECT_CONTEXT_DESTROY> destroys;
  for (const ContextBlock& block : contexts_)
    if (block.destroy != nullptr) destroys.push_back(block.destroy);
  for (PFN_WDF_OBJECT_CONTEXT_DESTROY destroy : destroys) destroy(handle());
  delete this;
}

// Compares the address only and never reads through it, so it can be asked about an arbitrary
// pointer.
bool Object::IsLive(const void* object) {
  LiveTable& live = Live();
  std::lock_guard<std::mutex> guard(live.mutex);
  return live.objects.count(object) != 0;
}

Object* ObjectFromHandle(const void* handle, const char* caller) {
  if (handle == nullptr) {
    VerifierFail("invalid-handle", std::string(caller) + ": null handle");
    return nullptr;
  }
  if (!Object::IsLive(handle)) {
    VerifierFail("invalid-handle", std::string(caller) + ": handle " + Hex(handle) +
                                       " is not a live framework object (stale or invalid)");
    return nullptr;
  }
  // The table stores Object addresses, so a handle found there can be cast straight back. The
  // object's type is not checked here.
  return static_cast<Object*>(const_cast<void*>(handle));
}

void ReportWrongHandleType(const Object* o, ObjectType expected, const char* caller) {
  VerifierFail("wrong-handle-type",
               std::string(caller) + ": expected a " + ToString(expected) + " handle, got " + o->Describe());
}

}  // namespace platform::fx

using platform::fx::Object;
using platform::fx::ObjectFromHandle;

// Null can mean a bad handle, which is reported, or an object without a context of this type,
// which is not.
PVOID WdfObjectGetTypedContextWorker(WDFOBJECT handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO type_info) {
  Object* o = ObjectFromHandle(handle, "WdfObjectGetTypedContextWorker");
  return o != nullptr ? o->Context(type_info) : nullptr;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT handle, PWDF_OBJECT_ATTRIBUTES attributes, PVOID* context) {
  Object* o = ObjectFromHandle(handle, "WdfObjectAllocateContext");
  if (o == nullptr) return STATUS_INVALID_HANDLE;
  return o->AddContext(attributes, context);
}

VOID WdfObjectDelete(WDFOBJECT object) {
  Object* o = ObjectFromHandle(object, "WdfObjectDelete");
  if (o == nullptr) return;
  // Objects whose lifetime the framework owns are reported and left untouched.
  if (!o->DriverMayDelete()) {
    platform::VerifierFail("object-delete-not-allowed",
                           "WdfObjectDelete: the framework owns the lifetime of " + o->Describe());
    return;
  }
  o->Delete();
}

// A reference keeps the object's memory and contexts but does not hold off deletion: cleanup
// callbacks still run at WdfObjectDelete, and destroy callbacks wait for the last dereference.
VOID WdfObjectReferenceActual(WDFOBJECT object, PVOID, LONG, PCSTR) {
  if (Object* o = ObjectFromHandle(object, "WdfObjectReference")) o->Reference();
}

VOID WdfObjectDereferenceActual(WDFOBJECT object, PVOID, LONG, PCSTR) {
  if (Object* o = ObjectFromHandle(object, "WdfObjectDereference")) o->Dereference();
}
