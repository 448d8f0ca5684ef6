/*
 * Turns crash reports into crash-log text. filterReports keeps only reports of major version 3 and
 * passes each to toAppleFormat. toAppleFormat uses partsOf to split a report into the main crash
 * and an optional crash inside the handler. For the main part it joins the header, the error
 * information, every thread's backtrace, the crashed thread's registers, the binary images and the
 * extra information, then adds a shorter recrash section. The text parts share no state beyond
 * reportStyle_, which backtraceString reads to choose, frame by frame, between the address form
 * and the symbol form. Static lookups such as crashedThread, CPUArchForMajorMinor and
 * stringFromDate are reused by several parts.
 */
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"

#include <time.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <vector>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "platform/foundation/Format.h"
#include "platform/foundation/Text.h"

using fnd::Value;

namespace {

// The order in which each architecture's registers are printed.
const std::map<std::string, std::vector<std::string>>& registerOrders() {
  // Built once, on the first call, by a lambda that is called at once; initialisation of a
  // function-local static is thread-safe in C++11 and later. Several architecture names share one
  // list, so "armv7s" prints the same 17 registers as "arm". Names missing from the table, such as
  // the "arm64" that CPUArchForMajorMinor can return, make crashedThreadCPUStateStringForReport
  // fall back to the report's own register names.
  static const std::map<std::string, std::vector<std::string>> orders = [] {
    std::vector<std::string> arm = {"r0", "r1",  "r2",  "r3", "r4", "r5", "r6", "r7",  "r8",
                                    "r9", "r10", "r11", "ip", "sp", "lr", "pc", "cpsr"};
    std::vector<std::string> x86 = {"eax", "ebx",    "ecx", "edx", "edi", "esi", "ebp", "esp",
                                    "ss",  "eflags", "eip", "cs",  "ds",  "es",  "fs",  "gs"};
    std::vector<std::string> x86_64 = {"rax", "rbx", "rcx", "rdx",    "rdi", "rsi", "rbp",
                                       "rsp", "r8",  "r9",  "r10",    "r11", "r12", "r13",
                                       "r14", "r15", "rip", "rflags", "cs",  "fs",  "gs"};
    std::map<std::string, std::vector<std::string>> table;
    for (const char* name : {"arm", "armv6", "armv7", "armv7f", "armv7k", "armv7s"}) {
      table[name] = arm;
    }
    for (const char* name : {"x86", "i386", "i486", "i686"}) table[name] = x86;
    table["x86_64"] = x86_64;
    return table;
  }();
  return orders;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr clamps to the text's length, so a prefix longer than the text compares unequal instead
  // of throwing; for example, startsWith("ar", "arm") compares "ar" with "arm" and gives false.
  return text.substr(0, prefix.size()) == prefix;
}

bool isText(const Value& value, std::string_view text) {
  // Gives false for any value that is not text, so callers can test optional fields without
  // checking their type first.
  return value.isString() && value.string() == text;
}

// Present in the report (a JSON null is present).
bool exists(const Value& value) {
  return !value.isNone();
}

uint64_t unsignedOf(const Value& value) {
  // Reinterprets the signed integer as unsigned, so -1 prints as 0xffffffffffffffff in the %lx
  // fields of the text.
  return static_cast<uint64_t>(value.integerValue());
}

int32_t int32Of(const Value& value) {
  // Truncates to 32 bits for the %d fields of the text.
  return static_cast<int32_t>(value.integerValue());
}

// The last path component of a text; none for anything else.
Value lastComponentOf(const Value& path) {
  if (!path.isString()) return Value();
  return Value(fnd::lastPathComponent(path.string()));
}

// A report written while handling a crash holds the partial report of the first crash under
// "recrash_report", and at its top only the handler crash's header, error and thread. The text
// tells the first crash in full (it has the system, the threads and the images) and then the
// handler's crash, so the two are taken apart here. A report whose top is the full report and
// whose "recrash_report" is the handler's crash is taken as it is.
struct ReportParts {
  Value main;     // the report the text is mainly about
  Value recrash;  // the crash in the handler, or none
};

ReportParts partsOf(const Value& report) {
  Value nested = report["recrash_report"];
  // Without a nested dictionary there is no second crash, and the whole report is the main part.
  if (!nested.isDictionary()) return {report, Value()};
  Value crash = report["crash"];
  // The top is taken to be the handler's crash when it has no system section and no threads list
  // but does have a crashed_thread dictionary. In that case the nested report is the first, fuller
  // crash and becomes the main part.
  bool topIsHandlerCrash = !exists(report["system"]) && !crash["threads"].isArray() &&
                           crash["crashed_thread"].isDictionary();
  if (topIsHandlerCrash) return {nested, report};
  // Otherwise the top is the full report, and the nested dictionary is the handler's crash.
  return {report, nested};
}

// One frame's name as the symbolicated styles print it: the name read from the image at read
// time where there is one (with its source position), else the name the crash found.
struct FrameName {
  Value name;
  uint64_t address = 0;
  std::string location;  // " (file.cpp:12)" or ""
};

FrameName frameNameOf(const Value& frame) {
  FrameName result;
  Value readName = frame["symbolicated_name"];
  // A name read back from the image wins over symbol_name. Its address comes from
  // symbolicated_addr, so frame offsets are then measured from that address and not from
  // symbol_addr.
  if (readName.isString()) {
    result.name = readName;
    result.address = unsignedOf(frame["symbolicated_addr"]);
    Value file = frame["source_file"];
    if (file.isString() && frame["source_line"].isNumber()) {
      result.location = fnd::format(" (%@:%d)", fnd::lastPathComponent(file.string()),
                                    int32Of(frame["source_line"]));
    }
  } else {
    // A frame with neither name keeps a none name, which backtraceString treats as having no
    // symbol form.
    result.name = frame["symbol_name"];
    result.address = unsignedOf(frame["symbol_addr"]);
  }
  return result;
}

// Images in ascending order of their load address; an image without one compares equal to any
// other. Insertion keeps equal images in report order and needs no strict ordering from the
// comparison, which a missing address would break.
std::vector<Value> imagesByAddress(const Value& images) {
  std::vector<Value> sorted;
  for (const Value& image : images.elements()) {
    // Walks back from the end past every entry with a larger address and stops at the first entry
    // that is not larger or has no address. Images at 0x3000, 0x1000 and 0x2000 end up as 0x1000,
    // 0x2000, 0x3000: the last is placed after 0x1000 because 0x1000 <= 0x2000.
    size_t position = sorted.size();
    while (position > 0) {
      const Value& before = sorted[position - 1];
      Value a = before["image_addr"], b = image["image_addr"];
      if (!exists(a) || !exists(b) || unsignedOf(a) <= unsignedOf(b)) break;
      position--;
    }
    sorted.insert(sorted.begin() + long(position), image);
  }
  return sorted;
}

}  // namespace

