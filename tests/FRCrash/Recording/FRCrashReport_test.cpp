// The report writer on a filled crash context of this very process: every section in order with
// its keys, the thread objects, the embedded texts and JSON, and the recrash report over a report
// that was cut short. Reports are read back the way the facade reads them: fixed up, then decoded
// by the object decoder.
#include "FRCrash/Recording/FRCrashReport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/FRCrashReportSettings.h"
#include "FRCrash/Recording/Tools/FRCPU.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRStackCursor_Backtrace.h"
#include "FRCrash/Recording/Tools/FRStackCursor_MachineContext.h"
#include "tests/support/Files.h"
#include "tests/support/OutputCapture.h"
#include "tests/support/ScratchDir.h"

using fnd::Value;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// Not anonymous: the test bodies are exported, so that backtraces through them are named.
namespace report_test {

// Collects keys in the order entries() yields them. The tests compare these lists against the
// written order of sections and members.
std::vector<std::string> keysOf(const Value& v) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : v.entries()) keys.push_back(key);
  return keys;
}

// Decodes with no options. On failure, the test fails with the decoder's message and the text, and
// the returned Value is none.
Value parse(const std::string& text) {
  fnd::OptionalError error;
  Value v = FRJSONCodec::decode(text.data(), text.size(), 0, &error);
  EXPECT_FALSE(v.isNone()) << (error ? error->localizedDescription() : "") << "\n" << text;
  return v;
}

// Read as the facade reads a stored report.
Value readReport(const std::string& path) {
  // Fixup returns heap text that the caller frees. A null result fails the test and yields an
  // empty Value, so the checks that follow fail instead of crashing.
  std::string raw = readFile(path);
  char* fixed = frcrf_fixupCrashReport(raw.c_str());
  EXPECT_NE(fixed, nullptr) << raw;
  if (fixed == nullptr) return Value();
  std::string text(fixed);
  free(fixed);
  return parse(text);
}

// A crash context as a signal monitor fills it, from this thread's registers at the call of
// getcontext (the thread list is captured too). Everything lives as long as the fixture.
class ReportFixture : public ::testing::Test {
 protected:
  // Clears the process-wide user info, user section callback and memory introspection, so one
  // test's settings cannot reach the next. Then it zeroes the context and fills in the fields the
  // report sections print.
  void SetUp() override {
    frcrashreport_setUserInfoJSON(nullptr);
    frcrashreport_setUserSectionWriteCallback(nullptr);
    frcrashreport_setIntrospectMemory(false);
    memset(&context, 0, sizeof(context));
    context.eventID = "01234567-89AB-CDEF-0123-456789ABCDEF";
    context.crashType = FRCrashMonitorTypeSignal;
    context.faultAddress = 0x10;
    context.mach.type = 1;  // EXC_BAD_ACCESS
    context.mach.code = 1;  // KERN_INVALID_ADDRESS
    // Read back as 4294967295, which is checked in the first test.
    context.mach.subcode = -1;
    context.signal.signum = SIGSEGV;
    context.signal.sigcode = 1;  // SEGV_MAPERR
    context.System.systemName = "Linux";
    context.System.processName = "report-test";
    context.System.memorySize = 1000;
    context.System.usableMemory = 600;
    context.System.freeMemory = 400;
    context.AppState.launchesSinceLastCrash = 3;
    context.AppState.activeDurationSinceLaunch = 1.5;
  }
  // Resets the process-wide settings again, because tests set user info and callbacks.
  void TearDown() override {
    frcrashreport_setUserInfoJSON(nullptr);
    frcrashreport_setUserSectionWriteCallback(nullptr);
  }

  // Captures this thread's state; call it from the test body so that the frames stay live.
  void captureThisThread(ucontext_t* uc) {
    // Turns the getcontext registers into a machine context and a stack cursor of at most 150
    // frames. The context keeps pointers to these fixture members, so they must outlive every
    // write.
    frmc_getContextForSignal(uc, &machineContext);
    frsc_initWithMachineContext(&cursor, 150, &machineContext);
    context.offendingMachineContext = &machineContext;
    context.stackCursor = &cursor;
    context.registersAreValid = true;
  }

  // Unlinking first means a failed write shows up as a read failure, rather than as the previous
  // test's report.
  Value writeStandard() {
    std::string path = dir.file("report.json");
    unlink(path.c_str());
    frcrashreport_writeStandardReport(&context, path.c_str());
    return readReport(path);
  }

