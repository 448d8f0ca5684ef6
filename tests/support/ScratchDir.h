// Scratch folders for tests: a fresh folder under the temporary directory ($TMPDIR, else /tmp),
// and a guard that removes it with everything in it, folders a test made unwritable included.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace testsupport {

// A new folder named "<prefix>-XXXXXX" under the temporary directory; "" when none can be made.
// The caller removes it (removeTree), or holds a ScratchDir instead.
inline std::string makeTempDir(const std::string& prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / (prefix + "-XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

// Removes `path` and everything below it, never following a link; folders without write or
// search permission are given it back first.
inline void removeTree(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (path.empty() || !fs::is_directory(fs::symlink_status(path, ec))) {
    fs::remove(path, ec);
    return;
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  for (const fs::directory_entry& entry : fs::directory_iterator(path, ec)) {
    removeTree(entry.path().string());
  }
  fs::remove_all(path, ec);
}

// A fresh folder for one test or fixture, removed with everything in it when the guard goes.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& prefix = "test") : path_(makeTempDir(prefix)) {}
  ~ScratchDir() { removeTree(path_); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // "" when the folder could not be made.
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace testsupport
