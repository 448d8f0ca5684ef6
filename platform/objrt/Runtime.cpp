/*
 * Core of the runtime: the class and selector registries, method lookup along superclass chains,
 * object allocation, and reference counting kept inside each object's class word.
 * objrt_createClass builds a class and its metaclass, each a read-only record (name, sizes, ivars)
 * plus a read-write record holding a method list that grows without locking readers. A message
 * resolves through object_getClass, which maps tagged pointers to fixed built-in classes, then
 * findMethod; a miss raises NSInvalidArgumentException. Built-in classes and selectors are made on
 * the first objrt_classes() call, which installs alloc, init, retain, release, retainCount and
 * dealloc on both root classes. Retain and release change a 16-bit extra count in the class word;
 * a release at count zero sets the deallocating bit and sends dealloc.
 */
#include "platform/objrt/Runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"
#include "platform/objrt/RuntimeInternal.h"

// A method: its selector, type encoding and implementation. A class's methods are a list that
// only grows; lookups walk it without a lock, additions are published with a release store and
// implementations are swapped atomically, so that a message sent while another thread replaces
// "dealloc" calls either the old or the new implementation, never a torn one.
struct objrt_method {
  SEL name;
  const char* types;
  std::atomic<IMP> imp;
  objrt_method* next;
};

