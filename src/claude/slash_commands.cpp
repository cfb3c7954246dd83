#include "claude/slash_commands.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "base/json_depth.h"
#include "sys/fs.h"

namespace vorby::claude {
namespace {

namespace fs = std::filesystem;

// Only the start of a command file is read: its front matter and first line.
constexpr int64_t kFileHead = 64 << 10;
// A command folder is a handful of files; these bound one that is not.
constexpr size_t kMaxFilesPerFolder = 500;
constexpr int kMaxDepth = 4;
constexpr size_t kMaxDescription = 200;
constexpr int64_t kMaxPluginIndex = 4 << 20;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::string unquote(std::string_view v) {
  v = trim(v);
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// The front matter of a Markdown file: the lines between a first line "---" and the next
// "---"; `body` is set to the text after it.
std::string_view frontMatter(std::string_view text, std::string_view* body) {
  *body = text;
  if (!text.starts_with("---")) return {};
  size_t first = text.find('\n');
  if (first == std::string_view::npos || trim(text.substr(3, first - 3)) != "") return {};
  size_t at = first + 1;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? end : end - at);
    if (trim(line) == "---") {
      *body = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      return text.substr(first + 1, at - first - 1);
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return {};
}

std::string frontMatterValue(std::string_view text, std::string_view key) {
  std::string_view body;
  std::string_view fm = frontMatter(text, &body);
  while (!fm.empty()) {
    size_t end = fm.find('\n');
    std::string_view line = fm.substr(0, end);
    fm = end == std::string_view::npos ? std::string_view{} : fm.substr(end + 1);
    if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
      return unquote(line.substr(key.size() + 1));
  }
  return "";
}

// One line, without control characters, cut at a character boundary.
std::string oneLine(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  if (out.size() > kMaxDescription) {
    size_t cut = kMaxDescription;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    out.append("…");
  }
  return std::string(trim(out));
}

std::string readHead(const std::string& path) {
  auto f = sys::openRegularFile(path);
  if (!f) return "";
  std::string buf(kFileHead, '\0');
  ssize_t n = ::read(f->fd(), buf.data(), buf.size());
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

using Found = std::map<std::string, SlashCommand>;

// Markdown files of a commands folder: "a/b.md" is the command "a:b".
void addCommandFolder(const std::string& dir, std::string_view source, std::string_view prefix,
                      Found& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < kMaxFilesPerFolder; it.increment(ec), ++seen) {
    if (it.depth() >= kMaxDepth) it.disable_recursion_pending();
    const fs::path& p = it->path();
    if (p.extension() != ".md" || !it->is_regular_file(ec)) continue;
    std::string rel = p.lexically_relative(dir).replace_extension().generic_string();
    std::replace(rel.begin(), rel.end(), '/', ':');
    std::string name = std::string(prefix) + rel;
    out[name] = {name, commandDescription(readHead(p.string())), std::string(source)};
  }
}

// Skills: one folder each, with a SKILL.md; named by the folder (or the file's own name).
void addSkillFolder(const std::string& dir, std::string_view source, std::string_view prefix,
                    Found& out) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
  size_t seen = 0;
  for (; !ec && it != end && seen < kMaxFilesPerFolder; it.increment(ec), ++seen) {
    if (!it->is_directory(ec)) continue;
    std::string text = readHead((it->path() / "SKILL.md").string());
    if (text.empty()) continue;
    std::string name = frontMatterName(text);
    if (name.empty()) name = it->path().filename().string();
    name = std::string(prefix) + name;
    out[name] = {name, commandDescription(text), std::string(source)};
  }
}

// The plugins the user enabled in settings.json, with the folder each is installed in.
std::vector<std::pair<std::string, std::string>> enabledPlugins(const std::string& root) {
  std::vector<std::pair<std::string, std::string>> out;
  auto settings = sys::readRegularFile(sys::joinPath(root, "settings.json"), kMaxPluginIndex);
  auto index =
      sys::readRegularFile(sys::joinPath(root, "plugins/installed_plugins.json"), kMaxPluginIndex);
  if (!settings || !index) return out;
  auto sp = parseJsonLimited(*settings, "settings.json");
  auto ip = parseJsonLimited(*index, "installed_plugins.json");
  if (!sp || !ip || !sp->is_object() || !ip->is_object()) return out;
  const auto& s = *sp;
  const auto& i = *ip;
  auto enabled = s.find("enabledPlugins");
  auto plugins = i.find("plugins");
  if (enabled == s.end() || !enabled->is_object() || plugins == i.end() || !plugins->is_object())
    return out;
  for (const auto& [id, on] : enabled->items()) {
    if (!on.is_boolean() || !on.get<bool>()) continue;
    auto p = plugins->find(id);
    if (p == plugins->end() || !p->is_array() || p->empty() || !(*p)[0].is_object()) continue;
    auto path = (*p)[0].find("installPath");
    if (path == (*p)[0].end() || !path->is_string()) continue;
    // "name@marketplace": the command's prefix is the plugin's name.
    out.emplace_back(id.substr(0, id.find('@')), path->get<std::string>());
  }
  return out;
}

}  // namespace

const std::vector<SlashCommand>& builtinCommands() {
  // As Claude Code 2.1.347 lists them when "/" is typed; the descriptions of the commands
  // whose line shows a current setting (the model, the sandbox) say what they do instead.
  static const std::vector<SlashCommand> table = [] {
    const std::pair<const char*, const char*> rows[] = {
#include "claude/builtin_commands.inc"
    };
    std::vector<SlashCommand> v;
    for (const auto& [n, d] : rows) v.push_back({n, d, "builtin"});
    return v;
  }();
  return table;
}

std::string commandDescription(std::string_view text) {
  std::string d = frontMatterValue(text, "description");
  if (!d.empty()) return oneLine(d);
  std::string_view body;
  frontMatter(text, &body);
  while (!body.empty()) {
    size_t end = body.find('\n');
    std::string_view line = trim(body.substr(0, end));
    if (!line.empty()) {
      while (line.starts_with('#')) line.remove_prefix(1);
      return oneLine(trim(line));
    }
    if (end == std::string_view::npos) break;
    body.remove_prefix(end + 1);
  }
  return "";
}

std::string frontMatterName(std::string_view text) {
  return oneLine(frontMatterValue(text, "name"));
}

std::vector<SlashCommand> sessionCommands(const CommandFolders& where) {
  Found found;
  for (const auto& c : builtinCommands()) found[c.name] = c;
  if (!where.claudeRoot.empty()) {
    for (const auto& [name, dir] : enabledPlugins(where.claudeRoot)) {
      addCommandFolder(sys::joinPath(dir, "commands"), "plugin", name + ":", found);
      addSkillFolder(sys::joinPath(dir, "skills"), "plugin", name + ":", found);
    }
    addCommandFolder(sys::joinPath(where.claudeRoot, "commands"), "user", "", found);
    addSkillFolder(sys::joinPath(where.claudeRoot, "skills"), "user", "", found);
  }
  if (!where.project.empty()) {
    addCommandFolder(sys::joinPath(where.project, ".claude/commands"), "project", "", found);
    addSkillFolder(sys::joinPath(where.project, ".claude/skills"), "project", "", found);
  }
  std::vector<SlashCommand> out;
  out.reserve(found.size());
  for (auto& [_, c] : found) out.push_back(std::move(c));
  return out;
}

}  // namespace vorby::claude
