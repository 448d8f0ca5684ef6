// Threads of the own task: listing, suspension with registers read while stopped, names,
// alternate stacks and the interposed sigaction.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "platform/mach/Mach.h"
#include "tests/support/TestWait.h"

namespace {

// Sanitizer builds leave sigaction, pthread_create and the name calls to the sanitizer runtime.
#define REQUIRE_INTERPOSITION() \
  if (!mach_interposition_active()) GTEST_SKIP() << "interposition is off in this build"

// Shared by all spinners. SpinningThreads clears it on construction so a flag left set by an
// earlier test does not stop the new threads at once.
std::atomic<bool> g_stop{false};

// tid is written by the thread itself; a rising counter shows that the thread is running.
struct Spinner {
  std::atomic<uint64_t> counter{0};
  std::atomic<thread_t> tid{0};
};

}  // namespace

// Exported (not static) so that the stopped thread's instruction address can be named.
extern "C" __attribute__((noinline)) void machtest_spin(Spinner* s) {
  // The tid is published before the loop, and the loop is where the suspended thread's instruction
  // pointer is expected to be. Relaxed ordering is enough because tests only compare snapshots of
  // the counter.
  s->tid = mach_thread_self();
  while (!g_stop.load(std::memory_order_relaxed))
    s->counter.fetch_add(1, std::memory_order_relaxed);
}

namespace {

// The constructor returns only once every spinner has a tid and has counted at least once. The
// destructor sets g_stop and joins, so every thread must be resumed by then or the join never
// ends.
struct SpinningThreads {
  explicit SpinningThreads(int n) : spinners(n) {
    g_stop = false;
    // Each thread keeps a reference into spinners, which stays valid because the vector is sized
    // once in the initializer and never grows.
    for (auto& s : spinners) threads.emplace_back([&s] { machtest_spin(&s); });
    for (auto& s : spinners) {
      while (s.tid.load() == 0 || s.counter.load() == 0) std::this_thread::yield();
    }
  }
  ~SpinningThreads() {
    g_stop = true;
    for (auto& t : threads) t.join();
  }
  std::vector<Spinner> spinners;
  std::vector<std::thread> threads;
};

TEST(MachThreads, ListsTheThreadsOfTheTask) {
  SpinningThreads running(3);
  thread_act_array_t list = nullptr;
  mach_msg_type_number_t count = 0;
  ASSERT_EQ(KERN_SUCCESS, task_threads(mach_task_self(), &list, &count));
  std::vector<thread_t> threads(list, list + count);
  // The list from task_threads belongs to the caller and is released with vm_deallocate, using
  // count times the element size.
  EXPECT_EQ(KERN_SUCCESS,
            vm_deallocate(mach_task_self(), vm_address_t(list), count * sizeof(thread_t)));
  EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), mach_thread_self()));
  for (auto& s : running.spinners) {
    EXPECT_NE(threads.end(), std::find(threads.begin(), threads.end(), s.tid.load()));
  }
  thread_t small[2];
  // With room for only two entries, mach_list_threads still returns the full count (the main
  // thread plus the three spinners at least), not the number stored.
  EXPECT_EQ(int(count), mach_list_threads(small, 2));
}

