// The main bundle: each program declares who it is (name, identifier, executable, versions), and
// the executable's path comes from /proc/self/exe.
//
//   FND_DECLARE_MAIN_BUNDLE("Quave Installer", "com.example.QuaveInstaller", "QuaveInstaller",
//                           "1", "1.0");
//
// at namespace scope in one source file of the program, or Bundle::declareMainBundle(...) early
// in main. A program that declares nothing gets the executable's file name as its name and
// executable, and no identifier or versions.
#pragma once

#include <string>
#include <string_view>

#include "platform/foundation/Value.h"

namespace fnd {

inline constexpr const char* kCFBundleNameKey = "CFBundleName";
inline constexpr const char* kCFBundleIdentifierKey = "CFBundleIdentifier";
inline constexpr const char* kCFBundleExecutableKey = "CFBundleExecutable";
inline constexpr const char* kCFBundleVersionKey = "CFBundleVersion";
inline constexpr const char* kCFBundleShortVersionStringKey = "CFBundleShortVersionString";

struct BundleInfo {
  std::string name;
  std::string identifier;
  std::string executable;
  std::string version;
  std::string shortVersion;
};

class Bundle {
 public:
  static Bundle& mainBundle();
  // Replaces the main bundle's information; empty fields are left out of the dictionary.
  static void declareMainBundle(const BundleInfo& info);

  // An immutable dictionary with the keys above (only those that are known).
  Value infoDictionary() const;
  // The value for a key of the information dictionary; none when absent.
  Value objectForInfoDictionaryKey(std::string_view key) const;
  // Empty when the program declared none.
  std::string bundleIdentifier() const;
  // The absolute path of the running executable (/proc/self/exe).
  std::string executablePath() const;
  // The directory holding the executable.
  std::string bundlePath() const;
};

namespace detail {
struct MainBundleDeclaration {
  explicit MainBundleDeclaration(const BundleInfo& info) { Bundle::declareMainBundle(info); }
};
}  // namespace detail

}  // namespace fnd

#define FND_DECLARE_MAIN_BUNDLE(name, identifier, executable, version, shortVersion) \
  static ::fnd::detail::MainBundleDeclaration fndMainBundleDeclaration_(             \
      ::fnd::BundleInfo{name, identifier, executable, version, shortVersion})
