#include "platform/objrt/Exception.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>

#include "platform/objrt/Objects.h"
#include "platform/objrt/RuntimeInternal.h"

namespace {

// The type of a raised NSException: its name() is "NSException" exactly, which is how the C++
// runtime's users (the crash recorder's terminate handler among them) recognise one. No C++ type
// has that name, so no typed catch clause matches it; catch (...) does.
class NSExceptionTypeInfo : public std::type_info {
 public:
  NSExceptionTypeInfo() : std::type_info("NSException") {}
};
NSExceptionTypeInfo g_typeInfo;

constexpr int kMaxReturnAddresses = 128;

std::atomic<NSUncaughtExceptionHandler*> g_uncaughtHandler{nullptr};
std::terminate_handler g_previousTerminate = nullptr;

Ivar ivarNamed(const char* name) {
  return class_getInstanceVariable(objrt_classes().NSException, name);
}

id ivarValue(id exception, const char* name) {
  return objrt_isException(exception) ? object_getIvar(exception, ivarNamed(name)) : nullptr;
}

void NSExceptionDealloc(id self, SEL sel) {
  for (const char* name : {"name", "reason", "userInfo", "callStackReturnAddresses"}) {
    objrt_release(object_getIvar(self, ivarNamed(name)));
  }
  objrt_msgSendSuper(self, objrt_classes().NSException, sel);
}

// The thrown value is the exception object's address; destroying the thrown value releases it.
void destroyThrownException(void* thrown) {
  objrt_release(*static_cast<id*>(thrown));
}

// The value thrown for the exception being handled on this thread: its exception_ptr is that one
// pointer in the C++ runtime's ABI.
void* currentThrownValue() {
  std::exception_ptr current = std::current_exception();
  void* value = nullptr;
  static_assert(sizeof(current) == sizeof(value), "an exception_ptr is one pointer");
  memcpy(&value, static_cast<const void*>(&current), sizeof(value));
  return value;
}

void objrtTerminate() {
  if (abi::__cxa_current_exception_type() == &g_typeInfo) {
    id exception = *static_cast<id*>(currentThrownValue());
    std::string name = objrt_string_UTF8(objrt_exception_name(exception));
    std::string reason = objrt_string_UTF8(objrt_exception_reason(exception));
    fprintf(stderr, "*** Terminating app due to uncaught exception '%s', reason: '%s'\n",
            name.c_str(), reason.c_str());
    if (NSUncaughtExceptionHandler* handler = g_uncaughtHandler.load()) {
      handler(exception);
    }
  }
  if (g_previousTerminate != nullptr) g_previousTerminate();
  abort();
}

// Installed before main, so that it sits below any terminate handler the program (or its crash
// recorder) installs later: theirs see every exception first and pass an NSException on here.
__attribute__((constructor)) void installTerminateHandler() {
  g_previousTerminate = std::set_terminate(&objrtTerminate);
}

}  // namespace

void objrt_registerExceptionClass(objrt_builtins& b) {
  const objrt_ivar_spec ivars[] = {
      {"name", "@", 8, 8},
      {"reason", "@", 8, 8},
      {"userInfo", "@", 8, 8},
      {"callStackReturnAddresses", "@", 8, 8},
  };
  b.NSException = objrt_createClass("NSException", b.NSObject, ivars, 4);
  class_addMethod(b.NSException, b.dealloc, reinterpret_cast<IMP>(&NSExceptionDealloc), "v16@0:8");
}

extern "C" {

NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void) {
  return g_uncaughtHandler.load();
}

void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler) {
  g_uncaughtHandler.store(handler);
}

id objrt_exception_create(id name, id reason, id userInfo) {
  id exception = class_createInstance(objrt_classes().NSException, 0);
  object_setIvar(exception, ivarNamed("name"), objrt_retain(name));
  object_setIvar(exception, ivarNamed("reason"), objrt_retain(reason));
  object_setIvar(exception, ivarNamed("userInfo"), objrt_retain(userInfo));
  return exception;
}

// Never inlined: the trace skips exactly this frame.
__attribute__((noinline)) void objrt_exception_raise(id exception) {
  if (!objrt_isException(exception)) {
    objrt_raise("NSInvalidArgumentException", "raise of an object that is not an NSException");
  }
  Ivar addressesIvar = ivarNamed("callStackReturnAddresses");
  if (object_getIvar(exception, addressesIvar) == nullptr) {
    void* frames[kMaxReturnAddresses + 1];
    int count = backtrace(frames, kMaxReturnAddresses + 1);
    id numbers[kMaxReturnAddresses];
    int kept = 0;
    for (int i = 1; i < count; i++) {  // without this routine's own frame
      numbers[kept++] = objrt_number_withInt64((int64_t)(uintptr_t)frames[i]);
    }
    id addresses = objrt_array_create(numbers, (size_t)kept);
    for (int i = 0; i < kept; i++) objrt_release(numbers[i]);
    object_setIvar(exception, addressesIvar, addresses);
  }
  void* thrown = abi::__cxa_allocate_exception(sizeof(id));
  *static_cast<id*>(thrown) = exception;
  // Through the program's own __cxa_throw when it has one (a crash recorder's throw hook).
  abi::__cxa_throw(thrown, &g_typeInfo, &destroyThrownException);
}

void objrt_raise(const char* name, const char* reason) {
  id nameString = objrt_string_create(name != nullptr ? name : "");
  id reasonString = reason != nullptr ? objrt_string_create(reason) : nullptr;
  id exception = objrt_exception_create(nameString, reasonString, nullptr);
  objrt_release(nameString);
  objrt_release(reasonString);
  objrt_exception_raise(exception);
}

bool objrt_isException(id object) {
  if (object == nullptr) return false;
  Class exceptionClass = objrt_classes().NSException;
  for (Class c = object_getClass(object); c != nullptr; c = class_getSuperclass(c)) {
    if (c == exceptionClass) return true;
  }
  return false;
}

id objrt_exception_name(id exception) {
  return ivarValue(exception, "name");
}

id objrt_exception_reason(id exception) {
  return ivarValue(exception, "reason");
}

id objrt_exception_userInfo(id exception) {
  return ivarValue(exception, "userInfo");
}

id objrt_exception_callStackReturnAddresses(id exception) {
  return ivarValue(exception, "callStackReturnAddresses");
}

id objrt_exception_current(void) {
  if (abi::__cxa_current_exception_type() != &g_typeInfo) return nullptr;
  return *static_cast<id*>(currentThrownValue());
}

}  // extern "C"

id objrt_try(const std::function<void()>& body) {
  try {
    body();
  } catch (...) {
    id exception = objrt_exception_current();
    if (exception == nullptr) throw;
    return objrt_retain(exception);
  }
  return nullptr;
}
