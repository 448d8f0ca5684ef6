// Set-up half of the interposition: the look-up of libc's own functions when the layer loads,
// and the interposed thread calls: pthread_create (every new thread gets an alternate signal
// stack and a record) and the thread-name calls (full names are kept). Thread creation and naming
// never run after a crash, so this object's start records may come from malloc; the crash-time
// symbol check allows that here and nowhere else.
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

namespace machlayer {

SigactionFn lookUpRealSigaction() {
#ifdef QUAVE_SANITIZE
  SigactionFn fn = reinterpret_cast<SigactionFn>(dlsym(RTLD_DEFAULT, "sigaction"));
#else
  SigactionFn fn = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
#endif
  g_realSigaction.store(fn);
  return fn;
}

}  // namespace machlayer

using namespace machlayer;

#ifndef QUAVE_SANITIZE

namespace {

using PthreadCreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
using SetNameFn = int (*)(pthread_t, const char*);
using GetNameFn = int (*)(pthread_t, char*, size_t);

std::atomic<PthreadCreateFn> g_realPthreadCreate{nullptr};
std::atomic<SetNameFn> g_realSetName{nullptr};
std::atomic<GetNameFn> g_realGetName{nullptr};
std::atomic<int> g_initialised{0};

__attribute__((constructor(101))) void initialiseAtLoad() {
  ensureInterposeInitialised();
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

}  // namespace

namespace machlayer {

void ensureInterposeInitialised() {
  if (g_initialised.load(std::memory_order_acquire)) return;
  int expected = 0;
  if (!g_initialised.compare_exchange_strong(expected, 1)) return;
  lookUpRealSigaction();
  g_realPthreadCreate.store(reinterpret_cast<PthreadCreateFn>(dlsym(RTLD_NEXT, "pthread_create")));
  g_realSetName.store(reinterpret_cast<SetNameFn>(dlsym(RTLD_NEXT, "pthread_setname_np")));
  g_realGetName.store(reinterpret_cast<GetNameFn>(dlsym(RTLD_NEXT, "pthread_getname_np")));
  initThreads();
  initDispatcher(true);
}

}  // namespace machlayer

extern "C" {

int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*routine)(void*),
                   void* argument) {
  ensureInterposeInitialised();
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
  ensureInterposeInitialised();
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
  ensureInterposeInitialised();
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
