// A conversation as one Markdown document, for keeping or sharing: the
// prompts and answers as written, each tool call and its result as fenced
// blocks. Thinking is left out (it is Claude's scratch work, folded in the
// UI); an image is named, not embedded.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "transcript/render.h"

namespace vorby::transcript {

struct ExportHeader {
  std::string title;  // the document's heading
  std::string sid;
  std::string cwd;
};

// The document: "# title", a line naming the session, then one section per message.
std::string conversationMarkdown(const ExportHeader& head, std::span<const tItem> items);

// A fence of backticks longer than any run of backticks in text (at least three),
// so a block's content can never close it.
std::string fenceFor(std::string_view text);

// A file name for the document: the title with path separators, control
// characters and the characters shells and browsers treat specially replaced
// by "-", cut to 100 characters, ".md" appended; "session-<sid8>.md" when
// nothing is left.
std::string exportFileName(std::string_view title, std::string_view sid);

}  // namespace vorby::transcript
