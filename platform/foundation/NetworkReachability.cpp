#include "platform/foundation/NetworkReachability.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/foundation/Dispatch.h"

namespace fnd {
namespace {

// ---------------------------------------------------------------------------------------------
// Questions to the kernel over a netlink route socket of their own, one request at a time.

// A request: the netlink header, the message of the kind asked about, and room for the attributes
// a request may carry after it. Only the header's length is sent.
template <class Message>
struct RouteRequest {
  nlmsghdr header;
  Message message;
  char attributes[64];
};

template <class Message>
RouteRequest<Message> routeRequest(uint16_t type, uint16_t flags) {
  RouteRequest<Message> request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(Message));
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = flags;
  return request;
}

class RouteQuery {
 public:
  RouteQuery() {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RouteQuery() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // Sends the request and collects the answers (every part of a dump). Returns false when the
  // socket fails; *error receives the kernel's error number for a refused request, else 0.
  bool ask(nlmsghdr* request, std::vector<std::vector<char>>* answers, int* error) {
    *error = 0;
    request->nlmsg_seq = ++seq_;
    request->nlmsg_pid = 0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd_, request, request->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
      return false;
    }
    bool dump = request->nlmsg_flags & NLM_F_DUMP;
    std::vector<char> buffer(32768);
    for (;;) {
      // The kernel answers at once; the bound only guards against a socket that never does.
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 5000) <= 0) return false;
      ssize_t n = recv(fd_, buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      size_t left = size_t(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
           h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_seq != seq_) continue;
        if (h->nlmsg_type == NLMSG_DONE) return true;
        if (h->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
          *error = -e->error;
          return true;  // an acknowledgement (0) or a refusal, either way the end
        }
        const char* start = reinterpret_cast<const char*>(h);
        answers->emplace_back(start, start + h->nlmsg_len);
        if (!dump) return true;
      }
    }
  }

  // Whether the interface is up and running (a link without carrier is not).
  bool linkIsUp(int index) {
    auto request = routeRequest<ifinfomsg>(RTM_GETLINK, NLM_F_REQUEST);
    request.message.ifi_family = AF_UNSPEC;
    request.message.ifi_index = index;
    std::vector<std::vector<char>> answers;
    int error = 0;
    if (!ask(&request.header, &answers, &error) || error || answers.empty()) return false;
    auto* h = reinterpret_cast<nlmsghdr*>(answers[0].data());
    if (h->nlmsg_type != RTM_NEWLINK) return false;
    auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(h));
    return (info->ifi_flags & IFF_UP) && (info->ifi_flags & IFF_RUNNING);
  }

  // The flags of the route the kernel would take to this address; none when it cannot be asked.
  std::optional<uint32_t> flagsForAddress(const sockaddr* address) {
    auto request = routeRequest<rtmsg>(RTM_GETROUTE, NLM_F_REQUEST);
    const void* bytes = nullptr;
    size_t length = 0;
    if (address->sa_family == AF_INET) {
      bytes = &reinterpret_cast<const sockaddr_in*>(address)->sin_addr;
      length = 4;
    } else {
      bytes = &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
      length = 16;
    }
    request.message.rtm_family = address->sa_family;
    request.message.rtm_dst_len = uint8_t(length * 8);
    auto* attribute = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(&request) +
                                                NLMSG_ALIGN(request.header.nlmsg_len));
    attribute->rta_type = RTA_DST;
    attribute->rta_len = RTA_LENGTH(length);
    memcpy(RTA_DATA(attribute), bytes, length);
    request.header.nlmsg_len =
        NLMSG_ALIGN(request.header.nlmsg_len) + RTA_ALIGN(attribute->rta_len);

    std::vector<std::vector<char>> answers;
    int error = 0;
    if (!ask(&request.header, &answers, &error)) return std::nullopt;
    // No route (ENETUNREACH, EHOSTUNREACH, ...): a successful reading of "not reachable".
    if (error || answers.empty()) return 0u;
    auto* h = reinterpret_cast<nlmsghdr*>(answers[0].data());
    if (h->nlmsg_type != RTM_NEWROUTE) return 0u;
    auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
    if (route->rtm_type != RTN_UNICAST && route->rtm_type != RTN_LOCAL) return 0u;
    int oif = 0;
    bool gateway = false;
    int left = int(RTM_PAYLOAD(h));
    for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
      if (a->rta_type == RTA_OIF) memcpy(&oif, RTA_DATA(a), sizeof oif);
      if (a->rta_type == RTA_GATEWAY) gateway = true;
    }
    if (oif == 0 || !linkIsUp(oif)) return 0u;
    uint32_t flags = kReachabilityFlagsReachable;
    if (route->rtm_type == RTN_LOCAL) flags |= kReachabilityFlagsIsLocalAddress;
    if (!gateway) flags |= kReachabilityFlagsIsDirect;
    return flags;
  }

  // General connectivity: a default route of the main table through an interface that is up.
  std::optional<uint32_t> flagsForDefaultRoute(int family) {
    auto request = routeRequest<rtmsg>(RTM_GETROUTE, NLM_F_REQUEST | NLM_F_DUMP);
    request.message.rtm_family = uint8_t(family);
    std::vector<std::vector<char>> answers;
    int error = 0;
    if (!ask(&request.header, &answers, &error)) return std::nullopt;
    for (auto& answer : answers) {
      auto* h = reinterpret_cast<nlmsghdr*>(answer.data());
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* route = static_cast<rtmsg*>(NLMSG_DATA(h));
      if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) continue;
      uint32_t table = route->rtm_table;
      std::vector<int> interfaces;
      bool gateway = false;
      int left = int(RTM_PAYLOAD(h));
      for (auto* a = RTM_RTA(route); RTA_OK(a, left); a = RTA_NEXT(a, left)) {
        if (a->rta_type == RTA_TABLE) memcpy(&table, RTA_DATA(a), sizeof table);
        if (a->rta_type == RTA_GATEWAY) gateway = true;
        if (a->rta_type == RTA_OIF) {
          int oif = 0;
          memcpy(&oif, RTA_DATA(a), sizeof oif);
          interfaces.push_back(oif);
        }
        if (a->rta_type == RTA_MULTIPATH) {
          auto* hop = static_cast<rtnexthop*>(RTA_DATA(a));
          int hopsLeft = int(RTA_PAYLOAD(a));
          while (RTNH_OK(hop, hopsLeft)) {
            interfaces.push_back(hop->rtnh_ifindex);
            hopsLeft -= RTNH_ALIGN(hop->rtnh_len);
            hop = RTNH_NEXT(hop);
          }
          gateway = true;
        }
      }
      if (table != RT_TABLE_MAIN) continue;
      for (int oif : interfaces) {
        if (linkIsUp(oif)) {
          return kReachabilityFlagsReachable |
                 (gateway ? 0u : uint32_t(kReachabilityFlagsIsDirect));
        }
      }
    }
    return 0u;
  }

 private:
  int fd_ = -1;
  uint32_t seq_ = 0;
};

