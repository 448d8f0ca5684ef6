// Faults with the signal monitor installed and the report writer as the event callback, so that a
// report is left at the path given on the command line. Before faulting it prints the number of
// its threads, and the event callback prints the registers of the fault before the report is
// written.
//
//   report_crash_helper <report path>
//                       <segv|names|misbehave|recrash|recrash-long|recrash-no-descriptors|bench<N>>
//   report_crash_helper <report path> <memory|memory-nsexception>
//   report_crash_helper --read <report>...
//
// "names" renames two workers after the thread-name cache has taken their names (one through
// pthread_setname_np with a name longer than the kernel keeps, one past it, through
// /proc/self/task/TID/comm) and faults on a thread that names itself and faults at once.
// "misbehave" faults with a crash-notify callback that misuses the writer (see misbehave below).
// "recrash" faults a second time inside the report's user section, a crash inside the crash
// handler; "recrash-long" does so after a fault through a function with a 5000-byte name and
// with user info holding a 3000-byte console line; "recrash-no-descriptors" uses up every file
// descriptor before the second fault, so that no recrash report can be opened. "bench<N>" faults
// with N idle threads besides the main one and prints the time from just before the fault to the
// closed report ("reportNs="), after the clock reading at the fault ("faultNs=", so that a
// benchmark can also time the fault to the death of the process). "--read" fixes up and decodes
// each report as the facade reads it and prints the time for all of them ("readNs=").
#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "FRCrash/Recording/FRCrashCachedData.h"
#include "FRCrash/Recording/FRCrashCachedDataSnapshot.h"
#include "FRCrash/Recording/FRCrashReport.h"
#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/FRCrashReportSettings.h"
#include "FRCrash/Recording/Monitors/FRCrashMonitor.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"
#include "platform/objrt/Exception.h"
#include "platform/objrt/Objects.h"
#include "platform/objrt/Runtime.h"

namespace {

const char* g_reportPath = "";
constexpr int kWorkers = 4;
long long g_faultTime = 0;  // CLOCK_MONOTONIC nanoseconds just before the fault (benchmarks)

long long nowNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

void writeText(const char* text) {
  ssize_t ignored = write(STDOUT_FILENO, text, strlen(text));
  (void)ignored;
}

void printRegisters(const void* userContext);

void onEvent(FRCrash_MonitorContext* context) {
  if (context->crashedDuringCrashHandling) {
    frcrashreport_writeRecrashReport(context, g_reportPath);
  } else if (g_faultTime != 0) {
    frcrashreport_writeStandardReport(context, g_reportPath);
    char line[64];
    frfmt_format(line, sizeof(line), "reportNs=%lld\n", nowNs() - g_faultTime);
    writeText(line);
  } else {
    if (context->signal.userContext != nullptr) printRegisters(context->signal.userContext);
    frcrashreport_writeStandardReport(context, g_reportPath);
  }
}

void faultInUserSection(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "before_fault", "yes");
  *(volatile int*)nullptr = 2;
}

void faultWithoutDescriptors(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "before_fault", "yes");
  while (dup(STDERR_FILENO) >= 0) {
  }
  *(volatile int*)nullptr = 2;
}

// Files for the misbehaving callback, named after the report: a text file of two lines and a JSON
// file.
char g_textFile[600];
char g_jsonFile[600];

