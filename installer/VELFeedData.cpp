#include "installer/VELFeedData.h"

namespace vel {

namespace {

std::optional<std::string> stringFor(const fnd::Value& dictionary, const char* key) {
  fnd::Value v = dictionary.get(key);
  if (v.isString()) return v.string();
  return std::nullopt;
}

// Booleans, and the numbers 1 and 0 that some feeds write for them.
bool boolFor(const fnd::Value& dictionary, const char* key) {
  fnd::Value v = dictionary.get(key);
  if (v.isBool() || v.isInteger()) return v.integerValue() != 0;
  return false;
}

}  // namespace

VELFeedData::VELFeedData(const fnd::Value& dictionary) {
  if (!dictionary.isDictionary()) return;
  product_ = stringFor(dictionary, "product");
  bundleId_ = stringFor(dictionary, "bundleId");
  version_ = stringFor(dictionary, "version");
  pkgUrl_ = stringFor(dictionary, "pkgUrl");
  autoLaunch_ = boolFor(dictionary, "autoLaunch");
  displayVersion_ = boolFor(dictionary, "displayVersion");
}

}  // namespace vel
