// The title of a session that Claude Code gave no ai-title: the first thing the user typed.
// Claude Code also writes user lines that nobody typed (slash commands and their output, hook
// and skill context marked isMeta, "[Request interrupted by user]", shell escapes, background
// task notifications, the editor's context, the prompts of subagents): none of them is a prompt,
// and a title made of one names nothing.
#pragma once

#include <string>
#include <string_view>

namespace vorby::transcript {

// What one text of a user message says when the user typed it: the text without the
// reminders that Claude Code folds into a prompt, trimmed; "" when it is no prompt.
std::string promptText(std::string_view text);

// The first prompt a transcript line holds, cut by trunc at 160 characters: a "user" line
// that is no meta line, no sidechain's and no compaction summary, whose content is a string or
// holds text blocks;
// "" when the line holds none or is no JSON object.
std::string promptOfLine(std::string_view line);

}  // namespace vorby::transcript
