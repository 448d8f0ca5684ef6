// Readers of the thread-name cache: lookups take no lock, allocate nothing and call nothing but
// usleep (and open, read and close for a thread's name as it is now). A reader freezes before it
// loads the snapshot; the cache thread frees a replaced snapshot only when no freeze is visible
// after the exchange.
#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRThread.h"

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

// Linux keeps this many bytes of a thread's name.
constexpr int kKernelNameLength = 15;

// The kernel's name of the thread, without its line feed, into buffer; its length, or 0.
int readKernelName(thread_t thread, char* buffer, int bufferLength) {
  char path[48] = "/proc/self/task/";
  int p = 16;
  char digits[12];
  int count = 0;
  for (uint32_t value = uint32_t(thread); value != 0 || count == 0; value /= 10) {
    digits[count++] = char('0' + value % 10);
  }
  while (count > 0) path[p++] = digits[--count];
  memcpy(path + p, "/comm", 6);
  int fd;
  do {
    fd = open(path, O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return 0;
  ssize_t length;
  do {
    length = read(fd, buffer, size_t(bufferLength - 1));
  } while (length < 0 && errno == EINTR);
  close(fd);
  if (length <= 0) return 0;
  while (length > 0 && (buffer[length - 1] == '\n' || buffer[length - 1] == '\0')) length--;
  buffer[length] = '\0';
  return int(length);
}

// Whether name is a longer form of the kernel's cut name: more bytes, the same first ones.
bool extendsKernelName(const char* name, const char* kernelName, int kernelLength) {
  return name != nullptr && kernelLength == kKernelNameLength &&
         strnlen(name, kKernelNameLength + 1) > size_t(kKernelNameLength) &&
         memcmp(name, kernelName, kKernelNameLength) == 0;
}

const char* copyName(const char* name, char* buffer, int bufferLength) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  size_t length = strnlen(name, size_t(bufferLength - 1));
  memcpy(buffer, name, length);
  buffer[length] = '\0';
  return buffer;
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

const char* frccd_readThreadName(thread_t thread, char* buffer, int bufferLength) {
  if (buffer == nullptr || bufferLength <= 0) return nullptr;
  const char* cached = frccd_getThreadName(thread);
  char kernelName[64];
  int kernelLength = readKernelName(thread, kernelName, sizeof(kernelName));
  if (kernelLength == 0) return copyName(cached, buffer, bufferLength);
  if (kernelLength < kKernelNameLength) return copyName(kernelName, buffer, bufferLength);
  // 15 bytes: possibly the start of a longer name. The cache's copy serves when it still matches
  // (an unnamed thread's 15 bytes of the program name, in the usual case, with no further read);
  // otherwise the platform layer's, which knows names given since the cache's last refresh.
  if (extendsKernelName(cached, kernelName, kernelLength)) {
    return copyName(cached, buffer, bufferLength);
  }
  if (cached == nullptr || strcmp(cached, kernelName) != 0) {
    char fullName[FRCCD_THREAD_NAME_LENGTH];
    if (frthread_getThreadName(thread, fullName, sizeof(fullName)) &&
        extendsKernelName(fullName, kernelName, kernelLength)) {
      return copyName(fullName, buffer, bufferLength);
    }
  }
  return copyName(kernelName, buffer, bufferLength);
}

}  // extern "C"
