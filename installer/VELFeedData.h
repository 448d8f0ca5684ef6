// The version feed's record: what to install and how the installer behaves afterwards. Built once
// from the feed and only read afterwards (also from the background installer job), so it needs no
// lock.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Value.h"

namespace vel {

class VELFeedData {
 public:
  VELFeedData() = default;
  // Stores every known key of the dictionary into the property of the same name; absent keys, and
  // values of a type a property cannot hold, leave the property at its default. Unknown keys are
  // ignored. Whether the feed is acceptable is the loader's decision.
  explicit VELFeedData(const fnd::Value& dictionary);

  const std::optional<std::string>& product() const { return product_; }
  void setProduct(std::optional<std::string> v) { product_ = std::move(v); }
  const std::optional<std::string>& bundleId() const { return bundleId_; }
  void setBundleId(std::optional<std::string> v) { bundleId_ = std::move(v); }
  const std::optional<std::string>& version() const { return version_; }
  void setVersion(std::optional<std::string> v) { version_ = std::move(v); }
  const std::optional<std::string>& pkgUrl() const { return pkgUrl_; }
  void setPkgUrl(std::optional<std::string> v) { pkgUrl_ = std::move(v); }
  bool autoLaunch() const { return autoLaunch_; }
  void setAutoLaunch(bool v) { autoLaunch_ = v; }
  bool displayVersion() const { return displayVersion_; }
  void setDisplayVersion(bool v) { displayVersion_ = v; }

 private:
  std::optional<std::string> product_;
  std::optional<std::string> bundleId_;
  std::optional<std::string> version_;
  std::optional<std::string> pkgUrl_;
  bool autoLaunch_ = false;
  bool displayVersion_ = false;
};

}  // namespace vel
