// Not crash-time code: see FRCrashMonitor_CPPException.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_CPPException.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <exception>
#include <string>
#include <typeinfo>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_SelfThread.h"
#include "FRCrash/Recording/Tools/FRThread.h"

namespace {

using CxaThrowFunction = void (*)(void*, std::type_info*, void (*)(void*));

constexpr size_t kDescriptionLength = 1000;

std::atomic<bool> g_isEnabled{false};
// Off while the terminate handler re-throws, so that describing the exception cannot replace the
// trace of the throw being reported.
std::atomic<bool> g_captureNextStackTrace{false};
std::atomic<CxaThrowFunction> g_nextCxaThrow{nullptr};
std::terminate_handler g_previousTerminateHandler = nullptr;
char g_eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
FRCrash_MonitorContext g_monitorContext;
FRStackCursor g_terminateStackCursor;
char g_description[kDescriptionLength];

// The stacks of the last few throws on this thread, each with the object thrown, so that the
// terminate handler reports the trace of the very exception that reached it. Kept per thread: with
// one record for the process, a worker that throws and catches while another thread's exception is
// on its way to terminate would swap its own trace into that report. Several per thread: an
// exception caught, then re-thrown with "throw;" after the handler threw and caught one of its
// own, still finds its first throw.
constexpr unsigned kThrowRecordCount = 4;
struct ThrowRecord {
  const void* thrownObject;
  FRStackCursor stackCursor;
};
thread_local ThrowRecord t_throwRecords[kThrowRecordCount];
thread_local unsigned t_throwCount = 0;

// The record of the throw of thrownObject on this thread, null when there is none: it was thrown
// on another thread, before the monitor was on, too many throws ago, or not through the hook.
FRStackCursor* throwStackCursorFor(const void* thrownObject) {
  if (thrownObject == nullptr) {
    return nullptr;
  }
  for (unsigned i = 1; i <= kThrowRecordCount && i <= t_throwCount; i++) {
    ThrowRecord& record = t_throwRecords[(t_throwCount - i) % kThrowRecordCount];
    if (record.thrownObject == thrownObject) {
      return &record.stackCursor;
    }
  }
  return nullptr;
}

// The object of the exception being handled: what the runtime passed to the throw hook (for an
// exception re-thrown from an exception_ptr, the original object). An exception_ptr is that one
// pointer in the runtime's ABI.
const void* currentThrownObject() {
  std::exception_ptr current = std::current_exception();
  const void* object = nullptr;
  static_assert(sizeof(current) == sizeof(object), "an exception_ptr is one pointer");
  memcpy(&object, static_cast<const void*>(&current), sizeof(object));
  return object;
}

CxaThrowFunction nextCxaThrow() {
  CxaThrowFunction next = g_nextCxaThrow.load(std::memory_order_acquire);
  if (next == nullptr) {
    next = reinterpret_cast<CxaThrowFunction>(dlsym(RTLD_NEXT, "__cxa_throw"));
    if (next == nullptr) {
      const char* error = dlerror();
      FRLOG_ERROR("dlsym(RTLD_NEXT, \"__cxa_throw\"): %s", error != nullptr ? error : "not found");
    }
    g_nextCxaThrow.store(next, std::memory_order_release);
  }
  return next;
}

// A throw may come before the monitor is enabled (static initialisers); have the runtime's throw
// at hand from the start rather than looking it up on the way of an exception.
__attribute__((constructor)) void lookUpNextCxaThrowAtLoad() {
  nextCxaThrow();
}

// Re-throws the current exception and describes the value thrown; false when its type has no
// description.
bool describeCurrentException(char* buffer, size_t length) {
  buffer[0] = '\0';
  try {
    throw;
  } catch (const std::exception& exception) {
    const char* what = exception.what();
    snprintf(buffer, length, "%s", what != nullptr ? what : "");
  } catch (const std::string& text) {
    snprintf(buffer, length, "%s", text.c_str());
  } catch (char value) {
    snprintf(buffer, length, "%d", value);
  } catch (short value) {
    snprintf(buffer, length, "%d", value);
  } catch (int value) {
    snprintf(buffer, length, "%d", value);
  } catch (long value) {
    snprintf(buffer, length, "%ld", value);
  } catch (long long value) {
    snprintf(buffer, length, "%lld", value);
  } catch (unsigned char value) {
    snprintf(buffer, length, "%u", value);
  } catch (unsigned short value) {
    snprintf(buffer, length, "%u", value);
  } catch (unsigned int value) {
    snprintf(buffer, length, "%u", value);
  } catch (unsigned long value) {
    snprintf(buffer, length, "%lu", value);
  } catch (unsigned long long value) {
    snprintf(buffer, length, "%llu", value);
  } catch (float value) {
    snprintf(buffer, length, "%f", value);
  } catch (double value) {
    snprintf(buffer, length, "%f", value);
  } catch (long double value) {
    snprintf(buffer, length, "%Lf", value);
  } catch (const char* value) {
    // Also catches char*. A string literal is thrown as const char*, which a handler for char*
    // alone would never see.
    if (value == nullptr) {
      return false;
    }
    snprintf(buffer, length, "%s", value);
  } catch (...) {
    return false;
  }
  return true;
}

[[noreturn]] void callPreviousTerminateHandler() {
  std::terminate_handler previous = g_previousTerminateHandler;
  if (previous != nullptr) {
    previous();
  }
  abort();
}

// Never inlined: the fall-back trace skips exactly this frame.
__attribute__((noinline)) void CPPExceptionTerminate() {
  if (!g_isEnabled.load(std::memory_order_relaxed)) {
    callPreviousTerminateHandler();
  }
  frmc_suspendEnvironment();
  const std::type_info* type = abi::__cxa_current_exception_type();
  const char* name = type != nullptr ? type->name() : nullptr;
  if (name != nullptr && strcmp(name, "NSException") == 0) {
    // The NSException monitor reports this one through the uncaught-exception handler.
    frmc_resumeEnvironment();
    callPreviousTerminateHandler();
  }

  frcm_notifyFatalExceptionCaptured(false);
  FRCrash_MonitorContext* crashContext = &g_monitorContext;
  memset(crashContext, 0, sizeof(*crashContext));
  const char* reason = nullptr;
  if (type != nullptr) {
    g_captureNextStackTrace = false;
    if (describeCurrentException(g_description, sizeof(g_description))) {
      reason = g_description;
    }
    g_captureNextStackTrace = g_isEnabled.load(std::memory_order_relaxed);
  }

  FRMachineContext machineContext;
  frmc_getContextForThread(frthread_self(), &machineContext, true);

  // The throw site's trace. Without one (terminate called with no exception, or see
  // throwStackCursorFor) the stack as it is now, which still holds whatever called terminate.
  FRStackCursor* stackCursor =
      type != nullptr ? throwStackCursorFor(currentThrownObject()) : nullptr;
  if (stackCursor == nullptr) {
    frsc_initSelfThread(&g_terminateStackCursor, 1);
    stackCursor = &g_terminateStackCursor;
  }

  crashContext->crashType = FRCrashMonitorTypeCPPException;
  crashContext->eventID = g_eventID;
  crashContext->registersAreValid = false;
  crashContext->offendingMachineContext = &machineContext;
  crashContext->CPPException.name = name;
  crashContext->exceptionName = name;
  crashContext->crashReason = reason;
  crashContext->stackCursor = stackCursor;

  frcm_handleException(crashContext);

  frmc_resumeEnvironment();
  callPreviousTerminateHandler();
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled.load(std::memory_order_relaxed)) {
    return;
  }
  g_isEnabled = isEnabled;
  if (isEnabled) {
    frcm_generateEventID(g_eventID);
    nextCxaThrow();
    g_previousTerminateHandler = std::set_terminate(&CPPExceptionTerminate);
  } else {
    std::set_terminate(g_previousTerminateHandler);
  }
  g_captureNextStackTrace = isEnabled;
}

bool isEnabled() {
  return g_isEnabled.load(std::memory_order_relaxed);
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, nullptr};

}  // namespace

extern "C" FRCrashMonitorAPI* frcm_cppexception_getAPI(void) {
  return &g_api;
}

// Every throw of the program passes through here: defined in the program itself, it comes before
// the C++ runtime's definition in the lookup order. The trace is taken here, before the stack is
// unwound, and the throw goes on to the runtime.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* thrownException, std::type_info* type,
                            void (*destructor)(void*)) {
  if (g_captureNextStackTrace.load(std::memory_order_relaxed)) {
    ThrowRecord& record = t_throwRecords[t_throwCount % kThrowRecordCount];
    record.thrownObject = nullptr;
    frsc_initSelfThread(&record.stackCursor, 1);  // without this routine's own frame
    record.thrownObject = thrownException;
    t_throwCount++;
  }
  CxaThrowFunction next = nextCxaThrow();
  if (next == nullptr) {
    abort();  // no runtime to throw with; the lookup has logged why
  }
  next(thrownException, type, destructor);
  __builtin_unreachable();
}
}  // namespace __cxxabiv1
