// Machine contexts, stack cursors, the CPU layer, memory probes and the linker lookups, on real
// threads and the test program's own functions.
#include "FRCrash/Recording/Tools/FRMachineContext.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRDynamicLinker.h"
#include "FRCrash/Recording/Tools/FRMach.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRStackCursor_Backtrace.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_SelfThread.h"
#include "FRCrash/Recording/Tools/FRThread.h"
#include "platform/mach/Mach.h"
#include "tests/support/TestWait.h"
#include "tests/support/UnstoppableThreads.h"

namespace {
// Read with a compiler builtin, never a call: the spinning thread must be stopped inside
// frtest_level3 itself, also in unoptimised builds.
bool g_release = false;
// The test waits on this flag before suspending, so the stopped registers are inside
// frtest_level3's loop.
bool g_spinning = false;  // set by frtest_level3 itself, just before its loop
// The spinning thread's kernel number, which the test suspends and inspects.
std::atomic<thread_t> g_parked{0};
}  // namespace

// A known call chain, exported so that the symbolicator can name each frame.
extern "C" __attribute__((noinline)) void frtest_level3() {
  // Stored before the release store of g_spinning, so a reader that sees the flag also sees the
  // thread number.
  g_parked = mach_thread_self();
  __atomic_store_n(&g_spinning, true, __ATOMIC_RELEASE);
  while (!__atomic_load_n(&g_release, __ATOMIC_ACQUIRE)) __asm__ volatile("pause");
}
extern "C" __attribute__((noinline)) void frtest_level2() {
  frtest_level3();
  // The empty asm after the call keeps the call from becoming a tail jump, so frtest_level2 keeps
  // its own frame and appears in the walk.
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void frtest_level1() {
  frtest_level2();
  __asm__ volatile("");
}

// A leaf without a frame of its own, as compilers make them: it says it has arrived, then spins
// until released.
extern "C" void frtest_framelessLeaf(void);
// The leaf never pushes a frame pointer, so when it is stopped rbp still points at its caller's
// frame and the caller is reachable only through the return address at the stack pointer; the walk
// must handle this without skipping the caller.
__asm__(
    ".text\n"
    ".globl frtest_framelessLeaf\n"
    ".type frtest_framelessLeaf, @function\n"
    "frtest_framelessLeaf:\n"
    "  movb $1, g_framelessInLeaf(%rip)\n"
    "1:\n"
    "  pause\n"
    "  cmpb $0, g_framelessRelease(%rip)\n"
    "  je 1b\n"
    "  ret\n"
    ".size frtest_framelessLeaf, .-frtest_framelessLeaf\n");
extern "C" {
// Declared volatile so every pass of the loop reads them again; extern "C" lets the assembly refer
// to them by their plain names.
volatile char g_framelessRelease = 0;
volatile char g_framelessInLeaf = 0;
std::atomic<thread_t> g_framelessThread{0};
}
extern "C" __attribute__((noinline)) void frtest_framelessCaller() {
  // Set before entering the leaf; the test also waits for g_framelessInLeaf, so the thread is
  // inside the leaf when it is suspended.
  g_framelessThread = mach_thread_self();
  frtest_framelessLeaf();
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void frtest_framelessOuter() {
  frtest_framelessCaller();
  __asm__ volatile("");
}

extern "C" __attribute__((noinline)) int frtest_selfWalk(std::vector<std::string>* names) {
  FRStackCursor cursor;
  // According to the test at the end of this file, the walk starts at frtest_selfWalk itself.
  frsc_initSelfThread(&cursor, 0);
  // advanceCursor returns false once the chain ends or the depth limit is reached.
  while (cursor.advanceCursor(&cursor)) {
    // Symbolication fills stackEntry.symbolName, which can remain null; such frames are recorded
    // as "?".
    cursor.symbolicate(&cursor);
    names->push_back(cursor.stackEntry.symbolName ? cursor.stackEntry.symbolName : "?");
  }
  return int(names->size());
}
extern "C" __attribute__((noinline)) int frtest_selfCaller(std::vector<std::string>* names) {
  int n = frtest_selfWalk(names);
  __asm__ volatile("");
  return n;
}

namespace {

// Collects up to max frame names from a cursor, using "?" for any frame the symbolicator could not
// name.
std::vector<std::string> symbolNames(FRStackCursor* cursor, int max) {
  std::vector<std::string> names;
  while ((int)names.size() < max && cursor->advanceCursor(cursor)) {
    cursor->symbolicate(cursor);
    names.push_back(cursor->stackEntry.symbolName ? cursor->stackEntry.symbolName : "?");
  }
  return names;
}

TEST(FRMachineContext, StoppedThreadIsWalkedFromItsRegistersInCallOrder) {
  __atomic_store_n(&g_release, false, __ATOMIC_RELEASE);
  __atomic_store_n(&g_spinning, false, __ATOMIC_RELEASE);
  g_parked = 0;
  std::thread t(frtest_level1);
  while (!__atomic_load_n(&g_spinning, __ATOMIC_ACQUIRE)) std::this_thread::yield();
  thread_t thread = g_parked;
  ASSERT_EQ(KERN_SUCCESS, thread_suspend(thread));
  FRMachineContext context;
  ASSERT_TRUE(frmc_getContextForThread(thread, &context, true));
  EXPECT_FALSE(context.isCurrentThread);
  EXPECT_TRUE(frmc_hasRegisters(&context));
  EXPECT_FALSE(frmc_hasPartialRegisters(&context));
  EXPECT_TRUE(frmc_canHaveCPUState(&context));
  EXPECT_TRUE(frmc_hasValidExceptionRegisters(&context));
  EXPECT_FALSE(frmc_isStackOverflow(&context));
  // The thread list holds both the stopped thread and the calling test thread; 0x3fffffff matches
  // no listed thread, so the lookup returns -1.
  EXPECT_GE(frmc_indexOfThread(&context, thread), 0);
  EXPECT_GE(frmc_indexOfThread(&context, frthread_self()), 0);
  EXPECT_EQ(-1, frmc_indexOfThread(&context, 0x3fffffff));
  // In this register layout, number 16 is the instruction pointer and number 6 the frame pointer.
  EXPECT_EQ(frcpu_registerValue(&context, 16), frcpu_instructionAddress(&context));
  EXPECT_EQ(frcpu_registerValue(&context, 6), frcpu_framePointer(&context));
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, 100, &context);
  // The names are gathered while the thread is still suspended, because its stack would change
  // once it runs again.
  std::vector<std::string> names = symbolNames(&cursor, 4);
  ASSERT_EQ(KERN_SUCCESS, thread_resume(thread));
  // Releasing only after the resume, and joining only after the release, keeps the join from
  // waiting forever.
  __atomic_store_n(&g_release, true, __ATOMIC_RELEASE);
  t.join();
  ASSERT_GE(names.size(), 3u);
  // The innermost frame comes first, followed by its callers.
  EXPECT_EQ("frtest_level3", names[0]);
  EXPECT_EQ("frtest_level2", names[1]);
  EXPECT_EQ("frtest_level1", names[2]);
}

TEST(FRMachineContext, AFramelessLeafKeepsItsCallerInTheWalk) {
  g_framelessRelease = 0;
  g_framelessInLeaf = 0;
  g_framelessThread = 0;
  std::thread t(frtest_framelessOuter);
  while (g_framelessThread.load() == 0 || !g_framelessInLeaf) std::this_thread::yield();
  thread_t thread = g_framelessThread;
  ASSERT_EQ(KERN_SUCCESS, thread_suspend(thread));
  FRMachineContext context;
  ASSERT_TRUE(frmc_getContextForThread(thread, &context, true));
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, 100, &context);
  // The leaf comes from the instruction address and its caller from the return address, with the
  // outer function next; the list must match exactly, without duplicates or gaps.
  std::vector<std::string> names = symbolNames(&cursor, 3);
  ASSERT_EQ(KERN_SUCCESS, thread_resume(thread));
  g_framelessRelease = 1;
  t.join();
  EXPECT_EQ(names, (std::vector<std::string>{"frtest_framelessLeaf", "frtest_framelessCaller",
                                             "frtest_framelessOuter"}));
}

TEST(FRMachineContext, SignalContextCapturesTheThreadList) {
  ucontext_t uc;
  // getcontext fills a ucontext_t, the type a signal handler receives, with this thread's
  // registers.
  getcontext(&uc);
  FRMachineContext context;
  ASSERT_TRUE(frmc_getContextForSignal(&uc, &context));
  EXPECT_TRUE(context.isSignalContext);
  EXPECT_TRUE(frmc_isCrashedContext(&context));
  EXPECT_EQ(frthread_self(), frmc_getThreadFromContext(&context));
  EXPECT_GE(frmc_getThreadCount(&context), 1);
  // The context reads the stack pointer from the ucontext's RSP slot.
  EXPECT_EQ(uintptr_t(uc.uc_mcontext.gregs[REG_RSP]), frcpu_stackPointer(&context));
}

TEST(FRMachineContext, ThreadListIsCappedAt100WithAMessageAndKeepsTheCrashedThread) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  std::atomic<thread_t> last{0};
  // These 119 threads, plus the test's own thread, make the total of 120 that the checks below
  // expect.
  for (int i = 0; i < 119; i++) {
    threads.emplace_back([&, i] {
      // Only the last thread created records its number, since it is the one the kernel lists
      // beyond the cap.
      if (i == 118) last = mach_thread_self();
      while (!stop) usleep(1000);
    });
  }
  while (last.load() == 0) std::this_thread::yield();
  // The message about the cap goes to standard output, so it is captured here.
  testing::internal::CaptureStdout();
  FRMachineContext context;
  frmc_getContextForThread(frthread_self(), &context, true);
  // The newest thread is listed last by the kernel, beyond the cut: as the crashed one it stays.
  FRMachineContext crashedLate;
  frmc_getContextForThread(last, &crashedLate, true);
  std::string log = testing::internal::GetCapturedStdout();
  stop = true;
  for (auto& t : threads) t.join();
  // Only 100 threads are kept, but the true total and the truncation flag are recorded alongside
  // them.
  EXPECT_EQ(100, frmc_getThreadCount(&context));
  EXPECT_EQ(120, frmc_getTotalThreadCount(&context));
  EXPECT_TRUE(frmc_isThreadListTruncated(&context));
  EXPECT_NE(std::string::npos, log.find("Thread count 120 is higher than maximum of 100")) << log;
  // Keeping the crashed thread still leaves the list at 100 entries.
  EXPECT_EQ(100, frmc_getThreadCount(&crashedLate));
  EXPECT_GE(frmc_indexOfThread(&crashedLate, last), 0);
  EXPECT_GE(frmc_indexOfThread(&crashedLate, frthread_self()), 0);
}

