// A read-only file tree for the web UI: the embedded one, or a directory on
// disk that the UI updater downloaded. Names are slash-separated paths
// relative to the tree's root, in the form Go's fs.ValidPath accepts ("." is
// the root; no empty, "." or ".." elements; no leading or trailing slash).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorby::http {

struct TreeEntry {
  bool isDir = false;
  int64_t size = 0;
  std::optional<int64_t> mtimeUnix;  // seconds; absent for embedded files
};

class UITree {
 public:
  virtual ~UITree() = default;
  virtual std::optional<TreeEntry> stat(std::string_view name) const = 0;
  virtual Result<std::string> read(std::string_view name) const = 0;
  // Entries of a directory: name and whether it is a directory, sorted by name.
  virtual std::vector<std::pair<std::string, bool>> list(std::string_view dir) const = 0;
};

bool validTreePath(std::string_view name);

// The tree compiled into the program.
const UITree& embeddedTree();
// A tree on disk rooted at dir. Only valid tree paths are looked up, so no
// name reaches outside dir through "..".
std::unique_ptr<UITree> diskTree(std::string dir);

}  // namespace vorby::http
