// NSException: an object with the instance variables "name" and "reason" (strings), "userInfo"
// and "callStackReturnAddresses" (an array of numbers, the return addresses of the raise).
//
// Raising one is a C++ throw of the exception object whose type_info names itself "NSException":
// catch (...) and objrt_try catch it; one that nothing catches reaches the runtime's terminate
// handler, installed when the program starts, which hands it to the uncaught-exception handler
// (NSSetUncaughtExceptionHandler), then passes on to the terminate handler it replaced (which
// aborts). Terminations for other exceptions go straight to that previous handler.
#pragma once

#include <functional>

#include "platform/objrt/Runtime.h"

typedef void NSUncaughtExceptionHandler(id exception);

extern "C" {
NSUncaughtExceptionHandler* NSGetUncaughtExceptionHandler(void);
void NSSetUncaughtExceptionHandler(NSUncaughtExceptionHandler* handler);

// A new exception; retains the objects it is given (each may be null).
id objrt_exception_create(id name, id reason, id userInfo);
// Throws the exception, taking over the caller's reference; records the return addresses of the
// raise, unless it already carries some (an exception raised again keeps its first trace).
[[noreturn]] void objrt_exception_raise(id exception);
// Creates an exception of the two texts and raises it.
[[noreturn]] void objrt_raise(const char* name, const char* reason);

bool objrt_isException(id object);
id objrt_exception_name(id exception);
id objrt_exception_reason(id exception);
id objrt_exception_userInfo(id exception);
id objrt_exception_callStackReturnAddresses(id exception);  // an array; null before a raise

// Inside a catch handler: the NSException being handled (not retained), or null when the
// exception is another one.
id objrt_exception_current(void);
}

// Runs body; answers the NSException it raised (the caller owns a reference), or null when it
// returned normally. Other exceptions go on.
id objrt_try(const std::function<void()>& body);
