// Safe copies while the mapping snapshot is held: ranges inside anonymous mappings are read
// directly, everything else through the system call, and either way the answers are the ones the
// system call alone gives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "FRCrash/Recording/Tools/FRMachineContext.h"
#include "FRCrash/Recording/Tools/FRMemory.h"
#include "FRCrash/Recording/Tools/FRUnwindMappings.h"
#include "tests/support/UnstoppableThreads.h"

namespace {

const size_t kPage = size_t(sysconf(_SC_PAGESIZE));

// What every safe copy answers for one range.
struct Answers {
  bool copied;
  std::vector<unsigned char> copy;
  int maxCopied;
  std::vector<unsigned char> maxCopy;
  bool readable;
  int maxReadable;
};

Answers answersFor(const void* src, int length) {
  Answers a;
  a.copy.assign(size_t(length), 0xEE);
  a.copied = frmem_copySafely(src, a.copy.data(), length);
  if (!a.copied) a.copy.clear();  // what a failed copy leaves is unspecified
  a.maxCopy.assign(size_t(length), 0xEE);
  a.maxCopied = frmem_copyMaxPossible(src, a.maxCopy.data(), length);
  a.maxCopy.resize(size_t(a.maxCopied));
  a.readable = frmem_isMemoryReadable(src, length);
  a.maxReadable = frmem_maxReadableBytes(src, length);
  return a;
}

void* mapPages(size_t pages, int prot, int flags = MAP_PRIVATE | MAP_ANONYMOUS, int fd = -1) {
  void* p = mmap(nullptr, pages * kPage, prot, flags, fd, 0);
  EXPECT_NE(MAP_FAILED, p);
  return p;
}

void fill(void* p, size_t length, unsigned char seed) {
  auto* bytes = static_cast<unsigned char*>(p);
  for (size_t i = 0; i < length; i++) bytes[i] = static_cast<unsigned char>(seed + i * 7);
}

}  // namespace

