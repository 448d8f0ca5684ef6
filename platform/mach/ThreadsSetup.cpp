// Set-up of the thread table: the main thread's record at load, a started thread's record, its
// alternate signal stack and the release of both when it ends. None of this runs after a crash,
// so it sits apart from the suspension and register code of Threads.cpp: the crash-time symbol
// check lets only this object make the thread-key and stack-size calls it needs.
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "platform/mach/Mach.h"
#include "platform/mach/MachInternal.h"

extern "C" {
// Referenced by the link options of platform_mach: nothing else need reference this object in a
// build where pthread_create is not interposed, and its start-up constructor must still run.
int mach_threads_setup_anchor = 1;
}

namespace machlayer {
namespace {

pthread_key_t g_exitKey;
std::atomic<int> g_threadsInitialised{0};

void threadExit(void* value) {
  ThreadRecord* r = static_cast<ThreadRecord*>(value);
  if (r == nullptr || r->tid.load() != currentTid()) return;
  if (r->altStack != nullptr) {
    stack_t ss;
    memset(&ss, 0, sizeof ss);
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(r->altStack, r->altStackMapped);
  }
  releaseRecord(r);
}

}  // namespace

void adoptCurrentThread() {
  pid_t tid = currentTid();
  ThreadRecord* r = findOrCreateRecord(tid);
  if (r == nullptr) return;
  r->handle.store(static_cast<unsigned long>(pthread_self()));
  mach_ensure_alternate_stack();
  pthread_setspecific(g_exitKey, r);
}

void initThreads() {
  int expected = 0;
  if (!g_threadsInitialised.compare_exchange_strong(expected, 1)) return;
  pthread_key_create(&g_exitKey, threadExit);
  pid_t tid = currentTid();
  const char* self = reinterpret_cast<const char*>(pthread_self());
  pid_t fromDescriptor;
  memcpy(&fromDescriptor, self + kGlibcTidOffset, sizeof fromDescriptor);
  g_glibcTidOffsetValid.store(fromDescriptor == tid ? 1 : 0);
  if (ThreadRecord* r = findOrCreateRecord(tid)) {
    r->handle.store(static_cast<unsigned long>(pthread_self()));
  }
  mach_ensure_alternate_stack();
}

namespace {
// Set-up for builds and programs in which no interposed call runs first.
__attribute__((constructor(102))) void initThreadsAtLoad() {
  initThreads();
}
}  // namespace

}  // namespace machlayer

using namespace machlayer;

extern "C" {

bool mach_ensure_alternate_stack(void) {
  stack_t current;
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) &&
      current.ss_size >= size_t(MINSIGSTKSZ)) {
    return true;
  }
  const size_t guard = 4096;
  size_t mapped = MACH_ALTSTACK_SIZE + guard;
  void* base = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (base == MAP_FAILED) return false;
  // A guard page below the stack turns an overflow of the handler into a fault, not corruption.
  mprotect(base, guard, PROT_NONE);
  stack_t ss;
  memset(&ss, 0, sizeof ss);
  ss.ss_sp = static_cast<char*>(base) + guard;
  ss.ss_size = MACH_ALTSTACK_SIZE;
  if (sigaltstack(&ss, nullptr) != 0) {
    munmap(base, mapped);
    return false;
  }
  if (ThreadRecord* r = findOrCreateRecord(currentTid())) {
    r->altStack = base;
    r->altStackMapped = mapped;
  }
  return true;
}

}  // extern "C"
