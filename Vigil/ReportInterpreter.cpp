/*
 * Turns a decoded crash report into the parts of a tracking-service event: required and optional
 * attributes, an exception, the thread list, device, os and runtime contexts, breadcrumbs and the
 * list of loaded images. interpreterForReport picks a subclass by the report's crash/error/type.
 * The constructor reads the report's sections once, finds the crashed thread and derives the
 * executable's path and folder, which every later call reads. Frames are built by matching
 * instruction addresses against the binary images. Each subclass phrases its own exception type
 * and value over the crashed thread's trace.
 */
#include "Vigil/ReportInterpreter.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "platform/foundation/Format.h"

using fnd::Value;

namespace {

// These helpers turn a value of the wrong JSON type into none, so every reader below tests one
// case for both a missing and a mistyped member.
Value dictionaryOrNone(const Value& v) {
  return v.isDictionary() ? v : Value();
}
Value arrayOrNone(const Value& v) {
  return v.isArray() ? v : Value();
}
Value textOrNone(const Value& v) {
  return v.isString() ? v : Value();
}
Value numberOrNone(const Value& v) {
  return v.isNumber() ? v : Value();
}
// A value that is there at all (JSON null counts as absent).
Value presentOrNone(const Value& v) {
  return v.isNull() ? Value() : v;
}

// Addresses are written through the signed path, so 2^63 and above arrive negative.
uint64_t addressOf(const Value& v) {
  // The cast keeps the bits, so -1 comes back as 0xffffffffffffffff; anything that is not a number
  // reads as 0.
  return v.isNumber() ? uint64_t(v.integerValue()) : 0;
}

Value hexAddress(uint64_t address) {
  // Room for "0x", 16 digits and the terminator; the digits are zero-padded, so 4096 gives
  // "0x0000000000001000".
  char text[24];
  snprintf(text, sizeof text, "0x%016" PRIx64, address);
  return Value(text);
}

void setIfPresent(Value& dict, std::string_view key, const Value& v) {
  // Both none and JSON null leave the key unset, so no event member is ever sent as null.
  if (!v.isNone() && !v.isNull()) dict.set(key, v);
}

// The folders the system's shared libraries live in. A frame in an image under one of them is
// never the program's own, even when the program's folder encloses them.
bool isUnderSystemLibraryFolder(const std::string& path) {
  static const char* const folders[] = {"/lib/",       "/lib32/",      "/lib64/",
                                        "/libx32/",    "/usr/lib/",    "/usr/lib32/",
                                        "/usr/lib64/", "/usr/libx32/", "/usr/local/lib/"};
  for (const char* folder : folders)
    if (path.starts_with(folder)) return true;
  return false;
}

// "/opt/q/bin/../lib/x.so" is "/opt/q/lib/x.so": an image's folder is judged by where it is.
std::string normalPath(const std::string& path) {
  // The normalising works on the text alone: no link is followed, and the file need not exist.
  return std::filesystem::path(path).lexically_normal().string();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Anything else gives -1, which the UUID parser takes as a malformed text.
  return -1;
}

// User information too large for the crash-time writer to re-encode arrives as an "error" text
// with the JSON it was given under "json_data". That JSON is read here, so the tags, extra values
// and fingerprint it holds still reach the event; members written beside it at crash time (the
// breadcrumbs) are kept and win over members of the same name.
Value recoveredUserSection(const Value& user) {
  Value spilled = user["json_data"];
  // Without a json_data text, or when it does not decode to a dictionary, the section is used as
  // it came.
  if (!spilled.isString()) return user;
  Value decoded =
      FRJSONCodec::decode(spilled.string().data(), spilled.string().size(), FRJSONDecodeOptionNone);
  if (!decoded.isDictionary()) return user;
  Value merged = decoded.mutableCopy();
  // The spill's own markers are left out of the merge.
  for (const auto& [key, value] : user.entries())
    if (key != "error" && key != "json_data") merged.set(key, value);
  return merged;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::shared_ptr<ReportInterpreter> ReportInterpreter::interpreterForReport(const Value& report) {
  using Factory = std::function<std::shared_ptr<ReportInterpreter>(const Value&)>;
  // Built once, on first use; static initialisation is thread-safe.
  static const std::map<std::string, Factory> classes = {
      {"nsexception",
       [](const Value& r) { return std::make_shared<NSExceptionReportInterpreter>(r); }},
      {"cpp_exception",
       [](const Value& r) { return std::make_shared<CPPExceptionReportInterpreter>(r); }},
      {"mach", [](const Value& r) { return std::make_shared<MachExceptionReportInterpreter>(r); }},
      {"signal",
       [](const Value& r) { return std::make_shared<SignalExceptionReportInterpreter>(r); }},
      {"user", [](const Value& r) { return std::make_shared<UserExceptionReportInterpreter>(r); }},
  };
  // Only the five types listed get an interpreter; a missing, non-text or unlisted type gives
  // null.
  Value type = objectForKeyPath(report, "crash/error/type");
  if (!type.isString()) return nullptr;
  auto found = classes.find(type.string());
  return found == classes.end() ? nullptr : found->second(report);
}

ReportInterpreter::ReportInterpreter(const Value& report) : report_(report) {
  // A recrash_report section stands in for the images, system and user sections the outer report
  // lacks; the crash, error and thread data are read only from the outer report.
  Value recrashed = dictionaryOrNone(report["recrash_report"]);
  binaryImages_ = arrayOrNone(report["binary_images"]);
  if (binaryImages_.isNone()) binaryImages_ = arrayOrNone(recrashed["binary_images"]);
  systemContext_ = dictionaryOrNone(report["system"]);
  if (systemContext_.isNone()) systemContext_ = dictionaryOrNone(recrashed["system"]);
  userContext_ = dictionaryOrNone(report["user"]);
  if (userContext_.isNone()) userContext_ = dictionaryOrNone(recrashed["user"]);
  // The spill is read after the fallback, so a user section taken from recrash_report is recovered
  // too.
  userContext_ = recoveredUserSection(userContext_);
  reportContext_ = dictionaryOrNone(report["report"]);
  Value crash = dictionaryOrNone(report["crash"]);
  exceptionContext_ = dictionaryOrNone(crash["error"]);
  threads_ = arrayOrNone(crash["threads"]);
  // A report with only a crashed_thread dictionary gets a one-thread list of it.
  if (threads_.isNone() && crash["crashed_thread"].isDictionary())
    threads_ = Value::array({crash["crashed_thread"]});
  // The first thread flagged crashed wins; with none flagged the index keeps its initial value.
  for (size_t i = 0; i < threads_.count(); ++i) {
    if (threads_.at(i)["crashed"].boolValue()) {
      crashedThreadIndex_ = int64_t(i);
      break;
    }
  }
  // The program's own executable; a report without it names it first among its images, as the
  // dynamic linker lists the program before its libraries.
  Value executable = textOrNone(systemContext_["CFBundleExecutablePath"]);
  if (executable.isNone()) executable = textOrNone(binaryImages_.at(0)["name"]);
  // Only an absolute path is kept, and the folder keeps its trailing slash: "/opt/q/bin/q" gives
  // "/opt/q/bin/", so a prefix test cannot match "/opt/q/binaries/".
  if (executable.isString() && executable.string().starts_with("/")) {
    executablePath_ = normalPath(executable.string());
    executableFolder_ = executablePath_.substr(0, executablePath_.find_last_of('/') + 1);
  }
}

bool ReportInterpreter::isInApp(const Value& imageName) const {
  if (!imageName.isString() || !imageName.string().starts_with("/")) return false;  // the vDSO
  std::string path = normalPath(imageName.string());
  // With no executable known, no frame counts as the program's own.
  if (executablePath_.empty()) return false;
  if (path == executablePath_) return true;
  // This test comes after the exact match, so an executable that itself lies under /usr/lib/ still
  // counts, while its neighbours there do not.
  if (isUnderSystemLibraryFolder(path)) return false;
  // The executable's own folder tree, unless that folder is the root, which holds everything.
  return executableFolder_.size() > 1 && path.starts_with(executableFolder_);
}

Value ReportInterpreter::debugIDForUUID(const Value& uuid) {
  if (!uuid.isString()) return {};
  // 16 bytes as 32 hexadecimal digits, in groups 8-4-4-4-12.
  const std::string& text = uuid.string();
  static const size_t dashes[] = {8, 13, 18, 23};
  // Anything but 36 characters, a missing dash or a non-hex digit gives none rather than a partial
  // ID.
  if (text.size() != 36) return {};
  unsigned char bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    if (std::find(std::begin(dashes), std::end(dashes), i) != std::end(dashes)) {
      if (text[i] != '-') return {};
      ++i;
      continue;
    }
    int high = hexDigit(text[i]), low = hexDigit(text[i + 1]);
    if (high < 0 || low < 0) return {};
    bytes[n++] = static_cast<unsigned char>(high << 4 | low);
    i += 2;
  }
  // The first three groups are read as little-endian integers, as symbol files identify ELF
  // modules; the last two stay in byte order.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  // 32 digits, 4 dashes and the terminator snprintf writes after the last pair;
  // "00112233-4455-6677-8899-aabbccddeeff" comes out as "33221100-5544-7766-8899-aabbccddeeff", in
  // lower case.
  char out[37];
  char* p = out;
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) *p++ = '-';
    p += snprintf(p, 3, "%02x", bytes[order[i]]);
  }
  return Value(std::string(out, 36));
}