  ScratchDir dir;
  FRCrash_MonitorContext context;
  FRMachineContext machineContext;
  FRStackCursor cursor;
};

// A thread that waits until the test lets it go, so that the report lists a second thread.
struct ParkedThread {
  // The constructor waits for started, so the thread exists before the test captures the thread
  // list. The destructor sets release and joins, so the thread stays parked while the report is
  // written.
  pthread_t thread;
  std::atomic<bool> started{false};
  std::atomic<bool> release{false};
  static void* run(void* self) {
    auto* parked = static_cast<ParkedThread*>(self);
    parked->started = true;
    while (!parked->release) usleep(1000);
    return nullptr;
  }
  ParkedThread() {
    pthread_create(&thread, nullptr, run, this);
    while (!started) usleep(1000);
  }
  ~ParkedThread() {
    release = true;
    pthread_join(thread, nullptr);
  }
};

TEST_F(ReportFixture, StandardReportHasEverySectionAndKeyInOrder) {
  ParkedThread other;
  ucontext_t uc;
  // These registers are the reference for the rsp and rip values checked in the crashed thread's
  // entry.
  getcontext(&uc);
  captureThisThread(&uc);
  Value report = writeStandard();
  ASSERT_FALSE(report.isNone());

  EXPECT_EQ(keysOf(report), (std::vector<std::string>{"report", "binary_images", "process",
                                                      "system", "crash", "user", "debug"}));
  Value header = report["report"];
  EXPECT_EQ(keysOf(header),
            (std::vector<std::string>{"version", "id", "process_name", "timestamp", "type"}));
  EXPECT_EQ(header["version"].string(), "3.2.0");
  EXPECT_EQ(header["id"].string(), context.eventID);
  EXPECT_EQ(header["process_name"].string(), "report-test");
  EXPECT_EQ(header["type"].string(), "standard");
  EXPECT_EQ(header["timestamp"].string().size(), 20u);  // fixed up to date text

  // Images: the test program itself and libc, each with its build-id as UUID.
  bool sawProgram = false;
  bool sawLibc = false;
  for (const Value& image : report.get("binary_images").elements()) {
    EXPECT_EQ(keysOf(image),
              (std::vector<std::string>{"image_addr", "image_vmaddr", "image_size", "name", "uuid",
                                        "cpu_type", "cpu_subtype", "major_version", "minor_version",
                                        "revision_version"}));
    std::string name = image["name"].string();
    if (name.find("test_FRCrash_Recording") != std::string::npos) sawProgram = true;
    if (name.find("libc.so") != std::string::npos) {
      sawLibc = true;
      EXPECT_EQ(image["uuid"].string().size(), 36u);
    }
    EXPECT_EQ(image["cpu_type"].integerValue(), 0x1000007);
  }
  EXPECT_TRUE(sawProgram);
  EXPECT_TRUE(sawLibc);

  // The process section is written with no members.
  EXPECT_EQ(report["process"].count(), 0u);

  Value system = report["system"];
  EXPECT_EQ(keysOf(system), (std::vector<std::string>{"system_name",
                                                      "system_version",
                                                      "machine",
                                                      "model",
                                                      "kernel_version",
                                                      "os_version",
                                                      "jailbroken",
                                                      "boot_time",
                                                      "app_start_time",
                                                      "CFBundleExecutablePath",
                                                      "CFBundleExecutable",
                                                      "CFBundleIdentifier",
                                                      "CFBundleName",
                                                      "CFBundleVersion",
                                                      "CFBundleShortVersionString",
                                                      "app_uuid",
                                                      "cpu_arch",
                                                      "cpu_type",
                                                      "cpu_subtype",
                                                      "binary_cpu_type",
                                                      "binary_cpu_subtype",
                                                      "time_zone",
                                                      "process_name",
                                                      "process_id",
                                                      "parent_process_id",
                                                      "device_app_hash",
                                                      "build_type",
                                                      "storage",
                                                      "memory",
                                                      "application_stats"}));
  EXPECT_EQ(system["system_name"].string(), "Linux");
  // The context sets no machine, and the key is still written with a null value.
  EXPECT_TRUE(system.get("machine").isNull());
  EXPECT_EQ(keysOf(system["memory"]), (std::vector<std::string>{"size", "usable", "free"}));
  EXPECT_EQ(system["memory"]["usable"].integerValue(), 600);
  EXPECT_EQ(keysOf(system["application_stats"]),
            (std::vector<std::string>{"application_active", "application_in_foreground",
                                      "launches_since_last_crash", "sessions_since_last_crash",
                                      "active_time_since_last_crash",
                                      "background_time_since_last_crash", "sessions_since_launch",
                                      "active_time_since_launch", "background_time_since_launch"}));
  EXPECT_EQ(system["application_stats"]["launches_since_last_crash"].integerValue(), 3);
  EXPECT_DOUBLE_EQ(system["application_stats"]["active_time_since_launch"].doubleValue(), 1.5);

  Value error = report["crash"]["error"];
  EXPECT_EQ(keysOf(report["crash"]), (std::vector<std::string>{"error", "threads"}));
  EXPECT_EQ(keysOf(error), (std::vector<std::string>{"mach", "signal", "address", "type"}));
  EXPECT_EQ(keysOf(error["mach"]), (std::vector<std::string>{"exception", "exception_name", "code",
                                                             "code_name", "subcode"}));
  EXPECT_EQ(error["mach"]["exception_name"].string(), "EXC_BAD_ACCESS");
  EXPECT_EQ(error["mach"]["code_name"].string(), "KERN_INVALID_ADDRESS");
  EXPECT_EQ(error["mach"]["subcode"].integerValue(), 4294967295);  // -1 as unsigned 32 bits
  EXPECT_EQ(keysOf(error["signal"]),
            (std::vector<std::string>{"signal", "name", "code", "code_name"}));
  EXPECT_EQ(error["signal"]["name"].string(), "SIGSEGV");
  EXPECT_EQ(error["signal"]["code_name"].string(), "SEGV_MAPERR");
  EXPECT_EQ(error["address"].integerValue(), 0x10);
  EXPECT_EQ(error["type"].string(), "signal");

  // Threads: this one crashed, with registers, the stack window and a backtrace through this
  // test; the parked one is listed too.
  Value threads = report["crash"].get("threads");
  // One entry per thread in the machine context; there are at least two because of the parked
  // thread.
  ASSERT_EQ(int(threads.count()), frmc_getThreadCount(&machineContext));
  ASSERT_GE(threads.count(), 2u);
  int crashedCount = 0;
  for (size_t i = 0; i < threads.count(); i++) {
    Value thread = threads.at(i);
    EXPECT_EQ(thread["index"].integerValue(), int64_t(i));
    EXPECT_EQ(thread["backtrace"]["skipped"].integerValue(), 0);
    // Only the crashed thread carries a stack dump.
    if (!thread["crashed"].boolValue()) {
      EXPECT_FALSE(thread.contains("stack"));
      continue;
    }
    crashedCount++;
    EXPECT_EQ(keysOf(thread), (std::vector<std::string>{"backtrace", "registers", "index", "name",
                                                        "crashed", "current_thread", "stack"}));
    EXPECT_TRUE(thread["current_thread"].boolValue());
    // The name is read when the report is written (no thread-name cache runs here): the kernel's.
    std::string comm = readFile("/proc/thread-self/comm");
    // The comm file ends in a line feed, which the report's name omits.
    EXPECT_EQ(thread["name"].string() + "\n", comm);
    Value basic = thread["registers"]["basic"];
    ASSERT_EQ(basic.count(), 21u);
    EXPECT_EQ(keysOf(basic).front(), "rax");
    EXPECT_EQ(uint64_t(basic["rsp"].integerValue()), uint64_t(uc.uc_mcontext.gregs[REG_RSP]));
    EXPECT_EQ(uint64_t(basic["rip"].integerValue()), uint64_t(uc.uc_mcontext.gregs[REG_RIP]));
    EXPECT_EQ(keysOf(thread["registers"]["exception"]),
              (std::vector<std::string>{"trapno", "err", "faultvaddr"}));

    uint64_t sp = uint64_t(uc.uc_mcontext.gregs[REG_RSP]);
    Value stack = thread["stack"];
    EXPECT_EQ(keysOf(stack), (std::vector<std::string>{"grow_direction", "dump_start", "dump_end",
                                                       "stack_pointer", "overflow", "contents"}));
    EXPECT_EQ(stack["grow_direction"].string(), "-");
    // The window spans 80 bytes below and 160 bytes above the stack pointer. Those 240 bytes are
    // written as 480 hex characters.
    EXPECT_EQ(uint64_t(stack["dump_start"].integerValue()), sp - 80);
    EXPECT_EQ(uint64_t(stack["dump_end"].integerValue()), sp + 160);
    EXPECT_EQ(uint64_t(stack["stack_pointer"].integerValue()), sp);
    EXPECT_FALSE(stack["overflow"].boolValue());
    EXPECT_EQ(stack["contents"].string().size(), 480u);

    bool namesThisTest = false;
    // Finding this test's body needs the exported namespace, so that the frame has a symbol name.
    for (const Value& frame : thread["backtrace"]["contents"].elements()) {
      if (frame["symbol_name"].string().find(
              "ReportFixture_StandardReportHasEverySectionAndKeyInOrder_Test::TestBody") !=
          std::string::npos) {
        namesThisTest = true;
      }
    }
    EXPECT_TRUE(namesThisTest) << thread["backtrace"].description();
  }
  EXPECT_EQ(crashedCount, 1);

  EXPECT_EQ(report["user"].count(), 0u);
  EXPECT_EQ(report["debug"].count(), 0u);
}

