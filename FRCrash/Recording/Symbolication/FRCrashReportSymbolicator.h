// Names the frames of stored reports as they are read back, with FRSymbolicator: every frame of
// every thread (and of the crashed thread of a report written while handling a crash) gets the
// members below, in addition to what the crash wrote, which is never changed. Normal-time code.
//
// Linking the frsymbolicator library is what turns this on: the facade's read path calls
// frcrash_symbolicateReports when the program holds it, and hands reports on unnamed otherwise,
// so that the crash library itself needs nothing of libdw.
//
// Members added to a frame (each only where it is known):
//   symbolicated_name   the function, demangled, from the image's full symbol table
//   symbolicated_addr   the run-time address of that function's start
//   source_file         the source file of the instruction (of the outermost inlined call)
//   source_line         its line
//   source_column       its column, where the line table has one
//   inlined             the functions inlined at the instruction, innermost first, each an
//                       object with symbolicated_name, source_file, source_line, source_column
// An image is recognised by its build-id: a frame of an image whose file is gone, or was rebuilt
// since the crash (another build-id at the same path), gets none of them.
#pragma once

#include "platform/foundation/Value.h"

class FRSymbolicator;

class FRCrashReportSymbolicator {
 public:
  // debugDirectory: the root of the separate debug files (see FRSymbolicator).
  explicit FRCrashReportSymbolicator(std::string debugDirectory = "/usr/lib/debug");
  ~FRCrashReportSymbolicator();

  // Names the frames of one decoded report (a dictionary) in place. Images opened for one report
  // are kept for the next: name all reports of a read with one object.
  void symbolicateReport(fnd::Value report);

 private:
  std::unique_ptr<FRSymbolicator> symbolicator_;
};

extern "C" {
// Names the frames of every report in the array (or of the one report given as a dictionary)
// with one symbolicator. What the facade calls on its read path.
void frcrash_symbolicateReports(fnd::Value* reports);
}
