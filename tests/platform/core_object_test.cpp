// Object tree, contexts, cleanup/destroy order, references and handle checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/object.h"
#include "platform/system.h"
#include "platform/verifier.h"

namespace platform::fx {
namespace {

// Checks object lifetime by having objects and callbacks write lines to one log and comparing that
// log with the expected order. Named logs its OnDelete and its destructor, Cleanup and Destroy log
// the two driver callbacks, and g_log points to the log of the fixture now running. Objects are
// made with new and given up through Delete or WdfObjectDelete, not with a delete expression,
// because their memory goes when the last reference does. They must be gone before the fixture is,
// since logging goes through g_log unchecked.
struct CtxA {
  int values[16];
};
// A second type, so that a lookup can ask for a context the object does not have. It is also far
// smaller than the 4096 bytes the override test asks for.
struct CtxB {
  double d;
};
// Defines the type information and the typed accessor. Contexts are looked up by that type, so
// asking for one that was not attached gives null.
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CtxA, GetCtxA)
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(CtxB, GetCtxB)

std::vector<std::string>* g_log = nullptr;

class Named : public Object {
 public:
  Named(std::string name, Object* parent, const WDF_OBJECT_ATTRIBUTES* attributes = nullptr,
        ObjectType type = ObjectType::kMemory)
      : Object(type, parent, attributes), name_(std::move(name)) {}
  ~Named() override { g_log->push_back("free " + name_); }
  // Makes a Named of queue type refuse WdfObjectDelete, as framework-owned objects do. A direct
  // call of Delete still works on it.
  bool DriverMayDelete() const override { return type() != ObjectType::kQueue; }
  std::string name_;

 protected:
  void OnDelete() override { g_log->push_back("ondelete " + name_); }
};

// The cast holds for handles of Named objects alone, so these callbacks must not be set on another
// type. Both run before the destructor, while name_ can still be read.
void Cleanup(WDFOBJECT o) {
  g_log->push_back("cleanup " + static_cast<Named*>(o)->name_);
}
void Destroy(WDFOBJECT o) {
  g_log->push_back("destroy " + static_cast<Named*>(o)->name_);
}

class ObjectTest : public ::testing::Test {
 protected:
  ObjectTest() { g_log = &log_; }
  // Runs before log_ is destroyed, so g_log does not outlive the vector it points to.
  ~ObjectTest() override { g_log = nullptr; }
  WDF_OBJECT_ATTRIBUTES Callbacks() {
    WDF_OBJECT_ATTRIBUTES a;
    WDF_OBJECT_ATTRIBUTES_INIT(&a);
    a.EvtCleanupCallback = Cleanup;
    a.EvtDestroyCallback = Destroy;
    return a;
  }
  System system_;
  std::vector<std::string> log_;
};

TEST_F(ObjectTest, ContextIsZeroFilledAndTyped) {
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, CtxA);
  auto* o = new Named("o", nullptr, &a);
  CtxA* ctx = GetCtxA(o->handle());
  ASSERT_NE(ctx, nullptr);
  for (int v : ctx->values) EXPECT_EQ(v, 0);
  EXPECT_EQ(GetCtxB(o->handle()), nullptr);
  o->Delete();
}

TEST_F(ObjectTest, ContextSizeOverrideEnlargesTheContext) {
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, CtxB);
  // Replaces the size taken from the type, so the object gets 4096 bytes where CtxB alone would
  // need the size of one double.
  a.ContextSizeOverride = 4096;
  auto* o = new Named("o", nullptr, &a);
  auto* bytes = reinterpret_cast<unsigned char*>(GetCtxB(o->handle()));
  ASSERT_NE(bytes, nullptr);
  for (size_t i = 0; i < 4096; ++i) ASSERT_EQ(bytes[i], 0) << i;
  bytes[4095] = 1;  // the whole override is ours (ASan would catch an overrun)
  o->Delete();
}

TEST_F(ObjectTest, AllocateContextAddsOnceThenCollides) {
  auto* o = new Named("o", nullptr);
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&a, CtxB);
  void* first = nullptr;
  void* second = nullptr;
  EXPECT_EQ(WdfObjectAllocateContext(o->handle(), &a, &first), STATUS_SUCCESS);
  EXPECT_EQ(first, GetCtxB(o->handle()));
  // The second attempt adds nothing, but it still hands back the existing context, so a caller can
  // go on with it after the collision.
  EXPECT_EQ(WdfObjectAllocateContext(o->handle(), &a, &second), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(second, first);
  o->Delete();
}

TEST_F(ObjectTest, DeletionRunsChildrenFirstNewestFirstThenFreesBottomUp) {
  WDF_OBJECT_ATTRIBUTES a = Callbacks();
  auto* root = new Named("root", nullptr, &a);
  // The pointers to c1 and g are dropped because deleting root deletes the whole tree: root holds
  // c1 and c2, and c2 holds g.
  new Named("c1", root, &a);
  auto* c2 = new Named("c2", root, &a);
  new Named("g", c2, &a);
  WdfObjectDelete(root->handle());
  // Picks the events of one kind and strips the prefix, so "cleanup g" becomes "g". This compares
  // the order within a kind without fixing how the kinds interleave.
  auto only = [&](const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& s : log_)
      if (s.rfind(prefix, 0) == 0) out.push_back(s.substr(prefix.size()));
    return out;
  };
  // Children before their parent, newest sibling first; OnDelete before the cleanup callback.
  EXPECT_EQ(only("cleanup "), (std::vector<std::string>{"g", "c2", "c1", "root"}));
  EXPECT_EQ(only("ondelete "), (std::vector<std::string>{"g", "c2", "c1", "root"}));
  // Gives the position of an event, or the log's size if it is absent. An absent event on the
  // right of a comparison would therefore pass, which the exact lists and the total count make up
  // for.
  auto pos = [&](const std::string& s) { return std::find(log_.begin(), log_.end(), s) - log_.begin(); };
  for (const char* n : {"g", "c2", "c1", "root"}) {
    std::string name = n;
    EXPECT_LT(pos("ondelete " + name), pos("cleanup " + name));
    EXPECT_LT(pos("cleanup " + name), pos("destroy " + name));
    EXPECT_LT(pos("destroy " + name), pos("free " + name));
  }
  // Memory goes bottom-up: a parent outlives its children.
  EXPECT_LT(pos("free g"), pos("free c2"));
  EXPECT_LT(pos("free c2"), pos("free root"));
  EXPECT_LT(pos("free c1"), pos("free root"));
  // Four objects with four events each make 16, so nothing was logged twice or left out.
  EXPECT_EQ(log_.size(), 16u);
}