TEST(MachThreads, SuspendedThreadsStopAndTheirRegistersAreReadable) {
  SpinningThreads running(4);
  for (auto& s : running.spinners) ASSERT_EQ(KERN_SUCCESS, thread_suspend(s.tid));
  std::vector<uint64_t> before;
  for (auto& s : running.spinners) before.push_back(s.counter.load());
  usleep(50 * 1000);  // the window in which a stopped thread must not move
  for (size_t i = 0; i < running.spinners.size(); i++) {
    Spinner& s = running.spinners[i];
    EXPECT_EQ(before[i], s.counter.load()) << "a suspended thread went on running";
    x86_thread_state64_t state;
    mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
    ASSERT_EQ(KERN_SUCCESS,
              thread_get_state(s.tid, x86_THREAD_STATE64, thread_state_t(&state), &count));
    EXPECT_EQ(42u, count);
#ifndef QUAVE_SANITIZE  // instrumented atomics run outside the spinning function
    Dl_info info;
    ASSERT_NE(0, dladdr(reinterpret_cast<void*>(state.__rip), &info));
    ASSERT_NE(nullptr, info.dli_sname);
    EXPECT_STREQ("machtest_spin", info.dli_sname);
#endif
    EXPECT_NE(0u, state.__rsp);
    EXPECT_EQ(0x33u, state.__cs);  // user code segment of x86-64 Linux
    x86_exception_state64_t exception;
    count = x86_EXCEPTION_STATE64_COUNT;
    EXPECT_EQ(KERN_SUCCESS,
              thread_get_state(s.tid, x86_EXCEPTION_STATE64, thread_state_t(&exception), &count));
    // A count smaller than the exception state needs is rejected with KERN_INVALID_ARGUMENT.
    count = 3;
    EXPECT_EQ(KERN_INVALID_ARGUMENT,
              thread_get_state(s.tid, x86_EXCEPTION_STATE64, thread_state_t(&exception), &count));
  }
  // Resuming every spinner and waiting for each to count again is needed before the destructor's
  // join can finish.
  for (auto& s : running.spinners) ASSERT_EQ(KERN_SUCCESS, thread_resume(s.tid));
  for (size_t i = 0; i < running.spinners.size(); i++) {
    while (running.spinners[i].counter.load() == before[i]) std::this_thread::yield();
  }
  x86_thread_state64_t state;
  mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
  EXPECT_EQ(KERN_FAILURE, thread_get_state(running.spinners[0].tid, x86_THREAD_STATE64,
                                           thread_state_t(&state), &count))
      << "a running thread has no saved registers";
}

// Two suspends followed by one resume leave the thread stopped. The second resume frees it, and a
// third resume fails because no suspension is left. An id that matches no thread is refused.
TEST(MachThreads, SuspensionsNestAndUnmatchedResumesFail) {
  SpinningThreads running(1);
  thread_t t = running.spinners[0].tid;
  ASSERT_EQ(KERN_SUCCESS, thread_suspend(t));
  ASSERT_EQ(KERN_SUCCESS, thread_suspend(t));
  ASSERT_EQ(KERN_SUCCESS, thread_resume(t));
  uint64_t stopped = running.spinners[0].counter.load();
  usleep(20 * 1000);  // the window in which it must not move
  EXPECT_EQ(stopped, running.spinners[0].counter.load()) << "one suspension is still pending";
  ASSERT_EQ(KERN_SUCCESS, thread_resume(t));
  EXPECT_EQ(KERN_FAILURE, thread_resume(t));
  EXPECT_EQ(KERN_INVALID_ARGUMENT, thread_suspend(0x3fffffff));
}

// Blocking the suspend signal makes the thread impossible to stop. thread_suspend times out, the
// counter keeps rising, and there are no saved registers to read. Resume fails because no
// suspension was recorded.
TEST(MachThreads, AThreadThatCannotBeStoppedIsLeftRunning) {
  std::atomic<thread_t> tid{0};
  std::atomic<uint64_t> counter{0};
  std::atomic<bool> stop{false};
  std::thread blocked([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, mach_suspend_signal());
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    tid = mach_thread_self();
    while (!stop) counter++;
  });
  while (tid.load() == 0) std::this_thread::yield();
  EXPECT_EQ(KERN_OPERATION_TIMED_OUT, thread_suspend(tid));
  uint64_t at = counter.load();
  while (counter.load() == at) std::this_thread::yield();
  x86_thread_state64_t state;
  mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
  EXPECT_EQ(KERN_FAILURE,
            thread_get_state(tid, x86_THREAD_STATE64, thread_state_t(&state), &count));
  EXPECT_EQ(KERN_FAILURE, thread_resume(tid));
  stop = true;
  blocked.join();
}

