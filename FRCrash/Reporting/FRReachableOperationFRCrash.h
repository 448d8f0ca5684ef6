// Runs a block once, on the main thread, when a host first turns out to be reachable (for a host
// that is reachable already: at the first reading after creation), then stops watching. The
// caller keeps the operation alive until then; dropping it earlier cancels the block.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "FRCrash/Reporting/FRReachabilityFRCrash.h"

class FRReachableOperationFRCrash
    : public std::enable_shared_from_this<FRReachableOperationFRCrash> {
 public:
  // allowWWAN: whether a cellular-only connection counts (there are none here).
  static std::shared_ptr<FRReachableOperationFRCrash> operationWithHost(
      const std::optional<std::string>& host, bool allowWWAN, std::function<void()> block);
  static std::shared_ptr<FRReachableOperationFRCrash> initWithHost(
      const std::optional<std::string>& host, bool allowWWAN, std::function<void()> block);

  // The watcher, until the block has run; none afterwards, or when the host could not be
  // watched (the block then never runs).
  const std::shared_ptr<FRReachabilityFRCrash>& reachability() const { return reachability_; }

 private:
  std::shared_ptr<FRReachabilityFRCrash> reachability_;
};
