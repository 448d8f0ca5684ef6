// Crash-time code: static storage, no locks, async-signal-safe calls only. Everything after the
// receive runs while the faulting thread waits for our reply and all other threads are stopped.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachException.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <time.h>

#include "FRCrash/Recording/Monitors/FRCrashMonitorContext.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachExceptionSetup.h"
#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/mach/Mach.h"

namespace {

constexpr exception_mask_t kExceptionMask = EXC_MASK_BAD_ACCESS | EXC_MASK_BAD_INSTRUCTION |
                                            EXC_MASK_ARITHMETIC | EXC_MASK_SOFTWARE |
                                            EXC_MASK_BREAKPOINT;
constexpr int kMaxExceptionPorts = EXC_TYPES_COUNT;

const char kThreadPrimary[] = "FRCrash Exception Handler (Primary)";
const char kThreadSecondary[] = "FRCrash Exception Handler (Secondary)";

struct {
  exception_mask_t masks[kMaxExceptionPorts];
  exception_behavior_t behaviors[kMaxExceptionPorts];
  thread_state_flavor_t flavors[kMaxExceptionPorts];
  mach_msg_type_number_t count;
} g_previousExceptionPorts;
mach_port_t g_previousPorts[kMaxExceptionPorts];

// Receive buffer: the request and room to spare, as the kernel may append a trailer.
union MachExceptionMessage {
  mach_exception_raise_request_t request;
  char padding[584];
};

bool g_isEnabled = false;
bool g_isHandlingCrash = false;
mach_port_t g_exceptionPort = MACH_PORT_NULL;
pthread_t g_primaryPThread;
pthread_t g_secondaryPThread;
thread_t g_primaryMachThread = 0;
thread_t g_secondaryMachThread = 0;
char g_primaryEventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
char g_secondaryEventID[FRCRASH_EVENT_ID_BUFFER_LENGTH];
FRCrash_MonitorContext g_monitorContext;
FRStackCursor g_stackCursor;

void restoreExceptionPorts() {
  if (g_previousExceptionPorts.count == 0) {
    return;
  }
  const task_t thisTask = mach_task_self();
  for (mach_msg_type_number_t i = 0; i < g_previousExceptionPorts.count; i++) {
    kern_return_t kr = task_set_exception_ports(
        thisTask, g_previousExceptionPorts.masks[i], g_previousPorts[i],
        g_previousExceptionPorts.behaviors[i], g_previousExceptionPorts.flavors[i]);
    if (kr != KERN_SUCCESS) {
      FRLOG_ERROR("task_set_exception_ports: %s", mach_error_string(kr));
    }
  }
  g_previousExceptionPorts.count = 0;
}

void endThread(pthread_t& pthread, thread_t& machThread) {
  if (machThread == 0) {
    return;
  }
  if (machThread != frthread_self()) {
    // The kernel-level end is crash-safe and also ends a thread that is stopped, so it is used
    // whenever it can be: disabling also happens while another monitor handles a crash (an
    // abort caught by the signal monitor), where cancelling a thread is not safe. Cancelling is
    // the fall-back for a thread the kernel-interface layer does not know, outside a crash.
    if (thread_terminate(machThread) != KERN_SUCCESS &&
        !__atomic_load_n(&g_isHandlingCrash, __ATOMIC_ACQUIRE)) {
      frcm_machexception_cancelHandlerThread(pthread);
    }
  }
  machThread = 0;
}

void uninstallExceptionHandler() {
  restoreExceptionPorts();
  endThread(g_primaryPThread, g_primaryMachThread);
  endThread(g_secondaryPThread, g_secondaryMachThread);
  // The exception port is kept for the next enabling.
}

}  // namespace

