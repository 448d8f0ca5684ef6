// A small object runtime: classes and metaclasses in the shape of ObjRTLayout.h, selectors,
// per-class method tables whose implementations can be replaced while the program runs, message
// sending, and the reference-counted root classes NSObject and NSProxy.
//
// Ordinary code: it allocates and locks. The crash recorder never calls it after a crash; it reads
// the same structures directly (ObjRTLayout.h).
//
// Objects: every object begins with its class word. Objects made by alloc carry the non-pointer
// form (bit 0 set, the class in bits 3 to 46, the extra reference count in bits 47 to 62, bit 63
// while deallocating); objects that live for the whole process (constant strings, the empty array,
// global and stack blocks) carry the plain class address and ignore retain and release. Tagged
// pointers (ObjRTLayout.h) are objects too; retain and release ignore them.
//
// Deallocation: release of the last reference sends "dealloc". Each class that owns something
// releases it in its own "dealloc" and passes on to its superclass's; the root classes' "dealloc"
// frees the memory. Replacing the implementation of "dealloc" of NSObject or NSProxy
// (method_setImplementation) therefore sees every deallocation of that root's objects.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <type_traits>

#include "platform/objrt/ObjRTLayout.h"

typedef struct objrt_class* Class;
typedef struct objrt_object* id;
typedef const struct objrt_selector* SEL;  // the interned name: (const char*)sel
typedef void (*IMP)(void);                 // cast to the method's own signature to call it
typedef struct objrt_method* Method;
typedef struct objrt_ivar* Ivar;

extern "C" {

// ---- Lookups and the calls the crash monitors use ------------------------------------------
Class objc_getClass(const char* name);  // null when no class has that name
SEL sel_registerName(const char* name);
const char* sel_getName(SEL sel);
Method class_getInstanceMethod(Class cls, SEL sel);  // searches the superclasses too
Method class_getClassMethod(Class cls, SEL sel);
IMP method_getImplementation(Method method);
// Atomically replaces the implementation; answers the one it replaced.
IMP method_setImplementation(Method method, IMP imp);
SEL method_getName(Method method);
Class object_getClass(id object);  // a tagged pointer's class, or the class word's; null for nil
const char* class_getName(Class cls);
Class class_getSuperclass(Class cls);
bool class_isMetaClass(Class cls);
size_t class_getInstanceSize(Class cls);
// Adds a method to this class; false when the class itself already has one for the selector.
bool class_addMethod(Class cls, SEL sel, IMP imp, const char* types);
IMP class_getMethodImplementation(Class cls, SEL sel);  // null when no class in the chain has it

Ivar class_getInstanceVariable(Class cls, const char* name);  // searches the superclasses too
ptrdiff_t ivar_getOffset(Ivar ivar);
id object_getIvar(id object, Ivar ivar);
void object_setIvar(id object, Ivar ivar, id value);  // stores without retaining

// ---- Making classes and objects ------------------------------------------------------------
typedef struct objrt_ivar_spec {
  const char* name;
  const char* type;  // type encoding: "@" object, "q" 64-bit integer, "d" double, ...
  uint32_t size;
  uint32_t alignment;  // in bytes, a power of two
} objrt_ivar_spec;

// A class (and its metaclass) with these instance variables after its superclass's; a null
// superclass makes a root class. Null when the name is taken. Classes live for the process.
Class objrt_createClass(const char* name, Class superclass, const objrt_ivar_spec* ivars,
                        size_t ivarCount);

// A zero-filled instance with one reference and extraBytes more than the class's size.
id class_createInstance(Class cls, size_t extraBytes);
// Frees an instance's memory: the root classes' "dealloc" ends here.
void object_dispose(id object);

// ---- Reference counting ---------------------------------------------------------------------
// Send "retain" / "release"; nil, tagged pointers and immortal objects are left alone.
id objrt_retain(id object);
void objrt_release(id object);
// The reference count: 1 for a fresh object, UINTPTR_MAX for immortal objects.
uintptr_t objrt_retainCount(id object);
// Allocates through the class's "alloc" method.
id objrt_alloc(Class cls);

// Reports a selector the receiver does not answer; raises NSInvalidArgumentException.
[[noreturn]] void objrt_unrecognizedSelector(id self, SEL sel);
}

// ---- Message sending ------------------------------------------------------------------------
// The implementation of sel for the receiver's class; raises NSInvalidArgumentException (as an
// NSException) when there is none.
IMP objrt_lookUpImp(id self, SEL sel);
IMP objrt_lookUpImpSuper(id self, Class currentClass, SEL sel);

// objrt_msgSend<R>(receiver, sel, args...): calls the receiver's implementation of sel as
// R (*)(id, SEL, Args...). A message to nil answers R{}.
template <typename R = void, typename... Args>
R objrt_msgSend(id self, SEL sel, Args... args) {
  if (self == nullptr) {
    if constexpr (std::is_void_v<R>) {
      return;
    } else {
      return R{};
    }
  }
  IMP imp = objrt_lookUpImp(self, sel);
  return reinterpret_cast<R (*)(id, SEL, Args...)>(imp)(self, sel, args...);
}

// As objrt_msgSend, starting the lookup at currentClass's superclass ("super" in a method of
// currentClass).
template <typename R = void, typename... Args>
R objrt_msgSendSuper(id self, Class currentClass, SEL sel, Args... args) {
  IMP imp = objrt_lookUpImpSuper(self, currentClass, sel);
  return reinterpret_cast<R (*)(id, SEL, Args...)>(imp)(self, sel, args...);
}

inline id objrt_classAsObject(Class cls) {
  return reinterpret_cast<id>(cls);
}

// ---- Tagged pointers ------------------------------------------------------------------------
inline bool objrt_isTaggedPointer(const void* value) {
  return (reinterpret_cast<uintptr_t>(value) & OBJRT_TAGGED_POINTER_BIT) != 0;
}
inline unsigned objrt_taggedPointerTag(const void* value) {
  return (reinterpret_cast<uintptr_t>(value) >> OBJRT_TAG_SHIFT) & OBJRT_TAG_MASK;
}
inline id objrt_makeTaggedPointer(unsigned tag, unsigned extra, uint64_t payload) {
  return reinterpret_cast<id>((uintptr_t)(payload << OBJRT_TAG_PAYLOAD_SHIFT) |
                              ((uintptr_t)(extra & OBJRT_TAG_EXTRA_MASK) << OBJRT_TAG_EXTRA_SHIFT) |
                              ((uintptr_t)(tag & OBJRT_TAG_MASK) << OBJRT_TAG_SHIFT) |
                              OBJRT_TAGGED_POINTER_BIT);
}
