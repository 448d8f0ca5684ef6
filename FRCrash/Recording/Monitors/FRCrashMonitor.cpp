// Crash-time code: see FRCrashMonitor.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRDebug.h"
#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRLogger.h"

// Every monitor of the table is referenced strongly, so that linking the registry pulls each
// monitor's object out of the static library. A weak reference would link without it and the
// program would silently run without that monitor. A monitor joins the table with its unit.
//
// The exceptions are the C++-exception monitor and the NSException monitor, which live outside the
// crash-time library (their handlers call the C++ and object runtimes), and the deadlock monitor
// (its watchdog starts a thread and posts to the main queue): they are referenced weakly here,
// and the crash library links them into every program that uses it (see FRCrash/CMakeLists.txt).
#pragma weak frcm_cppexception_getAPI
#pragma weak frcm_nsexception_getAPI
#pragma weak frcm_deadlock_getAPI

namespace {

struct Monitor {
  FRCrashMonitorType monitorType;
  FRCrashMonitorAPI* (*getAPI)(void);
};

// The order in which monitors are enabled, disabled and asked for contextual data.
const Monitor g_monitors[] = {
    {FRCrashMonitorTypeMachException, frcm_machexception_getAPI},
    {FRCrashMonitorTypeSignal, frcm_signal_getAPI},
    {FRCrashMonitorTypeNSException, frcm_nsexception_getAPI},
    {FRCrashMonitorTypeMainThreadDeadlock, frcm_deadlock_getAPI},
    {FRCrashMonitorTypeZombie, frcm_zombie_getAPI},
    {FRCrashMonitorTypeCPPException, frcm_cppexception_getAPI},
    {FRCrashMonitorTypeUserReported, frcm_user_getAPI},
    {FRCrashMonitorTypeSystem, frcm_system_getAPI},
    {FRCrashMonitorTypeApplicationState, frcm_appstate_getAPI},
};
constexpr int kMonitorsCount = sizeof(g_monitors) / sizeof(g_monitors[0]);

FRCrashMonitorType g_activeMonitors = FRCrashMonitorTypeNone;
bool g_handlingFatalException = false;
bool g_crashedDuringExceptionHandling = false;
bool g_requiresAsyncSafety = false;
bool g_debuggerBannerShown = false;
void (*g_onExceptionEvent)(FRCrash_MonitorContext* monitorContext) = nullptr;

FRCrashMonitorAPI* apiOf(const Monitor& monitor) {
  return monitor.getAPI != nullptr ? monitor.getAPI() : nullptr;
}

void setMonitorEnabled(const Monitor& monitor, bool isEnabled) {
  FRCrashMonitorAPI* api = apiOf(monitor);
  if (api != nullptr && api->setEnabled != nullptr) {
    api->setEnabled(isEnabled);
  }
}

bool isMonitorEnabled(const Monitor& monitor) {
  FRCrashMonitorAPI* api = apiOf(monitor);
  return api != nullptr && api->isEnabled != nullptr && api->isEnabled();
}

void addContextualInfo(const Monitor& monitor, FRCrash_MonitorContext* context) {
  FRCrashMonitorAPI* api = apiOf(monitor);
  if (api != nullptr && api->addContextualInfoToEvent != nullptr) {
    api->addContextualInfoToEvent(context);
  }
}

}  // namespace