bool ReportInterpreter::isCustomReport() const {
  Value type = reportContext_["type"];
  return type.isString() && type.string() == "custom";
}

std::string ReportInterpreter::severity() const {
  Value type = exceptionContext_["type"];
  Value fatal = exceptionContext_["user_reported"]["fatal"];
  // Only a user-reported error whose fatal flag is present and false is an "error"; a missing flag
  // or any other type counts as fatal.
  bool survived =
      type.isString() && type.string() == "user" && fatal.isBool() && !fatal.boolValue();
  return survived ? "error" : "fatal";
}

Value ReportInterpreter::requiredAttributes() const {
  Value attributes = Value::dictionary();
  Value id = textOrNone(reportContext_["id"]);
  if (id.isString()) {
    // The event ID is the report's ID with its dashes removed: "12ab-34cd" gives "12ab34cd".
    std::string eventID;
    for (char c : id.string())
      if (c != '-') eventID += c;
    attributes.set("event_id", Value(eventID));
  }
  setIfPresent(attributes, "timestamp", presentOrNone(reportContext_["timestamp"]));
  attributes.set("platform", Value(platform()));
  // A custom report brings its own level; when it has none, or it is not text, the level falls
  // back to "fatal".
  Value level = isCustomReport() ? textOrNone(report_["level"]) : Value(severity());
  attributes.set("level", level.isNone() ? Value("fatal") : level);
  return attributes;
}

