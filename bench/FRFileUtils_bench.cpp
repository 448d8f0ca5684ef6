// The crash-time writing paths: the buffered writer batching a report's many small pieces, the
// same pieces written one system call each, the plain logger, and the crash-time formatter against
// the C library's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

// One path per process id, so separate benchmark processes running at the same time never write
// the same file.
std::string benchPath() {
  return "/tmp/frfileutils-bench-" + std::to_string(getpid());
}

// A report-sized run: 20000 JSON pieces of 12 bytes.
constexpr int kPieces = 20000;
// sizeof(kPiece) - 1 is 12, because the array's size counts the terminating NUL, which is never
// written. 20000 pieces make 240,000 bytes per round.
const char kPiece[] = "\"key\":12345,";

void BM_BufferedWriter(benchmark::State& state) {
  std::string path = benchPath();
  // The writer's buffer holds state.range(0) bytes (256, 1024 or 4096). It belongs to the
  // benchmark and outlives every writer opened on it.
  std::vector<char> buffer(state.range(0));
  for (auto _ : state) {
    // Removed before each open, so each round writes a new file rather than one left by the
    // previous round.
    unlink(path.c_str());
    FRBufferedWriter writer;
    frfu_openBufferedWriter(&writer, path.c_str(), buffer.data(), static_cast<int>(buffer.size()));
    for (int i = 0; i < kPieces; i++) frfu_writeBufferedWriter(&writer, kPiece, sizeof(kPiece) - 1);
    // The close is inside the timed loop, so whatever it writes out counts toward the round.
    frfu_closeBufferedWriter(&writer);
  }
  unlink(path.c_str());
  // The byte count is the same as in the unbuffered run, so the two throughputs compare directly.
  state.SetBytesProcessed(state.iterations() * kPieces * (sizeof(kPiece) - 1));
}
BENCHMARK(BM_BufferedWriter)->Arg(256)->Arg(1024)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_UnbufferedWrites(benchmark::State& state) {
  std::string path = benchPath();
  for (auto _ : state) {
    // O_TRUNC empties the file each round, and every piece is then its own frfu_writeBytesToFD
    // call.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (int i = 0; i < kPieces; i++) frfu_writeBytesToFD(fd, kPiece, sizeof(kPiece) - 1);
    close(fd);
  }
  unlink(path.c_str());
  state.SetBytesProcessed(state.iterations() * kPieces * (sizeof(kPiece) - 1));
}
BENCHMARK(BM_UnbufferedWrites)->Unit(benchmark::kMillisecond);

void BM_LogLineToFile(benchmark::State& state) {
  std::string path = benchPath();
  // Standard output goes to /dev/null while the logger runs, so nothing it may print there reaches
  // the terminal. The saved descriptor restores it afterwards.
  int savedStdout = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  frlog_setLogFilename(path.c_str(), true);
  for (auto _ : state) FRLOG_INFO("Report %d written to %s", 42, "/tmp/some/path.json");
  // The log file is detached before it is unlinked.
  frlog_setLogFilename(nullptr, false);
  dup2(savedStdout, STDOUT_FILENO);
  close(savedStdout);
  close(devnull);
  unlink(path.c_str());
}
BENCHMARK(BM_LogLineToFile);

void BM_FormatSignalSafe(benchmark::State& state) {
  char buffer[1024];
  for (auto _ : state) {
    // Same format and arguments as the snprintf benchmark, so the pair differs only in the
    // formatter. The 57-character result fits the buffer with room to spare.
    benchmark::DoNotOptimize(frfmt_format(buffer, sizeof(buffer), "%s: %s (%u): %s: 0x%016llx %d",
                                          "ERROR", "FRFile.cpp", 123u, "function",
                                          0x7fff5fbff8a0ULL, -42));
  }
}
BENCHMARK(BM_FormatSignalSafe);

void BM_FormatSnprintf(benchmark::State& state) {
  char buffer[1024];
  for (auto _ : state) {
    benchmark::DoNotOptimize(snprintf(buffer, sizeof(buffer), "%s: %s (%u): %s: 0x%016llx %d",
                                      "ERROR", "FRFile.cpp", 123u, "function", 0x7fff5fbff8a0ULL,
                                      -42));
  }
}
BENCHMARK(BM_FormatSnprintf);

}  // namespace

BENCHMARK_MAIN();