// A two-address backtrace replaces the real one: one address resolves to a symbol and one does
// not.
TEST_F(ReportFixture, FramesAreSymbolicatedWhereAnImageHoldsThem) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  // A return address inside frcrashreport_writeStandardReport, and one that nothing maps.
  const uintptr_t addresses[] = {uintptr_t(&frcrashreport_writeStandardReport) + 1, 0x18};
  FRStackCursor backtrace;
  frsc_initWithBacktrace(&backtrace, addresses, 2, 0);
  context.stackCursor = &backtrace;
  Value frames = writeStandard()["crash"].get("threads");
  Value crashed;
  for (const Value& thread : frames.elements()) {
    if (thread["crashed"].boolValue()) crashed = thread;
  }
  Value contents = crashed["backtrace"]["contents"];
  ASSERT_EQ(contents.count(), 2u);
  Value named = contents.at(0);
  EXPECT_EQ(keysOf(named), (std::vector<std::string>{"object_name", "object_addr", "symbol_name",
                                                     "symbol_addr", "instruction_addr"}));
  EXPECT_EQ(named["symbol_name"].string(), "frcrashreport_writeStandardReport");
  EXPECT_EQ(uint64_t(named["symbol_addr"].integerValue()),
            uint64_t(uintptr_t(&frcrashreport_writeStandardReport)));
  // The object name is written without its folder path.
  EXPECT_EQ(named["object_name"].string().find('/'), std::string::npos);
  // For an address that no image maps, only instruction_addr is written.
  EXPECT_EQ(keysOf(contents.at(1)), (std::vector<std::string>{"instruction_addr"}));
  EXPECT_EQ(contents.at(1)["instruction_addr"].integerValue(), 0x18);
}

