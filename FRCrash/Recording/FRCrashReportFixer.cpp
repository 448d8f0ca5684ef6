// The report fixer: decodes a stored report and re-encodes every element, pretty-printed, changing
// only the elements at a few exact paths. Runs at normal time, so every buffer is sized from the
// report itself: a report the writer could write always reads back, whatever the length of its
// console-log lines, user-info strings or demangled names.
#include "FRCrash/Recording/FRCrashReportFixer.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRDemangle.h"
#include "FRCrash/Recording/Tools/FRJSONCodec.h"
#include "FRCrash/Recording/Tools/FRLogger.h"

namespace {

// Container names are kept to this length: enough to tell apart every name a pattern holds.
constexpr size_t kMaxNameLength = 100;

// A path from the top-level object down to an element; "" stands for any array element.
struct Pattern {
  const char* const* names;
  size_t count;
};

#define FR_PATTERN(...)                                      \
  []() {                                                     \
    static const char* const names[] = {__VA_ARGS__};        \
    return Pattern{names, sizeof(names) / sizeof(names[0])}; \
  }()

const Pattern kDatePatterns[] = {
    FR_PATTERN("report", "timestamp"),
    FR_PATTERN("recrash_report", "report", "timestamp"),
};

const Pattern kSymbolPatterns[] = {
    FR_PATTERN("crash", "threads", "", "backtrace", "contents", "", "symbol_name"),
    FR_PATTERN("recrash_report", "crash", "threads", "", "backtrace", "contents", "",
               "symbol_name"),
};

const Pattern kTypePatterns[] = {
    FR_PATTERN("crash", "error", "cpp_exception", "name"),
    FR_PATTERN("recrash_report", "crash", "error", "cpp_exception", "name"),
};

struct FixupContext {
  FRJSONEncodeContext encodeContext;
  // Names of the open containers below the top-level one ("" for array elements).
  std::vector<std::string> path;
  // For each open container: whether it is a memory object whose "type" said "cpp_object" (its
  // "class", which follows, is a mangled C++ type name).
  std::vector<bool> cppObject;
  // True once the top-level container is open: paths start inside it.
  bool insideTopLevel = false;
  std::string output;
};

FixupContext* asContext(void* userData) {
  return static_cast<FixupContext*>(userData);
}

bool matches(const FixupContext* context, const char* name, const Pattern& pattern) {
  if (!context->insideTopLevel || context->path.size() + 1 != pattern.count) return false;
  for (size_t i = 0; i < context->path.size(); i++) {
    if (context->path[i] != pattern.names[i]) return false;
  }
  return strcmp(name != nullptr ? name : "", pattern.names[pattern.count - 1]) == 0;
}

template <size_t N>
bool matchesAny(const FixupContext* context, const char* name, const Pattern (&patterns)[N]) {
  for (const Pattern& pattern : patterns) {
    if (matches(context, name, pattern)) return true;
  }
  return false;
}

int addJSONData(const char* data, int length, void* userData) {
  try {
    asContext(userData)->output.append(data, size_t(length));
  } catch (const std::bad_alloc&) {
    return FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  return FRJSON_OK;
}

int onBooleanElement(const char* name, bool value, void* userData) {
  return frjson_addBooleanElement(&asContext(userData)->encodeContext, name, value);
}

int onFloatingPointElement(const char* name, double value, void* userData) {
  return frjson_addFloatingPointElement(&asContext(userData)->encodeContext, name, value);
}

int onIntegerElement(const char* name, int64_t value, void* userData) {
  FixupContext* context = asContext(userData);
  if (matchesAny(context, name, kDatePatterns)) {
    char date[21];
    frdate_utcString(time_t(value), date);
    return frjson_addStringElement(&context->encodeContext, name, date, FRJSON_SIZE_AUTOMATIC);
  }
  return frjson_addIntegerElement(&context->encodeContext, name, value);
}

int onNullElement(const char* name, void* userData) {
  return frjson_addNullElement(&asContext(userData)->encodeContext, name);
}

// Memory objects sit under "notable_addresses" and "referenced_object", at any depth (an object's
// instance variables are memory objects too).
bool insideMemoryObject(const FixupContext* context) {
  for (const std::string& element : context->path) {
    if (element == "notable_addresses" || element == "referenced_object") return true;
  }
  return false;
}

int onStringElement(const char* name, const char* value, void* userData) {
  FixupContext* context = asContext(userData);
  char* demangled = nullptr;
  bool named = name != nullptr && !context->cppObject.empty();
  if (named && strcmp(name, "type") == 0 && strcmp(value, "cpp_object") == 0 &&
      insideMemoryObject(context)) {
    context->cppObject.back() = true;
  }
  if (named && strcmp(name, "class") == 0 && context->cppObject.back()) {
    demangled = frdemangle_cppType(value);
  } else if (matchesAny(context, name, kSymbolPatterns)) {
    demangled = frdemangle_cppSymbol(value);
    if (demangled == nullptr) demangled = frdemangle_swiftSymbol(value);
  } else if (matchesAny(context, name, kTypePatterns)) {
    demangled = frdemangle_cppType(value);
    if (demangled == nullptr) demangled = frdemangle_swiftSymbol(value);
  }
  int rc = frjson_addStringElement(&context->encodeContext, name,
                                   demangled != nullptr ? demangled : value, FRJSON_SIZE_AUTOMATIC);
  free(demangled);
  return rc;
}

int beginContainer(FixupContext* context, const char* name) {
  try {
    if (!context->insideTopLevel) {
      context->insideTopLevel = true;
    } else {
      std::string element = name != nullptr ? name : "";
      if (element.size() > kMaxNameLength) element.resize(kMaxNameLength);
      context->path.push_back(std::move(element));
    }
    context->cppObject.push_back(false);
  } catch (const std::bad_alloc&) {
    return FRJSON_ERROR_CANNOT_ADD_DATA;
  }
  return FRJSON_OK;
}

int onBeginObject(const char* name, void* userData) {
  FixupContext* context = asContext(userData);
  int rc = frjson_beginObject(&context->encodeContext, name);
  return rc != FRJSON_OK ? rc : beginContainer(context, name);
}

int onBeginArray(const char* name, void* userData) {
  FixupContext* context = asContext(userData);
  int rc = frjson_beginArray(&context->encodeContext, name);
  return rc != FRJSON_OK ? rc : beginContainer(context, name);
}

int onEndContainer(void* userData) {
  FixupContext* context = asContext(userData);
  if (!context->cppObject.empty()) context->cppObject.pop_back();
  if (!context->path.empty()) {
    context->path.pop_back();
  } else {
    context->insideTopLevel = false;
  }
  return frjson_endContainer(&context->encodeContext);
}

int onEndData(void*) {
  return FRJSON_OK;
}

const FRJSONDecodeCallbacks kCallbacks = {
    onBooleanElement, onFloatingPointElement, onIntegerElement, onNullElement, onStringElement,
    onBeginObject,    onBeginArray,           onEndContainer,   onEndData,
};

char* fixup(const char* crashReport) {
  size_t length = strlen(crashReport);
  // The decoder gives a quarter of its buffer to member names and the rest to string values and
  // number texts; neither can be longer than the report, so each part holds the whole report.
  if (length > size_t(INT_MAX / 4 - 8)) {
    FRLOG_ERROR("Could not decode report: %s", frjson_stringForError(FRJSON_ERROR_DATA_TOO_LONG));
    return nullptr;
  }
  std::vector<char> stringBuffer(4 * (length + 2));
  auto context = std::make_unique<FixupContext>();
  // Demangled names are longer than mangled ones; the output grows as needed from here.
  context->output.reserve(length + length / 2 + 1);
  frjson_beginEncode(&context->encodeContext, true, addJSONData, context.get());
  int errorOffset = 0;
  int rc = frjson_decode(crashReport, int(length), stringBuffer.data(), int(stringBuffer.size()),
                         &kCallbacks, context.get(), &errorOffset);
  if (rc != FRJSON_OK) {
    FRLOG_ERROR("Could not decode report: %s", frjson_stringForError(rc));
    return nullptr;
  }
  char* result = static_cast<char*>(malloc(context->output.size() + 1));
  if (result == nullptr) {
    FRLOG_ERROR("Could not allocate memory");
    return nullptr;
  }
  memcpy(result, context->output.data(), context->output.size());
  result[context->output.size()] = '\0';
  return result;
}

}  // namespace

extern "C" char* frcrf_fixupCrashReport(const char* crashReport) {
  if (crashReport == nullptr) return nullptr;
  try {
    return fixup(crashReport);
  } catch (const std::bad_alloc&) {
    FRLOG_ERROR("Could not allocate memory");
    return nullptr;
  }
}
