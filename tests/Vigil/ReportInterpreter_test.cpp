// The interpreter on small hand-made reports: the rules of frames, threads, images and the top
// level, and reports that are not what this version writes (newer, cut short, mistyped, huge).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "Vigil/VigilEvent.h"

using fnd::Value;

namespace {

Value parse(const std::string& json) {
  Value v = FRJSONCodec::decode(json.data(), json.size(), FRJSONDecodeOptionNone);
  EXPECT_TRUE(v.isDictionary()) << json;
  return v;
}

// Three threads, the third crashed; two images, a system library and the program itself.
Value fixture() {
  return parse(R"({
    "report": {"version": "3.2.0", "id": "ab12-CD34-ef56", "timestamp": "2024-01-02T03:04:05Z",
               "type": "standard"},
    "binary_images": [
      {"image_addr": 4096, "image_vmaddr": 0, "image_size": 4096, "name": "/usr/lib/libc.so.6",
       "uuid": "0A0B", "cpu_type": 16777223, "cpu_subtype": 3},
      {"image_addr": 65536, "image_vmaddr": 16, "image_size": 4096,
       "name": "/opt/quave/bin/Quave", "uuid": null, "cpu_type": 16777223,
       "cpu_subtype": 3}
    ],
    "system": {"system_name": "Linux Debian", "system_version": "12", "machine": "x86_64",
               "model": "pc", "os_version": "#1 SMP", "kernel_version": "6.1.0",
               "jailbroken": false, "cpu_arch": "x86_64", "CFBundleName": "Quave",
               "CFBundleVersion": "9", "CFBundleExecutablePath": "/opt/quave/bin/Quave"},
    "crash": {
      "error": {"type": "signal", "signal": {"signal": 11, "code": 0, "name": "SIGSEGV"},
                "mach": {"exception": 1, "code": 1, "subcode": 0}},
      "threads": [
        {"backtrace": {"contents": [{"instruction_addr": 4100, "symbol_addr": 4097,
                                     "symbol_name": "read"}], "skipped": 5},
         "registers": {"basic": {"rip": 4100}}, "index": 0, "name": "main", "crashed": false,
         "current_thread": false},
        {"backtrace": {"contents": [], "skipped": 0}, "index": 1, "dispatch_queue": "queue",
         "crashed": false, "current_thread": true},
        {"backtrace": {"contents": [
            {"instruction_addr": 65600, "symbol_addr": 65590, "symbol_name": "C"},
            {"instruction_addr": 4200},
            {"instruction_addr": 999999, "symbol_addr": 999990, "symbol_name": "A"}],
          "skipped": 0},
         "registers": {"basic": {"rip": 65600, "rsp": 8}}, "index": 2, "crashed": true,
         "current_thread": false}
      ]
    },
    "user": {"tags": {"t": "1"}, "extra": {"e": 2}, "fingerprint": ["f"],
             "breadcrumbs": [{"message": "m"}]}
  })");
}

