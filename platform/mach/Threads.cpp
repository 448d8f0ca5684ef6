// Threads of the own task: listing, suspension by a parking signal, saved registers, names and
// alternate signal stacks. Crash-safe except where noted.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/mach/Mach.h"
#include "platform/mach/MachInternal.h"

namespace machlayer {

std::atomic<int> g_glibcTidOffsetValid{0};

namespace {

// Constant-initialised (zero, in .bss): a dynamic initialiser would run after the set-up at load
// and wipe the main thread's record.
constinit ThreadRecord g_records[kMaxThreads];
std::atomic<int> g_suspendHandlerInstalled{0};

int suspendSignal() {
  return SIGRTMAX - 3;
}

void clearRecord(ThreadRecord* r) {
  r->handle.store(0);
  r->suspendState.store(kRunning);
  r->batchRemaining.store(nullptr);
  r->batchCounter.store(0);
  r->suspendCount.store(0);
  r->stopRequestedNs.store(0);
  r->inStopHandler.store(0);
  r->blockedSightings.store(0);
  r->terminateRequested.store(0);
  r->exceptionWaiting.store(0);
  r->exceptionSignal.store(0);
  r->exceptionSigcode.store(0);
  r->hasName.store(0);
  r->name[0] = '\0';
  r->altStack = nullptr;
  r->altStackMapped = 0;
}

bool threadExists(pid_t tid) {
  return syscall(SYS_tgkill, getpid(), tid, 0) == 0 || errno != ESRCH;
}

void suspendHandler(int, siginfo_t*, void* ucv) {
  int savedErrno = errno;
  pid_t me = currentTid();
  ThreadRecord* r = findRecord(me);
  if (r != nullptr) {
    r->inStopHandler.store(1);
    // A stop requested again just after a resume, while this handler has not yet returned, is
    // served here: the thread has not moved, and waiting for the signal to come round again
    // would leave it looking, from outside, like a thread that blocks the signal.
    while (r->tid.load() == me && r->suspendState.load() == kRequested) {
      saveContext(&r->suspended, static_cast<ucontext_t*>(ucv));
      int expected = kRequested;
      if (!r->suspendState.compare_exchange_strong(expected, kStopped)) break;
      std::atomic<int>* remaining = r->batchRemaining.exchange(nullptr);
      if (remaining == nullptr) {
        futexWake(&r->suspendState);
      } else if (remaining->fetch_sub(1) == 1) {
        futexWake(remaining);
      }
      while (r->tid.load() == me && r->suspendState.load() == kStopped) {
        futexWait(&r->suspendState, kStopped, -1);
      }
    }
    if (r->tid.load() == me) r->inStopHandler.store(0);
  }
  errno = savedErrno;
}

void ensureSuspendHandler() {
  if (g_suspendHandlerInstalled.load()) return;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = suspendHandler;
  sa.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
  // Nothing else runs on a parked thread; faults stay deliverable so that they are reported.
  sigfillset(&sa.sa_mask);
  sigdelset(&sa.sa_mask, SIGSEGV);
  sigdelset(&sa.sa_mask, SIGBUS);
  sigdelset(&sa.sa_mask, SIGILL);
  sigdelset(&sa.sa_mask, SIGFPE);
  realSigaction(suspendSignal(), &sa, nullptr);
  g_suspendHandlerInstalled.store(1);
}

// Self-suspension: park until another thread resumes us. The wait is a cancellation point.
kern_return_t suspendSelf(ThreadRecord* r) {
  if (r->suspendCount.fetch_add(1) > 0) return KERN_SUCCESS;
  ucontext_t uc;
  getcontext(&uc);
  saveContext(&r->suspended, &uc);
  r->suspendState.store(kStopped);
  int oldType;
  pthread_setcanceltype(PTHREAD_CANCEL_ASYNCHRONOUS, &oldType);
  while (r->suspendState.load() == kStopped) futexWait(&r->suspendState, kStopped, -1);
  pthread_setcanceltype(oldType, nullptr);
  if (r->terminateRequested.load()) pthread_exit(nullptr);
  return KERN_SUCCESS;
}

}  // namespace

pid_t currentTid() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

int64_t monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool futexWait(std::atomic<int>* word, int expected, int64_t timeoutNs) {
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeoutNs >= 0) {
    ts.tv_sec = timeoutNs / 1000000000;
    ts.tv_nsec = timeoutNs % 1000000000;
    tsp = &ts;
  }
  long rc = syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAIT_PRIVATE, expected, tsp,
                    nullptr, 0);
  return !(rc == -1 && errno == ETIMEDOUT);
}