// A crash-notify callback that misuses the writer in every way it allows: NULL values, NULL names
// inside an object, data streams out of order, more ends than begins and containers left open.
// Each group starts with a member that must arrive, so the test can tell where the report went.
void misbehave(const FRCrashReportWriter* w) {
  static const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  w->addStringElement(w, "first", "kept");

  // NULL values.
  w->addJSONElement(w, "null_json", nullptr, true);
  w->addJSONElement(w, "null_json_open", nullptr, false);
  w->addIntegerElement(w, "inside_null_json_open", 1);
  w->endContainer(w);
  w->addTextFileElement(w, "missing_file", "/nonexistent/frcrash-test-file");
  w->addTextFileElement(w, "null_path", nullptr);
  w->addTextFileLinesElement(w, "null_lines_path", nullptr);
  w->addJSONFileElement(w, "null_json_path", nullptr, true);
  w->addStringElement(w, "null_string", nullptr);
  w->addDataElement(w, "null_data", nullptr, 4);
  w->addUUIDElement(w, "null_uuid", nullptr);
  w->addStringElement(w, "after_null_values", "kept");

  // NULL names inside an object: each element is left out, with whatever is added to it.
  w->addTextFileElement(w, nullptr, g_textFile);
  w->addTextFileLinesElement(w, nullptr, g_textFile);
  w->addJSONFileElement(w, nullptr, g_jsonFile, true);
  w->addJSONElement(w, nullptr, "{\"a\": 1}", true);
  w->addJSONElement(w, nullptr, "{\"a\": 1}", false);
  w->addIntegerElement(w, "inside_unnamed_json", 2);
  w->endContainer(w);
  w->addStringElement(w, nullptr, "x");
  w->addBooleanElement(w, nullptr, true);
  w->addIntegerElement(w, nullptr, 1);
  w->addUIntegerElement(w, nullptr, 1);
  w->addFloatingPointElement(w, nullptr, 1.5);
  w->addDataElement(w, nullptr, "ab", 2);
  w->addUUIDElement(w, nullptr, uuid);
  w->beginDataElement(w, nullptr);
  w->appendDataElement(w, "ab", 2);
  w->endDataElement(w);
  w->beginObject(w, nullptr);
  w->addIntegerElement(w, "inside_unnamed_object", 3);
  w->endContainer(w);
  w->beginArray(w, nullptr);
  w->addIntegerElement(w, nullptr, 4);
  w->endContainer(w);
  w->addStringElement(w, "after_null_names", "kept");

  // The text files, named, read back whole.
  w->addTextFileElement(w, "text_file", g_textFile);
  w->addTextFileLinesElement(w, "text_lines", g_textFile);
  w->addJSONFileElement(w, "json_file", g_jsonFile, true);

  // Data streams out of order.
  w->appendDataElement(w, "cd", 2);
  w->endDataElement(w);
  w->beginDataElement(w, "data_left_open");
  w->appendDataElement(w, "\x01\x02", 2);
  w->addIntegerElement(w, "after_open_data", 5);

  // More ends than begins: the sections around the callback stay open.
  w->endContainer(w);
  w->endContainer(w);
  w->endContainer(w);
  w->addStringElement(w, "after_extra_ends", "still in user");

  // Containers and a data stream left open.
  w->beginObject(w, "left_open");
  w->beginArray(w, "list_left_open");
  w->addIntegerElement(w, nullptr, 7);
  w->beginDataElement(w, nullptr);
  w->appendDataElement(w, "\xff", 1);
}

// The registers of the faulting instruction, as the kernel handed them to the signal handler.
void printRegisters(const void* userContext) {
  const greg_t* gregs = static_cast<const ucontext_t*>(userContext)->uc_mcontext.gregs;
  struct {
    const char* name;
    int index;
  } const registers[] = {{"rax", REG_RAX}, {"rbx", REG_RBX},   {"rcx", REG_RCX}, {"rdx", REG_RDX},
                         {"rdi", REG_RDI}, {"rsi", REG_RSI},   {"rbp", REG_RBP}, {"rsp", REG_RSP},
                         {"r8", REG_R8},   {"r9", REG_R9},     {"r10", REG_R10}, {"r11", REG_R11},
                         {"r12", REG_R12}, {"r13", REG_R13},   {"r14", REG_R14}, {"r15", REG_R15},
                         {"rip", REG_RIP}, {"rflags", REG_EFL}};
  char line[64];
  for (const auto& r : registers) {
    frfmt_format(line, sizeof(line), "register %s=%llu\n", r.name,
                 (unsigned long long)gregs[r.index]);
    writeText(line);
  }
}

pid_t g_workerTids[4];

// A worker: records its thread id (when given a place for it) and waits.
void* park(void* tidSlot) {
  if (tidSlot != nullptr)
    __atomic_store_n(static_cast<pid_t*>(tidSlot), gettid(), __ATOMIC_SEQ_CST);
  for (;;) pause();
  return nullptr;
}

int countThreads() {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') count++;
  }
  closedir(dir);
  return count;
}

// Whether the thread-name cache has caught up with the named workers.
bool workersCached() {
  frccd_freeze();
  int count = 0;
  const thread_t* threads = frccd_getAllThreads(&count);
  int named = 0;
  for (int i = 0; i < count; i++) {
    const char* name = frccd_getThreadName(threads[i]);
    if (name != nullptr && strncmp(name, "report-worker-", 14) == 0) named++;
  }
  frccd_unfreeze();
  return named == kWorkers;
}

}  // namespace

namespace reportcrash {
// A class with virtual functions, as the program's own objects are.
struct Player {
  virtual ~Player() = default;
  virtual void play() {}
  int volume = 11;
};
}  // namespace reportcrash

