// The slash commands a Claude Code session offers as "/" is typed: its built-in ones and the
// ones the user added (commands and skills of the user and of the project, and those of the
// plugins the user enabled), named and described as Claude Code's own list shows them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorby::claude {

struct SlashCommand {
  std::string name;         // without the slash: "compact", "frontend:component", "myplug:pcmd"
  std::string description;  // one line; may be empty
  std::string source;       // "builtin", "user", "project" or "plugin"
  bool operator==(const SlashCommand&) const = default;
};

// The version of Claude Code whose built-in commands kBuiltinCommands lists.
inline constexpr std::string_view kBuiltinCommandsVersion = "2.1.347";

// Claude Code's built-in commands (bundled skills included) for kBuiltinCommandsVersion.
const std::vector<SlashCommand>& builtinCommands();

// Where a session's own commands come from: the Claude root (~/.claude) and the session's folder.
struct CommandFolders {
  std::string claudeRoot;
  std::string project;
};

// Every command of the session, sorted by name: a project command hides a user command and
// both hide a built-in one of the same name, as in Claude Code. Unreadable folders and files
// count as none; each folder is read to a bounded depth and count.
std::vector<SlashCommand> sessionCommands(const CommandFolders& where);

// The description of a command or skill file: its front matter's "description", else the
// first line of its text; cut to one line of at most 200 characters.
std::string commandDescription(std::string_view fileText);
// The front matter's "name" of a skill file, or "" when it has none.
std::string frontMatterName(std::string_view fileText);

}  // namespace vorby::claude
