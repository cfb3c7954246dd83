// Keeps Claude Code's SessionStart hook pointing at this executable, so that
// every session Claude Code starts is recorded in the pane map. The hook entry
// lives in the user's Claude settings file, which belongs to the user: the
// file is rewritten only when the entry is missing or stale, every other key
// and value survives, and a file that is not JSON is never touched.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_text.h"
#include "sys/config.h"

namespace vorby::claude {

// The hook command for an executable path: the path double-quoted with
// backslash escapes, a blank, "panemap-hook".
std::string hookCommandFor(std::string_view exePath);

// The executable path of a hook command that begins with a double quote: the
// text between the first two double quotes, unescaped as it stands; empty for
// any other command.
std::string hookCmdPath(std::string_view command);

// Writes or repairs the hook entry for the running executable in the settings
// file the configuration names, unless it says noHook. Logs what it changed; quiet when the file
// already holds a working entry. Not thread-safe against itself: one scanner
// task calls it.
void InstallSessionHook(const sys::Config& config);

// The edit itself, on a parsed settings object: a hook entry whose command
// holds "panemap-hook" and names an executable that `exists` denies gets
// `command`; without such an entry one is appended under hooks.SessionStart.
// False, and doc untouched, when an entry already runs `command` or another
// executable that exists. Only hooks.SessionStart changes; a missing (or null)
// "hooks" or "SessionStart" is made, but one of another type (a list for
// "hooks", a text for "SessionStart") is an error saying which, doc untouched.
Result<bool> putSessionHook(json& doc, const std::string& command,
                            const std::function<bool(const std::string&)>& exists);

// InstallSessionHook for a given settings path and hook command. An empty path
// does nothing. A missing file starts from an empty object; a file that cannot
// be read (a FIFO, a device, larger than 4 MiB), is not a JSON object, or
// holds "hooks" or "hooks"."SessionStart" of another type, is left alone and
// the refusal logged, as is a failed write. A
// path that is a symbolic link is written through: the link's final target is
// replaced. Every value the edit does not touch keeps its meaning, numbers
// their exact text.
void installSessionHookAt(const std::string& settingsPath, const std::string& command,
                          Lang lang = Lang::en);

}  // namespace vorby::claude
