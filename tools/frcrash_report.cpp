// frcrash-report: reads the crash reports that the FRCrash library stored and prints them: a list
// of a program's reports, or one report as JSON, as Apple-format crash text, or in short form,
// with names and source lines read from the images. Run with --help for the options.
//
// A report is printed only when it was read whole: a missing, damaged or truncated file gives one
// line on standard error naming the file, and the exit status says so. The library's own log
// lines go to standard error (with --verbose) or nowhere, never into what is printed.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/FRCrashReportFixer.h"
#include "FRCrash/Recording/Symbolication/FRCrashReportSymbolicator.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "platform/foundation/FileManager.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

using fnd::Value;

namespace {

// Printed by -h/--help to the original standard output, before the redirection in main takes
// place; the exit status rules it describes (0, 1, 2) are the ones that run, fail and usageError
// produce.
const char kHelp[] =
    "usage: frcrash-report [-b NAME | -d DIR] [-l | -s | -j | -a[STYLE]] [OPTIONS] [REPORT...]\n"
    "\n"
    "Reads the crash reports that a program using the FRCrash library stored, and prints them.\n"
    "\n"
    "Where the reports are:\n"
    "  -b, --bundle NAME    the reports of the program whose bundle name is NAME, in\n"
    "                       $XDG_CACHE_HOME/FRCrash/NAME/Reports (~/.cache when XDG_CACHE_HOME\n"
    "                       is not set)\n"
    "  -d, --dir DIR        the reports in the folder DIR\n"
    "  REPORT               a report file. With -b or -d, also a report ID as the list shows it\n"
    "                       (16 hexadecimal digits, or enough of its end to tell it apart),\n"
    "                       \"latest\" for the newest report, or \"all\" for every report\n"
    "\n"
    "What to print (one of):\n"
    "  -l, --list           one line per report, oldest first: ID, time, what happened and\n"
    "                       where. The default with -b or -d and no REPORT\n"
    "  -s, --short          each REPORT in a few lines: what happened, the crashed thread's\n"
    "                       frames with their source lines, the first crash of a crash inside\n"
    "                       the crash handler, the user data. The default for a named REPORT\n"
    "  -j, --json           each REPORT as JSON, as a program reads it back (timestamps as\n"
    "                       text, C++ names demangled, the names read from the images added)\n"
    "  -a, --apple[=STYLE]  each REPORT as Apple-format crash text. STYLE: symbolicated (the\n"
    "                       default), side-by-side, partial (the program's own frames as\n"
    "                       addresses), unsymbolicated; or 3, 2, 1, 0\n"
    "\n"
    "Options:\n"
    "      --crash-names    leave the images alone: print only the names the crash recorded\n"
    "                       (the dynamic symbol table's), without source lines\n"
    "      --debug-dir DIR  the folder of separate debug files (default /usr/lib/debug)\n"
    "  -v, --verbose        let the crash library's log lines through, on standard error\n"
    "  -h, --help           print this text and exit\n"
    "\n"
    "Names and source lines are read from the images the report lists, matched by build-id: an\n"
    "image that is gone or was rebuilt since the crash keeps the name the crash recorded.\n"
    "\n"
    "Exit status: 0 when everything asked for was printed; 1 when a report is missing, damaged\n"
    "or truncated (one line on standard error names the file, and nothing of that report is\n"
    "printed) or the folder cannot be read; 2 for a wrong command line.\n";

// A crash report is well under a megabyte; anything far larger is not one.
constexpr off_t kMaxReportBytes = 64 << 20;

// The four ways a report can be printed; run picks List when no REPORT is given and Short
// otherwise, unless a flag chose one.
enum class Form { List, Short, JSON, Apple };

// Filled by main from the command line and then only read, by run, selectReports and the Reader
// constructor.
struct Options {
  std::optional<std::string> bundle;
  std::optional<std::string> dir;
  std::optional<Form> form;
  // Holds an FRAppleReportStyle value; main stores styleNamed's result here only after checking it
  // is not -1.
  int32_t appleStyle = FRAppleReportStyleSymbolicated;
  // Cleared by --crash-names; when false, Reader builds no symbolicator and reports keep only the
  // names the crash recorded.
  bool readNames = true;
  std::string debugDir = "/usr/lib/debug";
  bool verbose = false;
  std::vector<std::string> reports;
};

// Where printed output goes: the original standard output. Standard output itself is pointed
// elsewhere so that the library's log lines cannot mix with it.
FILE* g_out = stdout;

void print(const std::string& text) {
  fwrite(text.data(), 1, text.size(), g_out);
}

// Flushes printed output first, so that when standard output and standard error share a terminal
// the error line appears after the reports already printed, not in the middle of them.
void fail(const std::string& what, const std::string& why) {
  fflush(g_out);
  fprintf(stderr, "frcrash-report: %s: %s\n", what.c_str(), why.c_str());
}

// One report to read: its path, and its ID when the file name has the store's form; a path given
// directly may have no ID, and listLine then shows 0.
struct StoredReport {
  std::string path;
  std::optional<uint64_t> id;
};

// The ID in a store file name "<app>-report-<16 hex digits>.json", or none.
std::optional<uint64_t> reportIDOfFileName(const std::string& name) {
  // Example: "Quave-report-00000000000000ff.json" gives 255; the name must be at least 8 + 16 + 5
  // = 29 characters.
  static const std::string kMarker = "-report-";
  static const std::string kSuffix = ".json";
  if (name.size() < kMarker.size() + 16 + kSuffix.size()) return std::nullopt;
  if (name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
    return std::nullopt;
  }
  // The 16 digits sit right before ".json", so the marker must end exactly where they begin.
  size_t hexStart = name.size() - kSuffix.size() - 16;
  if (name.compare(hexStart - kMarker.size(), kMarker.size(), kMarker) != 0) return std::nullopt;
  uint64_t id = 0;
  for (size_t i = hexStart; i < hexStart + 16; i++) {
    char c = name[i];
    // Only lowercase hexadecimal digits count; an uppercase digit or any other character rejects
    // the whole name.
    int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return std::nullopt;
    id = id * 16 + uint64_t(digit);
  }
  return id;
}

// Zero-padded to 16 lowercase digits, e.g. 255 gives "00000000000000ff", the same form
// selectReports matches suffixes against.
std::string idText(uint64_t id) {
  return fnd::format("%016lx", id);
}

// The store's report files in a folder, oldest first; none (with the error printed) when the
// folder cannot be read.
std::optional<std::vector<StoredReport>> reportsInFolder(const std::string& dir) {
  fnd::OptionalError error;
  // On failure the error's code is an errno value, shown through strerror; without an error object
  // the generic reason is used.
  auto names = fnd::FileManager::defaultManager().contentsOfDirectoryAtPath(dir, &error);
  if (!names) {
    fail(dir, error ? strerror(int(error->code())) : "cannot be read");
    return std::nullopt;
  }
  std::vector<StoredReport> reports;
  for (const std::string& name : *names) {
    // Files whose names do not parse as store names are skipped silently, so every kept entry has
    // an ID.
    if (std::optional<uint64_t> id = reportIDOfFileName(name)) {
      reports.push_back({dir + "/" + name, id});
    }
  }
  // Every entry here has an ID, so dereferencing a.id and b.id is always valid; the order is by
  // numeric ID, ascending.
  std::sort(reports.begin(), reports.end(),
            [](const StoredReport& a, const StoredReport& b) { return *a.id < *b.id; });
  return reports;
}

// ----- Reading one report -----

class Reader {
 public:
  // With --crash-names no symbolicator is made, and read then skips reading names and source lines
  // from the images.
  explicit Reader(const Options& options) {
    if (options.readNames) {
      symbolicator_ = std::make_unique<FRCrashReportSymbolicator>(options.debugDir);
    }
  }

