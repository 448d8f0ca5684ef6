// Names added when stored reports are read back: a helper that links the read-time symbolicator
// crashes, and a second launch reads the reports through the facade. The names come from the
// images' full symbol tables and debug information, beside the names the crash wrote.
#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Files.h"
#include "tests/support/ScratchDir.h"

namespace fs = std::filesystem;
using fnd::Value;

namespace {

class FacadeReadNamesTest : public ::testing::Test {
 protected:
  testsupport::ChildOutcome run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> all = {dir_.path(), "10"};
    all.insert(all.end(), args.begin(), args.end());
    testsupport::ChildOutcome outcome = testsupport::runChild(program, all);
    EXPECT_FALSE(outcome.hung) << outcome.output;
    return outcome;
  }

  Value crash(const std::string& kind, int signal,
              const std::string& program = FACADE_HELPER_PATH) {
    testsupport::ChildOutcome crashed = run(program, {"crash", kind});
    EXPECT_EQ(crashed.termSignal, signal) << crashed.output;
    std::string out = dir_.file("read.json");
    testsupport::ChildOutcome reader = run(FACADE_HELPER_PATH, {"read", out});
    EXPECT_EQ(reader.exitCode, 0) << reader.output;
    std::string text = testsupport::readFile(out);
    Value all = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
    EXPECT_EQ(all["reports"].count(), 1u);
    return all["reports"].at(0);
  }

  // The report as the crash wrote it, before any reading.
  Value storedReport() const {
    for (auto& entry : fs::directory_iterator(dir_.path() + "/FRCrash/FacadeHelper/Reports")) {
      std::string text = testsupport::readFile(entry.path());
      return FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone);
    }
    return Value();
  }

  testsupport::ScratchDir dir_;
};

Value crashedThread(const Value& crash) {
  if (crash.contains("crashed_thread")) return crash["crashed_thread"];
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return Value();
}

std::vector<Value> framesOf(const Value& thread) {
  return thread["backtrace"]["contents"].elements();
}

// The first frame whose read-time name is name, or none.
Value frameNamed(const Value& thread, const std::string& name) {
  for (const Value& frame : framesOf(thread)) {
    if (frame["symbolicated_name"].string() == name) return frame;
  }
  return Value();
}

std::string describe(const Value& thread) {
  std::string text;
  for (const Value& frame : framesOf(thread)) {
    text += "  " + frame["symbol_name"].string() + " | " + frame["symbolicated_name"].string() +
            " | " + frame["source_file"].string() + ":" +
            std::to_string(frame["source_line"].integerValue()) + "\n";
  }
  return text;
}

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The program's own frame, named by the full symbol table with its source line.
void expectProgramFrame(const Value& thread, const std::string& name) {
  Value frame = frameNamed(thread, name);
  ASSERT_FALSE(frame.isNone()) << name << " missing in\n" << describe(thread);
  EXPECT_TRUE(endsWith(frame["source_file"].string(), "facade_helper.cpp")) << describe(thread);
  EXPECT_GT(frame["source_line"].integerValue(), 0) << describe(thread);
  EXPECT_NE(frame["symbolicated_addr"].integerValue(), 0) << describe(thread);
}

// The separate debug file of the C library this test runs with (the helper's is the same).
bool haveLibcDebugFile() {
  std::string path;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        if (info->dlpi_name == nullptr || strstr(info->dlpi_name, "/libc.so") == nullptr) return 0;
        for (int i = 0; i < info->dlpi_phnum; i++) {
          if (info->dlpi_phdr[i].p_type != PT_NOTE) continue;
          const char* note =
              reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          const char* end = note + info->dlpi_phdr[i].p_memsz;
          while (note + sizeof(ElfW(Nhdr)) <= end) {
            auto* header = reinterpret_cast<const ElfW(Nhdr)*>(note);
            const char* desc = note + sizeof(ElfW(Nhdr)) + ((header->n_namesz + 3) & ~3u);
            if (header->n_type == NT_GNU_BUILD_ID) {
              std::string hex;
              for (size_t k = 0; k < header->n_descsz; k++) {
                char byte[3];
                snprintf(byte, sizeof byte, "%02x", (unsigned char)desc[k]);
                hex += byte;
                if (k == 0) hex += "/";
              }
              *static_cast<std::string*>(data) = "/usr/lib/debug/.build-id/" + hex + ".debug";
              return 1;
            }
            note = desc + ((header->n_descsz + 3) & ~3u);
          }
        }
        return 0;
      },
      &path);
  return !path.empty() && fs::exists(path);
}

