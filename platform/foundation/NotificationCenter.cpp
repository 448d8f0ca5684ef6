/*
 * Keeps a mutex-guarded list of observers, each with a token, a name and a block. Adding hands out
 * a new token, removing drops the entry with that token, and posting copies the matching blocks
 * under the lock before calling them on the caller's thread.
 */
#include "platform/foundation/NotificationCenter.h"

#include <algorithm>

namespace fnd {

NotificationCenter& NotificationCenter::defaultCenter() {
  static NotificationCenter* center = new NotificationCenter;  // lives until the process ends
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserverForName(std::string name, Block block) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Tokens start at 1 and only increase, so a token once removed is not handed out again.
  Token token = next_++;
  observers_.push_back({token, std::move(name), std::move(block)});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::erase_if(observers_, [token](const Observer& o) { return o.token == token; });
}

void NotificationCenter::postNotificationName(const std::string& name, const void* object) {
  std::vector<Block> blocks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& o : observers_) {
      if (o.name == name) blocks.push_back(o.block);
    }
  }
  // Called outside the lock, so that an observer may add or remove observers.
  Notification notification{name, object};
  for (const auto& block : blocks) block(notification);
}

}  // namespace fnd