TEST(FRMachineContext, AThreadThatCouldNotBeStoppedHasNoRegistersButWhatTheKernelTells) {
  testsupport::UnstoppableThreads unstoppable;
  testing::internal::CaptureStdout();
  // Every other thread is stopped; the checks below show that the failed stops are logged as
  // information rather than errors.
  frmc_suspendEnvironment();
  FRMachineContext reader, spinner;
  // The reader may not be inside read() yet: look until the kernel tells.
  for (int i = 0; i < 10000; i++) {
    frmc_getContextForThread(unstoppable.readerTid, &reader, false);
    if (frmc_hasPartialRegisters(&reader)) break;
    usleep(1000);
  }
  frmc_getContextForThread(unstoppable.spinnerTid, &spinner, false);
  frmc_resumeEnvironment();
  std::string log = testing::internal::GetCapturedStdout();

  EXPECT_FALSE(frmc_hasRegisters(&reader));
  ASSERT_TRUE(frmc_hasPartialRegisters(&reader));
  // Only the stack pointer and instruction address are known for the reader, and that stack
  // pointer lies inside the reader's stack range.
  EXPECT_GE(frcpu_stackPointer(&reader), unstoppable.low);
  EXPECT_LT(frcpu_stackPointer(&reader), unstoppable.high);
  EXPECT_NE(0u, frcpu_instructionAddress(&reader));
  EXPECT_EQ(0u, frcpu_framePointer(&reader)) << "only the two registers the kernel tells";

  // The spinner gets nothing from the kernel, so both of its addresses read as 0.
  EXPECT_FALSE(frmc_hasRegisters(&spinner));
  EXPECT_FALSE(frmc_hasPartialRegisters(&spinner));
  EXPECT_EQ(0u, frcpu_instructionAddress(&spinner));
  EXPECT_EQ(0u, frcpu_stackPointer(&spinner));

  // The failed stops are an expected state: one line of information says so, no error; reading
  // the contexts and resuming add nothing.
  EXPECT_NE(std::string::npos, log.find("could not be stopped")) << log;
  EXPECT_EQ(std::string::npos, log.find("ERROR")) << log;
  EXPECT_EQ(std::string::npos, log.find("thread_suspend")) << log;
  EXPECT_EQ(std::string::npos, log.find("thread_get_state")) << log;
  EXPECT_EQ(std::string::npos, log.find("thread_resume")) << log;
}

