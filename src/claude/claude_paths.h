// The claude folder owns Claude Code's own files as this program sees them:
// where they are (this header), the SessionStart hook in the user's settings
// file (session_hook.h) and the folder-trust flag in the per-user state file
// (trust.h). It calls only base/ and sys/; transcript/, tmux/ and everything
// above them come here for a Claude Code path.
//
// Where Claude Code keeps its files, worked out once from the settings.
#pragma once

#include <string>

#include "sys/config.h"

namespace vorby::claude {

struct ClaudePaths {
  // The projects directory, one folder per working directory, transcripts in them.
  std::string projects;
  // Claude Code's user settings file, where the SessionStart hook goes; ""
  // when neither a setting nor the home directory names one (nothing is ever
  // written relative to the working directory).
  std::string settings;
  // Claude Code's per-user state file (~/.claude.json), which holds the
  // folder-trust flags; "" when the home directory is unknown.
  std::string userFile;

  // The Claude root: the parent of the projects directory.
  std::string root() const;
  // The folder of pasted images: "image-cache" in the root, one folder per session id.
  std::string imageCache() const;
  // The process registry: "sessions" in the root, one <pid>.json per running claude.
  std::string sessions() const;
};

// The locations for these settings: the projects directory is the given one,
// else ~/.claude/projects (".claude/projects" when the home directory is
// unknown); the settings file the given one, else ~/.claude/settings.json.
ClaudePaths claudePathsFor(const sys::Config& config);

}  // namespace vorby::claude
