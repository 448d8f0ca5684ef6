// Exception ports and the fault dispatcher: the kernel's order "exception first, signal second",
// rebuilt on signals. The dispatcher is the installed handler for the signals the layer owns; a
// kernel-raised fault whose exception type has a port becomes a message on that port and the
// faulting thread waits for the reply; after that (or without a port) the program's own handler
// for the signal runs, exactly as the kernel would have called it, and finally the default
// action. The dispatcher and sending a reply are crash-safe.
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/mach/Mach.h"
#include "platform/mach/MachInternal.h"

namespace machlayer {
namespace {

constexpr int kOwnedSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS};
constexpr mach_port_t kPortBase = 0x70000000;
constexpr mach_port_t kReplyPortBase = 0x71000000;
constexpr int kMaxPending = 64;
// How long a faulting thread waits for a receiver to take its message, and then for the reply.
constexpr int64_t kPickupTimeoutNs = 5LL * 1000000000;
constexpr int64_t kReplyTimeoutNs = 120LL * 1000000000;

struct Port {
  std::atomic<int> allocated;
  std::atomic<int> sequence;  // futex word: bumped whenever a message is queued
};

struct Handler {
  std::atomic<mach_port_t> port;
  std::atomic<int> behavior;
  std::atomic<int> flavor;
};

enum PendingState : int { kFree = 0, kFilling, kQueued, kTaken, kReplied, kAbandoned };

struct Pending {
  std::atomic<int> state;
  mach_port_t port = 0;
  pid_t tid = 0;
  exception_type_t type = 0;
  mach_exception_data_type_t codes[2] = {};
  kern_return_t reply = 0;
};

// All tables are constant-initialised (zero): a dynamic initialiser could run after a sigaction
// made by an earlier constructor and wipe what it recorded.
constinit Port g_ports[MACH_MAX_PORTS];
constinit Handler g_handlers[EXC_TYPES_COUNT];
constinit Pending g_pending[kMaxPending];

// The program's actions, double-buffered per signal so that the dispatcher never reads one that
// is half written.
struct ProgramAction {
  struct sigaction actions[2] = {};
  std::atomic<int> current;
};
constinit ProgramAction g_programActions[65];
std::atomic<int> g_dispatcherInstalled{0};
std::atomic<int> g_interposed{0};

Port* portNamed(mach_port_t name) {
  if (name < kPortBase || name >= kPortBase + MACH_MAX_PORTS) return nullptr;
  Port* p = &g_ports[name - kPortBase];
  return p->allocated.load() ? p : nullptr;
}

bool isSynchronousFault(int sig) {
  return sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
}

void dispatcher(int sig, siginfo_t* info, void* ucv);

struct sigaction dispatcherAction(int sig) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = dispatcher;
  // SA_NODEFER: a fault while the fault is being handled must reach the dispatcher again (the
  // crash recorder reports it as a crash in the crash handler) rather than kill silently.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER | SA_RESTART;
  sigemptyset(&sa.sa_mask);
  return sa;
}

// Hands a kernel-raised fault to the exception port registered for it. True when the handler
// answered KERN_SUCCESS (the thread then resumes where it faulted).
bool raiseException(int sig, siginfo_t* info, ucontext_t* uc) {
  exception_type_t type;
  mach_exception_data_type_t codes[2];
  if (!mach_exception_for_signal(sig, info->si_code, info->si_addr, &type, codes)) return false;
  mach_port_t portName = g_handlers[type].port.load();
  Port* port = portNamed(portName);
  if (port == nullptr) return false;
  Pending* slot = nullptr;
  for (auto& p : g_pending) {
    int expected = kFree;
    if (p.state.compare_exchange_strong(expected, kFilling)) {
      slot = &p;
      break;
    }
  }
  if (slot == nullptr) return false;
  pid_t tid = currentTid();
  ThreadRecord* record = findOrCreateRecord(tid);
  if (record != nullptr) {
    saveContext(&record->exception, uc);
    record->exceptionSignal.store(sig);
    record->exceptionSigcode.store(info->si_code);
    record->exceptionWaiting.store(1);
  }
  slot->port = portName;
  slot->tid = tid;
  slot->type = type;
  slot->codes[0] = codes[0];
  slot->codes[1] = codes[1];
  slot->reply = KERN_FAILURE;
  slot->state.store(kQueued);
  port->sequence.fetch_add(1);
  futexWake(&port->sequence);

  int64_t deadline = monotonicNs() + kPickupTimeoutNs;
  bool takenSeen = false;
  for (;;) {
    int state = slot->state.load();
    if (state == kReplied) break;
    if (state == kTaken && !takenSeen) {
      takenSeen = true;
      deadline = monotonicNs() + kReplyTimeoutNs;
    }
    int64_t remaining = deadline - monotonicNs();
    if (remaining <= 0) {
      // Nobody took the message, or nobody answered: the fault goes on as if refused.
      if (slot->state.compare_exchange_strong(state, state == kQueued ? kFree : kAbandoned)) {
        if (record != nullptr) record->exceptionWaiting.store(0);
        return false;
      }
      continue;
    }
    futexWait(&slot->state, state, remaining);
  }
  kern_return_t reply = slot->reply;
  slot->state.store(kFree);
  if (record != nullptr) record->exceptionWaiting.store(0);
  return reply == KERN_SUCCESS;
}

