// Reads of the own task's memory that fail instead of faulting. Crash-safe.
#include <errno.h>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/mach/Mach.h"

extern "C" kern_return_t vm_read_overwrite(task_t task, vm_address_t address, vm_size_t size,
                                           vm_address_t data, vm_size_t* outsize) {
  if (outsize != nullptr) *outsize = 0;
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  if (size == 0) return KERN_SUCCESS;
  if (data == 0) return KERN_INVALID_ARGUMENT;
  if (address + size < address) return KERN_INVALID_ADDRESS;
  // The kernel copies page by page and stops at the first unreadable one; the copy counts only
  // when it is whole.
  struct iovec local = {reinterpret_cast<void*>(data), size};
  struct iovec remote = {reinterpret_cast<void*>(address), size};
  ssize_t copied = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  if (copied < 0 || static_cast<vm_size_t>(copied) != size) return KERN_INVALID_ADDRESS;
  if (outsize != nullptr) *outsize = size;
  return KERN_SUCCESS;
}