// One row per crash type: the type text it writes, and the members of its type-specific object.
struct ErrorCase {
  FRCrashMonitorType crashType;
  const char* type;                   // nullptr: no type written
  std::vector<std::string> typeKeys;  // members of the type-specific object, if any
};

TEST_F(ReportFixture, ErrorSectionByCrashType) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  context.CPPException.name = "St13runtime_error";
  context.NSException.name = "NSRangeException";
  context.crashReason = "index 0x1f beyond bounds";
  context.userException.name = "MyError";
  context.userException.language = "lua";
  context.userException.customStackTrace = "[\"frame one\", \"frame two\"]";
  // System and Zombie write no type. Instead they log that they cannot cause events.
  const ErrorCase cases[] = {
      {FRCrashMonitorTypeMachException, "mach", {}},
      {FRCrashMonitorTypeSignal, "signal", {}},
      {FRCrashMonitorTypeMainThreadDeadlock, "deadlock", {}},
      {FRCrashMonitorTypeCPPException, "cpp_exception", {"name"}},
      {FRCrashMonitorTypeNSException, "nsexception", {"name", "referenced_object"}},
      {FRCrashMonitorTypeUserReported, "user", {"name", "language", "backtrace", "fatal"}},
      {FRCrashMonitorTypeSystem, nullptr, {}},
      {FRCrashMonitorTypeZombie, nullptr, {}},
  };
  for (const ErrorCase& c : cases) {
    context.crashType = c.crashType;
    testsupport::OutputCapture log;
    Value error = writeStandard()["crash"]["error"];
    log.restore();
    // reason is always present here because crashReason is set for every case.
    std::vector<std::string> expected = {"mach", "signal", "address", "reason"};
    if (c.type != nullptr) expected.push_back("type");
    // The user-reported type writes its object under "user_reported", not under its type text.
    std::string member = c.type == nullptr               ? ""
                         : std::string(c.type) == "user" ? "user_reported"
                                                         : c.type;
    if (!c.typeKeys.empty()) expected.push_back(member);
    EXPECT_EQ(keysOf(error), expected) << c.crashType;
    EXPECT_EQ(error["reason"].string(), "index 0x1f beyond bounds");
    if (c.type == nullptr) {
      char line[100];
      snprintf(line, sizeof(line), "Crash monitor type 0x%x shouldn't be able to cause events!",
               c.crashType);
      EXPECT_NE(log.text().find(line), std::string::npos) << log.text();
      continue;
    }
    EXPECT_EQ(error["type"].string(), c.type);
    if (!c.typeKeys.empty()) {
      EXPECT_EQ(keysOf(error[member]), c.typeKeys) << c.type;
    }
  }
  // The thrown type is demangled on reading; the custom stack trace is embedded as JSON.
  context.crashType = FRCrashMonitorTypeCPPException;
  EXPECT_EQ(writeStandard()["crash"]["error"]["cpp_exception"]["name"].string(),
            "std::runtime_error");
  context.crashType = FRCrashMonitorTypeUserReported;
  Value backtrace = writeStandard()["crash"]["error"]["user_reported"].get("backtrace");
  EXPECT_EQ(backtrace, Value::array({"frame one", "frame two"}));
  // A custom stack trace that is not JSON becomes the error object.
  context.userException.customStackTrace = "[\"frame one\",";
  Value invalid = writeStandard()["crash"]["error"]["user_reported"]["backtrace"];
  // A custom stack trace that is not valid JSON is written as an object holding the decoder's
  // message and the raw text.
  EXPECT_EQ(invalid["error"].string(), "Invalid JSON data: Incomplete data");
  EXPECT_EQ(invalid["json_data"].string(), "[\"frame one\",");
}

