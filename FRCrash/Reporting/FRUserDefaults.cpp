/*
 * Keeps user defaults as one JSON dictionary in a per-program file. path builds the location from
 * the config directory and the main bundle, and readAll loads the dictionary. objectForKey reads a
 * single key. setObjectForKey reads the file, changes it, encodes it and replaces the whole file.
 * Both take g_lock, so two stores in this process cannot drop each other's keys.
 */
#include "FRCrash/Reporting/FRUserDefaults.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "FRCrash/Recording/FRCrash.h"
#include "FRCrash/Recording/Tools/FRJSONCodecObjC.h"
#include "FRCrash/Recording/Tools/FRLoggerObjC.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/FileManager.h"

namespace {

// Serialises this process's read-modify-write cycles.
std::mutex g_lock;

std::string configDirectory() {
  const char* config = getenv("XDG_CONFIG_HOME");
  // Only an absolute XDG_CONFIG_HOME is used; an unset, empty or relative one falls back to
  // home/.config, and no home gives "", which callers take as no file.
  if (config != nullptr && config[0] == '/') return config;
  std::string home = fnd::userHomeDirectory();
  return home.empty() ? "" : home + "/.config";
}

fnd::Value readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A missing file, bad JSON, or a top level that is not a dictionary all give an empty
  // dictionary, so the next store writes a fresh file instead of failing.
  if (!in) return fnd::Value::dictionary();
  std::stringstream text;
  text << in.rdbuf();
  std::string bytes = text.str();
  fnd::Value stored = FRJSONCodec::decode(bytes.data(), bytes.size(), FRJSONDecodeOptionNone);
  return stored.isDictionary() ? stored : fnd::Value::dictionary();
}

}  // namespace

std::string FRUserDefaults::path() {
  std::string config = configDirectory();
  if (config.empty()) return "";
  fnd::Bundle& bundle = fnd::Bundle::mainBundle();
  std::string name = bundle.bundleIdentifier();
  // The bundle identifier is preferred; the bundle name is used only when it is empty.
  if (name.empty()) {
    name = bundle.objectForInfoDictionaryKey(fnd::kCFBundleNameKey).string();
  }
  return config + "/" + FRCrash::folderNameForBundleName(name) + "/UserDefaults.json";
}

fnd::Value FRUserDefaults::objectForKey(const std::string& key) {
  std::string file = path();
  if (file.empty()) return fnd::Value();
  std::lock_guard<std::mutex> guard(g_lock);
  return readAll(file)[key];
}

bool FRUserDefaults::setObjectForKey(const fnd::Value& value, const std::string& key) {
  std::string file = path();
  if (file.empty()) return false;
  std::lock_guard<std::mutex> guard(g_lock);
  fnd::Value all = readAll(file);
  all.set(key, value);
  fnd::Value json = FRJSONCodec::encode(all, FRJSONEncodeOptionPrettyPrint);
  // The folder is everything before the last slash, which path always puts before the file name.
  std::string folder = file.substr(0, file.rfind('/'));
  if (json.isNone() || !fnd::FileManager::defaultManager().createDirectoryAtPath(folder, true)) {
    FRLOGOBJ_ERROR("Could not store the user default %@ in %@", key, file);
    return false;
  }
  // The file is written beside the real one and renamed over it, which replaces it in one step. On
  // any failure the temporary file is removed and the old file is left as it was.
  std::string temporary = file + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(json.bytes().data()), long(json.bytes().size()));
    // A stream that could not be opened fails here too, because its failbit is already set.
    if (!out.flush()) {
      FRLOGOBJ_ERROR("Could not write %@", temporary);
      unlink(temporary.c_str());
      return false;
    }
  }
  if (rename(temporary.c_str(), file.c_str()) != 0) {
    FRLOGOBJ_ERROR("Could not write %@", file);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}
