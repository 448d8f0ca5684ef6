// The process's default notification centre: observers register a block for a notification name
// and are called, on the posting thread, with the name and the posting object.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fnd {

struct Notification {
  std::string name;
  const void* object = nullptr;  // the object that posted it, for identity checks
};

class NotificationCenter {
 public:
  using Block = std::function<void(const Notification&)>;
  using Token = uint64_t;

  static NotificationCenter& defaultCenter();

  // Observes every notification of that name; returns a token for removeObserver.
  Token addObserverForName(std::string name, Block block);
  void removeObserver(Token token);
  // Calls the observers of the name that were registered when the call began.
  void postNotificationName(const std::string& name, const void* object);

 private:
  struct Observer {
    Token token;
    std::string name;
    Block block;
  };
  std::mutex mutex_;
  std::vector<Observer> observers_;
  Token next_ = 1;
};

}  // namespace fnd
