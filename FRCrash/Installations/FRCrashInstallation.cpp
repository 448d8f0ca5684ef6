/*
 * Keeps an installation's report fields and crash callback in crash-handler data that a crash can
 * read without locks, and drives installing and sending through the shared crash facade. A field
 * is created on first use for a property name, takes the next table slot and is published to the
 * handler data before it is returned. Setting its key or value swaps in a new C-string copy with
 * one atomic store. install points the global handler data at this installation, and the
 * destructor withdraws it if it is still installed. Sending validates the required properties,
 * then puts the pre-filters in front of the subclass's sink.
 */
#include "FRCrash/Installations/FRCrashInstallation.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "FRCrash/Reporting/FRErrorConstructors.h"
#include "FRCrash/Reporting/FRInternalInconsistencyException.h"
#include "FRCrash/Reporting/Filters/FRCrashReportFilterAlert.h"
#include "platform/foundation/Format.h"

using fnd::Value;

// ----- Report field -----

FRCrashInstReportField::FRCrashInstReportField(int32_t index)
    : index_(index), fieldBacking_(std::make_unique<FRCrashInstFieldRecord>()) {}

void FRCrashInstReportField::setKey(std::optional<std::string> key) {
  key_ = std::move(key);
  // The record points into an FRCString copy, and keyBacking_ keeps that copy alive while the
  // record refers to it. A none key publishes NULL, so the crash callback skips the field.
  std::shared_ptr<FRCString> copy = key_ ? FRCString::stringWithString(*key_) : nullptr;
  frcrashinst_setRecordKey(fieldBacking_.get(), copy ? copy->bytes() : nullptr);
  // The record points at the new copy now; only then does the old one go.
  keyBacking_ = std::move(copy);
}

void FRCrashInstReportField::setValue(Value value) {
  // None clears the record before valueBacking_ releases the old text, so the handler is never
  // left pointing at freed bytes.
  if (value.isNone()) {
    frcrashinst_setRecordValue(fieldBacking_.get(), nullptr);
    value_ = Value();
    valueBacking_.reset();
    return;
  }
  fnd::OptionalError error;
  // The value is encoded now so that a crash only copies finished text. The pretty-print and
  // sorted options fix the exact bytes written.
  Value json =
      FRJSONCodec::encode(value, FRJSONEncodeOptionPrettyPrint | FRJSONEncodeOptionSorted, &error);
  // On failure nothing changes: value_, the record and valueBacking_ all keep the last value that
  // encoded.
  if (json.isNone() || error) {
    FRLOGOBJ_ERROR("Could not set value %@ for property %@: %@", value,
                   key_ ? Value(*key_) : Value(), error);
    return;
  }
  value_ = std::move(value);
  std::shared_ptr<FRCString> copy = FRCString::stringWithData(json.bytes());
  // The new text is published before the old copy is released, as in setKey.
  frcrashinst_setRecordValue(fieldBacking_.get(), copy->bytes());
  valueBacking_ = std::move(copy);
}

// ----- Installation -----

FRCrashInstallation::FRCrashInstallation() {
  // During construction typeid(*this) is the class being built, so the message names
  // FRCrashInstallation even when a subclass calls this constructor.
  throw FRInternalInconsistencyException(
      fnd::format("%@ does not support init. Subclasses must call "
                  "initWithMaxReportFieldCount:requiredProperties:",
                  className()));
}

// make_unique value-initializes the plain struct, so the callback starts NULL, the count 0 and
// every field slot NULL.
FRCrashInstallation::FRCrashInstallation(std::vector<std::string> requiredProperties)
    : crashHandlerDataBacking_(std::make_unique<FRCrashInstHandlerData>()),
      requiredProperties_(std::move(requiredProperties)),
      prependedFilters_(std::make_shared<FRCrashReportFilterPipeline>()) {}

FRCrashInstallation::~FRCrashInstallation() {
  // Without handler data there is nothing to withdraw.
  if (!crashHandlerDataBacking_) return;
  if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) {
    // This is the lock install takes, so an install on another thread cannot slip in between the
    // check and the clear.
    std::lock_guard<std::recursive_mutex> guard(crash->lock());
    // Only this installation's own data is withdrawn. A different installation installed later is
    // left in place.
    if (frcrashinst_installedHandlerData() == crashHandlerDataBacking_.get()) {
      frcrashinst_setInstalledHandlerData(nullptr);
      crash->setOnCrash(nullptr);
    }
  } else if (frcrashinst_installedHandlerData() == crashHandlerDataBacking_.get()) {
    frcrashinst_setInstalledHandlerData(nullptr);
  }
}