Value ReportInterpreter::optionalAttributes() const {
  Value attributes = Value::dictionary();
  setIfPresent(attributes, "release", textOrNone(systemContext_["CFBundleVersion"]));
  setIfPresent(attributes, "tags", dictionaryOrNone(userContext_["tags"]));
  setIfPresent(attributes, "extra", dictionaryOrNone(userContext_["extra"]));
  setIfPresent(attributes, "fingerprint", arrayOrNone(userContext_["fingerprint"]));
  return attributes;
}

// ---------------------------------------------------------------------------------------------
// Stack traces

Value ReportInterpreter::crashedThread() const {
  return dictionaryOrNone(threads_.at(size_t(crashedThreadIndex_)));
}

Value ReportInterpreter::rawStackTraceForThreadIndex(int64_t threadIndex) const {
  if (threadIndex < 0) return {};
  return arrayOrNone(objectForKeyPath(threads_.at(size_t(threadIndex)), "backtrace/contents"));
}

Value ReportInterpreter::registersForThreadIndex(int64_t threadIndex) const {
  if (threadIndex < 0) return {};
  return dictionaryOrNone(objectForKeyPath(threads_.at(size_t(threadIndex)), "registers/basic"));
}

Value ReportInterpreter::binaryImageForAddress(uint64_t address) const {
  for (const Value& image : binaryImages_.elements()) {
    uint64_t start = addressOf(image["image_addr"]);
    uint64_t size = addressOf(image["image_size"]);
    // Written as address - start < size so the sum start + size is never formed and cannot wrap:
    // start 0x1000 with size 0x200 holds 0x11ff but not 0x1200. The first image that holds the
    // address wins.
    if (start <= address && address - start < size) return image;
  }
  return {};
}