std::shared_ptr<FRCrashReportFilterAppleFmt> FRCrashReportFilterAppleFmt::filterWithReportStyle(
    int32_t reportStyle) {
  return std::make_shared<FRCrashReportFilterAppleFmt>(reportStyle);
}

void FRCrashReportFilterAppleFmt::filterReports(Value reports,
                                                FRCrashFilterCompletion onCompletion) {
  Value texts = Value::array();
  for (const Value& report : reports.elements()) {
    // Reports of any other major version are dropped without an error, so the output list can be
    // shorter than the input.
    if (majorVersion(report) == 3) texts.append(Value(toAppleFormat(report)));
  }
  frcrash_callCompletion(onCompletion, texts, true, std::nullopt);
}

// ----- Lookups -----

int64_t FRCrashReportFilterAppleFmt::majorVersion(const Value& report) {
  // The version is either a plain number or a dictionary with a "major" entry; {"major": 3,
  // "minor": 0} and 3 both give 3.
  Value version = report["report"]["version"];
  if (version.isDictionary()) version = version["major"];
  return version.integerValue();
}

std::string FRCrashReportFilterAppleFmt::CPUType(const Value& cpuArch) {
  // A value that is not text is treated as the empty name, which matches no case and gives
  // "Unknown".
  std::string arch = cpuArch.isString() ? cpuArch.string() : "";
  // "arm64" must be tested before the plain "arm" prefix, which it also starts with.
  if (startsWith(arch, "arm64")) return "ARM-64";
  if (startsWith(arch, "arm")) return "ARM";
  if (arch == "x86") return "X86";
  if (arch == "x86_64") return "X86_64";
  return "Unknown";
}

