/*
 * Keeps the main bundle's declared information in one mutex-guarded state shared by every Bundle,
 * and builds the information dictionary from it. Declarations may arrive from static initialisers
 * before main. Reads copy the state under the lock, and the executable path is read once and
 * cached.
 */
#include "platform/foundation/Bundle.h"

#include <unistd.h>

#include <mutex>

namespace fnd {
namespace {

struct MainBundleState {
  std::mutex mutex;
  bool declared = false;
  BundleInfo info;
};

// Function-local so that declarations made by static initialisers of other files find it built.
MainBundleState& state() {
  static MainBundleState s;
  return s;
}

std::string readExecutablePath() {
  char buffer[4096];
  // readlink does not terminate the buffer, so its returned length bounds the string; a failed
  // read gives an empty path.
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  return std::string(buffer, size_t(n));
}

std::string baseName(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Bundle& Bundle::mainBundle() {
  static Bundle bundle;
  return bundle;
}

void Bundle::declareMainBundle(const BundleInfo& info) {
  std::lock_guard<std::mutex> lock(state().mutex);
  state().info = info;
  state().declared = true;
}

Value Bundle::infoDictionary() const {
  BundleInfo info;
  bool declared;
  {
    std::lock_guard<std::mutex> lock(state().mutex);
    info = state().info;
    declared = state().declared;
  }
  // Without a declaration, /usr/bin/foo gives name and executable "foo"; identifier and versions
  // stay empty and put skips them.
  if (!declared) {
    info.name = info.executable = baseName(executablePath());
  }
  Value dict = Value::dictionary();
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) dict.set(key, Value(value));
  };
  put(kCFBundleNameKey, info.name);
  put(kCFBundleIdentifierKey, info.identifier);
  put(kCFBundleExecutableKey, info.executable);
  put(kCFBundleVersionKey, info.version);
  put(kCFBundleShortVersionStringKey, info.shortVersion);
  return dict.copy();
}

Value Bundle::objectForInfoDictionaryKey(std::string_view key) const {
  return infoDictionary().get(key);
}

std::string Bundle::bundleIdentifier() const {
  std::lock_guard<std::mutex> lock(state().mutex);
  return state().info.identifier;
}

std::string Bundle::executablePath() const {
  static const std::string path = readExecutablePath();
  return path;
}

std::string Bundle::bundlePath() const {
  std::string exe = executablePath();
  size_t slash = exe.find_last_of('/');
  if (slash == std::string::npos) return "";
  // /app gives "/" rather than an empty string; a path without a slash, such as the empty one
  // after a failed read, gives an empty string.
  return slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace fnd