TEST(FRMachineContext, ReservedThreadsAreListedOnlyWhenTheyAreTheCrashedOne) {
  std::atomic<bool> stop{false};
  std::atomic<thread_t> reservedTid{0};
  std::thread reserved([&] {
    reservedTid = mach_thread_self();
    while (!stop) usleep(1000);
  });
  while (reservedTid.load() == 0) std::this_thread::yield();
  // After registration the thread is left out of thread lists and is not suspended.
  frmc_addReservedThread(reservedTid);
  FRMachineContext context;
  frmc_getContextForThread(frthread_self(), &context, true);
  // Because the thread is left out of both counts, the list is not marked truncated and the count
  // still equals the total.
  EXPECT_EQ(-1, frmc_indexOfThread(&context, reservedTid));
  EXPECT_GE(frmc_indexOfThread(&context, frthread_self()), 0);
  EXPECT_EQ(frmc_getThreadCount(&context), frmc_getTotalThreadCount(&context));
  // When the reserved thread is the crashed one, it is listed after all.
  frmc_getContextForThread(reservedTid, &context, true);
  EXPECT_GE(frmc_indexOfThread(&context, reservedTid), 0);
  stop = true;
  reserved.join();
}

TEST(FRMachineContext, SuspendEnvironmentSparesCallerAndReservedThreads) {
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reservedCount{0}, otherCount{0};
  std::atomic<thread_t> reservedTid{0};
  std::thread reserved([&] {
    reservedTid = mach_thread_self();
    while (!stop) reservedCount++;
  });
  std::thread other([&] {
    while (!stop) otherCount++;
  });
  while (reservedTid.load() == 0 || otherCount.load() == 0) std::this_thread::yield();
  frmc_addReservedThread(reservedTid);
  frmc_suspendEnvironment();
  // These snapshots are taken after the suspension has taken effect.
  uint64_t otherAt = otherCount.load(), reservedAt = reservedCount.load();
  usleep(30 * 1000);  // the window in which a stopped thread must not move
  // The spared thread moves, once a busy machine gives it the processor.
  EXPECT_TRUE(testwait::waitFor([&] { return reservedCount.load() > reservedAt; }));
  uint64_t otherAfter = otherCount.load();
  frmc_resumeEnvironment();
  // The other counter stays fixed through the whole window, so that thread really was stopped.
  EXPECT_EQ(otherAt, otherAfter);
  while (otherCount.load() == otherAfter) std::this_thread::yield();
  stop = true;
  reserved.join();
  other.join();
  // Fill the table: the eleventh is refused with its message.
  for (int i = 0; i < 9; i++) frmc_addReservedThread(0x3ffffff0 + i);
  testing::internal::CaptureStdout();
  // A refused addition is only logged, so standard output is captured around this single call.
  frmc_addReservedThread(0x3fffffff);
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Too many reserved threads (10). Max is 9")) << log;
}