bool isAnyAddress(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    return reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_ANY);
  }
  return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// A name that does not resolve is asked again after these delays (doubling from the first up to
// the last), as long as the target is scheduled: no routing update announces that a DNS server has
// come up or that a name has been added.
constexpr double kFirstResolveRetrySeconds = 1;
constexpr double kLastResolveRetrySeconds = 300;

struct NetworkReachability::State : std::enable_shared_from_this<NetworkReachability::State> {
  std::string name;            // a name target, or
  sockaddr_storage address{};  // an address target (family AF_UNSPEC for a name)

  std::mutex mutex;
  Callback callback;
  bool scheduled = false;
  bool evaluating = false;
  bool again = false;
  std::optional<uint32_t> lastReported;
  double retryDelay = 0;  // the last delay before asking for the name again; 0: none yet
  bool retryPending = false;

  // *unresolved: set when the name gave no address.
  std::optional<uint32_t> evaluate(bool* unresolved = nullptr) const;
  void requestEvaluation();
  void scheduleResolveRetryLocked();
};

std::optional<uint32_t> NetworkReachability::State::evaluate(bool* unresolved) const {
  if (unresolved) *unresolved = false;
  RouteQuery query;
  if (!query.ok()) return std::nullopt;
  std::vector<sockaddr_storage> addresses;
  if (address.ss_family != AF_UNSPEC) {
    addresses.push_back(address);
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) {
      if (unresolved) *unresolved = true;
      return 0u;
    }
    for (addrinfo* a = found; a; a = a->ai_next) {
      if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) &&
          a->ai_addrlen <= sizeof(sockaddr_storage)) {
        sockaddr_storage s{};
        memcpy(&s, a->ai_addr, a->ai_addrlen);
        addresses.push_back(s);
      }
    }
    freeaddrinfo(found);
    if (addresses.empty() && unresolved) *unresolved = true;
  }
  bool asked = false;
  for (const auto& a : addresses) {
    const auto* sa = reinterpret_cast<const sockaddr*>(&a);
    auto flags =
        isAnyAddress(sa) ? query.flagsForDefaultRoute(sa->sa_family) : query.flagsForAddress(sa);
    if (!flags) continue;
    asked = true;
    if (*flags & kReachabilityFlagsReachable) return flags;
  }
  if (!asked && !addresses.empty()) return std::nullopt;
  return 0u;
}

