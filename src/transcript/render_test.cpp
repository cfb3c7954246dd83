/*
 * Checks the transcript renderer from small hand-made message lines up to whole recorded
 * transcripts. Most of the RenderEvent tests build a line with msgLine, pass it through
 * renderEvent and compare the item's fields, its blocks and often its toJSON form. The tests for
 * briefs, result texts, patches and image references call those helpers directly with raw JSON or
 * plain text. The last test reads fixture files through LineReader and renderPaddedLine, then
 * parses the output again with nlohmann::json.
 */
#include "transcript/render.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "transcript/line_reader.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

// `content` is spliced in as raw JSON, so a string needs its own quotes. `extra` lands between two
// keys and must therefore end with a comma when it isn't empty.
std::string msgLine(const std::string& type, const std::string& content,
                    const std::string& extra = "") {
  // Any type but "assistant" gets the role "user", so a "system" line differs from a user line in
  // its type alone.
  std::string role = type == "assistant" ? "assistant" : "user";
  std::string msgExtra =
      type == "assistant"
          ? R"("model":"claude-sonnet-4","usage":{"input_tokens":3,"output_tokens":42},)"
          : "";
  return R"({"type":")" + type + R"(","uuid":"u1","timestamp":"2026-03-01T10:00:00Z",)" + extra +
         R"("message":{"role":")" + role + R"(",)" + msgExtra + R"("content":)" + content + "}}";
}