TEST(FRStackCursor, SelfThreadWalkNamesOurFunctionsInOrder) {
  std::vector<std::string> names;
  frtest_selfCaller(&names);
  ASSERT_GE(names.size(), 2u);
  // The cursor's own frame is skipped: the walk starts at the function that made the cursor.
  EXPECT_EQ("frtest_selfWalk", names[0]);
  EXPECT_EQ("frtest_selfCaller", names[1]);
}

TEST(FRStackCursor, BacktraceEndsAtAddressOneAndHonoursSkip) {
  uintptr_t list[] = {0x1000, 0x2000, 1, 0x4000};
  FRStackCursor cursor;
  // The address 1 ends the list, so only 0x1000 and 0x2000 are walked.
  frsc_initWithBacktrace(&cursor, list, 4, 0);
  int n = 0;
  while (cursor.advanceCursor(&cursor)) n++;
  EXPECT_EQ(2, n);
  // With a length of 2 and a skip of 1, 0x2000 is the only frame.
  frsc_initWithBacktrace(&cursor, list, 2, 1);
  ASSERT_TRUE(cursor.advanceCursor(&cursor));
  EXPECT_EQ(0x2000u, cursor.stackEntry.address);
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
  // A cursor initialised with both arguments null yields no frames.
  frsc_initCursor(&cursor, nullptr, nullptr);
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
  // No list at all (an exception without a recorded backtrace) is an empty walk.
  frsc_initWithBacktrace(&cursor, nullptr, 5, 0);
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
}

