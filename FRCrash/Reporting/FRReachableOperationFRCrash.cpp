/*
 * Ties a block to a watcher's change callback: the first report that the host is reachable, and
 * not cellular-only when allowWWAN is false, releases the watcher and runs the block. The callback
 * reaches the operation only weakly, so an operation that is no longer held never runs its block.
 */
#include "FRCrash/Reporting/FRReachableOperationFRCrash.h"

std::shared_ptr<FRReachableOperationFRCrash> FRReachableOperationFRCrash::operationWithHost(
    const std::optional<std::string>& host, bool allowWWAN, std::function<void()> block) {
  return initWithHost(host, allowWWAN, std::move(block));
}

std::shared_ptr<FRReachableOperationFRCrash> FRReachableOperationFRCrash::initWithHost(
    const std::optional<std::string>& host, bool allowWWAN, std::function<void()> block) {
  auto operation = std::make_shared<FRReachableOperationFRCrash>();
  operation->reachability_ = FRReachabilityFRCrash::reachabilityToHost(host);
  // A host that cannot be watched still gives an operation, but with no watcher, and its block is
  // never run.
  if (!operation->reachability_) return operation;
  std::weak_ptr<FRReachableOperationFRCrash> weak = operation;
  operation->reachability_->setOnReachabilityChanged(
      [weak, allowWWAN,
       block = std::move(block)](const std::shared_ptr<FRReachabilityFRCrash>& watcher) {
        auto self = weak.lock();
        // An empty reachability_ means the block has already run.
        if (!self || !self->reachability_ || !watcher->reachable()) return;
        if (!allowWWAN && watcher->WWANOnly()) return;
        // Dropped before the block runs, so that nothing the block does can run it again.
        self->reachability_.reset();
        if (block) block();
      });
  return operation;
}