  // The report as a program reads it back, or none with *why set.
  Value read(const std::string& path, std::string* why) {
    // Each stage sets *why itself on failure, so read only passes the empty Value on.
    std::optional<std::string> text = readFile(path, why);
    if (!text) return Value();
    Value report = decode(*text, why);
    if (report.isNone()) return Value();
    // Names and source lines are added only after the report has passed every check in decode.
    if (symbolicator_) symbolicator_->symbolicateReport(report);
    // doctorReport runs only when the library has a shared instance; without one the report is
    // returned as decoded and symbolicated.
    if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) crash->doctorReport(report);
    return report;
  }

 private:
  // Reads the whole file into memory, refusing anything that is not a regular file or is larger
  // than kMaxReportBytes.
  static std::optional<std::string> readFile(const std::string& path, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *why = strerror(errno);
      return std::nullopt;
    }
    // Closes fd on every return below, including the error returns; fd is on the stack and
    // outlives closer.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { close(*f); });
    struct stat info;
    if (fstat(fd, &info) != 0) {
      *why = strerror(errno);
      return std::nullopt;
    }
    // Rejects directories, FIFOs and devices before reading, so a FIFO cannot block the read loop.
    if (!S_ISREG(info.st_mode)) {
      *why = "not a report file";
      return std::nullopt;
    }
    // The size is checked once from fstat and again while reading, since the file may grow between
    // the two.
    if (info.st_size > kMaxReportBytes) {
      *why = fnd::format("too large for a crash report (%ld bytes)", long(info.st_size));
      return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (true) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      // A read interrupted by a signal is retried rather than reported as an error.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = strerror(errno);
        return std::nullopt;
      }
      if (n == 0) break;
      text.append(buffer, size_t(n));
      if (off_t(text.size()) > kMaxReportBytes) {
        *why = "too large for a crash report";
        return std::nullopt;
      }
    }
    // An empty file is treated as a report cut short before anything was written, not as a missing
    // one.
    if (text.empty()) {
      *why = "truncated: the file is empty";
      return std::nullopt;
    }
    return text;
  }

  // Checked before the fixer sees it, so that a damaged file is named with the reason and the
  // fixer's own log line never stands in for it.
  static Value decode(const std::string& text, std::string* why) {
    // JSON text never holds a raw NUL, and the fixer is given text.c_str(), which would stop at
    // the first one.
    if (memchr(text.data(), '\0', text.size()) != nullptr) {
      *why = "damaged: the file holds NUL bytes";
      return Value();
    }
    fnd::OptionalError error;
    Value raw = FRJSONCodec::decode(text.data(), text.size(), FRJSONDecodeOptionNone, &error);
    if (raw.isNone()) {
      std::string reason = error ? error->localizedDescription() : "not JSON";
      // The decoder's error text decides the word: a description starting with "Incomplete data"
      // means the file ends mid-value, so "truncated"; anything else is "damaged".
      bool cut = reason.rfind("Incomplete data", 0) == 0;
      *why = fnd::format("%s: %s, %zu bytes", cut ? "truncated" : "damaged", reason, text.size());
      return Value();
    }
    // The codec accepted the text, but bytes after the first value would be lost silently; for
    // "{...} x" the trailing "x" makes this fail, while trailing whitespace alone is allowed.
    size_t end = endOfJSONValue(text);
    if (text.find_first_not_of(" \t\r\n", end) != std::string::npos) {
      *why = fnd::format("damaged: %zu bytes follow the end of the report (offset %zu)",
                         text.size() - end, end);
      return Value();
    }
    // Both the whole value and its "report" member must be objects, since majorVersion and
    // missingSection index into them.
    if (!raw.isDictionary() || !raw["report"].isDictionary()) {
      *why = "not a crash report (no \"report\" section)";
      return Value();
    }
    // Only major version 3 is read; any other, or none, gives a reason quoting the version value
    // as stored.
    int64_t major = FRCrashReportFilterAppleFmt::majorVersion(raw);
    if (major != 3) {
      *why = fnd::format("report format version %@ cannot be read (3.x expected)",
                         raw["report"]["version"]);
      return Value();
    }
    // Checked on the raw decode, so a report lacking a section is named as incomplete before the
    // fixer or the printers see it.
    std::string missing = missingSection(raw);
    if (!missing.empty()) {
      *why = fnd::format("incomplete: the report has no %@", missing);
      return Value();
    }
    // The fixer returns malloc'd text owned here and freed by free; a null result means it refused
    // the report.
    std::unique_ptr<char, void (*)(void*)> fixed(frcrf_fixupCrashReport(text.c_str()), free);
    if (!fixed) {
      *why = "damaged: the report cannot be read back (see --verbose)";
      return Value();
    }
    // As the facade reads reports back: members and elements that are null are left out.
    Value report = FRJSONCodec::decode(
        fixed.get(), strlen(fixed.get()),
        FRJSONDecodeOptionIgnoreNullsInArrays | FRJSONDecodeOptionIgnoreNullsInObjects);
    if (!report.isDictionary()) {
      *why = "damaged: the report cannot be read back";
      return Value();
    }
    return report;
  }

  // Where the top-level JSON value of text ends (text decodes, so it is well formed).
  static size_t endOfJSONValue(const std::string& text) {
    // A small scanner that only tracks string state and bracket depth; it does not validate, since
    // the text already decoded.
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); i++) {
      char c = text[i];
      if (inString) {
        if (c == '\\') {
          // Skips the escaped character, so "\"" inside a string does not end it; for {"a":"}"}
          // the brace in the string is ignored.
          i++;
        } else if (c == '"') {
          inString = false;
        }
      } else if (c == '"') {
        inString = true;
      } else if (c == '{' || c == '[') {
        depth++;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        // The bracket that brings depth back to 0 closes the top-level value; the returned offset
        // is just past it.
        return i + 1;
      }
    }
    // Reached when the top-level value is not an object or array, so no trailing bytes are checked
    // in that case.
    return text.size();
  }

  // The first section that every report of its kind holds and this one lacks ("\"system\"
  // section"), or "". A crash ending the program while its report is written leaves a file cut
  // short, which does not decode; a write that failed (a full disk) can leave one that decodes
  // but lacks what came after the failure.
  static std::string missingSection(const Value& report) {
    // array selects whether the value must be an array or an object; a null or missing member
    // fails either way.
    auto lacks = [](const Value& value, bool array) {
      return array ? !value.isArray() : !value.isDictionary();
    };
    Value crash = report["crash"];
    // A minimal report (written for a crash inside the crash handler) has its own smaller set of
    // required sections, checked here instead of the full list.
    if (report["report"]["type"].string() == "minimal") {
      if (lacks(report["recrash_report"], false)) return "\"recrash_report\" section";
      if (lacks(crash, false)) return "\"crash\" section";
      if (lacks(crash["error"], false)) return "\"crash/error\" section";
      if (lacks(crash["crashed_thread"], false)) return "\"crash/crashed_thread\" section";
      return "";
    }
    static const std::pair<const char*, bool> kSections[] = {
        {"binary_images", true}, {"process", false}, {"system", false},
        {"crash", false},        {"user", false},    {"debug", false}};
    // Sections are checked in this fixed order and the first one lacking is named, e.g. a report
    // lacking both "user" and "debug" names "user".
    for (const auto& [name, array] : kSections) {
      if (lacks(report[name], array)) return fnd::format("\"%s\" section", name);
    }
    if (lacks(crash["error"], false)) return "\"crash/error\" section";
    if (lacks(crash["threads"], true)) return "\"crash/threads\" section";
    return "";
  }

  std::unique_ptr<FRCrashReportSymbolicator> symbolicator_;
};

