/*
 * Turns reports into one XML document of <crash> elements and posts it as a multipart form through
 * frcrash_sendReportPost. The Combine filter in defaultCrashReportFilterSet hands each report over
 * as a dictionary holding the raw report and its Apple-format text. toWrenFormat fills the crash
 * template from both, using uuidsFromReport to list the app and framework images and
 * descriptionForReport to join the chosen report sections. Text goes through xmlCharacters and
 * then through xmlText or cdataEscaped before it enters the XML. The Heron subclass builds its URL
 * from a process-wide service URL and uses a different multipart field.
 */
#include "FRCrash/Reporting/Sinks/FRCrashReportSinkWren.h"

#include <uuid/uuid.h>

#include <cctype>

#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "FRCrash/Reporting/FRDeepSearch.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRHTTPMultipartPostBody.h"
#include "FRCrash/Reporting/FRURLEncode.h"
#include "FRCrash/Reporting/FRUserDefaults.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAppleFmt.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "FRCrash/Reporting/Sinks/FRCrashReportPost.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Format.h"

using fnd::Value;

namespace {

// The user-defaults key under which the installation identifier is kept between launches.
constexpr const char* kInstallUUIDKey = "WrenKitAppInstallationUUID";

// There are fourteen %@ slots, filled in this order by toWrenFormat. The uuids slot takes
// ready-made XML, and the log and description slots sit in CDATA and take cdataEscaped text; every
// other slot takes xmlText.
const char kCrashTemplate[] =
    "\n    <crash>\n"
    "        <applicationname>%@</applicationname>\n"
    "        <uuids>\n"
    "          %@\n"
    "        </uuids>\n"
    "        <bundleidentifier>%@</bundleidentifier>\n"
    "        <systemversion>%@</systemversion>\n"
    "        <platform>%@</platform>\n"
    "        <senderversion>%@</senderversion>\n"
    "        <version>%@</version>\n"
    "        <uuid>%@</uuid>\n"
    "        <log><![CDATA[%@]]></log>\n"
    "        <userid>%@</userid>\n"
    "        <username>%@</username>\n"
    "        <contact>%@</contact>\n"
    "        <installstring>%@</installstring>\n"
    "        <description><![CDATA[%@]]></description>\n"
    "    </crash>";

// Control characters other than tab, line feed and carriage return cannot stand in an XML
// document, not even in CDATA: each becomes U+FFFD.
std::string xmlCharacters(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  // The check is made byte by byte, so the bytes of multi-byte UTF-8 sequences, all 0x80 or above,
  // pass through unchanged; only single-byte controls and DEL are replaced.
  for (char c : text) {
    unsigned char byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && c != '\t' && c != '\n' && c != '\r') || byte == 0x7f) {
      out += "\xEF\xBF\xBD";
    } else {
      out += c;
    }
  }
  return out;
}

// The text of a value for an XML element: the characters that end or start markup escaped.
std::string xmlText(const Value& value) {
  std::string out;
  // Works on the value's description, so values that are not strings are written in their text
  // form. Example: a<b & 'c' becomes a&lt;b &amp; &apos;c&apos;.
  for (char c : xmlCharacters(value.description())) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// A path without "." components, ".." components applied and repeated "/" joined.
std::string standardizedPath(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // The <= lets the last component, the one after the final slash, be read as well. Example:
  // "/a/./b//../c" yields a and b, then ".." removes b, then c is added, giving "/a/c". A leading
  // ".." with nothing to remove is dropped, so "../x" becomes "x".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    start = end + 1;
  }
  // The leading slash is kept only for absolute paths, and a trailing slash is dropped.
  std::string out = path.empty() || path[0] != '/' ? "" : "/";
  for (size_t i = 0; i < parts.size(); i++) out += (i ? "/" : "") + parts[i];
  return out;
}

// "/opt/app/bin/tool" gives "/opt/app/bin", "/tool" gives "/", and a path with no slash gives an
// empty string.
std::string withoutLastComponent(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The system's library folders: what lies there belongs to the system, not to the program, even
// when the program itself is installed in /usr/bin.
bool isSystemLibrary(const std::string& path) {
  for (const char* folder : {"/lib/", "/lib32/", "/lib64/", "/libx32/", "/usr/lib/", "/usr/lib32/",
                             "/usr/lib64/", "/usr/libx32/"}) {
    // This is a prefix match that includes the trailing slash, so "/library/x" is not taken to lie
    // in "/lib/".
    if (path.rfind(folder, 0) == 0) return true;
  }
  return false;
}

}  // namespace

