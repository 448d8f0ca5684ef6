#include "tools/pkg_installer/StagingFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/pkg_installer/Messages.h"

namespace pkg {

namespace {

const char* const kStagingPrefix = ".pkg-install-";

bool isStagingName(const char* name) {
  size_t prefix = strlen(kStagingPrefix);
  if (strncmp(name, kStagingPrefix, prefix) != 0 || strlen(name) != prefix + 6) return false;
  return std::all_of(name + prefix, name + prefix + 6, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

int flockRetrying(int fd, int operation) {
  int rc;
  while ((rc = flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

// Whether the folder open as `fd` is still the one named `name` in `rootFd`: a run that removes a
// stale folder holds its lock until the folder is gone.
bool stillInPlace(int rootFd, const std::string& name, int fd) {
  struct stat opened, named;
  return fstat(fd, &opened) == 0 && opened.st_nlink > 0 &&
         fstatat(rootFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

std::vector<std::string> namesIn(int fd) {
  std::vector<std::string> names;
  int listFd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listFd >= 0 ? fdopendir(listFd) : nullptr;
  if (dir == nullptr) {
    if (listFd >= 0) close(listFd);
    return names;
  }
  while (auto* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
  }
  closedir(dir);
  return names;
}

void removeContents(int fd) {
  // Folders unpacked without write permission still have to go.
  fchmod(fd, 0700);
  for (const auto& n : namesIn(fd)) removeTreeAt(fd, n.c_str());
}

void removeTreeAt(int dirFd, const char* name) {
  if (unlinkat(dirFd, name, 0) == 0 || errno == ENOENT) return;
  int fd = openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  removeContents(fd);
  close(fd);
  unlinkat(dirFd, name, AT_REMOVEDIR);
}

void removeStaleStagingFolders(int rootFd) {
  for (const auto& name : namesIn(rootFd)) {
    if (!isStagingName(name.c_str())) continue;
    int fd = openat(rootFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;  // a link, a file, or gone already
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_uid == getuid() && flockRetrying(fd, LOCK_EX | LOCK_NB) == 0 &&
        stillInPlace(rootFd, name, fd)) {
      removeContents(fd);
      if (unlinkat(rootFd, name.c_str(), AT_REMOVEDIR) == 0) {
        logLine("removed " + shown(name) + ", left by an install that did not finish");
      }
    }
    close(fd);  // and with it the lock
  }
}

StagingFolder::StagingFolder(const std::string& root, int rootFd) : rootFd_(rootFd) {
  for (int attempt = 0;; ++attempt) {
    std::string pattern = root + "/" + kStagingPrefix + "XXXXXX";
    if (!mkdtemp(pattern.data())) fail(errnoText("cannot create a staging directory in", root));
    path_ = pattern;
    name_ = pattern.substr(pattern.rfind('/') + 1);
    fd_ = openat(rootFd, name_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ >= 0) {
      // Without locks (a file system that has none) no other run removes it either.
      if (flockRetrying(fd_, LOCK_EX) != 0) logLine(errnoText("cannot lock", path_));
      if (stillInPlace(rootFd, name_, fd_)) return;
      close(fd_);
      fd_ = -1;
    }
    // Another run took the new folder for a stale one before it was locked, and removed it.
    if (attempt == 10) {
      fail("cannot keep a staging directory in " + shown(root) +
           ": other installs running at the same time removed it");
    }
  }
}
StagingFolder::~StagingFolder() {
  removeContents(fd_);
  unlinkat(rootFd_, name_.c_str(), AT_REMOVEDIR);
  close(fd_);
}
}  // namespace pkg