// ----- Short form -----

Value crashedThreadOf(const Value& report) {
  return FRCrashReportFilterAppleFmt::crashedThread(report);
}

// What happened, in one line: "EXC_BAD_ACCESS (SIGSEGV) at 0x0", "C++ exception
// std::runtime_error: text", "user-reported MyError: text".
std::string errorSummary(const Value& error) {
  // Exceptions and user reports are named by kind; every other error type, including a missing
  // one, goes to the signal branch below.
  std::string type = error["type"].string();
  std::string text;
  if (type == "cpp_exception") {
    text = fnd::format("C++ exception %@", error["cpp_exception"]["name"]);
  } else if (type == "nsexception") {
    text = fnd::format("NSException %@", error["nsexception"]["name"]);
  } else if (type == "user") {
    text = fnd::format("user-reported %@", error["user_reported"]["name"]);
  } else if (type == "deadlock") {
    text = "main thread deadlocked";
  } else {
    // Prefers both names, e.g. "EXC_BAD_ACCESS (SIGSEGV)", then whichever exists, and falls back
    // to the raw signal number.
    Value mach = error["mach"]["exception_name"];
    Value signal = error["signal"]["name"];
    if (mach.isString() && signal.isString()) {
      text = fnd::format("%@ (%@)", mach, signal);
    } else if (signal.isString()) {
      text = signal.string();
    } else if (mach.isString()) {
      text = mach.string();
    } else {
      text = fnd::format("signal %@", error["signal"]["signal"]);
    }
    Value code = error["signal"]["code_name"];
    if (code.isString()) text += " " + code.string();
    // The faulting address is added only for signal-type errors, in hexadecimal.
    text += fnd::format(" at 0x%lx", uint64_t(error["address"].integerValue()));
  }
  // A reason, when present, is appended to every kind of error.
  if (error["reason"].isString()) text += ": " + error["reason"].string();
  return text;
}

