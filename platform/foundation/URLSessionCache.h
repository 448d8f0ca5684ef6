// The in-memory response cache shared by all sessions of the process (private to URL sessions). It
// keeps small, fresh GET responses (status 200 with a max-age or Expires) so that the protocol
// cache policy can answer from memory; a request with "reload, ignoring local cache" never reads
// it.
#pragma once

#include <chrono>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/URLSession.h"

namespace fnd {

class ResponseCache {
 public:
  struct Entry {
    Bytes data;
    URLResponsePtr response;
    std::chrono::steady_clock::time_point expires;
  };

  static ResponseCache& shared();

  // The entry stored under key, if it is still fresh (or, with allowStale, at all).
  std::optional<Entry> lookup(const std::string& key, bool allowStale);
  // Keeps a response with its body when it is a 200 that may be cached for a while and small
  // enough; the oldest entries go when the cache would grow past its limit.
  void store(const std::string& key, const Bytes& data, const URLResponsePtr& response);

 private:
  static constexpr size_t kMaxEntry = 1 << 20;
  static constexpr size_t kMaxTotal = 8 << 20;

  void remove(const std::string& key);
  static std::optional<std::chrono::seconds> freshness(const URLResponse& response);

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::list<std::string> order_;
  size_t total_ = 0;
};

}  // namespace fnd