FRCrashReportSinkWren::FRCrashReportSinkWren(std::optional<fnd::URL> url,
                                             std::optional<std::string> userIDKey,
                                             std::optional<std::string> userNameKey,
                                             std::optional<std::string> contactEmailKey,
                                             std::vector<std::string> crashDescriptionKeys)
    : url_(std::move(url)),
      userIDKey_(std::move(userIDKey)),
      userNameKey_(std::move(userNameKey)),
      contactEmailKey_(std::move(contactEmailKey)),
      crashDescriptionKeys_(std::move(crashDescriptionKeys)) {}

std::shared_ptr<FRCrashReportSinkWren> FRCrashReportSinkWren::sinkWithURL(
    std::optional<fnd::URL> url, std::optional<std::string> userIDKey,
    std::optional<std::string> userNameKey, std::optional<std::string> contactEmailKey,
    std::vector<std::string> crashDescriptionKeys) {
  return std::make_shared<FRCrashReportSinkWren>(std::move(url), std::move(userIDKey),
                                                 std::move(userNameKey), std::move(contactEmailKey),
                                                 std::move(crashDescriptionKeys));
}

// For each report, the Combine filter hands this sink a dictionary with the untouched report under
// "standard" and its side-by-side Apple-format text under "apple".
std::shared_ptr<FRCrashReportFilter> FRCrashReportSinkWren::defaultCrashReportFilterSet() {
  return FRCrashReportFilterPipeline::filterWithFilters(
      {FRCrashReportFilterCombine::filterWithFiltersAndKeys(
           {FRCrashReportFilterPassthrough::filter(), "standard",
            FRCrashReportFilterAppleFmt::filterWithReportStyle(
                FRAppleReportStyleSymbolicatedSideBySide),
            "apple"}),
       shared_from_this()});
}

// ----- Properties -----

std::optional<fnd::URL> FRCrashReportSinkWren::url() const {
  // Every property accessor takes lock_, so setters may run on another thread while a send reads
  // the values one at a time.
  std::lock_guard<std::mutex> guard(lock_);
  return url_;
}
void FRCrashReportSinkWren::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(lock_);
  url_ = std::move(url);
}
std::optional<std::string> FRCrashReportSinkWren::userIDKey() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userIDKey_;
}
void FRCrashReportSinkWren::setUserIDKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> guard(lock_);
  userIDKey_ = std::move(key);
}
std::optional<std::string> FRCrashReportSinkWren::userNameKey() const {
  std::lock_guard<std::mutex> guard(lock_);
  return userNameKey_;
}
void FRCrashReportSinkWren::setUserNameKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> guard(lock_);
  userNameKey_ = std::move(key);
}
std::optional<std::string> FRCrashReportSinkWren::contactEmailKey() const {
  std::lock_guard<std::mutex> guard(lock_);
  return contactEmailKey_;
}
void FRCrashReportSinkWren::setContactEmailKey(std::optional<std::string> key) {
  std::lock_guard<std::mutex> guard(lock_);
  contactEmailKey_ = std::move(key);
}
std::vector<std::string> FRCrashReportSinkWren::crashDescriptionKeys() const {
  std::lock_guard<std::mutex> guard(lock_);
  return crashDescriptionKeys_;
}
void FRCrashReportSinkWren::setCrashDescriptionKeys(std::vector<std::string> keys) {
  std::lock_guard<std::mutex> guard(lock_);
  crashDescriptionKeys_ = std::move(keys);
}
bool FRCrashReportSinkWren::waitUntilReachable() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waitUntilReachable_;
}
void FRCrashReportSinkWren::setWaitUntilReachable(bool wait) {
  std::lock_guard<std::mutex> guard(lock_);
  waitUntilReachable_ = wait;
}
std::shared_ptr<FRReachableOperationFRCrash> FRCrashReportSinkWren::reachableOperation() const {
  std::lock_guard<std::mutex> guard(lock_);
  return reachableOperation_;
}
void FRCrashReportSinkWren::setReachableOperation(
    std::shared_ptr<FRReachableOperationFRCrash> operation) {
  std::lock_guard<std::mutex> guard(lock_);
  reachableOperation_ = std::move(operation);
}
std::string FRCrashReportSinkWren::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(lock_);
  return additionalCABundlePath_;
}
void FRCrashReportSinkWren::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(lock_);
  additionalCABundlePath_ = std::move(path);
}