TEST(FRStackCursor, AnEndlessFrameChainGivesUpAtTheLimit) {
  // 200 frame records chained in a buffer: a walk limited to 150 gives up (a stack overflow).
  static uintptr_t frames[200][2];
  for (int i = 0; i < 200; i++) {
    // Each record holds the next frame pointer followed by a return address, as an x86-64 frame
    // record does; the last record links to 0, which ends the chain.
    frames[i][0] = i + 1 < 200 ? reinterpret_cast<uintptr_t>(frames[i + 1]) : 0;
    frames[i][1] = 0x401000 + i;
  }
  FRMachineContext context = {};
  // The instruction address is the first frame, and the chain begins at rbp.
  context.machineContext.__ss.__rip = 0x400000;
  context.machineContext.__ss.__rbp = reinterpret_cast<uintptr_t>(frames[0]);
  FRStackCursor cursor;
  // A limit of 150 is shorter than the 201 frames available, so the walk stops at depth 150 and
  // marks that it gave up.
  frsc_initWithMachineContext(&cursor, 150, &context);
  while (cursor.advanceCursor(&cursor)) {
  }
  EXPECT_TRUE(cursor.state.hasGivenUp);
  EXPECT_EQ(150, cursor.state.currentDepth);
  // A limit of 250 exceeds the chain, so the walk ends at the null link without giving up.
  frsc_initWithMachineContext(&cursor, 250, &context);
  while (cursor.advanceCursor(&cursor)) {
  }
  EXPECT_FALSE(cursor.state.hasGivenUp);
  // A frame pointer into unmapped memory ends the walk after the instruction address.
  context.machineContext.__ss.__rbp = 0x10;
  frsc_initWithMachineContext(&cursor, 100, &context);
  EXPECT_TRUE(cursor.advanceCursor(&cursor));
  EXPECT_FALSE(cursor.advanceCursor(&cursor));
}