void futexWake(std::atomic<int>* word) {
  syscall(SYS_futex, reinterpret_cast<int*>(word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr,
          0);
}

ThreadRecord* findRecord(pid_t tid) {
  if (tid <= 0) return nullptr;
  for (auto& r : g_records) {
    if (r.tid.load(std::memory_order_acquire) == tid) return &r;
  }
  return nullptr;
}

ThreadRecord* findOrCreateRecord(pid_t tid) {
  if (tid <= 0) return nullptr;
  if (ThreadRecord* r = findRecord(tid)) return r;
  for (int pass = 0; pass < 2; pass++) {
    for (auto& r : g_records) {
      pid_t current = r.tid.load();
      if (pass == 1 && current != 0 && r.suspendCount.load() == 0 &&
          r.exceptionWaiting.load() == 0 && !threadExists(current)) {
        // A thread that ended without telling us: its record can be reused.
        if (!r.tid.compare_exchange_strong(current, 0)) continue;
        clearRecord(&r);
        current = 0;
      }
      if (current != 0) continue;
      // Free records are kept clean by releaseRecord, so a claimed one starts empty.
      pid_t expected = 0;
      if (!r.tid.compare_exchange_strong(expected, tid)) continue;
      // Two creators for one thread: the lower record wins.
      for (auto& other : g_records) {
        if (&other == &r) break;
        if (other.tid.load() == tid) {
          r.tid.store(0);
          return &other;
        }
      }
      return &r;
    }
  }
  return nullptr;
}

void releaseRecord(ThreadRecord* record) {
  clearRecord(record);
  record->tid.store(0, std::memory_order_release);
}

void saveContext(SavedContext* out, const ucontext_t* uc) {
  mach_state_from_ucontext(uc, &out->threadState, &out->exceptionState, &out->floatState);
}

}  // namespace machlayer

using namespace machlayer;

