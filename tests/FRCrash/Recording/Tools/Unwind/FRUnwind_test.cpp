// The machine-context walk by call frame information: on real stacks through the C library (a
// qsort comparator, a signal handler on an alternate stack) against libunwind's walk of the same
// stack, and on hand-made frame chains that point back at themselves or leave the stack.
#define UNW_LOCAL_ONLY
#include "FRCrash/Recording/Tools/FRUnwind.h"

#include <gtest/gtest.h>
#include <libunwind.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
#include "platform/mach/Mach.h"

namespace {

struct Walk {
  std::vector<uintptr_t> addresses;
  std::vector<std::string> names;
  bool gaveUp = false;
};

Walk walkContext(const FRMachineContext* context, int maxDepth = 200) {
  FRStackCursor cursor;
  frsc_initWithMachineContext(&cursor, maxDepth, context);
  Walk walk;
  while (cursor.advanceCursor(&cursor)) {
    cursor.symbolicate(&cursor);
    walk.addresses.push_back(cursor.stackEntry.address);
    walk.names.push_back(cursor.stackEntry.symbolName ? cursor.stackEntry.symbolName : "?");
  }
  walk.gaveUp = cursor.state.hasGivenUp;
  return walk;
}

FRMachineContext contextFromUcontext(const ucontext_t& uc) {
  FRMachineContext context = {};
  mach_state_from_ucontext(&uc, &context.machineContext.__ss, nullptr, nullptr);
  return context;
}

// Our walk and libunwind's, both started in the calling function.
struct TwoWalks {
  Walk ours;
  std::vector<uintptr_t> libunwind;
};

__attribute__((noinline)) void walkBoth(TwoWalks* out) {
  ucontext_t uc;
  getcontext(&uc);
  FRMachineContext context = contextFromUcontext(uc);
  out->ours = walkContext(&context);
  unw_context_t unwContext;
  unw_cursor_t unwCursor;
  unw_getcontext(&unwContext);
  unw_init_local(&unwCursor, &unwContext);
  do {
    unw_word_t ip = 0;
    unw_get_reg(&unwCursor, UNW_REG_IP, &ip);
    out->libunwind.push_back(uintptr_t(ip));
  } while (unw_step(&unwCursor) > 0 && out->libunwind.size() < 200);
  __asm__ volatile("");
}

TwoWalks* g_walks;

extern "C" __attribute__((noinline)) int uwtest_compare(const void* a, const void* b) {
  if (g_walks->ours.addresses.empty()) walkBoth(g_walks);
  return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}
extern "C" __attribute__((noinline)) void uwtest_sortCaller() {
  int values[] = {5, 3, 9, 1, 7, 2};
  qsort(values, 6, sizeof(int), uwtest_compare);
  __asm__ volatile("");
}

extern "C" void uwtest_onSignal(int) {
  walkBoth(g_walks);
}
extern "C" __attribute__((noinline)) void uwtest_raiseCaller() {
  raise(SIGUSR1);
  __asm__ volatile("");
}

size_t indexOf(const std::vector<std::string>& names, const std::string& name) {
  for (size_t i = 0; i < names.size(); i++) {
    if (names[i] == name) return i;
  }
  return SIZE_MAX;
}

TEST(FRUnwind, WalksThroughTheCLibraryAsLibunwindDoes) {
  ASSERT_TRUE(mach_ensure_alternate_stack());
  struct sigaction action = {}, previous;
  action.sa_handler = uwtest_onSignal;
  action.sa_flags = SA_ONSTACK;
  sigaction(SIGUSR1, &action, &previous);

  struct Case {
    const char* what;
    void (*run)();
    const char* caller;  // a function of ours above the C library's frames
  } cases[] = {{"qsort comparator", uwtest_sortCaller, "uwtest_sortCaller"},
               {"signal handler on an alternate stack", uwtest_raiseCaller, "uwtest_raiseCaller"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TwoWalks walks;
    g_walks = &walks;
    c.run();
    const Walk& ours = walks.ours;
    ASSERT_GE(ours.addresses.size(), 4u);
    EXPECT_FALSE(ours.gaveUp);
    size_t caller = indexOf(ours.names, c.caller);
    ASSERT_NE(SIZE_MAX, caller) << testing::PrintToString(ours.names);
    EXPECT_LT(caller, indexOf(ours.names, "main"));
    // Both walks start in the same function at different instructions; every caller's return
    // address must agree, up to the thread's first frame.
    std::vector<uintptr_t> oursCallers(ours.addresses.begin() + 1, ours.addresses.end());
    std::vector<uintptr_t> theirs(walks.libunwind.begin() + 1, walks.libunwind.end());
    EXPECT_EQ(theirs, oursCallers) << testing::PrintToString(ours.names);
  }
  sigaction(SIGUSR1, &previous, nullptr);
}

// A function with a frame pointer: its call frame information says CFA = rbp + 16 after its
// prologue, and a return address inside it is a realistic instruction address for hand-made
// frame records.
uintptr_t g_insideFramed;
uintptr_t g_framedCaller;  // a return address just after a call of uwtest_framed
extern "C" __attribute__((noinline)) void uwtest_noteReturn() {
  g_insideFramed = uintptr_t(__builtin_return_address(0));
}
extern "C" __attribute__((noinline)) void uwtest_framed() {
  uwtest_noteReturn();
  g_framedCaller = uintptr_t(__builtin_return_address(0));
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void uwtest_callsFramed() {
  uwtest_framed();
  __asm__ volatile("");
}

// A frame record at `at`: the caller's frame pointer, then a return address.
void frameRecord(uintptr_t* at, uintptr_t* next) {
  at[0] = uintptr_t(next);
  at[1] = g_insideFramed;
}

TEST(FRUnwind, ChainsThatDoNotClimbTheStackEndWithoutAnOverflow) {
  uwtest_framed();
  // Three pages with the middle one unmapped: the low page is the "stack", the high one lies
  // beyond it, above.
  const size_t page = 4096;
  char* pages = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, pages);
  ASSERT_EQ(0, munmap(pages + page, page));
  uintptr_t* stack = reinterpret_cast<uintptr_t*>(pages);
  uintptr_t* beyond = reinterpret_cast<uintptr_t*>(pages + 2 * page);

  struct Case {
    const char* what;
    void (*build)(uintptr_t* stack, uintptr_t* beyond);
    size_t frames;  // the instruction address and the callers walked before the chain is refused
  } cases[] = {
      {"a record that points to itself",
       [](uintptr_t* s, uintptr_t*) { frameRecord(s + 8, s + 8); }, 2},
      {"A -> B -> A",
       [](uintptr_t* s, uintptr_t*) {
         frameRecord(s + 8, s + 20);
         frameRecord(s + 20, s + 8);
       },
       3},
      {"a chain that climbs out of the stack's mapping",
       [](uintptr_t* s, uintptr_t* b) {
         frameRecord(s + 8, s + 20);
         frameRecord(s + 20, b);
         frameRecord(b, nullptr);
       },
       3},
  };
  struct Start {
    const char* what;
    uintptr_t instructionAddress;
  } starts[] = {{"call frame information", g_insideFramed},
                {"frame pointers (no tables for the address)", 0x1000}};
  for (const Start& start : starts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(start.what) + ": " + c.what);
      memset(pages, 0, page);
      memset(beyond, 0, 64);
      c.build(stack, beyond);
      FRMachineContext context = {};
      context.machineContext.__ss.__rip = start.instructionAddress;
      context.machineContext.__ss.__rsp = uintptr_t(stack);
      context.machineContext.__ss.__rbp = uintptr_t(stack + 8);
      Walk walk = walkContext(&context, 1000);
      EXPECT_EQ(c.frames, walk.addresses.size());
      EXPECT_FALSE(walk.gaveUp);
    }
  }
  munmap(pages, page);
  munmap(pages + 2 * page, page);
}