TEST(FRMemorySnapshot, DirectCopiesAnswerAsTheSystemCallDoes) {
  // The heap and this thread's stack.
  const int kHeapLength = 3000;
  auto* heap = static_cast<unsigned char*>(malloc(kHeapLength));
  fill(heap, kHeapLength, 1);
  unsigned char stack[777];
  fill(stack, sizeof stack, 2);

  // A file of half a page mapped over two pages: the first page reads (the rest of it as zeros),
  // a plain read of the second raises SIGBUS.
  FILE* file = tmpfile();
  ASSERT_NE(nullptr, file);
  std::string content(kPage / 2, 'f');
  ASSERT_EQ(1u, fwrite(content.data(), content.size(), 1, file));
  fflush(file);
  auto* fileMap = static_cast<char*>(mapPages(2, PROT_READ, MAP_PRIVATE, fileno(file)));

  // Two anonymous mappings side by side (different protections make them two), and an anonymous
  // page followed by a PROT_NONE one, then by nothing.
  auto* pair = static_cast<char*>(mapPages(2, PROT_READ | PROT_WRITE));
  fill(pair, 2 * kPage, 3);
  ASSERT_EQ(0, mprotect(pair + kPage, kPage, PROT_READ));
  auto* guarded = static_cast<char*>(mapPages(3, PROT_READ | PROT_WRITE));
  fill(guarded, kPage, 4);
  ASSERT_EQ(0, mprotect(guarded + kPage, kPage, PROT_NONE));
  ASSERT_EQ(0, munmap(guarded + 2 * kPage, kPage));
  auto* hole = static_cast<char*>(mapPages(2, PROT_READ | PROT_WRITE));
  fill(hole, kPage, 5);
  ASSERT_EQ(0, munmap(hole + kPage, kPage));
  // Shared anonymous memory reads without fault but is left to the system call.
  auto* shared =
      static_cast<char*>(mapPages(1, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS));
  fill(shared, kPage, 6);

  struct Case {
    const char* name;
    const void* start;
    int length;
    bool direct;  // read without a system call while the snapshot is held
  } cases[] = {
      {"heap", heap, kHeapLength, true},
      {"heap, unaligned", heap + 3, kHeapLength - 5, true},
      {"stack", stack, int(sizeof stack), true},
      {"file mapping", fileMap, 64, false},
      {"file mapping past the file's end", fileMap + kPage - 8, 16, false},
      {"file mapping wholly past the file's end", fileMap + kPage, 16, false},
      {"across two adjacent anonymous mappings", pair + kPage - 100, 200, true},
      {"both adjacent mappings whole", pair, int(2 * kPage), true},
      {"into a PROT_NONE page", guarded + kPage - 40, 80, false},
      {"a PROT_NONE page", guarded + kPage, 16, false},
      {"off the end of a mapping", hole + kPage - 24, 48, false},
      {"unmapped", hole + kPage, 16, false},
      {"the null page", nullptr, 8, false},
      {"shared anonymous", shared, 128, false},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(frunwind_isDirectlyReadable(uintptr_t(c.start), size_t(c.length)));
    Answers bySystemCall = answersFor(c.start, c.length);

    frunwind_snapshotMappings();
    EXPECT_EQ(c.direct, frunwind_isDirectlyReadable(uintptr_t(c.start), size_t(c.length)));
    Answers withSnapshot = answersFor(c.start, c.length);
    frunwind_forbidDirectReads();
    EXPECT_FALSE(frunwind_isDirectlyReadable(uintptr_t(c.start), size_t(c.length)));
    frunwind_releaseMappings();

    EXPECT_EQ(bySystemCall.copied, withSnapshot.copied);
    EXPECT_EQ(bySystemCall.copy, withSnapshot.copy);
    EXPECT_EQ(bySystemCall.maxCopied, withSnapshot.maxCopied);
    EXPECT_EQ(bySystemCall.maxCopy, withSnapshot.maxCopy);
    EXPECT_EQ(bySystemCall.readable, withSnapshot.readable);
    EXPECT_EQ(bySystemCall.maxReadable, withSnapshot.maxReadable);
    if (c.direct) EXPECT_TRUE(withSnapshot.copied);
  }
  // Ranges that wrap past the top of the address space or are empty are never read directly.
  frunwind_snapshotMappings();
  EXPECT_FALSE(frunwind_isDirectlyReadable(UINTPTR_MAX - 4, 16));
  EXPECT_FALSE(frunwind_isDirectlyReadable(uintptr_t(heap), 0));
  frunwind_releaseMappings();

  munmap(shared, kPage);
  munmap(hole, kPage);
  munmap(guarded, 2 * kPage);
  munmap(pair, 2 * kPage);
  munmap(fileMap, 2 * kPage);
  fclose(file);
  free(heap);
}

// A thread left running could unmap what the report reads: memory then goes through the system
// call for the whole report.
TEST(FRMemorySnapshot, NoDirectReadsWhileAThreadStillRuns) {
  std::vector<char> heap(256, 'h');
  auto directWhileSuspended = [&] {
    frmc_suspendEnvironment();
    bool direct = frunwind_isDirectlyReadable(uintptr_t(heap.data()), heap.size());
    frmc_resumeEnvironment();
    return direct;
  };
  EXPECT_TRUE(directWhileSuspended());
  {
    testsupport::UnstoppableThreads unstoppable;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(directWhileSuspended());
    testing::internal::GetCapturedStdout();
  }
  EXPECT_TRUE(directWhileSuspended());
}

// A reserved thread (the deadlock watchdog) that allocates keeps running through a report: it
// asks first, and a report that starts during its work reads through the system call.
TEST(FRMemorySnapshot, ReservedThreadsChangeMappingsOnlyOutsideAReport) {
  std::vector<char> heap(256, 'h');
  ASSERT_TRUE(frmc_beginMappingChanges());
  frmc_suspendEnvironment();
  EXPECT_FALSE(frunwind_isDirectlyReadable(uintptr_t(heap.data()), heap.size()));
  frmc_resumeEnvironment();
  frmc_endMappingChanges();

  frmc_suspendEnvironment();
  EXPECT_TRUE(frunwind_isDirectlyReadable(uintptr_t(heap.data()), heap.size()));
  EXPECT_FALSE(frmc_beginMappingChanges());
  frmc_resumeEnvironment();
  EXPECT_TRUE(frmc_beginMappingChanges());
  frmc_endMappingChanges();
}