extern "C" {

task_t mach_task_self(void) {
  return static_cast<task_t>(getpid());
}
thread_t mach_thread_self(void) {
  return static_cast<thread_t>(currentTid());
}
kern_return_t mach_port_deallocate(ipc_space_t, mach_port_name_t) {
  return KERN_SUCCESS;
}
int mach_suspend_signal(void) {
  return suspendSignal();
}

int mach_list_threads(thread_t* buffer, int capacity) {
  int fd = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char entries[4096];
  int total = 0;
  for (;;) {
    long n = syscall(SYS_getdents64, fd, entries, sizeof entries);
    if (n < 0) {
      int saved = errno;
      close(fd);
      errno = saved;
      return -1;
    }
    if (n == 0) break;
    for (long offset = 0; offset < n;) {
      const struct dirent64* d = reinterpret_cast<const struct dirent64*>(entries + offset);
      offset += d->d_reclen;
      const char* p = d->d_name;
      if (*p < '0' || *p > '9') continue;
      uint32_t tid = 0;
      while (*p >= '0' && *p <= '9') tid = tid * 10 + uint32_t(*p++ - '0');
      if (total < capacity) buffer[total] = tid;
      total++;
    }
  }
  close(fd);
  return total;
}

namespace {
// task_threads hands out a mapping that starts with this header, so that vm_deallocate can
// release the whole mapping from the list's address.
struct ListHeader {
  uint64_t magic;
  uint64_t mappedSize;
};
constexpr uint64_t kListMagic = 0x7468726561646c73ull;
}  // namespace

kern_return_t task_threads(task_t task, thread_act_array_t* threads,
                           mach_msg_type_number_t* count) {
  if (threads == nullptr || count == nullptr) return KERN_INVALID_ARGUMENT;
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  int capacity = 256;
  for (;;) {
    size_t size = sizeof(ListHeader) + size_t(capacity) * sizeof(thread_act_t);
    size = (size + 4095) & ~size_t(4095);
    void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return KERN_RESOURCE_SHORTAGE;
    ListHeader* header = static_cast<ListHeader*>(map);
    header->magic = kListMagic;
    header->mappedSize = size;
    thread_act_t* list = reinterpret_cast<thread_act_t*>(header + 1);
    int total = mach_list_threads(list, capacity);
    if (total < 0) {
      munmap(map, size);
      return KERN_FAILURE;
    }
    if (total <= capacity) {
      *threads = list;
      *count = static_cast<mach_msg_type_number_t>(total);
      return KERN_SUCCESS;
    }
    munmap(map, size);
    capacity = total + 64;
  }
}

kern_return_t vm_deallocate(task_t, vm_address_t address, vm_size_t size) {
  if (address == 0) return KERN_SUCCESS;
  ListHeader* header = reinterpret_cast<ListHeader*>(address) - 1;
  if ((reinterpret_cast<uintptr_t>(header) & 4095) == 0 && header->magic == kListMagic) {
    header->magic = 0;
    return munmap(header, header->mappedSize) == 0 ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
  }
  uintptr_t start = address & ~uintptr_t(4095);
  size_t length = ((address + size + 4095) & ~uintptr_t(4095)) - start;
  return munmap(reinterpret_cast<void*>(start), length) == 0 ? KERN_SUCCESS : KERN_INVALID_ADDRESS;
}

}  // extern "C"

