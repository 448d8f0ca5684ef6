// Walks in a process that really crashed: the demo program aborts, faults or calls a null function
// pointer on its main thread or on a worker, with thirteen workers blocked in the C library (two
// of them blocking every signal, so that they cannot be stopped), and prints every thread's walk
// from its crash handler. Each walk must reach the program's own frames above the C library and
// end at the thread's first frame (start_thread and clone3 for workers), without repeats or a
// false overflow.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace {

struct Frame {
  uintptr_t address;
  std::string image;
  std::string name;
  bool scanned = false;  // found by a scan of the stack
};

struct Thread {
  std::string role;
  bool gaveUp = false;
  std::vector<Frame> frames;
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const Frame& f : frames) out.push_back(f.name);
    return out;
  }
};

struct DemoRun {
  std::vector<Thread> threads;
  int signal = 0;
  std::string output;
};

// Runs the demo to its death, with a generous deadline, and parses what its handler printed.
DemoRun runDemo(const char* kind, const char* where) {
  // Standard output only: the walks are parsed line by line.
  testsupport::ChildOutcome outcome =
      testsupport::runChild(UNWIND_CRASH_DEMO_PATH, {kind, where},
                            testsupport::capturing(testsupport::Capture::Output, 120));
  DemoRun run;
  run.output = outcome.output;
  run.signal = outcome.termSignal;

  std::istringstream lines(run.output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string word;
    words >> word;
    if (word == "thread") {
      Thread t;
      std::string tid, depthWord, gaveUpWord;
      int depth = 0, gaveUp = 0;
      words >> tid >> t.role >> depthWord >> depth >> gaveUpWord >> gaveUp;
      t.gaveUp = gaveUp != 0;
      run.threads.push_back(t);
    } else if (word == "frame" && !run.threads.empty()) {
      Frame f;
      std::string index, address, load, uuid, trust;
      words >> index >> address >> f.image >> f.name >> load >> uuid >> trust;
      f.address = std::stoul(address, nullptr, 16);
      f.scanned = trust == "scan";
      run.threads.back().frames.push_back(f);
    }
  }
  return run;
}

size_t indexOf(const Thread& t, const std::string& name, size_t from = 0) {
  for (size_t i = from; i < t.frames.size(); i++) {
    if (t.frames[i].name == name) return i;
  }
  return SIZE_MAX;
}

// The names appear in this order (others may lie between them).
void expectInOrder(const Thread& t, const std::vector<std::string>& names) {
  size_t at = 0;
  for (const std::string& name : names) {
    size_t found = indexOf(t, name, at);
    ASSERT_NE(SIZE_MAX, found) << name << " in " << testing::PrintToString(t.names());
    at = found + 1;
  }
}

bool inLibc(const Frame& f) {
  return f.image.find("libc.so") != std::string::npos;
}