namespace {

struct MemoryScenario {
  reportcrash::Player* player;
  const char* text;
  id track;
  id date;
};

MemoryScenario makeMemoryScenario() {
  MemoryScenario m;
  m.player = new reportcrash::Player();
  m.text = strdup("quave playlist entry");
  objrt_ivar_spec ivars[] = {{"title", "@", 8, 8}, {"length", "q", 8, 8}};
  Class track = objrt_createClass("QVTrack", objc_getClass("NSObject"), ivars, 2);
  m.track = class_createInstance(track, 0);
  object_setIvar(m.track, class_getInstanceVariable(track, "title"),
                 objrt_string_create("Opening Theme"));
  char* base = reinterpret_cast<char*>(m.track);
  *reinterpret_cast<int64_t*>(base + ivar_getOffset(class_getInstanceVariable(track, "length"))) =
      215;
  m.date = objrt_date_createStored(1000.0);
  const char* hidden[] = {"__NSDate"};
  frcrashreport_setDoNotIntrospectClasses(hidden, 1);
  frcrashreport_setIntrospectMemory(true);
  printf("address rbx=%llu\naddress r12=%llu\naddress r13=%llu\naddress r15=%llu\n",
         (unsigned long long)(uintptr_t)m.player, (unsigned long long)(uintptr_t)m.text,
         (unsigned long long)(uintptr_t)m.track, (unsigned long long)(uintptr_t)m.date);
  fflush(stdout);
  return m;
}

}  // namespace

// Loads the values into callee-saved registers and faults at once, so that the report's registers
// hold them.
extern "C" __attribute__((noinline)) void report_crash_with_registers(uintptr_t rbx, uintptr_t r12,
                                                                      uintptr_t r13, uintptr_t r14,
                                                                      uintptr_t r15) {
  __asm__ volatile(
      "movq %0, %%rbx\n\t"
      "movq %1, %%r12\n\t"
      "movq %2, %%r13\n\t"
      "movq %3, %%r14\n\t"
      "movq %4, %%r15\n\t"
      "xorl %%eax, %%eax\n\t"
      "movl %%eax, (%%rax)\n\t"
      :
      : "m"(rbx), "m"(r12), "m"(r13), "m"(r14), "m"(r15)
      : "rax", "rbx", "r12", "r13", "r14", "r15", "memory");
}

// Exported and never inlined, so that the backtrace can name them in order.
extern "C" __attribute__((noinline)) void report_crash_three(void) {
  *(volatile int*)nullptr = 42;
}
extern "C" __attribute__((noinline)) void report_crash_two(void) {
  report_crash_three();
  __asm__ volatile("");
}
extern "C" __attribute__((noinline)) void report_crash_one(void) {
  report_crash_two();
  __asm__ volatile("");
}

// A thread that names itself (past the platform layer, as the kernel keeps it) and faults as
// soon as it has started.
extern "C" void* report_crash_fresh_thread(void*) {
  prctl(PR_SET_NAME, "fresh-crasher");
  report_crash_one();
  return nullptr;
}

// A function whose exported name is 5000 bytes long, as a deeply templated C++ name can be.
#define LONG_NAME_10(x) x x x x x x x x x x
#define LONG_NAME_PART "long_symbol_name_padding_0123456789012345678901234"
extern "C" __attribute__((noinline)) void report_crash_long_name(void) __asm__(
    "report_crash_long_" LONG_NAME_10(LONG_NAME_10(LONG_NAME_PART)));
extern "C" __attribute__((noinline)) void report_crash_long_name(void) {
  report_crash_two();
  __asm__ volatile("");
}

