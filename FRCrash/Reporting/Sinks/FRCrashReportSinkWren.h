// Posts crash reports to a Wren server as XML: one <crash> element per report with the program's
// identity, the Apple-format text as its log, the user's ID, name and contact, and a description
// made of report sections; all in one multipart field.
//
// Its reports are dictionaries {"standard": the decoded report, "apple": its Apple-format text},
// which its default filter set makes. Element texts are escaped for XML, and text that XML cannot
// hold (control characters) is replaced, so a value from the user can never end an element or
// break the post.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "FRCrash/Recording/FRCrashReportFilter.h"
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

class FRCrashReportSinkWren : public FRCrashReportFilter,
                              public std::enable_shared_from_this<FRCrashReportSinkWren> {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkWren";

  // The key paths name values of the reports (user/user_id); none leaves the element's value
  // absent ("(null)").
  FRCrashReportSinkWren(std::optional<fnd::URL> url, std::optional<std::string> userIDKey,
                        std::optional<std::string> userNameKey,
                        std::optional<std::string> contactEmailKey,
                        std::vector<std::string> crashDescriptionKeys);
  static std::shared_ptr<FRCrashReportSinkWren> sinkWithURL(
      std::optional<fnd::URL> url, std::optional<std::string> userIDKey,
      std::optional<std::string> userNameKey, std::optional<std::string> contactEmailKey,
      std::vector<std::string> crashDescriptionKeys);
  virtual ~FRCrashReportSinkWren() = default;

  // A combine of the report itself under "standard" and its Apple-format text (side by side)
  // under "apple", then this sink.
  std::shared_ptr<FRCrashReportFilter> defaultCrashReportFilterSet();

  // The post with the XML in the field "xmlstring".
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;
  // The post with the XML in a field of this name, content type and file name. Completes with
  // (reports, true) when the server stored them, else (reports, false, error); see
  // FRCrashReportPost.h.
  void filterReports(fnd::Value reports, const std::string& bodyName,
                     std::optional<std::string> bodyContentType,
                     std::optional<std::string> bodyFilename, FRCrashFilterCompletion onCompletion);

  // The XML.
  std::string toWrenFormat(const fnd::Value& report) const;
  fnd::Bytes toWrenBody(const fnd::Value& reports) const;
  // The texts of the report sections at keys (key paths; "/system" is a top-level section), each
  // after "<key>:\n", with a blank line before all but the first key.
  std::string descriptionForReport(const fnd::Value& report,
                                   const std::vector<std::string>& keys) const;
  // <uuid> elements for the executable ("app") and the images beside it ("framework").
  std::string uuidsFromReport(const fnd::Value& report) const;
  static std::string wrenArchFromCpuType(int64_t cpuType, int64_t cpuSubType);
  // Every "]]>" split across two CDATA sections.
  static std::string cdataEscaped(const std::string& text);
  // An absent value as the empty text.
  static fnd::Value blankForNil(const fnd::Value& value);
  // This installation's identifier: made once, kept in the user defaults across runs.
  static std::string wrenInstallUUID();

  std::optional<fnd::URL> url() const;
  void setUrl(std::optional<fnd::URL> url);
  std::optional<std::string> userIDKey() const;
  void setUserIDKey(std::optional<std::string> key);
  std::optional<std::string> userNameKey() const;
  void setUserNameKey(std::optional<std::string> key);
  std::optional<std::string> contactEmailKey() const;
  void setContactEmailKey(std::optional<std::string> key);
  std::vector<std::string> crashDescriptionKeys() const;
  void setCrashDescriptionKeys(std::vector<std::string> keys);
  // True after construction: the post waits until the server's host is reachable.
  bool waitUntilReachable() const;
  void setWaitUntilReachable(bool wait);
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation() const;
  void setReachableOperation(std::shared_ptr<FRReachableOperationFRCrash> operation);
  // A PEM file of extra CA certificates the post trusts; empty: the system's store only.
  std::string additionalCABundlePath() const;
  void setAdditionalCABundlePath(std::string path);

 protected:
  // The domain of this sink's errors.
  virtual const char* className() const { return kClassName; }

 private:
  mutable std::mutex lock_;
  std::optional<fnd::URL> url_;
  std::optional<std::string> userIDKey_;
  std::optional<std::string> userNameKey_;
  std::optional<std::string> contactEmailKey_;
  std::vector<std::string> crashDescriptionKeys_;
  bool waitUntilReachable_ = true;
  std::shared_ptr<FRReachableOperationFRCrash> reachableOperation_;
  std::string additionalCABundlePath_;
};

// Posts to the Heron service: the Wren XML in the field "xml" (text/xml, crash.xml), to
// <service URL>/api/2/apps/<app identifier>/crashes.
class FRCrashReportSinkHeron : public FRCrashReportSinkWren {
 public:
  static constexpr const char* kClassName = "FRCrashReportSinkHeron";

  FRCrashReportSinkHeron(std::optional<std::string> appIdentifier,
                         std::optional<std::string> userIDKey,
                         std::optional<std::string> userNameKey,
                         std::optional<std::string> contactEmailKey,
                         std::vector<std::string> crashDescriptionKeys);
  static std::shared_ptr<FRCrashReportSinkHeron> sinkWithAppIdentifier(
      std::optional<std::string> appIdentifier, std::optional<std::string> userIDKey,
      std::optional<std::string> userNameKey, std::optional<std::string> contactEmailKey,
      std::vector<std::string> crashDescriptionKeys);

  // The service's address ("https://host"), which a program that delivers to Heron sets once
  // before sending. There is no default: until it is set nothing is sent, and sends complete
  // with false ("url was nil"), so that no report goes to a host nobody chose.
  static std::optional<std::string> serviceURL();
  static void setServiceURL(std::optional<std::string> url);

  // <service URL>/api/2/apps/<identifier, percent-escaped>/crashes; none without a service URL
  // or identifier.
  static std::optional<fnd::URL> urlWithAppIdentifier(const std::optional<std::string>& identifier);

  std::optional<std::string> appIdentifier() const { return appIdentifier_; }

  // With no app identifier: (reports, false, "appIdentifier was nil").
  void filterReports(fnd::Value reports, FRCrashFilterCompletion onCompletion) override;

 protected:
  const char* className() const override { return kClassName; }

 private:
  std::optional<std::string> appIdentifier_;
};