extern "C" void* frcm_machexception_handleExceptions(void* userData) {
  const char* threadName = static_cast<const char*>(userData);
  const bool isSecondary = threadName == kThreadSecondary;
  const char* eventID = g_primaryEventID;
  if (isSecondary) {
    // Parked until the primary has taken an exception: then it waits in its place, so that a
    // fault during the primary's handling is still caught.
    thread_suspend(frthread_self());
    eventID = g_secondaryEventID;
  }

  MachExceptionMessage exceptionMessage;
  memset(&exceptionMessage, 0, sizeof(exceptionMessage));
  for (;;) {
    kern_return_t kr =
        mach_msg(&exceptionMessage.request.Head, MACH_RCV_MSG, 0, sizeof(exceptionMessage),
                 g_exceptionPort, MACH_MSG_TIMEOUT_NONE, MACH_PORT_NULL);
    if (kr == KERN_SUCCESS) {
      break;
    }
    FRLOG_ERROR("mach_msg: %s", mach_error_string(kr));
  }
  const mach_exception_raise_request_t& request = exceptionMessage.request;

  // Once the primary has taken an exception the secondary receives too. A fault of the primary
  // itself is a crash in the crash handler and is reported at once; the fault of any other thread
  // (two threads crashed at the same moment) waits until the primary is done. By then the
  // monitors are uninstalled, and that fault goes on unreported to the previous handlers.
  if (isSecondary && request.thread.name != g_primaryMachThread) {
    const struct timespec pause = {0, 1000000};
    for (int waited = 0; waited < 10000 && __atomic_load_n(&g_isHandlingCrash, __ATOMIC_ACQUIRE);
         waited++) {
      nanosleep(&pause, nullptr);
    }
  }

  bool suspended = false;
  if (__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    frmc_suspendEnvironment();
    suspended = true;
  }
  // A thread that crashed at the same moment may have been reported while this handler waited for
  // the environment; the monitors are uninstalled then and the fault goes on unreported.
  if (__atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    __atomic_store_n(&g_isHandlingCrash, true, __ATOMIC_RELEASE);
    frcm_notifyFatalExceptionCaptured(true);

    if (!isSecondary) {
      restoreExceptionPorts();
      if (g_secondaryMachThread != 0) {
        thread_resume(g_secondaryMachThread);
      }
    }

    FRMachineContext machineContext;
    FRCrash_MonitorContext* crashContext = &g_monitorContext;
    memset(crashContext, 0, sizeof(*crashContext));
    frsc_initCursor(&g_stackCursor, nullptr, nullptr);
    if (frmc_getContextForThread(request.thread.name, &machineContext, true)) {
      frsc_initWithMachineContext(&g_stackCursor, 100, &machineContext);
      crashContext->faultAddress = request.exception == EXC_BAD_ACCESS
                                       ? frcpu_faultAddress(&machineContext)
                                       : frcpu_instructionAddress(&machineContext);
    }

    crashContext->crashType = FRCrashMonitorTypeMachException;
    crashContext->eventID = eventID;
    crashContext->registersAreValid = true;
    crashContext->mach.type = request.exception;
    crashContext->mach.code = request.codeCnt > 0 ? request.code[0] : 0;
    crashContext->mach.subcode = request.codeCnt > 1 ? request.code[1] : 0;
    // The signal the kernel delivered: the exception's codes alone would name a protection
    // failure (a write to read-only memory, a stack overflow) SIGBUS, but the process dies of
    // SIGSEGV. The mapping is the fall-back for a thread the layer has no record of.
    int sigcode = 0;
    int delivered = mach_thread_exception_signal(request.thread.name, &sigcode);
    if (delivered != 0) {
      crashContext->signal.signum = delivered;
      crashContext->signal.sigcode = sigcode;
    } else {
      crashContext->signal.signum =
          frmach_signalForMachException(crashContext->mach.type, crashContext->mach.code);
    }
    crashContext->stackCursor = &g_stackCursor;
    crashContext->offendingMachineContext = &machineContext;

    frcm_handleException(crashContext);
    __atomic_store_n(&g_isHandlingCrash, false, __ATOMIC_RELEASE);
  }
  if (suspended) {
    frmc_resumeEnvironment();
  }

  // Not handled: the fault goes on to the previous handlers and finally becomes its signal.
  mach_exception_raise_reply_t reply;
  memset(&reply, 0, sizeof(reply));
  reply.Head = request.Head;
  reply.NDR = request.NDR;
  reply.RetCode = KERN_FAILURE;
  mach_msg(&reply.Head, MACH_SEND_MSG, sizeof(reply), 0, MACH_PORT_NULL, MACH_MSG_TIMEOUT_NONE,
           MACH_PORT_NULL);
  return nullptr;
}

