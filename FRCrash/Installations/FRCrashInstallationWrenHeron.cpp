/*
 * Implements the user-field properties that Wren and Heron delivery share, then the two
 * installations that turn them into sinks. Each value and key setter stores its argument under
 * propertyLock_ and then registers it with the base class under one report field name, so what is
 * set at runtime is written under its key in the report's "user" section. At send time sink()
 * reads the properties back through the locked getters, turns the keys into report key paths with
 * userKeyPaths(), and builds a Wren sink from url() or a Heron sink from appIdentifier(), copying
 * the reachability and CA-bundle settings onto it. valueForProperty answers the property each
 * subclass's constructor names as required and hands other names to the base.
 */
#include "FRCrash/Installations/FRCrashInstallationWrenHeron.h"

#include "FRCrash/Reporting/Sinks/FRCrashReportSinkWren.h"

using fnd::Value;

// ----- What Wren and Heron share -----

FRCrashInstallationBaseWrenHeron::FRCrashInstallationBaseWrenHeron(
    std::vector<std::string> requiredProperties)
    : FRCrashInstallation(std::move(requiredProperties)) {
  // The default keys go through their setters rather than member initializers, so each default is
  // also registered as the key of its report field.
  setUserIDKey("user_id");
  setUserNameKey("user_name");
  setContactEmailKey("contact_email");
  setCrashDescriptionKey("crash_description");
  // Unlike the key setters, setExtraDescriptionKeys only stores the list; nothing is registered
  // with the base class for these paths.
  setExtraDescriptionKeys({"/system", "/user"});
}

// Expands to a locked getter and a setter for one value property; the setter releases
// propertyLock_ before calling reportFieldForPropertySetValue, so the base-class call never runs
// with the lock held, and the value is moved into it only after the member has its copy.
#define FR_WREN_VALUE_PROPERTY(getter, setter, member, field)  \
  Value FRCrashInstallationBaseWrenHeron::getter() const {     \
    std::lock_guard<std::mutex> guard(propertyLock_);          \
    return member;                                             \
  }                                                            \
  void FRCrashInstallationBaseWrenHeron::setter(Value value) { \
    {                                                          \
      std::lock_guard<std::mutex> guard(propertyLock_);        \
      member = value;                                          \
    }                                                          \
    reportFieldForPropertySetValue(field, std::move(value));   \
  }
// Same shape for the key properties; a none key is stored and passed on to the base class as well.
#define FR_WREN_KEY_PROPERTY(getter, setter, member, field)                       \
  std::optional<std::string> FRCrashInstallationBaseWrenHeron::getter() const {   \
    std::lock_guard<std::mutex> guard(propertyLock_);                             \
    return member;                                                                \
  }                                                                               \
  void FRCrashInstallationBaseWrenHeron::setter(std::optional<std::string> key) { \
    {                                                                             \
      std::lock_guard<std::mutex> guard(propertyLock_);                           \
      member = key;                                                               \
    }                                                                             \
    reportFieldForPropertySetKey(field, std::move(key));                          \
  }

// A value and its key name the same field ("userID", "userName", ...), which is what pairs them in
// the base class.
FR_WREN_VALUE_PROPERTY(userID, setUserID, userID_, "userID")
FR_WREN_VALUE_PROPERTY(userName, setUserName, userName_, "userName")
FR_WREN_VALUE_PROPERTY(contactEmail, setContactEmail, contactEmail_, "contactEmail")
FR_WREN_VALUE_PROPERTY(crashDescription, setCrashDescription, crashDescription_, "crashDescription")
FR_WREN_KEY_PROPERTY(userIDKey, setUserIDKey, userIDKey_, "userID")
FR_WREN_KEY_PROPERTY(userNameKey, setUserNameKey, userNameKey_, "userName")
FR_WREN_KEY_PROPERTY(contactEmailKey, setContactEmailKey, contactEmailKey_, "contactEmail")
FR_WREN_KEY_PROPERTY(crashDescriptionKey, setCrashDescriptionKey, crashDescriptionKey_,
                     "crashDescription")

#undef FR_WREN_VALUE_PROPERTY
#undef FR_WREN_KEY_PROPERTY

std::vector<std::string> FRCrashInstallationBaseWrenHeron::extraDescriptionKeys() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return extraDescriptionKeys_;
}
void FRCrashInstallationBaseWrenHeron::setExtraDescriptionKeys(std::vector<std::string> keys) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  extraDescriptionKeys_ = std::move(keys);
}
// Built from two separate locked reads, not one snapshot. With the defaults it gives
// {"crash_description", "/system", "/user"}; with the description key set to none it gives only
// {"/system", "/user"}.
std::vector<std::string> FRCrashInstallationBaseWrenHeron::allCrashDescriptionKeys() const {
  std::vector<std::string> keys;
  if (std::optional<std::string> key = crashDescriptionKey()) keys.push_back(*key);
  for (std::string& extra : extraDescriptionKeys()) keys.push_back(std::move(extra));
  return keys;
}
bool FRCrashInstallationBaseWrenHeron::waitUntilReachable() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return waitUntilReachable_;
}
void FRCrashInstallationBaseWrenHeron::setWaitUntilReachable(bool wait) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  waitUntilReachable_ = wait;
}
std::string FRCrashInstallationBaseWrenHeron::additionalCABundlePath() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return additionalCABundlePath_;
}
void FRCrashInstallationBaseWrenHeron::setAdditionalCABundlePath(std::string path) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  additionalCABundlePath_ = std::move(path);
}

