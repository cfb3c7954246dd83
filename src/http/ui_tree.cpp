#include "http/ui_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <set>

#include "http/embedded_tree.h"
#include "sys/fs.h"

namespace vorby::http {

bool validTreePath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  while (true) {
    auto slash = name.find('/');
    std::string_view el = name.substr(0, slash);
    if (el.empty() || el == "." || el == "..") return false;
    if (slash == std::string_view::npos) return true;
    name = name.substr(slash + 1);
  }
}

namespace {

class EmbeddedTree : public UITree {
 public:
  EmbeddedTree() {
    for (const auto& f : embeddedUIFiles()) {
      std::string p(f.name());
      files_.emplace(p, f.data());
      // Every prefix of a file path is a directory.
      for (auto slash = p.find('/'); slash != std::string::npos; slash = p.find('/', slash + 1))
        dirs_.insert(p.substr(0, slash));
    }
  }
  std::optional<TreeEntry> stat(std::string_view name) const override {
    if (!validTreePath(name)) return std::nullopt;
    if (name == "." || dirs_.contains(std::string(name))) return TreeEntry{true, 0, std::nullopt};
    auto it = files_.find(std::string(name));
    if (it == files_.end()) return std::nullopt;
    return TreeEntry{false, static_cast<int64_t>(it->second.size()), std::nullopt};
  }
  Result<std::string> read(std::string_view name) const override {
    auto it = files_.find(std::string(name));
    if (it == files_.end()) return fail("open {}: file does not exist", std::string(name));
    return std::string(it->second);
  }
  std::vector<std::pair<std::string, bool>> list(std::string_view dir) const override {
    std::string prefix = dir == "." ? "" : std::string(dir) + "/";
    std::map<std::string, bool> out;
    auto collect = [&](const std::string& p, bool isDir) {
      if (p.compare(0, prefix.size(), prefix) != 0 || p.size() == prefix.size()) return;
      std::string rest = p.substr(prefix.size());
      if (rest.find('/') == std::string::npos) out[rest] = isDir;
    };
    for (const auto& [p, _] : files_) collect(p, false);
    for (const auto& d : dirs_) collect(d, true);
    return {out.begin(), out.end()};
  }

 private:
  std::map<std::string, std::string_view> files_;
  std::set<std::string> dirs_;
};

class DiskTree : public UITree {
 public:
  explicit DiskTree(std::string dir) : dir_(std::move(dir)) {}
  std::optional<TreeEntry> stat(std::string_view name) const override {
    if (!validTreePath(name)) return std::nullopt;
    struct stat st {};
    if (::stat(full(name).c_str(), &st) != 0) return std::nullopt;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return std::nullopt;
    return TreeEntry{S_ISDIR(st.st_mode), static_cast<int64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec)};
  }
  Result<std::string> read(std::string_view name) const override {
    if (!validTreePath(name)) return fail("open {}: invalid argument", std::string(name));
    return sys::readRegularFile(full(name));
  }
  std::vector<std::pair<std::string, bool>> list(std::string_view dir) const override {
    std::vector<std::pair<std::string, bool>> out;
    DIR* d = ::opendir(full(dir).c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      bool isDir = ::stat((full(dir) + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      out.emplace_back(n, isDir);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  std::string full(std::string_view name) const {
    return name == "." ? dir_ : dir_ + "/" + std::string(name);
  }
  std::string dir_;
};

}  // namespace

const UITree& embeddedTree() {
  static const EmbeddedTree tree;
  return tree;
}

std::unique_ptr<UITree> diskTree(std::string dir) {
  return std::make_unique<DiskTree>(std::move(dir));
}

}  // namespace vorby::http
