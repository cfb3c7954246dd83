#include "transcript/claude_paths.h"

#include "sys/env.h"
#include "sys/fs.h"

namespace vorby::transcript {
namespace {
// Process-wide setting: written once at start-up, before any thread reads it.
std::string& claudeDirOverride() {
  static std::string dir;
  return dir;
}
}  // namespace

void SetClaudeDir(const std::string& dir) {
  if (!dir.empty()) claudeDirOverride() = dir;
}

std::string claudeProjectsDir() {
  if (!claudeDirOverride().empty()) return claudeDirOverride();
  std::string env = sys::envOr("VORBY_CLAUDE_DIR", "");
  if (!env.empty()) return env;
  std::string home = sys::homeDir();
  if (home.empty()) return ".claude/projects";
  return home + "/.claude/projects";
}

}  // namespace vorby::transcript