void defaultAction(int sig, ucontext_t* uc) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  realSigaction(sig, &sa, nullptr);
  // Left pending while the handler runs, the signal is delivered as the handler returns, in the
  // context that faulted: the process ends (and dumps core) exactly where it crashed.
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, sig);
  pthread_sigmask(SIG_BLOCK, &block, nullptr);
  sigdelset(&uc->uc_sigmask, sig);
  syscall(SYS_tgkill, getpid(), currentTid(), sig);
}

void passToProgram(int sig, siginfo_t* info, ucontext_t* uc) {
  struct sigaction act;
  getProgramAction(sig, &act);
  bool kernelFault = info != nullptr && info->si_code > 0 && isSynchronousFault(sig);
  if (act.sa_handler == SIG_IGN) {
    // The kernel does not let a program ignore a fault it raised: returning would fault again.
    if (kernelFault) defaultAction(sig, uc);
    return;
  }
  if (act.sa_handler == SIG_DFL) {
    defaultAction(sig, uc);
    return;
  }
  if (act.sa_flags & SA_RESETHAND) {
    struct sigaction reset;
    memset(&reset, 0, sizeof reset);
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    setProgramAction(sig, &reset);
  }
  // The mask the kernel would have set for the program's handler. It stays in force until the
  // dispatcher returns, when sigreturn puts the interrupted mask back (so a signal the handler
  // raises is delivered then, as it would be).
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  sigorset(&mask, &mask, &act.sa_mask);
  if (!(act.sa_flags & SA_NODEFER)) sigaddset(&mask, sig);
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  if (act.sa_flags & SA_SIGINFO) {
    act.sa_sigaction(sig, info, uc);
  } else {
    act.sa_handler(sig);
  }
}

void dispatcher(int sig, siginfo_t* info, void* ucv) {
  int savedErrno = errno;
  ucontext_t* uc = static_cast<ucontext_t*>(ucv);
  if (info != nullptr && info->si_code > 0 && raiseException(sig, info, uc)) {
    errno = savedErrno;
    return;
  }
  passToProgram(sig, info, uc);
  errno = savedErrno;
}

}  // namespace

bool isOwnedSignal(int sig) {
  for (int s : kOwnedSignals) {
    if (s == sig) return true;
  }
  return false;
}

void getProgramAction(int sig, struct sigaction* out) {
  ProgramAction& pa = g_programActions[sig];
  *out = pa.actions[pa.current.load(std::memory_order_acquire)];
}

void setProgramAction(int sig, const struct sigaction* act) {
  ProgramAction& pa = g_programActions[sig];
  int next = 1 - pa.current.load();
  pa.actions[next] = *act;
  pa.current.store(next, std::memory_order_release);
}

void initDispatcher(bool interposed) {
  if (!interposed) return;
  int expected = 0;
  if (!g_dispatcherInstalled.compare_exchange_strong(expected, 1)) return;
  g_interposed.store(1);
  for (int sig : kOwnedSignals) {
    struct sigaction previous;
    struct sigaction sa = dispatcherAction(sig);
    if (realSigaction(sig, &sa, &previous) == 0) setProgramAction(sig, &previous);
  }
}

void installDispatcherDirectly() {
  for (int sig : kOwnedSignals) {
    struct sigaction current;
    if (realSigaction(sig, nullptr, &current) != 0) continue;
    if ((current.sa_flags & SA_SIGINFO) && current.sa_sigaction == dispatcher) continue;
    struct sigaction sa = dispatcherAction(sig);
    if (realSigaction(sig, &sa, &current) == 0) setProgramAction(sig, &current);
  }
}

void wakeAllReceivers() {
  for (auto& p : g_ports) {
    if (!p.allocated.load()) continue;
    p.sequence.fetch_add(1);
    futexWake(&p.sequence);
  }
}

}  // namespace machlayer