TEST(FRMemory, CopiesStopCleanlyAtUnmappedMemory) {
  // Two 16384-byte pages are mapped and the second is then unmapped, so readable memory ends
  // exactly at offset 16384.
  char* pages = static_cast<char*>(
      mmap(nullptr, 2 * 16384, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, pages);
  memset(pages, 'a', 16384);
  munmap(pages + 16384, 16384);
  std::vector<char> out(2 * 16384);
  // The copy stops at the boundary and returns the number of bytes it actually copied.
  EXPECT_EQ(16384, frmem_copyMaxPossible(pages, out.data(), 2 * 16384));
  EXPECT_EQ('a', out[16383]);
  EXPECT_EQ(16384, frmem_maxReadableBytes(pages, 2 * 16384));
  // A request that stays below the boundary gets its full length back.
  EXPECT_EQ(100, frmem_maxReadableBytes(pages, 100));
  EXPECT_TRUE(frmem_isMemoryReadable(pages, 16384));
  EXPECT_FALSE(frmem_isMemoryReadable(pages, 16385));
  EXPECT_TRUE(frmem_copySafely(pages, out.data(), 64));
  // Eight bytes from 16380 would cross the boundary by four, so the safe copy fails as a whole
  // instead of copying part.
  EXPECT_FALSE(frmem_copySafely(pages + 16380, out.data(), 8));
  // A start address in unmapped memory copies nothing.
  EXPECT_EQ(0, frmem_copyMaxPossible(pages + 16384, out.data(), 8));
  // Only the first page is unmapped here, because the second was unmapped above.
  munmap(pages, 16384);
}

TEST(FRDynamicLinker, NamesImagesAndSymbolsOfOurOwnCode) {
  Dl_info info;
  // An address two bytes into the function resolves to the function's start and name.
  ASSERT_TRUE(frdl_dladdr(reinterpret_cast<uintptr_t>(&frtest_level2) + 2, &info));
  EXPECT_STREQ("frtest_level2", info.dli_sname);
  EXPECT_EQ(reinterpret_cast<void*>(&frtest_level2), info.dli_saddr);
  char exe[4096] = {};
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  // The executable's name matches the path the kernel gives for /proc/self/exe.
  EXPECT_STREQ(exe, info.dli_fname);
  // A function of the C library.
  ASSERT_TRUE(frdl_dladdr(reinterpret_cast<uintptr_t>(&getpid), &info));
  EXPECT_NE(nullptr, strstr(info.dli_fname, "libc.so"));
  EXPECT_STREQ("getpid", info.dli_sname);
  // An address inside no image cannot be resolved.
  EXPECT_FALSE(frdl_dladdr(0x10, &info));

  FRBinaryImage image;
  // Image 0 is the executable itself.
  ASSERT_TRUE(frdl_getBinaryImage(0, &image));
  EXPECT_STREQ(exe, image.name);
  EXPECT_EQ(0x1000007, image.cpuType);
  EXPECT_EQ(3, image.cpuSubType);
  ASSERT_NE(nullptr, image.uuid);
  // The image's range covers its code.
  uintptr_t code = reinterpret_cast<uintptr_t>(&frtest_level1);
  EXPECT_GE(code, image.address);
  EXPECT_LT(code, image.address + image.size);
  // The UUID stored in the image matches the one found by looking the image up by its exact path.
  EXPECT_EQ(0, memcmp(image.uuid, frdl_imageUUID(exe, true), 16));
  EXPECT_EQ(0u, frdl_imageNamed(exe, true));
  // "libc.so" names an image only when exact matching is off; UINT32_MAX means no image was found.
  EXPECT_NE(UINT32_MAX, frdl_imageNamed("libc.so", false));
  EXPECT_EQ(UINT32_MAX, frdl_imageNamed("libc.so", true));
  EXPECT_GT(frdl_imageCount(), 3u);
  // An index equal to the image count is out of range.
  EXPECT_FALSE(frdl_getBinaryImage(int(frdl_imageCount()), &image));
  // Returns the part after the last '/', or the whole string when it contains none.
  EXPECT_STREQ("c.txt", frdl_lastPathEntry("a/b/c.txt"));
  EXPECT_STREQ("plain", frdl_lastPathEntry("plain"));
}

TEST(FRCPU, RegisterNamesAndRangeErrors) {
  EXPECT_STREQ("rax", frcpu_registerName(0));
  EXPECT_STREQ("gs", frcpu_registerName(20));
  // Registers are numbered 0 to 20, and exception registers 0 to 2.
  EXPECT_EQ(21, frcpu_numRegisters());
  EXPECT_EQ(3, frcpu_numExceptionRegisters());
  EXPECT_STREQ("faultvaddr", frcpu_exceptionRegisterName(2));
  FRMachineContext context = {};
  testing::internal::CaptureStdout();
  // An out-of-range register name returns null without logging, whereas an out-of-range value or
  // exception name logs the bad number.
  EXPECT_EQ(nullptr, frcpu_registerName(21));
  std::string silent = testing::internal::GetCapturedStdout();
  EXPECT_EQ("", silent);
  testing::internal::CaptureStdout();
  EXPECT_EQ(0u, frcpu_registerValue(&context, 21));
  EXPECT_EQ(nullptr, frcpu_exceptionRegisterName(3));
  std::string log = testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, log.find("Invalid register number: 21")) << log;
  EXPECT_NE(std::string::npos, log.find("Invalid register number: 3")) << log;
  // -1 means the stack grows toward lower addresses.
  EXPECT_EQ(-1, frcpu_stackGrowDirection());
  EXPECT_STREQ("x86_64", frcpu_currentArch());
}

