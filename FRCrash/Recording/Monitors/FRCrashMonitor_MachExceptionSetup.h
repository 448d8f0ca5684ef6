// Set-up of the exception-port monitor: starting and cancelling its two handler threads. Not
// crash-time code (it creates threads); it runs when the monitor is enabled, and the cancel only
// outside a crash. Its unit is kept apart from the monitor's so that the crash-time rules check
// every other call of the monitor without exemptions.
#pragma once

#include <pthread.h>

#ifdef __cplusplus
extern "C" {
#endif

// Starts a detached thread that names itself `name` and runs frcm_machexception_handleExceptions
// with `name`. Returns 0, or the pthread_create error.
int frcm_machexception_startHandlerThread(pthread_t* thread, const char* name);

// Cancels a handler thread: the fall-back for ending one that the kernel-interface layer cannot
// end, outside a crash.
void frcm_machexception_cancelHandlerThread(pthread_t thread);

#ifdef __cplusplus
}
#endif