namespace machlayer {
namespace {

// Suspension of other threads in two steps, so that many threads can be asked at once and then
// awaited together. requestSuspend answers KERN_SUCCESS when a stop was requested and must be
// awaited, or the final answer otherwise (*pending false).
kern_return_t requestSuspend(pid_t tid, ThreadRecord** record, bool* pending) {
  *pending = false;
  *record = nullptr;
  if (tid <= 0) return KERN_INVALID_ARGUMENT;
  ThreadRecord* r = findOrCreateRecord(tid);
  if (r == nullptr) return KERN_RESOURCE_SHORTAGE;
  *record = r;
  if (tid == currentTid()) return suspendSelf(r);
  if (r->suspendCount.load() > 0) {
    r->suspendCount.fetch_add(1);
    return KERN_SUCCESS;
  }
  ensureSuspendHandler();
  r->stopRequestedNs.store(monotonicNs());
  r->blockedSightings.store(0);
  r->suspendState.store(kRequested);
  if (syscall(SYS_tgkill, getpid(), tid, suspendSignal()) != 0) {
    r->suspendState.store(kRunning);
    return KERN_INVALID_ARGUMENT;
  }
  *pending = true;
  return KERN_SUCCESS;
}

// Takes back a stop request that was not answered, so that a late signal does not park the
// thread. False when the thread stopped after all.
bool withdrawRequest(ThreadRecord* r, std::atomic<int>* batch) {
  int expected = kRequested;
  if (!r->suspendState.compare_exchange_strong(expected, kRunning) && expected == kStopped) {
    return false;
  }
  if (batch != nullptr && r->batchRemaining.exchange(nullptr) == batch) batch->fetch_sub(1);
  return true;
}

// While a stop is awaited, the threads that have not answered are looked at from outside, so
// that none costs the whole budget for nothing: a thread that has exited is given up at once, one
// whose signal mask holds the stop signal (or that is stopped or traced) once its request is
// older than this and two looks in a row have found it so. A thread that unblocks in between
// takes the pending signal right then, so a mask seen blocking this long after the request has
// held the whole time (short blocks, as around thread creation, last microseconds).
constexpr int64_t kBlockedGraceNs = 300 * 1000;
constexpr int kBlockedSightings = 2;
// The first look comes when the grace has passed (the last thread to stop wakes the waiter
// before that, so threads that answer are not kept waiting), the next ones a quarter of a
// millisecond apart, a confirmation of a thread seen blocking sooner. Few looks matter on a
// loaded machine, where every wake-up of the waiter may itself wait for the processor.
constexpr int64_t kFirstSliceNs = kBlockedGraceNs;
constexpr int64_t kConfirmSliceNs = 50 * 1000;
constexpr int64_t kLongestSliceNs = 250 * 1000;
constexpr kern_return_t kAwaiting = -1;

// Awaits the stops requested for records[i] (those with results[i] == kAwaiting) until each has
// answered or is known never to, or the deadline passes. tids[i] is the thread each record stood
// for when asked: a record that has been released since belongs to a thread that is gone.
void awaitStops(const thread_act_t* tids, ThreadRecord** records, kern_return_t* results, int count,
                std::atomic<int>* batch, int64_t deadline) {
  int64_t slice = kFirstSliceNs;
  for (;;) {
    int undecided = 0;
    bool confirming = false;  // a thread was seen blocking once: look again soon
    int64_t now = monotonicNs();
    for (int i = 0; i < count; i++) {
      if (results[i] != kAwaiting) continue;
      ThreadRecord* r = records[i];
      pid_t tid = static_cast<pid_t>(tids[i]);
      if (r->tid.load() != tid) {
        results[i] = KERN_INVALID_ARGUMENT;  // ended and its record released
        continue;
      }
      if (r->suspendState.load() == kStopped) {
        results[i] = KERN_SUCCESS;
        continue;
      }
      bool old = now - r->stopRequestedNs.load() >= kBlockedGraceNs;
      ThreadCondition condition = threadCondition(tid, old);
      if (condition == kConditionBlocking) {
        // Still in the stop handler of its last suspension, it only needs the processor.
        if (r->inStopHandler.load() || r->blockedSightings.fetch_add(1) + 1 < kBlockedSightings) {
          if (r->inStopHandler.load()) r->blockedSightings.store(0);
          condition = kConditionUnknown;
          confirming = true;
        }
      } else if (condition == kConditionUnknown) {
        r->blockedSightings.store(0);
      }
      if (condition != kConditionUnknown && withdrawRequest(r, batch)) {
        results[i] = condition == kConditionGone ? KERN_INVALID_ARGUMENT : KERN_OPERATION_TIMED_OUT;
        continue;
      }
      if (r->suspendState.load() == kStopped) {
        results[i] = KERN_SUCCESS;
        continue;
      }
      undecided++;
    }
    if (undecided == 0) break;
    int64_t wait = deadline - monotonicNs();
    if (wait <= 0) break;
    int64_t longest = confirming ? kConfirmSliceNs : slice;
    if (wait > longest) wait = longest;
    slice = kLongestSliceNs;
    if (batch != nullptr) {
      int left = batch->load();
      if (left > 0) futexWait(batch, left, wait);
    } else {
      futexWait(&records[0]->suspendState, kRequested, wait);
    }
  }
  for (int i = 0; i < count; i++) {
    if (records[i] == nullptr) continue;
    if (results[i] == kAwaiting) {
      // Out of time: a thread that stops in this very moment still counts.
      results[i] = withdrawRequest(records[i], batch) ? KERN_OPERATION_TIMED_OUT : KERN_SUCCESS;
    }
    if (results[i] == KERN_SUCCESS) records[i]->suspendCount.store(1);
    records[i]->batchRemaining.store(nullptr);
  }
}

int64_t suspendDeadline() {
  return monotonicNs() + int64_t(MACH_SUSPEND_ACK_TIMEOUT_MS) * 1000000;
}

}  // namespace

namespace {

// Whether the signal set on the line that starts with key in a /proc status text (16
// hexadecimal digits, bit n-1 for signal n) holds sig.
bool maskHas(const char* text, const char* key, int sig) {
  const char* line = strstr(text, key);
  if (line == nullptr) return false;
  const char* digits = line + strlen(key);
  int length = 0;
  while (length < 16 && ((digits[length] >= '0' && digits[length] <= '9') ||
                         (digits[length] >= 'a' && digits[length] <= 'f'))) {
    length++;
  }
  int bit = sig - 1;
  int index = length - 1 - bit / 4;  // the digit that holds the bit, counted from the left
  if (index < 0) return false;
  char d = digits[index];
  int value = d <= '9' ? d - '0' : d - 'a' + 10;
  return ((value >> (bit % 4)) & 1) != 0;
}

}  // namespace

ThreadCondition threadCondition(pid_t tid, bool checkMask) {
  if (syscall(SYS_tgkill, getpid(), tid, 0) != 0 && errno == ESRCH) return kConditionGone;
  if (!checkMask) return kConditionUnknown;
  char path[48] = "/proc/self/task/";
  size_t p = strlen(path);
  char digits[16];
  int nd = 0;
  for (uint32_t v = uint32_t(tid); v != 0 || nd == 0; v /= 10) digits[nd++] = char('0' + v % 10);
  while (nd > 0) path[p++] = digits[--nd];
  memcpy(path + p, "/status", 8);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? kConditionGone : kConditionUnknown;
  char text[2048];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return kConditionUnknown;
  text[got] = '\0';
  // "State:\tS (sleeping)": a zombie or dead thread never answers, nor does a stopped or traced
  // one until it is continued.
  const char* state = strstr(text, "\nState:\t");
  if (state != nullptr) {
    char c = state[8];
    if (c == 'Z' || c == 'X' || c == 'x') return kConditionGone;
    if (c == 'T' || c == 't') return kConditionBlocking;
  }
  // A thread that blocks the signal has it pending (in the thread's own set: it was sent with
  // tgkill). Blocked but not pending is a thread inside the stop handler, which has taken it.
  int sig = suspendSignal();
  if (!maskHas(text, "\nSigBlk:\t", sig) || !maskHas(text, "\nSigPnd:\t", sig)) {
    return kConditionUnknown;
  }
  if (state == nullptr || state[8] != 'R') return kConditionBlocking;
  // Runnable: "run-time wait-time times-run" in schedstat tells whether it has ever run.
  memcpy(path + p, "/schedstat", 11);
  fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kConditionBlocking;
  got = read(fd, text, 63);
  close(fd);
  if (got <= 0) return kConditionBlocking;
  text[got] = '\0';
  const char* timesRun = text;
  for (int field = 0; field < 2 && timesRun != nullptr; field++) {
    timesRun = strchr(timesRun, ' ');
    if (timesRun != nullptr) timesRun++;
  }
  return timesRun != nullptr && timesRun[0] == '0' && timesRun[1] == '\n' ? kConditionUnknown
                                                                          : kConditionBlocking;
}

}  // namespace machlayer