// A report read back with the symbolicator: its names stand in where the crash found none, with
// their start addresses, and source positions go along; a name the crash found comes first.
TEST(ReportInterpreter, NamesAndSourcePositionsFoundAtReadTime) {
  Value report = fixture();
  Value contents = report["crash"]["threads"].at(2)["backtrace"]["contents"];
  Value named = contents.at(0);
  named.set("symbolicated_name", Value("C(int)"));
  named.set("symbolicated_addr", Value(65591));
  named.set("source_file", Value("/src/c.cpp"));
  named.set("source_line", Value(12));
  named.set("source_column", Value(3));
  Value unnamed = contents.at(1);
  unnamed.set("symbolicated_name", Value("__libc_start_call_main"));
  unnamed.set("symbolicated_addr", Value(4150));
  unnamed.set("source_file", Value("../sysdeps/nptl/libc_start_call_main.h"));
  unnamed.set("source_line", Value(58));

  Value frames =
      objectForKeyPath(VigilEvent::convertReport(report), "exception/values/0/stacktrace/frames");
  ASSERT_EQ(frames.count(), 3u);
  EXPECT_EQ(frames.at(1)["function"].string(), "__libc_start_call_main");
  EXPECT_EQ(frames.at(1)["symbol_addr"].string(), "0x0000000000001036");
  EXPECT_EQ(frames.at(1)["filename"].string(), "../sysdeps/nptl/libc_start_call_main.h");
  EXPECT_EQ(frames.at(1)["lineno"].integerValue(), 58);
  EXPECT_FALSE(frames.at(1).contains("colno"));
  EXPECT_EQ(frames.at(2)["function"].string(), "C");
  EXPECT_EQ(frames.at(2)["symbol_addr"].string(), "0x0000000000010036");
  EXPECT_EQ(frames.at(2)["filename"].string(), "/src/c.cpp");
  EXPECT_EQ(frames.at(2)["lineno"].integerValue(), 12);
  EXPECT_EQ(frames.at(2)["colno"].integerValue(), 3);
  EXPECT_FALSE(frames.at(0).contains("filename"));  // nothing found for it
}

TEST(ReportInterpreter, SignalEventFromTheFixture) {
  Value report = fixture();
  auto interpreter = ReportInterpreter::interpreterForReport(report);
  ASSERT_TRUE(interpreter);
  EXPECT_EQ(interpreter->crashedThreadIndex(), 2);
  Value event = VigilEvent::convertReport(report);

  EXPECT_EQ(event.keys(),
            (std::vector<std::string>{"event_id", "timestamp", "platform", "level", "release",
                                      "tags", "extra", "fingerprint", "exception", "threads",
                                      "contexts", "breadcrumbs", "debug_meta"}));
  EXPECT_EQ(event["event_id"].string(), "ab12CD34ef56");  // dashes gone, letter case kept
  EXPECT_EQ(event["timestamp"].string(), "2024-01-02T03:04:05Z");
  EXPECT_EQ(event["level"].string(), "fatal");
  EXPECT_EQ(event["release"].string(), "9");
  EXPECT_EQ(event["breadcrumbs"], report["user"]["breadcrumbs"]);

  Value exception = objectForKeyPath(event, "exception/values/0");
  EXPECT_EQ(event["exception"]["values"].count(), 1u);
  EXPECT_EQ(exception["type"].string(), "SIGSEGV");
  EXPECT_EQ(exception["value"].string(), "Signal 11, Code 0");
  EXPECT_EQ(exception["thread_id"].integerValue(), 2);
  EXPECT_EQ(exception["stacktrace"]["registers"],
            report["crash"]["threads"].at(2)["registers"]["basic"]);

  // Entries C, (unnamed), A innermost first give frames A, (unnamed), C.
  Value frames = exception["stacktrace"]["frames"];
  ASSERT_EQ(frames.count(), 3u);
  EXPECT_EQ(frames.at(0),  // in no image: no package, image address zero
            Value::dictionary({{"function", Value("A")},
                               {"image_addr", Value("0x0000000000000000")},
                               {"platform", Value("native")},
                               {"instruction_addr", Value("0x00000000000f423f")},
                               {"symbol_addr", Value("0x00000000000f4236")},
                               {"in_app", Value(false)}}));
  EXPECT_EQ(frames.at(1)["function"].string(), "<redacted>");
  EXPECT_EQ(frames.at(1)["package"].string(), "/usr/lib/libc.so.6");
  EXPECT_EQ(frames.at(1)["symbol_addr"].string(), "0x0000000000000000");
  EXPECT_EQ(frames.at(2)["function"].string(), "C");
  EXPECT_EQ(frames.at(2)["image_addr"].string(), "0x0000000000010000");
  EXPECT_EQ(frames.at(2)["in_app"], Value(true));

  // Threads: the crashed one without a trace, the empty one without one too; names fall back to
  // the queue; "skipped" 5 gives 1 and 6.
  Value threads = event["threads"];
  ASSERT_EQ(threads.count(), 3u);
  EXPECT_EQ(threads.at(0)["stacktrace"]["frames_omitted"], Value::array({Value("1"), Value("6")}));
  EXPECT_EQ(threads.at(0)["stacktrace"]["registers"], Value::dictionary({{"rip", Value(4100)}}));
  EXPECT_EQ(threads.at(0)["name"].string(), "main");
  EXPECT_EQ(threads.at(1), Value::dictionary({{"id", Value(1)},
                                              {"crashed", Value(false)},
                                              {"current", Value(true)},
                                              {"name", Value("queue")}}));
  EXPECT_EQ(threads.at(2).keys(), (std::vector<std::string>{"id", "crashed", "current"}));
  EXPECT_FALSE(exception["stacktrace"].contains("frames_omitted"));

  EXPECT_EQ(event["contexts"]["device"], Value::dictionary({{"family", Value("Linux")},
                                                            {"model", Value("x86_64")},
                                                            {"model_id", Value("pc")},
                                                            {"arch", Value("x86_64")}}));
  EXPECT_EQ(event["contexts"]["os"]["rooted"], Value(false));
  EXPECT_EQ(event["contexts"]["runtime"]["name"].string(), "Quave");

  EXPECT_EQ(event["platform"].string(), "native");
  Value images = event["debug_meta"]["images"];
  ASSERT_EQ(images.count(), 2u);
  EXPECT_EQ(images.at(0)["image_addr"].string(), "0x0000000000001000");
  EXPECT_EQ(images.at(0)["image_size"].integerValue(), 4096);
  EXPECT_EQ(images.at(0)["type"].string(), "elf");
  EXPECT_EQ(images.at(0)["code_file"].string(), "/usr/lib/libc.so.6");
  EXPECT_EQ(images.at(0)["arch"].string(), "x86_64");
  EXPECT_FALSE(images.at(0).contains("debug_id"));  // "0A0B" is no build-id UUID
  EXPECT_EQ(images.at(1)["image_vmaddr"].string(), "0x0000000000000010");
  EXPECT_FALSE(images.at(1).contains("uuid"));  // null in the report: left out
  EXPECT_FALSE(images.at(1).contains("debug_id"));
}

