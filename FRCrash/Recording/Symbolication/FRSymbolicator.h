// Names a stored report's frames when the report is read back: from the image's full symbol table
// (.symtab, else .dynsym, also in the separate debug file found by build-id) and, where debug
// information exists, with source file and line. Normal-time code; never call it after a crash.
//
// The crash path names frames from the dynamic symbol table alone, so a static or hidden function
// carries the name of the exported function before it. What this unit answers is an addition to
// what the crash wrote, never a replacement of it: an image is matched by its build-id, and a file
// at the recorded path whose build-id differs (rebuilt since the crash) gives no answer at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// One image as a report records it.
struct FRSymbolicatorImage {
  std::string path;      // the image's path at the time of the crash
  std::string uuid;      // the first 16 bytes of its GNU build-id as upper-case 8-4-4-4-12 text
  uint64_t loadAddress;  // where its ELF header was mapped
};

struct FRSourceLocation {
  std::string file;
  int line = 0;
  int column = 0;  // 0 when the line table has none
};

// A function inlined into the physical frame's function at the looked-up address.
struct FRInlinedFrame {
  std::string symbolName;     // linkage name where there is one (mangled for C++), else the name
  std::string demangledName;  // readable; the same text as symbolName when it does not demangle
  std::optional<FRSourceLocation> location;
};

struct FRSymbolicatedFrame {
  // The function the instruction physically belongs to: for inlined code, the outermost function
  // that was not inlined. Mangled for C++, as the symbol table spells it.
  std::string symbolName;
  std::string demangledName;   // readable; the same text as symbolName when it does not demangle
  uint64_t symbolAddress = 0;  // run-time address of the function's start
  // Where in that function the instruction is: for inlined code, the line of the outermost
  // inlined call.
  std::optional<FRSourceLocation> location;
  // Only when asked for: innermost first, each with its own location (the innermost one's is the
  // instruction's line, every other one's the line of the call it inlined).
  std::vector<FRInlinedFrame> inlinedFrames;
};

class FRSymbolicator {
 public:
  // debugDirectory: the root of the separate debug files, searched as
  // DIR/.build-id/xx/yyyy.debug (xx the build-id's first byte in hex, yyyy the rest).
  explicit FRSymbolicator(std::string debugDirectory = "/usr/lib/debug");
  ~FRSymbolicator();
  FRSymbolicator(const FRSymbolicator&) = delete;
  FRSymbolicator& operator=(const FRSymbolicator&) = delete;

  // Names the frame at instructionAddress in image. Every frame but the crashed one holds a
  // return address, which may already lie in the next function or on the next line; for those
  // the instruction before it is looked up (isCrashedFrame false). Nothing when the image cannot
  // be opened, its build-id differs from image.uuid or it has none, the address lies outside
  // the image, or no symbol covers it. Safe to call from several threads; opened images are kept
  // per (path, build-id), a few hundred at most.
  std::optional<FRSymbolicatedFrame> symbolicate(const FRSymbolicatorImage& image,
                                                 uint64_t instructionAddress, bool isCrashedFrame,
                                                 bool withInlinedFrames = false);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The UUID text of the ELF file at path (as the crash report records it), or nothing when it
// cannot be read or has no build-id note.
std::optional<std::string> FRSymbolicatorUUIDOfFile(const std::string& path);

// C++ names demangled with the C++ runtime's demangler, without the return type that a function
// template's name carries (frames are named by function, as debuggers name them); anything else
// comes back unchanged.
std::string FRSymbolicatorDemangle(const std::string& name);
