#include "transcript/prompt_title.h"

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"

namespace vorby::transcript {

namespace {

bool has(std::string_view s, std::string_view needle) {
  return s.find(needle) != std::string_view::npos;
}

// The text without <system-reminder> elements; one left open runs to the end.
std::string withoutReminders(std::string_view s) {
  constexpr std::string_view kOpen = "<system-reminder>", kClose = "</system-reminder>";
  std::string out;
  while (true) {
    auto a = s.find(kOpen);
    if (a == std::string_view::npos) break;
    out.append(s.substr(0, a));
    auto b = s.find(kClose, a + kOpen.size());
    if (b == std::string_view::npos) return out;
    s.remove_prefix(b + kClose.size());
  }
  out.append(s);
  return out;
}

}  // namespace

std::string promptText(std::string_view text) {
  std::string_view t = trimSpace(text);
  if (t.empty()) return "";
  // Markup that Claude Code writes as a user message for what was not a prompt.
  for (std::string_view tag : {"<local-command-caveat>", "<command-name>", "<command-message>",
                               "<local-command-stdout>", "<local-command-stderr>", "<bash-input>",
                               "<bash-stdout>", "<bash-stderr>", "<task-notification>"})
    if (has(t, tag)) return "";
  if (t.starts_with("Caveat: The messages below") ||
      t.starts_with("[Request interrupted by user") || t.starts_with("<ide_") ||
      t.starts_with("[Image: source: "))
    return "";
  return std::string(trimSpace(withoutReminders(t)));
}

std::string promptOfLine(std::string_view line) {
  json j = parseJsonLimited(line, "transcript line").value_or(json());
  if (!j.is_object()) return "";
  auto type = j.find("type");
  if (type == j.end() || *type != "user") return "";
  // Context, a subagent's prompt, the summary that carries a conversation on after compaction.
  for (const char* flag : {"isMeta", "isSidechain", "isCompactSummary"}) {
    auto it = j.find(flag);
    if (it != j.end() && *it == true) return "";
  }
  auto msg = j.find("message");
  if (msg == j.end() || !msg->is_object()) return "";
  auto content = msg->find("content");
  if (content == msg->end()) return "";
  if (content->is_string()) return trunc(promptText(content->get<std::string>()), 160);
  if (!content->is_array()) return "";
  for (const auto& b : *content) {
    if (!b.is_object()) return "";
    auto bt = b.find("type");
    auto text = b.find("text");
    if (bt == b.end() || *bt != "text" || text == b.end() || !text->is_string()) continue;
    std::string p = promptText(text->get<std::string>());
    if (!p.empty()) return trunc(p, 160);
  }
  return "";
}

}  // namespace vorby::transcript
