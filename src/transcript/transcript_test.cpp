/*
 * These tests write small JSONL transcripts into a temporary directory, run the byte-offset
 * readers on them and compare the rendered text and the returned cursors. Expected offsets are
 * sums of the sizes of the strings just written, so the tests hold whatever the exact length of a
 * line is. Several feed a returned cursor back into the next call, as a caller following a growing
 * file or paging backwards would. Others append to a file or rewrite it between calls, so the
 * order of statements inside a test matters.
 */
#include "transcript/transcript.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "transcript/line_reader.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

using testing::appendFile;
using testing::TempDir;
using testing::writeFile;

// The text goes into the JSON unescaped, so it must hold no quotes, backslashes or line breaks.
// The newline is part of the result, which makes size() the distance to the start of the next
// line.
std::string userLine(const std::string& text) {
  return R"({"type":"user","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":")" +
         text + "\"}}\n";
}

std::vector<std::string> texts(const std::vector<tStep>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) out.push_back(s.Item.Text);
  return out;
}

TEST(ReadTranscriptSteps, CompleteLinesOnlyAndCursors) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  std::string a = userLine("a");
  std::string blank =
      R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"text","text":" "}]}})"
      "\n";
  // This is valid JSON that lacks only its newline. It shows that the newline, not a successful
  // parse, decides whether a line is taken.
  std::string partial = R"({"type":"user","message":{"role":"user","content":"c"}})";
  writeFile(path, a + blank + partial);
  auto r = readTranscriptSteps(path, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(texts(r->steps), std::vector<std::string>{"a"});
  EXPECT_EQ(r->steps[0].StartCursor, 0);
  // Cursor is the offset just past the item's own newline, so it equals the size of the first
  // line.
  EXPECT_EQ(r->steps[0].Cursor, static_cast<int64_t>(a.size()));
  // The blank line moved the cursor; the partial one did not.
  int64_t boundary = static_cast<int64_t>(a.size() + blank.size());
  EXPECT_EQ(r->cursor, boundary);

  // A single newline completes the waiting line. Resuming from the earlier cursor must then return
  // "c" exactly once, with its end one byte past the JSON.
  appendFile(path, "\n");
  auto more = readTranscriptSteps(path, r->cursor);
  ASSERT_TRUE(more);
  EXPECT_EQ(texts(more->steps), std::vector<std::string>{"c"});
  EXPECT_EQ(more->steps[0].StartCursor, boundary);
  EXPECT_EQ(more->cursor, boundary + static_cast<int64_t>(partial.size()) + 1);

  // Beyond the end: nothing, the cursor stays. Negative: from the start.
  auto beyond = readTranscriptSteps(path, 1 << 20);
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->steps.empty());
  EXPECT_EQ(beyond->cursor, 1 << 20);
  auto negative = readTranscriptSteps(path, -5);
  ASSERT_TRUE(negative);
  // The assistant line between the two holds only a space as text, so it renders no item here
  // either.
  EXPECT_EQ(texts(negative->steps), (std::vector<std::string>{"a", "c"}));
  // Inside a line: its rest does not parse, later lines do.
  auto inside = readTranscriptSteps(path, 3);
  ASSERT_TRUE(inside);
  EXPECT_EQ(texts(inside->steps), std::vector<std::string>{"c"});

  EXPECT_FALSE(readTranscriptSteps(tmp.sub("missing.jsonl"), 0));
}