std::string locationOf(const Value& entry) {
  // Without a source file no location is given, so callers leave the location out entirely.
  if (!entry["source_file"].isString()) return "";
  return fnd::format("%@:%d", entry["source_file"], int(entry["source_line"].integerValue()));
}

// The name of a frame, read-time first: "name + 0x12".
std::string frameName(const Value& frame) {
  // Names read from the images take precedence; the recorded name and its start address are used
  // only when no read name exists.
  uint64_t address = uint64_t(frame["instruction_addr"].integerValue());
  Value name = frame["symbolicated_name"];
  Value start = frame["symbolicated_addr"];
  if (!name.isString()) {
    name = frame["symbol_name"];
    start = frame["symbol_addr"];
  }
  if (!name.isString()) return "?";
  // The offset is the instruction address minus the symbol start, printed in decimal: address 4114
  // with start 4096 gives "name + 18".
  return fnd::format("%@ + %lu", name, address - uint64_t(start.integerValue()));
}

std::string frameLines(const Value& thread, size_t limit) {
  std::string text;
  // Prints at most limit frames, each preceded by the functions inlined into it, which have a name
  // and location but no number or image.
  const std::vector<Value>& frames = thread["backtrace"]["contents"].elements();
  for (size_t i = 0; i < frames.size() && i < limit; i++) {
    const Value& frame = frames[i];
    for (const Value& inlined : frame["inlined"].elements()) {
      text += fnd::format("    %-3s %@ (inlined)", "", inlined["symbolicated_name"]);
      std::string where = locationOf(inlined);
      if (!where.empty()) text += "  " + where;
      text += "\n";
    }
    text += fnd::format("    %-3d %@", int(i), frameName(frame));
    std::string where = locationOf(frame);
    if (!where.empty()) text += "  " + where;
    Value image = frame["object_name"];
    text +=
        fnd::format("  [%@ 0x%lx]\n",
                    image.isString() ? Value(fnd::lastPathComponent(image.string())) : Value("?"),
                    uint64_t(frame["instruction_addr"].integerValue()));
  }
  // Frames beyond the limit are counted, not printed, e.g. 45 frames with limit 40 add "... 5 more
  // frames".
  if (frames.size() > limit)
    text += fnd::format("    ... %zu more frames\n", frames.size() - limit);
  // An empty backtrace still gets a line, so the thread heading is never followed by nothing.
  if (frames.empty()) text += "    (no frames)\n";
  return text;
}