Value ReportInterpreter::stackFrameAtIndex(int64_t entryIndex, int64_t threadIndex) const {
  Value entry = dictionaryOrNone(rawStackTraceForThreadIndex(threadIndex).at(size_t(entryIndex)));
  uint64_t address = addressOf(entry["instruction_addr"]);
  Value image = binaryImageForAddress(address);
  Value imageName = textOrNone(image["name"]);
  Value symbolName = textOrNone(entry["symbol_name"]);
  Value symbolAddress = entry["symbol_addr"];
  // The crash names a frame from the symbols the program exports; a report read back with the
  // symbolicator also carries the name from the image's full symbol table and debug file, which
  // stands in where the crash found none (static functions, lambdas, libc's internals).
  if (symbolName.isNone()) {
    symbolName = textOrNone(entry["symbolicated_name"]);
    // The address is switched along with the name, so a frame's function and symbol_addr come from
    // one source.
    if (!symbolName.isNone()) symbolAddress = entry["symbolicated_addr"];
  }

  Value frame = Value::dictionary();
  // A frame with no name from either source is sent as "<redacted>"; an address outside every
  // image gets image_addr 0x0000000000000000 and no package.
  frame.set("function", symbolName.isNone() ? Value("<redacted>") : symbolName);
  setIfPresent(frame, "package", imageName);
  frame.set("image_addr", hexAddress(addressOf(image["image_addr"])));
  frame.set("platform", Value(platform()));
  frame.set("instruction_addr", hexAddress(address));
  frame.set("symbol_addr", hexAddress(addressOf(symbolAddress)));
  frame.set("in_app", Value(isInApp(imageName)));
  // The source position, where the read-back found one.
  setIfPresent(frame, "filename", textOrNone(entry["source_file"]));
  if (entry["source_line"].isInteger()) frame.set("lineno", entry["source_line"]);
  if (entry["source_column"].isInteger()) frame.set("colno", entry["source_column"]);
  // A frame that only a scan of the stack found says so, in the tracking service's own words.
  if (entry["trust"].isString() && entry["trust"].string() == "scan") frame.set("trust", "scan");
  return frame;
}

Value ReportInterpreter::stackFramesForThreadIndex(int64_t threadIndex) const {
  Value raw = rawStackTraceForThreadIndex(threadIndex);
  // An empty or missing backtrace gives none, not an empty list.
  if (raw.count() == 0) return {};
  Value frames = Value::array();
  // The frames come out reversed: the backtrace's first entry becomes the last frame of the list.
  for (size_t i = raw.count(); i-- > 0;) frames.append(stackFrameAtIndex(int64_t(i), threadIndex));
  return frames;
}

Value ReportInterpreter::stackTraceForThreadIndex(int64_t threadIndex, bool showRegisters) const {
  Value frames = stackFramesForThreadIndex(threadIndex);
  if (frames.isNone()) return {};
  Value trace = Value::dictionary();
  trace.set("frames", frames);
  int64_t skipped =
      objectForKeyPath(threads_.at(size_t(threadIndex)), "backtrace/skipped").integerValue();
  // With 5 frames skipped, frames_omitted reads ["1", "6"].
  if (skipped > 0)
    trace.set("frames_omitted", Value::array({Value("1"), Value(std::to_string(skipped + 1))}));
  if (showRegisters) setIfPresent(trace, "registers", registersForThreadIndex(threadIndex));
  return trace;
}

Value ReportInterpreter::crashedThreadStackTrace() const {
  return stackTraceForThreadIndex(crashedThreadIndex_, true);
}

Value ReportInterpreter::threadAtIndex(int64_t threadIndex, bool includeStacktrace) const {
  Value thread = dictionaryOrNone(threads_.at(size_t(threadIndex)));
  Value object = Value::dictionary();
  if (includeStacktrace)
    setIfPresent(object, "stacktrace", stackTraceForThreadIndex(threadIndex, true));
  setIfPresent(object, "id", numberOrNone(thread["index"]));
  setIfPresent(object, "crashed", numberOrNone(thread["crashed"]));
  setIfPresent(object, "current", numberOrNone(thread["current_thread"]));
  Value name = textOrNone(thread["name"]);
  // A thread without a name is named by its dispatch queue, when it has one.
  setIfPresent(object, "name", name.isNone() ? textOrNone(thread["dispatch_queue"]) : name);
  return object;
}

