// Not crash-time code: see FRCrashMonitor_NSException.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_NSException.h"

#include <string.h>

#include <atomic>
#include <string>
#include <vector>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_Backtrace.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"

namespace {

std::atomic<bool> g_isEnabled{false};
NSUncaughtExceptionHandler* g_previousUncaughtExceptionHandler = nullptr;
FRCrash_MonitorContext g_monitorContext;

// The exception's return addresses, each as an unsigned 64-bit integer; a list that is not an
// array, or an element that is not a number, ends it.
std::vector<uintptr_t> copyReturnAddresses(id exception) {
  std::vector<uintptr_t> addresses;
  id list = objrt_exception_callStackReturnAddresses(exception);
  size_t count = objrt_array_count(list);
  addresses.reserve(count);
  for (size_t i = 0; i < count; i++) {
    id number = objrt_array_objectAtIndex(list, i);
    if (!objrt_isNumber(number)) break;
    addresses.push_back((uintptr_t)(uint64_t)objrt_number_int64Value(number));
  }
  return addresses;
}

void handleUncaughtException(id exception) {
  if (!g_isEnabled.load(std::memory_order_relaxed)) {
    return;
  }
  // Everything that allocates happens before the other threads are stopped: one of them may be
  // stopped inside the allocator, holding its lock.
  std::vector<uintptr_t> addresses = copyReturnAddresses(exception);
  id nameObject = objrt_exception_name(exception);
  id reasonObject = objrt_exception_reason(exception);
  std::string name = objrt_string_UTF8(nameObject);
  std::string reason = objrt_string_UTF8(reasonObject);

  frmc_suspendEnvironment();
  frcm_notifyFatalExceptionCaptured(false);

  char eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
  frcm_generateEventID(eventID);
  FRMachineContext machineContext;
  frmc_getContextForThread(frthread_self(), &machineContext, true);
  FRStackCursor stackCursor;
  frsc_initWithBacktrace(&stackCursor, addresses.data(), (int)addresses.size(), 0);

  FRCrash_MonitorContext* crashContext = &g_monitorContext;
  memset(crashContext, 0, sizeof(*crashContext));
  crashContext->crashType = FRCrashMonitorTypeNSException;
  crashContext->eventID = eventID;
  crashContext->offendingMachineContext = &machineContext;
  crashContext->registersAreValid = false;
  crashContext->NSException.name = objrt_isString(nameObject) ? name.c_str() : nullptr;
  crashContext->exceptionName = crashContext->NSException.name;
  crashContext->crashReason = objrt_isString(reasonObject) ? reason.c_str() : nullptr;
  crashContext->stackCursor = &stackCursor;

  frcm_handleException(crashContext);

  // Reporting disabled the monitors, which put the previous handler back; it is called here, with
  // the exception, either way. The environment stays suspended: the process ends next.
  if (g_previousUncaughtExceptionHandler != nullptr) {
    g_previousUncaughtExceptionHandler(exception);
  }
}

void setEnabled(bool isEnabled) {
  if (isEnabled == g_isEnabled.load(std::memory_order_relaxed)) {
    return;
  }
  g_isEnabled = isEnabled;
  if (isEnabled) {
    g_previousUncaughtExceptionHandler = NSGetUncaughtExceptionHandler();
    NSSetUncaughtExceptionHandler(&handleUncaughtException);
  } else {
    NSSetUncaughtExceptionHandler(g_previousUncaughtExceptionHandler);
  }
}

bool isEnabled() {
  return g_isEnabled.load(std::memory_order_relaxed);
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, nullptr};

}  // namespace

extern "C" FRCrashMonitorAPI* frcm_nsexception_getAPI(void) {
  return &g_api;
}
