// Network reachability of a host name or an address, read from the kernel's routing tables.
//
// A target is reachable when (for a name) the name resolves and a route to one of its addresses
// exists through an interface that is up and running; the any-address (0.0.0.0 or ::) stands for
// general connectivity and is reachable when a default route exists through such an interface.
// Asking the kernel for a route sends nothing on the network.
//
// Changes are noticed through one netlink route socket per process (link, IPv4 route and IPv6
// route updates). After each burst of updates every scheduled target is evaluated again on a
// background queue, one evaluation at a time per target, and its callback is called on the main
// queue when its flags differ from the last ones it was given. Scheduling also evaluates once, so
// the callback hears the flags at start too. A scheduled name that does not resolve is evaluated
// again after 1 s, 2 s, 4 s, ... (at most 5 minutes apart) until it does: a DNS server that comes
// up, or a name that is added, changes no route.
//
// Resolving a name may wait for a DNS server, so scheduled evaluations never run on the main
// thread. getFlags evaluates on the calling thread and blocks while the name resolves: call it
// from a background queue for names that are not numeric or local.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace fnd {

// The flag bits callers test. Only Reachable, IsLocalAddress and IsDirect are ever set here:
// there are no on-demand or cellular connections to describe.
enum ReachabilityFlags : uint32_t {
  kReachabilityFlagsTransientConnection = 1u << 0,
  kReachabilityFlagsReachable = 1u << 1,
  kReachabilityFlagsConnectionRequired = 1u << 2,
  kReachabilityFlagsConnectionOnTraffic = 1u << 3,
  kReachabilityFlagsInterventionRequired = 1u << 4,
  kReachabilityFlagsConnectionOnDemand = 1u << 5,
  kReachabilityFlagsIsLocalAddress = 1u << 16,
  kReachabilityFlagsIsDirect = 1u << 17,
};

class NetworkReachability {
 public:
  using Callback = std::function<void(uint32_t flags)>;

  // None for an empty name.
  static std::shared_ptr<NetworkReachability> createWithName(std::string_view name);
  // An IPv4 or IPv6 socket address; none for any other family.
  static std::shared_ptr<NetworkReachability> createWithAddress(const sockaddr* address);

  NetworkReachability(const NetworkReachability&) = delete;
  NetworkReachability& operator=(const NetworkReachability&) = delete;
  // Unschedules: no callback runs after the target is gone.
  ~NetworkReachability();

  // Replaces the callback (an empty one stops the calls). Always succeeds.
  bool setCallback(Callback callback);
  // Starts watching, with callbacks on the main queue. False when the route socket cannot be
  // opened (no netlink in this environment).
  bool scheduleWithMainRunLoop();
  // Stops watching; a callback already queued for the main queue is dropped. Must be called on
  // the main thread for that guarantee to hold.
  void unscheduleFromMainRunLoop();

  // The current flags, evaluated now (blocking, see above). False when the kernel cannot be
  // asked; a name that does not resolve is a successful read of 0.
  bool getFlags(uint32_t* flags) const;

  const std::string& name() const;

  struct State;

 private:
  explicit NetworkReachability(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace fnd