// The limit is a byte offset and a line must fit below it with its newline. At ab - 1 the second
// line loses just that newline, so it counts as incomplete and only "a" is returned.
TEST(ReadTranscriptStepsRange, StopsAtTheEnd) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  std::string a = userLine("a"), b = userLine("b");
  writeFile(path, a + b + userLine("c"));
  int64_t ab = static_cast<int64_t>(a.size() + b.size());
  EXPECT_EQ(texts(*readTranscriptStepsRange(path, 0, ab)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(texts(*readTranscriptStepsRange(path, 0, ab - 1)), std::vector<std::string>{"a"});
  // An end below 1 means no limit, and the negative start counts as 0, so the whole file comes
  // back.
  EXPECT_EQ(texts(*readTranscriptStepsRange(path, -3, 0)),
            (std::vector<std::string>{"a", "b", "c"}));
  // An end at or before the start gives an empty list, not an error.
  EXPECT_TRUE(readTranscriptStepsRange(path, ab, ab)->empty());
}

TEST(StartByteForLastN, CountsLinesAndBytesBackwards) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  // Lines of 100 000 bytes cross the 64 KiB chunk boundaries.
  std::string longLine = std::string(99999, 'x') + "\n";
  std::string data;
  // Five long lines and one of 6 bytes put the line starts at 0, 100000, 200000, 300000, 400000
  // and 500000, with the end at 500006. The wanted values below are picked from these.
  for (int i = 0; i < 5; ++i) data += longLine;
  data += "short\n";
  writeFile(path, data);
  int64_t end = static_cast<int64_t>(data.size());
  struct Case {
    int64_t end;
    int n;
    int64_t maxBytes;
    int64_t want;
  };
  // A newline that ends exactly at `end` starts no line before it and is not counted. For the
  // 150000 limit the stretches back from 500006 are 6, 100006 and 200006 bytes; the third is the
  // first to reach the limit, so the answer is 300000. With n = 6 only five starts follow a
  // newline, and the result falls back to 0.
  const Case cases[] = {
      {end, 1, 1 << 30, 500000},     // the last line
      {end, 2, 1 << 30, 400000},     // two lines back
      {end, 6, 1 << 30, 0},          // all lines: the start
      {end, 100, 1 << 30, 0},        // fewer lines than asked
      {end, 100, 150000, 300000},    // the byte limit decides
      {500000, 1, 1 << 30, 400000},  // an end at a boundary inside the file
      {0, 5, 1 << 30, 0},           {end, 0, 1 << 30, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(startByteForLastN(path, c.end, c.n, c.maxBytes), c.want)
        << c.end << " " << c.n << " " << c.maxBytes;
  // An error gives 0, the same answer as the start of the file, so a caller cannot tell the two
  // apart.
  EXPECT_EQ(startByteForLastN(tmp.sub("missing"), 10, 1, 100), 0);
}

TEST(TranscriptWindow, LastLinesAndPaging) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  std::string data;
  std::vector<int64_t> starts;
  for (int i = 0; i < 200; ++i) {
    // The offset is taken before the line is appended. Lines grow with the digits of i, so starts
    // cannot be computed from one fixed length.
    starts.push_back(static_cast<int64_t>(data.size()));
    data += userLine("m" + std::to_string(i));
  }
  writeFile(path, data);
  int64_t size = static_cast<int64_t>(data.size());
  auto w = transcriptWindow(path, size);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->items.size(), 150u);
  // Of 200 lines the last 150 are kept, which are numbers 50 to 199.
  EXPECT_EQ(w->items.front().Text, "m50");
  EXPECT_EQ(w->items.back().Text, "m199");
  EXPECT_EQ(w->firstCursor, starts[50]);
  EXPECT_TRUE(w->hasMore);
  EXPECT_EQ(w->cursor, size);
  // The older page ends where this one starts.
  auto older = transcriptWindow(path, w->firstCursor);
  ASSERT_TRUE(older);
  // Only 50 lines lie before that cursor, fewer than a full window, so the page reaches offset 0
  // and hasMore turns false. No line is shown twice or left out between the pages.
  ASSERT_EQ(older->items.size(), 50u);
  EXPECT_EQ(older->items.front().Text, "m0");
  EXPECT_EQ(older->firstCursor, 0);
  EXPECT_FALSE(older->hasMore);
  // An end inside a line snaps back to the last complete line.
  auto inside = transcriptWindow(path, starts[10] + 5);
  ASSERT_TRUE(inside);
  EXPECT_EQ(inside->items.size(), 10u);
  EXPECT_EQ(inside->cursor, starts[10]);
  // An end past the file (it shrank since its size was taken) stops at its end.
  auto past = transcriptWindow(path, size + 1000);
  // The end is first cut to the real file size. Without that the backward walk would ask for bytes
  // that are not there and report an error.
  ASSERT_TRUE(past);
  EXPECT_EQ(past->items.size(), 150u);
  EXPECT_EQ(past->cursor, size);
  auto none = transcriptWindow(path, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->items.empty());
  EXPECT_EQ(none->cursor, 0);
}

