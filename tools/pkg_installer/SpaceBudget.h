// The space an unpack may use: the free space of the target file system less a margin, and never
// more than a fixed ceiling, so that a small package that unpacks to something huge fails before
// it fills the disk. The unpacked size is charged entry by entry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace pkg {

class SpaceBudget {
 public:
  // Measures the free space of the file system that holds `root`.
  explicit SpaceBudget(const std::string& root);

  // Before unpacking: the unpacked contents are at least about as large as the package itself.
  void checkPackage(uint64_t packageBytes) const;

  // Charges `objects` new file-system objects and `bytes` of file content.
  void charge(size_t objects, uint64_t bytes);

 private:
  [[noreturn]] void noSpace(uint64_t needed) const;
  std::string root_;
  uint64_t block_ = 4096, free_ = 0, margin_ = 0, budget_ = 0, used_ = 0, freeFiles_ = 0;
  // The staging folder, its "new" folder, the receipt and the applications folder.
  size_t files_ = 4;
};

}  // namespace pkg