// The build-id 8b5e766967f5ae8130badd5fe8d1429501fe4d75 (readelf's form) is the image UUID
// 8B5E7669-67F5-AE81-30BA-DD5FE8D14295 in a report, and the debug identifier that symbol files
// give that module, 69765e8b-f567-81ae-30ba-dd5fe8d14295.
TEST(ReportInterpreter, DebugIdentifierFromTheBuildIdUUID) {
  struct Case {
    Value uuid;
    Value debugID;
  } cases[] = {
      {Value("8B5E7669-67F5-AE81-30BA-DD5FE8D14295"),
       Value("69765e8b-f567-81ae-30ba-dd5fe8d14295")},
      {Value("00112233-4455-6677-8899-aabbccddeeff"),
       Value("33221100-5544-7766-8899-aabbccddeeff")},
      // An eight-byte build-id, zero-padded in the report.
      {Value("01020304-0506-0708-0000-000000000000"),
       Value("04030201-0605-0807-0000-000000000000")},
      {Value("8B5E766967F5AE8130BADD5FE8D14295"), Value()},
      {Value("8B5E7669-67F5-AE81-30BA-DD5FE8D1429G"), Value()},
      {Value("8B5E7669+67F5-AE81-30BA-DD5FE8D14295"), Value()},
      {Value(42), Value()},
      {Value(), Value()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReportInterpreter::debugIDForUUID(c.uuid), c.debugID) << c.uuid.description();
  }

  Value report = fixture();
  report["binary_images"].at(1).set("uuid", Value("8B5E7669-67F5-AE81-30BA-DD5FE8D14295"));
  Value image = VigilEvent::convertReport(report)["debug_meta"]["images"].at(1);
  EXPECT_EQ(image, Value::dictionary({{"type", Value("elf")},
                                      {"cpu_type", Value(16777223)},
                                      {"cpu_subtype", Value(3)},
                                      {"image_addr", Value("0x0000000000010000")},
                                      {"image_size", Value(4096)},
                                      {"image_vmaddr", Value("0x0000000000000010")},
                                      {"name", Value("/opt/quave/bin/Quave")},
                                      {"uuid", Value("8B5E7669-67F5-AE81-30BA-DD5FE8D14295")},
                                      {"debug_id", Value("69765e8b-f567-81ae-30ba-dd5fe8d14295")},
                                      {"code_file", Value("/opt/quave/bin/Quave")},
                                      {"arch", Value("x86_64")}}));
}

