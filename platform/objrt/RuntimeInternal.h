// What the runtime's own units share: the built-in classes, the selectors they use, and the
// non-pointer class word. Not for users of the runtime.
#pragma once

#include "platform/objrt/Runtime.h"

struct objrt_builtins {
  Class NSObject, NSProxy;
  Class NSString, NSCFString, NSCFConstantString, NSTaggedPointerString;
  Class NSNumber, NSCFNumber;
  Class NSDate, NSCFDate, NSTaggedDate;
  Class NSArray, NSArray0, NSArrayI, NSArrayM, NSCFArray;
  Class NSURL;
  Class NSBlock, NSGlobalBlock, NSStackBlock, NSMallocBlock;
  Class NSException;
  SEL alloc, init, retain, release, dealloc, retainCount;
};

// The built-in classes, made on first use (thread-safe).
const objrt_builtins& objrt_classes();

// Called once while the built-in classes are made; each fills its part of the record.
void objrt_registerFoundationClasses(objrt_builtins& classes);
void objrt_registerExceptionClass(objrt_builtins& classes);

// An object of the process's lifetime: the plain class address as its class word.
inline void objrt_setImmortalClass(void* object, Class cls) {
  *static_cast<uintptr_t*>(object) = reinterpret_cast<uintptr_t>(cls);
}