// A call through a null or stray pointer faults at the bad address before the callee runs: the
// walk names that address first and goes on from the return address at the top of the stack, but
// only a word that points just after a call instruction is taken for one.
TEST(FRUnwind, AFirstAddressOutsideCodeGoesOnFromTheReturnAddressOnTop) {
  uwtest_framed();
  const size_t page = 4096;
  uintptr_t* stack = static_cast<uintptr_t*>(
      mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(stack));
  struct Case {
    const char* what;
    uintptr_t instructionAddress;
    uintptr_t stackPointer;
    uintptr_t onTop;
    bool followsCaller;
  } cases[] = {
      {"a null pointer called", 0, uintptr_t(stack), g_insideFramed, true},
      {"a data address called", uintptr_t(stack + 100), uintptr_t(stack), g_insideFramed, true},
      {"no call before the word on top", 0, uintptr_t(stack), uintptr_t(&uwtest_framed), false},
      {"a data address on top", 0, uintptr_t(stack), uintptr_t(stack + 100), false},
      {"an unreadable stack", 0, 0x10, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(stack, 0, page);
    stack[0] = c.onTop;
    FRMachineContext context = {};
    context.machineContext.__ss.__rip = c.instructionAddress;
    context.machineContext.__ss.__rsp = c.stackPointer;
    Walk walk = walkContext(&context);
    ASSERT_GE(walk.addresses.size(), 1u);
    EXPECT_EQ(c.instructionAddress, walk.addresses[0]);
    if (c.followsCaller) {
      ASSERT_GE(walk.addresses.size(), 2u);
      EXPECT_EQ(g_insideFramed, walk.addresses[1]);
      EXPECT_EQ("uwtest_framed", walk.names[1]);
    } else {
      EXPECT_EQ(1u, walk.addresses.size());
    }
  }
  munmap(stack, page);
}

// A thread that could not be stopped is known only by its stack pointer and instruction address.
// Where its frame's CFA is defined by the frame pointer, the caller is found by scanning the stack
// for a return address: a word that points just after a call, preferably a call of the frame's own
// function, never a word that is no return address, and never far beyond the stack pointer. The
// frame's call frame information then recovers the frame pointer it saved, from the CFA the word
// implies, and the walk goes on above it without scanning. A stopped thread's walk, whose frame
// pointer is known, ends where the tables and the frame records end: nothing is scanned past it.
TEST(FRUnwind, AFrameWithoutAKnownFramePointerIsLeftByAScanForItsReturnAddress) {
  uwtest_callsFramed();
  const size_t page = 4096;
  const size_t pages = 6;
  uintptr_t* stack = static_cast<uintptr_t*>(
      mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(stack));
  uintptr_t notAfterACall = uintptr_t(&uwtest_framed);
  struct Case {
    const char* what;
    std::vector<std::pair<size_t, uintptr_t>> words;  // word index, value
    size_t returnSlot;                                // where the scan must find the caller; 0 none
    uintptr_t caller;
    bool stopped = false;  // every register known, the frame pointer zero
  } cases[] = {
      // A stale return address of an earlier call that went elsewhere lies closer than the frame's
      // own: the call of the frame's function wins.
      {"the frame's return address above a stale one",
       {{1, uintptr_t(stack + 40)},
        {2, notAfterACall},
        {3, g_insideFramed},
        {6, uintptr_t(stack + 20)},
        {7, g_framedCaller}},
       7,
       g_framedCaller},
      // A tail call leaves a return address after a call of another function: taken when nothing
      // better is found.
      {"only a return address after a call elsewhere",
       {{2, notAfterACall}, {6, uintptr_t(stack + 20)}, {7, g_insideFramed}},
       7,
       g_insideFramed},
      {"no word that is a return address",
       {{0, uintptr_t(stack + 3)}, {1, notAfterACall}, {2, 1}, {3, UINTPTR_MAX}},
       0,
       0},
      {"a return address beyond the scan's reach", {{2100, g_framedCaller}}, 0, 0},
      {"a stopped thread's first frame",
       {{6, uintptr_t(stack + 20)}, {7, g_framedCaller}},
       0,
       0,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(stack, 0, pages * page);
    for (const auto& [index, value] : c.words) stack[index] = value;
    if (c.returnSlot != 0) {
      // Above the found frame: a record at stack + 20 that leads to one more frame of
      // uwtest_framed, whose own record then ends the walk.
      stack[20] = 0;
      stack[21] = g_insideFramed;
    }
    FRMachineContext context = {};
    context.partialRegisters = !c.stopped;
    context.machineContext.__ss.__rip = g_insideFramed;
    context.machineContext.__ss.__rsp = uintptr_t(stack);
    // Unknown, so never used: taken for real, it would lead to this record and its address.
    if (!c.stopped) context.machineContext.__ss.__rbp = uintptr_t(stack + 30);
    stack[31] = 0x1234;

    FRStackCursor cursor;
    frsc_initWithMachineContext(&cursor, 100, &context);
    std::vector<uintptr_t> addresses;
    std::vector<bool> scanned;
    while (cursor.advanceCursor(&cursor)) {
      addresses.push_back(cursor.stackEntry.address);
      scanned.push_back(cursor.stackEntry.foundByStackScan);
    }
    if (c.returnSlot == 0) {
      EXPECT_EQ(std::vector<uintptr_t>{g_insideFramed}, addresses);
      continue;
    }
    // The scanned caller, then the frame its saved frame pointer leads to, by the tables.
    EXPECT_EQ((std::vector<uintptr_t>{g_insideFramed, c.caller, g_insideFramed}), addresses);
    EXPECT_EQ((std::vector<bool>{false, true, false}), scanned);
  }
  munmap(stack, pages * page);
}

// Read from /proc each time, and from the table taken while the environment is stopped: the same
// answers, to the byte at each end of a mapping.
TEST(FRUnwind, StackRegionIsTheMappingThatHoldsTheAddress) {
  const size_t page = size_t(sysconf(_SC_PAGESIZE));
  // Three pages with an inaccessible one in the middle: two mappings with a gap between them.
  char* area = static_cast<char*>(
      mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(0, mprotect(area + page, page, PROT_NONE));
  auto check = [&](const char* how) {
    SCOPED_TRACE(how);
    int local = 0;
    uintptr_t low = 0, high = 0;
    ASSERT_TRUE(frunwind_stackRegion(uintptr_t(&local), &low, &high));
    EXPECT_LE(low, uintptr_t(&local));
    EXPECT_GT(high, uintptr_t(&local));
    EXPECT_FALSE(frunwind_stackRegion(0x10, &low, &high));
    // Code is mapped but not writable: no stack lives there.
    EXPECT_FALSE(frunwind_stackRegion(uintptr_t(&uwtest_framed), &low, &high));
    for (char* address : {area, area + page - 1, area + 2 * page, area + 3 * page - 1}) {
      EXPECT_TRUE(frunwind_stackRegion(uintptr_t(address), &low, &high)) << address - area;
    }
    EXPECT_FALSE(frunwind_stackRegion(uintptr_t(area + page), &low, &high));
    EXPECT_FALSE(frunwind_stackRegion(uintptr_t(area + 2 * page - 1), &low, &high));
    ASSERT_TRUE(frunwind_stackRegion(uintptr_t(area + 2 * page), &low, &high));
    EXPECT_EQ(low, uintptr_t(area + 2 * page));
    EXPECT_GE(high, uintptr_t(area + 3 * page));  // it may merge with a mapping above

    EXPECT_EQ(1, frunwind_isExecutable(uintptr_t(&uwtest_framed)));
    EXPECT_EQ(0, frunwind_isExecutable(uintptr_t(&local)));
    EXPECT_EQ(0, frunwind_isExecutable(0x10));
    EXPECT_EQ(0, frunwind_isExecutable(UINTPTR_MAX));
  };
  check("from /proc");
  frunwind_snapshotMappings();
  check("from the table");
  frunwind_releaseMappings();
  munmap(area, 3 * page);
}

}  // namespace