// Covers a full 64-bit unsigned value, a null UUID and a 16-byte UUID written in the 8-4-4-4-12
// text form.
void addUserMembers(const FRCrashReportWriter* writer) {
  writer->addStringElement(writer, "from_callback", "yes");
  writer->addUIntegerElement(writer, "largest", UINT64_MAX);
  writer->addUUIDElement(writer, "no_uuid", nullptr);
  const unsigned char uuid[16] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                  0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
  writer->addUUIDElement(writer, "uuid", uuid);
}

TEST_F(ReportFixture, UserInfoComesFirstInTheUserSectionAndTheCallbackAddsAfterIt) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  frcrashreport_setUserInfoJSON("{\"account\": \"anna\"}");
  frcrashreport_setUserSectionWriteCallback(addUserMembers);
  Value report = writeStandard();
  Value user = report["user"];
  EXPECT_EQ(keysOf(user),
            (std::vector<std::string>{"account", "from_callback", "largest", "no_uuid", "uuid"}));
  EXPECT_EQ(user["account"].string(), "anna");
  EXPECT_EQ(user["largest"].integerValue(), -1);  // 2^64 - 1 through the signed path
  EXPECT_TRUE(user.get("no_uuid").isNull());
  EXPECT_EQ(user["uuid"].string(), "01234567-89AB-CDEF-FEDC-BA9876543210");
  EXPECT_EQ(keysOf(report).back(), "debug");

  // User info that is not JSON: the error object takes its place and still receives the
  // callback's members; the report stays one document.
  frcrashreport_setUserInfoJSON("{\"account\": ");
  report = writeStandard();
  user = report["user"];
  EXPECT_EQ(user["error"].string(), "Invalid JSON data: Incomplete data");
  EXPECT_EQ(user["json_data"].string(), "{\"account\": ");
  EXPECT_EQ(user["from_callback"].string(), "yes");
  EXPECT_EQ(keysOf(report).back(), "debug");
}

