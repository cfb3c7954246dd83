#include "transcript/markdown_export.h"

#include <algorithm>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"

namespace vorby::transcript {
namespace {

void fenced(std::string& out, std::string_view lang, std::string_view text) {
  std::string fence = fenceFor(text);
  out += fence;
  out += lang;
  out += '\n';
  out += text;
  if (!text.ends_with('\n')) out += '\n';
  out += fence;
  out += "\n\n";
}

// A tool call's input as indented JSON (the raw text when it does not parse, or nests deeper than
// any parse of outside input may).
std::string prettyInput(std::string_view raw) {
  auto v = parseJsonLimited(raw, "tool input");
  if (!v) return std::string(raw);
  return v->dump(2, ' ', false, json::error_handler_t::replace);
}

// "2026-12-15T03:00:00.123Z" as "2026-12-15 03:00 UTC"; other texts as they are.
std::string when(std::string_view ts) {
  if (ts.size() >= 16 && ts[10] == 'T' && ts.ends_with('Z'))
    return std::string(ts.substr(0, 10)) + " " + std::string(ts.substr(11, 5)) + " UTC";
  return std::string(ts);
}

}  // namespace

std::string fenceFor(std::string_view text) {
  size_t longest = 0, run = 0;
  for (char c : text) {
    run = c == '`' ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  return std::string(std::max<size_t>(3, longest + 1), '`');
}

std::string conversationMarkdown(const ExportHeader& head, std::span<const tItem> items) {
  std::string out = "# " + std::string(trimSpace(head.title)) + "\n\n";
  out += "Claude Code session `" + head.sid + "`";
  if (!head.cwd.empty()) out += " in `" + head.cwd + "`";
  out += "\n\n";
  for (const tItem& it : items) {
    bool user = it.Role == "user";
    std::string body;
    for (const tBlock& b : it.Blocks) {
      if (b.Type == "text") {
        if (trimSpace(b.Text).empty()) continue;
        body += b.Text;
        body += "\n\n";
      } else if (b.Type == "tool_use") {
        body += "**Tool call: " + (b.Name.empty() ? std::string("tool") : b.Name) + "**\n\n";
        fenced(body, "json", prettyInput(b.Input));
      } else if (b.Type == "tool_result") {
        body += b.IsError ? "**Tool result (error)**\n\n" : "**Tool result**\n\n";
        fenced(body, "", b.Content);
      } else if (b.Type == "image") {
        body += "*[image" + (b.Path.empty() ? std::string() : ": " + b.Path) + "]*\n\n";
      }
    }
    if (body.empty() && it.Blocks.empty() && !trimSpace(it.Text).empty()) body = it.Text + "\n\n";
    if (body.empty()) continue;
    bool onlyResults = std::all_of(it.Blocks.begin(), it.Blocks.end(),
                                   [](const tBlock& b) { return b.Type == "tool_result"; });
    std::string who = user ? (onlyResults && !it.Blocks.empty() ? "Tool output" : "You") : "Claude";
    out += "## " + who;
    if (!it.Ts.empty()) out += " · " + when(it.Ts);
    out += "\n\n";
    out += body;
  }
  while (out.ends_with("\n\n")) out.pop_back();
  return out;
}

std::string exportFileName(std::string_view title, std::string_view sid) {
  std::string name;
  size_t chars = 0;
  std::string_view t = trimSpace(title);
  for (size_t i = 0; i < t.size() && chars < 100;) {
    size_t len = 1;
    char32_t r = decodeRune(t, i, &len);
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == kReplacementChar ||
        std::u32string_view(U"/\\:*?\"<>|").find(r) != std::u32string_view::npos)
      name += '-';
    else
      name.append(t.substr(i, len));
    i += len;
    ++chars;
  }
  // Leading dots would hide the file; trailing dots and spaces are dropped by some systems.
  size_t start = name.find_first_not_of(". -");
  name = start == std::string::npos ? "" : name.substr(start);
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
  if (name.empty()) name = "session-" + std::string(sid.substr(0, 8));
  return name + ".md";
}

}  // namespace vorby::transcript
