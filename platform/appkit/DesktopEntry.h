// Desktop entries: what a bundle identifier names on Linux. The application com.example.Quave is
// described by com.example.Quave.desktop in $XDG_DATA_HOME/applications (~/.local/share by
// default), then in the applications folder of each of $XDG_DATA_DIRS (/usr/local/share and
// /usr/share by default); the first one found wins.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace appkit {

struct DesktopEntry {
  std::string path;               // the .desktop file
  std::string name;               // Name=
  std::vector<std::string> exec;  // Exec= split into arguments, field codes removed
};

// A desktop-file ID is a reverse-DNS name: letters, digits, ".", "_" and "-", not starting with
// "." (so that it can never name a file outside the applications folders).
bool isValidDesktopFileId(std::string_view id);

// The applications folders to search, in order.
std::vector<std::string> applicationDirectories();

// The entry of a bundle identifier; none when the identifier is invalid or has no usable entry
// (missing file, no [Desktop Entry] group, no Exec, Hidden=true).
std::optional<DesktopEntry> findDesktopEntry(std::string_view bundleIdentifier);

// Splits an Exec value into arguments by the desktop-entry quoting rules and drops the field
// codes (%f, %U, ...; "%%" stands for "%"). None for a value that is not well formed.
std::optional<std::vector<std::string>> parseExec(std::string_view value);

// The program an entry runs, as the absolute path of the executable file (searched in $PATH when
// the entry names it without a "/", symbolic links resolved); none when it cannot be found.
std::optional<std::string> resolveProgram(const std::string& program);

}  // namespace appkit
