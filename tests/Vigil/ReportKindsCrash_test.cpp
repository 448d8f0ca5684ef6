// Every kind of stored report a crashing program leaves becomes a Vigil event: the helper crashes
// for real, a second launch reads the report back fixed up, and the event built from it is checked
// member by member against the report.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "Vigil/VigilEvent.h"
#include "Vigil/VigilRequest.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"
#include "tests/support/VigilCollector.h"

using fnd::Value;

namespace {

struct Crashed {
  Value report;
  Value event;
};

// Crashes the helper as named (a non-fatal kind reports and exits normally) and converts the one
// report it left.
Crashed crashAndConvert(const std::string& kind) {
  testsupport::ScratchDir dir;
  testsupport::ChildOutcome crash =
      testsupport::runChild(VIGIL_REPORT_HELPER_PATH, {dir.path(), "crash", kind});
  EXPECT_FALSE(crash.hung) << crash.output;
  if (kind.find("nonfatal") != std::string::npos) {
    EXPECT_EQ(crash.exitCode, 0) << crash.output;
  } else {
    EXPECT_NE(crash.termSignal, 0) << kind << " did not crash: " << crash.output;
  }
  std::string out = dir.file("reports.json");
  testsupport::ChildOutcome read =
      testsupport::runChild(VIGIL_REPORT_HELPER_PATH, {dir.path(), "read", out});
  EXPECT_EQ(read.exitCode, 0) << read.output;
  std::string text = testsupport::readFile(out);
  Value reports = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
  EXPECT_EQ(reports.count(), 1u) << text.substr(0, 2000);
  Crashed result{reports.at(0), Value()};
  if (result.report.isDictionary()) result.event = VigilEvent::convertReport(result.report);
  return result;
}

std::string hex(const Value& v) {
  char text[24];
  snprintf(text, sizeof text, "0x%016llx", (unsigned long long)v.integerValue());
  return text;
}

std::string withoutDashes(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '-'), s.end());
  return s;
}

Value imageContaining(const Value& images, uint64_t address) {
  for (const Value& image : images.elements()) {
    uint64_t start = uint64_t(image["image_addr"].integerValue());
    if (start <= address && address - start < uint64_t(image["image_size"].integerValue()))
      return image;
  }
  return Value();
}

// The helper as the crashed process saw itself (/proc/self/exe).
std::string helperPath() {
  return std::filesystem::canonical(VIGIL_REPORT_HELPER_PATH).string();
}

// Frames of a report thread against the event's frames: oldest first, each one's addresses,
// name and image. Frames of the helper itself are the program's own (in_app), unless the caller
// says none are; returns how many were.
size_t expectFrames(const Value& frames, const Value& thread, const Value& images,
                    bool ownFramesInApp = true) {
  const Value& raw = thread["backtrace"]["contents"];
  EXPECT_EQ(frames.count(), raw.count());
  if (frames.count() != raw.count()) return 0;
  size_t inApp = 0;
  for (size_t i = 0; i < raw.count(); ++i) {
    Value entry = raw.at(raw.count() - 1 - i), frame = frames.at(i);
    SCOPED_TRACE("frame " + std::to_string(i));
    EXPECT_EQ(frame["instruction_addr"].string(), hex(entry["instruction_addr"]));
    EXPECT_EQ(frame["symbol_addr"].string(), hex(entry["symbol_addr"]));
    EXPECT_EQ(frame["function"].string(),
              entry.contains("symbol_name") ? entry["symbol_name"].string() : "<redacted>");
    EXPECT_EQ(frame["platform"].string(), "native");
    Value image = imageContaining(images, uint64_t(entry["instruction_addr"].integerValue()));
    bool own = ownFramesInApp && image["name"].string() == helperPath();
    EXPECT_EQ(frame["in_app"], Value(own)) << image["name"].string();
    inApp += own;
    EXPECT_EQ(frame["package"], image["name"]);
    EXPECT_EQ(frame["image_addr"].string(), image ? hex(image["image_addr"]) : hex(Value(0)));
  }
  return inApp;
}

// The GNU build-id of an ELF file as readelf prints it (lowercase hex); empty when it has none.
std::string buildIDOf(const std::string& path) {
  std::string command = "readelf -n '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return "";
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  std::smatch match;
  if (!std::regex_search(output, match, std::regex("Build ID: ([0-9a-f]+)"))) return "";
  return match[1];
}