using namespace machlayer;

extern "C" {

kern_return_t thread_suspend(thread_act_t thread) {
  ThreadRecord* r = nullptr;
  bool pending = false;
  kern_return_t kr = requestSuspend(static_cast<pid_t>(thread), &r, &pending);
  if (!pending) return kr;
  kern_return_t result = kAwaiting;
  awaitStops(&thread, &r, &result, 1, nullptr, suspendDeadline());
  return result;
}

void mach_suspend_threads(const thread_act_t* threads, int count, kern_return_t* results,
                          void** scratch) {
  ThreadRecord** records = reinterpret_cast<ThreadRecord**>(scratch);
  ThreadRecord* self = findOrCreateRecord(currentTid());
  std::atomic<int>* remaining = self != nullptr ? &self->batchCounter : nullptr;
  // Starts at one for the requests still being sent, so that it cannot reach zero before all
  // are out.
  if (remaining != nullptr) remaining->store(1);
  for (int i = 0; i < count; i++) {
    bool pending = false;
    records[i] = nullptr;
    pid_t tid = static_cast<pid_t>(threads[i]);
    ThreadRecord* r = nullptr;
    if (remaining != nullptr && tid > 0 && tid != currentTid()) {
      r = findOrCreateRecord(tid);
      if (r != nullptr && r->suspendCount.load() == 0) {
        remaining->fetch_add(1);
        r->batchRemaining.store(remaining);
      } else {
        r = nullptr;
      }
    }
    results[i] = requestSuspend(tid, &records[i], &pending);
    if (pending) {
      results[i] = kAwaiting;
    } else {
      // Nothing to await: take the thread back off the count.
      if (r != nullptr && r->batchRemaining.exchange(nullptr) == remaining) remaining->fetch_sub(1);
      records[i] = nullptr;
    }
  }
  // One budget for all: the threads answer in parallel, and the last one wakes us.
  int64_t deadline = suspendDeadline();
  if (remaining != nullptr) remaining->fetch_sub(1);
  awaitStops(threads, records, results, count, remaining, deadline);
}

namespace {

// Parses one number of /proc's syscall file: decimal (maybe negative) or "0x" hexadecimal.
// Advances *p past it and the blanks after it; false when there is none.
bool parseNumber(const char** p, uint64_t* value, bool* negative) {
  const char* q = *p;
  *negative = *q == '-';
  if (*negative) q++;
  uint64_t v = 0;
  const char* start = q;
  if (q[0] == '0' && q[1] == 'x') {
    q += 2;
    start = q;
    for (;; q++) {
      char c = *q;
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) break;
      v = v * 16 + uint64_t(d);
    }
  } else {
    while (*q >= '0' && *q <= '9') v = v * 10 + uint64_t(*q++ - '0');
  }
  if (q == start) return false;
  while (*q == ' ' || *q == '\n') q++;
  *p = q;
  *value = v;
  return true;
}

}  // namespace

