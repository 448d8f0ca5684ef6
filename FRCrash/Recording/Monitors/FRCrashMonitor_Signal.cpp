// Crash-time code: static storage, no locks, async-signal-safe calls only.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Signal.h"

#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"

namespace {

struct CodeName {
  int code;
  const char* name;
};
struct SignalInfo {
  int signal;
  const char* name;
  const CodeName* codes;
  int codeCount;
};

const CodeName kBusCodes[] = {
    {0, "BUS_NOOP"}, {1, "BUS_ADRALN"}, {2, "BUS_ADRERR"}, {3, "BUS_OBJERR"}};
const CodeName kFpeCodes[] = {{0, "FPE_NOOP"},   {1, "FPE_FLTDIV"}, {2, "FPE_FLTOVF"},
                              {3, "FPE_FLTUND"}, {4, "FPE_FLTRES"}, {5, "FPE_FLTINV"},
                              {6, "FPE_FLTSUB"}, {7, "FPE_INTDIV"}, {8, "FPE_INTOVF"}};
const CodeName kIllCodes[] = {{0, "ILL_NOOP"},   {1, "ILL_ILLOPC"}, {2, "ILL_ILLTRP"},
                              {3, "ILL_PRVOPC"}, {4, "ILL_ILLOPN"}, {5, "ILL_ILLADR"},
                              {6, "ILL_PRVREG"}, {7, "ILL_COPROC"}, {8, "ILL_BADSTK"}};
const CodeName kSegvCodes[] = {{0, "SEGV_NOOP"}, {1, "SEGV_MAPERR"}, {2, "SEGV_ACCERR"}};
const CodeName kTrapCodes[] = {{0, "0"}, {1, "TRAP_BRKPT"}, {2, "TRAP_TRACE"}};

#define FR_CODES(table) table, (int)(sizeof(table) / sizeof(table[0]))

// Keyed by the running system's signal numbers (SIGBUS is 7 here, not 10); the names are the
// same everywhere.
const SignalInfo kSignals[] = {
    {SIGABRT, "SIGABRT", nullptr, 0},        {SIGBUS, "SIGBUS", FR_CODES(kBusCodes)},
    {SIGFPE, "SIGFPE", FR_CODES(kFpeCodes)}, {SIGILL, "SIGILL", FR_CODES(kIllCodes)},
    {SIGPIPE, "SIGPIPE", nullptr, 0},        {SIGSEGV, "SIGSEGV", FR_CODES(kSegvCodes)},
    {SIGSYS, "SIGSYS", nullptr, 0},          {SIGTRAP, "SIGTRAP", FR_CODES(kTrapCodes)},
};
constexpr int kSignalsCount = sizeof(kSignals) / sizeof(kSignals[0]);

const int kFatalSignals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGPIPE, SIGSEGV, SIGSYS, SIGTRAP};
constexpr int kFatalSignalsCount = sizeof(kFatalSignals) / sizeof(kFatalSignals[0]);

constexpr size_t kAlternateStackSize = 0x20000;
// Static rather than allocated: the unit allocates nothing, and enabling cannot fail for memory.
alignas(16) char g_alternateStack[kAlternateStackSize];

bool g_isEnabled = false;
FRCrash_MonitorContext g_monitorContext;
FRStackCursor g_stackCursor;
stack_t g_signalStack = {};
struct sigaction g_previousSignalHandlers[kFatalSignalsCount];
char g_eventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];

void handleSignal(int sigNum, siginfo_t* signalInfo, void* userContext);

// The C library's abort message (see frsignal_setAbortMessageVariable), and a copy of the text
// made at crash time: longer texts are cut.
const void* g_abortMessageVariable = nullptr;
char g_abortReason[2048];
// The block starts with its size (a 32-bit unsigned), the text follows at once.
constexpr int kAbortMessageTextOffset = 4;

