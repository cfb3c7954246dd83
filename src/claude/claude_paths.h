// The claude folder owns Claude Code's own files as this program sees them:
// where they are (this header), the SessionStart hook in the user's settings
// file (session_hook.h) and the folder-trust flag in the per-user state file
// (trust.h). It calls only base/ and sys/; transcript/, tmux/ and everything
// above them come here for a Claude Code path.
//
// Where Claude Code keeps its files, as this program sees them. Every location
// is derived from the projects directory or the home directory at each call,
// so a changed environment takes effect at once.
#pragma once

#include <string>

namespace vorby::transcript {

// Sets the projects-directory override (the --claude-dir flag) when dir is
// non-empty. Called once at start-up, before any reader runs.
void SetClaudeDir(const std::string& dir);

// Clears the override again. Only for tests that share one process.
void resetClaudeDirOverrideForTest();

// The projects directory: the override, else $VORBY_CLAUDE_DIR, else
// ~/.claude/projects (".claude/projects" when the home directory is unknown).
std::string claudeProjectsDir();

// The Claude root: the parent of the projects directory.
std::string claudeRoot();

// The folder of pasted images: "image-cache" in the Claude root, one folder per session id.
std::string imageCacheDir();

// The process registry: "sessions" in the Claude root, one <pid>.json per running claude.
std::string claudeSessionsDir();

// Claude Code's user settings file, where the SessionStart hook goes:
// $VORBY_CLAUDE_SETTINGS, else ~/.claude/settings.json, and the relative
// ".claude/settings.json" when the home directory is unknown (like every path
// here). The hook installer does not use this one: it has its own
// tmux::claudeSettingsPath in session_hook.h, which gives "" instead of a
// relative path, so that it never writes a settings file in the working directory.
std::string claudeSettingsPath();

// Claude Code's per-user state file (~/.claude.json), which holds the folder-trust flags.
std::string claudeUserFile();

}  // namespace vorby::transcript
