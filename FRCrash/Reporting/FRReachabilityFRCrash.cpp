/*
 * Builds watchers over a platform reachability target and sends every flag reading through
 * onReachabilityFlagsChanged on the main queue. The factories turn a host text or an address into
 * a target. initWithReachabilityRef then registers the target's callback, schedules it on the main
 * run loop and starts one background reading of the current flags. Both the callback and that
 * reading hold the watcher only weakly, so a dropped watcher gets no more calls, and
 * heardFromTarget_ keeps the start-up reading from overwriting a later report.
 */
#include "FRCrash/Reporting/FRReachabilityFRCrash.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/foundation/Dispatch.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/URL.h"

namespace {

// The zeroed address keeps port 0; the sockaddr_in is handed on as a generic sockaddr, and its
// family tells the target how to read it.
std::shared_ptr<FRReachabilityFRCrash> watchIPv4(const char* address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  inet_pton(AF_INET, address, &in.sin_addr);
  return FRReachabilityFRCrash::initWithAddress(reinterpret_cast<const sockaddr*>(&in));
}

}  // namespace

// Token is private, so make_shared can use this public constructor while only the class itself can
// name a Token.
FRReachabilityFRCrash::FRReachabilityFRCrash(Token, std::shared_ptr<fnd::NetworkReachability> ref)
    : ref_(std::move(ref)) {}

// Undoes the scheduling and the callback registration made in initWithReachabilityRef.
FRReachabilityFRCrash::~FRReachabilityFRCrash() {
  ref_->unscheduleFromMainRunLoop();
  ref_->setCallback(nullptr);
}

std::shared_ptr<FRReachabilityFRCrash> FRReachabilityFRCrash::reachabilityToHost(
    const std::optional<std::string>& host) {
  return initWithHost(host);
}

std::shared_ptr<FRReachabilityFRCrash> FRReachabilityFRCrash::initWithHost(
    const std::optional<std::string>& host) {
  std::optional<std::string> name = extractHostName(host);
  if (name && !name->empty()) {
    return initWithReachabilityRef(fnd::NetworkReachability::createWithName(*name));
  }
  return watchIPv4("0.0.0.0");
}

std::shared_ptr<FRReachabilityFRCrash> FRReachabilityFRCrash::reachabilityToLocalNetwork() {
  return watchIPv4("169.254.0.0");
}

std::shared_ptr<FRReachabilityFRCrash> FRReachabilityFRCrash::initWithAddress(
    const sockaddr* address) {
  return initWithReachabilityRef(fnd::NetworkReachability::createWithAddress(address));
}

std::shared_ptr<FRReachabilityFRCrash> FRReachabilityFRCrash::initWithReachabilityRef(
    std::shared_ptr<fnd::NetworkReachability> reachabilityRef) {
  // A target the platform could not make gives no watcher.
  if (!reachabilityRef) return nullptr;
  auto self = std::make_shared<FRReachabilityFRCrash>(Token{}, reachabilityRef);
  // Only weak captures go into the target's callback: a strong one would form the cycle watcher,
  // ref_, callback, watcher, and the watcher would never be freed.
  std::weak_ptr<FRReachabilityFRCrash> weak = self;
  // The target calls back on the main queue; the flags are applied in a task of their own, as
  // every change is.
  reachabilityRef->setCallback([weak](uint32_t flags) {
    auto watcher = weak.lock();
    if (!watcher) return;
    // This is set on the main thread before the hop, so any start-up reading whose task runs later
    // on the main queue sees it and is dropped.
    watcher->heardFromTarget_ = true;
    fnd::DispatchQueue::main().async([weak, flags] {
      if (auto w = weak.lock()) w->onReachabilityFlagsChanged(flags);
    });
  });
  // When scheduling fails, the callback is cleared before the watcher is released.
  if (!reachabilityRef->scheduleWithMainRunLoop()) {
    reachabilityRef->setCallback(nullptr);
    return nullptr;
  }
  // Reads the flags off the main thread, since a name's flags may wait on DNS. The target is
  // captured strongly so the read can finish; its result is applied only if the watcher still
  // exists.
  fnd::DispatchQueue::global(fnd::QueuePriority::Background).async([weak, reachabilityRef] {
    uint32_t flags = 0;
    if (!reachabilityRef->getFlags(&flags)) return;
    fnd::DispatchQueue::main().async([weak, flags] {
      auto w = weak.lock();
      if (w && !w->heardFromTarget_) w->onReachabilityFlagsChanged(flags);
    });
  });
  return self;
}

std::optional<std::string> FRReachabilityFRCrash::extractHostName(
    const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string host = *text;
  // A text that gives no URL, or a URL with an empty host, is kept whole as the host.
  if (auto url = fnd::URL::URLWithString(*text); url && !url->host().empty()) host = url->host();
  // An IPv6 literal is bracketed only inside a URL; the resolver wants the address alone.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // "[::1]" (size 5) becomes "::1"; the size check leaves "[]" as it stands.
  return host;
}

bool FRReachabilityFRCrash::isReachableWithFlags(uint32_t flags) {
  using namespace fnd;
  // Reachable alone gives true. Reachable plus ConnectionRequired plus ConnectionOnTraffic gives
  // true, unless InterventionRequired is also set. Reachable plus ConnectionRequired alone gives
  // false.
  if (!(flags & kReachabilityFlagsReachable)) return false;
  if (!(flags & kReachabilityFlagsConnectionRequired)) return true;
  return !(flags & kReachabilityFlagsInterventionRequired) &&
         (flags & (kReachabilityFlagsConnectionOnTraffic | kReachabilityFlagsConnectionOnDemand));
}

void FRReachabilityFRCrash::onReachabilityFlagsChanged(uint32_t flags) {
  // flags_ starts at 0, so a first reading of 0 changes nothing, which matches the initial
  // reachable_ of false.
  if (flags == flags_) return;
  flags_ = flags;
  reachable_ = isReachableWithFlags(flags);
  WWANOnly_ = false;
  // The callback may let go of this watcher (a reachable operation does): keep it alive, and the
  // callback too, until both calls are done.
  auto self = shared_from_this();
  if (ChangeCallback callback = onReachabilityChanged_) callback(self);
  if (notificationName_) {
    // The notification's object is the raw watcher pointer.
    fnd::NotificationCenter::defaultCenter().postNotificationName(*notificationName_, this);
  }
}

bool FRReachabilityFRCrash::updateFlags() {
  uint32_t flags = 0;
  // Reads on the calling thread; when the read fails, the stored state is left as it was.
  if (!ref_->getFlags(&flags)) return false;
  onReachabilityFlagsChanged(flags);
  return true;
}