// The message the C library gave for an abort this process raised itself (abort() raises with
// tgkill; a SIGABRT from elsewhere says nothing of it), or null. Every read goes through the safe
// memory copy: the pointer, the block's size and the text may all be stale or torn.
const char* abortReason(int sigNum, const siginfo_t* signalInfo) {
  const void* variable = __atomic_load_n(&g_abortMessageVariable, __ATOMIC_ACQUIRE);
  if (sigNum != SIGABRT || variable == nullptr || signalInfo == nullptr) return nullptr;
  if ((signalInfo->si_code != SI_TKILL && signalInfo->si_code != SI_USER) ||
      signalInfo->si_pid != getpid()) {
    return nullptr;
  }
  const char* block = nullptr;
  uint32_t blockSize = 0;
  if (!frmem_copySafely(variable, &block, sizeof(block)) || block == nullptr ||
      !frmem_copySafely(block, &blockSize, sizeof(blockSize)) ||
      blockSize <= kAbortMessageTextOffset) {
    return nullptr;
  }
  int capacity = (int)sizeof(g_abortReason) - 1;
  if (blockSize - kAbortMessageTextOffset < (uint32_t)capacity) {
    capacity = (int)(blockSize - kAbortMessageTextOffset);
  }
  int copied = frmem_copyMaxPossible(block + kAbortMessageTextOffset, g_abortReason, capacity);
  g_abortReason[copied > 0 ? copied : 0] = '\0';
  // One line as it was printed, without its line feed.
  size_t length = strlen(g_abortReason);
  while (length > 0 && (g_abortReason[length - 1] == '\n' || g_abortReason[length - 1] == '\r' ||
                        g_abortReason[length - 1] == ' ')) {
    g_abortReason[--length] = '\0';
  }
  return length > 0 ? g_abortReason : nullptr;
}

// A fault the processor raised comes back when its instruction runs again, with the kernel's own
// signal information and registers. An int3 does not (the instruction pointer is already past
// it), nor does anything sent by a process (abort, kill, raise: si_code <= 0) or by seccomp.
bool faultRecursOnReturn(int sigNum, const siginfo_t* signalInfo) {
  if (signalInfo == nullptr || signalInfo->si_code <= 0) return false;
  return sigNum == SIGSEGV || sigNum == SIGBUS || sigNum == SIGILL || sigNum == SIGFPE;
}

// Whether this monitor is still the handler of the signal: then the fault must not be left to
// recur, or it would come straight back here.
bool isInstalledFor(int sigNum) {
  struct sigaction current;
  if (sigaction(sigNum, nullptr, &current) != 0) return true;
  return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == &handleSignal;
}

void handleSignal(int sigNum, siginfo_t* signalInfo, void* userContext) {
  bool suspended = false;
  if (__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    frmc_suspendEnvironment();
    suspended = true;
  }
  // Another thread that crashed at the same moment may have reported its crash while this one
  // waited for the environment; the monitors are uninstalled then, and this fault goes straight
  // on to the previous handlers.
  if (__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    frcm_notifyFatalExceptionCaptured(false);

    FRMachineContext machineContextStorage;
    FRMachineContext* machineContext = &machineContextStorage;
    frmc_getContextForSignal(userContext, machineContext);
    frsc_initWithMachineContext(&g_stackCursor, 100, machineContext);

    FRCrash_MonitorContext* crashContext = &g_monitorContext;
    memset(crashContext, 0, sizeof(*crashContext));
    crashContext->crashType = FRCrashMonitorTypeSignal;
    crashContext->eventID = g_eventID;
    crashContext->offendingMachineContext = machineContext;
    crashContext->registersAreValid = true;
    // Only a signal the kernel raised for a fault has an address; in one a process sent (abort,
    // kill) the same place holds the sender's process and user IDs.
    crashContext->faultAddress =
        signalInfo->si_code > 0 ? (uint64_t)(uintptr_t)signalInfo->si_addr : 0;
    crashContext->crashReason = abortReason(sigNum, signalInfo);
    crashContext->signal.userContext = userContext;
    crashContext->signal.signum = signalInfo->si_signo;
    crashContext->signal.sigcode = signalInfo->si_code;
    crashContext->stackCursor = &g_stackCursor;

    frcm_handleException(crashContext);
  }
  if (suspended) {
    frmc_resumeEnvironment();
  }
  // The registry has put the previous handlers back by now. A fault that recurs is simply
  // returned from: its instruction faults again and the previous handler (or the default action)
  // receives the real signal information and the registers of the fault, not those of a raise.
  if (faultRecursOnReturn(sigNum, signalInfo) && !isInstalledFor(sigNum)) {
    return;
  }
  raise(sigNum);
}