std::string FRCrashReportFilterAppleFmt::CPUArchForMajorMinor(int64_t major, int64_t minor) {
  // Maps the type and subtype as the cases list. The subtype matters only for type 12, where an
  // unlisted subtype gives "arm". Any other type prints both numbers, so type 18 with subtype 0
  // gives "unknown(18,0)".
  switch (major) {
    case 7:
      return "i386";
    case 12:
      switch (minor) {
        case 6:
          return "armv6";
        case 9:
          return "armv7";
        case 10:
          return "armv7f";
        case 11:
          return "armv7s";
        case 12:
          return "armv7k";
        default:
          return "arm";
      }
    case 0x1000007:
      return "x86_64";
    case 0x100000C:
      return "arm64";
    default:
      return fnd::format("unknown(%d,%d)", int32_t(major), int32_t(minor));
  }
}

std::string FRCrashReportFilterAppleFmt::cpuArchForReport(const Value& report) {
  // Reads the binary's numeric type fields rather than cpu_arch, so the register order follows the
  // binary's architecture.
  Value system = report["system"];
  return CPUArchForMajorMinor(system["binary_cpu_type"].integerValue(),
                              system["binary_cpu_subtype"].integerValue());
}

Value FRCrashReportFilterAppleFmt::crashedThread(const Value& report) {
  Value crash = report["crash"];
  // The threads list is searched first. crashed_thread is the fallback for a handler-crash report
  // that has no list (see partsOf). When neither exists, the none value of the last lookup is
  // returned.
  for (const Value& thread : crash["threads"].elements()) {
    if (thread["crashed"].boolValue()) return thread;
  }
  return crash["crashed_thread"];
}

Value FRCrashReportFilterAppleFmt::mainExecutableNameForReport(const Value& report) {
  return report["report"]["process_name"];
}

bool FRCrashReportFilterAppleFmt::isZombieNSException(const Value& report) {
  // A deallocated NSException is blamed only for a bad access to an invalid address, and only when
  // a register still holds that exception's address.
  Value mach = report["crash"]["error"]["mach"];
  if (!isText(mach["exception_name"], "EXC_BAD_ACCESS")) return false;
  if (!isText(mach["code_name"], "KERN_INVALID_ADDRESS")) return false;
  Value zombie = report["process"]["last_dealloced_nsexception"];
  if (!exists(zombie)) return false;
  uint64_t address = unsignedOf(zombie["address"]);
  // Any basic register of the crashed thread counts; the register's name is not checked.
  for (const auto& [name, value] : crashedThread(report)["registers"]["basic"].entries()) {
    if (unsignedOf(value) == address) return true;
  }
  return false;
}