std::string threadTitle(const Value& thread) {
  std::string title = fnd::format("thread %d", int(thread["index"].integerValue()));
  if (thread["name"].isString()) title += fnd::format(" \"%@\"", thread["name"]);
  return title;
}

std::string oneLineJSON(const Value& value) {
  // Sorted keys keep the user data's line the same from run to run; if encoding fails the value's
  // own description is printed instead.
  Value json = FRJSONCodec::encode(value, FRJSONEncodeOptionSorted);
  return json.isNone() ? value.description()
                       : std::string(json.bytes().begin(), json.bytes().end());
}

// One crash (the report itself, or the first crash inside a recrash report).
std::string crashLines(const Value& report) {
  std::string text;
  Value crash = report["crash"];
  // The error section may be missing in a cut-short first crash; errorSummary then falls to its
  // signal branch.
  text += fnd::format("  crash:    %@\n", errorSummary(crash["error"]));
  Value userReported = crash["error"]["user_reported"];
  if (userReported["line_of_code"].isString()) {
    text += fnd::format("  line:     %@\n", userReported["line_of_code"]);
  }
  // The custom backtrace is joined innermost first with " <- ", e.g. "a <- b <- c".
  if (userReported["backtrace"].count() > 0) {
    std::string custom;
    for (const Value& entry : userReported["backtrace"].elements()) {
      custom += (custom.empty() ? "" : " <- ") + entry.description();
    }
    text += fnd::format("  custom backtrace: %@\n", custom);
  }
  // Only the crashed thread is printed in full, with up to 40 frames; the others are just counted.
  Value thread = crashedThreadOf(report);
  if (thread.isDictionary()) {
    text += fnd::format("  %@ crashed:\n", threadTitle(thread));
    text += frameLines(thread, 40);
  }
  size_t others = 0;
  // Threads not marked crashed are counted; a thread without the flag counts as not crashed.
  for (const Value& t : crash["threads"].elements()) others += t["crashed"].boolValue() ? 0 : 1;
  if (others > 0) text += fnd::format("  other threads: %zu (see --apple or --json)\n", others);
  if (crash["diagnosis"].isString()) text += fnd::format("  diagnosis: %@\n", crash["diagnosis"]);
  return text;
}

