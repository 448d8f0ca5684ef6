// Readers of the thread-name cache: lookups take no lock, allocate nothing and call nothing but
// usleep. A reader freezes before it loads the snapshot; the cache thread frees a replaced
// snapshot only when no freeze is visible after the exchange.
#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"

#include <unistd.h>

#include "FRCrash/Recording/FRCrashCachedData.h"

namespace {

FRCCDSnapshot* g_current = nullptr;
int g_freezeCounter = 0;

const FRCCDSnapshot* current() {
  return __atomic_load_n(&g_current, __ATOMIC_SEQ_CST);
}

int indexOfThread(const FRCCDSnapshot* snapshot, thread_t thread) {
  if (snapshot == nullptr) {
    return -1;
  }
  for (int i = 0; i < snapshot->count; i++) {
    if (snapshot->machThreads[i] == thread) {
      return i;
    }
  }
  return -1;
}

}  // namespace

extern "C" {

FRCCDSnapshot* frccd_exchangeSnapshot(FRCCDSnapshot* snapshot) {
  return __atomic_exchange_n(&g_current, snapshot, __ATOMIC_SEQ_CST);
}

int frccd_freezeCount(void) {
  return __atomic_load_n(&g_freezeCounter, __ATOMIC_SEQ_CST);
}

void frccd_freeze(void) {
  if (__atomic_fetch_add(&g_freezeCounter, 1, __ATOMIC_SEQ_CST) <= 0) {
    usleep(1);
  }
}

void frccd_unfreeze(void) {
  if (__atomic_sub_fetch(&g_freezeCounter, 1, __ATOMIC_SEQ_CST) < 0) {
    __atomic_add_fetch(&g_freezeCounter, 1, __ATOMIC_SEQ_CST);
  }
}

const thread_t* frccd_getAllThreads(int* threadCount) {
  const FRCCDSnapshot* snapshot = current();
  if (snapshot == nullptr) {
    *threadCount = 0;
    return nullptr;
  }
  *threadCount = snapshot->count;
  return snapshot->machThreads;
}

const char* frccd_getThreadName(thread_t thread) {
  const FRCCDSnapshot* snapshot = current();
  int index = indexOfThread(snapshot, thread);
  return index >= 0 ? snapshot->threadNames[index] : nullptr;
}

const char* frccd_getQueueName(thread_t thread) {
  const FRCCDSnapshot* snapshot = current();
  int index = indexOfThread(snapshot, thread);
  return index >= 0 ? snapshot->queueNames[index] : nullptr;
}

}  // extern "C"