extern "C" {

FRCrashMonitorType frcm_getRegisteredMonitors(void) {
  FRCrashMonitorType types = FRCrashMonitorTypeNone;
  for (const Monitor& monitor : g_monitors) {
    types |= monitor.monitorType;
  }
  return types;
}

void frcm_setEventCallback(void (*onEvent)(FRCrash_MonitorContext* monitorContext)) {
  g_onExceptionEvent = onEvent;
}

void frcm_setActiveMonitors(FRCrashMonitorType monitorTypes) {
  if ((monitorTypes & FRCrashMonitorTypeDebuggerUnsafe) != 0 && frdebug_isBeingTraced()) {
    if (!g_debuggerBannerShown) {
      FRLOG_BASIC("    ************************ Crash Handler Notice ************************");
      FRLOG_BASIC("    *     App is running in a debugger. Masking out unsafe monitors.     *");
      FRLOG_BASIC("    * This means that most crashes WILL NOT BE RECORDED while debugging! *");
      FRLOG_BASIC("    **********************************************************************");
      g_debuggerBannerShown = true;
    }
    monitorTypes &= ~FRCrashMonitorTypeDebuggerUnsafe;
  }
  if (g_requiresAsyncSafety && (monitorTypes & FRCrashMonitorTypeAsyncUnsafe) != 0) {
    monitorTypes &= FRCrashMonitorTypeAsyncSafe;
  }

  FRCrashMonitorType activeMonitors = FRCrashMonitorTypeNone;
  for (int i = 0; i < kMonitorsCount; i++) {
    const Monitor& monitor = g_monitors[i];
    setMonitorEnabled(monitor, (monitorTypes & monitor.monitorType) != 0);
    if (isMonitorEnabled(monitor)) {
      activeMonitors |= monitor.monitorType;
    }
  }
  g_activeMonitors = activeMonitors;
}

FRCrashMonitorType frcm_getActiveMonitors(void) {
  return g_activeMonitors;
}

bool frcm_notifyFatalExceptionCaptured(bool isAsyncSafeEnvironment) {
  if (isAsyncSafeEnvironment) {
    g_requiresAsyncSafety = true;
  }
  if (g_handlingFatalException) {
    g_crashedDuringExceptionHandling = true;
  }
  g_handlingFatalException = true;
  if (g_crashedDuringExceptionHandling) {
    FRLOG_INFO("Detected crash in the crash reporter. Uninstalling FRCrash.");
    frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  }
  return g_crashedDuringExceptionHandling;
}

void frcm_handleException(FRCrash_MonitorContext* context) {
  context->requiresAsyncSafety = g_requiresAsyncSafety;
  if (g_crashedDuringExceptionHandling) {
    context->crashedDuringCrashHandling = true;
  }
  for (int i = 0; i < kMonitorsCount; i++) {
    if (isMonitorEnabled(g_monitors[i])) {
      addContextualInfo(g_monitors[i], context);
    }
  }
  if (g_onExceptionEvent != nullptr) {
    g_onExceptionEvent(context);
  }
  if (g_handlingFatalException && !g_crashedDuringExceptionHandling) {
    frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  }
}

void frcm_generateEventID(char* buffer) {
  unsigned char bytes[16];
  // getrandom is a plain system call (async-signal-safe, no allocation). Without it (an old kernel
  // or a sandbox that refuses it) /dev/urandom is read, and failing that the bytes are mixed from
  // the clock, the process and a counter: an event ID must be unique, not secret.
  ssize_t got = -1;
  do {
    got = getrandom(bytes, sizeof(bytes), GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got != (ssize_t)sizeof(bytes)) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    bool read = fd >= 0 && frfu_readBytesFromFD(fd, (char*)bytes, (int)sizeof(bytes));
    if (fd >= 0) close(fd);
    if (!read) {
      static uint64_t counter = 0;
      struct timespec now = {0, 0};
      clock_gettime(CLOCK_REALTIME, &now);
      uint64_t state = (uint64_t)now.tv_sec * 1000000007u + (uint64_t)now.tv_nsec +
                       ((uint64_t)getpid() << 32) +
                       __atomic_add_fetch(&counter, 1, __ATOMIC_RELAXED) * 0x9E3779B97F4A7C15u;
      for (int i = 0; i < 16; i++) {
        // splitmix64 steps: every byte depends on every input bit.
        state += 0x9E3779B97F4A7C15u;
        uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
        bytes[i] = (unsigned char)(z ^ (z >> 31));
      }
    }
  }
  bytes[6] = (unsigned char)((bytes[6] & 0x0F) | 0x40);  // version 4: random
  bytes[8] = (unsigned char)((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static const char kHex[] = "0123456789ABCDEF";
  char* out = buffer;
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) {
      *out++ = '-';
    }
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0x0F];
  }
  *out = '\0';
}

}  // extern "C"
