// Files and directories, and the directories the system names for a user: the temporary
// directory and the caches directory.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Error.h"

namespace fnd {

// Domain of file errors; the code is the errno of the failing call.
inline constexpr const char* kPOSIXErrorDomain = "NSPOSIXErrorDomain";

// The temporary directory: $TMPDIR when it is set to an absolute path, else "/tmp"; always ends
// in "/".
std::string NSTemporaryDirectory();
// The user's caches directory: $XDG_CACHE_HOME when it is an absolute path, else ~/.cache ($HOME,
// or the password database when HOME is unset). Empty when no home directory can be found.
std::string userCachesDirectory();
// The user's data directory: $XDG_DATA_HOME when absolute, else ~/.local/share. Empty when no
// home directory can be found.
std::string userDataDirectory();
// The user's home directory ($HOME, else the password database); empty when unknown.
std::string userHomeDirectory();

enum class SearchPathDirectory { CachesDirectory, ApplicationSupportDirectory };
enum class SearchPathDomainMask { UserDomainMask };
// The list form callers of the original API use: one entry (the directory above, without a
// trailing "/"), or an empty list when it is unknown. expandTilde has no effect: entries are
// always absolute.
std::vector<std::string> NSSearchPathForDirectoriesInDomains(SearchPathDirectory directory,
                                                             SearchPathDomainMask domain,
                                                             bool expandTilde);

class FileManager {
 public:
  static FileManager& defaultManager();

  bool fileExistsAtPath(std::string_view path) const;
  bool fileExistsAtPath(std::string_view path, bool* isDirectory) const;

  // Moves a file or directory. Fails (EEXIST) when something is already at the destination, so
  // that nothing is replaced by accident. Across file systems the item is copied, then the
  // source removed.
  bool moveItemAtPath(std::string_view source, std::string_view destination,
                      OptionalError* error = nullptr);
  // Copies a regular file, or a directory tree (symbolic links copied as links). Fails when the
  // destination exists.
  bool copyItemAtPath(std::string_view source, std::string_view destination,
                      OptionalError* error = nullptr);
  // Removes a file, a link (not what it points to) or a whole directory tree.
  bool removeItemAtPath(std::string_view path, OptionalError* error = nullptr);
  // Creates a directory (mode 0755 before the umask); with intermediates, the missing parents too
  // and an existing directory is success.
  bool createDirectoryAtPath(std::string_view path, bool withIntermediateDirectories,
                             OptionalError* error = nullptr);
  // Names in a directory, without "." and "..", sorted.
  std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(std::string_view path,
                                                                    OptionalError* error = nullptr);
};

// An error in the POSIX domain for an errno, described by strerror and the path.
Error posixError(int errnoValue, std::string_view path);

}  // namespace fnd
