// The one object through which a program sets up crash reporting for one delivery service.
//
// A subclass supplies the sink and the names of the properties that must be set before
// sending, and declares report fields: values stored now and written into the "user" section of
// every crash report at crash time. The base installs the crash facade with a crash callback
// that writes those fields, and sends stored reports through its pre-filters (alerts,
// transformations) followed by the sink.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FRCrash/Installations/FRCrashInstallationCrashTime.h"
#include "FRCrash/Recording/Tools/FRCString.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterBasic.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"

// One report field. Created by its installation only; lives as long as the installation, and its
// record never moves.
class FRCrashInstReportField {
 public:
  explicit FRCrashInstReportField(int32_t index);
  FRCrashInstReportField(const FRCrashInstReportField&) = delete;
  FRCrashInstReportField& operator=(const FRCrashInstReportField&) = delete;

  int32_t index() const { return index_; }

  // The key under which the value is written into "user"; none leaves the field unwritten.
  const std::optional<std::string>& key() const { return key_; }
  void setKey(std::optional<std::string> key);

  // The value, kept unchanged; its pretty-printed, key-sorted JSON is what a crash writes. None
  // leaves the field unwritten. A value that JSON cannot encode is refused (logged) and the
  // field keeps its previous value.
  const fnd::Value& value() const { return value_; }
  void setValue(fnd::Value value);

  // The record the crash handler reads.
  FRCrashInstFieldRecord* field() const { return fieldBacking_.get(); }

 private:
  int32_t index_;
  std::optional<std::string> key_;
  fnd::Value value_;
  std::unique_ptr<FRCrashInstFieldRecord> fieldBacking_;
  std::shared_ptr<FRCString> keyBacking_;
  std::shared_ptr<FRCString> valueBacking_;
};

class FRCrashInstallation {
 public:
  virtual ~FRCrashInstallation();
  FRCrashInstallation(const FRCrashInstallation&) = delete;
  FRCrashInstallation& operator=(const FRCrashInstallation&) = delete;

  // The class name that errors carry as their domain (the most derived class's).
  std::string className() const;

  // Called after the fields at crash time, with the same writer (crash-time rules apply).
  // Takes effect at once, also after install.
  FRReportWriteCallback onCrash() const;
  void setOnCrash(FRReportWriteCallback onCrash);

  int32_t nextFieldIndex() const { return nextFieldIndex_; }
  FRCrashInstHandlerData* crashHandlerData() const { return crashHandlerDataBacking_.get(); }
  const std::map<std::string, std::shared_ptr<FRCrashInstReportField>>& fields() const {
    return fields_;
  }
  const std::vector<std::string>& requiredProperties() const { return requiredProperties_; }
  const std::shared_ptr<FRCrashReportFilterPipeline>& prependedFilters() const {
    return prependedFilters_;
  }

  // The delivery sink; the base has none.
  virtual std::shared_ptr<FRCrashReportFilter> sink() const { return nullptr; }

  // The field for a property name, created on first use; none (logged) once the table's
  // FRCRASHINST_MAX_FIELDS entries are taken.
  std::shared_ptr<FRCrashInstReportField> reportFieldForProperty(const std::string& propertyName);
  void reportFieldForPropertySetKey(const std::string& propertyName,
                                    std::optional<std::string> key);
  void reportFieldForPropertySetValue(const std::string& propertyName, fnd::Value value);

  // None when every required property is set, else an error listing each failing one.
  fnd::OptionalError validateProperties() const;

  // A key of the "user" section as a path from the report's root ("email" gives "user/email");
  // an empty path or one starting with "/" is returned unchanged.
  static std::string makeKeyPath(const std::string& keyPath);
  static std::vector<std::string> makeKeyPaths(const std::vector<std::string>& keyPaths);

  // Installs the crash facade with this installation's crash callback; false when crash
  // reporting is not available (no cache directory) or no monitor could be activated.
  bool install();

  // Sends every stored report through the pre-filters and the sink; the facade then deletes
  // them as its delete behaviour says.
  void sendAllReportsWithCompletion(FRCrashFilterCompletion onCompletion);

  // Puts the filter in front of the pre-filters: the one added last runs first.
  void addPreFilter(std::shared_ptr<FRCrashReportFilter> filter);
  // Asks the user before sending. Reports a person declined are deleted too: a delete behaviour
  // of "on success" becomes "always". Where nobody can be asked, nothing is sent and nothing is
  // deleted.
  void addConditionalAlertWithTitle(std::string title, std::string message, std::string yesAnswer,
                                    std::optional<std::string> noAnswer);
  // Tells the user before sending; the one button lets the reports through.
  void addUnconditionalAlertWithTitle(std::string title, std::string message,
                                      std::string dismissButtonText);

 protected:
  // Refused: subclasses must name their required properties. Throws
  // FRInternalInconsistencyException.
  FRCrashInstallation();
  explicit FRCrashInstallation(std::vector<std::string> requiredProperties);

  // The value of a property read by name, for validation; *exists false when the installation
  // has no property of that name. The base has none.
  virtual fnd::Value valueForProperty(std::string_view propertyName, bool* exists) const;

 private:
  mutable std::mutex lock_;
  std::unique_ptr<FRCrashInstHandlerData> crashHandlerDataBacking_;
  int32_t nextFieldIndex_ = 0;
  std::map<std::string, std::shared_ptr<FRCrashInstReportField>> fields_;
  std::vector<std::string> requiredProperties_;
  std::shared_ptr<FRCrashReportFilterPipeline> prependedFilters_;
};
