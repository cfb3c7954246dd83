#include "claude/claude_paths.h"

#include "sys/env.h"
#include "sys/fs.h"

namespace vorby::transcript {
namespace {
// Process-wide setting: written once at start-up, before any thread reads it.
std::string& claudeDirOverride() {
  static std::string dir;
  return dir;
}

// The home directory, or "" (relative paths) when it is unknown.
std::string homeOrEmpty() { return sys::homeDir(); }

std::string inHome(const std::string& rel) {
  std::string home = homeOrEmpty();
  return home.empty() ? rel : home + "/" + rel;
}
}  // namespace

void SetClaudeDir(const std::string& dir) {
  if (!dir.empty()) claudeDirOverride() = dir;
}

void resetClaudeDirOverrideForTest() { claudeDirOverride().clear(); }

std::string claudeProjectsDir() {
  if (!claudeDirOverride().empty()) return claudeDirOverride();
  std::string env = sys::envOr("VORBY_CLAUDE_DIR", "");
  if (!env.empty()) return env;
  return inHome(".claude/projects");
}

std::string claudeRoot() {
  std::string projects = sys::cleanPath(claudeProjectsDir());
  auto slash = projects.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return projects.substr(0, slash);
}

std::string imageCacheDir() { return sys::joinPath(claudeRoot(), "image-cache"); }

std::string claudeSessionsDir() { return sys::joinPath(claudeRoot(), "sessions"); }

std::string claudeSettingsPath() {
  std::string env = sys::envOr("VORBY_CLAUDE_SETTINGS", "");
  if (!env.empty()) return env;
  return inHome(".claude/settings.json");
}

std::string claudeUserFile() { return inHome(".claude.json"); }

}  // namespace vorby::transcript