TEST(MachThreads, AThreadCanSuspendItselfUntilResumed) {
  std::atomic<int> phase{0};
  std::atomic<thread_t> tid{0};
  std::thread self([&] {
    tid = mach_thread_self();
    phase = 1;
    // A thread suspending itself stays inside this call until another thread resumes it, then gets
    // KERN_SUCCESS.
    EXPECT_EQ(KERN_SUCCESS, thread_suspend(mach_thread_self()));
    phase = 2;
  });
  while (phase.load() != 1) std::this_thread::yield();
  // Resuming before the thread has parked would find nothing to resume.
  ASSERT_TRUE(testwait::waitUntilBlocked(pid_t(tid.load())));
  EXPECT_EQ(1, phase.load());
  ASSERT_EQ(KERN_SUCCESS, thread_resume(tid));
  self.join();
  EXPECT_EQ(2, phase.load());
}

TEST(MachThreads, ThreadHandlesAndIdsMapBothWays) {
  REQUIRE_INTERPOSITION();
  std::atomic<thread_t> tid{0};
  std::atomic<bool> stop{false};
  std::thread t([&] {
    tid = mach_thread_self();
    while (!stop) usleep(1000);
  });
  while (tid.load() == 0) std::this_thread::yield();
  // The thread id and the pthread handle must map to each other in both directions, for the
  // current thread as well.
  EXPECT_EQ(tid.load(), pthread_mach_thread_np(t.native_handle()));
  EXPECT_TRUE(pthread_equal(t.native_handle(), pthread_from_mach_thread_np(tid)));
  EXPECT_EQ(mach_thread_self(), pthread_mach_thread_np(pthread_self()));
  stop = true;
  t.join();
}

TEST(MachThreads, FullThreadNamesAreKept) {
  REQUIRE_INTERPOSITION();
  const char* longName = "FRCrash Exception Handler (Secondary)";
  std::atomic<bool> named{false}, stop{false};
  std::atomic<thread_t> tid{0};
  std::thread t([&] {
    tid = mach_thread_self();
    // The layer keeps the whole name, so pthread_getname_np returns it intact.
    // mach_get_thread_name with an 8-byte buffer gives the first 7 characters plus the terminator.
    EXPECT_EQ(0, pthread_setname_np(pthread_self(), longName));
    named = true;
    while (!stop) usleep(1000);
  });
  while (!named) std::this_thread::yield();
  char buffer[1000];
  ASSERT_EQ(0, pthread_getname_np(t.native_handle(), buffer, sizeof buffer));
  EXPECT_STREQ(longName, buffer);
  ASSERT_TRUE(mach_get_thread_name(tid, buffer, 8));
  EXPECT_STREQ("FRCrash", buffer);
  // The kernel keeps what fits.
  char path[64];
  // The kernel's comm holds at most 15 characters, and fgets keeps the newline the file ends with.
  snprintf(path, sizeof path, "/proc/self/task/%u/comm", tid.load());
  FILE* f = fopen(path, "r");
  ASSERT_NE(nullptr, f);
  ASSERT_NE(nullptr, fgets(buffer, sizeof buffer, f));
  fclose(f);
  EXPECT_STREQ("FRCrash Excepti\n", buffer);
  stop = true;
  t.join();
}

TEST(MachThreads, EveryNewThreadHasAnAlternateSignalStack) {
  REQUIRE_INTERPOSITION();
  stack_t ss;
  // sigaltstack with a null new stack only queries; the join happens before ss is read.
  std::thread([&] { sigaltstack(nullptr, &ss); }).join();
  EXPECT_FALSE(ss.ss_flags & SS_DISABLE);
  EXPECT_EQ(size_t(MACH_ALTSTACK_SIZE), ss.ss_size);
}

// The handler's body is never run; only its address is compared.
void programHandler(int) {}