bool mach_thread_blocked_state(thread_t thread, uint64_t* stackPointer,
                               uint64_t* instructionAddress, long* syscallNumber) {
  if (thread == 0) return false;
  char path[48] = "/proc/self/task/";
  size_t p = strlen(path);
  char digits[16];
  int nd = 0;
  for (uint32_t v = thread; v != 0 || nd == 0; v /= 10) digits[nd++] = char('0' + v % 10);
  while (nd > 0) path[p++] = digits[--nd];
  memcpy(path + p, "/syscall", 9);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[256];
  ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  // "nr arg0 .. arg5 sp pc" in a system call, "-1 sp pc" blocked outside one, "running" else.
  uint64_t numbers[9];
  int n = 0;
  const char* cursor = text;
  bool negative = false;
  bool firstNegative = false;
  while (n < 9 && parseNumber(&cursor, &numbers[n], &negative)) {
    if (n == 0) firstNegative = negative;
    n++;
  }
  if (*cursor != '\0' || (n != 3 && n != 9)) return false;
  long nr = firstNegative ? -long(numbers[0]) : long(numbers[0]);
  if ((nr < 0) != (n == 3)) return false;
  if (numbers[n - 1] == 0 || numbers[n - 2] == 0) return false;
  if (stackPointer != nullptr) *stackPointer = numbers[n - 2];
  if (instructionAddress != nullptr) *instructionAddress = numbers[n - 1];
  if (syscallNumber != nullptr) *syscallNumber = nr;
  return true;
}

int mach_thread_exception_signal(thread_t thread, int* sigcode) {
  ThreadRecord* r = findRecord(static_cast<pid_t>(thread));
  if (r == nullptr || !r->exceptionWaiting.load()) return 0;
  if (sigcode != nullptr) *sigcode = r->exceptionSigcode.load();
  return r->exceptionSignal.load();
}