// The debug identifier a symbol server files an ELF module under: the build-id's first 16 bytes
// (zero-padded), the first three groups as little-endian integers.
std::string debugIDFromBuildID(std::string id) {
  id.resize(32, '0');
  auto bytes = [&](int from, int count, bool swap) {
    std::string out;
    for (int i = 0; i < count; ++i) out += id.substr((from + (swap ? count - 1 - i : i)) * 2, 2);
    return out;
  };
  return bytes(0, 4, true) + "-" + bytes(4, 2, true) + "-" + bytes(6, 2, true) + "-" +
         bytes(8, 2, false) + "-" + bytes(10, 6, false);
}

bool hasFunction(const Value& frames, const std::string& part) {
  for (const Value& frame : frames.elements())
    if (frame["function"].string().find(part) != std::string::npos) return true;
  return false;
}

// What every kind shares: top level, user section, threads, contexts and images.
void expectCommonMembers(const std::string& kind, const Value& report, const Value& event,
                         const Value& threads, const Value& system, const Value& images,
                         size_t breadcrumbs = 2, const char* level = "fatal") {
  SCOPED_TRACE(kind);
  std::string id = report["report"]["id"].string();
  EXPECT_EQ(event["event_id"].string(), withoutDashes(id));
  EXPECT_TRUE(std::regex_match(event["event_id"].string(), std::regex("[0-9A-F]{32}")));
  EXPECT_EQ(event["timestamp"], report["report"]["timestamp"]);
  EXPECT_TRUE(std::regex_match(event["timestamp"].string(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")));
  EXPECT_EQ(event["platform"].string(), "native");
  EXPECT_EQ(event["level"].string(), level);
  EXPECT_EQ(event["release"].string(), "42");
  EXPECT_EQ(event["tags"], Value::dictionary({{"kind", Value(kind)}}));
  EXPECT_EQ(event["extra"]["scenario"].string(), kind);
  EXPECT_EQ(event["fingerprint"], Value::array({Value("{{ default }}"), Value(kind)}));
  ASSERT_EQ(event["breadcrumbs"].count(), breadcrumbs);
  if (breadcrumbs > 0) {
    EXPECT_EQ(event["breadcrumbs"].at(1)["message"].string(), "second step");
  } else {
    EXPECT_FALSE(event.contains("breadcrumbs"));
  }

  // Threads: one per report thread, the crashed one without its trace (it is in the exception).
  ASSERT_EQ(event["threads"].count(), threads.count());
  int crashed = 0;
  for (size_t i = 0; i < threads.count(); ++i) {
    Value t = threads.at(i), e = event["threads"].at(i);
    SCOPED_TRACE("thread " + std::to_string(i));
    EXPECT_EQ(e["id"], t["index"]);
    EXPECT_EQ(e["crashed"], t["crashed"]);
    EXPECT_EQ(e["current"], t["current_thread"]);
    if (t.contains("name")) {
      EXPECT_EQ(e["name"], t["name"]);
    }
    if (t["crashed"].boolValue()) {
      ++crashed;
      EXPECT_FALSE(e.contains("stacktrace"));
      EXPECT_EQ(objectForKeyPath(event, "exception/values/0/thread_id"), t["index"]);
    } else if (t["backtrace"]["contents"].count() > 0) {
      expectFrames(e["stacktrace"]["frames"], t, images);
      EXPECT_EQ(e["stacktrace"]["registers"], t["registers"]["basic"]);
      EXPECT_FALSE(e["stacktrace"].contains("frames_omitted"));
    }
  }
  EXPECT_EQ(crashed, 1);

  Value contexts = event["contexts"];
  EXPECT_EQ(contexts["os"]["name"], system["system_name"]);
  EXPECT_EQ(contexts["os"]["version"], system["system_version"]);
  EXPECT_EQ(contexts["os"]["build"], system["os_version"]);
  EXPECT_EQ(contexts["os"]["kernel_version"], system["kernel_version"]);
  EXPECT_EQ(contexts["os"]["rooted"], system["jailbroken"]);
  EXPECT_EQ(contexts["device"]["family"].string(), "Linux");
  EXPECT_EQ(contexts["device"]["model"], system["machine"]);
  EXPECT_EQ(contexts["device"]["arch"], system["cpu_arch"]);
  EXPECT_EQ(contexts["runtime"],
            Value::dictionary({{"name", Value("VigilHelper")}, {"version", Value("42")}}));

  // Every image as an ELF module a server can look up: its debug identifier from the build-id
  // that readelf reads from the file, its path, its architecture.
  Value debugImages = event["debug_meta"]["images"];
  ASSERT_EQ(debugImages.count(), images.count());
  ASSERT_GT(images.count(), 0u);
  EXPECT_EQ(images.at(0)["name"].string(), helperPath());
  size_t checkedIDs = 0;
  for (size_t i = 0; i < images.count(); ++i) {
    Value image = images.at(i), mapped = debugImages.at(i);
    SCOPED_TRACE(image["name"].string());
    EXPECT_EQ(mapped["type"].string(), "elf");
    EXPECT_EQ(mapped["cpu_type"], image["cpu_type"]);
    EXPECT_EQ(mapped["cpu_subtype"], image["cpu_subtype"]);
    EXPECT_EQ(mapped["image_addr"].string(), hex(image["image_addr"]));
    EXPECT_EQ(mapped["image_vmaddr"].string(), hex(image["image_vmaddr"]));
    EXPECT_EQ(mapped["image_size"], image["image_size"]);
    EXPECT_EQ(mapped["name"], image["name"]);
    EXPECT_EQ(mapped["uuid"], image["uuid"]);
    EXPECT_EQ(mapped["code_file"], image["name"]);
    EXPECT_EQ(mapped["arch"].string(), "x86_64");
    EXPECT_TRUE(std::regex_match(mapped["debug_id"].string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-"
                                            "[0-9a-f]{12}")))
        << mapped["debug_id"].string();
    std::string buildID =
        image["name"].string().starts_with("/") ? buildIDOf(image["name"].string()) : "";
    if (!buildID.empty()) {
      EXPECT_EQ(mapped["debug_id"].string(), debugIDFromBuildID(buildID));
      ++checkedIDs;
    }
  }
  EXPECT_GE(checkedIDs, 2u) << "the helper and libc at least";
}

Value crashedThreadOf(const Value& threads) {
  for (const Value& t : threads.elements())
    if (t["crashed"].boolValue()) return t;
  return Value();
}

std::string text(const Value& v) {
  return std::to_string(v.integerValue());
}

TEST(VigilReportKinds, MachSignalCppExceptionAndLongTextReports) {
  struct Case {
    std::string kind, type, value, innermost;
  } cases[] = {
      {"mach", "EXC_BAD_ACCESS", "Exception 1, Code 1, Subcode 0", "vigil_helper_segv"},
      {"signal", "SIGABRT", "Signal 6, Code ", "vigil_helper_abort"},
      {"cpp-exception", "std::runtime_error", "vigil helper exception", "vigil_helper_throw"},
      {"long-text", "EXC_BAD_ACCESS", "Exception 1, Code 1, Subcode 0", "vigil_helper_segv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Crashed crashed = crashAndConvert(c.kind);
    const Value &report = crashed.report, &event = crashed.event;
    ASSERT_TRUE(event.isDictionary());
    Value threads = report["crash"]["threads"];
    expectCommonMembers(c.kind, report, event, threads, report["system"], report["binary_images"]);

    Value exception = objectForKeyPath(event, "exception/values/0");
    ASSERT_EQ(event["exception"]["values"].count(), 1u);
    EXPECT_EQ(exception["type"].string(), c.type);
    EXPECT_EQ(exception["value"].string().rfind(c.value, 0), 0u) << exception["value"].string();
    Value error = report["crash"]["error"];
    if (c.kind == "signal") {
      EXPECT_EQ(exception["value"].string(), "Signal 6, Code " + text(error["signal"]["code"]));
    }
    if (c.kind == "mach") {
      EXPECT_EQ(exception["value"].string(), "Exception " + text(error["mach"]["exception"]) +
                                                 ", Code " + text(error["mach"]["code"]) +
                                                 ", Subcode " + text(error["mach"]["subcode"]));
    }
    Value thread = crashedThreadOf(threads);
    // The helper's own functions, which crashed, are the program's frames.
    EXPECT_GT(expectFrames(exception["stacktrace"]["frames"], thread, report["binary_images"]), 0u);
    EXPECT_TRUE(hasFunction(exception["stacktrace"]["frames"], c.innermost));
    EXPECT_EQ(exception["stacktrace"]["registers"], thread["registers"]["basic"]);
    EXPECT_FALSE(exception["stacktrace"].contains("frames_omitted"));
    EXPECT_EQ(exception["thread_id"], thread["index"]);

    if (c.kind == "long-text") {
      // The crash-time writer embeds the user information whole, its 150000-byte value too; the
      // event cuts that value.
      EXPECT_FALSE(report["user"].contains("json_data"));
      EXPECT_EQ(report["user"]["extra"]["long"].string(), std::string(150000, 'x'));
      std::string cut = event["extra"]["long"].string();
      EXPECT_EQ(cut.size(), kVigilMaxStringLength + 3);
      EXPECT_TRUE(cut == std::string(kVigilMaxStringLength, 'x') + "...");
    }
  }
}

// A user-reported exception that ended the program is "fatal"; one the program went on after is
// an "error".
TEST(VigilReportKinds, UserReportedException) {
  for (bool fatal : {true, false}) {
    const char* kind = fatal ? "user" : "user-nonfatal";
    SCOPED_TRACE(kind);
    Crashed crashed = crashAndConvert(kind);
    const Value &report = crashed.report, &event = crashed.event;
    ASSERT_TRUE(event.isDictionary());
    Value threads = report["crash"]["threads"];
    EXPECT_EQ(report["crash"]["error"]["user_reported"]["fatal"], Value(fatal));
    expectCommonMembers(kind, report, event, threads, report["system"], report["binary_images"], 2,
                        fatal ? "fatal" : "error");

    Value exception = objectForKeyPath(event, "exception/values/0");
    EXPECT_EQ(exception["type"].string(), "VigilUserError");
    EXPECT_EQ(exception["value"].string(), fatal ? "fatal user error" : "non-fatal user error");
    // The reported trace last entry first, then the crashed thread's frames, none in the app; no
    // registers.
    Value frames = exception["stacktrace"]["frames"];
    Value thread = crashedThreadOf(threads);
    ASSERT_EQ(frames.count(), 2 + thread["backtrace"]["contents"].count());
    EXPECT_EQ(frames.at(0), Value::dictionary({{"function", Value("user frame two")}}));
    EXPECT_EQ(frames.at(1), Value::dictionary({{"function", Value("user frame one")}}));
    Value systemFrames = Value::array();
    for (size_t i = 2; i < frames.count(); ++i) systemFrames.append(frames.at(i));
    expectFrames(systemFrames, thread, report["binary_images"], false);
    EXPECT_TRUE(hasFunction(systemFrames, "vigil_helper_user"));
    EXPECT_EQ(exception["stacktrace"].keys(), std::vector<std::string>{"frames"});
  }
}

TEST(VigilReportKinds, RecrashReportUsesTheThreadThatCrashedInTheHandler) {
  Crashed crashed = crashAndConvert("recrash");
  const Value &report = crashed.report, &event = crashed.event;
  ASSERT_TRUE(event.isDictionary());
  ASSERT_EQ(report["report"]["type"].string(), "minimal");
  Value partial = report["recrash_report"];
  Value threads = Value::array({report["crash"]["crashed_thread"]});
  // The partial report lends its system section, images and user section.
  // The breadcrumbs were still in the writer's buffer at the second fault: none reached the disk.
  expectCommonMembers("recrash", report, event, threads, partial["system"],
                      partial["binary_images"], 0);
  Value exception = objectForKeyPath(event, "exception/values/0");
  EXPECT_EQ(exception["type"].string(), "SIGSEGV");
  expectFrames(exception["stacktrace"]["frames"], threads.at(0), partial["binary_images"]);
  EXPECT_TRUE(hasFunction(exception["stacktrace"]["frames"], "frcrashreport_writeStandardReport"));
}

// The collector takes the event of every kind as the client sends it. With VIGIL_KEEP_EVENTS set to
// a folder, what it stored is copied there, to be read by hand (tools/vigil_event_summary.py).
TEST(VigilReportKinds, TheCollectorStoresTheEventOfEveryKind) {
  testsupport::VigilCollector collector;
  for (const char* kind : {"mach", "signal", "cpp-exception", "user", "recrash", "long-text"}) {
    SCOPED_TRACE(kind);
    Crashed crashed = crashAndConvert(kind);
    std::shared_ptr<VigilRequest> request =
        VigilRequest::requestWithDSN(collector.dsn(), crashed.event);
    ASSERT_TRUE(request);
    testsupport::SendOutcome outcome = testsupport::sendAndWait(*request, collector.session());
    EXPECT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.error) << outcome.error->description();
    std::string name = crashed.event["event_id"].string() + ".json";
    std::map<std::string, Value> stored = collector.storedEvents();
    ASSERT_EQ(stored.count(name), 1u);
    const Value& event = stored[name];
    for (const char* path : {"level", "platform", "exception/values/0/type",
                             "exception/values/0/value", "exception/values/0/thread_id"}) {
      EXPECT_EQ(objectForKeyPath(event, path), objectForKeyPath(crashed.event, path)) << path;
    }
    EXPECT_EQ(objectForKeyPath(event, "exception/values/0/stacktrace/frames").count(),
              objectForKeyPath(crashed.event, "exception/values/0/stacktrace/frames").count());
    EXPECT_EQ(event["breadcrumbs"].count(), crashed.event["breadcrumbs"].count());
    EXPECT_EQ(event["threads"].count(), crashed.event["threads"].count());
    if (const char* keep = getenv("VIGIL_KEEP_EVENTS")) {
      testsupport::writeFile(std::string(keep) + "/" + kind + ".json",
                             testsupport::readFile(collector.storePath() + "/" + name));
    }
  }
}

}  // namespace
