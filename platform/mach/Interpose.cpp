// Process-wide interposition: sigaction and signal (so that the fault dispatcher stays the
// installed handler of the signals it owns, and program handlers go into its table),
// pthread_create (every new thread gets an alternate signal stack and a record) and the
// thread-name calls (full names are kept). libc's own functions are reached with
// dlsym(RTLD_NEXT, ...).
//
// Sanitizer runtimes interpose the same functions; in those builds this file only provides the
// anchor and libc's sigaction, and the dispatcher is installed when an exception port is
// registered (Exceptions.cpp).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>

#include "platform/mach/Mach.h"
#include "platform/mach/MachInternal.h"

extern "C" {
// Referenced by the link options of platform_mach so that this object is always linked in.
int mach_interpose_anchor = 1;
}

namespace machlayer {
namespace {

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SetNameFn = int (*)(pthread_t, const char*);
using GetNameFn = int (*)(pthread_t, char*, size_t);

std::atomic<SigactionFn> g_realSigaction{nullptr};

SigactionFn resolveSigaction() {
  SigactionFn fn = g_realSigaction.load();
  if (fn == nullptr) {
#ifdef QUAVE_SANITIZE
    fn = reinterpret_cast<SigactionFn>(dlsym(RTLD_DEFAULT, "sigaction"));
#else
    fn = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
#endif
    g_realSigaction.store(fn);
  }
  return fn;
}

}  // namespace

int realSigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
  SigactionFn fn = resolveSigaction();
  if (fn == nullptr) {
    errno = ENOSYS;
    return -1;
  }
  return fn(sig, act, oact);
}

}  // namespace machlayer

using namespace machlayer;

#ifndef QUAVE_SANITIZE

namespace {

std::atomic<PthreadCreateFn> g_realPthreadCreate{nullptr};
std::atomic<SetNameFn> g_realSetName{nullptr};
std::atomic<GetNameFn> g_realGetName{nullptr};
std::atomic<int> g_initialised{0};

void ensureInitialised() {
  if (g_initialised.load(std::memory_order_acquire)) return;
  int expected = 0;
  if (!g_initialised.compare_exchange_strong(expected, 1)) return;
  resolveSigaction();
  g_realPthreadCreate.store(reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create")));
  g_realSetName.store(reinterpret_cast<SetNameFn>(dlsym(RTLD_NEXT, "pthread_setname_np")));
  g_realGetName.store(reinterpret_cast<GetNameFn>(dlsym(RTLD_NEXT, "pthread_getname_np")));
  initThreads();
  initDispatcher(true);
}

__attribute__((constructor(101))) void initialiseAtLoad() {
  ensureInitialised();
}

struct StartRecord {
  void* (*routine)(void*);
  void* argument;
};

void* startTrampoline(void* raw) {
  StartRecord start = *static_cast<StartRecord*>(raw);
  free(raw);
  adoptCurrentThread();
  return start.routine(start.argument);
}

int installAction(int sig, const struct sigaction* act, struct sigaction* oact) {
  ensureInitialised();
  if (!isOwnedSignal(sig)) return realSigaction(sig, act, oact);
  struct sigaction previous;
  getProgramAction(sig, &previous);
  if (act != nullptr) setProgramAction(sig, act);
  if (oact != nullptr) *oact = previous;
  return 0;
}

sighandler_t installHandler(int sig, sighandler_t handler, int flags, bool maskSelf) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sa.sa_flags = flags;
  sigemptyset(&sa.sa_mask);
  if (maskSelf && sig > 0 && sig < NSIG) sigaddset(&sa.sa_mask, sig);
  struct sigaction old;
  if (installAction(sig, &sa, &old) != 0) return SIG_ERR;
  return old.sa_handler;
}

}  // namespace

extern "C" {

int sigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
  return installAction(sig, act, oact);
}

// BSD semantics, as the C library's signal has them: restarted calls, the signal blocked while
// its handler runs.
sighandler_t signal(int sig, sighandler_t handler) {
  return installHandler(sig, handler, SA_RESTART, true);
}
sighandler_t bsd_signal(int sig, sighandler_t handler) {
  return installHandler(sig, handler, SA_RESTART, true);
}
// System V semantics: one-shot, not blocked.
sighandler_t sysv_signal(int sig, sighandler_t handler) {
  return installHandler(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}
sighandler_t __sysv_signal(int sig, sighandler_t handler) {
  return installHandler(sig, handler, SA_RESETHAND | SA_NODEFER, false);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                   void* argument) {
  ensureInitialised();
  PthreadCreateFn real = g_realPthreadCreate.load();
  if (real == nullptr) {
    // Called while another thread is still setting the layer up.
    real = reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr) return EAGAIN;
  }
  StartRecord* start = static_cast<StartRecord*>(malloc(sizeof(StartRecord)));
  if (start == nullptr) return real(thread, attr, routine, argument);
  start->routine = routine;
  start->argument = argument;
  int rc = real(thread, attr, startTrampoline, start);
  if (rc != 0) free(start);
  return rc;
}

// Linux keeps 15 bytes of a name: the kernel gets what fits, the layer keeps the whole name, and
// a long name is accepted instead of refused.
int pthread_setname_np(pthread_t thread, const char* name) {
  ensureInitialised();
  thread_t tid = pthread_mach_thread_np(thread);
  if (tid != 0) mach_set_thread_name(tid, name);
  SetNameFn real = g_realSetName.load();
  if (real == nullptr) return tid != 0 ? 0 : ESRCH;
  char shortName[16];
  size_t n = strnlen(name, 15);
  memcpy(shortName, name, n);
  shortName[n] = '\0';
  return real(thread, shortName);
}

int pthread_getname_np(pthread_t thread, char* buffer, size_t size) {
  ensureInitialised();
  thread_t tid = pthread_mach_thread_np(thread);
  char name[MACH_THREAD_NAME_MAX];
  if (tid != 0 && mach_get_thread_name(tid, name, sizeof name)) {
    size_t n = strlen(name);
    if (n + 1 > size) return ERANGE;
    memcpy(buffer, name, n + 1);
    return 0;
  }
  GetNameFn real = g_realGetName.load();
  return real != nullptr ? real(thread, buffer, size) : ESRCH;
}

}  // extern "C"

#endif  // QUAVE_SANITIZE