// The program's own frames: the executable and what lies in its folder tree, but nothing under
// the system's library folders and not the vDSO.
TEST(ReportInterpreter, FramesInTheProgramsOwnImagesAreInApp) {
  struct Case {
    std::string executable, image;
    bool inApp;
  } cases[] = {
      {"/opt/quave/bin/Quave", "/opt/quave/bin/Quave", true},
      {"/opt/quave/bin/Quave", "/opt/quave/bin/plugins/libcodec.so", true},
      {"/opt/quave/bin/Quave", "/opt/quave/bin/./libquave.so", true},
      {"/opt/quave/bin/Quave", "/opt/quave/bin/../lib/libquave.so", false},
      {"/opt/quave/bin/Quave", "/opt/quave/binaries/libx.so", false},
      {"/opt/quave/bin/Quave", "/lib/x86_64-linux-gnu/libc.so.6", false},
      {"/opt/quave/bin/Quave", "/usr/lib/x86_64-linux-gnu/libstdc++.so.6", false},
      {"/opt/quave/bin/Quave", "/lib64/ld-linux-x86-64.so.2", false},
      {"/opt/quave/bin/Quave", "linux-vdso.so.1", false},
      {"/opt/quave/bin/Quave", "", false},
      // A program installed among the system's libraries: itself only.
      {"/usr/lib/quave/Quave", "/usr/lib/quave/Quave", true},
      {"/usr/lib/quave/Quave", "/usr/lib/quave/libquave.so", false},
      // A program at the root: its folder holds everything, so only the program counts.
      {"/Quave", "/Quave", true},
      {"/Quave", "/opt/other/libx.so", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.executable + " " + c.image);
    Value report = fixture();
    report["system"].set("CFBundleExecutablePath", Value(c.executable));
    report["binary_images"].at(1).set("name", Value(c.image));
    Value frames =
        objectForKeyPath(VigilEvent::convertReport(report), "exception/values/0/stacktrace/frames");
    ASSERT_EQ(frames.count(), 3u);
    EXPECT_EQ(frames.at(2)["in_app"], Value(c.inApp));  // in image 1
    EXPECT_EQ(frames.at(1)["in_app"], Value(false));    // in libc
  }
  // A report without the executable's path: the first image is the program.
  Value report = fixture();
  report["system"].remove("CFBundleExecutablePath");
  report["binary_images"].at(0).set("name", Value("/opt/quave/bin/Quave"));
  report["binary_images"].at(1).set("name", Value("/opt/quave/bin/libquave.so"));
  Value frames =
      objectForKeyPath(VigilEvent::convertReport(report), "exception/values/0/stacktrace/frames");
  EXPECT_EQ(frames.at(1)["in_app"], Value(true));
  EXPECT_EQ(frames.at(2)["in_app"], Value(true));
}

