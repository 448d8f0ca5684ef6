// The cache thread. Its readers, which may run in a crash handler, are in
// FRCrashCachedDataSnapshot.cpp.
//
// A refresh builds a complete snapshot and publishes it with one atomic pointer store, so a reader
// never sees a count that does not match its arrays. A replaced snapshot is freed only when no
// reader holds the cache frozen; otherwise it is retired and freed by a later refresh.
#include "FRCrash/Recording/FRCrashCachedData.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/mach/Mach.h"

namespace {

using Snapshot = FRCCDSnapshot;

Snapshot* g_retired = nullptr;  // touched by the cache thread only
int g_pollingIntervalInSeconds = 60;
int g_fastPollCounter = 4;
bool g_started = false;

void freeSnapshot(Snapshot* snapshot) {
  if (snapshot == nullptr) {
    return;
  }
  for (int i = 0; i < snapshot->count; i++) {
    free(snapshot->threadNames[i]);
    free(snapshot->queueNames[i]);
  }
  free(snapshot->machThreads);
  free(snapshot->pthreads);
  free(snapshot->threadNames);
  free(snapshot->queueNames);
  free(snapshot);
}

Snapshot* takeSnapshot() {
  thread_act_array_t threads = nullptr;
  mach_msg_type_number_t count = 0;
  if (task_threads(mach_task_self(), &threads, &count) != KERN_SUCCESS) {
    return nullptr;
  }
  Snapshot* snapshot = static_cast<Snapshot*>(calloc(1, sizeof(Snapshot)));
  if (snapshot != nullptr) {
    size_t n = count > 0 ? count : 1;
    snapshot->machThreads = static_cast<thread_t*>(calloc(n, sizeof(thread_t)));
    snapshot->pthreads = static_cast<pthread_t*>(calloc(n, sizeof(pthread_t)));
    snapshot->threadNames = static_cast<char**>(calloc(n, sizeof(char*)));
    snapshot->queueNames = static_cast<char**>(calloc(n, sizeof(char*)));
    if (snapshot->machThreads == nullptr || snapshot->pthreads == nullptr ||
        snapshot->threadNames == nullptr || snapshot->queueNames == nullptr) {
      freeSnapshot(snapshot);
      snapshot = nullptr;
    }
  }
  if (snapshot != nullptr) {
    snapshot->count = (int)count;
    char buffer[1000];
    for (mach_msg_type_number_t i = 0; i < count; i++) {
      thread_t thread = threads[i];
      snapshot->machThreads[i] = thread;
      pthread_t pthread = pthread_from_mach_thread_np(thread);
      snapshot->pthreads[i] = pthread;
      if (pthread != 0 && frthread_getThreadName(thread, buffer, sizeof(buffer)) &&
          buffer[0] != '\0') {
        snapshot->threadNames[i] = strdup(buffer);
      }
      if (frthread_getQueueName(thread, buffer, sizeof(buffer)) && buffer[0] != '\0') {
        snapshot->queueNames[i] = strdup(buffer);
      }
    }
  }
  for (mach_msg_type_number_t i = 0; i < count; i++) {
    mach_port_deallocate(mach_task_self(), threads[i]);
  }
  vm_deallocate(mach_task_self(), (vm_address_t)threads, sizeof(thread_t) * count);
  return snapshot;
}

void refresh() {
  Snapshot* fresh = takeSnapshot();
  if (fresh == nullptr) {
    return;
  }
  Snapshot* old = frccd_exchangeSnapshot(fresh);
  // A reader freezes before it loads the snapshot: if no freeze is visible after the exchange,
  // every later reader sees the fresh snapshot and nobody can still hold the old one.
  if (frccd_freezeCount() > 0) {
    if (old != nullptr) {
      freeSnapshot(g_retired);  // older still: replaced before the current freeze began
      g_retired = old;
    }
    return;
  }
  freeSnapshot(g_retired);
  g_retired = nullptr;
  freeSnapshot(old);
}

void* monitorCachedData(void* userData) {
  mach_set_current_thread_name(static_cast<const char*>(userData));
  usleep(1);
  for (;;) {
    if (frccd_freezeCount() <= 0) {
      refresh();
    }
    if (g_fastPollCounter > 0) {
      g_fastPollCounter--;
      sleep(1);
    } else {
      sleep((unsigned)g_pollingIntervalInSeconds);
    }
  }
  return nullptr;
}

}  // namespace

extern "C" {

void frccd_init(int pollingIntervalInSeconds) {
  if (__atomic_exchange_n(&g_started, true, __ATOMIC_SEQ_CST)) {
    return;
  }
  g_pollingIntervalInSeconds = pollingIntervalInSeconds > 0 ? pollingIntervalInSeconds : 1;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  static char threadName[] = "FRCrash Cached Data Monitor";
  int error = pthread_create(&thread, &attr, &monitorCachedData, threadName);
  if (error != 0) {
    FRLOG_ERROR("pthread_create_suspended_np: %s", strerror(error));
  }
  pthread_attr_destroy(&attr);
}

}  // extern "C"