std::string FRCrashInstallation::className() const {
  const char* mangled = typeid(*this).name();
  int status = 0;
  // __cxa_demangle returns malloc'd memory, hence std::free. A nonzero status leaves demangled
  // null, the mangled name is used, and free(nullptr) does nothing.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

FRReportWriteCallback FRCrashInstallation::onCrash() const {
  std::lock_guard<std::mutex> guard(lock_);
  // Reads the value that setOnCrash stored in the handler data, which is also where the crash
  // callback looks.
  return crashHandlerDataBacking_->userCrashCallback;
}

void FRCrashInstallation::setOnCrash(FRReportWriteCallback onCrash) {
  std::lock_guard<std::mutex> guard(lock_);
  frcrashinst_setUserCrashCallback(crashHandlerDataBacking_.get(), onCrash);
}

std::shared_ptr<FRCrashInstReportField> FRCrashInstallation::reportFieldForProperty(
    const std::string& propertyName) {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = fields_.find(propertyName);
  if (found != fields_.end()) return found->second;
  // With FRCRASHINST_MAX_FIELDS at 500, the 501st distinct name gets none. Names created earlier
  // still resolve at the lookup above.
  if (nextFieldIndex_ >= FRCRASHINST_MAX_FIELDS) {
    FRLOGOBJ_ERROR("No room for report field %@: an installation holds at most %d fields",
                   propertyName, FRCRASHINST_MAX_FIELDS);
    return nullptr;
  }
  auto field = std::make_shared<FRCrashInstReportField>(nextFieldIndex_);
  nextFieldIndex_++;
  // The index is taken before the increment, so the count passed is index + 1: the first field
  // goes to slot 0 with count 1.
  frcrashinst_publishField(crashHandlerDataBacking_.get(), field->index(), field->field(),
                           nextFieldIndex_);
  // The map shares ownership of the field and is never pruned, so every published record stays
  // valid while the installation lives.
  fields_.emplace(propertyName, field);
  return field;
}

void FRCrashInstallation::reportFieldForPropertySetKey(const std::string& propertyName,
                                                       std::optional<std::string> key) {
  // Does nothing when no field could be made; that case was already logged.
  if (auto field = reportFieldForProperty(propertyName)) field->setKey(std::move(key));
}

void FRCrashInstallation::reportFieldForPropertySetValue(const std::string& propertyName,
                                                         Value value) {
  if (auto field = reportFieldForProperty(propertyName)) field->setValue(std::move(value));
}

Value FRCrashInstallation::valueForProperty(std::string_view, bool* exists) const {
  *exists = false;
  return Value();
}

fnd::OptionalError FRCrashInstallation::validateProperties() const {
  std::string errors;
  for (const std::string& name : requiredProperties_) {
    bool exists = false;
    Value value = valueForProperty(name, &exists);
    // Tells a missing property apart from an unset one. For example, a required "url" left unset
    // gives "url (is nil)".
    const char* reason = !exists ? "property not found" : value.isNone() ? "is nil" : nullptr;
    if (reason == nullptr) continue;
    if (!errors.empty()) errors += ", ";
    errors += fnd::format("%@ (%@)", name, reason);
  }
  // Also none when requiredProperties_ is empty.
  if (errors.empty()) return std::nullopt;
  return errorWithDomain(className(), 0, "Installation properties failed validation: %@", errors);
}

std::string FRCrashInstallation::makeKeyPath(const std::string& keyPath) {
  // For example, "email" gives "user/email", while "/crash/x" and "" come back as given.
  if (keyPath.empty() || keyPath.front() == '/') return keyPath;
  return "user/" + keyPath;
}

std::vector<std::string> FRCrashInstallation::makeKeyPaths(
    const std::vector<std::string>& keyPaths) {
  std::vector<std::string> paths;
  paths.reserve(keyPaths.size());
  for (const std::string& keyPath : keyPaths) paths.push_back(makeKeyPath(keyPath));
  return paths;
}

bool FRCrashInstallation::install() {
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) return false;
  std::lock_guard<std::recursive_mutex> guard(crash->lock());
  // The handler data is published before the callback is set and before the facade installs, so a
  // crash that runs the callback finds this installation's data.
  frcrashinst_setInstalledHandlerData(crashHandlerDataBacking_.get());
  crash->setOnCrash(frcrashinst_crashCallback);
  return crash->install();
}

void FRCrashInstallation::sendAllReportsWithCompletion(FRCrashFilterCompletion onCompletion) {
  // The checks run in order: properties, then sink, then facade. Each failure calls the completion
  // with no reports, false and an error, and ends the send.
  if (fnd::OptionalError error = validateProperties()) {
    frcrash_callCompletion(onCompletion, Value(), false, std::move(error));
    return;
  }
  std::shared_ptr<FRCrashReportFilter> deliverySink = sink();
  if (!deliverySink) {
    frcrash_callCompletion(
        onCompletion, Value(), false,
        errorWithDomain(className(), 0,
                        "Sink was nil (subclasses must implement method \"sink\")"));
    return;
  }
  std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance();
  if (!crash) {
    frcrash_callCompletion(
        onCompletion, Value(), false,
        errorWithDomain(className(), 0, "Crash reporting is not available: reports not sent."));
    return;
  }
  // The facade's sink is replaced on every send, so property changes take effect on the next send.
  // prependedFilters_ is the same pipeline each time, so pre-filters added later still run.
  crash->setSink(FRCrashReportFilterPipeline::filterWithFilters({prependedFilters_, deliverySink}));
  crash->sendAllReportsWithCompletion(std::move(onCompletion));
}

void FRCrashInstallation::addPreFilter(std::shared_ptr<FRCrashReportFilter> filter) {
  prependedFilters_->addFilter(std::move(filter));
}

void FRCrashInstallation::addConditionalAlertWithTitle(std::string title, std::string message,
                                                       std::string yesAnswer,
                                                       std::optional<std::string> noAnswer) {
  addPreFilter(FRCrashReportFilterAlert::filterWithTitle(
      std::move(title), std::move(message), std::move(yesAnswer), std::move(noAnswer)));
  if (std::shared_ptr<FRCrash> crash = FRCrash::sharedInstance()) {
    // Only "on success" is widened; any other delete behaviour is left as set.
    if (crash->deleteBehaviorAfterSendAll() == FRCDeleteOnSuccess) {
      crash->setDeleteBehaviorAfterSendAll(FRCDeleteAlways);
    }
  }
}

void FRCrashInstallation::addUnconditionalAlertWithTitle(std::string title, std::string message,
                                                         std::string dismissButtonText) {
  // With no "no" answer, the alert offers only the one button.
  addPreFilter(FRCrashReportFilterAlert::filterWithTitle(
      std::move(title), std::move(message), std::move(dismissButtonText), std::nullopt));
}
