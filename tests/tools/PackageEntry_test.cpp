// The package installer's entry classification, case by case: what each archive entry is, and the
// one line of reason a package is refused with because of it. The installer's own tests
// (pkg_installer_test.cpp) run the whole program on the cases that need a real archive and a real
// data directory.
#include "tools/pkg_installer/PackageEntry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using pkg::classifyEntry;
using pkg::EntryHeader;
using pkg::EntryRole;
using pkg::EntryType;

// Short names keep each case of the tables below on one line.
constexpr EntryType Dir = EntryType::Directory;
constexpr EntryType File = EntryType::File;
constexpr EntryType Link = EntryType::Link;

// Fields follow EntryHeader's aggregate order: name, type, link target and size. The defaults give
// no target and size 0.
EntryHeader header(std::string name, EntryType type, std::string linkTarget = "",
                   int64_t size = 0) {
  return {std::move(name), type, std::move(linkTarget), size};
}

// Each case gives the application name already learnt from earlier entries, empty when none is
// known yet. An allowed entry has an empty refusal and a path without the leading ./ or the
// trailing /, as "./Quave/" gives "Quave" and "./" gives the package root's empty path.
TEST(PackageEntry, AllowedEntriesAndWhatTheyAre) {
  struct Case {
    const char* name;
    EntryHeader entry;
    const char* application;  // named by an earlier entry
    EntryRole role;
    const char* path;
  } cases[] = {
      {"the package's own folder", header("./", Dir), "", EntryRole::PackageRoot, ""},
      {"the application folder", header("./Quave/", Dir), "", EntryRole::ApplicationItem, "Quave"},
      {"a file in it", header("./Quave/bin/quave", File), "Quave", EntryRole::ApplicationItem,
       "Quave/bin/quave"},
      {"the first entry below the folder names it", header("Quave/share/VERSION", File), "",
       EntryRole::ApplicationItem, "Quave/share/VERSION"},
      {"a relative link that stays inside", header("Quave/self", Link, "bin/../share/./VERSION"),
       "Quave", EntryRole::ApplicationItem, "Quave/self"},
      {"the desktop entries' folder", header("./applications/", Dir), "Quave",
       EntryRole::ApplicationsFolder, "applications"},
      {"a desktop entry", header("applications/com.example.Quave.desktop", File, "", 256 * 1024),
       "Quave", EntryRole::DesktopEntry, "applications/com.example.Quave.desktop"},
  };
  // The 256 KiB desktop entry allowed here and the 300 KiB one refused in the next test put the
  // size limit between 262144 and 307200 bytes.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each entry is judged with only the application name learnt so far. When none is known yet, a
    // top-level folder names it, as Quave does for its first entry below it.
    pkg::EntryVerdict verdict = classifyEntry(c.entry, c.application);
    EXPECT_EQ(verdict.refusal, "");
    EXPECT_EQ(verdict.role, c.role);
    EXPECT_EQ(verdict.path, c.path);
  }
}

// A refusal must name the entry's path or name with control characters written as \xNN (a newline
// as \x0a, a tab as \x09), so even those refusals stay on one line.
TEST(PackageEntry, RefusedEntriesAndTheReasonGiven) {
  // Where Quave is already known, a second top-level folder such as Trash is refused with both
  // names. With no application yet, hidden or shared names such as .pkg-receipts and mime are
  // refused as the application itself. Names and link targets of 1100 characters are refused as
  // overlong.
  struct Case {
    const char* name;
    EntryHeader entry;
    const char* application;
    std::string reason;  // found in the refusal
  } cases[] = {
      {"empty name", header("", File), "Quave", "an entry with an empty name"},
      {"overlong name", header("Quave/" + std::string(1100, 'x'), File), "Quave",
       "an overlong name"},
      {"absolute path", header("/tmp/quave-evil", File), "Quave",
       "package entry /tmp/quave-evil has an absolute path"},
      {"dot-dot", header("Quave/../../quave-evil", File), "Quave", "has \"..\" in its path"},
      {"dot-dot at the top", header("../quave-evil", File), "", "has \"..\" in its path"},
      {"hard link", header("Quave/hard", EntryType::HardLink, "Quave/share/VERSION"), "Quave",
       "package entry Quave/hard is a hard link"},
      {"device or fifo", header("Quave/fifo", EntryType::Other), "Quave",
       "is not a file, folder or link"},
      {"plain file at the top", header("README", File), "Quave",
       "README must be inside the application folder"},
      {"link at the top", header("Quave", Link, "Other"), "",
       "must be inside the application folder"},
      {"subdirectory of applications", header("applications/sub/x.desktop", File), "Quave",
       "is not a desktop entry file (applications/ holds only *.desktop files)"},
      {"link in applications", header("applications/x.desktop", Link, "../Quave/x.desktop"),
       "Quave", "is not a desktop entry file"},
      {"not a desktop entry", header("applications/mimeapps.list", File), "Quave",
       "applications/mimeapps.list is not a desktop entry"},
      {"hidden desktop entry", header("applications/.hidden.desktop", File), "Quave",
       "is not a desktop entry"},
      {"nothing before .desktop", header("applications/.desktop", File), "Quave",
       "is not a desktop entry"},
      {"control character in a name", header("applications/a\nb.desktop", File), "Quave",
       "applications/a\\x0ab.desktop"},
      {"huge desktop entry", header("applications/big.desktop", File, "", 300 * 1024), "Quave",
       "applications/big.desktop is too large for a desktop entry"},
      // What sits beside the application in the data directory is not the package's.
      {"a second folder (Trash)", header("Trash/files/mine", File), "Quave",
       "more than one application folder (Quave, Trash)"},
      {"hidden folder", header(".pkg-receipts/Quave.receipt", File), "",
       "unusable name: .pkg-receipts"},
      {"a shared folder as the application", header("mime/packages/x.xml", File), "",
       "unusable name: mime"},
      {"control character in the application's name", header("Qu\tave/", Dir), "",
       "unusable name: Qu\\x09ave"},
      {"link to nothing", header("Quave/none", Link, ""), "Quave",
       "Quave/none is a link to nothing"},
      {"overlong link", header("Quave/long", Link, std::string(1100, 'x')), "Quave",
       "too long a link"},
      {"absolute link", header("Quave/etc", Link, "/etc"), "Quave",
       "Quave/etc is a link to an absolute path (/etc)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pkg::EntryVerdict verdict = classifyEntry(c.entry, c.application);
    EXPECT_FALSE(verdict.allowed());
    // find, not equality: only the given part of the refusal is fixed, and the wording around it
    // may change.
    EXPECT_NE(verdict.refusal.find(c.reason), std::string::npos) << verdict.refusal;
    // A refusal is one line even when the entry's name holds a newline.
    EXPECT_EQ(verdict.refusal.find('\n'), std::string::npos) << verdict.refusal;
  }
}

}  // namespace
