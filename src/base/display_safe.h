// Text from outside (a hub's answers, transcript titles and folders) made safe
// to print on a terminal or write to a log: no byte of it can move the cursor,
// clear the screen, set the title or clipboard, start a hyperlink or a new log
// line, or reorder what follows it, and no such text is printed at any length.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vorby {

// Characters that act on a terminal or on the order of what follows rather
// than being shown: C0 controls, DEL, C1 controls and bidirectional controls.
bool isDisplayControl(char32_t r);

// What is printed of one outside text at most, in characters, unless the
// caller says otherwise.
inline constexpr size_t kDisplayMaxChars = 200;
// A folder is shown whole up to the longest path the system takes.
inline constexpr size_t kDisplayPathMaxChars = 4096;

// The text with every control character (C0, DEL, C1) and every bidirectional
// formatting character written as an escape ("\n", "\t", "\x1b", "\u009b",
// "\u202e"), each invalid byte as U+FFFD, and everything after the first
// `maxChars` characters replaced by "…".
std::string displaySafe(std::string_view text, size_t maxChars = kDisplayMaxChars);

// The text in double quotes as goQuote writes it (every control character
// escaped), its first `maxChars` characters only, "…" after the closing quote
// when it was cut.
std::string quotedSafe(std::string_view text, size_t maxChars = kDisplayMaxChars);

}  // namespace vorby