std::string shortForm(const std::string& path, const Value& report) {
  Value first = report["recrash_report"];
  // A report holding a recrash_report object describes a crash inside the crash handler; the outer
  // report is the second crash.
  bool recrash = first.isDictionary();
  // For a crash inside the crash handler, what is known about the program is in the first
  // crash's report.
  Value system = recrash ? first["system"] : report["system"];
  std::string text = fnd::format("%@\n", path);
  text += fnd::format("  report:   %@, %@ report written %@\n", report["report"]["id"],
                      report["report"]["type"], report["report"]["timestamp"]);
  text += fnd::format("  process:  %@ [%@], %@ %@ (%@)\n", system["process_name"],
                      system["process_id"], system["CFBundleIdentifier"],
                      system["CFBundleShortVersionString"], system["CFBundleVersion"]);
  if (recrash) {
    text += "  The crash handler itself crashed while writing the report of an earlier crash.\n";
    text += "  In the crash handler:\n";
    text += crashLines(report);
    text += "  The earlier crash:\n";
    text += crashLines(first);
    std::string lacking;
    // The same full-report sections missingSection checks; any the first crash's report lacks are
    // named, since the second crash stopped its writing.
    for (const char* section : {"binary_images", "process", "system", "crash", "user", "debug"}) {
      if (first[section].isNone()) lacking += std::string(lacking.empty() ? "" : ", ") + section;
    }
    if (!lacking.empty()) {
      text += fnd::format("  (its report was cut short by the second crash: no %@)\n", lacking);
    }
  } else {
    text += crashLines(report);
  }
  // The program's user data, like its system details, belongs to the first crash in a recrash
  // report.
  Value user = recrash ? first["user"] : report["user"];
  if (user.count() > 0) text += fnd::format("  user:     %@\n", oneLineJSON(user));
  return text;
}

// One line of the list.
std::string listLine(uint64_t id, const Value& report) {
  // For a crash in the crash handler the list describes the earlier crash, since that is the one
  // the program had.
  Value subject = report["recrash_report"].isDictionary() ? report["recrash_report"] : report;
  std::string what = errorSummary(subject["crash"]["error"]);
  // True only when subject was taken from recrash_report, which marks the line as a crash inside
  // the handler.
  if (subject.isIdenticalTo(report) == false) what = "crash in the crash handler, after: " + what;
  std::string where;
  Value thread = crashedThreadOf(subject);
  // The location is the crashed thread's top frame; only the file name of its source path is kept,
  // e.g. "main.cpp:12".
  const std::vector<Value>& frames = thread["backtrace"]["contents"].elements();
  if (!frames.empty()) {
    where = frameName(frames[0]);
    std::string location = locationOf(frames[0]);
    if (!location.empty()) where += " (" + fnd::lastPathComponent(location) + ")";
  }
  return fnd::format("%@  %@  %@%@\n", idText(id), report["report"]["timestamp"], what,
                     where.empty() ? std::string() : "  in " + where);
}

int32_t styleNamed(const std::string& name) {
  // An empty name is what main passes for a bare -a or --apple, so it selects the symbolicated
  // default.
  if (name.empty() || name == "symbolicated" || name == "3") return FRAppleReportStyleSymbolicated;
  if (name == "side-by-side" || name == "2") return FRAppleReportStyleSymbolicatedSideBySide;
  if (name == "partial" || name == "1") return FRAppleReportStylePartiallySymbolicated;
  if (name == "unsymbolicated" || name == "0") return FRAppleReportStyleUnsymbolicated;
  // -1 is never a valid style; main turns it into a usage error with exit status 2.
  return -1;
}

int usageError(const std::string& message) {
  // Every command-line error returns 2, unlike failures to read reports, which give 1.
  fprintf(stderr, "frcrash-report: %s\nTry \"frcrash-report --help\".\n", message.c_str());
  return 2;
}