namespace {

void installExceptionHandler() {
  const task_t thisTask = mach_task_self();
  frcm_generateEventID(g_primaryEventID);
  frcm_generateEventID(g_secondaryEventID);

  g_previousExceptionPorts.count = kMaxExceptionPorts;
  kern_return_t kr = task_get_exception_ports(
      thisTask, kExceptionMask, g_previousExceptionPorts.masks, &g_previousExceptionPorts.count,
      g_previousPorts, g_previousExceptionPorts.behaviors, g_previousExceptionPorts.flavors);
  if (kr != KERN_SUCCESS) {
    g_previousExceptionPorts.count = 0;
    FRLOG_ERROR("task_get_exception_ports: %s", mach_error_string(kr));
    uninstallExceptionHandler();
    return;
  }

  if (g_exceptionPort == MACH_PORT_NULL) {
    kr = mach_port_allocate(thisTask, MACH_PORT_RIGHT_RECEIVE, &g_exceptionPort);
    if (kr != KERN_SUCCESS) {
      g_exceptionPort = MACH_PORT_NULL;
      FRLOG_ERROR("mach_port_allocate: %s", mach_error_string(kr));
      uninstallExceptionHandler();
      return;
    }
    kr =
        mach_port_insert_right(thisTask, g_exceptionPort, g_exceptionPort, MACH_MSG_TYPE_MAKE_SEND);
    if (kr != KERN_SUCCESS) {
      FRLOG_ERROR("mach_port_insert_right: %s", mach_error_string(kr));
      uninstallExceptionHandler();
      return;
    }
  }

  kr = task_set_exception_ports(thisTask, kExceptionMask, g_exceptionPort, EXCEPTION_DEFAULT,
                                THREAD_STATE_NONE);
  if (kr != KERN_SUCCESS) {
    FRLOG_ERROR("task_set_exception_ports: %s", mach_error_string(kr));
    uninstallExceptionHandler();
    return;
  }

  int error = frcm_machexception_startHandlerThread(&g_secondaryPThread, kThreadSecondary);
  if (error != 0) {
    FRLOG_ERROR("pthread_create_suspended_np: %s", frfmt_errorText(error));
    uninstallExceptionHandler();
    return;
  }
  g_secondaryMachThread = pthread_mach_thread_np(g_secondaryPThread);
  frmc_addReservedThread(g_secondaryMachThread);

  error = frcm_machexception_startHandlerThread(&g_primaryPThread, kThreadPrimary);
  if (error != 0) {
    FRLOG_ERROR("pthread_create: %s", frfmt_errorText(error));
    uninstallExceptionHandler();
    return;
  }
  g_primaryMachThread = pthread_mach_thread_np(g_primaryPThread);
  frmc_addReservedThread(g_primaryMachThread);
}

void setEnabled(bool isEnabled) {
  if (isEnabled == __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE)) {
    return;
  }
  __atomic_store_n(&g_isEnabled, isEnabled, __ATOMIC_RELEASE);
  if (isEnabled) {
    installExceptionHandler();
  } else {
    uninstallExceptionHandler();
  }
}

bool isEnabled() {
  return __atomic_load_n(&g_isEnabled, __ATOMIC_ACQUIRE);
}

void addContextualInfoToEvent(FRCrash_MonitorContext* eventContext) {
  if (eventContext->crashType == FRCrashMonitorTypeSignal) {
    eventContext->mach.type = frmach_machExceptionForSignal(eventContext->signal.signum);
  } else if (eventContext->crashType != FRCrashMonitorTypeMachException) {
    eventContext->mach.type = EXC_CRASH;
  }
}

FRCrashMonitorAPI g_api = {&setEnabled, &isEnabled, &addContextualInfoToEvent};

}  // namespace

extern "C" {

FRCrashMonitorAPI* frcm_machexception_getAPI(void) {
  return &g_api;
}

int frmach_machExceptionForSignal(int signal) {
  switch (signal) {
    case SIGILL:
      return EXC_BAD_INSTRUCTION;
    case SIGTRAP:
      return EXC_BREAKPOINT;
    case SIGABRT:
      return EXC_CRASH;
    case SIGFPE:
      return EXC_ARITHMETIC;
    case SIGKILL:
      return EXC_SOFT_SIGNAL;
    case SIGBUS:
    case SIGSEGV:
      return EXC_BAD_ACCESS;
    case SIGSYS:
      return EXC_UNIX_BAD_SYSCALL;
    case SIGPIPE:
      return EXC_UNIX_BAD_PIPE;
    default:
      // SIGEMT (EXC_EMULATION) does not exist on this processor.
      return 0;
  }
}

int frmach_signalForMachException(int exception, int64_t code) {
  switch (exception) {
    case EXC_BAD_ACCESS:
      return code == KERN_INVALID_ADDRESS ? SIGSEGV : SIGBUS;
    case EXC_BAD_INSTRUCTION:
      return SIGILL;
    case EXC_ARITHMETIC:
      return SIGFPE;
    case EXC_EMULATION:
      // Its signal (SIGEMT) does not exist on Linux, where 7 is SIGBUS: none rather than a wrong
      // one.
      return 0;
    case EXC_SOFTWARE:
      switch (code) {
        case EXC_UNIX_BAD_SYSCALL:
          return SIGSYS;
        case EXC_UNIX_BAD_PIPE:
          return SIGPIPE;
        case EXC_UNIX_ABORT:
          return SIGABRT;
        case EXC_SOFT_SIGNAL:
          return SIGKILL;
        default:
          return 0;
      }
    case EXC_BREAKPOINT:
      return SIGTRAP;
    default:
      return 0;
  }
}

}  // extern "C"
