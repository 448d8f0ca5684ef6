#include "tools/pkg_installer/SpaceBudget.h"

#include <sys/statvfs.h>

#include <algorithm>

#include "tools/pkg_installer/Messages.h"

namespace pkg {

namespace {
// Ceilings that no real application reaches; they bound what a hostile package can cost.
constexpr uint64_t kMaxUnpackedBytes = 4ull << 30;
constexpr size_t kMaxFiles = 100000;  // entries and the directories they imply
// Free space left alone: 64 MB, or 2% of a small file system.
constexpr uint64_t kMaxFreeSpaceMargin = 64ull << 20;
}  // namespace

SpaceBudget::SpaceBudget(const std::string& root) : root_(root) {
  struct statvfs vfs;
  if (statvfs(root.c_str(), &vfs) != 0) fail(errnoText("cannot read the free space of", root));
  block_ = vfs.f_frsize ? vfs.f_frsize : 4096;
  uint64_t total = uint64_t(vfs.f_blocks) * block_;
  free_ = uint64_t(vfs.f_bavail) * block_;
  margin_ = std::min(kMaxFreeSpaceMargin, total / 50);
  budget_ = free_ > margin_ ? free_ - margin_ : 0;
  // Some file systems report no inode count at all; then only the fixed ceiling applies.
  freeFiles_ = vfs.f_files ? uint64_t(vfs.f_favail) : UINT64_MAX;
}
void SpaceBudget::checkPackage(uint64_t packageBytes) const {
  if (packageBytes + block_ > budget_) noSpace(packageBytes + block_);
}
void SpaceBudget::charge(size_t objects, uint64_t bytes) {
  files_ += objects;
  if (files_ > kMaxFiles) {
    fail("the package holds more than " + std::to_string(kMaxFiles) + " files");
  }
  if (files_ > freeFiles_) {
    fail("not enough free space in " + shown(root_) + ": the package needs more than " +
         std::to_string(files_) + " files, " + std::to_string(freeFiles_) + " more fit");
  }
  used_ += objects * block_ + (bytes + block_ - 1) / block_ * block_;
  if (used_ > kMaxUnpackedBytes) {
    fail("the package unpacks to more than " + megabytes(kMaxUnpackedBytes) +
         ", more than any application needs");
  }
  if (used_ > budget_) noSpace(used_);
}
void SpaceBudget::noSpace(uint64_t needed) const {
  fail("not enough free space in " + shown(root_) + ": the package needs more than " +
       megabytes(needed) + ", " + megabytes(free_) + " are free and " + megabytes(margin_) +
       " of them stay free");
}
}  // namespace pkg
