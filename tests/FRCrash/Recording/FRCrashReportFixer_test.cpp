// The report fixer: timestamps to text and demangled names only at their exact paths, reports of
// any size read back whole, and a report that does not decode gives nothing, with the reason
// logged.
#include "FRCrash/Recording/FRCrashReportFixer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/OutputCapture.h"

using fnd::Value;

namespace {

// Runs the fixer and frees its result with free(); a null result becomes the text "(null)", so
// each test can compare it like any other string.
std::string fixup(const std::string& report) {
  char* fixed = frcrf_fixupCrashReport(report.c_str());
  if (fixed == nullptr) return "(null)";
  std::string text(fixed);
  free(fixed);
  return text;
}

// Decodes the fixed report; if that fails, the expectation prints the decoder's reason and the
// first 2000 characters of the output, and the empty Value is still returned.
Value fixupAndParse(const std::string& report) {
  std::string text = fixup(report);
  fnd::OptionalError error;
  Value v = FRJSONCodec::decode(text.data(), text.size(), 0, &error);
  EXPECT_FALSE(v.isNone()) << (error ? error->localizedDescription() : "") << "\n"
                           << text.substr(0, 2000);
  return v;
}

// Builds one backtrace entry. The symbol is pasted in without escaping, so it must hold no quote
// or backslash.
std::string frame(const std::string& symbol) {
  return "{\"symbol_name\": \"" + symbol + "\", \"instruction_addr\": 1}";
}

// Only "report.timestamp" at the top and inside "recrash_report" is converted. The same key under
// "crash.report", or at the top level, stays an integer. For example, 1700000000 seconds after the
// epoch gives 2023-11-14T22:13:20Z.
TEST(FRCrashReportFixer, TimestampsOfTheReportHeadersBecomeUTCText) {
  Value v = fixupAndParse(
      "{\"report\": {\"timestamp\": 0, \"other\": 5},"
      " \"recrash_report\": {\"report\": {\"timestamp\": 1700000000}},"
      " \"crash\": {\"report\": {\"timestamp\": 7}},"
      " \"timestamp\": 8}");
  EXPECT_EQ(v["report"]["timestamp"].string(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(v["report"]["other"].integerValue(), 5);
  EXPECT_EQ(v["recrash_report"]["report"]["timestamp"].string(), "2023-11-14T22:13:20Z");
  EXPECT_TRUE(v["crash"]["report"].get("timestamp").isInteger());
  EXPECT_TRUE(v.get("timestamp").isInteger());
}

// The names that get demangled are the symbol_name of each entry in
// crash.threads[].backtrace.contents and crash.error.cpp_exception.name, in both the top-level
// crash and recrash_report.crash. "_Znot mangled" shows that a name which fails to demangle is
// kept.
TEST(FRCrashReportFixer, NamesAreDemangledOnlyAtTheirExactPaths) {
  const std::string mangled = "_ZN2ns5Shape4drawEv";
  const std::string readable = "ns::Shape::draw()";
  std::string threads = "[{\"backtrace\": {\"contents\": [" + frame(mangled) + ", " +
                        frame("main") + ", " + frame("f") + ", " + frame("_Znot mangled") + "]}}]";
  std::string report = "{\"crash\": {\"threads\": " + threads +
                       ", \"error\": {\"cpp_exception\": {\"name\": \"St13runtime_error\"}},"
                       " \"crashed_thread\": {\"backtrace\": {\"contents\": [" +
                       frame(mangled) + "]}}, \"symbol_name\": \"" + mangled +
                       "\"},"
                       " \"recrash_report\": {\"crash\": {\"threads\": " +
                       threads +
                       ", \"error\": {\"cpp_exception\": {\"name\": \"St9bad_alloc\"}}}},"
                       " \"user\": {\"threads\": " +
                       threads + "}}";
  Value v = fixupAndParse(report);
  // The same checks are run against both crash sections, since both were built from the same
  // threads text.
  for (const Value& crash : {v["crash"], v["recrash_report"]["crash"]}) {
    Value contents = crash["threads"].at(0)["backtrace"]["contents"];
    EXPECT_EQ(contents.at(0)["symbol_name"].string(), readable);
    EXPECT_EQ(contents.at(1)["symbol_name"].string(), "main");
    // A plain C name is not read as the type it would also encode ("f" is float).
    EXPECT_EQ(contents.at(2)["symbol_name"].string(), "f");
    EXPECT_EQ(contents.at(3)["symbol_name"].string(), "_Znot mangled");
  }
  EXPECT_EQ(v["crash"]["error"]["cpp_exception"]["name"].string(), "std::runtime_error");
  EXPECT_EQ(v["recrash_report"]["crash"]["error"]["cpp_exception"]["name"].string(),
            "std::bad_alloc");
  // Elsewhere names stay as written.
  EXPECT_EQ(v["crash"]["crashed_thread"]["backtrace"]["contents"].at(0)["symbol_name"].string(),
            mangled);
  // These are mangled names at paths the fixer does not touch: crashed_thread, crash itself and
  // user.threads.
  EXPECT_EQ(v["crash"]["symbol_name"].string(), mangled);
  EXPECT_EQ(v["user"]["threads"].at(0)["backtrace"]["contents"].at(0)["symbol_name"].string(),
            mangled);
}

// The class of a C++ object in a memory object is its mangled type name: demangled wherever
// memory objects are (nested ones too), and only for "cpp_object"; runtime class names and other
// members called "class" stay as written.
TEST(FRCrashReportFixer, ClassesOfCppObjectsInMemoryObjectsAreDemangled) {
  // The class is in the type-name form, without a "_Z" prefix, and it reads as ns::Shape.
  std::string cpp = "{\"address\": 16, \"type\": \"cpp_object\", \"class\": \"N2ns5ShapeE\"}";
  std::string objc =
      "{\"address\": 32, \"type\": \"objc_object\", \"class\": \"N2ns5ShapeE\","
      " \"ivars\": {\"shape\": " +
      cpp + ", \"class\": \"N2ns5ShapeE\"}}";
  // The same C++ object is placed under a register, as an ivar of a runtime object, and as
  // referenced_object in both nsexception places. It also appears bare under "user", which is not
  // a memory-object place.
  std::string report =
      "{\"crash\": {\"threads\": [{\"notable_addresses\": {\"rbx\": " + cpp + ", \"r12\": " + objc +
      "}}], \"error\": {\"nsexception\": {\"referenced_object\": " + cpp +
      "}}}, \"process\": {\"last_dealloced_nsexception\": {\"referenced_object\": " + cpp +
      "}}, \"user\": {\"type\": \"cpp_object\", \"class\": \"N2ns5ShapeE\"}}";
  Value v = fixupAndParse(report);
  Value notable = v["crash"]["threads"].at(0)["notable_addresses"];
  EXPECT_EQ(notable["rbx"]["class"].string(), "ns::Shape");
  // The runtime object's own class looks mangled, but it stays as written because its type is
  // "objc_object".
  EXPECT_EQ(notable["r12"]["class"].string(), "N2ns5ShapeE");
  EXPECT_EQ(notable["r12"]["ivars"]["shape"]["class"].string(), "ns::Shape");
  EXPECT_EQ(notable["r12"]["ivars"]["class"].string(), "N2ns5ShapeE");
  EXPECT_EQ(v["crash"]["error"]["nsexception"]["referenced_object"]["class"].string(), "ns::Shape");
  EXPECT_EQ(v["process"]["last_dealloced_nsexception"]["referenced_object"]["class"].string(),
            "ns::Shape");
  EXPECT_EQ(v["user"]["class"].string(), "N2ns5ShapeE");
}

// A type whose mangled name is long, as templated C++ names are.
using LongType =
    std::map<std::string,
             std::vector<std::pair<std::string, std::unordered_map<int, std::string>>>>;

// "what" labels the case in failure messages. A userStringLength of 0 leaves the note empty.
struct LargeCase {
  const char* what;
  size_t userStringLength;
};

// Demangled names are several times longer than mangled ones, and console-log lines or user
// strings can be long: neither may make a report unreadable.
TEST(FRCrashReportFixer, LargeReportsReadBackWhole) {
  for (const LargeCase& c :
       {LargeCase{"150 long templated frames", 0}, LargeCase{"and a 100 KB string", 100 * 1024}}) {
    std::string frames;
    for (int i = 0; i < 150; i++) {
      std::string name = "frame" + std::to_string(i);
      std::string symbol =
          "_Z" + std::to_string(name.size()) + name + "I" + typeid(LongType).name() + "EvT_";
      frames += (i > 0 ? ", " : "") + frame(symbol);
    }
    std::string userString(c.userStringLength, 'x');
    std::string report =
        "{\"report\": {\"timestamp\": 0}, \"crash\": {\"threads\": "
        "[{\"backtrace\": {\"contents\": [" +
        frames + "]}}]}, \"user\": {\"note\": \"" + userString + "\"}}";
    std::string fixed = fixup(report);
    ASSERT_NE(fixed, "(null)") << c.what;
    // More than the one and a half times the report that a fixed output buffer would allow.
    if (c.userStringLength == 0) {
      // This is checked only without the user string, because 100 KB of unchanged x's would pull
      // the growth ratio below 1.5.
      EXPECT_GT(fixed.size(), report.size() * 3 / 2);
    }
    Value v = fixupAndParse(report);
    Value contents = v["crash"]["threads"].at(0)["backtrace"]["contents"];
    // All 150 frames must come back, with none cut off at a size limit.
    ASSERT_EQ(contents.count(), 150u) << c.what;
    for (size_t i = 0; i < 150; i++) {
      const std::string& name = contents.at(i)["symbol_name"].string();
      EXPECT_EQ(name.rfind("void frame" + std::to_string(i) + "<std::map<", 0), 0u) << name;
    }
    EXPECT_EQ(v["user"]["note"].string(), userString) << c.what;
  }
}

// A null report returns null straight away. A truncated or empty text is logged as incomplete, and
// "tru" is logged as invalid.
TEST(FRCrashReportFixer, AReportThatDoesNotDecodeGivesNothingAndSaysWhy) {
  EXPECT_EQ(frcrf_fixupCrashReport(nullptr), nullptr);
  struct {
    std::string report;
    const char* logged;
  } cases[] = {
      {"{\"report\": {\"timestamp\": 0}, \"crash\": {\"threads\": [", "Incomplete data"},
      {"", "Incomplete data"},
      {"{\"report\": tru}", "Invalid"},
  };
  for (const auto& c : cases) {
    // The log is captured around the single call and restored before its text is searched.
    testsupport::OutputCapture log;
    EXPECT_EQ(fixup(c.report), "(null)") << c.report;
    log.restore();
    EXPECT_NE(log.text().find(std::string("Could not decode report: ") + c.logged),
              std::string::npos)
        << log.text();
  }
}

// A top-level key on its own line, indented by four spaces, shows the output is pretty-printed.
// Decoding both texts and comparing them shows that escapes, negatives, floats, null and empty
// containers are kept.
TEST(FRCrashReportFixer, OutputIsPrettyPrintedAndOtherwiseUnchanged) {
  std::string report =
      "{\"a\":[1,-2,true,false,null,\"t\\\"x\\n\"],\"b\":{\"c\":1.5,\"d\":{}},\"e\":[]}";
  std::string fixed = fixup(report);
  EXPECT_NE(fixed.find("\n    \"b\": {"), std::string::npos) << fixed;
  fnd::OptionalError error;
  EXPECT_EQ(FRJSONCodec::decode(fixed.data(), fixed.size(), 0, &error),
            FRJSONCodec::decode(report.data(), report.size(), 0, &error));
}

}  // namespace