// ----- The XML -----

std::string FRCrashReportSinkWren::cdataEscaped(const std::string& text) {
  std::string out;
  size_t start = 0;
  // Each "]]>" is split across two CDATA sections: "a]]>b" becomes "a]]]]><![CDATA[>b", which a
  // parser reads back as a]]>b. The search resumes after the three matched characters.
  for (size_t found; (found = text.find("]]>", start)) != std::string::npos; start = found + 3) {
    out += text.substr(start, found - start) + "]]]]><![CDATA[>";
  }
  return out + text.substr(start);
}

Value FRCrashReportSinkWren::blankForNil(const Value& value) {
  // A lookup that finds nothing therefore gives an empty element.
  return value.isNone() ? Value("") : value;
}

std::string FRCrashReportSinkWren::wrenArchFromCpuType(int64_t cpuType, int64_t cpuSubType) {
  switch (cpuType) {
    case 7:
      return "i386";
    case 12:
      switch (cpuSubType) {
        case 6:
          return "armv6";
        case 9:
          return "armv7";
        case 11:
          return "armv7s";
        default:
          return "arm-unknown";
      }
    case 18:
      return "powerpc";
    case 0x1000007:
      return "x86_64";
    case 0x100000C:
      return cpuSubType == 0 || cpuSubType == 13 ? "arm64" : "arm64-unknown";
    default:
      return "???";
  }
}

std::string FRCrashReportSinkWren::wrenInstallUUID() {
  // Computed once per process. A non-empty string stored by an earlier run is reused; otherwise a
  // random upper-case UUID is generated and stored, so the value stays the same across launches as
  // long as the defaults persist.
  static std::once_flag once;
  static std::string identifier;
  std::call_once(once, [] {
    Value stored = FRUserDefaults::objectForKey(kInstallUUIDKey);
    if (stored.isString() && !stored.string().empty()) {
      identifier = stored.string();
      return;
    }
    uuid_t bytes;
    uuid_generate_random(bytes);
    // 36 characters plus the terminating NUL that uuid_unparse_upper writes.
    char text[37];
    uuid_unparse_upper(bytes, text);
    identifier = text;
    FRUserDefaults::setObjectForKey(Value(identifier), kInstallUUIDKey);
  });
  return identifier;
}

std::string FRCrashReportSinkWren::uuidsFromReport(const Value& report) const {
  Value images = report["binary_images"];
  if (!images.isArray()) return "";
  Value executable = report["system"]["CFBundleExecutablePath"];
  // The executable path is normalized the same way as each image name, so the two compare equal
  // despite "." or ".." components.
  std::string app = executable.isString() ? standardizedPath(executable.string()) : "";
  // Frameworks are looked for under the executable's grandparent folder; for "/opt/app/bin/tool"
  // that folder is "/opt/app".
  std::string folder = app.empty() ? "" : withoutLastComponent(withoutLastComponent(app));
  std::string text;
  for (const Value& image : images.elements()) {
    Value name = image["name"];
    if (!name.isString()) continue;
    std::string path = standardizedPath(name.string());
    const char* type = nullptr;
    // An image is "app" when its path is the executable. It is "framework" when it lies under that
    // folder, the folder is not "/", and the image is outside the system library folders. So for
    // "/usr/bin/tool", "/usr/local/lib/x" counts and "/usr/lib/x" does not. Every other image is
    // left out.
    if (!app.empty() && path == app) {
      type = "app";
    } else if (!folder.empty() && folder != "/" && path.rfind(folder + "/", 0) == 0 &&
               !isSystemLibrary(path)) {
      type = "framework";
    } else {
      continue;
    }
    Value uuid = image["uuid"];
    std::string compact =
        uuid.isString() ? FRCrashReportFilterAppleFmt::toCompactUUID(uuid) : "???";
    std::string arch =
        wrenArchFromCpuType(image["cpu_type"].integerValue(), image["cpu_subtype"].integerValue());
    // The type is one of two fixed words and is inserted as it is; arch and uuid go through
    // xmlText.
    text += fnd::format("<uuid type=\"%@\" arch=\"%@\">%@</uuid>", type, xmlText(Value(arch)),
                        xmlText(Value(compact)));
  }
  return text;
}