int readReports(int count, char** paths) {
  long long start = nowNs();
  for (int i = 0; i < count; i++) {
    FILE* file = fopen(paths[i], "rb");
    if (file == nullptr) return 1;
    std::string text;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), file)) > 0) text.append(buffer, n);
    fclose(file);
    char* fixed = frcrf_fixupCrashReport(text.c_str());
    if (fixed == nullptr) return 1;
    fnd::Value report = FRJSONCodec::decode(fixed, strlen(fixed), 0);
    free(fixed);
    if (report.isNone()) return 1;
  }
  printf("readNs=%lld\n", nowNs() - start);
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "--read") == 0) return readReports(argc - 2, argv + 2);
  if (argc < 3) return 2;
  g_reportPath = argv[1];
  bool recrash = strcmp(argv[2], "recrash") == 0;
  bool longRecrash = strcmp(argv[2], "recrash-long") == 0;
  bool noDescriptors = strcmp(argv[2], "recrash-no-descriptors") == 0;
  std::string userInfo = "{\"scenario\": \"crash\"}";
  if (strcmp(argv[2], "memory") == 0 || strcmp(argv[2], "memory-nsexception") == 0) {
    MemoryScenario m = makeMemoryScenario();
    frcm_setEventCallback(onEvent);
    if (strcmp(argv[2], "memory") == 0) {
      frcm_setActiveMonitors(FRCrashMonitorTypeSignal);
      report_crash_with_registers(uintptr_t(m.player), uintptr_t(m.text), uintptr_t(m.track), 5,
                                  uintptr_t(m.date));
    }
    frcm_setActiveMonitors(FRCrashMonitorTypeNSException);
    char reason[128];
    snprintf(reason, sizeof(reason), "the player at %p has no track", (void*)m.player);
    objrt_raise("QuavePlayerException", reason);
  }
  if (strncmp(argv[2], "bench", 5) == 0) {
    if (argv[2][strlen(argv[2]) - 1] == 'i') frcrashreport_setIntrospectMemory(true);
    for (int i = 0, n = atoi(argv[2] + 5); i < n; i++) {
      pthread_t thread;
      pthread_create(&thread, nullptr, park, nullptr);
    }
    frccd_init(60);
    frcm_setEventCallback(onEvent);
    frcm_setActiveMonitors(FRCrashMonitorTypeSignal);
    usleep(50000);
    printf("faultNs=%lld\n", nowNs());
    fflush(stdout);
    g_faultTime = nowNs();
    *(volatile int*)nullptr = 1;
  }

  pthread_t workers[kWorkers];
  for (int i = 0; i < kWorkers; i++) {
    pthread_create(&workers[i], nullptr, park, &g_workerTids[i]);
    char name[32];
    snprintf(name, sizeof(name), "report-worker-%d", i);
    pthread_setname_np(workers[i], name);
  }
  frccd_init(60);
  for (int waited = 0; !workersCached() && waited < 10000; waited += 10) usleep(10000);

  if (recrash || longRecrash) frcrashreport_setUserSectionWriteCallback(faultInUserSection);
  if (strcmp(argv[2], "misbehave") == 0) {
    snprintf(g_textFile, sizeof(g_textFile), "%s.txt", g_reportPath);
    snprintf(g_jsonFile, sizeof(g_jsonFile), "%s.in.json", g_reportPath);
    FILE* text = fopen(g_textFile, "w");
    FILE* json = fopen(g_jsonFile, "w");
    if (text == nullptr || json == nullptr) return 2;
    fputs("line one\n\"line two\"\n", text);
    fputs("{\"from_file\": [1, 2]}", json);
    fclose(text);
    fclose(json);
    frcrashreport_setUserSectionWriteCallback(misbehave);
  }
  if (noDescriptors) {
    struct rlimit few = {64, 64};  // so that using them all up is quick
    setrlimit(RLIMIT_NOFILE, &few);
    frcrashreport_setUserSectionWriteCallback(faultWithoutDescriptors);
  }
  if (longRecrash) {
    // A console line of 3000 bytes (decoded) with escapes all along, and a plain string over 499
    // bytes.
    std::string line;
    for (int i = 0; i < 120; i++) line += "console\\tline \\\"quoted\\\" \\u00e9 ";
    userInfo = "{\"scenario\": \"crash\", \"console_line\": \"" + line + "\", \"note\": \"" +
               std::string(600, 'n') + "\"}";
  }
  frcrashreport_setUserInfoJSON(userInfo.c_str());
  frcm_setEventCallback(onEvent);
  frcm_setActiveMonitors(FRCrashMonitorTypeSignal);

  printf("threads=%d\n", countThreads());
  fflush(stdout);
  if (strcmp(argv[2], "names") == 0) {
    // The cache holds what it had, as it does between two refreshes a minute apart.
    frccd_freeze();
    pthread_setname_np(workers[0], "renamed-after-install-with-a-long-name");
    char commPath[64];
    snprintf(commPath, sizeof(commPath), "/proc/self/task/%d/comm",
             (int)__atomic_load_n(&g_workerTids[1], __ATOMIC_SEQ_CST));
    FILE* comm = fopen(commPath, "w");
    if (comm == nullptr) return 5;
    fputs("kernel-renamed", comm);
    fclose(comm);
    pthread_t fresh;
    pthread_create(&fresh, nullptr, report_crash_fresh_thread, nullptr);
    for (;;) pause();
  }
  if (longRecrash) {
    report_crash_long_name();
  } else {
    report_crash_one();
  }
  return 3;
}