TEST(TranscriptWindow, ByteLimitAndLineBeingWritten) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  // Subtracting the size of an empty user line leaves room for the JSON around the text, so the
  // line is exactly 100000 bytes with its newline.
  std::string line = userLine(std::string(100000 - userLine("").size(), 'y'));
  ASSERT_EQ(line.size(), 100000u);
  std::string data;
  for (int i = 0; i < 100; ++i) data += line;
  std::string partial = R"({"type":"user","message":{"role":"user","content":"z)";
  writeFile(path, data + partial);
  // The end includes the unfinished line, but the byte limit is counted back from the last
  // newline. 41 lines give 4100000 bytes, short of 4194304, and 42 give 4200000.
  auto w = transcriptWindow(path, static_cast<int64_t>(data.size() + partial.size()));
  ASSERT_TRUE(w);
  // 42 lines of 100 000 bytes are the first stretch of at least 4 MiB.
  EXPECT_EQ(w->items.size(), 42u);
  EXPECT_EQ(w->firstCursor, static_cast<int64_t>(data.size()) - 4200000);
  EXPECT_TRUE(w->hasMore);
  EXPECT_EQ(w->cursor, static_cast<int64_t>(data.size()));
}

// A line over the cap is passed over by the window as by every reader.
TEST(TranscriptWindow, LinesOverTheCapArePassedOver) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  // The text alone is as long as the cap, so the JSON around it pushes the line over.
  std::string a = userLine("a"), huge = userLine(std::string(kMaxLineBytes, 'y')),
              b = userLine("b");
  writeFile(path, a + huge + b);
  int64_t size = static_cast<int64_t>(a.size() + huge.size() + b.size());
  auto w = transcriptWindow(path, size);
  ASSERT_TRUE(w);
  // The long line renders nothing, yet its bytes still count towards the window's byte limit, so
  // the window begins at that line and "a" falls outside.
  ASSERT_EQ(w->items.size(), 1u);
  EXPECT_EQ(w->items[0].Text, "b");
  // firstCursor is the start of the first rendered item, not of the bytes that were read, so it
  // skips past the long line.
  EXPECT_EQ(w->firstCursor, size - static_cast<int64_t>(b.size()));
  EXPECT_EQ(w->cursor, size);
  auto steps = readTranscriptSteps(path, 0);
  ASSERT_TRUE(steps);
  // The forward reader has no such window: it steps over the long line and returns both
  // neighbours, with the cursor at the end of the file.
  EXPECT_EQ(texts(steps->steps), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(steps->cursor, size);
}

TEST(TranscriptWindow, NothingRenders) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  writeFile(path, R"({"type":"summary"})"
                  "\n"
                  R"({"type":"ai-title","aiTitle":"t"})"
                  "\n");
  // The lines take 19 and 34 bytes, so offset 40 falls inside the second. Only the summary line is
  // considered, and it yields no item.
  auto w = transcriptWindow(path, 40);
  ASSERT_TRUE(w);
  EXPECT_TRUE(w->items.empty());
  EXPECT_EQ(w->firstCursor, 0);
  EXPECT_FALSE(w->hasMore);
}