TEST(ReportInterpreter, ErrorTypesPickTheirInterpreter) {
  struct Case {
    std::string type, error, expectedType, expectedValue;
  } cases[] = {
      {"nsexception", R"("nsexception": {"name": "NSRangeException"}, "reason": "out")",
       "NSRangeException", "out"},
      {"cpp_exception", R"("cpp_exception": {"name": "std::bad_alloc"}, "reason": "r")",
       "std::bad_alloc", "r"},
      {"mach", R"("mach": {"exception": 1, "exception_name": "EXC_BAD_ACCESS", "code": 2,
                  "subcode": 3})",
       "EXC_BAD_ACCESS", "Exception 1, Code 2, Subcode 3"},
      {"user", R"("user_reported": {"name": "N", "backtrace": [{"function": "f1"}, "f2", 7]},
                  "reason": "why")",
       "N", "why"},
      // The message the C library gave before it aborted follows the signal.
      {"signal", R"("signal": {"signal": 6, "name": "SIGABRT", "code": 4294967290},
                    "reason": "free(): double free detected in tcache 2")",
       "SIGABRT", "Signal 6, Code 4294967290: free(): double free detected in tcache 2"},
      {"signal", R"("signal": {"signal": 6, "name": "SIGABRT", "code": 0})", "SIGABRT",
       "Signal 6, Code 0"},
  };
  for (const Case& c : cases) {
    Value report = fixture();
    Value error = parse("{\"type\": \"" + c.type + "\", " + c.error + "}");
    report["crash"].set("error", error);
    Value exception = objectForKeyPath(VigilEvent::convertReport(report), "exception/values/0");
    EXPECT_EQ(exception["type"].string(), c.expectedType);
    EXPECT_EQ(exception["value"].string(), c.expectedValue);
    if (c.type == "user") {
      // Reported entries last first (a text becomes a frame, anything else is left out), then the
      // crashed thread's frames, none in the app, and no registers.
      Value frames = exception["stacktrace"]["frames"];
      ASSERT_EQ(frames.count(), 5u);
      EXPECT_EQ(frames.at(0), Value::dictionary({{"function", Value("f2")}}));
      EXPECT_EQ(frames.at(1), Value::dictionary({{"function", Value("f1")}}));
      EXPECT_EQ(frames.at(4)["function"].string(), "C");
      EXPECT_EQ(frames.at(4)["in_app"], Value(false));
      EXPECT_EQ(exception["stacktrace"].keys(), std::vector<std::string>{"frames"});
    }
  }
}

// Only a user-reported error the program went on after is an "error"; a report that does not say
// (written before the member existed, or of another kind) is a crash.
TEST(ReportInterpreter, TheLevelIsErrorOnlyForAnErrorTheProgramSurvived) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type": "user", "user_reported": {"name": "N", "fatal": false}})", "error"},
      {R"({"type": "user", "user_reported": {"name": "N", "fatal": true}})", "fatal"},
      {R"({"type": "user", "user_reported": {"name": "N"}})", "fatal"},
      {R"({"type": "user", "user_reported": {"name": "N", "fatal": 0}})", "fatal"},
      {R"({"type": "signal", "user_reported": {"fatal": false}, "signal": {"signal": 6}})",
       "fatal"},
  };
  for (const auto& [error, level] : cases) {
    Value report = fixture();
    report["crash"].set("error", parse(error));
    EXPECT_EQ(VigilEvent::convertReport(report)["level"].string(), level) << error;
  }
}

TEST(ReportInterpreter, CustomReportsGiveOnlyTheRequiredMembers) {
  Value report = fixture();
  report["report"].set("type", Value("custom"));
  report.set("level", Value("warning"));
  Value event = VigilEvent::convertReport(report);
  EXPECT_EQ(event.keys(), (std::vector<std::string>{"event_id", "timestamp", "platform", "level"}));
  EXPECT_EQ(event["level"].string(), "warning");
}

