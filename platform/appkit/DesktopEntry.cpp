/*
 * Finds the launcher entry for a bundle identifier in the freedesktop application directories and
 * turns its Exec line into an argument list. findDesktopEntry checks the identifier, walks the
 * directories from applicationDirectories in order, reads the [Desktop Entry] group of the first
 * file that opens, and splits its Exec value with parseExec. resolveProgram stands apart: it turns
 * a program name into the canonical path of an executable, searching PATH when the name has no
 * slash.
 */
#include "platform/appkit/DesktopEntry.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace appkit {

namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = getenv(name);
  // A variable set to the empty string counts as unset, so the fallback applies.
  return (v && *v) ? std::string(v) : fallback;
}

// Undoes the escapes of a desktop-entry string value (\s \n \t \r \\).
std::string unescapeValue(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash at the very end has no next character and is copied as is, and an unknown escape
    // such as \x keeps its backslash; "Quave\sPlayer" becomes "Quave Player".
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      switch (c) {
        case 's':
          out += ' ';
          break;
        case 'n':
          out += '\n';
          break;
        case 't':
          out += '\t';
          break;
        case 'r':
          out += '\r';
          break;
        case '\\':
          out += '\\';
          break;
        default:
          out += '\\';
          out += c;
          break;
      }
    } else {
      out += v[i];
    }
  }
  return out;
}

std::string trim(std::string_view s) {
  // Carriage returns are trimmed too, so files with CRLF line ends parse like the others; an
  // all-blank line gives an empty string.
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

bool isValidDesktopFileId(std::string_view id) {
  // Only letters, digits, dot, underscore and hyphen pass, with no leading dot, so the id holds no
  // slash and cannot be "." or ".." when it becomes a file name.
  if (id.empty() || id.size() > 200 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> applicationDirectories() {
  std::vector<std::string> dirs;
  std::string home = envOr("HOME", "");
  // The user's directory comes first, so its entries hide the system ones; without HOME or
  // XDG_DATA_HOME it is left out.
  std::string dataHome = envOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  if (!dataHome.empty()) dirs.push_back(dataHome + "/applications");
  std::string dataDirs = envOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share");
  std::stringstream ss(dataDirs);
  std::string dir;
  // Empty items, as in "a::b", are skipped.
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty()) dirs.push_back(dir + "/applications");
  }
  return dirs;
}

std::optional<std::vector<std::string>> parseExec(std::string_view value) {
  std::vector<std::string> args;
  std::string current;
  bool inArg = false;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    // A quoted stretch joins the current argument: a"b c" gives the single argument "ab c", and ""
    // alone gives an empty argument.
    if (c == '"') {
      inArg = true;
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
          char n = value[i + 1];
          // Only these four escapes are undone inside quotes; any other backslash stays.
          if (n == '"' || n == '`' || n == '$' || n == '\\') {
            current += n;
            ++i;
            continue;
          }
        }
        current += value[i];
      }
      if (i >= value.size()) return std::nullopt;  // unterminated quote
    } else if (c == ' ' || c == '\t') {
      if (inArg) args.push_back(std::move(current));
      current.clear();
      inArg = false;
    } else if (c == '%' && i + 1 < value.size()) {
      char code = value[++i];
      if (code == '%') {
        current += '%';
        inArg = true;
      }
      // Every other field code stands for files, URLs or icons the launcher has none of.
    } else {
      current += c;
      inArg = true;
    }
  }
  if (inArg) args.push_back(std::move(current));
  // An Exec made only of dropped field codes, such as "%f", gives no program.
  if (args.empty()) return std::nullopt;
  return args;
}

std::optional<std::string> resolveProgram(const std::string& program) {
  auto real = [](const std::string& path) -> std::optional<std::string> {
    char buffer[PATH_MAX];
    // The file must be executable for this process; realpath then resolves symlinks and relative
    // parts into a canonical path.
    if (access(path.c_str(), X_OK) != 0 || !realpath(path.c_str(), buffer)) return std::nullopt;
    return std::string(buffer);
  };
  if (program.empty()) return std::nullopt;
  // A name with a slash is taken as a path, relative to the working directory when it is not
  // absolute, and PATH is not searched.
  if (program.find('/') != std::string::npos) return real(program);
  std::stringstream ss(envOr("PATH", "/usr/local/bin:/usr/bin:/bin"));
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH item is skipped rather than read as the current directory.
    if (dir.empty()) continue;
    if (auto found = real(dir + "/" + program)) return found;
  }
  return std::nullopt;
}

std::optional<DesktopEntry> findDesktopEntry(std::string_view bundleIdentifier) {
  if (!isValidDesktopFileId(bundleIdentifier)) return std::nullopt;
  for (const auto& dir : applicationDirectories()) {
    std::string path = dir + "/" + std::string(bundleIdentifier) + ".desktop";
    std::ifstream in(path);
    if (!in) continue;
    // The first entry found decides, even if it turns out unusable: it hides the ones after it.
    DesktopEntry entry;
    entry.path = path;
    bool inMainGroup = false, sawGroup = false, hidden = false;
    std::string execValue;
    std::string line;
    while (std::getline(in, line)) {
      std::string t = trim(line);
      if (t.empty() || t[0] == '#') continue;
      if (t[0] == '[') {
        // Keys are read only inside [Desktop Entry]; a later group header ends it, and a repeated
        // key overwrites the earlier value.
        inMainGroup = (t == "[Desktop Entry]");
        sawGroup = sawGroup || inMainGroup;
        continue;
      }
      if (!inMainGroup) continue;
      size_t eq = t.find('=');
      if (eq == std::string::npos) continue;
      std::string key = trim(std::string_view(t).substr(0, eq));
      std::string value = unescapeValue(trim(std::string_view(t).substr(eq + 1)));
      // Keys must match exactly, so localized keys such as Name[de] are ignored; Hidden counts
      // only when it is exactly "true".
      if (key == "Exec")
        execValue = value;
      else if (key == "Name")
        entry.name = value;
      else if (key == "Hidden")
        hidden = (value == "true");
    }
    // A file without the main group, marked hidden, or without Exec ends the search with nothing.
    if (!sawGroup || hidden || execValue.empty()) return std::nullopt;
    auto exec = parseExec(execValue);
    if (!exec) return std::nullopt;
    entry.exec = std::move(*exec);
    return entry;
  }
  return std::nullopt;
}

}  // namespace appkit