kern_return_t thread_resume(thread_act_t thread) {
  ThreadRecord* r = findRecord(static_cast<pid_t>(thread));
  if (r == nullptr) return KERN_FAILURE;
  int count = r->suspendCount.load();
  for (;;) {
    if (count <= 0) return KERN_FAILURE;
    if (r->suspendCount.compare_exchange_weak(count, count - 1)) break;
  }
  if (count == 1) {
    r->suspendState.store(kRunning);
    futexWake(&r->suspendState);
  }
  return KERN_SUCCESS;
}

kern_return_t thread_get_state(thread_act_t thread, thread_state_flavor_t flavor,
                               thread_state_t state, mach_msg_type_number_t* count) {
  if (state == nullptr || count == nullptr) return KERN_INVALID_ARGUMENT;
  pid_t tid = static_cast<pid_t>(thread);
  ThreadRecord* r = findRecord(tid);
  if (r == nullptr || tid == currentTid()) return KERN_FAILURE;
  const SavedContext* c = nullptr;
  if (r->exceptionWaiting.load()) {
    c = &r->exception;
  } else if (r->suspendState.load() == kStopped) {
    c = &r->suspended;
  }
  if (c == nullptr) return KERN_FAILURE;
  const void* source;
  mach_msg_type_number_t words;
  switch (flavor) {
    case x86_THREAD_STATE64:
      source = &c->threadState;
      words = x86_THREAD_STATE64_COUNT;
      break;
    case x86_EXCEPTION_STATE64:
      source = &c->exceptionState;
      words = x86_EXCEPTION_STATE64_COUNT;
      break;
    case x86_FLOAT_STATE64:
      source = &c->floatState;
      words = x86_FLOAT_STATE64_COUNT;
      break;
    default:
      return KERN_INVALID_ARGUMENT;
  }
  if (*count < words) return KERN_INVALID_ARGUMENT;
  memcpy(state, source, words * 4u);
  *count = words;
  return KERN_SUCCESS;
}

kern_return_t thread_terminate(thread_act_t thread) {
  pid_t tid = static_cast<pid_t>(thread);
  if (tid <= 0) return KERN_INVALID_ARGUMENT;
  if (tid == currentTid()) pthread_exit(nullptr);
  ThreadRecord* r = findRecord(tid);
  if (r == nullptr) return threadExists(tid) ? KERN_FAILURE : KERN_INVALID_ARGUMENT;
  r->terminateRequested.store(1);
  if (r->suspendCount.load() > 0) {
    r->suspendCount.store(0);
    r->suspendState.store(kRunning);
    futexWake(&r->suspendState);
  }
  wakeAllReceivers();
  return KERN_SUCCESS;
}

thread_t pthread_mach_thread_np(pthread_t thread) {
  if (pthread_equal(thread, pthread_self())) return static_cast<thread_t>(currentTid());
  if (g_glibcTidOffsetValid.load()) {
    pid_t tid;
    memcpy(&tid, reinterpret_cast<const char*>(thread) + kGlibcTidOffset, sizeof tid);
    if (tid > 0) return static_cast<thread_t>(tid);
  }
  unsigned long handle = static_cast<unsigned long>(thread);
  // A thread started through the layer records itself as soon as it runs.
  for (int attempt = 0; attempt < 1000; attempt++) {
    for (auto& r : g_records) {
      pid_t tid = r.tid.load();
      if (tid != 0 && r.handle.load() == handle) return static_cast<thread_t>(tid);
    }
    usleep(1000);
  }
  return 0;
}

pthread_t pthread_from_mach_thread_np(thread_t thread) {
  pid_t tid = static_cast<pid_t>(thread);
  if (tid == currentTid()) return pthread_self();
  ThreadRecord* r = findRecord(tid);
  return r != nullptr ? static_cast<pthread_t>(r->handle.load()) : 0;
}

void mach_set_thread_name(thread_t thread, const char* name) {
  ThreadRecord* r = findOrCreateRecord(static_cast<pid_t>(thread));
  if (r == nullptr) return;
  if (name == nullptr) {
    r->hasName.store(0);
    return;
  }
  r->hasName.store(0);
  size_t n = strnlen(name, sizeof r->name - 1);
  memcpy(r->name, name, n);
  r->name[n] = '\0';
  r->hasName.store(1);
}

