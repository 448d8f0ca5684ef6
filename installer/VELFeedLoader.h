// Fetches and parses the version feed.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "installer/VELFeedData.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/URLSession.h"

namespace vel {

class VELFeedLoader {
 public:
  // (record or nothing, error or nothing); exactly one of the two is present.
  using Completion =
      std::function<void(std::shared_ptr<VELFeedData> feed, const fnd::OptionalError& error)>;

  // Fetches the feed, always from the network (never a cached copy), and calls the completion
  // once on the main queue. An answer outside HTTP 200-299, or a body that is not a usable feed,
  // is a failure. Without a URL nothing happens and the completion is never called.
  static void loadFeedFromURL(const std::optional<fnd::URL>& url, Completion completion);

  // Parses a feed body. Fails (none, with an error saying what is wrong) for a body that is not a
  // JSON object, lacks "product", "bundleId" or "pkgUrl", or holds one of the six known keys with
  // the wrong JSON type; other keys are ignored. "autoLaunch" and "displayVersion" are booleans,
  // or the numbers 1 and 0.
  static std::shared_ptr<VELFeedData> feedDataFromData(const fnd::Bytes& data,
                                                       fnd::OptionalError* error);

  // The session configuration of the feed request: reload ignoring any local cache, and the
  // compiled-in extra CA bundle.
  static fnd::URLSessionConfiguration sessionConfiguration();
};

}  // namespace vel