TEST(RenderEvent, PlainUserText) {
  auto it = renderEvent(msgLine("user", R"("hi")"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Role, "user");
  EXPECT_EQ(it->Kind, "text");
  EXPECT_EQ(it->Text, "hi");
  ASSERT_EQ(it->Blocks.size(), 1u);
  // Comparing whole blocks also proves that each field not named here kept its default, for
  // example that no ImgIdx was set.
  EXPECT_EQ(it->Blocks[0], (tBlock{.Type = "text", .Text = "hi"}));
  EXPECT_EQ(toJSON(*it),
            R"({"role":"user","kind":"text","text":"hi","ts":"2026-03-01T10:00:00Z","uuid":"u1",)"
            R"("blocks":[{"type":"text","text":"hi"}]})");
}

// Blank text, null or numeric content, a missing message and an unsupported type all give nullopt.
// One loose string in the content array voids the message even beside a good text block, and so
// does anything after the closing brace.
TEST(RenderEvent, RendersNothing) {
  const std::string cases[] = {
      msgLine("assistant", R"([{"type":"text","text":"  \n "}])"),
      msgLine("assistant", R"(null)"),
      msgLine("user", R"("   ")"),
      msgLine("system", R"("hello")"),
      R"({"type":"user","uuid":"x"})",
      msgLine("user", R"([{"type":"text","text":"x"},"loose"])"),
      msgLine("user", R"(42)"),
      // Raw JSON that would be sent on verbatim must be well-formed.
      msgLine("assistant", R"([{"type":"tool_use","id":"t","name":"X","input":{"a":tru}}])"),
      msgLine("user", R"("hi")") + " x",
      "",
      "not json",
  };
  for (const auto& line : cases) EXPECT_FALSE(renderEvent(line)) << line;
}

// Reference texts and real image blocks draw on one counter: the reference gets 0, the next image
// 1, and the last one 2 because the text between them takes no number. An image without a
// media_type is reported as image/png.
TEST(RenderEvent, ImagesAreNumberedWithinTheMessage) {
  auto it = renderEvent(msgLine(
      "user",
      R"([{"type":"text","text":" [Image: source: /tmp/a.png] "},{"type":"image","source":{"type":"base64","data":"AAAA"}},)"
      R"({"type":"text","text":"look"},{"type":"image","source":{"media_type":"image/jpeg","data":"AAAA"}}])"));
  ASSERT_TRUE(it);
  ASSERT_EQ(it->Blocks.size(), 4u);
  EXPECT_EQ(it->Blocks[0], (tBlock{.Type = "image", .Path = "/tmp/a.png", .ImgIdx = 0}));
  EXPECT_EQ(it->Blocks[1], (tBlock{.Type = "image", .MediaType = "image/png", .ImgIdx = 1}));
  EXPECT_EQ(it->Blocks[2], (tBlock{.Type = "text", .Text = "look"}));
  EXPECT_EQ(it->Blocks[3], (tBlock{.Type = "image", .MediaType = "image/jpeg", .ImgIdx = 2}));
  // The space before the first part is gone because the joined summary is trimmed at its ends,
  // while the one before the newline stays. Image blocks add no line.
  EXPECT_EQ(it->Text, "[Image: source: /tmp/a.png] \nlook");  // parts are not trimmed
  // No image data in the item; imgIdx 0 is written.
  std::string j = toJSON(*it);
  EXPECT_EQ(j.find("AAAA"), std::string::npos);
  EXPECT_NE(j.find(R"({"type":"image","path":"/tmp/a.png","imgIdx":0})"), std::string::npos) << j;
}

TEST(RenderEvent, ToolResultsAndPatches) {
  std::string ten;
  // The doubled backslash puts the JSON escape \n into the line; a raw newline inside a JSON
  // string would make it invalid.
  for (int i = 1; i <= 10; ++i) ten += "line" + std::to_string(i) + "\\n";
  std::string line = msgLine(
      "user",
      R"([{"type":"tool_result","tool_use_id":"a","content":")" + ten +
          R"("},{"type":"tool_result","tool_use_id":"b","is_error":true,"content":[{"type":"text","text":"x\ny"},{"type":"text","text":"\nz"}]}])",
      R"("toolUseResult":{"structuredPatch":[ {"oldStart":1,"lines":["-a","+b <tag>"]} ]},)");
  auto it = renderEvent(line);
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "tool_result");
  // Nine lines of 6 characters and one of 7, newlines included, make 61; the count says 60 because
  // the final newline is trimmed first. Each result is cut on its own, so the second follows in
  // full.
  EXPECT_EQ(it->Text,
            "(result)\nline1\nline2\nline3\nline4\nline5\nline6\n… (60 字符)\n(result)\nx\ny\nz");
  ASSERT_EQ(it->Blocks.size(), 2u);
  EXPECT_EQ(it->Blocks[0].ForID, "a");
  // The line's single patch goes to the first tool result, with its inner spaces kept. Only toJSON
  // compacts it and escapes the angle brackets.
  EXPECT_EQ(it->Blocks[0].Patch, R"([ {"oldStart":1,"lines":["-a","+b <tag>"]} ])");
  EXPECT_EQ(it->Blocks[1].Patch, "");
  EXPECT_TRUE(it->Blocks[1].IsError);
  EXPECT_EQ(it->Blocks[1].Content, "x\ny\nz");
  std::string j = toJSON(*it);
  EXPECT_NE(j.find(R"("patch":[{"oldStart":1,"lines":["-a","+b \u003ctag\u003e"]}])"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find(R"("forId":"b","content":"x\ny\nz","isError":true})"), std::string::npos) << j;

  // An empty patch array counts as no patch.
  auto empty = renderEvent(msgLine("user", R"([{"type":"tool_result","content":"ok"}])",
                                   R"("toolUseResult":{"structuredPatch":[]},)"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Blocks[0].Patch, "");
  EXPECT_EQ(empty->Text, "(result)\nok");
}

// The tool call decides the kind although thinking comes before it and a result after it. Empty
// thinking keeps its block but adds no summary line, whereas an empty result still adds
// "(result)".
TEST(RenderEvent, ToolUseAndThinking) {
  auto it = renderEvent(msgLine(
      "assistant",
      R"([{"type":"thinking","thinking":""},{"type":"thinking","thinking":"hmm"},)"
      R"({"type":"tool_use","id":"t1","name":"Read","input":{"description":"d","file_path":"/src/a.go"}},)"
      R"({"type":"tool_result","content":""}])",
      R"("x":1,)"));
  ASSERT_TRUE(it);
  EXPECT_EQ(it->Kind, "tool_use");
  EXPECT_EQ(it->Text, "💭 hmm\n▸ Read /src/a.go\n(result)");
  EXPECT_EQ(it->Model, "sonnet");
  EXPECT_EQ(it->OutTokens, 42);
  ASSERT_EQ(it->Blocks.size(), 4u);
  EXPECT_EQ(it->Blocks[0], (tBlock{.Type = "thinking"}));
  EXPECT_EQ(it->Blocks[2].Input, R"({"description":"d","file_path":"/src/a.go"})");
  EXPECT_EQ(toJSON(*it).find(R"({"type":"thinking"},{"type":"thinking","text":"hmm"})") !=
                std::string::npos,
            true);
}

// The preferred key wins wherever it stands in the object, and an empty value passes the choice on
// to the next key.
TEST(ToolBrief, Choices) {
  EXPECT_EQ(toolBrief(R"({"pattern":"x","command":"ls -la"})"), "ls -la");
  EXPECT_EQ(toolBrief(R"({"command":"","url":"http://a"})"), "http://a");
  EXPECT_EQ(toolBrief(R"({"z":1,"a":"<b>"})"), R"({"a":"\u003cb\u003e","z":1})");
  EXPECT_EQ(toolBrief(R"("just text")"), "");
  EXPECT_EQ(toolBrief(R"([1])"), "");
  EXPECT_EQ(toolBrief(""), "");
  // The ellipsis comes on top of the 100 characters kept, so the brief is 101 characters long.
  EXPECT_EQ(toolBrief(R"({"command":")" + std::string(150, 'c') + "\"}"),
            std::string(100, 'c') + "…");
}

TEST(ResultText, ValueAndRaw) {
  EXPECT_EQ(resultText(R"("a\nb")"), "a\nb");
  EXPECT_EQ(resultText(R"([{"text":"a"},{"type":"image"},"x",{"text":"b"}])"), "ab");
  EXPECT_EQ(resultTextRaw(R"([{"text":"a"},{"text":"b"}])"), "ab");
  // The same mix of object and loose string that resultText tolerates empties the whole result
  // here.
  EXPECT_EQ(resultTextRaw(R"([{"text":"a"},"x"])"), "");
  EXPECT_EQ(resultText("12"), "");
  EXPECT_EQ(resultBrief(R"("a\nb\nc")"), "(result)\na\nb\nc");
  EXPECT_EQ(resultBrief(R"("   ")"), "(result)");
  // One character over 600 adds the count line, but the text itself stays whole, since only lines
  // beyond the sixth are dropped.
  EXPECT_EQ(resultBrief("\"" + std::string(601, 'x') + "\""),
            "(result)\n" + std::string(601, 'x') + "\n… (601 字符)");
}

TEST(ExtractStructuredPatch, Shapes) {
  EXPECT_EQ(extractStructuredPatch(R"({"structuredPatch":[1]})"), "[1]");
  EXPECT_EQ(extractStructuredPatch(R"({"structuredPatch":[]})"), "");
  EXPECT_EQ(extractStructuredPatch(R"({"structuredPatch":{}})"), "");
  EXPECT_EQ(extractStructuredPatch(R"("Error: x")"), "");
  EXPECT_EQ(extractStructuredPatch(""), "");
}

TEST(ImageReference, Pattern) {
  EXPECT_EQ(imageReference("[Image: source: /a/b c.png]"), "/a/b c.png");
  // The last bracket closes the reference, so an earlier one belongs to the path.
  EXPECT_EQ(imageReference("[Image: source: a]]"), "a]");
  EXPECT_FALSE(imageReference("[Image: source: ]"));
  EXPECT_FALSE(imageReference("[Image: source: a\nb]"));
  EXPECT_FALSE(imageReference("see [Image: source: a]"));
}

// Every line of real transcripts renders to well-formed JSON, and the number
// of rendered lines agrees with an independent reading.
TEST(RenderEvent, RealTranscripts) {
  struct Case {
    const char* rel;
    // Lines expected to render, not lines in the file.
    int items;
  };
  const Case cases[] = {
      {"claude-live/transcripts/fake-api/-home-alice-proj/7c560201-9e57-4e10-875f-8cc7afa3f63a.jsonl", 26},
      {"transcripts/marot__spotter/test/fixtures/transcripts/ae4a77f8-aedd-4bc1-888f-c94edc91af04.jsonl", 655},
      {"transcripts/moredip__session-share/session-viewer/test/INTEGRATION/fixtures/images-in-tool-results.jsonl", 2},
      {"transcripts/daaain__claude-code-log/test/test_data/edge_cases.jsonl", 11},
  };
  for (const auto& c : cases) {
    auto fh = FileHandle::open(testing::fixture(c.rel));
    // A fixture that can't be opened ends the whole test, so later cases don't run.
    ASSERT_TRUE(fh);
    LineReader r(fh->fd());
    LineReader::Line line;
    int n = 0;
    while (r.next(line)) {
      // LineReader supplies the readable bytes after the text that renderPaddedLine relies on; a
      // view from elsewhere would need renderEvent.
      auto it = renderPaddedLine(line.text);
      if (!it) continue;
      ++n;
      // With exceptions turned off, malformed output comes back as a discarded value, and the
      // assertion can print the offending JSON.
      auto parsed = nlohmann::json::parse(toJSON(*it), nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << toJSON(*it);
      EXPECT_EQ(parsed["role"], it->Role);
    }
    EXPECT_EQ(n, c.items) << c.rel;
  }
}

}  // namespace
}  // namespace vorby::transcript