namespace {

// ---- The non-pointer class word ---------------------------------------------------------------
constexpr int kExtraRCShift = 47;
// The extra count occupies bits 47 to 62, just below the deallocating bit 63. A fresh object has
// extra 0, which is a retain count of 1.
constexpr uintptr_t kExtraRCMax = 0xFFFF;  // 16 bits; a count that reaches it stays (immortal)
constexpr uintptr_t kExtraRCMask = kExtraRCMax << kExtraRCShift;
constexpr uintptr_t kDeallocatingBit = (uintptr_t)1 << 63;
constexpr uintptr_t kClassDataRealizedBit = 0x1;  // a flag bit in the class's data word

std::mutex g_mutex;  // the class and selector tables; method-list additions
std::unordered_map<std::string, Class>& classTable() {
  // Held through a pointer that is never deleted, so the table is not destroyed at exit and stays
  // usable by code that runs during static destruction.
  static auto* table = new std::unordered_map<std::string, Class>();
  return *table;
}
std::unordered_map<std::string, const char*>& selectorTable() {
  static auto* table = new std::unordered_map<std::string, const char*>();
  return *table;
}

objrt_class_rw* rwOf(Class cls) {
  // The data word also carries flag bits, such as the realized bit set in objrt_createClass;
  // masking them off gives the read-write record's address.
  return reinterpret_cast<objrt_class_rw*>(cls->dataBits & OBJRT_CLASS_DATA_MASK);
}
const objrt_class_ro* roOf(Class cls) {
  return rwOf(cls)->ro;
}
objrt_method* methodsOf(Class cls) {
  // The acquire load pairs with the release store in class_addMethod, so a reader that sees a new
  // node also sees its fields fully written.
  return static_cast<objrt_method*>(__atomic_load_n(&rwOf(cls)->methods, __ATOMIC_ACQUIRE));
}

// Searches only this class's own list, newest first; class_addMethod keeps a selector from
// appearing twice in one list, so the first match is the only one.
objrt_method* findOwnMethod(Class cls, SEL sel) {
  for (objrt_method* m = methodsOf(cls); m != nullptr; m = m->next) {
    if (m->name == sel) return m;
  }
  return nullptr;
}

// Walks up the superclass chain. For a metaclass the chain ends at the root metaclass, whose
// superclass is the root class, so class messages fall back to the root's instance methods.
objrt_method* findMethod(Class cls, SEL sel) {
  for (Class c = cls; c != nullptr; c = c->superclass) {
    if (objrt_method* m = findOwnMethod(c, sel)) return m;
  }
  return nullptr;
}

Class classFromWord(uintptr_t word) {
  // A word without the non-pointer bit is the class pointer itself (immortal objects); with the
  // bit set, the count and flag bits are masked off.
  if (word & OBJRT_ISA_NONPOINTER_BIT) {
    return reinterpret_cast<Class>(word & OBJRT_ISA_CLASS_MASK);
  }
  return reinterpret_cast<Class>(word);
}

std::atomic<uintptr_t>& classWord(id object) {
  return *reinterpret_cast<std::atomic<uintptr_t>*>(object);
}

// alignment must be a power of two; for example alignUp(12, 8) is 16.
uint32_t alignUp(uint32_t value, uint32_t alignment) {
  return (value + alignment - 1) & ~(alignment - 1);
}

// Copies the text with its terminator into memory that is never freed, so interned names and type
// strings stay valid for the process's lifetime.
char* copyText(const char* text) {
  size_t length = strlen(text) + 1;
  char* copy = new char[length];
  memcpy(copy, text, length);
  return copy;
}

// ---- The root classes' methods ------------------------------------------------------------------
id rootAlloc(id cls, SEL) {
  return class_createInstance(reinterpret_cast<Class>(cls), 0);
}

id rootInit(id self, SEL) {
  return self;
}

id rootRetain(id self, SEL) {
  std::atomic<uintptr_t>& word = classWord(self);
  uintptr_t old = word.load(std::memory_order_relaxed);
  for (;;) {
    // With the non-pointer bit clear there is no count to change.
    if (!(old & OBJRT_ISA_NONPOINTER_BIT)) return self;  // immortal
    uintptr_t extra = (old & kExtraRCMask) >> kExtraRCShift;
    if (extra == kExtraRCMax) return self;  // saturated: never freed
    uintptr_t next = (old & ~kExtraRCMask) | ((extra + 1) << kExtraRCShift);
    // A weak compare-exchange may fail spuriously; on any failure old is reloaded with the current
    // word and the step is recomputed.
    if (word.compare_exchange_weak(old, next, std::memory_order_relaxed)) return self;
  }
}

void rootRelease(id self, SEL) {
  std::atomic<uintptr_t>& word = classWord(self);
  uintptr_t old = word.load(std::memory_order_relaxed);
  for (;;) {
    // An object without the non-pointer bit is immortal and ignores release.
    if (!(old & OBJRT_ISA_NONPOINTER_BIT)) return;
    if (old & kDeallocatingBit) {
      fprintf(stderr, "objrt: release of an object being deallocated (%p)\n",
              static_cast<void*>(self));
      return;
    }
    uintptr_t extra = (old & kExtraRCMask) >> kExtraRCShift;
    if (extra == kExtraRCMax) return;
    // With extra at 0 this is the last reference, so the deallocating bit is set instead of
    // decrementing; later releases only print a message to stderr.
    uintptr_t next = extra == 0 ? (old | kDeallocatingBit)
                                : (old & ~kExtraRCMask) | ((extra - 1) << kExtraRCShift);
    if (word.compare_exchange_weak(old, next, std::memory_order_acq_rel)) {
      // dealloc is sent only by the thread whose exchange succeeded, so it runs once; acq_rel
      // makes other threads' writes made before their releases visible to it.
      if (extra == 0) objrt_msgSend(self, objrt_classes().dealloc);
      return;
    }
  }
}

uintptr_t rootRetainCount(id self, SEL) {
  uintptr_t word = classWord(self).load(std::memory_order_relaxed);
  // Immortal and saturated objects report UINTPTR_MAX; otherwise the stored extra count plus one,
  // e.g. extra 2 gives 3.
  if (!(word & OBJRT_ISA_NONPOINTER_BIT)) return UINTPTR_MAX;
  uintptr_t extra = (word & kExtraRCMask) >> kExtraRCShift;
  return extra == kExtraRCMax ? UINTPTR_MAX : extra + 1;
}

// Two functions, so that replacing one root's "dealloc" leaves the other's alone.
void NSObjectDealloc(id self, SEL) {
  object_dispose(self);
}
void NSProxyDealloc(id self, SEL) {
  object_dispose(self);
}

void addRootMethods(Class root, IMP dealloc, const objrt_builtins& b) {
  Class meta = root->isa;
  // alloc goes on the metaclass, making it a class method; the other five are instance methods of
  // the root.
  class_addMethod(meta, b.alloc, reinterpret_cast<IMP>(&rootAlloc), "@16@0:8");
  class_addMethod(root, b.init, reinterpret_cast<IMP>(&rootInit), "@16@0:8");
  class_addMethod(root, b.retain, reinterpret_cast<IMP>(&rootRetain), "@16@0:8");
  class_addMethod(root, b.release, reinterpret_cast<IMP>(&rootRelease), "v16@0:8");
  class_addMethod(root, b.retainCount, reinterpret_cast<IMP>(&rootRetainCount), "Q16@0:8");
  class_addMethod(root, b.dealloc, dealloc, "v16@0:8");
}

// Thread-local, so only the thread building the built-ins sees the half-filled record; other
// threads calling objrt_classes() wait on the static initialization instead.
thread_local bool t_initializing = false;
objrt_builtins* g_builtinsDuringInit = nullptr;

// Makes the built-in classes. The families' registration asks for classes made before it (their
// superclasses) through objrt_classes(), which on this thread answers the record being filled.
objrt_builtins* makeBuiltins() {
  auto* b = new objrt_builtins();
  g_builtinsDuringInit = b;
  t_initializing = true;
  // Selectors come first because addRootMethods and the class registrations below use them.
  b->alloc = sel_registerName("alloc");
  b->init = sel_registerName("init");
  b->retain = sel_registerName("retain");
  b->release = sel_registerName("release");
  b->dealloc = sel_registerName("dealloc");
  b->retainCount = sel_registerName("retainCount");
  const objrt_ivar_spec isaIvar = {"isa", "#", sizeof(void*), alignof(void*)};
  b->NSObject = objrt_createClass("NSObject", nullptr, &isaIvar, 1);
  b->NSProxy = objrt_createClass("NSProxy", nullptr, &isaIvar, 1);
  addRootMethods(b->NSObject, reinterpret_cast<IMP>(&NSObjectDealloc), *b);
  addRootMethods(b->NSProxy, reinterpret_cast<IMP>(&NSProxyDealloc), *b);
  objrt_registerFoundationClasses(*b);
  objrt_registerExceptionClass(*b);
  t_initializing = false;
  return b;
}

}  // namespace