std::string FRCrashReportFilterAppleFmt::toCompactUUID(const Value& uuid) {
  if (!uuid.isString()) return "(null)";
  std::string compact;
  // Hyphens are dropped and only ASCII capitals are lowered; for example, "AB-12-cd" becomes
  // "ab12cd".
  for (char c : uuid.string()) {
    if (c == '-') continue;
    compact += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return compact;
}

std::string FRCrashReportFilterAppleFmt::stringFromDate(const Value& timestamp) {
  if (!timestamp.isString()) return "(null)";
  const std::string& text = timestamp.string();
  // Exactly yyyy-MM-ddTHH:mm:ssZ.
  static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
  // Requiring exactly the pattern's 20 characters keeps the indexing below in range.
  if (text.size() != sizeof(kPattern) - 1) return "(null)";
  for (size_t i = 0; i < text.size(); i++) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // A 'd' in the pattern requires a digit; every other pattern character must match exactly.
    if (kPattern[i] == 'd' ? !digit : text[i] != kPattern[i]) return "(null)";
  }
  // std::stoi only ever sees digits that were already checked, so it cannot throw here.
  auto number = [&](size_t at, size_t length) { return std::stoi(text.substr(at, length)); };
  struct tm utc = {};
  utc.tm_year = number(0, 4) - 1900;
  utc.tm_mon = number(5, 2) - 1;
  utc.tm_mday = number(8, 2);
  utc.tm_hour = number(11, 2);
  utc.tm_min = number(14, 2);
  utc.tm_sec = number(17, 2);
  if (utc.tm_mon > 11 || utc.tm_mday < 1 || utc.tm_mday > 31 || utc.tm_hour > 23 ||
      utc.tm_min > 59 || utc.tm_sec > 60) {
    return "(null)";
  }
  // timegm reads the fields as UTC. tzset is called before localtime_r so the conversion uses the
  // process's current zone settings.
  time_t seconds = timegm(&utc);
  tzset();
  struct tm local = {};
  if (localtime_r(&seconds, &local) == nullptr) return "(null)";
  char printed[64];
  strftime(printed, sizeof printed, "%Y-%m-%d %H:%M:%S", &local);
  // tm_gmtoff is seconds east of UTC. After the sign is split off, 7200 prints "+0200" and -16200
  // prints "-0430" (16200 / 3600 = 4, 16200 / 60 % 60 = 30). The milliseconds are always ".000",
  // because the input holds whole seconds.
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  if (offset < 0) offset = -offset;
  return fnd::format("%s.000 %c%02ld%02ld", printed, sign, offset / 3600, (offset / 60) % 60);
}

std::string FRCrashReportFilterAppleFmt::JSONForObject(const Value& object) {
  fnd::OptionalError error;
  Value json =
      FRJSONCodec::encode(object, FRJSONEncodeOptionPrettyPrint | FRJSONEncodeOptionSorted, &error);
  if (json.isNone() || error) return fnd::format("Error encoding JSON: %@", error);
  return std::string(json.bytes().begin(), json.bytes().end());
}

// ----- Parts of the text -----

std::string FRCrashReportFilterAppleFmt::stringWithUncaughtExceptionName(
    const Value& name, const Value& reason) const {
  return fnd::format(
      "\nApplication Specific Information:\n"
      "*** Terminating app due to uncaught exception '%@', reason: '%@'\n",
      name, reason);
}

std::string FRCrashReportFilterAppleFmt::userExceptionTrace(const Value& userException) const {
  std::string trace;
  Value line = userException["line_of_code"];
  // The "Custom Backtrace:" heading is added only when there is a line of code or at least one
  // frame. Each backtrace entry prints on a line of its own.
  if (exists(line)) trace += fnd::format("Line: %@\n", line);
  for (const Value& entry : userException["backtrace"].elements()) {
    trace += fnd::format("%@\n", entry);
  }
  return trace.empty() ? "" : "Custom Backtrace:\n" + trace;
}

std::string FRCrashReportFilterAppleFmt::backtraceString(const Value& backtrace,
                                                         int32_t reportStyle,
                                                         const Value& mainExecutableName) const {
  std::string text;
  int32_t number = 0;
  for (const Value& frame : backtrace["contents"].elements()) {
    uint64_t instruction = unsignedOf(frame["instruction_addr"]);
    uint64_t imageAddress = unsignedOf(frame["object_addr"]);
    Value imageName = lastComponentOf(frame["object_name"]);
    FrameName symbol = frameNameOf(frame);

    // The style is chosen per frame. In partially symbolicated style, a frame whose object_name
    // ends in the main executable's name uses the address form; every other frame uses the symbol
    // form.
    int32_t style = reportStyle;
    if (reportStyle == FRAppleReportStylePartiallySymbolicated) {
      bool inMain = mainExecutableName.isString() && imageName.isString() &&
                    imageName.string() == mainExecutableName.string();
      style = inMain ? FRAppleReportStyleUnsymbolicated : FRAppleReportStyleSymbolicated;
    }
    // The frame number is padded to 4 columns and the image name to 31, and the address is printed
    // as 16 hex digits.
    std::string preamble = fnd::format("%-4d%-31s 0x%016lx", number, imageName, instruction);
    // The address form is the image base plus an offset; a base of 0x1000 and an instruction at
    // 0x1234 give "0x1000 + 564".
    std::string addressForm = fnd::format("0x%lx + %lu", imageAddress, instruction - imageAddress);
    std::optional<std::string> symbolForm;
    // A symbol form exists only when the style allows names and the frame has a text name. Its
    // offset is from the symbol's address, so a symbol at 0x1200 and an instruction at 0x1234 give
    // "name + 52".
    if (style != FRAppleReportStyleUnsymbolicated && symbol.name.isString()) {
      symbolForm =
          fnd::format("%@ + %lu", symbol.name, instruction - symbol.address) + symbol.location;
    }
    // A redacted name falls back to the address form only in symbolicated style; side-by-side
    // still prints it.
    if (style == FRAppleReportStyleSymbolicated && isText(symbol.name, "<redacted>")) {
      style = FRAppleReportStyleUnsymbolicated;
    }

    // For the four defined styles each frame prints exactly one line. A frame without a symbol
    // form always reaches the last branch.
    if (style == FRAppleReportStyleSymbolicated && symbolForm) {
      text += fnd::format("%@ %@\n", preamble, *symbolForm);
    } else if (style == FRAppleReportStyleSymbolicatedSideBySide && symbolForm) {
      text += fnd::format("%@ %@ (%@)\n", preamble, addressForm, *symbolForm);
    } else if (style == FRAppleReportStyleUnsymbolicated || !symbolForm) {
      text += fnd::format("%@ %@\n", preamble, addressForm);
    }
    number++;
  }
  return text;
}