std::string FRCrashReportSinkWren::descriptionForReport(
    const Value& report, const std::vector<std::string>& keys) const {
  std::string text;
  for (size_t i = 0; i < keys.size(); i++) {
    const std::string& key = keys[i];
    // Keys are key paths into the report. Strings are used as they are, containers are
    // JSON-encoded, and a missing value or any other type is logged and skipped. Example: keys "a"
    // and "b" give "a:\n<text of a>\n\nb:\n<text of b>".
    Value value = objectForKeyPath(report, key);
    std::string section;
    if (value.isString()) {
      section = value.string();
    } else if (value.isContainer()) {
      fnd::OptionalError error;
      Value json = FRJSONCodec::encode(value, 3, &error);
      if (json.isNone() || error) {
        FRLOGOBJ_ERROR("Could not encode report section %@: %@", key, error);
        continue;
      }
      section.assign(json.bytes().begin(), json.bytes().end());
    } else if (value.isNone()) {
      FRLOGOBJ_WARN("Report section %@ not found", key);
      continue;
    } else {
      FRLOGOBJ_ERROR("Could not encode report section %@: Don't know how to encode class %@", key,
                     value.typeName());
      continue;
    }
    if (i != 0) text += "\n\n";
    text += fnd::format("%@:\n", key) + section;
  }
  return text;
}

std::string FRCrashReportSinkWren::toWrenFormat(const Value& report) const {
  Value standard = report["standard"];
  Value system = standard["system"];
  auto valueAt = [&](const std::optional<std::string>& keyPath) {
    return keyPath ? blankForNil(objectForKeyPath(standard, *keyPath)) : Value();
  };
  // With no description keys, the description slot holds the literal "(null)". Otherwise the
  // joined sections are cleaned of control characters and CDATA-escaped.
  std::vector<std::string> descriptionKeys = crashDescriptionKeys();
  std::string description =
      descriptionKeys.empty()
          ? "(null)"
          : cdataEscaped(xmlCharacters(descriptionForReport(standard, descriptionKeys)));
  // The sender version comes from this program's own main bundle, not from the report.
  Value senderVersion =
      fnd::Bundle::mainBundle().objectForInfoDictionaryKey(fnd::kCFBundleVersionKey);
  // The log slot takes the Apple-format text under "apple". Every other field is read from the
  // "standard" report, with the user fields looked up through the configured key paths.
  return fnd::format(
      kCrashTemplate, xmlText(system["CFBundleExecutable"]), uuidsFromReport(standard),
      xmlText(system["CFBundleIdentifier"]), xmlText(system["system_version"]),
      xmlText(system["machine"]), xmlText(senderVersion), xmlText(system["CFBundleVersion"]),
      xmlText(standard["report"]["id"]), cdataEscaped(xmlCharacters(report["apple"].description())),
      xmlText(valueAt(userIDKey())), xmlText(valueAt(userNameKey())),
      xmlText(valueAt(contactEmailKey())), xmlText(Value(wrenInstallUUID())), description);
}

fnd::Bytes FRCrashReportSinkWren::toWrenBody(const Value& reports) const {
  std::string xml = "<crashes>";
  // All the reports go into one <crashes> document, one <crash> element each, in the order given.
  for (const Value& report : reports.elements()) xml += toWrenFormat(report);
  xml += "</crashes>";
  return fnd::Bytes(xml.begin(), xml.end());
}

// ----- Delivery -----

void FRCrashReportSinkWren::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  // The plain sink posts the XML in a multipart field named "xmlstring", with no content type and
  // no file name.
  filterReports(std::move(reports), "xmlstring", std::nullopt, std::nullopt,
                std::move(onCompletion));
}