// ---------------------------------------------------------------------------------------------
// Interfaces

Value ReportInterpreter::errorValue(std::string_view keyPath) const {
  // JSON null in the error section reads as none, like a missing member.
  return presentOrNone(objectForKeyPath(exceptionContext_, keyPath));
}

Value ReportInterpreter::makeExceptionInterfaceWithType(const Value& type, const Value& value,
                                                        const Value& stackTrace) const {
  Value exception = Value::dictionary();
  setIfPresent(exception, "type", textOrNone(type));
  setIfPresent(exception, "value", textOrNone(value));
  setIfPresent(exception, "stacktrace", stackTrace);
  // The thread ID is the crashed thread's own index member, the same number threadsInterface sends
  // as that thread's id.
  setIfPresent(exception, "thread_id", numberOrNone(crashedThread()["index"]));
  // The one exception is wrapped in a "values" list.
  return Value::dictionary({{"values", Value::array({exception})}});
}

Value ReportInterpreter::exceptionInterface() const {
  // The base class gives no exception; each subclass below builds its own.
  return {};
}

Value ReportInterpreter::threadsInterface() const {
  Value list = Value::array();
  for (size_t i = 0; i < threads_.count(); ++i)
    list.append(threadAtIndex(int64_t(i), int64_t(i) != crashedThreadIndex_));
  return list;
}

Value ReportInterpreter::family() const {
  Value name = textOrNone(systemContext_["system_name"]);
  if (name.isNone()) return {};
  const std::string& text = name.string();
  // The family is the first word of system_name: "Linux 6.1" gives "Linux", and blank text gives
  // none. With no white space after the word, find_first_of's npos makes substr take the rest.
  size_t begin = text.find_first_not_of(" \t\n\r\v\f");
  if (begin == std::string::npos) return {};
  return Value(text.substr(begin, text.find_first_of(" \t\n\r\v\f", begin) - begin));
}

Value ReportInterpreter::model() const {
  return textOrNone(systemContext_["machine"]);
}
Value ReportInterpreter::modelID() const {
  return textOrNone(systemContext_["model"]);
}

Value ReportInterpreter::deviceContext() const {
  Value device = Value::dictionary();
  setIfPresent(device, "name", deviceName());
  setIfPresent(device, "family", family());
  setIfPresent(device, "model", model());
  setIfPresent(device, "model_id", modelID());
  setIfPresent(device, "arch", textOrNone(systemContext_["cpu_arch"]));
  setIfPresent(device, "battery_level", batteryLevel());
  setIfPresent(device, "orientation", orientation());
  return device;
}

Value ReportInterpreter::osContext() const {
  Value os = Value::dictionary();
  setIfPresent(os, "name", textOrNone(systemContext_["system_name"]));
  setIfPresent(os, "version", textOrNone(systemContext_["system_version"]));
  setIfPresent(os, "build", textOrNone(systemContext_["os_version"]));
  setIfPresent(os, "kernel_version", textOrNone(systemContext_["kernel_version"]));
  setIfPresent(os, "rooted", numberOrNone(systemContext_["jailbroken"]));
  return os;
}

Value ReportInterpreter::runtimeContext() const {
  Value runtime = Value::dictionary();
  setIfPresent(runtime, "name", textOrNone(systemContext_["CFBundleName"]));
  setIfPresent(runtime, "version", textOrNone(systemContext_["CFBundleVersion"]));
  return runtime;
}

Value ReportInterpreter::contextsInterface() const {
  return Value::dictionary(
      {{"device", deviceContext()}, {"os", osContext()}, {"runtime", runtimeContext()}});
}

Value ReportInterpreter::breadcrumbsInterface() const {
  // Breadcrumbs are read after the spill is recovered, so the array written beside it at crash
  // time is the one sent.
  return arrayOrNone(userContext_["breadcrumbs"]);
}