std::string FRCrashReportFilterAppleFmt::headerStringForReport(const Value& report) const {
  // Missing fields print however the formatter renders a none value. The parent process name is
  // always "?", and the report version is fixed at 104.
  Value system = report["system"];
  std::string text;
  text += fnd::format("Incident Identifier: %@\n", report["report"]["id"]);
  text += fnd::format("CrashReporter Key:   %@\n", system["device_app_hash"]);
  text += fnd::format("Hardware Model:      %@\n", system["machine"]);
  text += fnd::format("Process:         %@ [%@]\n", system["process_name"], system["process_id"]);
  text += fnd::format("Path:            %@\n", system["CFBundleExecutablePath"]);
  text += fnd::format("Identifier:      %@\n", system["CFBundleIdentifier"]);
  text += fnd::format("Version:         %@ (%@)\n", system["CFBundleShortVersionString"],
                      system["CFBundleVersion"]);
  text += fnd::format("Code Type:       %@\n", CPUType(system["cpu_arch"]));
  text += fnd::format("Parent Process:  ? [%@]\n", system["parent_process_id"]);
  text += "\n";
  text += fnd::format("Date/Time:       %@\n", stringFromDate(report["report"]["timestamp"]));
  text += fnd::format("OS Version:      %@ %@ (%@)\n", system["system_name"],
                      system["system_version"], system["os_version"]);
  text += "Report Version:  104\n";
  return text;
}

std::string FRCrashReportFilterAppleFmt::errorInfoStringForReport(const Value& report) const {
  Value error = report["crash"]["error"];
  Value mach = error["mach"];
  Value signal = error["signal"];
  // Missing names get fixed fallbacks: "0" for the Mach exception, the signal number's description
  // for the signal name, and "0x00000000" for the code name.
  Value machName = exists(mach["exception_name"]) ? mach["exception_name"] : Value("0");
  Value signalName =
      exists(signal["name"]) ? signal["name"] : Value(signal["signal"].description());
  Value codeName = exists(mach["code_name"]) ? mach["code_name"] : Value("0x00000000");

  std::string text = "\n";
  text += fnd::format("Exception Type:  %@ (%@)\n", machName, signalName);
  text += fnd::format("Exception Codes: %@ at 0x%016lx\n", codeName, unsignedOf(error["address"]));
  text += fnd::format("Crashed Thread:  %d\n", int32Of(crashedThread(report)["index"]));

  Value zombie = report["process"]["last_dealloced_nsexception"];
  // Only the first matching explanation is printed, in this order: a live NSException, a
  // deallocated one, a user-reported exception, then a C++ exception.
  if (exists(error["nsexception"])) {
    text += stringWithUncaughtExceptionName(error["nsexception"]["name"], error["reason"]);
  } else if (isZombieNSException(report)) {
    text += stringWithUncaughtExceptionName(zombie["name"], zombie["reason"]);
    text +=
        "NOTE: This exception has been deallocated! Stack trace is crash from attempting to "
        "access this zombie exception.\n";
  } else if (exists(error["user_reported"])) {
    text += stringWithUncaughtExceptionName(error["user_reported"]["name"], error["reason"]);
    std::string trace = userExceptionTrace(error["user_reported"]);
    if (!trace.empty()) text += fnd::format("\n%@\n", trace);
  } else if (isText(error["type"], "cpp_exception")) {
    text += stringWithUncaughtExceptionName(error["cpp_exception"]["name"], error["reason"]);
  }
  // The deadlock note does not depend on the choice above and can follow any of those
  // explanations.
  if (isText(error["type"], "deadlock")) text += "\nApplication main thread deadlocked\n";
  return text;
}

