// The package installer's staging folders, and removing folders without following links.
//
// Staging folders are named ".pkg-install-" and six letters or digits, directly in the data
// directory. A run locks its own (flock on the folder) for as long as it uses it, and the kernel
// drops the lock however the run ends. A staging folder that nobody holds locked was left by a run
// that was killed or lost power, and the next run removes it: it can be large.
#pragma once

#include <string>
#include <vector>

namespace pkg {

// The names in the open folder `fd` (without "." and ".."); none when it cannot be read.
std::vector<std::string> namesIn(int fd);

// Removes everything inside the open folder `fd`, never following a link.
void removeContents(int fd);

// Removes `name` in the folder `dirFd` and everything below it without following a link: a link
// is removed as a link, and folders are opened relative to their parent, refusing links.
void removeTreeAt(int dirFd, const char* name);

// Removes the staging folders of earlier runs that did not end on their own: only real folders
// (not links) with a staging folder's name, owned by this user, whose lock can be taken.
void removeStaleStagingFolders(int rootFd);

// This run's staging folder, locked while the run lasts and removed with everything in it when
// the install ends, whether it succeeded or failed.
class StagingFolder {
 public:
  // Makes it in `root`, the data directory, open as `rootFd`.
  StagingFolder(const std::string& root, int rootFd);
  ~StagingFolder();
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;

  const std::string& path() const { return path_; }

 private:
  int rootFd_;
  int fd_ = -1;
  std::string path_, name_;
};

}  // namespace pkg
