// Naming frames at read time: 5,000 addresses spread over the code of libc and of this program,
// named by a fresh symbolicator (opening the images, libc's debug file and its debug information
// included) and by one that has them open already.
#include <benchmark/benchmark.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "FRCrash/Recording/Symbolication/FRSymbolicator.h"

namespace {

// An address to name and the image it lies in.
struct Frame {
  FRSymbolicatorImage image;
  uint64_t address;
};

// An image with its executable segment, as the range [start, end).
struct Code {
  FRSymbolicatorImage image;
  uint64_t start = 0, end = 0;
};

// dl_iterate_phdr callback that keeps two images: the program itself, whose entry has an empty
// name and whose path comes from /proc/self/exe, and libc. Returning 0 lets the iteration go on.
int collect(dl_phdr_info* info, size_t, void* context) {
  auto* codes = static_cast<std::vector<Code>*>(context);
  std::string path = info->dlpi_name;
  if (path.empty()) {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0) return 0;
    path.assign(buffer, size_t(length));
  } else if (path.find("/libc.so") == std::string::npos) {
    return 0;
  }
  Code code;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const ElfW(Phdr)& phdr = info->dlpi_phdr[i];
    if (phdr.p_type != PT_LOAD) continue;
    // The load address is where the segment mapped from file offset 0 lies; the executable segment
    // gives the code range.
    if (phdr.p_offset == 0) code.image.loadAddress = info->dlpi_addr + phdr.p_vaddr;
    if (phdr.p_flags & PF_X) {
      code.start = info->dlpi_addr + phdr.p_vaddr;
      code.end = code.start + phdr.p_memsz;
    }
  }
  code.image.path = path;
  // The uuid is empty when the file yields none.
  code.image.uuid = FRSymbolicatorUUIDOfFile(path).value_or("");
  codes->push_back(code);
  return 0;
}

const std::vector<Frame>& frames() {
  // Built once on first use. Addresses go round-robin over the collected images (i %
  // codes.size()), each drawn uniformly within that image's code from a fixed seed, so every run
  // names the same 5000 frames.
  static const std::vector<Frame> all = [] {
    std::vector<Code> codes;
    dl_iterate_phdr(collect, &codes);
    std::vector<Frame> result;
    std::mt19937_64 random(8);
    for (int i = 0; i < 5000; i++) {
      const Code& code = codes[size_t(i) % codes.size()];
      result.push_back({code.image, code.start + random() % (code.end - code.start)});
    }
    return result;
  }();
  return all;
}

void nameAll(FRSymbolicator& symbolicator, bool inlined, benchmark::State& state) {
  int named = 0;
  for (const Frame& frame : frames()) {
    // named counts the addresses the symbolicator returned a result for, and the counter shows the
    // last pass's count.
    named += symbolicator.symbolicate(frame.image, frame.address, false, inlined).has_value();
  }
  state.counters["named"] = named;
}

void BM_Name5000FramesFresh(benchmark::State& state) {
  // Builds the frame list before timing. The loop then makes a new symbolicator each round, so
  // opening the images is timed.
  frames();
  for (auto _ : state) {
    FRSymbolicator symbolicator;
    nameAll(symbolicator, false, state);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(frames().size()));
}
BENCHMARK(BM_Name5000FramesFresh)->Unit(benchmark::kMillisecond);

void BM_Name5000FramesOpen(benchmark::State& state) {
  FRSymbolicator symbolicator;
  // One untimed pass opens everything first. With inlined set to 1, the symbolicator is also asked
  // for inlined frames.
  nameAll(symbolicator, state.range(0) != 0, state);
  for (auto _ : state) nameAll(symbolicator, state.range(0) != 0, state);
  state.SetItemsProcessed(state.iterations() * int64_t(frames().size()));
}
BENCHMARK(BM_Name5000FramesOpen)->Arg(0)->Arg(1)->ArgName("inlined")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
