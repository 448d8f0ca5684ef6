// What a package will create, by path inside the package, so that its links can be resolved the
// way the file system will resolve them once everything is in place.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace pkg {

class PackageTree {
 public:
  enum class Kind { Directory, File, Link };

  // Records one entry; refuses names given twice (but a directory may repeat) and entries below a
  // link or a file of the package. Returns the number of new file-system objects.
  size_t add(const std::vector<std::string>& parts, Kind kind, const std::string& target);

  // Every link must resolve, through the package's other links, to a place inside its own
  // top-level folder, and may not pass outside of it on the way. Parts of the path that the
  // package does not create are taken as plain directories, which is the strictest reading.
  void checkLinks() const;

 private:
  struct Node {
    Kind kind;
    std::string target;
  };
  void insert(const std::string& path, Node node);
  std::map<std::string, Node> nodes_;
  std::vector<std::string> links_;
  size_t nameBytes_ = 0;
};

}  // namespace pkg