Value ReportInterpreter::images() const {
  Value list = Value::array();
  for (const Value& element : binaryImages_.elements()) {
    Value image = dictionaryOrNone(element);
    Value object = Value::dictionary();
    object.set("type", Value("elf"));
    setIfPresent(object, "cpu_type", numberOrNone(image["cpu_type"]));
    setIfPresent(object, "cpu_subtype", numberOrNone(image["cpu_subtype"]));
    object.set("image_addr", hexAddress(addressOf(image["image_addr"])));
    setIfPresent(object, "image_size", numberOrNone(image["image_size"]));
    object.set("image_vmaddr", hexAddress(addressOf(image["image_vmaddr"])));
    setIfPresent(object, "name", textOrNone(image["name"]));
    setIfPresent(object, "uuid", textOrNone(image["uuid"]));
    // What a server needs to find the image's debug file and name its frames.
    setIfPresent(object, "debug_id", debugIDForUUID(image["uuid"]));
    setIfPresent(object, "code_file", textOrNone(image["name"]));
    object.set("arch", Value("x86_64"));
    list.append(object);
  }
  return list;
}

Value ReportInterpreter::debugInterface() const {
  return Value::dictionary({{"images", images()}});
}

// ---------------------------------------------------------------------------------------------
// Subclasses

Value NSExceptionReportInterpreter::exceptionInterface() const {
  return makeExceptionInterfaceWithType(errorValue("nsexception/name"), errorValue("reason"),
                                        crashedThreadStackTrace());
}

Value CPPExceptionReportInterpreter::exceptionInterface() const {
  return makeExceptionInterfaceWithType(errorValue("cpp_exception/name"), errorValue("reason"),
                                        crashedThreadStackTrace());
}

Value MachExceptionReportInterpreter::exceptionInterface() const {
  Value value = Value(fnd::format("Exception %@, Code %@, Subcode %@", errorValue("mach/exception"),
                                  errorValue("mach/code"), errorValue("mach/subcode")));
  return makeExceptionInterfaceWithType(errorValue("mach/exception_name"), value,
                                        crashedThreadStackTrace());
}

Value SignalExceptionReportInterpreter::exceptionInterface() const {
  std::string text =
      fnd::format("Signal %@, Code %@", errorValue("signal/signal"), errorValue("signal/code"));
  // An abort the C library announced (a failed assertion, a heap check) has its message as the
  // reason: without it the event would say only "Signal 6".
  Value reason = errorValue("reason");
  // An empty or missing reason adds nothing; otherwise it follows a colon, as in "Signal 6, Code
  // 0: assertion failed".
  if (reason.isString() && !reason.string().empty()) text += ": " + reason.string();
  return makeExceptionInterfaceWithType(errorValue("signal/name"), Value(text),
                                        crashedThreadStackTrace());
}

Value UserExceptionReportInterpreter::userStacktrace() const {
  Value entries = arrayOrNone(errorValue("user_reported/backtrace"));
  Value frames = Value::array();
  // Entries are read last to first, like a thread's frames. A dictionary is taken as a frame as it
  // is, a text becomes a frame with only a function name, and anything else is dropped.
  for (size_t i = entries.count(); i-- > 0;) {
    Value entry = entries.at(i);
    if (entry.isDictionary())
      frames.append(entry);
    else if (entry.isString())
      frames.append(Value::dictionary({{"function", entry}}));
  }
  return frames;
}

Value UserExceptionReportInterpreter::systemStacktrace() const {
  Value frames = stackFramesForThreadIndex(crashedThreadIndex());
  Value copies = Value::array();
  for (const Value& frame : frames.elements()) {
    Value copy = frame.mutableCopy();
    // Every frame from the crashed thread is marked as not the program's own, whatever isInApp
    // found for its image.
    copy.set("in_app", Value(false));
    copies.append(copy);
  }
  return copies;
}

Value UserExceptionReportInterpreter::exceptionInterface() const {
  Value frames = userStacktrace();
  Value systemFrames = systemStacktrace();
  // The user's frames come first and the thread's after them; with neither, the exception carries
  // no stack trace.
  for (const Value& frame : systemFrames.elements()) frames.append(frame);
  Value trace = frames.count() == 0 ? Value() : Value::dictionary({{"frames", frames}});
  return makeExceptionInterfaceWithType(errorValue("user_reported/name"), errorValue("reason"),
                                        trace);
}
