#include "platform/foundation/QueueLabels.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace fnd {

namespace {

constexpr int kSlots = 512;
constexpr int kLabelLength = 128;

// One slot per thread that has ever run a queue job. The owning thread writes its label; a
// crash handler reads it while that thread is stopped, so plain copies suffice there.
struct Slot {
  std::atomic<pid_t> tid{0};
  std::atomic<bool> hasLabel{false};
  char label[kLabelLength];
};

Slot gSlots[kSlots];

struct SlotOwner {
  Slot* slot = nullptr;
  ~SlotOwner() {
    if (slot != nullptr) {
      slot->hasLabel.store(false, std::memory_order_release);
      slot->tid.store(0, std::memory_order_release);
    }
  }
};

thread_local SlotOwner tOwner;

Slot* ownSlot() {
  if (tOwner.slot != nullptr) return tOwner.slot;
  pid_t me = static_cast<pid_t>(syscall(SYS_gettid));
  for (auto& s : gSlots) {
    pid_t expected = 0;
    if (s.tid.compare_exchange_strong(expected, me)) {
      tOwner.slot = &s;
      return &s;
    }
  }
  return nullptr;  // table full: this thread's queue name is simply not reported
}

}  // namespace

void setCurrentThreadQueueLabel(const char* label) {
  Slot* s = ownSlot();
  if (s == nullptr) return;
  if (label == nullptr) {
    s->hasLabel.store(false, std::memory_order_release);
    return;
  }
  s->hasLabel.store(false, std::memory_order_release);
  std::strncpy(s->label, label, kLabelLength - 1);
  s->label[kLabelLength - 1] = '\0';
  s->hasLabel.store(true, std::memory_order_release);
}

bool queueLabelForThread(pid_t tid, char* buffer, int bufferLength) {
  if (buffer == nullptr || bufferLength <= 0 || tid <= 0) return false;
  for (auto& s : gSlots) {
    if (s.tid.load(std::memory_order_acquire) != tid) continue;
    if (!s.hasLabel.load(std::memory_order_acquire)) return false;
    int i = 0;
    for (; i < bufferLength - 1 && i < kLabelLength - 1 && s.label[i] != '\0'; i++) {
      buffer[i] = s.label[i];
    }
    buffer[i] = '\0';
    return true;
  }
  return false;
}

}  // namespace fnd