TEST(ReadSessionInfo, SumsAndContextLimit) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  // The arguments are input, output, cache creation and cache read tokens, in that order.
  auto assistant = [](int in, int out, int create, int read) {
    return R"({"type":"assistant","cwd":"/w","gitBranch":"b","timestamp":"2026-03-01T10:00:01Z","message":{"role":"assistant","model":"claude-opus-4","content":"x","usage":{"input_tokens":)" +
           std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
           R"(,"cache_creation_input_tokens":)" + std::to_string(create) +
           R"(,"cache_read_input_tokens":)" + std::to_string(read) + "}}}\n";
  };
  writeFile(
      path,
      userLine("q") + assistant(10, 5, 150000, 60000) + assistant(1, 2, 3, 4) +
          R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","content":"r"}]}})"
          "\n");
  auto info = readSessionInfo(path);
  ASSERT_TRUE(info);
  // Token sums run over both replies, while ctxTokens comes from the last one: 1 + 3 + 4 = 8. The
  // limit follows the largest context, 10 + 150000 + 60000 = 210010, which exceeds 200000. The
  // tool result counts as a message but not as a turn, and having no timestamp it leaves lastTs
  // alone.
  EXPECT_EQ(toJSON(*info).dump(),
            R"({"model":"opus","ctxTokens":8,"ctxLimit":1000000,"inTokens":11,"outTokens":7,)"
            R"("cacheTokens":210007,"turns":1,"msgCount":4,"cwd":"/w","gitBranch":"b",)"
            R"("lastTs":"2026-03-01T10:00:01Z"})");
  writeFile(path, userLine("q") + assistant(10, 5, 0, 0));
  // The same path now holds a context of only 10 tokens, so the larger one seen before the rewrite
  // must not linger in the cached totals.
  EXPECT_EQ(readSessionInfo(path)->CtxLimit, 200000);
  writeFile(path, R"({"type":"ai-title","aiTitle":"t"})"
                  "\n");
  EXPECT_FALSE(readSessionInfo(path));
  EXPECT_FALSE(readSessionInfo(tmp.sub("missing")));
}

// Repeated summaries read only what was appended; the answer is the same as a
// reading from the start (a copy of the file under another name).
TEST(ReadSessionInfo, GrowingTranscript) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  // The copy is removed after each reading, so every call summarises a newly made file. Both
  // lambdas return the JSON text, or "none", so that one comparison covers all fields.
  auto fresh = [&] {
    std::filesystem::copy_file(path, tmp.sub("copy.jsonl"),
                               std::filesystem::copy_options::overwrite_existing);
    auto r = readSessionInfo(tmp.sub("copy.jsonl"));
    std::filesystem::remove(tmp.sub("copy.jsonl"));
    return r ? toJSON(*r).dump() : "none";
  };
  auto now = [&] {
    auto r = readSessionInfo(path);
    return r ? toJSON(*r).dump() : "none";
  };
  std::string a =
      R"({"type":"assistant","message":{"role":"assistant","model":"claude-opus-4","content":"x","usage":{"input_tokens":300000,"output_tokens":1}}})"
      "\n";
  writeFile(path, userLine("q"));
  EXPECT_EQ(now(), fresh());
  // The cut falls inside the role's value. The fragment must not be counted yet, nor lost once the
  // rest arrives.
  appendFile(path, a.substr(0, 40));
  EXPECT_EQ(now(), fresh());
  appendFile(path, a.substr(40) + userLine("r"));
  std::string after = now();
  EXPECT_EQ(after, fresh());
  EXPECT_NE(after.find(R"("ctxLimit":1000000)"), std::string::npos) << after;
  // The question, the reply written in two pieces and the second question make three. Consuming
  // the fragment early would leave two.
  EXPECT_NE(after.find(R"("msgCount":3)"), std::string::npos) << after;
}

