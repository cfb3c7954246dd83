// Where Claude Code keeps its files, as this program sees them.
#pragma once

#include <string>

namespace vorby::transcript {

// Sets the projects-directory override (the --claude-dir flag) when dir is
// non-empty. Called once at start-up, before any reader runs.
void SetClaudeDir(const std::string& dir);

// The projects directory: the override, else $VORBY_CLAUDE_DIR, else
// ~/.claude/projects (".claude/projects" when the home directory is unknown).
// Read on every call, so a changed environment takes effect at once.
std::string claudeProjectsDir();

}  // namespace vorby::transcript
