// The in-memory response cache of URL sessions. See URLSessionCache.h.
#include "platform/foundation/URLSessionCache.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>

namespace fnd {

// A function-local static is built once, on first use, with thread-safe initialisation, and lives
// until the process ends.
ResponseCache& ResponseCache::shared() {
  static ResponseCache cache;
  return cache;
}

// The entry is returned by copy, so the caller keeps its bytes and response even if store later
// replaces the key. An entry expiring exactly now counts as stale. With allowStale an expired
// entry is still returned, since entries leave only by being replaced or evicted in store.
std::optional<ResponseCache::Entry> ResponseCache::lookup(const std::string& key, bool allowStale) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  if (!allowStale && it->second.expires <= std::chrono::steady_clock::now()) return std::nullopt;
  return it->second;
}

void ResponseCache::store(const std::string& key, const Bytes& data,
                          const URLResponsePtr& response) {
  // Only a status of 200 with a body of at most kMaxEntry (1 MiB) is kept; anything else is
  // silently skipped.
  if (!response || response->statusCode() != 200 || data.size() > kMaxEntry) return;
  auto lifetime = freshness(*response);
  if (!lifetime) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // The old entry under this key goes first, so its bytes are not counted twice. Then the oldest
  // keys in order_ are evicted until the new body fits within kMaxTotal (8 MiB). Lookups do not
  // reorder keys, so eviction follows insertion order.
  remove(key);
  while (total_ + data.size() > kMaxTotal && !order_.empty()) remove(order_.front());
  entries_[key] = Entry{data, response, std::chrono::steady_clock::now() + *lifetime};
  order_.push_back(key);
  total_ += data.size();
}

// Callers already hold mutex_, and this method does not lock. It keeps total_ equal to the sum of
// the stored body sizes.
void ResponseCache::remove(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_ -= it->second.data.size();
  entries_.erase(it);
  order_.remove(key);
}

std::optional<std::chrono::seconds> ResponseCache::freshness(const URLResponse& response) {
  std::string control = response.valueForHTTPHeaderField("Cache-Control").value_or("");
  // Lower-casing makes the directive matches below case-insensitive.
  for (auto& c : control) c = char(tolower(static_cast<unsigned char>(c)));
  if (control.find("no-store") != std::string::npos ||
      control.find("no-cache") != std::string::npos) {
    return std::nullopt;
  }
  size_t at = control.find("max-age=");
  if (at != std::string::npos) {
    // 8 is the length of "max-age=", so "max-age=3600" gives 3600 seconds. A value of zero or one
    // that does not parse gives no lifetime, and Expires is then not consulted.
    long seconds = strtol(control.c_str() + at + 8, nullptr, 10);
    if (seconds > 0) return std::chrono::seconds(seconds);
    return std::nullopt;
  }
  auto expires = response.valueForHTTPHeaderField("Expires");
  auto date = response.valueForHTTPHeaderField("Date");
  if (expires && date) {
    time_t e = curl_getdate(expires->c_str(), nullptr);
    time_t d = curl_getdate(date->c_str(), nullptr);
    // curl_getdate returns -1 on a date it cannot parse. Example: an Expires one hour after Date
    // gives 3600 seconds; using the server's own Date makes the local clock irrelevant.
    if (e > 0 && d > 0 && e > d) return std::chrono::seconds(e - d);
  }
  return std::nullopt;
}

}  // namespace fnd