// A none key stays none rather than becoming a path, so the sink gets no path for that field.
FRCrashInstallationBaseWrenHeron::UserKeyPaths FRCrashInstallationBaseWrenHeron::userKeyPaths()
    const {
  auto path = [](const std::optional<std::string>& key) -> std::optional<std::string> {
    return key ? std::optional(makeKeyPath(*key)) : std::nullopt;
  };
  return {path(userIDKey()), path(userNameKey()), path(contactEmailKey()),
          makeKeyPaths(allCrashDescriptionKeys())};
}

// ----- Wren -----

FRCrashInstallationWren::FRCrashInstallationWren() : FRCrashInstallationBaseWrenHeron({"url"}) {}

// The function-local static is created on the first call and every later caller shares it.
std::shared_ptr<FRCrashInstallationWren> FRCrashInstallationWren::sharedInstance() {
  static std::shared_ptr<FRCrashInstallationWren> instance =
      std::make_shared<FRCrashInstallationWren>();
  return instance;
}

std::optional<fnd::URL> FRCrashInstallationWren::url() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return url_;
}
void FRCrashInstallationWren::setUrl(std::optional<fnd::URL> url) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  url_ = std::move(url);
}

// A new sink is made on each call from the settings read at that moment, and the caller gets its
// default filter set rather than the bare sink.
std::shared_ptr<FRCrashReportFilter> FRCrashInstallationWren::sink() const {
  UserKeyPaths paths = userKeyPaths();
  auto sink = FRCrashReportSinkWren::sinkWithURL(url(), paths.userID, paths.userName,
                                                 paths.contactEmail, paths.description);
  sink->setWaitUntilReachable(waitUntilReachable());
  sink->setAdditionalCABundlePath(additionalCABundlePath());
  return sink->defaultCrashReportFilterSet();
}

// exists is set for "url" even when no URL is set; an unset URL then comes back as the empty
// Value.
Value FRCrashInstallationWren::valueForProperty(std::string_view propertyName, bool* exists) const {
  if (propertyName == "url") {
    *exists = true;
    std::optional<fnd::URL> value = url();
    return value ? Value(value->absoluteString()) : Value();
  }
  return FRCrashInstallationBaseWrenHeron::valueForProperty(propertyName, exists);
}

// ----- Heron -----

FRCrashInstallationHeron::FRCrashInstallationHeron()
    : FRCrashInstallationBaseWrenHeron({"appIdentifier"}) {}

std::shared_ptr<FRCrashInstallationHeron> FRCrashInstallationHeron::sharedInstance() {
  static std::shared_ptr<FRCrashInstallationHeron> instance =
      std::make_shared<FRCrashInstallationHeron>();
  return instance;
}

std::optional<std::string> FRCrashInstallationHeron::appIdentifier() const {
  std::lock_guard<std::mutex> guard(propertyLock_);
  return appIdentifier_;
}
void FRCrashInstallationHeron::setAppIdentifier(std::optional<std::string> identifier) {
  std::lock_guard<std::mutex> guard(propertyLock_);
  appIdentifier_ = std::move(identifier);
}

// Mirrors FRCrashInstallationWren::sink, with the app identifier in place of the URL.
std::shared_ptr<FRCrashReportFilter> FRCrashInstallationHeron::sink() const {
  UserKeyPaths paths = userKeyPaths();
  auto sink = FRCrashReportSinkHeron::sinkWithAppIdentifier(
      appIdentifier(), paths.userID, paths.userName, paths.contactEmail, paths.description);
  sink->setWaitUntilReachable(waitUntilReachable());
  sink->setAdditionalCABundlePath(additionalCABundlePath());
  return sink->defaultCrashReportFilterSet();
}

// As with "url" for Wren: the name is claimed even when the identifier is none, which returns the
// empty Value.
Value FRCrashInstallationHeron::valueForProperty(std::string_view propertyName,
                                                 bool* exists) const {
  if (propertyName == "appIdentifier") {
    *exists = true;
    std::optional<std::string> value = appIdentifier();
    return value ? Value(*value) : Value();
  }
  return FRCrashInstallationBaseWrenHeron::valueForProperty(propertyName, exists);
}
