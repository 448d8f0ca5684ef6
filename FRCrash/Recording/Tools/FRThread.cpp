// Threads by their ports. Crash-time code.
#include "FRCrash/Recording/Tools/FRThread.h"

#include "platform/foundation/QueueLabels.h"
#include "platform/mach/Mach.h"

extern "C" {

thread_t frthread_self(void) {
  thread_t self = mach_thread_self();
  mach_port_deallocate(mach_task_self(), self);
  return self;
}

bool frthread_getThreadName(thread_t thread, char* buffer, int bufLength) {
  if (buffer == nullptr || bufLength <= 0) return false;
  return mach_get_thread_name(thread, buffer, size_t(bufLength));
}

bool frthread_getQueueName(thread_t thread, char* buffer, int bufLength) {
  if (buffer == nullptr || bufLength <= 0 || thread == 0) return false;
  char label[256];
  if (!fnd::queueLabelForThread(pid_t(thread), label, int(sizeof label))) return false;
  // Only printable ASCII is taken as a label; anything else means the memory is not one.
  int length = 0;
  for (; label[length] != '\0'; length++) {
    signed char c = static_cast<signed char>(label[length]);
    if (c < 32 || c > 126) return false;
  }
  if (length == 0) return false;
  if (length > bufLength - 1) length = bufLength - 1;
  for (int i = 0; i < length; i++) buffer[i] = label[i];
  buffer[length] = '\0';
  return true;
}

}  // extern "C"
