// Crash-time code: async-signal-safe, no allocation, no locks.
// Which queue a thread is running, readable from a crashed process: a fixed table, written by the
// queues' worker threads, read without locks or allocation.
#pragma once

#include <sys/types.h>

namespace fnd {

// Copies the label of the queue whose job the thread (a Linux thread id) is running into buffer
// (NUL-terminated, cut to fit) and returns true; false when the thread runs no queue job.
// Async-signal-safe.
bool queueLabelForThread(pid_t tid, char* buffer, int bufferLength);

// Used by the queues themselves: the calling thread now runs a job of the queue with this label
// (nullptr: no queue).
void setCurrentThreadQueueLabel(const char* label);

}  // namespace fnd