void mach_set_current_thread_name(const char* name) {
  if (name == nullptr) return;
  mach_set_thread_name(thread_t(currentTid()), name);
  char kernelName[16];
  size_t n = strnlen(name, sizeof kernelName - 1);
  memcpy(kernelName, name, n);
  kernelName[n] = '\0';
  syscall(SYS_prctl, PR_SET_NAME, kernelName, 0, 0, 0);
}

void mach_state_from_ucontext(const void* userContext, x86_thread_state64_t* threadState,
                              x86_exception_state64_t* exceptionState,
                              x86_float_state64_t* floatState) {
  const ucontext_t* uc = static_cast<const ucontext_t*>(userContext);
  const greg_t* g = uc->uc_mcontext.gregs;
  if (threadState != nullptr) {
    x86_thread_state64_t& s = *threadState;
    s.__rax = g[REG_RAX];
    s.__rbx = g[REG_RBX];
    s.__rcx = g[REG_RCX];
    s.__rdx = g[REG_RDX];
    s.__rdi = g[REG_RDI];
    s.__rsi = g[REG_RSI];
    s.__rbp = g[REG_RBP];
    s.__rsp = g[REG_RSP];
    s.__r8 = g[REG_R8];
    s.__r9 = g[REG_R9];
    s.__r10 = g[REG_R10];
    s.__r11 = g[REG_R11];
    s.__r12 = g[REG_R12];
    s.__r13 = g[REG_R13];
    s.__r14 = g[REG_R14];
    s.__r15 = g[REG_R15];
    s.__rip = g[REG_RIP];
    s.__rflags = g[REG_EFL];
    // The kernel packs the segment selectors into one word: cs, gs, fs, padding.
    uint64_t segments = static_cast<uint64_t>(g[REG_CSGSFS]);
    s.__cs = segments & 0xffff;
    s.__gs = (segments >> 16) & 0xffff;
    s.__fs = (segments >> 32) & 0xffff;
  }
  if (exceptionState != nullptr) {
    exceptionState->__trapno = static_cast<uint16_t>(g[REG_TRAPNO]);
    exceptionState->__cpu = 0;
    exceptionState->__err = static_cast<uint32_t>(g[REG_ERR]);
    exceptionState->__faultvaddr = static_cast<uint64_t>(g[REG_CR2]);
  }
  if (floatState != nullptr) {
    if (uc->uc_mcontext.fpregs != nullptr) {
      memcpy(floatState->__fxsave, uc->uc_mcontext.fpregs, sizeof floatState->__fxsave);
    } else {
      memset(floatState->__fxsave, 0, sizeof floatState->__fxsave);
    }
  }
}

bool mach_get_thread_name(thread_t thread, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return false;
  ThreadRecord* r = findRecord(static_cast<pid_t>(thread));
  if (r != nullptr && r->hasName.load()) {
    size_t n = strnlen(r->name, sizeof r->name);
    if (n >= size) n = size - 1;
    memcpy(buffer, r->name, n);
    buffer[n] = '\0';
    return n > 0;
  }
  char path[64] = "/proc/self/task/";
  char digits[16];
  int nd = 0;
  for (uint32_t v = thread; v != 0 || nd == 0; v /= 10) digits[nd++] = char('0' + v % 10);
  size_t p = strlen(path);
  while (nd > 0) path[p++] = digits[--nd];
  memcpy(path + p, "/comm", 6);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char comm[64];
  ssize_t got = read(fd, comm, sizeof comm - 1);
  close(fd);
  if (got <= 0) return false;
  while (got > 0 && comm[got - 1] == '\n') got--;
  if (got == 0) return false;
  size_t n = size_t(got) < size - 1 ? size_t(got) : size - 1;
  memcpy(buffer, comm, n);
  buffer[n] = '\0';
  return true;
}

}  // extern "C"