std::string FRCrashReportFilterAppleFmt::threadStringForThread(
    const Value& thread, const Value& mainExecutableName) const {
  int32_t index = int32Of(thread["index"]);
  std::string text = "\n";
  // A thread name is preferred over the dispatch queue name; a thread with neither gets no name
  // line.
  if (exists(thread["name"])) {
    text += fnd::format("Thread %d name:  %@\n", index, thread["name"]);
  } else if (exists(thread["dispatch_queue"])) {
    text += fnd::format("Thread %d name:  Dispatch queue: %@\n", index, thread["dispatch_queue"]);
  }
  text += thread["crashed"].boolValue() ? fnd::format("Thread %d Crashed:\n", index)
                                        : fnd::format("Thread %d:\n", index);
  // Uses the style the filter was built with, not a style passed per call.
  text += backtraceString(thread["backtrace"], reportStyle_, mainExecutableName);
  return text;
}

std::string FRCrashReportFilterAppleFmt::threadListStringForReport(
    const Value& report, const Value& mainExecutableName) const {
  std::string text;
  for (const Value& thread : report["crash"]["threads"].elements()) {
    text += threadStringForThread(thread, mainExecutableName);
  }
  return text;
}

std::string FRCrashReportFilterAppleFmt::crashedThreadCPUStateStringForReport(
    const Value& report, const std::string& cpuArch) const {
  Value thread = crashedThread(report);
  // Without a crashed thread, the whole register section is left out.
  if (!exists(thread)) return "";
  Value registers = thread["registers"]["basic"];
  std::vector<std::string> names;
  // Known architectures print their fixed order, and a register missing from the report reads
  // through unsignedOf. Other architectures print whatever basic registers the report holds,
  // sorted by name so their order is stable.
  auto order = registerOrders().find(cpuArch);
  if (order != registerOrders().end()) {
    names = order->second;
  } else {
    names = registers.keys();
    std::sort(names.begin(), names.end());
  }
  std::string text = fnd::format("\nThread %d crashed with %@ Thread State:\n",
                                 int32Of(thread["index"]), CPUType(Value(cpuArch)));
  // Four registers go on each line. The 17 arm registers make four full lines and a fifth holding
  // only cpsr; the newline after the loop closes that fifth line because 17 % 4 is 1.
  for (size_t i = 0; i < names.size(); i++) {
    text += fnd::format("%6s: 0x%016lx ", names[i], unsignedOf(registers[names[i]]));
    if (i % 4 == 3) text += "\n";
  }
  if (names.size() % 4 != 0) text += "\n";
  return text;
}

std::string FRCrashReportFilterAppleFmt::binaryImagesStringForReport(const Value& report) const {
  std::string text = "\nBinary Images:\n";
  Value images = report["binary_images"];
  // Without an images list only the heading is printed.
  if (!exists(images)) return text;
  Value executablePath = report["system"]["CFBundleExecutablePath"];
  for (const Value& image : imagesByAddress(images)) {
    uint64_t address = unsignedOf(image["image_addr"]);
    // The last byte of the image is its start plus its size minus one; 0x1000 with size 0x2000
    // gives 0x2fff.
    uint64_t last = address + unsignedOf(image["image_size"]) - 1;
    Value path = image["name"];
    // The image whose full path equals the bundle executable path is marked with "+".
    bool isMain =
        path.isString() && executablePath.isString() && path.string() == executablePath.string();
    std::string arch =
        CPUArchForMajorMinor(image["cpu_type"].integerValue(), image["cpu_subtype"].integerValue());
    text += fnd::format("%#18lx - %#18lx %@%@ %@  <%@> %@\n", address, last, isMain ? "+" : " ",
                        lastComponentOf(path), arch, toCompactUUID(image["uuid"]), path);
  }
  return text;
}

