// Starting and cancelling the exception-port monitor's handler threads. See
// FRCrashMonitor_MachExceptionSetup.h.
#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachExceptionSetup.h"

#include "FRCrash/Recording/Monitors/FRCrashMonitor_MachException.h"
#include "platform/mach/Mach.h"

namespace {

// Sets the thread's name from inside the new thread, then runs the handler body with the same
// pointer.
void* runHandlerThread(void* userData) {
  mach_set_current_thread_name(static_cast<const char*>(userData));
  return frcm_machexception_handleExceptions(userData);
}

}  // namespace

extern "C" int frcm_machexception_startHandlerThread(pthread_t* thread, const char* name) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // Detached, as nothing joins these threads.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The pointer must reach the handler unchanged: it tells the secondary thread from the primary
  // by comparing addresses, not text.
  int error = pthread_create(thread, &attr, &runHandlerThread, const_cast<char*>(name));
  pthread_attr_destroy(&attr);
  return error;
}

extern "C" void frcm_machexception_cancelHandlerThread(pthread_t thread) {
  pthread_cancel(thread);
}