const objrt_builtins& objrt_classes() {
  if (t_initializing) {
    return *g_builtinsDuringInit;
  }
  // Initialized once under the language's guarantee for function-local statics. A nested call from
  // the same thread during makeBuiltins would re-enter this initialization, which the
  // t_initializing branch above avoids.
  static objrt_builtins* builtins = makeBuiltins();
  return *builtins;
}

// ---- Lookups ----------------------------------------------------------------------------------

extern "C" {

Class objc_getClass(const char* name) {
  if (name == nullptr) return nullptr;
  // Forces the built-in classes to be registered, so that objc_getClass("NSObject") finds it even
  // as the first call in the process.
  objrt_classes();
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = classTable().find(name);
  return found != classTable().end() ? found->second : nullptr;
}

// Interns each name once: the same text always yields the same pointer, which is why findOwnMethod
// can compare selectors by pointer.
SEL sel_registerName(const char* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto found = selectorTable().find(name);
  if (found != selectorTable().end()) return reinterpret_cast<SEL>(found->second);
  const char* interned = copyText(name);
  selectorTable().emplace(name, interned);
  return reinterpret_cast<SEL>(interned);
}

const char* sel_getName(SEL sel) {
  return reinterpret_cast<const char*>(sel);
}

Method class_getInstanceMethod(Class cls, SEL sel) {
  return cls != nullptr && sel != nullptr ? findMethod(cls, sel) : nullptr;
}

Method class_getClassMethod(Class cls, SEL sel) {
  // Class methods live as instance methods of the metaclass.
  return cls != nullptr ? class_getInstanceMethod(cls->isa, sel) : nullptr;
}

IMP method_getImplementation(Method method) {
  return method != nullptr ? method->imp.load(std::memory_order_acquire) : nullptr;
}

IMP method_setImplementation(Method method, IMP imp) {
  // A null method or implementation changes nothing and returns null; otherwise the previous
  // implementation is returned.
  if (method == nullptr || imp == nullptr) return nullptr;
  return method->imp.exchange(imp, std::memory_order_acq_rel);
}

SEL method_getName(Method method) {
  return method != nullptr ? method->name : nullptr;
}

Class object_getClass(id object) {
  if (object == nullptr) return nullptr;
  // Tagged pointers have no class word; the tag picks a built-in class, and an unknown tag yields
  // null, so no method is found for it.
  if (objrt_isTaggedPointer(object)) {
    const objrt_builtins& b = objrt_classes();
    switch (objrt_taggedPointerTag(object)) {
      case OBJRT_TAG_STRING:
        return b.NSTaggedPointerString;
      case OBJRT_TAG_NUMBER:
        return b.NSCFNumber;
      case OBJRT_TAG_DATE:
        return b.NSTaggedDate;
      default:
        return nullptr;
    }
  }
  return classFromWord(classWord(object).load(std::memory_order_relaxed));
}

const char* class_getName(Class cls) {
  return cls != nullptr ? roOf(cls)->name : nullptr;
}

Class class_getSuperclass(Class cls) {
  return cls != nullptr ? cls->superclass : nullptr;
}

bool class_isMetaClass(Class cls) {
  return cls != nullptr && (roOf(cls)->flags & OBJRT_RO_META) != 0;
}

size_t class_getInstanceSize(Class cls) {
  return cls != nullptr ? roOf(cls)->instanceSize : 0;
}

bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types) {
  if (cls == nullptr || sel == nullptr || imp == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Only the class's own list is checked, so a subclass can still add an override of a superclass
  // method.
  if (findOwnMethod(cls, sel) != nullptr) return false;
  auto* method = new objrt_method();
  method->name = sel;
  method->types = copyText(types != nullptr ? types : "");
  method->imp.store(imp, std::memory_order_relaxed);
  // The new node is linked in front under g_mutex, then published with the release store so
  // unlocked readers never see a partly built node.
  method->next = methodsOf(cls);
  __atomic_store_n(&rwOf(cls)->methods, static_cast<void*>(method), __ATOMIC_RELEASE);
  return true;
}

IMP class_getMethodImplementation(Class cls, SEL sel) {
  return method_getImplementation(class_getInstanceMethod(cls, sel));
}

Ivar class_getInstanceVariable(Class cls, const char* name) {
  if (name == nullptr) return nullptr;
  // Starts at cls, so a subclass ivar hides a superclass ivar of the same name.
  for (Class c = cls; c != nullptr; c = c->superclass) {
    const objrt_ivar_list* list = roOf(c)->ivars;
    if (list == nullptr) continue;
    // Steps by the list's entry size taken from its flags word rather than by sizeof(objrt_ivar).
    uint32_t entsize = list->entsizeAndFlags & OBJRT_IVAR_LIST_ENTSIZE_MASK;
    for (uint32_t i = 0; i < list->count; i++) {
      auto* ivar = reinterpret_cast<objrt_ivar*>(reinterpret_cast<uintptr_t>(&list->first) +
                                                 (uintptr_t)i * entsize);
      if (strcmp(ivar->name, name) == 0) return ivar;
    }
  }
  return nullptr;
}

ptrdiff_t ivar_getOffset(Ivar ivar) {
  // The offset is read through the pointer allocated in objrt_createClass.
  return ivar != nullptr ? *ivar->offset : 0;
}

id object_getIvar(id object, Ivar ivar) {
  if (object == nullptr || ivar == nullptr || objrt_isTaggedPointer(object)) return nullptr;
  id value;
  // memcpy reads the pointer-sized value without assuming the ivar offset is aligned.
  memcpy(&value, reinterpret_cast<char*>(object) + *ivar->offset, sizeof(value));
  return value;
}

void object_setIvar(id object, Ivar ivar, id value) {
  if (object == nullptr || ivar == nullptr || objrt_isTaggedPointer(object)) return;
  memcpy(reinterpret_cast<char*>(object) + *ivar->offset, &value, sizeof(value));
}

// ---- Classes and objects ----------------------------------------------------------------------

Class objrt_createClass(const char* name, Class superclass, const objrt_ivar_spec* ivars,
                        size_t ivarCount) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    // Checked early to skip building a duplicate; the lock is released in between, so the emplace
    // below checks again and the second of two racing creators gets null.
    if (classTable().count(name) != 0) return nullptr;
  }
  const char* className = copyText(name);
  bool isRoot = superclass == nullptr;

  // Instance variables after the superclass's, each at its own alignment.
  uint32_t start = isRoot ? 0 : roOf(superclass)->instanceSize;
  uint32_t end = start;
  objrt_ivar_list* list = nullptr;
  if (ivarCount > 0) {
    size_t bytes = offsetof(objrt_ivar_list, first) + ivarCount * sizeof(objrt_ivar);
    list = static_cast<objrt_ivar_list*>(calloc(1, bytes));
    if (list == nullptr) throw std::bad_alloc();
    list->entsizeAndFlags = sizeof(objrt_ivar);
    list->count = (uint32_t)ivarCount;
    for (size_t i = 0; i < ivarCount; i++) {
      objrt_ivar* ivar = &list->first + i;
      uint32_t alignment = ivars[i].alignment != 0 ? ivars[i].alignment : 1;
      uint32_t offset = alignUp(end, alignment);
      ivar->offset = new int32_t((int32_t)offset);
      ivar->name = copyText(ivars[i].name);
      ivar->type = copyText(ivars[i].type);
      // Stored as a power-of-two exponent: alignment 8 gives 3.
      ivar->alignmentRaw = (uint32_t)__builtin_ctz(alignment);
      ivar->size = ivars[i].size;
      end = offset + ivars[i].size;
    }
  }
  // At least one pointer, rounded up to 8; an end of 12 gives 16.
  uint32_t size = alignUp(end < sizeof(void*) ? (uint32_t)sizeof(void*) : end, 8);

  auto makeRO = [&](uint32_t flags, uint32_t instanceStart, uint32_t instanceSize,
                    const objrt_ivar_list* ivarList) {
    auto* ro = new objrt_class_ro();
    ro->flags = flags;
    ro->instanceStart = instanceStart;
    ro->instanceSize = instanceSize;
    ro->name = className;
    ro->ivars = ivarList;
    return ro;
  };
  auto makeClass = [&](const objrt_class_ro* ro) {
    auto* rw = new objrt_class_rw();
    rw->ro = ro;
    auto* cls = new objrt_class();
    cls->dataBits = reinterpret_cast<uintptr_t>(rw) | kClassDataRealizedBit;
    return cls;
  };

  Class cls = makeClass(makeRO(isRoot ? OBJRT_RO_ROOT : 0, start, size, list));
  Class meta = makeClass(makeRO(OBJRT_RO_META | (isRoot ? OBJRT_RO_ROOT : 0), 40, 40, nullptr));
  cls->isa = meta;
  cls->superclass = superclass;
  // A root's metaclass is its own isa and has the root class as superclass, closing both chains.
  if (isRoot) {
    meta->isa = meta;
    meta->superclass = cls;
  } else {
    // superclass->isa->isa reaches the root metaclass from any depth, because every metaclass's
    // isa already points at it.
    meta->isa = superclass->isa->isa;  // the root metaclass
    meta->superclass = superclass->isa;
  }

  std::lock_guard<std::mutex> lock(g_mutex);
  if (!classTable().emplace(className, cls).second) return nullptr;
  return cls;
}