// Reports unlike the ones this version writes still give an event, never a crash.
TEST(ReportInterpreter, UnusualReportsStillGiveAnEvent) {
  Value newer = fixture();
  newer["report"].set("version", Value("4.0.0"));
  newer.set("attachments", Value::array({Value("new section")}));
  newer["crash"]["threads"].at(2).set("frames_v4", Value::dictionary());
  // Read by the keys it shares with ours: the same event as this version's report.
  EXPECT_EQ(VigilEvent::convertReport(newer), VigilEvent::convertReport(fixture()));

  Value bare = parse(R"({"report": {"id": "1-2"}, "crash": {"error": {"type": "signal"}}})");
  Value bareEvent = VigilEvent::convertReport(bare);
  EXPECT_EQ(bareEvent["event_id"].string(), "12");
  EXPECT_FALSE(bareEvent.contains("timestamp"));
  EXPECT_FALSE(bareEvent.contains("release"));
  EXPECT_EQ(objectForKeyPath(bareEvent, "exception/values/0"),
            Value::dictionary({{"value", Value("Signal (null), Code (null)")}}));
  EXPECT_EQ(bareEvent["threads"], Value::array());
  EXPECT_EQ(bareEvent["debug_meta"]["images"], Value::array());

  // Wrong types everywhere: each member whose source is mistyped is left out.
  Value mistyped = parse(R"({"report": {"id": 5, "timestamp": null}, "binary_images": {},
      "system": [], "user": {"tags": "t", "extra": [], "fingerprint": "f", "breadcrumbs": {}},
      "crash": {"error": {"type": "cpp_exception", "cpp_exception": "x", "reason": 3},
                "threads": [7, {"backtrace": {"contents": "x"}, "crashed": true}]}})");
  Value mistypedEvent = VigilEvent::convertReport(mistyped);
  EXPECT_TRUE(std::regex_match(mistypedEvent["event_id"].string(), std::regex("[0-9a-f]{32}")));
  for (const char* key : {"timestamp", "release", "tags", "extra", "fingerprint", "breadcrumbs"})
    EXPECT_FALSE(mistypedEvent.contains(key)) << key;
  EXPECT_EQ(objectForKeyPath(mistypedEvent, "exception/values/0"), Value::dictionary());
  EXPECT_EQ(mistypedEvent["threads"].count(), 2u);

  // A deadlock report has no interpreter; its event has everything but the exception.
  Value deadlock = fixture();
  deadlock["crash"].set("error", parse(R"({"type": "deadlock"})"));
  EXPECT_FALSE(ReportInterpreter::interpreterForReport(deadlock));
  Value deadlockEvent = VigilEvent::convertReport(deadlock);
  EXPECT_FALSE(deadlockEvent.contains("exception"));
  EXPECT_EQ(deadlockEvent["threads"].count(), 3u);
  EXPECT_EQ(deadlockEvent["threads"].at(2).keys(),
            (std::vector<std::string>{"stacktrace", "id", "crashed", "current"}));
}

TEST(ReportInterpreter, TextsOverTheLimitAreCutAtACharacterBoundary) {
  Value report = fixture();
  // 200 KB of a two-byte character: the cut may not split one.
  std::string longText;
  for (int i = 0; i < 100000; ++i) longText += "\xC3\xA9";
  report["crash"]["error"].set("reason", Value(longText));
  report["crash"]["error"].set("type", Value("cpp_exception"));
  report["user"]["extra"].set("long", Value(longText));
  Value event = VigilEvent::convertReport(report);
  std::string value = objectForKeyPath(event, "exception/values/0/value").string();
  EXPECT_EQ(value.size(), kVigilMaxStringLength + 3);
  EXPECT_TRUE(value.substr(0, kVigilMaxStringLength) == longText.substr(0, kVigilMaxStringLength));
  EXPECT_EQ(value.substr(kVigilMaxStringLength), "...");
  EXPECT_EQ(event["extra"]["long"].string().size(), kVigilMaxStringLength + 3);
  EXPECT_EQ(event["extra"]["e"].integerValue(), 2);
  // The report itself is left as it was.
  EXPECT_EQ(report["user"]["extra"]["long"].string().size(), longText.size());

  std::string odd = "a" + longText;  // the limit falls inside a character
  Value v = Value(odd);
  EXPECT_EQ(VigilEvent::limitStringLengths(v), 1u);
  EXPECT_EQ(v.string().size(), kVigilMaxStringLength - 1 + 3);
}

}  // namespace
