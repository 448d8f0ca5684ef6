// Process-wide interposition of sigaction and signal, so that the fault dispatcher stays the
// installed handler of the signals it owns and program handlers go into its table. These run
// after a crash too (the monitors put the previous handlers back). The interposed thread calls
// and the look-up of libc's own functions are set-up code, in InterposeSetup.cpp.
//
// Sanitizer runtimes interpose the same functions; in those builds this file only provides the
// anchor and libc's sigaction, and the dispatcher is installed when an exception port is
// registered (Exceptions.cpp).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <errno.h>
#include <signal.h>
#include <string.h>

#include "platform/mach/Mach.h"
#include "platform/mach/MachInternal.h"

extern "C" {
// Referenced by the link options of platform_mach so that this object is always linked in.
int mach_interpose_anchor = 1;
}

namespace machlayer {

std::atomic<SigactionFn> g_realSigaction{nullptr};

int realSigaction(int sig, const struct sigaction* act, struct sigaction* oact) {
  SigactionFn fn = g_realSigaction.load();
  // Looked up at load; only a call before the layer's start-up takes the look-up here.
  if (fn == nullptr) fn = lookUpRealSigaction();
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

int installAction(int sig, const struct sigaction* act, struct sigaction* oact) {
  ensureInterposeInitialised();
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

}  // extern "C"

#endif  // QUAVE_SANITIZE