TEST(MachInterposition, SigactionKeepsTheProgramsHandlerBehindTheDispatcher) {
  REQUIRE_INTERPOSITION();
  struct sigaction sa = {}, old = {};
  sa.sa_handler = programHandler;
  sa.sa_flags = SA_RESTART;
  // Through the interposed sigaction, the program sees its own handler and flags, while the kernel
  // keeps the layer's dispatcher.
  ASSERT_EQ(0, sigaction(SIGSEGV, &sa, &old));
  struct sigaction now = {};
  ASSERT_EQ(0, sigaction(SIGSEGV, nullptr, &now));
  EXPECT_EQ(programHandler, now.sa_handler);
  EXPECT_EQ(SA_RESTART, now.sa_flags & SA_RESTART);
  // What the kernel has installed is still the layer's dispatcher.
  struct {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
  } kernelAction;
  // The raw syscall bypasses the interposed wrapper. The struct follows the kernel's x86-64 layout
  // (handler, flags, restorer, mask), and 8 is the byte size of a 64-signal mask.
  ASSERT_EQ(0, syscall(SYS_rt_sigaction, SIGSEGV, nullptr, &kernelAction, 8));
  EXPECT_NE(reinterpret_cast<void*>(programHandler), kernelAction.handler);
  EXPECT_TRUE(kernelAction.flags & SA_SIGINFO);
  EXPECT_TRUE(kernelAction.flags & SA_ONSTACK);
  // signal also goes through the layer and returns the program's handler; the saved action is then
  // put back so later tests see the original one.
  EXPECT_EQ(programHandler, signal(SIGSEGV, old.sa_handler));
  ASSERT_EQ(0, sigaction(SIGSEGV, &old, nullptr));
}

TEST(MachMemory, ReadsFailCleanlyOnUnmappedMemory) {
  char* page = static_cast<char*>(
      mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, page);
  memset(page, 'x', 8192);
  munmap(page + 4096, 4096);
  char out[8192];
  // copied starts at 99 to show that a failed read resets it to 0.
  vm_size_t copied = 99;
  EXPECT_EQ(KERN_SUCCESS, vm_read_overwrite(mach_task_self(), vm_address_t(page), 4096,
                                            vm_address_t(out), &copied));
  EXPECT_EQ(4096u, copied);
  // 4097 bytes reach one byte into the unmapped page, so the whole read fails instead of copying a
  // partial page.
  EXPECT_EQ(KERN_INVALID_ADDRESS, vm_read_overwrite(mach_task_self(), vm_address_t(page), 4097,
                                                    vm_address_t(out), &copied));
  EXPECT_EQ(0u, copied);
  EXPECT_EQ(KERN_INVALID_ADDRESS,
            vm_read_overwrite(mach_task_self(), 8, 8, vm_address_t(out), &copied));
  // Only the first page is unmapped here, since the second was already removed.
  munmap(page, 4096);
}