using namespace machlayer;

extern "C" {

bool mach_exception_for_signal(int signo, int sigcode, const void* faultAddress,
                               exception_type_t* type, mach_exception_data_type_t codes[2]) {
  mach_exception_data_type_t address =
      static_cast<mach_exception_data_type_t>(reinterpret_cast<uintptr_t>(faultAddress));
  codes[0] = 0;
  codes[1] = 0;
  switch (signo) {
    case SIGSEGV:
      *type = EXC_BAD_ACCESS;
      codes[0] = sigcode == SEGV_MAPERR ? KERN_INVALID_ADDRESS : KERN_PROTECTION_FAILURE;
      codes[1] = address;
      return true;
    case SIGBUS:
      *type = EXC_BAD_ACCESS;
      codes[0] = KERN_PROTECTION_FAILURE;
      codes[1] = address;
      return true;
    case SIGILL:
      *type = EXC_BAD_INSTRUCTION;
      codes[0] = EXC_I386_INVOP;
      return true;
    case SIGFPE:
      *type = EXC_ARITHMETIC;
      codes[0] = sigcode == FPE_INTDIV   ? EXC_I386_DIV
                 : sigcode == FPE_INTOVF ? EXC_I386_INTO
                                         : EXC_I386_SSEEXTERR;
      return true;
    case SIGTRAP:
      *type = EXC_BREAKPOINT;
      codes[0] = sigcode == TRAP_TRACE ? EXC_I386_SGL : EXC_I386_BPT;
      codes[1] = address;
      return true;
    case SIGSYS:
      *type = EXC_SOFTWARE;
      codes[0] = EXC_UNIX_BAD_SYSCALL;
      return true;
    default:
      return false;
  }
}

bool mach_interposition_active(void) {
  return g_interposed.load() != 0;
}

kern_return_t mach_port_allocate(ipc_space_t task, mach_port_right_t right,
                                 mach_port_name_t* name) {
  if (name == nullptr || right != MACH_PORT_RIGHT_RECEIVE) return KERN_INVALID_VALUE;
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  for (int i = 0; i < MACH_MAX_PORTS; i++) {
    int expected = 0;
    if (g_ports[i].allocated.compare_exchange_strong(expected, 1)) {
      *name = kPortBase + mach_port_t(i);
      return KERN_SUCCESS;
    }
  }
  return KERN_NO_SPACE;
}

kern_return_t mach_port_insert_right(ipc_space_t task, mach_port_name_t name, mach_port_t poly,
                                     mach_msg_type_name_t polyPoly) {
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  if (portNamed(name) == nullptr) return KERN_INVALID_NAME;
  if (poly != name) return KERN_INVALID_RIGHT;
  if (polyPoly != MACH_MSG_TYPE_MAKE_SEND && polyPoly != MACH_MSG_TYPE_COPY_SEND) {
    return KERN_INVALID_VALUE;
  }
  return KERN_SUCCESS;
}

kern_return_t task_set_exception_ports(task_t task, exception_mask_t mask, mach_port_t port,
                                       exception_behavior_t behavior,
                                       thread_state_flavor_t flavor) {
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  if (port != MACH_PORT_NULL && portNamed(port) == nullptr) return KERN_INVALID_RIGHT;
  if (mask & ~((1u << EXC_TYPES_COUNT) - 1)) return KERN_INVALID_ARGUMENT;
  for (int type = 1; type < EXC_TYPES_COUNT; type++) {
    if (!(mask & (1u << type))) continue;
    g_handlers[type].behavior.store(behavior);
    g_handlers[type].flavor.store(flavor);
    g_handlers[type].port.store(port);
  }
  if (port != MACH_PORT_NULL && !g_interposed.load()) installDispatcherDirectly();
  return KERN_SUCCESS;
}

kern_return_t task_get_exception_ports(task_t task, exception_mask_t mask,
                                       exception_mask_array_t masks, mach_msg_type_number_t* count,
                                       exception_handler_array_t ports,
                                       exception_behavior_array_t behaviors,
                                       exception_flavor_array_t flavors) {
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  if (count == nullptr || masks == nullptr || ports == nullptr || behaviors == nullptr ||
      flavors == nullptr) {
    return KERN_INVALID_ARGUMENT;
  }
  if (mask & ~((1u << EXC_TYPES_COUNT) - 1)) return KERN_INVALID_ARGUMENT;
  mach_msg_type_number_t capacity = *count;
  mach_msg_type_number_t used = 0;
  for (int type = 1; type < EXC_TYPES_COUNT; type++) {
    if (!(mask & (1u << type))) continue;
    mach_port_t port = g_handlers[type].port.load();
    int behavior = g_handlers[type].behavior.load();
    int flavor = g_handlers[type].flavor.load();
    mach_msg_type_number_t i = 0;
    while (i < used && !(ports[i] == port && behaviors[i] == behavior && flavors[i] == flavor)) {
      i++;
    }
    if (i == used) {
      if (used == capacity) break;
      masks[used] = 0;
      ports[used] = port;
      behaviors[used] = behavior;
      flavors[used] = flavor;
      used++;
    }
    masks[i] |= 1u << type;
  }
  *count = used;
  return KERN_SUCCESS;
}

mach_msg_return_t mach_msg(mach_msg_header_t* msg, mach_msg_option_t option,
                           mach_msg_size_t sendSize, mach_msg_size_t rcvSize,
                           mach_port_name_t rcvName, mach_msg_timeout_t timeout, mach_port_name_t) {
  if (msg == nullptr) return MACH_SEND_INVALID_DATA;
  if (option & MACH_SEND_MSG) {
    if (sendSize < sizeof(mach_exception_raise_reply_t)) return MACH_SEND_MSG_TOO_SMALL;
    const mach_exception_raise_reply_t* reply =
        reinterpret_cast<const mach_exception_raise_reply_t*>(msg);
    mach_port_t replyPort = reply->Head.msgh_remote_port;
    if (replyPort < kReplyPortBase || replyPort >= kReplyPortBase + kMaxPending) {
      return MACH_SEND_INVALID_DEST;
    }
    Pending& slot = g_pending[replyPort - kReplyPortBase];
    slot.reply = reply->RetCode;
    int expected = kTaken;
    if (!slot.state.compare_exchange_strong(expected, kReplied)) {
      if (expected == kAbandoned) slot.state.store(kFree);
      return MACH_SEND_INVALID_DEST;
    }
    futexWake(&slot.state);
  }
  if (!(option & MACH_RCV_MSG)) return MACH_MSG_SUCCESS;

  Port* port = portNamed(rcvName);
  if (port == nullptr) return MACH_RCV_INVALID_NAME;
  if (rcvSize < sizeof(mach_exception_raise_request_t)) return MACH_RCV_TOO_LARGE;
  ThreadRecord* self = findRecord(currentTid());
  int64_t deadline = (option & MACH_RCV_TIMEOUT) ? monotonicNs() + int64_t(timeout) * 1000000 : -1;
  pthread_testcancel();
  for (;;) {
    if (self != nullptr && self->terminateRequested.load()) pthread_exit(nullptr);
    int sequence = port->sequence.load();
    for (int i = 0; i < kMaxPending; i++) {
      Pending& slot = g_pending[i];
      if (slot.state.load() != kQueued || slot.port != rcvName) continue;
      int expected = kQueued;
      if (!slot.state.compare_exchange_strong(expected, kTaken)) continue;
      futexWake(&slot.state);
      mach_exception_raise_request_t* request =
          reinterpret_cast<mach_exception_raise_request_t*>(msg);
      memset(request, 0, sizeof *request);
      request->Head.msgh_bits = 0x80001112;  // complex message, send-once reply right
      request->Head.msgh_size = sizeof *request;
      request->Head.msgh_remote_port = kReplyPortBase + mach_port_t(i);
      request->Head.msgh_local_port = rcvName;
      request->Head.msgh_id = MACH_EXCEPTION_RAISE_ID;
      request->msgh_body.msgh_descriptor_count = 2;
      request->thread.name = static_cast<mach_port_t>(slot.tid);
      request->thread.disposition = MACH_MSG_TYPE_MOVE_SEND;
      request->thread.type = MACH_MSG_PORT_DESCRIPTOR;
      request->task.name = mach_task_self();
      request->task.disposition = MACH_MSG_TYPE_MOVE_SEND;
      request->task.type = MACH_MSG_PORT_DESCRIPTOR;
      request->NDR.int_rep = 1;  // little-endian
      request->exception = slot.type;
      request->codeCnt = 2;
      request->code[0] = slot.codes[0];
      request->code[1] = slot.codes[1];
      return MACH_MSG_SUCCESS;
    }
    int64_t remaining = -1;
    if (deadline >= 0) {
      remaining = deadline - monotonicNs();
      if (remaining <= 0) return MACH_RCV_TIMED_OUT;
    }
    // Nothing is held while waiting, so the wait may be cancelled at any point.
    int oldType;
    pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &oldType);
    futexWait(&port->sequence, sequence, remaining);
    pthread_setcanceltype(oldType, nullptr);
  }
}

}  // extern "C"