TEST(IsMetaMarkdown, Shapes) {
  // In the raw string \n is a JSON escape, which is decoded to a real newline. The surrounding
  // blanks must survive, since only the emptiness test trims.
  EXPECT_EQ(isMetaMarkdown(R"({"type":"user","isMeta":true,"message":{"content":" # Title\n"}})"),
            " # Title\n");
  // Each entry breaks one condition: the flag, the type, non-blank text, string content, a message
  // being present, a boolean flag, and a closed outer object.
  const char* no[] = {
      R"({"type":"user","isMeta":false,"message":{"content":"x"}})",
      R"({"type":"assistant","isMeta":true,"message":{"content":"x"}})",
      R"({"type":"user","isMeta":true,"message":{"content":"  "}})",
      R"({"type":"user","isMeta":true,"message":{"content":[{"type":"text","text":"x"}]}})",
      R"({"type":"user","isMeta":true})",
      R"({"type":"user","isMeta":"yes","message":{"content":"x"}})",
      R"({"type":"user","isMeta":true,"message":{"content":"x"})",
  };
  for (const char* line : no) EXPECT_FALSE(isMetaMarkdown(line)) << line;
}

TEST(ReadCmdResult, FromCursor) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  std::string m1 = R"({"type":"user","isMeta":true,"message":{"content":"first"}})"
                   "\n";
  std::string u = userLine("hi");
  std::string m2 = R"({"type":"user","isMeta":true,"message":{"content":"second"}})"
                   "\n";
  // The last line would qualify as a meta line if it ended in a newline.
  writeFile(path, m1 + u + m2 + R"({"type":"user","isMeta":true,"message":{"content":"partial"}})");
  auto r1 = readCmdResult(path, 0);
  EXPECT_TRUE(r1.found);
  EXPECT_EQ(r1.markdown, "first");
  EXPECT_EQ(r1.cursor, static_cast<int64_t>(m1.size()));
  auto r2 = readCmdResult(path, r1.cursor);
  EXPECT_TRUE(r2.found);
  // The ordinary user line in between is passed over, and the cursor ends up after the second meta
  // line.
  EXPECT_EQ(r2.markdown, "second");
  auto r3 = readCmdResult(path, r2.cursor);
  EXPECT_FALSE(r3.found);
  EXPECT_EQ(r3.cursor, r2.cursor);  // the partial line is not taken
  auto missing = readCmdResult(tmp.sub("missing"), 7);
  EXPECT_FALSE(missing.found);
  // A file that cannot be opened hands the caller's cursor back unchanged, so a later call can
  // start from the same place.
  EXPECT_EQ(missing.cursor, 7);
}

TEST(ReadCmdResult, RealSlashCommands) {
  // Inside this namespace `testing` names the helpers' namespace, not the one of GoogleTest.
  auto r =
      readCmdResult(testing::fixture("claude-live/transcripts/slash-commands-only/-home-alice-proj/"
                                     "bc4c088d-c592-4684-bc30-e61359fc1541.jsonl"),
                    0);
  EXPECT_TRUE(r.found);
  EXPECT_NE(r.markdown.find("<local-command-caveat>"), std::string::npos) << r.markdown;
}

TEST(TranscriptPath, SearchesEveryFolder) {
  TempDir tmp;
  std::string root = tmp.sub("projects");
  writeFile(root + "/b/s1.jsonl", "");
  writeFile(root + "/a/s1.jsonl", "");
  writeFile(root + "/c/s2.jsonl", "");
  std::filesystem::create_directories(root + "/a/s2.jsonl");  // a directory is no transcript
  writeFile(root + "/top.jsonl", "");
  // Both folders hold the id, and "a" wins by name order although "b" was written first. The files
  // are empty because the lookup never reads their content.
  EXPECT_EQ(transcriptPath(root, "s1"), root + "/a/s1.jsonl");
  EXPECT_EQ(transcriptPath(root, "s2"), root + "/c/s2.jsonl");
  // A transcript directly in the projects directory is not found, as only its subfolders are
  // searched.
  EXPECT_EQ(transcriptPath(root, "top"), "");
  EXPECT_EQ(transcriptPath(root, ""), "");
  // Joined to folder "a" this would lead to a file that exists, so the empty answer comes from
  // rejecting the id, not from a failed lookup.
  EXPECT_EQ(transcriptPath(root, "../a/s1"), "");
  EXPECT_EQ(transcriptPath(root, "a\\s1"), "");
  EXPECT_EQ(transcriptPath(root, ".."), "");
  EXPECT_EQ(transcriptPath(tmp.sub("none"), "s1"), "");
}

// A projects directory that is missing holds no sessions; one that cannot be
// listed is a failure, not "no such session".
TEST(LocateTranscript, TellsAbsentFromUnreadable) {
  TempDir tmp;
  auto missing = locateTranscript(tmp.sub("none"), "s1");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  // Opening a regular file as a directory fails with an error other than ENOENT, which is the one
  // case treated as no sessions.
  writeFile(tmp.sub("file"), "not a directory");
  auto unreadable = locateTranscript(tmp.sub("file"), "s1");
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, ErrorKind::internal);
  EXPECT_NE(unreadable.error().message.find("list " + tmp.sub("file")), std::string::npos)
      << unreadable.error().message;
}

}  // namespace
}  // namespace vorby::transcript
