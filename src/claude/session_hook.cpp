#include "claude/session_hook.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json_exact.h"
#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "sys/fs.h"

namespace vorby::claude {
namespace {

constexpr std::string_view kHookWord = "panemap-hook";

// Settings files are a few kilobytes; a larger one is not what Claude Code wrote.
constexpr int64_t kSettingsLimit = 4 << 20;

// The running executable with symbolic links resolved; empty when unknown.
std::string selfExecutable() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  std::string path(buf, static_cast<size_t>(n));
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    path = real;
    ::free(real);
  }
  return path;
}

}  // namespace

std::string hookCommandFor(std::string_view exePath) {
  return goQuote(exePath) + " " + std::string(kHookWord);
}

std::string hookCmdPath(std::string_view command) {
  if (!command.starts_with('"')) return "";
  auto close = command.find('"', 1);
  if (close == std::string_view::npos) return "";
  return std::string(command.substr(1, close - 1));
}

void InstallSessionHook(const sys::Config& config) {
  if (config.noHook) return;
  std::string exe = selfExecutable();
  if (exe.empty()) return;
  installSessionHookAt(claudePathsFor(config).settings, hookCommandFor(exe), config.lang);
}

Result<bool> putSessionHook(json& doc, const std::string& command,
                            const std::function<bool(const std::string&)>& exists) {
  // A value of another type is the user's, or another tool's: replacing it
  // by the hook would lose it, so the hook waits until someone mends it.
  json hooks = json::object();
  if (auto it = doc.find("hooks"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return fail("\"hooks\" is not an object");
    hooks = *it;
  }
  json list = json::array();
  if (auto it = hooks.find("SessionStart"); it != hooks.end() && !it->is_null()) {
    if (!it->is_array()) return fail("\"hooks\".\"SessionStart\" is not a list");
    list = *it;
  }

  bool repaired = false;
  for (auto& group : list) {
    if (!group.is_object()) continue;
    auto inner = group.find("hooks");
    if (inner == group.end() || !inner->is_array()) continue;
    for (auto& h : *inner) {
      if (!h.is_object()) continue;
      auto c = h.find("command");
      std::string have = c != h.end() && c->is_string() ? c->get<std::string>() : "";
      if (have.find(kHookWord) == std::string::npos) continue;
      if (have == command) return false;
      std::string path = hookCmdPath(have);
      if (!path.empty() && exists(path)) return false;  // another working install
      h["command"] = command;
      repaired = true;
    }
  }
  if (!repaired) {
    json entry = json::object();
    entry["type"] = "command";
    entry["command"] = command;
    json group = json::object();
    group["hooks"] = json::array();
    group["hooks"].push_back(std::move(entry));
    list.push_back(std::move(group));
  }
  hooks["SessionStart"] = std::move(list);
  doc["hooks"] = std::move(hooks);
  return true;
}

void installSessionHookAt(const std::string& settingsPath, const std::string& command, Lang lang) {
  if (settingsPath.empty()) return;
  // A settings file that is a link (a dotfile manager's) stays one: what is
  // read and replaced is the file it leads to, in that file's own folder.
  const std::string path = sys::linkTarget(settingsPath);
  auto text = sys::readRegularFileIfExists(path, kSettingsLimit);
  if (!text) {
    // Unreadable is not empty: rewriting it would drop everything it holds.
    logf(
        kLogPaneMap, "{}",
        say(lang, "{} cannot be read; the SessionStart hook is not installed (file left alone): {}",
            "{} 无法读取,跳过 hook 安装(不动用户配置): {}", settingsPath, text.error().message));
    return;
  }
  json doc = json::object();
  mode_t mode = 0644;
  if (text->has_value()) {
    auto parsed = parseKeepingNumbers(**text);
    if (parsed && parsed->is_null()) parsed = json::object();
    if (!parsed || !parsed->is_object()) {
      logf(kLogPaneMap, "{}",
           say(lang,
               "{} is not valid JSON; the SessionStart hook is not installed (file left alone)",
               "{} 不是合法 JSON,跳过 hook 安装(不动用户配置)", settingsPath));
      return;
    }
    doc = std::move(*parsed);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) mode = st.st_mode & 0777;
  }

  auto exists = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
  };
  auto put = putSessionHook(doc, command, exists);
  if (!put) {
    logf(kLogPaneMap, "{}: {}; SessionStart hook not installed (settings left as they are)",
         settingsPath, put.error().message);
    return;
  }
  if (!*put) return;

  auto write = [&]() -> Result<void> {
    auto out = dumpKeepingNumbers(doc, 2);
    if (!out) return std::unexpected(out.error());
    out->push_back('\n');
    if (auto r = sys::makeDirs(sys::dirOf(path), 0755); !r) return r;
    return sys::writeFileAtomic(path, *out, mode);
  };
  if (auto written = write(); !written) {
    logf(kLogPaneMap, "{}: cannot write the SessionStart hook: {}", settingsPath,
         written.error().message);
    return;
  }
  logf(kLogPaneMap, "{}",
       say(lang,
           "wrote the SessionStart hook into {} (Claude Code runs {} at each session start to "
           "record its tmux pane); set VORBY_NO_HOOK=1 to leave that file alone",
           "SessionStart hook 已写入/修复 {} → {}(pane↔sid 真值表;VORBY_NO_HOOK=1 可禁用)",
           settingsPath, command));
}

}  // namespace vorby::claude
