// The errors the installer makes itself (transport errors come from the URL session as they are).
#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Error.h"

namespace vel {

inline constexpr const char* kVELInstallerErrorDomain = "VELInstallerErrorDomain";

enum VELInstallerErrorCode : int64_t {
  VELErrorFeedHTTPStatus = 1,     // the feed server answered outside 200-299
  VELErrorFeedInvalid = 2,        // the feed is not the JSON object the installer needs
  VELErrorPackageURL = 3,         // pkgUrl is missing, not a URL, or not HTTPS
  VELErrorPackageHTTPStatus = 4,  // the package server answered outside 200-299
  VELErrorPackageSave = 5,        // the downloaded package could not be put in place
  VELErrorDownloadEnded = 6,      // the download stopped without a result
};

// The same error (domain, code, details) with a sentence in front of its description that says
// what the installer was doing: "The version feed could not be loaded. The server at ... ".
inline fnd::Error withContext(const std::string& sentence, const fnd::Error& error) {
  fnd::Value info =
      error.userInfo().isDictionary() ? error.userInfo().mutableCopy() : fnd::Value::dictionary();
  info.set(fnd::kLocalizedDescriptionKey,
           fnd::Value(sentence + " " + error.localizedDescription()));
  return fnd::Error(error.domain(), error.code(), info);
}

// The one error of a failed installation; its description is what the user reads.
inline constexpr const char* kVELInstallErrorDomain = "some_domain";
inline constexpr int64_t kVELInstallErrorCode = 100;
inline constexpr const char* kVELInstallErrorDescription = "Installation could not be completed.";

}  // namespace vel