id class_createInstance(Class cls, size_t extraBytes) {
  if (cls == nullptr) return nullptr;
  // calloc zeroes every ivar; extraBytes is appended after the instance size.
  void* memory = calloc(1, class_getInstanceSize(cls) + extraBytes);
  if (memory == nullptr) throw std::bad_alloc();
  *static_cast<uintptr_t*>(memory) = reinterpret_cast<uintptr_t>(cls) | OBJRT_ISA_NONPOINTER_BIT;
  return static_cast<id>(memory);
}

void object_dispose(id object) {
  // Only frees the memory; it neither sends dealloc nor releases ivars.
  if (object != nullptr && !objrt_isTaggedPointer(object)) free(object);
}

id objrt_retain(id object) {
  // Null and tagged pointers are returned as they are without sending a message.
  if (object == nullptr || objrt_isTaggedPointer(object)) return object;
  return objrt_msgSend<id>(object, objrt_classes().retain);
}

void objrt_release(id object) {
  if (object == nullptr || objrt_isTaggedPointer(object)) return;
  objrt_msgSend(object, objrt_classes().release);
}

uintptr_t objrt_retainCount(id object) {
  if (object == nullptr) return 0;
  if (objrt_isTaggedPointer(object)) return UINTPTR_MAX;
  return objrt_msgSend<uintptr_t>(object, objrt_classes().retainCount);
}