TEST_F(ObjectTest, DeletingAChildAloneLeavesTheParent) {
  WDF_OBJECT_ATTRIBUTES a = Callbacks();
  auto* root = new Named("root", nullptr, &a);
  auto* child = new Named("child", root, &a);
  WdfObjectDelete(child->handle());
  EXPECT_EQ(log_,
            (std::vector<std::string>{"ondelete child", "cleanup child", "destroy child", "free child"}));
  // Cleared so that the next comparison shows root's events alone. A child still linked to its
  // parent would turn up there a second time.
  log_.clear();
  root->Delete();
  EXPECT_EQ(log_, (std::vector<std::string>{"ondelete root", "cleanup root", "destroy root", "free root"}));
}

TEST_F(ObjectTest, ReferenceKeepsMemoryUntilDereferenced) {
  WDF_OBJECT_ATTRIBUTES a = Callbacks();
  auto* o = new Named("o", nullptr, &a);
  WdfObjectReference(o->handle());
  o->Delete();
  // Deletion does its first half at once, but the destroy callback and the release of the memory
  // wait for the extra reference to be dropped.
  EXPECT_EQ(log_, (std::vector<std::string>{"ondelete o", "cleanup o"}));
  EXPECT_TRUE(Object::IsLive(o));
  WdfObjectDereference(o->handle());
  EXPECT_EQ(log_.back(), "free o");
  // o points to freed memory here, so its address may be looked up but nothing may be read through
  // it.
  EXPECT_FALSE(Object::IsLive(o));
}

TEST_F(ObjectTest, ExecutionLevelAndScopeInheritFromParent) {
  WDF_OBJECT_ATTRIBUTES a;
  WDF_OBJECT_ATTRIBUTES_INIT(&a);
  a.ExecutionLevel = WdfExecutionLevelPassive;
  a.SynchronizationScope = WdfSynchronizationScopeDevice;
  auto* root = new Named("root", nullptr, &a);
  auto* child = new Named("child", root);
  EXPECT_EQ(child->execution_level(), WdfExecutionLevelPassive);
  EXPECT_EQ(child->synchronization_scope(), WdfSynchronizationScopeDevice);
  // Without a parent or attributes there is nothing to inherit, which brings out the defaults:
  // dispatch level and no synchronization scope.
  auto* lone = new Named("lone", nullptr);
  EXPECT_EQ(lone->execution_level(), WdfExecutionLevelDispatch);
  EXPECT_EQ(lone->synchronization_scope(), WdfSynchronizationScopeNone);
  root->Delete();
  lone->Delete();
}

TEST_F(ObjectTest, VerifierCatchesMisuse) {
  struct Case {
    const char* rule;
    void (*provoke)();
  };
  const Case cases[] = {
      {"invalid-handle", [] { WdfObjectDelete(nullptr); }},
      {"invalid-handle",
       [] {
         // The handle is kept past the object's end, so the lookup has to recognise it as stale,
         // report it and return null.
         auto* o = new Named("o", nullptr);
         WDFOBJECT h = o->handle();
         o->Delete();
         EXPECT_EQ(WdfObjectGetTypedContextWorker(h, WDF_GET_CONTEXT_TYPE_INFO(CtxA)), nullptr);
       }},
      {"object-delete-not-allowed",
       [] {
         auto* q = new Named("q", nullptr, nullptr, ObjectType::kQueue);
         WdfObjectDelete(q->handle());
         // The refused call must leave the object untouched, so the case deletes it directly
         // afterwards.
         EXPECT_FALSE(q->deleted());
         q->Delete();
       }},
      {"object-deleted-twice",
       [] {
         auto* o = new Named("o", nullptr);
         // Keeps the memory alive through the first Delete, so that the second reaches an existing
         // object and counts as a repeated delete, not as a stale handle. The Dereference at the
         // end frees it.
         o->Reference();
         o->Delete();
         o->Delete();
         o->Dereference();
       }},
      {"wrong-handle-type",
       [] {
         auto* o = new Named("o", nullptr);
         EXPECT_EQ(FromHandle<Named>(o->handle(), ObjectType::kTimer, "test"), nullptr);
         o->Delete();
       }},
  };
  for (const Case& c : cases) {
    // A new recorder for each case, so that the counts start from zero.
    ScopedViolationRecorder recorder;
    c.provoke();
    EXPECT_EQ(recorder.Count(c.rule), 1u) << c.rule;
    // Besides the expected rule being reported once, the total must be 1, so a misuse may not set
    // off a second, unrelated report.
    EXPECT_EQ(recorder.violations().size(), 1u) << c.rule;
  }
}

}  // namespace
}  // namespace platform::fx
