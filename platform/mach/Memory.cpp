// Reads of the own task's memory that fail instead of faulting. Crash-safe.
//
// The kernel copies for us: process_vm_readv on the own process stops at the first unreadable
// page. Sandboxes (seccomp filters, some containers) deny that call, and then every read would
// fail and every stack walk end after one frame. There the copy goes through a pipe instead: the
// kernel reads the range for the write (EFAULT, never a fault, on an unreadable byte) and we
// read it back out. The method is chosen once at start-up, and switched to the pipe for good when
// the call is denied later.
#include <errno.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>

#include "platform/mach/Mach.h"

namespace {

enum Method : int { kUnchosen = 0, kProcessVmReadv = 1, kPipe = 2 };
constinit std::atomic<int> g_method{kUnchosen};

// A few pipes kept for copies, each claimed by one copy at a time without waiting; a copy that
// finds them all busy makes a pipe of its own for the moment.
enum SlotState : int { kNoPipe = 0, kBusy = 1, kIdle = 2 };
struct PipeSlot {
  std::atomic<int> state{kNoPipe};
  int readFd = -1;
  int writeFd = -1;
};
constexpr int kPipeSlots = 4;
// Constant-initialised, so that no dynamic initialiser runs after the choice made at load.
constinit PipeSlot g_pipes[kPipeSlots];

// One page per round trip: a pipe always holds at least that much.
constexpr size_t kPipeChunk = 4096;

bool makePipe(int* readFd, int* writeFd) {
  int fds[2];
  if (syscall(SYS_pipe2, fds, O_NONBLOCK | O_CLOEXEC) != 0) return false;
  *readFd = fds[0];
  *writeFd = fds[1];
  return true;
}

// Empties the pipe after a failed round trip, so that the next copy starts clean.
void drain(int readFd) {
  char sink[1024];
  while (read(readFd, sink, sizeof sink) > 0) {
  }
}

bool copyThroughPipe(int readFd, int writeFd, const char* from, char* to, size_t size) {
  while (size > 0) {
    size_t chunk = size < kPipeChunk ? size : kPipeChunk;
    ssize_t written = write(writeFd, from, chunk);
    if (written <= 0) return false;  // EFAULT: not readable
    ssize_t got = read(readFd, to, size_t(written));
    if (got != written) {
      drain(readFd);  // the destination is not writable
      return false;
    }
    from += written;
    to += written;
    size -= size_t(written);
  }
  return true;
}

bool pipeCopy(const char* from, char* to, size_t size) {
  for (auto& slot : g_pipes) {
    int expected = kIdle;
    if (!slot.state.compare_exchange_strong(expected, kBusy)) {
      expected = kNoPipe;
      if (!slot.state.compare_exchange_strong(expected, kBusy)) continue;
      if (!makePipe(&slot.readFd, &slot.writeFd)) {
        slot.state.store(kNoPipe);
        break;
      }
    }
    bool ok = copyThroughPipe(slot.readFd, slot.writeFd, from, to, size);
    slot.state.store(kIdle);
    return ok;
  }
  int readFd, writeFd;
  if (!makePipe(&readFd, &writeFd)) return false;
  bool ok = copyThroughPipe(readFd, writeFd, from, to, size);
  close(readFd);
  close(writeFd);
  return ok;
}

bool isDenial(int error) {
  return error == EPERM || error == ENOSYS || error == EACCES;
}

// -1 with errno when the call itself failed, else the bytes copied.
ssize_t kernelCopy(const char* from, char* to, size_t size) {
  struct iovec local = {to, size};
  struct iovec remote = {const_cast<char*>(from), size};
  return process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
}

__attribute__((constructor(101))) void chooseAtStartUp() {
  mach_choose_memory_copy();
}

}  // namespace

extern "C" {

void mach_choose_memory_copy(void) {
  // A copy of our own variable can only fail because the call is denied.
  int source = 1, target = 0;
  errno = 0;
  ssize_t copied =
      kernelCopy(reinterpret_cast<const char*>(&source), reinterpret_cast<char*>(&target), 4);
  g_method.store(copied == 4 && target == 1 ? kProcessVmReadv : kPipe);
}

const char* mach_memory_copy_method(void) {
  return g_method.load() == kPipe ? "pipe" : "process_vm_readv";
}

kern_return_t vm_read_overwrite(task_t task, vm_address_t address, vm_size_t size,
                                vm_address_t data, vm_size_t* outsize) {
  if (outsize != nullptr) *outsize = 0;
  if (task != mach_task_self()) return KERN_INVALID_TASK;
  if (size == 0) return KERN_SUCCESS;
  if (data == 0) return KERN_INVALID_ARGUMENT;
  if (address + size < address) return KERN_INVALID_ADDRESS;
  const char* from = reinterpret_cast<const char*>(address);
  char* to = reinterpret_cast<char*>(data);
  bool ok;
  if (g_method.load(std::memory_order_relaxed) != kPipe) {
    // The kernel copies page by page and stops at the first unreadable one; the copy counts only
    // when it is whole.
    int savedErrno = errno;
    ssize_t copied = kernelCopy(from, to, size);
    if (copied < 0 && isDenial(errno)) {
      g_method.store(kPipe);
      ok = pipeCopy(from, to, size);
    } else {
      ok = copied >= 0 && static_cast<vm_size_t>(copied) == size;
    }
    errno = savedErrno;
  } else {
    int savedErrno = errno;
    ok = pipeCopy(from, to, size);
    errno = savedErrno;
  }
  if (!ok) return KERN_INVALID_ADDRESS;
  if (outsize != nullptr) *outsize = size;
  return KERN_SUCCESS;
}

}  // extern "C"