std::string FRCrashReportFilterAppleFmt::extraInfoStringForReport(
    const Value& report, const Value& mainExecutableName) const {
  // The heading is printed even when nothing follows it.
  std::string text = "\nExtra Information:\n";
  Value referenced = report["crash"]["error"]["nsexception"]["referenced_object"];
  if (exists(referenced)) {
    text += fnd::format("Object referenced by NSException:\n%@\n", JSONForObject(referenced));
  }
  Value thread = crashedThread(report);
  if (exists(thread)) {
    Value stack = thread["stack"];
    if (exists(stack)) {
      text +=
          fnd::format("\nStack Dump (0x%016lx-0x%016lx):\n\n%@\n", unsignedOf(stack["dump_start"]),
                      unsignedOf(stack["dump_end"]), stack["contents"]);
    }
    Value notable = thread["notable_addresses"];
    if (exists(notable)) {
      text += fnd::format("\nNotable Addresses:\n%@\n", JSONForObject(notable));
    }
  }
  Value zombie = report["process"]["last_dealloced_nsexception"];
  if (exists(zombie)) {
    text += fnd::format("\nLast deallocated NSException (0x%016lx): %@: %@\n",
                        unsignedOf(zombie["address"]), zombie["name"], zombie["reason"]);
    if (exists(zombie["referenced_object"])) {
      text += fnd::format("Referenced object:\n%@\n", JSONForObject(zombie["referenced_object"]));
    }
    // The deallocated exception's backtrace uses the filter's style, the same as the thread
    // backtraces.
    text += backtraceString(zombie["backtrace"], reportStyle_, mainExecutableName);
  }
  Value stats = report["system"]["application_stats"];
  if (exists(stats)) text += fnd::format("\nApplication Stats:\n%@\n", JSONForObject(stats));
  Value diagnosis = report["crash"]["diagnosis"];
  if (exists(diagnosis)) text += fnd::format("\nCrashDoctor Diagnosis: %@\n", diagnosis);
  return text;
}

std::string FRCrashReportFilterAppleFmt::crashReportString(const Value& report) const {
  // Prints only the main part; the handler's crash is added separately by recrashReportString.
  Value main = partsOf(report).main;
  Value executable = mainExecutableNameForReport(main);
  return headerStringForReport(main) + errorInfoStringForReport(main) +
         threadListStringForReport(main, executable) +
         crashedThreadCPUStateStringForReport(main, cpuArchForReport(main)) +
         binaryImagesStringForReport(main) + extraInfoStringForReport(main, executable);
}

std::string FRCrashReportFilterAppleFmt::recrashReportString(const Value& report) const {
  ReportParts parts = partsOf(report);
  const Value& recrash = parts.recrash;
  if (!recrash.isDictionary()) return "";
  // The executable name comes from the main part, as the last path component of its bundle path.
  // crashReportString uses report/process_name instead.
  Value executable = lastComponentOf(parts.main["system"]["CFBundleExecutablePath"]);
  std::string text = "\nHandler crashed while reporting:\n";
  text += errorInfoStringForReport(recrash);
  // Only the handler's crashed_thread is printed, not a list of threads.
  text += threadStringForThread(recrash["crash"]["crashed_thread"], executable);
  // The registers are ordered by the main part's architecture, not the handler report's.
  text += crashedThreadCPUStateStringForReport(recrash, cpuArchForReport(parts.main));
  Value diagnosis = recrash["crash"]["diagnosis"];
  if (exists(diagnosis)) text += fnd::format("\nRecrash Diagnosis: %@", diagnosis);
  return text;
}

std::string FRCrashReportFilterAppleFmt::toAppleFormat(const Value& report) const {
  return crashReportString(report) + recrashReportString(report);
}