TEST(MachExceptionPorts, RegisteredHandlersAreReportedGroupedByPort) {
  mach_port_t port;
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  ASSERT_EQ(KERN_SUCCESS,
            mach_port_insert_right(mach_task_self(), port, port, MACH_MSG_TYPE_MAKE_SEND));
  exception_mask_t masks[EXC_TYPES_COUNT];
  mach_port_t ports[EXC_TYPES_COUNT];
  exception_behavior_t behaviors[EXC_TYPES_COUNT];
  thread_state_flavor_t flavors[EXC_TYPES_COUNT];
  mach_msg_type_number_t count = EXC_TYPES_COUNT;
  ASSERT_EQ(KERN_SUCCESS, task_get_exception_ports(mach_task_self(), 0x6E, masks, &count, ports,
                                                   behaviors, flavors));
  // With nothing registered, one entry covers the whole queried mask with a null port.
  ASSERT_EQ(1u, count);
  EXPECT_EQ(0x6Eu, masks[0]);
  EXPECT_EQ(MACH_PORT_NULL, ports[0]);
  ASSERT_EQ(KERN_SUCCESS, task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS, port,
                                                   EXCEPTION_DEFAULT, THREAD_STATE_NONE));
  count = EXC_TYPES_COUNT;
  ASSERT_EQ(KERN_SUCCESS, task_get_exception_ports(mach_task_self(), 0x6E, masks, &count, ports,
                                                   behaviors, flavors));
  // After registering bad access alone, entries are grouped by port: bad access with the new port
  // first, then the rest of the queried mask with the null port.
  ASSERT_EQ(2u, count);
  EXPECT_EQ(EXC_MASK_BAD_ACCESS, masks[0]);
  EXPECT_EQ(port, ports[0]);
  EXPECT_EQ(EXCEPTION_DEFAULT, behaviors[0]);
  EXPECT_EQ(THREAD_STATE_NONE, flavors[0]);
  EXPECT_EQ(0x6Cu, masks[1]);
  // Restoring what was saved puts the ports back as they were.
  for (mach_msg_type_number_t i = 0; i < count; i++) {
    task_set_exception_ports(mach_task_self(), masks[i], MACH_PORT_NULL, EXCEPTION_DEFAULT,
                             THREAD_STATE_NONE);
  }
  // An invalid name is not a send right and is refused with KERN_INVALID_RIGHT.
  EXPECT_EQ(KERN_INVALID_RIGHT, task_set_exception_ports(mach_task_self(), EXC_MASK_BAD_ACCESS,
                                                         0x1234, EXCEPTION_DEFAULT, 13));
  mach_exception_raise_request_t request;
  // Nothing was sent to the port, so a receive with a 10 ms timeout times out. A receive on a name
  // the task lacks fails at once.
  EXPECT_EQ(MACH_RCV_TIMED_OUT, mach_msg(&request.Head, MACH_RCV_MSG | MACH_RCV_TIMEOUT, 0,
                                         sizeof request, port, 10, MACH_PORT_NULL));
  EXPECT_EQ(MACH_RCV_INVALID_NAME,
            mach_msg(&request.Head, MACH_RCV_MSG, 0, sizeof request, 0x1234, 0, MACH_PORT_NULL));
}

TEST(MachExceptionPorts, ACancelledReceiverEnds) {
  // Static because a lambda passed to pthread_create as a plain function pointer cannot capture.
  static mach_port_t port;
  static std::atomic<pid_t> receiver{0};
  ASSERT_EQ(KERN_SUCCESS, mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &port));
  pthread_t t;
  ASSERT_EQ(0, pthread_create(
                   &t, nullptr,
                   [](void*) -> void* {
                     receiver = pid_t(syscall(SYS_gettid));
                     mach_exception_raise_request_t request;
                     mach_msg(&request.Head, MACH_RCV_MSG, 0, sizeof request, port, 0,
                              MACH_PORT_NULL);
                     return nullptr;
                   },
                   nullptr));
  // Cancelled while it waits in the receive, not before it gets there.
  ASSERT_TRUE(testwait::waitFor([] { return receiver.load() != 0; }));
  ASSERT_TRUE(testwait::waitUntilBlocked(receiver.load()));
  // The blocked receive is a cancellation point, so the thread ends with PTHREAD_CANCELED instead
  // of waiting forever.
  ASSERT_EQ(0, pthread_cancel(t));
  void* result = nullptr;
  ASSERT_EQ(0, pthread_join(t, &result));
  EXPECT_EQ(PTHREAD_CANCELED, result);
}

TEST(MachHost, DebuggerAndMemoryQueries) {
  int error = -1;
  // Without a debugger attached, the check answers false and leaves error at 0.
  EXPECT_FALSE(mach_task_is_traced(&error));
  EXPECT_EQ(0, error);
  uint64_t total = 0, freeBytes = 0, usable = 0;
  ASSERT_TRUE(mach_memory_info(&total, &freeBytes, &usable));
  EXPECT_GT(total, 0u);
  // Free and usable memory can never exceed the total.
  EXPECT_LE(freeBytes, total);
  EXPECT_LE(usable, total);
  EXPECT_STREQ("invalid address", mach_error_string(KERN_INVALID_ADDRESS));
}

}  // namespace