// The files the REPORT arguments name; none (with the errors printed) when one cannot be found.
std::optional<std::vector<StoredReport>> selectReports(const Options& options,
                                                       const std::optional<std::string>& folder,
                                                       bool* failed) {
  std::optional<std::vector<StoredReport>> stored;
  if (folder) {
    stored = reportsInFolder(*folder);
    if (!stored) return std::nullopt;
  }
  std::vector<StoredReport> selected;
  for (const std::string& argument : options.reports) {
    // A slash marks a path even with -b or -d; without a folder every argument is a path, and
    // stored stays empty, which the branches below never reach.
    bool isPath = argument.find('/') != std::string::npos || !folder;
    if (isPath) {
      selected.push_back({argument, reportIDOfFileName(fnd::lastPathComponent(argument))});
      continue;
    }
    // "all" adds every stored report in ID order; given twice, the reports are printed twice.
    if (argument == "all") {
      selected.insert(selected.end(), stored->begin(), stored->end());
      continue;
    }
    // "latest" takes the highest ID, the last after sorting; an empty folder is an error for this
    // argument only.
    if (argument == "latest") {
      if (stored->empty()) {
        fail(*folder, "no stored reports");
        *failed = true;
      } else {
        selected.push_back(stored->back());
      }
      continue;
    }
    std::vector<StoredReport> matches;
    std::string wanted = argument;
    // Input is lowercased because idText writes lowercase digits; "FF" matches ID 255.
    std::transform(wanted.begin(), wanted.end(), wanted.begin(), ::tolower);
    for (const StoredReport& report : *stored) {
      std::string id = idText(*report.id);
      // The argument must match the end of the 16-digit ID: "ff" matches "00000000000000ff"; more
      // than 16 characters match nothing.
      if (!wanted.empty() && wanted.size() <= 16 &&
          id.compare(16 - wanted.size(), wanted.size(), wanted) == 0) {
        matches.push_back(report);
      }
    }
    // A suffix shared by two IDs is refused rather than guessed; the other arguments are still
    // processed.
    if (matches.size() == 1) {
      selected.push_back(matches[0]);
    } else {
      fail(*folder + "/" + argument,
           matches.empty() ? "no stored report has this ID"
                           : "more than one stored report ends in this ID; give more digits");
      *failed = true;
    }
  }
  return selected;
}