void FRCrashReportSinkWren::filterReports(Value reports, const std::string& bodyName,
                                          std::optional<std::string> bodyContentType,
                                          std::optional<std::string> bodyFilename,
                                          FRCrashFilterCompletion onCompletion) {
  std::optional<fnd::URL> target = url();
  if (!target) {
    frcrash_callCompletion(onCompletion, reports, false,
                           errorWithDomain(className(), 0, "url was nil"));
    return;
  }
  // The XML is the only part of the body. It is sent uncompressed, although the Accept-Encoding
  // header below asks for a gzip answer.
  FRHTTPMultipartPostBody body;
  body.appendData(toWrenBody(reports), bodyName, std::move(bodyContentType),
                  std::move(bodyFilename));
  FRCrashReportPost post{className(), frcrash_reportPostRequest(*target), additionalCABundlePath(),
                         waitUntilReachable()};
  post.request.setHTTPBody(body.data());
  post.request.setValue("Wren/iOS", "User-Agent");
  post.request.setValue("gzip", "Accept-Encoding");
  post.request.setValue(body.contentType(), "Content-type");
  std::shared_ptr<FRReachableOperationFRCrash> operation =
      frcrash_sendReportPost(std::move(post), std::move(reports), std::move(onCompletion));
  // Only a returned operation is stored, so a send made without waiting leaves any earlier stored
  // operation in place.
  if (operation) setReachableOperation(std::move(operation));
}

// ----- Heron -----

namespace {

// The Heron service URL is process-wide, shared by all Heron sinks and guarded by its own lock.
std::mutex g_heronLock;
std::optional<std::string> g_heronServiceURL;

}  // namespace

// The URL is built once, here, from the service URL in effect at that moment. setServiceURL must
// therefore be called before a sink is created, and a later change does not reach sinks that
// already exist.
FRCrashReportSinkHeron::FRCrashReportSinkHeron(std::optional<std::string> appIdentifier,
                                               std::optional<std::string> userIDKey,
                                               std::optional<std::string> userNameKey,
                                               std::optional<std::string> contactEmailKey,
                                               std::vector<std::string> crashDescriptionKeys)
    : FRCrashReportSinkWren(urlWithAppIdentifier(appIdentifier), std::move(userIDKey),
                            std::move(userNameKey), std::move(contactEmailKey),
                            std::move(crashDescriptionKeys)),
      appIdentifier_(std::move(appIdentifier)) {}

std::shared_ptr<FRCrashReportSinkHeron> FRCrashReportSinkHeron::sinkWithAppIdentifier(
    std::optional<std::string> appIdentifier, std::optional<std::string> userIDKey,
    std::optional<std::string> userNameKey, std::optional<std::string> contactEmailKey,
    std::vector<std::string> crashDescriptionKeys) {
  return std::make_shared<FRCrashReportSinkHeron>(
      std::move(appIdentifier), std::move(userIDKey), std::move(userNameKey),
      std::move(contactEmailKey), std::move(crashDescriptionKeys));
}

std::optional<std::string> FRCrashReportSinkHeron::serviceURL() {
  std::lock_guard<std::mutex> guard(g_heronLock);
  return g_heronServiceURL;
}

void FRCrashReportSinkHeron::setServiceURL(std::optional<std::string> url) {
  std::lock_guard<std::mutex> guard(g_heronLock);
  g_heronServiceURL = std::move(url);
}

std::optional<fnd::URL> FRCrashReportSinkHeron::urlWithAppIdentifier(
    const std::optional<std::string>& identifier) {
  std::optional<std::string> service = serviceURL();
  // If either the service URL or the identifier is missing, there is no URL. Otherwise the service
  // URL's trailing slashes are stripped, so that exactly one slash comes before "api".
  if (!service || !identifier) return std::nullopt;
  while (!service->empty() && service->back() == '/') service->pop_back();
  // One path segment: the characters that would end it, or start a query or fragment, are
  // escaped too.
  std::string segment;
  // '/', '?' and '#' are escaped after URLEncoded, whatever it left of them. So the identifier
  // "a/b" yields the single segment "a%2Fb" and the URL "<service>/api/2/apps/a%2Fb/crashes".
  for (char c : URLEncoded(*identifier)) {
    segment += c == '/' ? "%2F" : c == '?' ? "%3F" : c == '#' ? "%23" : std::string(1, c);
  }
  return fnd::URL::URLWithString(*service + "/api/2/apps/" + segment + "/crashes");
}

void FRCrashReportSinkHeron::filterReports(Value reports, FRCrashFilterCompletion onCompletion) {
  // A sink made without an identifier fails with this message instead of "url was nil". Otherwise
  // the XML is posted in the field "xml" as text/xml named crash.xml.
  if (!appIdentifier_) {
    frcrash_callCompletion(onCompletion, reports, false,
                           errorWithDomain(kClassName, 0, "appIdentifier was nil"));
    return;
  }
  FRCrashReportSinkWren::filterReports(std::move(reports), "xml", "text/xml", "crash.xml",
                                       std::move(onCompletion));
}