TEST_F(FacadeReadNamesTest, AStaticFunctionIsLeftUnnamedAtCrashTimeAndNamedRightlyWhenReadBack) {
  Value report = crash("static", SIGSEGV);
  Value thread = crashedThread(report["crash"]);
  ASSERT_FALSE(thread.isNone());
  Value top = framesOf(thread).at(0);
  // The dynamic symbol table's nearest entry below the fault is the exported neighbour, which
  // ends before it: the crash names the frame not at all rather than after the neighbour.
  EXPECT_NE(top["symbol_name"].string(), "facade_exported_neighbour") << describe(thread);
  EXPECT_EQ(top["symbolicated_name"].string(), "facade_static_fault") << describe(thread);
  for (const char* name : {"facade_static_fault", "facade_crash_entry", "main"}) {
    expectProgramFrame(thread, name);
  }

  // What the crash wrote is all still there, unchanged; the names are additions.
  Value stored = crashedThread(storedReport()["crash"]);
  std::vector<Value> written = framesOf(stored);
  std::vector<Value> read = framesOf(thread);
  ASSERT_EQ(written.size(), read.size());
  for (size_t i = 0; i < read.size(); i++) {
    for (const std::string& key : written[i].keys()) {
      EXPECT_EQ(read[i][key], written[i][key]) << "frame " << i << " member " << key;
    }
  }
}

TEST_F(FacadeReadNamesTest, AbortNamesTheProgramsFramesAndTheCLibrarysInternals) {
  Value report = crash("abort", SIGABRT);
  Value thread = crashedThread(report["crash"]);
  ASSERT_FALSE(thread.isNone());
  for (const char* name : {"facade_crash_abort", "facade_crash_entry", "main"}) {
    expectProgramFrame(thread, name);
  }
  // Every thread's frames are named, not only the crashed one's.
  for (const Value& other : report["crash"]["threads"].elements()) {
    if (!framesOf(other).empty()) {
      EXPECT_TRUE(framesOf(other).back().contains("symbolicated_name")) << describe(other);
    }
  }
  if (!haveLibcDebugFile()) {
    GTEST_SKIP() << "the C library's debug file is absent (Debian's libc6-dbg): its static "
                    "functions cannot be named";
  }
  // Static inside the C library: only its full symbol table, in the debug file, names them.
  for (const char* name : {"__pthread_kill_implementation", "__libc_start_call_main"}) {
    Value frame = frameNamed(thread, name);
    ASSERT_FALSE(frame.isNone()) << name << " missing in\n" << describe(thread);
    EXPECT_GT(frame["source_line"].integerValue(), 0) << describe(thread);
  }
}

TEST_F(FacadeReadNamesTest, TheCrashedThreadOfARecrashReportIsNamedWithTheFirstReportsImages) {
  Value report = crash("crash-in-handler", SIGSEGV);
  Value second = crashedThread(report["crash"]);
  EXPECT_FALSE(frameNamed(second, "facade_fault_in_handler").isNone()) << describe(second);
  Value first = crashedThread(report["recrash_report"]["crash"]);
  EXPECT_FALSE(frameNamed(first, "facade_crash_segv").isNone()) << describe(first);
}

TEST_F(FacadeReadNamesTest, AnImageRebuiltSinceTheCrashKeepsOnlyTheNamesTheCrashGaveIt) {
  std::string copy = dir_.file("facade_helper");
  fs::copy_file(FACADE_HELPER_PATH, copy);
  testsupport::ChildOutcome crashed = run(copy, {"crash", "segv"});
  EXPECT_EQ(crashed.termSignal, SIGSEGV) << crashed.output;
  // Another build at the same path: this test program, with a build-id of its own.
  fs::copy_file("/proc/self/exe", copy, fs::copy_options::overwrite_existing);

  std::string out = dir_.file("read.json");
  EXPECT_EQ(run(FACADE_HELPER_PATH, {"read", out}).exitCode, 0);
  std::string text = testsupport::readFile(out);
  Value report =
      FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone)["reports"].at(0);
  Value thread = crashedThread(report["crash"]);

  int64_t copyAddress = 0;
  for (const Value& image : report["binary_images"].elements()) {
    if (image["name"].string() == copy) copyAddress = image["image_addr"].integerValue();
  }
  ASSERT_NE(copyAddress, 0);
  int fromCopy = 0;
  int namedElsewhere = 0;
  for (const Value& frame : framesOf(thread)) {
    if (frame["object_addr"].integerValue() == copyAddress) {
      fromCopy++;
      for (const char* key : {"symbolicated_name", "symbolicated_addr", "source_file", "inlined"}) {
        EXPECT_FALSE(frame.contains(key)) << key << "\n" << describe(thread);
      }
    } else if (frame.contains("symbolicated_name")) {
      namedElsewhere++;
    }
  }
  EXPECT_GT(fromCopy, 0) << describe(thread);
  // The C library did not change: its frames are still named.
  EXPECT_GT(namedElsewhere, 0) << describe(thread);
  // The crash's own names stay.
  EXPECT_EQ(framesOf(thread).at(0)["symbol_name"].string(), "facade_crash_segv")
      << describe(thread);
}

}  // namespace