// The 3000-character line is split at the 1024-byte buffer into 1024, 1024 and 952 characters. The
// empty line and the final line without a line feed are both kept, giving 6 entries.
TEST_F(ReportFixture, ConsoleLogLinesLongerThanTheLineBufferAreSplitNotCut) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  std::string longLine;
  for (int i = 0; i < 3000; i++) longLine += char('a' + i % 26);
  std::string logPath = dir.file("console.log");
  writeFile(logPath, "first\n" + longLine + "\n\nlast without line feed");
  context.consoleLogPath = logPath.c_str();
  Value lines = writeStandard()["debug"].get("console_log");
  ASSERT_EQ(lines.count(), 6u);
  EXPECT_EQ(lines.at(0).string(), "first");
  EXPECT_EQ(lines.at(1).string().size(), 1024u);
  EXPECT_EQ(lines.at(1).string() + lines.at(2).string() + lines.at(3).string(), longLine);
  EXPECT_EQ(lines.at(4).string(), "");
  EXPECT_EQ(lines.at(5).string(), "last without line feed");
}

TEST_F(ReportFixture, RecrashReportEmbedsTheReportThatWasCutShort) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  std::string path = dir.file("report.json");
  frcrashreport_writeStandardReport(&context, path.c_str());
  std::string full = readFile(path);
  size_t threads = full.find("\"threads\"");
  ASSERT_NE(threads, std::string::npos);
  size_t cut = full.find("\"instruction_addr\"", threads);
  ASSERT_NE(cut, std::string::npos);
  // Keeps the text up to '"inst', five characters into the first instruction_addr key, so the
  // report stops inside the thread list.
  writeFile(path, full.substr(0, cut + 5));

  context.crashType = FRCrashMonitorTypeCPPException;
  context.CPPException.name = "St9bad_alloc";
  // The cut report is moved aside to report.old, embedded in the new report and then removed.
  frcrashreport_writeRecrashReport(&context, path.c_str());
  EXPECT_NE(access(dir.file("report.old").c_str(), F_OK), 0);  // the temporary copy is gone
  Value report = readReport(path);
  // The recrash report holds the partial report, then a minimal header and crash section.
  EXPECT_EQ(keysOf(report), (std::vector<std::string>{"recrash_report", "report", "crash"}));
  Value partial = report["recrash_report"];
  EXPECT_EQ(keysOf(partial),
            (std::vector<std::string>{"report", "binary_images", "process", "system", "crash"}));
  EXPECT_EQ(partial["report"]["type"].string(), "standard");
  EXPECT_EQ(partial["report"]["timestamp"].string().size(), 20u);
  EXPECT_EQ(keysOf(partial["crash"]), (std::vector<std::string>{"error", "threads"}));
  EXPECT_GE(partial["crash"].get("threads").count(), 1u);

  EXPECT_EQ(report["report"]["type"].string(), "minimal");
  Value crash = report["crash"];
  EXPECT_EQ(keysOf(crash), (std::vector<std::string>{"error", "crashed_thread"}));
  EXPECT_EQ(crash["error"]["type"].string(), "cpp_exception");
  EXPECT_EQ(crash["error"]["cpp_exception"]["name"].string(), "std::bad_alloc");
  Value thread = crash["crashed_thread"];
  EXPECT_TRUE(thread["crashed"].boolValue());
  // The crashed thread's index is the one the machine context gives for the captured thread.
  EXPECT_EQ(thread["index"].integerValue(),
            frmc_indexOfThread(&machineContext, frmc_getThreadFromContext(&machineContext)));
  EXPECT_TRUE(thread.contains("stack"));
  EXPECT_FALSE(thread.contains("notable_addresses"));
}

// The folder does not exist, so opening fails. No file appears, and the failure is logged with the
// path.
TEST_F(ReportFixture, NoReportWhenTheFileCannotBeOpened) {
  ucontext_t uc;
  getcontext(&uc);
  captureThisThread(&uc);
  std::string path = dir.file("missing-folder/report.json");
  testsupport::OutputCapture log;
  frcrashreport_writeStandardReport(&context, path.c_str());
  log.restore();
  EXPECT_NE(access(path.c_str(), F_OK), 0);
  EXPECT_NE(log.text().find("Could not open crash report file " + path), std::string::npos);
}

}  // namespace report_test
