// The zombie monitor in this process (each test runs in a process of its own: the hooks, once in,
// stay). Objects are freed through the runtime's own "dealloc" dispatch; the slot rules are tested
// on objects placed at chosen addresses, whose memory a "dealloc" of the test's own (under the
// monitor's hook) keeps instead of freeing.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <thread>

#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor_Zombie.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestWait.h"

namespace {

// Objects at chosen addresses inside one mapping; their "dealloc" reaches the test's, which keeps
// the memory (it was never malloc's).
class PlacedObjects {
 public:
  static constexpr size_t kSize = 0x400000 + 0x1000;

  PlacedObjects() {
    base_ = static_cast<char*>(
        mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    start_ = base_;
    end_ = base_ + kSize;
    Method dealloc =
        class_getInstanceMethod(objc_getClass("NSObject"), sel_registerName("dealloc"));
    freeing_ = reinterpret_cast<void (*)(id, SEL)>(
        method_setImplementation(dealloc, reinterpret_cast<IMP>(&keepPlaced)));
  }

  // An instance of cls at base + offset, with the plain class word.
  id at(size_t offset, Class cls) {
    auto* object = reinterpret_cast<uintptr_t*>(base_ + offset);
    *object = reinterpret_cast<uintptr_t>(cls);
    return reinterpret_cast<id>(object);
  }

  static void free(id object) { objrt_msgSend(object, sel_registerName("dealloc")); }

 private:
  static void keepPlaced(id object, SEL sel) {
    auto* p = reinterpret_cast<char*>(object);
    if (p >= start_ && p < end_) return;
    freeing_(object, sel);
  }

  char* base_;
  static inline char* start_ = nullptr;
  static inline char* end_ = nullptr;
  static inline void (*freeing_)(id, SEL) = nullptr;
};

Class subclassOf(const char* name, const char* superclass) {
  Class existing = objc_getClass(name);
  return existing != nullptr ? existing
                             : objrt_createClass(name, objc_getClass(superclass), nullptr, 0);
}

void enable() {
  frcm_setActiveMonitors(FRCrashMonitorTypeZombie);
  ASSERT_EQ(frcm_getActiveMonitors(), FRCrashMonitorType(FRCrashMonitorTypeZombie));
}

std::string nameOf(const void* address) {
  const char* name = frzombie_className(reinterpret_cast<uintptr_t>(address));
  return name != nullptr ? name : "(none)";
}

TEST(ZombieMonitor, RemembersTheClassOfFreedObjectsOfBothRoots) {
  id before = class_createInstance(subclassOf("QuaveTrack", "NSObject"), 0);
  objrt_release(before);
  EXPECT_EQ(nameOf(before), "(none)");  // nothing is recorded before the monitor is on

  enable();
  id track = class_createInstance(subclassOf("QuaveTrack", "NSObject"), 0);
  id proxy = class_createInstance(subclassOf("QuaveRemotePlayer", "NSProxy"), 0);
  id string = objrt_string_create("a string long enough to be stored");
  id live = class_createInstance(subclassOf("QuaveTrack", "NSObject"), 0);
  // Checked one by one: small objects lie side by side and may share a slot.
  objrt_release(track);
  EXPECT_EQ(nameOf(track), "QuaveTrack");
  objrt_release(proxy);
  EXPECT_EQ(nameOf(proxy), "QuaveRemotePlayer");
  objrt_release(string);
  EXPECT_EQ(nameOf(string), "__NSCFString");
  EXPECT_EQ(nameOf(live), "(none)");
  EXPECT_EQ(nameOf(nullptr), "(none)");
  objrt_release(live);
}

TEST(ZombieMonitor, ASlotKeepsOnlyTheLatestObjectFreedIntoIt) {
  PlacedObjects placed;
  enable();
  Class first = subclassOf("QuaveFirst", "NSObject");
  Class second = subclassOf("QuaveSecond", "NSObject");
  struct Case {
    const char* what;
    size_t firstOffset, secondOffset;
    const char* firstAfter;  // what the first address looks up as after both are freed
  } cases[] = {
      {"0x400000 apart: one slot", 0x80, 0x400080, "(none)"},
      {"one 128-byte block: one slot", 0x100, 0x140, "(none)"},
      {"next block: next slot", 0x200, 0x280, "QuaveFirst"},
      {"an address inside a freed object is not it", 0x300, 0x1300, "QuaveFirst"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id a = placed.at(c.firstOffset, first);
    id b = placed.at(c.secondOffset, second);
    PlacedObjects::free(a);
    EXPECT_EQ(nameOf(a), "QuaveFirst");
    PlacedObjects::free(b);
    EXPECT_EQ(nameOf(a), c.firstAfter);
    EXPECT_EQ(nameOf(b), "QuaveSecond");
    EXPECT_EQ(nameOf(reinterpret_cast<char*>(a) + 8), "(none)");
  }
}

// Asking the monitor set to drop the zombie monitor leaves it on: its hooks cannot be taken out.
TEST(ZombieMonitor, DisablingLeavesItEnabledAndRecording) {
  FRCrashMonitorAPI* api = frcm_zombie_getAPI();
  EXPECT_FALSE(api->isEnabled());
  api->setEnabled(false);  // the state it has: nothing happens
  EXPECT_FALSE(api->isEnabled());
  enable();
  frcm_setActiveMonitors(FRCrashMonitorTypeNone);
  EXPECT_EQ(frcm_getActiveMonitors(), FRCrashMonitorType(FRCrashMonitorTypeZombie));
  EXPECT_TRUE(api->isEnabled());
  id track = class_createInstance(subclassOf("QuaveTrack", "NSObject"), 0);
  objrt_release(track);
  EXPECT_EQ(nameOf(track), "QuaveTrack");
}

TEST(ZombieMonitor, AddsTheLastFreedExceptionToTheContext) {
  FRCrashMonitorAPI* api = frcm_zombie_getAPI();
  enable();
  FRCrash_MonitorContext context = {};
  api->addContextualInfoToEvent(&context);
  EXPECT_EQ(context.ZombieException.address, 0u);
  EXPECT_STREQ(context.ZombieException.name, "");

  struct Case {
    const char* what;
    std::string name, reason;
    std::string expectedName, expectedReason;
  } cases[] = {
      {"a stored name, a reason longer than its buffer", "QuavePlaylistException",
       std::string(2000, 'r'), "QuavePlaylistException", std::string(899, 'r')},
      {"a tagged name, a UTF-16 reason", "Short", "caf\xc3\xa9 ferm\xc3\xa9", "Short",
       "caf\xc3\xa9 ferm\xc3\xa9"},
      {"a name longer than its buffer", std::string(150, 'N'), "", std::string(99, 'N'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    id name = objrt_string_create(c.name.c_str());
    id reason = objrt_string_create(c.reason.c_str());
    id exception = objrt_exception_create(name, reason, nullptr);
    objrt_release(name);
    objrt_release(reason);
    objrt_release(exception);  // frees the texts too: the monitor copied them first
    api->addContextualInfoToEvent(&context);
    EXPECT_EQ(context.ZombieException.address, uint64_t(reinterpret_cast<uintptr_t>(exception)));
    EXPECT_EQ(std::string(context.ZombieException.name), c.expectedName);
    EXPECT_EQ(std::string(context.ZombieException.reason), c.expectedReason);
    EXPECT_EQ(nameOf(exception), "NSException");
  }
  // An exception without texts keeps the last ones.
  objrt_release(objrt_exception_create(nullptr, nullptr, nullptr));
  api->addContextualInfoToEvent(&context);
  EXPECT_EQ(std::string(context.ZombieException.name), std::string(99, 'N'));
}

// With no memory for its table the monitor says so, installs no hooks, and stays enabled.
TEST(ZombieMonitor, WithoutMemoryForItsTableItSaysSoAndRecordsNothing) {
  testsupport::ChildOutcome child = testsupport::runInChild([] {
    id track = class_createInstance(subclassOf("QuaveTrack", "NSObject"), 0);
    // The address space as it is now, and 64 KiB more: too little for the 512 KiB table.
    size_t pages = 0;
    if (FILE* f = fopen("/proc/self/statm", "r")) {
      if (fscanf(f, "%zu", &pages) != 1) pages = 0;
      fclose(f);
    }
    rlim_t limit = pages * size_t(sysconf(_SC_PAGESIZE)) + 65536;
    struct rlimit rl = {limit, limit};
    if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(10);
    frcm_zombie_getAPI()->setEnabled(true);
    objrt_release(track);
    bool enabled = frcm_zombie_getAPI()->isEnabled();
    bool recorded = frzombie_className(reinterpret_cast<uintptr_t>(track)) != nullptr;
    _exit(enabled && !recorded ? 0 : 11);
  });
  EXPECT_EQ(child.exitCode, 0) << child.output;
  EXPECT_NE(child.output.find("Error: Could not allocate 524288 bytes of memory. FRZombie NOT "
                              "installed!"),
            std::string::npos)
      << child.output;
}

// Two threads keep freeing objects of different classes into one slot while this one looks both
// addresses up: a lookup answers the address's own class or none, never the other's.
TEST(ZombieMonitor, ALookupNeverAnswersAnotherAddresssClass) {
  PlacedObjects placed;
  enable();
  id a = placed.at(0x80, subclassOf("QuaveFirst", "NSObject"));
  id b = placed.at(0x400080, subclassOf("QuaveSecond", "NSObject"));
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  auto freeing = [&stop, &started](id object) {
    PlacedObjects::free(object);
    started.fetch_add(1);
    while (!stop.load(std::memory_order_relaxed)) PlacedObjects::free(object);
  };
  std::thread first(freeing, a), second(freeing, b);
  // Under load the freeing threads may not have run yet: the lookups start once both have.
  bool bothStarted = testwait::waitFor([&started] { return started.load() == 2; });
  int wrong = 0, found = 0;
  for (int i = 0; bothStarted && i < 2000000; i++) {
    const char* name = frzombie_className(reinterpret_cast<uintptr_t>(i % 2 ? a : b));
    if (name == nullptr) continue;
    found++;
    if (strcmp(name, i % 2 ? "QuaveFirst" : "QuaveSecond") != 0) wrong++;
  }
  stop = true;
  first.join();
  second.join();
  ASSERT_TRUE(bothStarted);
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(found, 0);
}

}  // namespace