TEST(FRMach, NamesStopAtTheEndsOfTheirTables) {
  // Exception names cover 1 to 10, and kernel return code names cover 0 to 50; past either end the
  // lookup returns null.
  EXPECT_STREQ("EXC_BAD_ACCESS", frmach_exceptionName(1));
  EXPECT_STREQ("EXC_CRASH", frmach_exceptionName(10));
  EXPECT_EQ(nullptr, frmach_exceptionName(11));
  EXPECT_EQ(nullptr, frmach_exceptionName(0));
  EXPECT_STREQ("KERN_SUCCESS", frmach_kernelReturnCodeName(0));
  EXPECT_STREQ("KERN_OPERATION_TIMED_OUT", frmach_kernelReturnCodeName(49));
  EXPECT_STREQ("KERN_CODESIGN_ERROR", frmach_kernelReturnCodeName(50));
  EXPECT_EQ(nullptr, frmach_kernelReturnCodeName(51));
}

TEST(FRThread, NamesAndQueueLabels) {
  // The full name below is longer than the kernel's 16-byte thread-name limit, so without the
  // interposition it could not be read back whole.
  if (!mach_interposition_active()) GTEST_SKIP() << "full thread names need the interposition";
  std::atomic<bool> stop{false}, ready{false};
  std::atomic<thread_t> tid{0};
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "FRCrash Deadlock Detection Thread");
    tid = frthread_self();
    ready = true;
    while (!stop) usleep(1000);
  });
  while (!ready) std::this_thread::yield();
  char name[64];
  ASSERT_TRUE(frthread_getThreadName(tid, name, sizeof name));
  EXPECT_STREQ("FRCrash Deadlock Detection Thread", name);
  // The thread runs no queue job, so it has no queue name.
  EXPECT_FALSE(frthread_getQueueName(tid, name, sizeof name)) << "runs no queue job";
  stop = true;
  t.join();
}

}  // namespace
