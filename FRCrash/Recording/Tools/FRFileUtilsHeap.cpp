// File utilities that allocate; see FRFileUtilsHeap.h.
#include "FRCrash/Recording/Tools/FRFileUtilsHeap.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "FRCrash/Recording/Tools/FRFileUtils.h"
#include "FRCrash/Recording/Tools/FRLogger.h"
#include "FRCrash/Recording/Tools/FRSignalSafeFormat.h"

namespace {

// The last component of path, ignoring trailing slashes; *length receives its length.
const char* lastComponent(const char* path, size_t* length) {
  size_t end = strlen(path);
  while (end > 1 && path[end - 1] == '/') end--;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/') start--;
  *length = end - start;
  return path + start;
}

// Counts the entries of a directory; -1 when it cannot be opened.
int dirContentsCount(const char* path) {
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    FRLOG_ERROR("Error reading directory %s: %s", path, frfmt_errorText(errno));
    return -1;
  }
  int count = 0;
  while (readdir(dir) != nullptr) count++;
  closedir(dir);
  return count;
}

// Lists the entry names of a directory into a newly allocated array (*entries, *count). False
// when the directory cannot be read: its contents are then unknown, not absent.
bool dirContents(const char* path, char*** entries, int* count) {
  *entries = nullptr;
  *count = 0;
  int expected = dirContentsCount(path);
  if (expected < 0) return false;
  if (expected == 0) return true;
  DIR* dir = opendir(path);
  if (dir == nullptr) {
    FRLOG_ERROR("Error reading directory %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  char** names = static_cast<char**>(calloc(static_cast<size_t>(expected), sizeof(char*)));
  if (names == nullptr) {
    FRLOG_ERROR("Out of memory");
    closedir(dir);
    return false;
  }
  int index = 0;
  bool complete = true;
  struct dirent* entry;
  while ((entry = readdir(dir)) != nullptr) {
    if (index >= expected) {
      FRLOG_ERROR("Contents of %s have been mutated", path);
      break;
    }
    names[index] = strdup(entry->d_name);
    if (names[index] == nullptr) {
      FRLOG_ERROR("Out of memory");
      complete = false;
      break;
    }
    index++;
  }
  closedir(dir);
  *entries = names;
  *count = index;
  return complete;
}

void freeDirContents(char** entries, int count) {
  if (entries == nullptr) return;
  for (int i = 0; i < count; i++) free(entries[i]);
  free(entries);
}

bool deletePathContents(const char* path, bool deleteTopLevelPathAlso, bool followLinks) {
  struct stat st;
  // Entries inside the tree are examined without following links: a link to a directory
  // elsewhere is removed as a link, and what it points to is left untouched.
  int result = followLinks ? stat(path, &st) : lstat(path, &st);
  if (result != 0) {
    FRLOG_ERROR("Could not stat %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
    return frfu_removeFile(path, false);
  }
  if (!S_ISDIR(st.st_mode)) {
    FRLOG_ERROR("Could not delete %s: Not a regular file.", path);
    return false;
  }

  char** entries = nullptr;
  int count = 0;
  // A directory that cannot be listed is not emptied: report it, and keep it.
  bool success = dirContents(path, &entries, &count);
  size_t pathLength = strlen(path);
  size_t bufferLength = PATH_MAX;
  char* fullPath = static_cast<char*>(malloc(bufferLength));
  if (fullPath == nullptr) {
    FRLOG_ERROR("Out of memory");
    freeDirContents(entries, count);
    return false;
  }
  for (int i = 0; i < count; i++) {
    const char* name = entries[i];
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    size_t nameLength = strlen(name);
    if (pathLength + 1 + nameLength + 1 > bufferLength) {
      // A cut path would name some other file; leave this one alone.
      FRLOG_ERROR("Could not delete %s/%s: %s", path, name, frfmt_errorText(ENAMETOOLONG));
      success = false;
      continue;
    }
    memcpy(fullPath, path, pathLength);
    fullPath[pathLength] = '/';
    memcpy(fullPath + pathLength + 1, name, nameLength + 1);
    if (!deletePathContents(fullPath, true, false)) success = false;
  }
  free(fullPath);
  freeDirContents(entries, count);
  if (success && deleteTopLevelPathAlso && !frfu_removeFile(path, false)) success = false;
  return success;
}

}  // namespace

extern "C" bool frfu_readEntireFile(const char* path, char** data, int* length, int maxLength) {
  if (data == nullptr) return false;
  *data = nullptr;
  if (length != nullptr) *length = 0;
  if (path == nullptr) return false;

  struct stat st;
  if (stat(path, &st) < 0) {
    FRLOG_ERROR("Could not stat %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FRLOG_ERROR("Could not open %s: %s", path, frfmt_errorText(errno));
    return false;
  }
  bool success = false;
  char* mem = nullptr;
  off_t bytesToRead = st.st_size;
  if (maxLength > 0 && maxLength < st.st_size) {
    bytesToRead = maxLength;
    if (lseek(fd, -static_cast<off_t>(maxLength), SEEK_END) < 0) {
      FRLOG_ERROR("Could not seek to %d from end of %s: %s", -maxLength, path,
                  frfmt_errorText(errno));
      goto done;
    }
  }
  if (bytesToRead > INT_MAX - 1) {
    // The length travels as an int; a larger file cannot be returned whole.
    FRLOG_ERROR("Could not open %s: %s", path, frfmt_errorText(EFBIG));
    goto done;
  }
  mem = static_cast<char*>(malloc(static_cast<size_t>(bytesToRead) + 1));
  if (mem == nullptr) {
    FRLOG_ERROR("Out of memory");
    goto done;
  }
  if (!frfu_readBytesFromFD(fd, mem, static_cast<int>(bytesToRead))) goto done;
  mem[bytesToRead] = '\0';
  success = true;

done:
  close(fd);
  if (!success) {
    free(mem);
    return false;
  }
  *data = mem;
  if (length != nullptr) *length = static_cast<int>(bytesToRead);
  return true;
}

extern "C" bool frfu_deleteContentsOfPath(const char* path) {
  if (path == nullptr) return false;
  size_t length = 0;
  const char* last = lastComponent(path, &length);
  if ((length == 1 && last[0] == '.') || (length == 2 && last[0] == '.' && last[1] == '.')) {
    return false;
  }
  return deletePathContents(path, false, true);
}
