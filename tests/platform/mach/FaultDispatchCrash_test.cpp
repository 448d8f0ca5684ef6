// The order in which a fault is seen: the exception port first (with the faulting thread's
// registers readable while it waits), then the program's own handler, then the default action.
// Every case runs in a child process that really faults.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/mach/Mach.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestWait.h"

namespace {

// Uses write instead of stdio so it can be called from signal handlers and from the exception
// thread while another thread is stopped mid-fault.
void say(const char* text) {
  (void)!write(STDOUT_FILENO, text, strlen(text));
}

// Formats the two numbers into a 128-byte stack buffer and writes only the n bytes produced.
void sayf(const char* format, unsigned long long a, unsigned long long b) {
  char line[128];
  int n = snprintf(line, sizeof line, format, a, b);
  (void)!write(STDOUT_FILENO, line, size_t(n));
}

using ChildResult = testsupport::ChildOutcome;

// Runs body in a child process; collects what it said and how it ended.
template <typename F>
ChildResult runChild(F body) {
  return testsupport::runInChild(body, testsupport::capturing(testsupport::Capture::Output));
}

// Shared by the receiver thread and the child's body. Each test runs in its own child, so a change
// to g_replyCode stays inside that test.
mach_port_t g_port;
// KERN_FAILURE tells the layer the port did not handle the exception, so the fault goes on to
// signal delivery; only the resume test sets KERN_SUCCESS.
kern_return_t g_replyCode = KERN_FAILURE;
std::atomic<pid_t> g_receiver{0};

// Handles exactly one exception message. It reports the exception and its first code, reads the
// stopped thread's registers and exception state, then replies with g_replyCode and ends.
void* exceptionReceiver(void*) {
  // Published so listenOnPort can wait until this thread is parked in the receive.
  g_receiver = pid_t(syscall(SYS_gettid));
  mach_exception_raise_request_t request;
  if (mach_msg(&request.Head, MACH_RCV_MSG, 0, sizeof request, g_port, 0, MACH_PORT_NULL) !=
      MACH_MSG_SUCCESS) {
    say("receive failed;");
    return nullptr;
  }
  sayf("port exception=%llu code=%llu;", (unsigned long long)request.exception,
       (unsigned long long)request.code[0]);
  x86_thread_state64_t state;
  mach_msg_type_number_t count = x86_THREAD_STATE64_COUNT;
  x86_exception_state64_t exception;
  mach_msg_type_number_t ecount = x86_EXCEPTION_STATE64_COUNT;
  if (thread_get_state(request.thread.name, x86_THREAD_STATE64, thread_state_t(&state), &count) ==
          KERN_SUCCESS &&
      thread_get_state(request.thread.name, x86_EXCEPTION_STATE64, thread_state_t(&exception),
                       &ecount) == KERN_SUCCESS) {
    sayf("registers rip=%llx fault=%llx;", state.__rip, exception.__faultvaddr);
    // The fault address is printed with %llx, so an address of 0x10 appears as "fault=10".
    if (uint64_t(request.code[1]) == exception.__faultvaddr) say("subcode is the address;");
  }
  mach_exception_raise_reply_t reply;
  // The reply reuses the request's header and NDR. Only RetCode decides whether the thread resumes
  // or the fault continues.
  reply.Head = request.Head;
  reply.NDR = request.NDR;
  reply.RetCode = g_replyCode;
  mach_msg(&reply.Head, MACH_SEND_MSG, sizeof reply, 0, MACH_PORT_NULL, 0, MACH_PORT_NULL);
  return nullptr;
}

// Allocates a receive right and adds a send right to the same name. It registers that right for
// mask with the default behaviour, then starts the receiver.
void listenOnPort(exception_mask_t mask) {
  mach_port_allocate(mach_task_self(), MACH_PORT_RIGHT_RECEIVE, &g_port);
  mach_port_insert_right(mach_task_self(), g_port, g_port, MACH_MSG_TYPE_MAKE_SEND);
  task_set_exception_ports(mach_task_self(), mask, g_port, EXCEPTION_DEFAULT, THREAD_STATE_NONE);
  pthread_t t;
  pthread_create(&t, nullptr, exceptionReceiver, nullptr);
  // The fault comes once the receiver waits on the port.
  testwait::waitFor([] { return g_receiver.load() != 0; });
  testwait::waitUntilBlocked(g_receiver.load());
}

// The program's handler: reports, then lets the fault take its default course, as crash
// handlers do (restore the previous action, re-raise).
void programHandler(int sig, siginfo_t* info, void*) {
  sayf("handler sig=%llu code=%llu;", (unsigned long long)sig, (unsigned long long)info->si_code);
  // Restoring SIG_DFL before raise makes the re-raised signal end the process, so termSignal
  // carries the signal number instead of re-entering this handler.
  signal(sig, SIG_DFL);
  raise(sig);
}

void installProgramHandler(int sig) {
  struct sigaction sa = {};
  sa.sa_sigaction = programHandler;
  // SA_ONSTACK lets the handler run on the alternate stack. This matters in the overflow test,
  // where the thread's own stack is exhausted.
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

// noinline and the volatile target keep the store to the bad address from being optimised away.
__attribute__((noinline)) void writeTo(volatile int* p) {
  *p = 1;
}

TEST(FaultDispatch, PortSeesTheFaultFirstThenTheProgramsHandlerThenItDies) {
  ChildResult r = runChild([] {
    installProgramHandler(SIGSEGV);
    listenOnPort(EXC_MASK_BAD_ACCESS);
    writeTo(reinterpret_cast<volatile int*>(0x10));
  });
  ASSERT_NE(0, r.termSignal) << r.output;
  EXPECT_EQ(SIGSEGV, r.termSignal);
  // EXC_BAD_ACCESS (1) with KERN_INVALID_ADDRESS (1); then the handler with SEGV_MAPERR (1).
  EXPECT_EQ(0u, r.output.find("port exception=1 code=1;registers rip=")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("fault=10;subcode is the address;")) << r.output;
  EXPECT_NE(std::string::npos, r.output.find(";handler sig=11 code=1;")) << r.output;
  EXPECT_LT(r.output.find("port"), r.output.find("handler")) << r.output;
}

TEST(FaultDispatch, WithoutAPortTheProgramsHandlerRunsAlone) {
  ChildResult r = runChild([] {
    installProgramHandler(SIGSEGV);
    // With only arithmetic exceptions routed to the port, the bad access goes straight to the
    // signal handler, so the output holds the handler's line alone.
    listenOnPort(EXC_MASK_ARITHMETIC);  // a port, but not for bad accesses
    writeTo(reinterpret_cast<volatile int*>(0x10));
  });
  ASSERT_NE(0, r.termSignal);
  EXPECT_EQ(SIGSEGV, r.termSignal);
  EXPECT_EQ("handler sig=11 code=1;", r.output);
}

TEST(FaultDispatch, SignalsSentByRaiseSkipThePort) {
  ChildResult r = runChild([] {
    installProgramHandler(SIGTRAP);
    listenOnPort(EXC_MASK_BREAKPOINT);
    // raise sends a signal without any hardware exception, so the breakpoint port receives
    // nothing.
    raise(SIGTRAP);
  });
  ASSERT_NE(0, r.termSignal);
  EXPECT_EQ(SIGTRAP, r.termSignal);
  // SI_TKILL is -6; printed as unsigned long long it becomes 2^64 - 6 = 18446744073709551610.
  EXPECT_EQ("handler sig=5 code=18446744073709551610;", r.output);  // SI_TKILL
}

TEST(FaultDispatch, ABreakpointInstructionIsABreakpointException) {
  ChildResult r = runChild([] {
    listenOnPort(EXC_MASK_BREAKPOINT);
    // No program handler is installed. The receiver declines with KERN_FAILURE, so the default
    // SIGTRAP action ends the child.
    __asm__ volatile("int3");
  });
  ASSERT_NE(0, r.termSignal) << r.output;
  EXPECT_EQ(SIGTRAP, r.termSignal);
  EXPECT_EQ(0u, r.output.find("port exception=6 code=2;")) << r.output;
}

TEST(FaultDispatch, WithNoHandlerAtAllTheProcessDiesOfItsSignal) {
  ChildResult r = runChild([] {
    // volatile operands stop the division from being folded at compile time, so the fault happens
    // at run time and ends the child with SIGFPE.
    volatile int zero = 0, seven = 7;
    volatile int x = seven / zero;
    (void)x;
  });
  ASSERT_NE(0, r.termSignal);
  EXPECT_EQ(SIGFPE, r.termSignal);
}

TEST(FaultDispatch, AnIgnoredFaultStillEndsTheProcess) {
  ChildResult r = runChild([] {
    // Even with SIGSEGV ignored, the test expects the child to die of SIGSEGV on the faulting
    // store.
    signal(SIGSEGV, SIG_IGN);
    writeTo(reinterpret_cast<volatile int*>(0x10));
  });
  ASSERT_NE(0, r.termSignal);
  EXPECT_EQ(SIGSEGV, r.termSignal);
}

TEST(FaultDispatch, AHandledExceptionResumesTheThread) {
  // KERN_SUCCESS means the handler dealt with it: the thread goes on after the breakpoint.
  ChildResult r = runChild([] {
    g_replyCode = KERN_SUCCESS;
    listenOnPort(EXC_MASK_BREAKPOINT);
    __asm__ volatile("int3");
    say("resumed;");
  });
  // A non-negative exitCode means the child exited normally rather than by a signal.
  ASSERT_GE(r.exitCode, 0) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("resumed;")) << r.output;
}

__attribute__((noinline)) int recurse(int depth) {
  // The 256-byte volatile frame is still used after the recursive call, so every level keeps its
  // own frame and the recursion cannot be turned into a loop.
  volatile char frame[256];
  frame[0] = char(depth);
  return recurse(depth + 1) + frame[0];
}

TEST(FaultDispatch, StackOverflowOnASecondaryThreadReachesTheHandler) {
  ChildResult r = runChild([] {
    installProgramHandler(SIGSEGV);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // At 256 bytes or more per level, the 256 KiB stack runs out within about 1000 calls.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    pthread_create(
        &t, &attr, [](void*) -> void* { return reinterpret_cast<void*>(long(recurse(0))); },
        nullptr);
    pthread_join(t, nullptr);
  });
  ASSERT_NE(0, r.termSignal);
  EXPECT_EQ(SIGSEGV, r.termSignal);
  EXPECT_NE(std::string::npos, r.output.find("handler sig=11")) << r.output;
}

}  // namespace