id objrt_alloc(Class cls) {
  // Sent to the class as an object, so lookup goes through the metaclass and a class that adds its
  // own alloc gets it used.
  return objrt_msgSend<id>(objrt_classAsObject(cls), objrt_classes().alloc);
}

void objrt_unrecognizedSelector(id self, SEL sel) {
  Class cls = object_getClass(self);
  char reason[512];
  // Produces text such as "-[NSObject foo]: unrecognized selector sent to instance 0x...", with
  // '+' and "class" when the receiver is a class.
  snprintf(reason, sizeof(reason), "%c[%s %s]: unrecognized selector sent to %s %p",
           class_isMetaClass(cls) ? '+' : '-', class_getName(cls), sel_getName(sel),
           class_isMetaClass(cls) ? "class" : "instance", static_cast<void*>(self));
  objrt_raise("NSInvalidArgumentException", reason);
}

}  // extern "C"

IMP objrt_lookUpImp(id self, SEL sel) {
  IMP imp = class_getMethodImplementation(object_getClass(self), sel);
  if (imp == nullptr) objrt_unrecognizedSelector(self, sel);
  return imp;
}

IMP objrt_lookUpImpSuper(id self, Class currentClass, SEL sel) {
  // Lookup starts at currentClass's superclass rather than the receiver's, so a super call inside
  // an inherited method does not resolve back to the same method.
  IMP imp = class_getMethodImplementation(class_getSuperclass(currentClass), sel);
  if (imp == nullptr) objrt_unrecognizedSelector(self, sel);
  return imp;
}
