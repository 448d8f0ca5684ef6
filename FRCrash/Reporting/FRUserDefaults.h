// The program's user defaults: a few values kept for the user across runs, in
// $XDG_CONFIG_HOME/<program>/UserDefaults.json (~/.config when XDG_CONFIG_HOME is not set), where
// <program> is the main bundle's identifier, else its name, made a safe folder name.
//
// Each call reads the file; a store rewrites it whole through a temporary file and a rename, so
// a reader never sees half of it. Not for crash time.
#pragma once

#include <string>

#include "platform/foundation/Value.h"

class FRUserDefaults {
 public:
  // The file the defaults live in; empty when there is no home folder.
  static std::string path();
  // The value for key; none when it is not stored or the file cannot be read.
  static fnd::Value objectForKey(const std::string& key);
  // Stores the value (none removes it) and writes the file; false when it cannot be written.
  static bool setObjectForKey(const fnd::Value& value, const std::string& key);
};
