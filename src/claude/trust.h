// Claude Code's folder-trust flag in its per-user state file (~/.claude.json):
// marking a directory trusted so Claude Code starts there without its trust dialog.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorby::claude {

// Marks the directory as trusted in Claude Code's per-user state file
// (ClaudePaths::userFile, ~/.claude.json; nothing happens when it is "")
// (projects.<absolute dir>.hasTrustDialogAccepted = true), so Claude Code
// starts without its trust dialog. Touches nothing when the flag is already
// set, and never creates the file or rewrites one that is not a JSON object.
// Every other key and value is kept; the file is replaced atomically with
// mode 0600 (a symbolic link is followed and kept). A file it cannot read or
// rewrite is logged with the reason, never returned: Claude Code then asks.
// Calls in this process are serialised; other writers are not coordinated.
void trustFolder(std::string_view dir, const std::string& userFile);

// The edit itself: the user file's text with the absolute directory marked
// trusted, every other key and value kept. nullopt when the flag is already
// set; an error saying why when the text must be left alone: not a JSON
// object, or holding a number that would not be written back as it stands.
Result<std::optional<std::string>> withFolderTrusted(std::string_view text,
                                                     const std::string& absDir);

// The directory as an absolute, cleaned path (relative to this process's
// working directory); an error only when that directory cannot be read.
Result<std::string> absolutePath(std::string_view dir);

}  // namespace vorby::claude