TEST(FRUnwindCrash, EveryThreadIsWalkedToItsFirstFrame) {
  struct Case {
    const char* kind;
    const char* where;
    int signal;
  } cases[] = {{"abort", "main", SIGABRT},      {"abort", "worker", SIGABRT},
               {"segv", "worker", SIGSEGV},     {"nullcall", "main", SIGSEGV},
               {"nullcall", "worker", SIGSEGV}, {"overflow", "main", SIGSEGV}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " on " + c.where);
    DemoRun run = runDemo(c.kind, c.where);
    EXPECT_EQ(c.signal, run.signal);
    // The main thread, thirteen workers, and the crashing worker when there is one.
    bool onWorker = std::string(c.where) == "worker";
    ASSERT_EQ(onWorker ? 15u : 14u, run.threads.size()) << run.output;

    const Thread& crashed = run.threads[0];
    ASSERT_EQ("crashed", crashed.role);
    std::string entry = !onWorker ? "main" : "uwdemo_crashingThread";
    if (std::string(c.kind) == "overflow") {
      // The recursion fills the walk: a real overflow, every frame the recursing function.
      EXPECT_TRUE(crashed.gaveUp);
      EXPECT_EQ("uwdemo_overflow", crashed.frames.back().name);
    } else {
      EXPECT_FALSE(crashed.gaveUp);
      // The caller of abort (or the faulting function) and everything above it. The caller of a
      // function that does not return may end in a cold part of its own that the dynamic symbol
      // table does not name: it is found by its image.
      expectInOrder(crashed, {"uwdemo_level2", "uwdemo_level1", "uwdemo_crashWhenReady", entry});
      size_t level2 = indexOf(crashed, "uwdemo_level2");
      ASSERT_GE(level2, 1u);
      EXPECT_NE(std::string::npos, crashed.frames[level2 - 1].image.find("unwind_crash_demo"));
      if (std::string(c.kind) == "abort") {
        ASSERT_GE(level2, 2u);
        EXPECT_TRUE(inLibc(crashed.frames[level2 - 2])) << "abort itself";
      }
      if (std::string(c.kind) == "nullcall") {
        // The faulting address first, then the function that made the call, from the return
        // address the call left at the top of the stack.
        ASSERT_EQ(level2, 2u) << testing::PrintToString(crashed.names());
        EXPECT_EQ(0u, crashed.frames[0].address);
        EXPECT_EQ("uwdemo_crash", crashed.frames[1].name);
      }
      if (entry == "main") {
        EXPECT_EQ("_start", crashed.frames.back().name);
      }
      std::map<uintptr_t, int> seen;
      for (const Frame& f : crashed.frames) {
        EXPECT_EQ(1, ++seen[f.address]) << "repeated frame " << f.name;
      }
    }

    // Each worker's body, then uwdemo_worker, then start_thread and clone3 in the C library.
    std::map<std::string, int> bodies;
    int blocked = 0;
    for (size_t i = 1; i < run.threads.size(); i++) {
      const Thread& t = run.threads[i];
      SCOPED_TRACE(testing::PrintToString(t.names()));
      EXPECT_FALSE(t.gaveUp);
      if (t.role == "blocked") {
        // Never stopped: walked from the system call the kernel tells of, through the C library
        // into the program's three frames and on to the thread's first frame, as if stopped.
        blocked++;
        bool sleeps = indexOf(t, "uwdemo_blockedSleepInner") != SIZE_MAX;
        std::string body = sleeps ? "uwdemo_blockedSleep" : "uwdemo_blockedSigwait";
        size_t inner = indexOf(t, body + "Inner");
        ASSERT_EQ(2u, inner) << "the system call's function and its caller in the C library";
        EXPECT_TRUE(inLibc(t.frames[0]));
        EXPECT_TRUE(inLibc(t.frames[1]));
        ASSERT_EQ(inner + 6, t.frames.size());
        std::vector<std::string> names = t.names();
        EXPECT_EQ(
            (std::vector<std::string>{body + "Inner", body + "Middle", body, "uwdemo_worker"}),
            std::vector<std::string>(names.begin() + inner, names.begin() + inner + 4));
        EXPECT_TRUE(inLibc(t.frames[inner + 4]));
        EXPECT_TRUE(inLibc(t.frames[inner + 5]));
        bodies[body]++;
        // The C library's nanosleep saves no register, so the caller of the innermost frame,
        // whose CFA is its frame pointer, is found by the scan, and the frame pointer it saved
        // then carries the walk on; sigwait's frames save it, and nothing is scanned.
        for (size_t f = 0; f < t.frames.size(); f++) {
          EXPECT_EQ(sleeps && f == inner + 1, t.frames[f].scanned) << f;
        }
        continue;
      }
      EXPECT_EQ("other", t.role);
      for (const Frame& f : t.frames) EXPECT_FALSE(f.scanned) << f.name << " of a stopped thread";
      if (onWorker && indexOf(t, "main") != SIZE_MAX) {
        // The main thread, waiting for the crashing worker: it ends at the program's entry.
        EXPECT_EQ("_start", t.frames.back().name);
        continue;
      }
      size_t worker = indexOf(t, "uwdemo_worker");
      ASSERT_NE(SIZE_MAX, worker);
      ASSERT_EQ(worker + 3, t.frames.size()) << "start_thread and clone3 follow the entry";
      EXPECT_TRUE(inLibc(t.frames[worker + 1]));
      EXPECT_TRUE(inLibc(t.frames[worker + 2]));
      for (const char* body :
           {"uwdemo_condWait", "uwdemo_sleep", "uwdemo_join", "uwdemo_read", "uwdemo_mallocLoop",
            "uwdemo_spin", "uwdemo_deepRecursion", "uwdemo_cppWait"}) {
        if (indexOf(t, body) != SIZE_MAX) bodies[body]++;
      }
      if (indexOf(t, "uwdemo_deepRecursion") != SIZE_MAX) {
        int recursion = 0;
        for (const Frame& f : t.frames) recursion += f.name == "uwdemo_recurse";
        EXPECT_EQ(61, recursion);
      }
    }
    EXPECT_EQ(2, blocked);
    for (const Frame& f : crashed.frames) EXPECT_FALSE(f.scanned) << f.name;
    EXPECT_EQ((std::map<std::string, int>{{"uwdemo_blockedSigwait", 1},
                                          {"uwdemo_blockedSleep", 1},
                                          {"uwdemo_condWait", 4},
                                          {"uwdemo_cppWait", 1},
                                          {"uwdemo_deepRecursion", 1},
                                          {"uwdemo_join", 1},
                                          {"uwdemo_mallocLoop", 2},
                                          {"uwdemo_read", 1},
                                          {"uwdemo_sleep", 2},
                                          {"uwdemo_spin", 1}}),
              bodies);
  }
}

}  // namespace
