/*
 * Maps each accepted entry's normalized path to its kind and link target, recording implied parent
 * directories, and refuses duplicates and entries below a link or file. After all entries are
 * added, checkLinks walks each link's target through that map. insert is the only writer and caps
 * total name bytes.
 */
#include "tools/pkg_installer/PackageTree.h"

#include "tools/pkg_installer/Messages.h"
#include "tools/pkg_installer/PackageEntry.h"

namespace pkg {

namespace {
constexpr size_t kMaxNameBytes = 16u << 20;  // all names and link targets together
constexpr size_t kMaxLinkHops = 40;          // as the kernel's own limit
}  // namespace

size_t PackageTree::add(const std::vector<std::string>& parts, Kind kind,
                        const std::string& target) {
  size_t created = 0;
  // Prefixes are checked shallowest first, "a" then "a/b" for a/b/c; a missing one becomes an
  // implied directory, counted because unpacking creates it.
  for (size_t depth = 1; depth < parts.size(); ++depth) {
    std::string prefix = join(parts, depth);
    auto it = nodes_.find(prefix);
    if (it == nodes_.end()) {
      insert(prefix, {Kind::Directory, ""});
      ++created;
    } else if (it->second.kind == Kind::Link) {
      fail("package entry " + shown(join(parts)) + " is written through the link " + shown(prefix));
    } else if (it->second.kind == Kind::File) {
      fail("package entry " + shown(join(parts)) + " is inside the file " + shown(prefix));
    }
  }
  std::string path = join(parts);
  auto it = nodes_.find(path);
  if (it != nodes_.end()) {
    // A repeated directory adds nothing but its new parents; any other repeat fails.
    if (kind == Kind::Directory && it->second.kind == Kind::Directory) return created;
    fail("package entry " + shown(path) + " appears twice");
  }
  insert(path, {kind, target});
  if (kind == Kind::Link) links_.push_back(path);
  return created + 1;
}
void PackageTree::checkLinks() const {
  for (const auto& path : links_) {
    auto here = split(path);
    here.pop_back();  // the link's directory
    // Components still to walk, last one first.
    std::vector<std::string> pending;
    auto pushTarget = [&](const std::string& target) {
      auto parts = split(target);
      pending.insert(pending.end(), parts.rbegin(), parts.rend());
    };
    pushTarget(nodes_.at(path).target);
    size_t hops = 0;
    while (!pending.empty()) {
      std::string part = pending.back();
      pending.pop_back();
      if (part == "..") {
        // A size of one means only the top-level folder remains: for Quave/lib/x to "../../etc",
        // here goes Quave/lib, then Quave, then fails.
        if (here.size() <= 1) {
          fail("package entry " + shown(path) + " is a link that leads outside its folder " +
               shown(split(path)[0]) + " (" + shown(nodes_.at(path).target) + ")");
        }
        here.pop_back();
        continue;
      }
      here.push_back(part);
      auto it = nodes_.find(join(here));
      // Components that are not package links are walked as directories; a link is replaced by its
      // target's components, resolved from the link's own folder.
      if (it == nodes_.end() || it->second.kind != Kind::Link) continue;
      if (++hops > kMaxLinkHops) {
        fail("package entry " + shown(path) + " is a link in a loop or a chain too long");
      }
      here.pop_back();
      pushTarget(it->second.target);
    }
  }
}
void PackageTree::insert(const std::string& path, Node node) {
  nameBytes_ += path.size() + node.target.size();
  if (nameBytes_ > kMaxNameBytes) fail("the package holds too many or too long names");
  nodes_.emplace(path, std::move(node));
}
}  // namespace pkg
