#include "transcript/markdown_export.h"

#include <gtest/gtest.h>

namespace vorby::transcript {
namespace {

TEST(ConversationMarkdown, PromptsAnswersAndToolCallsAsFencedBlocks) {
  std::vector<tItem> items = {
      {.Role = "user",
       .Kind = "text",
       .Ts = "2026-12-15T03:00:00.000Z",
       .Blocks = {{.Type = "text", .Text = "List the files\nplease"}}},
      {.Role = "assistant",
       .Kind = "tool_use",
       .Ts = "2026-12-15T03:00:05.000Z",
       .Blocks = {{.Type = "thinking", .Text = "secret plan"},
                  {.Type = "text", .Text = "I'll look."},
                  {.Type = "tool_use", .Name = "Bash", .Input = R"({"command":"ls"})"}}},
      {.Role = "user",
       .Kind = "tool_result",
       .Blocks = {{.Type = "tool_result", .Content = "a.txt\nhas ``` inside"}}},
      {.Role = "user",
       .Kind = "tool_result",
       .Blocks = {{.Type = "tool_result", .Content = "boom", .IsError = true}}},
      {.Role = "assistant", .Kind = "text", .Blocks = {{.Type = "text", .Text = "Done."}}},
  };
  EXPECT_EQ(conversationMarkdown({.title = "Files", .sid = "abc", .cwd = "/srv/p"}, items),
            "# Files\n\n"
            "Claude Code session `abc` in `/srv/p`\n\n"
            "## You · 2026-12-15 03:00 UTC\n\nList the files\nplease\n\n"
            "## Claude · 2026-12-15 03:00 UTC\n\nI'll look.\n\n"
            "**Tool call: Bash**\n\n```json\n{\n  \"command\": \"ls\"\n}\n```\n\n"
            "## Tool output\n\n**Tool result**\n\n````\na.txt\nhas ``` inside\n````\n\n"
            "## Tool output\n\n**Tool result (error)**\n\n```\nboom\n```\n\n"
            "## Claude\n\nDone.\n");
}

TEST(ExportFileName, Table) {
  struct Case {
    std::string title, want;
  } cases[] = {
      {"Release notes", "Release notes.md"},
      {"a/b\\c: \"d\"?", "a-b-c- -d--.md"},
      {"../../etc/passwd", "etc-passwd.md"},
      {"  ", "session-abcdef12.md"},
      {"line\nbreak", "line-break.md"},
      {"概要", "概要.md"},
      {std::string(150, 'x'), std::string(100, 'x') + ".md"},
  };
  for (const auto& c : cases) EXPECT_EQ(exportFileName(c.title, "abcdef1234"), c.want) << c.title;
}

}  // namespace
}  // namespace vorby::transcript
