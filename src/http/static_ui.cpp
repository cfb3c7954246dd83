#include "http/static_ui.h"

#include <shared_mutex>

#include "http/answer.h"
#include "http/file_server.h"
#include "http/url.h"

namespace vorby::http {
namespace {

std::shared_mutex& servedMutex() {
  static std::shared_mutex m;
  return m;
}
std::string& servedDir() {
  static std::string d;
  return d;
}

}  // namespace

std::string servedUIDir() {
  std::shared_lock lock(servedMutex());
  return servedDir();
}

void setServedUIDir(std::string dir) {
  std::unique_lock lock(servedMutex());
  servedDir() = std::move(dir);
}

void serveIndex(Exchange& ex, const UITree& tree) {
  auto data =
      tree.stat("index.html") ? tree.read("index.html") : Result<std::string>(fail("missing"));
  if (!data) {
    ctrlErr(ex, http::status::not_found, "spa index.html missing");
    return;
  }
  ctrlText(ex, http::status::ok, "text/html; charset=utf-8", std::move(*data));
}

Handler staticHandler() {
  return [](Exchange& ex) {
    ex.setDefaultHeader(std::string(kCSPHeader), std::string(kUIPolicy));
    std::string dir = servedUIDir();
    std::unique_ptr<UITree> disk;
    const UITree* tree = &embeddedTree();
    if (!dir.empty()) {
      disk = diskTree(dir);
      tree = disk.get();
    }
    // Names in the tree are decoded paths; one that does not decode names no file.
    auto decoded = percentDecode(ex.path(), Plus::literal);
    std::string_view name = decoded ? std::string_view(*decoded) : std::string_view("\x01");
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) {
      serveTreeEntry(ex, *tree, ".");
      return;
    }
    if (!tree->stat(name)) {
      serveIndex(ex, *tree);
      return;
    }
    serveTreeEntry(ex, *tree, name);
  };
}

}  // namespace vorby::http