// One evaluation at a time per target, so that the callbacks reach the main queue in the order
// the readings were taken; updates that arrive meanwhile ask for one more round.
void NetworkReachability::State::requestEvaluation() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (!scheduled) return;
    if (evaluating) {
      again = true;
      return;
    }
    evaluating = true;
  }
  DispatchQueue::global(QueuePriority::Background).async([self = shared_from_this()] {
    for (;;) {
      bool unresolved = false;
      std::optional<uint32_t> flags = self->evaluate(&unresolved);
      std::lock_guard<std::mutex> lock(self->mutex);
      if (unresolved) {
        self->scheduleResolveRetryLocked();
      } else if (flags) {
        self->retryDelay = 0;
      }
      if (flags && flags != self->lastReported && self->scheduled) {
        self->lastReported = flags;
        DispatchQueue::main().async([self, value = *flags] {
          Callback callback;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            if (!self->scheduled) return;
            callback = self->callback;
          }
          if (callback) callback(value);
        });
      }
      if (!self->again || !self->scheduled) {
        self->evaluating = false;
        self->again = false;
        return;
      }
      self->again = false;
    }
  });
}

// Called with the mutex held. One retry waits at a time; it holds the target weakly, so a target
// that is gone is not kept alive by its retry.
void NetworkReachability::State::scheduleResolveRetryLocked() {
  if (!scheduled || retryPending) return;
  retryDelay = retryDelay == 0 ? kFirstResolveRetrySeconds
                               : std::min(retryDelay * 2, kLastResolveRetrySeconds);
  retryPending = true;
  std::weak_ptr<State> weak = shared_from_this();
  DispatchQueue::global(QueuePriority::Background).asyncAfter(retryDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      self->retryPending = false;
    }
    self->requestEvaluation();
  });
}

namespace {

// The process's one listener for routing updates. Made on first use and kept until the process
// ends; its thread waits in poll and owns nothing that needs tearing down.
class RouteMonitor {
 public:
  static RouteMonitor& shared() {
    static RouteMonitor* monitor = new RouteMonitor;
    return *monitor;
  }

  bool add(const std::shared_ptr<NetworkReachability::State>& state) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0 && !start()) return false;
    std::erase_if(targets_, [](const auto& w) { return w.expired(); });
    targets_.push_back(state);
    return true;
  }

  void remove(const NetworkReachability::State* state) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::erase_if(targets_, [state](const auto& w) {
      auto s = w.lock();
      return !s || s.get() == state;
    });
  }

 private:
  bool start() {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return false;
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      close(fd);
      return false;
    }
    fd_ = fd;
    std::thread([this, fd] { listen(fd); }).detach();
    return true;
  }

  void listen(int fd) {
    std::vector<char> buffer(65536);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Drain the whole burst (a link coming up brings several route updates), then evaluate
      // once. An overrun (ENOBUFS) lost updates: evaluating is the right answer to that too.
      for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == ENOBUFS || errno == EINTR))) continue;
        break;
      }
      std::vector<std::shared_ptr<NetworkReachability::State>> targets;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : targets_) {
          if (auto s = w.lock()) targets.push_back(std::move(s));
        }
      }
      for (const auto& target : targets) target->requestEvaluation();
    }
  }

  std::mutex mutex_;
  int fd_ = -1;
  std::vector<std::weak_ptr<NetworkReachability::State>> targets_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------

NetworkReachability::NetworkReachability(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithName(std::string_view name) {
  if (name.empty()) return nullptr;
  auto state = std::make_shared<State>();
  state->name = std::string(name);
  state->address.ss_family = AF_UNSPEC;
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(std::move(state)));
}

std::shared_ptr<NetworkReachability> NetworkReachability::createWithAddress(
    const sockaddr* address) {
  if (!address) return nullptr;
  auto state = std::make_shared<State>();
  if (address->sa_family == AF_INET) {
    memcpy(&state->address, address, sizeof(sockaddr_in));
  } else if (address->sa_family == AF_INET6) {
    memcpy(&state->address, address, sizeof(sockaddr_in6));
  } else {
    return nullptr;
  }
  char text[INET6_ADDRSTRLEN] = "";
  const void* bytes =
      address->sa_family == AF_INET
          ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
          : &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
  inet_ntop(address->sa_family, bytes, text, sizeof text);
  state->name = text;
  return std::shared_ptr<NetworkReachability>(new NetworkReachability(std::move(state)));
}

NetworkReachability::~NetworkReachability() {
  unscheduleFromMainRunLoop();
}

bool NetworkReachability::setCallback(Callback callback) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->callback = std::move(callback);
  return true;
}

bool NetworkReachability::scheduleWithMainRunLoop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->scheduled) return true;
    state_->scheduled = true;
    state_->lastReported.reset();
    state_->retryDelay = 0;
  }
  if (!RouteMonitor::shared().add(state_)) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->scheduled = false;
    return false;
  }
  state_->requestEvaluation();
  return true;
}

void NetworkReachability::unscheduleFromMainRunLoop() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->scheduled) return;
    state_->scheduled = false;
  }
  RouteMonitor::shared().remove(state_.get());
}

bool NetworkReachability::getFlags(uint32_t* flags) const {
  std::optional<uint32_t> value = state_->evaluate();
  if (!value) return false;
  if (flags) *flags = *value;
  return true;
}

const std::string& NetworkReachability::name() const {
  return state_->name;
}

}  // namespace fnd
