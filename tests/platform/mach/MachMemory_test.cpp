// Safe memory reads where a sandbox denies process_vm_readv: a child process installs a seccomp
// filter that makes the call fail with EPERM, and reads must still work and still fail cleanly.
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/mach/Mach.h"
#include "tests/support/ChildProcess.h"

namespace {

// process_vm_readv answers EPERM; every other call is allowed.
bool denyProcessVmReadv() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]),
                               filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Runs body in a child process behind the filter. body answers "" when all is well, else what
// went wrong; the child reports it on its standard output.
std::string inSandboxedChild(const std::function<std::string()>& body) {
  testsupport::ChildOutcome child = testsupport::runInChild(
      [&] {
        std::string failure = denyProcessVmReadv() ? body() : "the filter could not be installed";
        if (write(STDOUT_FILENO, failure.data(), failure.size()) < 0) _exit(2);
        _exit(failure.empty() ? 0 : 1);
      },
      testsupport::capturing(testsupport::Capture::Output));
  if (child.exitCode < 0) return "child died of signal " + std::to_string(child.termSignal);
  return child.output;
}

kern_return_t readInto(const void* from, size_t size, void* to, vm_size_t* copied) {
  return vm_read_overwrite(mach_task_self(), vm_address_t(from), size, vm_address_t(to), copied);
}

// Good reads, reads that run into an unmapped page, a bad address, an unwritable destination,
// and a good read again afterwards (a failure leaves nothing behind in the pipe).
std::string checkReads() {
  if (strcmp(mach_memory_copy_method(), "pipe") != 0) return "the pipe was not chosen";
  char* pages = static_cast<char*>(
      mmap(nullptr, 3 * 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  for (int i = 0; i < 2 * 4096; i++) pages[i] = char(i * 7);
  munmap(pages + 2 * 4096, 4096);
  std::vector<char> out(3 * 4096, 0);
  vm_size_t copied = 0;
  // More than one round trip through the pipe, from an unaligned start.
  if (readInto(pages + 3, 2 * 4096 - 3, out.data(), &copied) != KERN_SUCCESS) {
    return "a readable range failed";
  }
  if (copied != 2 * 4096 - 3 || memcmp(out.data(), pages + 3, copied) != 0) return "wrong bytes";
  if (readInto(pages + 4096, 4097, out.data(), &copied) != KERN_INVALID_ADDRESS || copied != 0) {
    return "a range into an unmapped page did not fail";
  }
  if (readInto(reinterpret_cast<void*>(8), 8, out.data(), &copied) != KERN_INVALID_ADDRESS) {
    return "address 8 did not fail";
  }
  void* readOnly = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (readInto(pages, 64, readOnly, &copied) != KERN_INVALID_ADDRESS) {
    return "an unwritable destination did not fail";
  }
  int value = 0x1234abcd, target = 0;
  if (readInto(&value, sizeof value, &target, &copied) != KERN_SUCCESS || target != value) {
    return "a read after the failures went wrong";
  }
  // Threads reading at once each get their own bytes.
  std::vector<std::thread> readers;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; t++) {
    readers.emplace_back([&, t] {
      char buffer[4096];
      for (int round = 0; round < 200; round++) {
        int offset = (t * 512 + round) % 4096;
        vm_size_t n = 0;
        if (readInto(pages + offset, 4096, buffer, &n) != KERN_SUCCESS ||
            memcmp(buffer, pages + offset, 4096) != 0) {
          wrong[t]++;
        }
      }
    });
  }
  for (auto& r : readers) r.join();
  for (int w : wrong) {
    if (w != 0) return "concurrent reads went wrong";
  }
  return "";
}

TEST(MachMemory, ReadsGoThroughAPipeWhenProcessVmReadvIsDenied) {
  // Denied after start-up: the first denied call switches the method for good.
  EXPECT_EQ(
      "", inSandboxedChild([] {
        int source = 5, target = 0;
        struct iovec local = {&target, sizeof target}, remote = {&source, sizeof source};
        if (process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != -1 || errno != EPERM) {
          return std::string("the filter does not deny the call");
        }
        vm_size_t copied = 0;
        if (readInto(&source, sizeof source, &target, &copied) != KERN_SUCCESS || target != 5) {
          return std::string("the first read after the denial failed");
        }
        return checkReads();
      }));
  // Denied from the start: the choice made at start-up already takes the pipe.
  EXPECT_EQ("", inSandboxedChild([] {
              mach_choose_memory_copy();
              return checkReads();
            }));
  EXPECT_STREQ("process_vm_readv", mach_memory_copy_method()) << "the parent is not sandboxed";
}

}  // namespace
