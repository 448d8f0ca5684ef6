// Watches whether a host (or the network in general) can be reached, and tells on the main
// thread when that changes: through a callback, and through a notification when one is named.
//
// The platform target reads the kernel's routing tables and hears of changes from a netlink route
// socket; a host name is resolved on background queues only, so the main thread never waits for
// DNS (except in updateFlags, which reads the flags on the calling thread). A name that does not
// resolve is asked for again after a growing delay, since no route change announces that it now
// would. A watcher must be
// made and destroyed on the main thread, which must run its run loop for the changes to arrive.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/NetworkReachability.h"

class FRReachabilityFRCrash : public std::enable_shared_from_this<FRReachabilityFRCrash> {
 public:
  using ChangeCallback = std::function<void(const std::shared_ptr<FRReachabilityFRCrash>&)>;

  // A host name, or a URL whose host is watched; an empty host watches general connectivity
  // (the any-address 0.0.0.0). None when the target cannot be watched.
  static std::shared_ptr<FRReachabilityFRCrash> reachabilityToHost(
      const std::optional<std::string>& host);
  static std::shared_ptr<FRReachabilityFRCrash> initWithHost(
      const std::optional<std::string>& host);
  // The IPv4 link-local network 169.254.0.0.
  static std::shared_ptr<FRReachabilityFRCrash> reachabilityToLocalNetwork();
  static std::shared_ptr<FRReachabilityFRCrash> initWithAddress(const sockaddr* address);
  // Takes the target over: registers for its changes, schedules it and starts one reading of the
  // current flags on a background queue. None (and the target released) when that fails.
  static std::shared_ptr<FRReachabilityFRCrash> initWithReachabilityRef(
      std::shared_ptr<fnd::NetworkReachability> reachabilityRef);

  ~FRReachabilityFRCrash();

  // The host part of a URL; a text that is no URL (a bare host name) is the host itself. An IPv6
  // literal comes without its brackets ("https://[::1]:8443/" gives "::1").
  static std::optional<std::string> extractHostName(const std::optional<std::string>& text);
  // Reachable, and either no connection is needed first or one comes up by itself (on traffic or
  // on demand) without the user's intervention.
  static bool isReachableWithFlags(uint32_t flags);

  // Main thread. Applies new flags: nothing happens when they equal the stored ones; otherwise
  // they are stored, then the callback runs and the notification (if named) is posted.
  void onReachabilityFlagsChanged(uint32_t flags);
  // Reads the current flags now and applies them; false when they cannot be read.
  bool updateFlags();

  const std::shared_ptr<fnd::NetworkReachability>& reachabilityRef() const { return ref_; }
  uint32_t flags() const { return flags_; }
  bool reachable() const { return reachable_; }
  // There are no cellular links here: always false.
  bool WWANOnly() const { return WWANOnly_; }
  const ChangeCallback& onReachabilityChanged() const { return onReachabilityChanged_; }
  void setOnReachabilityChanged(ChangeCallback callback) {
    onReachabilityChanged_ = std::move(callback);
  }
  const std::optional<std::string>& notificationName() const { return notificationName_; }
  void setNotificationName(std::optional<std::string> name) { notificationName_ = std::move(name); }
  // A label for the caller's own use.
  const std::optional<std::string>& hostname() const { return hostname_; }
  void setHostname(std::optional<std::string> name) { hostname_ = std::move(name); }

 private:
  struct Token {};

 public:
  FRReachabilityFRCrash(Token, std::shared_ptr<fnd::NetworkReachability> ref);

 private:
  std::shared_ptr<fnd::NetworkReachability> ref_;
  uint32_t flags_ = 0;
  bool reachable_ = false;
  bool WWANOnly_ = false;
  // Set once the target itself has reported: the start-up reading, which may have been taken
  // earlier, must not then overwrite what was reported since.
  bool heardFromTarget_ = false;
  ChangeCallback onReachabilityChanged_;
  std::optional<std::string> notificationName_;
  std::optional<std::string> hostname_;
};
