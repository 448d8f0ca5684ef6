// Crash-time code: async-signal-safe, no allocation, no locks.
// Threads by their ports: the calling thread, a thread's name and the queue it is running.
//
#pragma once

#include <stdbool.h>

#include "platform/mach/MachTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

thread_t frthread_self(void);
// The thread's full name, cut to fit; false when it has none.
bool frthread_getThreadName(thread_t thread, char* buffer, int bufLength);
// The label of the queue whose job the thread is running (printable ASCII only).
bool frthread_getQueueName(thread_t thread, char* buffer, int bufLength);

#ifdef __cplusplus
}
#endif