int run(const Options& options) {
  std::optional<std::string> folder = options.dir;
  // main allows only one of -b and -d, so a bundle's folder never competes with an explicit one.
  if (options.bundle) {
    std::string caches = fnd::userCachesDirectory();
    if (caches.empty()) {
      fail(*options.bundle, "no cache folder (neither XDG_CACHE_HOME nor a home folder is set)");
      return 1;
    }
    folder = caches + "/FRCrash/" + FRCrash::folderNameForBundleName(*options.bundle) + "/Reports";
  }
  // Without a flag: a list when only a folder is named, the short form when reports are named.
  Form form = options.form.value_or(options.reports.empty() ? Form::List : Form::Short);
  bool failed = false;
  std::vector<StoredReport> reports;
  // No REPORT arguments means -b or -d was given (main checks this), so folder is set here.
  if (options.reports.empty()) {
    std::optional<std::vector<StoredReport>> all = reportsInFolder(*folder);
    if (!all) return 1;
    reports = *all;
    // An empty store is not an error: a message is printed and the status is 0.
    if (reports.empty()) {
      print(fnd::format("No stored reports in %@\n", *folder));
      return 0;
    }
  } else {
    std::optional<std::vector<StoredReport>> selected = selectReports(options, folder, &failed);
    if (!selected) return 1;
    reports = *selected;
  }

  // Made once for all reports, so one symbolicator serves every report printed.
  Reader reader(options);
  FRCrashReportFilterAppleFmt apple(options.appleStyle);
  bool first = true;
  for (const StoredReport& stored : reports) {
    std::string why;
    Value report = reader.read(stored.path, &why);
    // A bad report is named on standard error and skipped; the others are still printed and the
    // exit status becomes 1.
    if (report.isNone()) {
      fail(stored.path, why);
      failed = true;
      continue;
    }
    std::string text;
    switch (form) {
      case Form::List:
        // A file given by path whose name has no ID shows 0 as its ID.
        text = listLine(stored.id.value_or(0), report);
        break;
      case Form::Short:
        text = shortForm(stored.path, report);
        break;
      case Form::JSON: {
        Value json = FRJSONCodec::encode(report, FRJSONEncodeOptionPrettyPrint);
        text = std::string(json.bytes().begin(), json.bytes().end()) + "\n";
        break;
      }
      case Form::Apple:
        text = apple.toAppleFormat(report);
        // Apple-format text is made to end in a newline so that reports stay separated.
        if (!text.empty() && text.back() != '\n') text += "\n";
        break;
    }
    // Reports after the first are separated by a blank line, except in the list, which is one line
    // per report.
    if (!first && form != Form::List) print("\n");
    print(text);
    // Flushed per report, so that an error line for a later report comes after what was already
    // printed.
    fflush(g_out);
    first = false;
  }
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  static const option kLong[] = {{"bundle", required_argument, nullptr, 'b'},
                                 {"dir", required_argument, nullptr, 'd'},
                                 {"list", no_argument, nullptr, 'l'},
                                 {"short", no_argument, nullptr, 's'},
                                 {"json", no_argument, nullptr, 'j'},
                                 {"apple", optional_argument, nullptr, 'a'},
                                 {"crash-names", no_argument, nullptr, 'N'},
                                 {"debug-dir", required_argument, nullptr, 'D'},
                                 {"verbose", no_argument, nullptr, 'v'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {nullptr, 0, nullptr, 0}};
  int forms = 0;
  // Suppresses getopt's own messages; the leading ':' in the option string makes a missing value
  // return ':' instead of '?', giving the two different messages below.
  opterr = 0;
  int c;
  // --crash-names and --debug-dir have only long forms ('N' and 'D' are not in the short option
  // string); -a takes its style only when attached, as in -a2.
  while ((c = getopt_long(argc, argv, ":b:d:lsja::vh", kLong, nullptr)) != -1) {
    switch (c) {
      case 'b':
        options.bundle = optarg;
        break;
      case 'd':
        options.dir = optarg;
        break;
      case 'l':
        options.form = Form::List;
        forms++;
        break;
      case 's':
        options.form = Form::Short;
        forms++;
        break;
      case 'j':
        options.form = Form::JSON;
        forms++;
        break;
      case 'a':
        options.form = Form::Apple;
        forms++;
        // A bare -a or --apple passes no value, which styleNamed reads as the symbolicated
        // default.
        options.appleStyle = styleNamed(optarg ? optarg : "");
        if (options.appleStyle < 0) {
          return usageError(fnd::format("unknown Apple-format style \"%s\"", optarg));
        }
        break;
      case 'N':
        options.readNames = false;
        break;
      case 'D':
        options.debugDir = optarg;
        break;
      case 'v':
        options.verbose = true;
        break;
      case 'h':
        fputs(kHelp, stdout);
        return 0;
      case ':':
        return usageError(fnd::format("option %s needs a value", argv[optind - 1]));
      // Any unknown option ends the program with status 2; argv[optind - 1] is the argument getopt
      // last consumed.
      default:
        return usageError(fnd::format("unknown option %s", argv[optind - 1]));
    }
  }
  // Every remaining argument is a REPORT, since getopt_long has moved the options before them.
  for (int i = optind; i < argc; i++) options.reports.push_back(argv[i]);
  // Checked after all options are read, so the order of the flags does not matter.
  if (options.bundle && options.dir) return usageError("give -b or -d, not both");
  if (forms > 1) return usageError("give one of -l, -s, -j and -a");
  // With no folder and no report nothing could be listed; run relies on this check to find folder
  // set whenever reports is empty.
  if (!options.bundle && !options.dir && options.reports.empty()) {
    return usageError("name a report file, or the reports' program (-b) or folder (-d)");
  }
  // Printed output keeps the original standard output; the library's log lines (written to
  // standard output) go to standard error with --verbose, else nowhere.
  int out = dup(STDOUT_FILENO);
  // When dup or fdopen fails, output stays on stdout and standard output is not redirected, so the
  // library's log lines may mix in.
  FILE* stream = out >= 0 ? fdopen(out, "w") : nullptr;
  if (stream != nullptr) {
    g_out = stream;
    // With --verbose the log lines are kept on standard error; otherwise /dev/null takes them.
    int sink = options.verbose ? dup(STDERR_FILENO) : open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
      // From here fd 1 is the sink; printed text goes only through g_out, which holds the copy of
      // the original descriptor.
      dup2(sink, STDOUT_FILENO);
      close(sink);
    }
  }
  int status = run(options);
  // A failed final flush (a full disk or a closed pipe) turns success into status 1, since not
  // everything was printed.
  if (fflush(g_out) != 0 && status == 0) status = 1;
  return status;
}