bool installSignalHandler() {
  if (g_signalStack.ss_size == 0) {
    g_signalStack.ss_sp = g_alternateStack;
    g_signalStack.ss_size = kAlternateStackSize;
  }
  if (sigaltstack(&g_signalStack, nullptr) != 0) {
    FRLOG_ERROR("signalstack: %s", frfmt_errorText(errno));
    return false;
  }

  struct sigaction action;
  memset(&action, 0, sizeof(action));
  // The platform's 64-bit register set is the only one here. SA_NODEFER: a fault inside the
  // event callback must reach this handler again, to be reported as a crash in the crash handler;
  // with the signal blocked the kernel would kill the process without a word.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  action.sa_sigaction = &handleSignal;

  for (int i = 0; i < kFatalSignalsCount; i++) {
    if (sigaction(kFatalSignals[i], &action, &g_previousSignalHandlers[i]) != 0) {
      int error = errno;
      char sigNameBuff[30];
      const char* sigName = frsignal_signalName(kFatalSignals[i]);
      if (sigName == nullptr) {
        frfmt_format(sigNameBuff, sizeof(sigNameBuff), "%d", kFatalSignals[i]);
        sigName = sigNameBuff;
      }
      FRLOG_ERROR("sigaction (%s): %s", sigName, frfmt_errorText(error));
      for (i--; i >= 0; i--) {
        sigaction(kFatalSignals[i], &g_previousSignalHandlers[i], nullptr);
      }
      return false;
    }
  }
  return true;
}

void uninstallSignalHandler() {
  for (int i = 0; i < kFatalSignalsCount; i++) {
    sigaction(kFatalSignals[i], &g_previousSignalHandlers[i], nullptr);
  }
}

bool g_installed = false;  // handlers really in place: only those are put back on disabling

void setEnabled(bool isEnabled) {
  if (isEnabled == __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    return;
  }
  __atomic_store_n(&g_isEnabled, isEnabled, __ATOMIC_RELEASE);
  if (isEnabled) {
    frcm_generateEventID(g_eventID);
    g_installed = installSignalHandler();
  } else if (g_installed) {
    uninstallSignalHandler();
    g_installed = false;
  }
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

void addContextualInfoToEvent(FRCrash_MonitorContext* eventContext) {
  if (eventContext->crashType != FRCrashMonitorTypeSignal &&
      eventContext->crashType != FRCrashMonitorTypeMachException) {
    eventContext->signal.signum = SIGABRT;
  }
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, &addContextualInfoToEvent};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_signal_getAPI(void) {
  return &g_api;
}

void frsignal_setAbortMessageVariable(const void* variable) {
  __atomic_store_n(&g_abortMessageVariable, variable, __ATOMIC_RELEASE);
}

const int* frsignal_fatalSignals(void) {
  return kFatalSignals;
}
int frsignal_numFatalSignals(void) {
  return kFatalSignalsCount;
}

const char* frsignal_signalName(int signal) {
  for (int i = 0; i < kSignalsCount; i++) {
    if (kSignals[i].signal == signal) {
      return kSignals[i].name;
    }
  }
  return nullptr;
}

const char* frsignal_signalCodeName(int signal, int code) {
  for (int i = 0; i < kSignalsCount; i++) {
    if (kSignals[i].signal != signal) {
      continue;
    }
    for (int j = 0; j < kSignals[i].codeCount; j++) {
      if (kSignals[i].codes[j].code == code) {
        return kSignals[i].codes[j].name;
      }
    }
    return nullptr;
  }
  return nullptr;
}

}  // extern "C"
