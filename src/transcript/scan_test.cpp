#include "transcript/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "base/rfc3339.h"
#include "base/text.h"
#include "sys/testing/fakes.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

using testing::appendFile;
using testing::copyFixture;
using testing::TempDir;
using testing::writeFile;

constexpr const char* kT0 = "2026-03-01T10:00:00.000Z";
int64_t at(const char* ts, int64_t plusSeconds = 0) {
  return *parseRFC3339(ts) + plusSeconds * 1'000'000'000;
}

std::string userLine(const std::string& content, const std::string& ts = kT0,
                     const std::string& extra = "") {
  return R"({"type":"user","sessionId":"s1",)" + extra + R"("timestamp":")" + ts +
         R"(","message":{"role":"user","content":)" + content + "}}\n";
}
std::string assistantLine(const std::string& content, const std::string& ts = kT0,
                          const std::string& msgExtra = "") {
  return R"({"type":"assistant","timestamp":")" + ts + R"(","message":{"role":"assistant",)" +
         msgExtra + R"("content":)" + content + "}}\n";
}

TEST(Classify, StateWordsAndAges) {
  struct Case {
    const char* role;
    const char* kind;
    const char* preview;
    std::string ts;
    int64_t age;
    const char* state;
  };
  int64_t now = at(kT0, 1000);
  const Case cases[] = {
      {"assistant", "text", "Done.", kT0, 1000, "awaiting_input"},
      {"assistant", "text", "API Error: 529 overloaded", kT0, 1000, "error"},
      {"assistant", "tool_use", "You've hit your limit", kT0, 1000, "error"},
      {"user", "text", "ok Goodbye!", kT0, 1000, "closed"},
      {"user", "text", "Until next time", kT0, 1000, "closed"},
      {"assistant", "text", "Goodbye!", kT0, 1000, "awaiting_input"},  // only the user's good-bye
      {"user", "text", "overloaded", "2026-03-01T10:14:41Z", 119, "working"},
      {"user", "text", "x", "2026-03-01T10:14:40Z", 120, "idle"},
      {"assistant", "tool_use", "tool:Bash", "2026-03-01T10:16:40Z", 0, "working"},
      {"assistant", "tool_use", "tool:Bash", "2026-03-01T10:17:40Z", -60, "idle"},
      {"user", "text", "x", "", -1, "idle"},
      {"user", "text", "x", "yesterday", -1, "idle"},
  };
  for (const auto& c : cases) {
    auto r = classify(c.role, c.kind, c.preview, c.ts, now);
    EXPECT_EQ(r.state, c.state) << c.role << " " << c.preview << " " << c.ts;
    EXPECT_EQ(r.ageSec, c.age) << c.ts;
  }
}

TEST(ContentKindPreview, Shapes) {
  std::string long200(200, 'a');
  struct Case {
    std::string raw, kind, preview;
  };
  const Case cases[] = {
      {"", "", ""},
      {"null", "text", ""},
      {R"("  hi\nthere  ")", "text", "hi there"},
      {R"([{"type":"tool_use","name":"Bash","input":{}},{"type":"tool_result","content":"x"}])",
       "tool_use", "tool:Bash | result"},
      {R"([{"type":"tool_result","content":"x"},{"type":"text","text":""}])", "tool_result",
       "result |"},
      {R"([{"type":"thinking","thinking":"hmm"},{"text":"b","type":"text"}])", "text",
       "(thinking) | b"},
      {R"([{"type":5,"text":"x"},{"type":"image","source":{}}])", "text", ""},
      {R"([{"type":"text","text":"x"},3])", "", ""},
      {"42", "", ""},
      {R"({"type":"text"})", "", ""},
      {"\"" + long200 + "\"", "text", std::string(160, 'a') + "…"},
  };
  for (const auto& c : cases) {
    auto r = contentKindPreview(c.raw);
    EXPECT_EQ(r.kind, c.kind) << c.raw;
    EXPECT_EQ(r.preview, c.preview) << c.raw;
  }
}

// Previews agree with trunc of the joined parts, for texts of white space,
// newlines, multi-byte characters and lengths around the limit.
TEST(ContentKindPreview, AgreesWithTruncOfTheJoinedParts) {
  const char* atoms[] = {"a", " ", "\\n", "\\t", "é", "日本", "\\u00a0", "xyz", "  "};
  const char* plain[] = {"a", " ", "\n", "\t", "é", "日本", "\u00a0", "xyz", "  "};
  uint64_t seed = 12345;
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull; };
  for (int round = 0; round < 400; ++round) {
    int nparts = 1 + static_cast<int>(next() >> 60) % 4;
    std::string raw = "[";
    std::string joined;
    for (int p = 0; p < nparts; ++p) {
      int len = static_cast<int>((next() >> 33) % 220);
      bool mostlySpace = (next() >> 62) == 0;
      std::string text, textPlain;
      for (int k = 0; k < len; ++k) {
        size_t a = mostlySpace ? 1 + (next() >> 40) % 3 : (next() >> 40) % std::size(atoms);
        text += atoms[a];
        textPlain += plain[a];
      }
      raw += (p ? "," : "") + std::string(R"({"type":"text","text":")") + text + "\"}";
      joined += (p ? " | " : "") + textPlain;
    }
    raw += "]";
    EXPECT_EQ(contentKindPreview(raw).preview, trunc(joined, 160)) << raw;
  }
}

TEST(ShortModel, Names) {
  EXPECT_EQ(shortModel("claude-opus-4-5-20251101"), "opus");
  EXPECT_EQ(shortModel("xopusy-sonnet"), "opus");
  EXPECT_EQ(shortModel("claude-3-5-sonnet"), "sonnet");
  EXPECT_EQ(shortModel("claude-haiku-4"), "haiku");
  EXPECT_EQ(shortModel("Claude-OPUS"), "Claude-OPUS");
  EXPECT_EQ(shortModel("<synthetic>"), "<synthetic>");
}

TEST(TsToMs, ParsesOrZero) {
  EXPECT_EQ(tsToMs("1970-01-01T00:00:01.5Z"), 1500);
  EXPECT_EQ(tsToMs("2026-03-01T12:00:00+02:00"), tsToMs("2026-03-01T10:00:00Z"));
  EXPECT_EQ(tsToMs(""), 0);
  EXPECT_EQ(tsToMs("not a time"), 0);
  EXPECT_EQ(tsToMs("1969-12-31T23:59:59.9995Z"), -1);
  EXPECT_EQ(tsToMs("1677-09-21T00:12:43.145224192Z"), -9223372036855);
}

TEST(AgeSeconds, FarTimesDoNotWrap) {
  struct Case {
    const char* ts;
    int64_t nowNs;
    int64_t want;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 1'500'000'000, 1},
      {"1970-01-01T00:00:02Z", 0, -2},
      {"1677-09-21T00:12:43.145224192Z", INT64_MAX, 18446744073},
      {"2262-04-11T23:47:16.854775807Z", INT64_MIN, -18446744073},
      {"1013-01-01T00:00:00Z", 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(ageSeconds(c.ts, c.nowNs), c.want) << c.ts;
}

TEST(ScanOneSession, UntidyTranscript) {
  TempDir tmp;
  std::string path = tmp.sub("p/abc.jsonl");
  std::string data;
  data += R"({"type":"summary","summary":"s","leafUuid":"u"})"
          "\n";
  data += "\n\r\n";
  data +=
      R"({"type":"user","cwd":"","sessionId":"sid-1","message":{"role":"user","content":"broken)"
      "\n";
  data += "[1,2,3]\n\"just a string\"\n";
  data +=
      R"({"type":"user","cwd":"/work/a","gitBranch":"main","sessionId":"sid-1","timestamp":"2026-03-01T09:00:00Z","message":{"role":"user","content":"first"}})"
      "\r\n";
  data += R"({"type":"ai-title","aiTitle":"Old title"})"
          "\n";
  data +=
      R"({"type":"user","cwd":"/work/b","timestamp":"2026-03-01T09:00:01Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"ok"}]}})"
      "\n";
  // A type mismatch in a read key makes the whole line unreadable.
  data +=
      R"({"type":"assistant","gitBranch":"wrong","message":{"role":"assistant","content":"x","usage":{"input_tokens":1.5}}})"
      "\n";
  data +=
      R"({"type":"assistant","gitBranch":"dev","timestamp":"2026-03-01T09:00:02Z","message":{"role":"assistant","model":"claude-opus-4-1","content":[{"type":"text","text":"a"}],"usage":{"input_tokens":10,"cache_read_input_tokens":200,"cache_creation_input_tokens":3000,"output_tokens":7}}})"
      "\n";
  data += R"({"type":"system","message":{"role":"system","content":"not counted"}})"
          "\n";
  data += R"({"type":"ai-title","aiTitle":"New title"})"
          "\n";
  data +=
      R"({"type":"assistant","sessionId":"sid-2","timestamp":"","message":{"role":"assistant","content":[{"type":"tool_use","name":"Bash","input":{}}]}})";  // no newline: still counts
  writeFile(path, data);

  auto s = scanOneSession(path, at("2026-03-01T09:01:00Z"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionID, "sid-2");
  EXPECT_EQ(s->Cwd, "/work/a");
  EXPECT_EQ(s->GitBranch, "dev");
  EXPECT_EQ(s->Title, "New title");
  EXPECT_EQ(s->MsgCount, 4);
  EXPECT_EQ(s->Turns, 1);
  EXPECT_EQ(s->Tokens, 3210);
  EXPECT_EQ(s->Model, "opus");
  EXPECT_EQ(s->LastTs, "2026-03-01T09:00:02Z");
  EXPECT_EQ(s->LastRole, "assistant");
  EXPECT_EQ(s->LastKind, "tool_use");
  EXPECT_EQ(s->Preview, "tool:Bash");
  EXPECT_EQ(s->AgeSec, 58);
  EXPECT_EQ(s->State, "working");
}

// Each damaged line would change the preview if it were taken.
TEST(ScanOneSession, DamagedLinesAreSkipped) {
  const std::string good = R"({"type":"user","message":{"role":"user","content":"good"}})";
  const std::string bad[] = {
      R"({"type":"user","message":{"role":"user","content":"BAD"}} trailing)",
      R"({"type":"user","message":{"role":"user","content":"BAD"}}{"a":1})",
      R"({"type":"user","message":{"role":"user","content":"BAD"})",
      R"({"type":"user","message":{"role":"user","content":["BAD",{"a":[1,2})",
      R"({"type":"user","message":{"role":"user","content":"BAD)",
      R"({"type":"user","message":"BAD"})",
      R"({"type":["user"],"message":{"role":"user","content":"BAD"}})",
      R"({"type":"user","message":{"role":7,"content":"BAD"}})",
      R"({"type":"user","timestamp":5,"message":{"role":"user","content":"BAD"}})",
      R"({"type":"user","message":{"role":"user","content":"BAD"},})",
      "{\"type\":\"user\",\"message\":{\"role\":\"user\",\"content\":\"BAD\xff\"}}",
  };
  TempDir tmp;
  for (const auto& b : bad) {
    writeFile(tmp.sub("t.jsonl"), good + "\n" + b + "\n");
    auto s = scanOneSession(tmp.sub("t.jsonl"));
    ASSERT_TRUE(s) << b;
    EXPECT_EQ(s->Preview, "good") << b;
    EXPECT_EQ(s->MsgCount, 1) << b;
  }
}

TEST(ScanOneSession, NoMessageLinesIsInvalid) {
  TempDir tmp;
  writeFile(tmp.sub("only-titles.jsonl"), R"({"type":"summary","summary":"x"})"
                                          "\n"
                                          R"({"type":"ai-title","aiTitle":"t"})"
                                          "\n");
  EXPECT_FALSE(scanOneSession(tmp.sub("only-titles.jsonl")));
  writeFile(tmp.sub("empty.jsonl"), "");
  EXPECT_FALSE(scanOneSession(tmp.sub("empty.jsonl")));
  EXPECT_FALSE(scanOneSession(tmp.sub("missing.jsonl")));
  // A message line of another type does not make a session.
  writeFile(tmp.sub("system.jsonl"),
            R"({"type":"system","message":{"role":"user","content":"x"}})");
  EXPECT_FALSE(scanOneSession(tmp.sub("system.jsonl")));
}

TEST(ScanOneSession, FileNameIsTheFallbackId) {
  TempDir tmp;
  writeFile(tmp.sub("f.jsonl"), userLine(R"("hi")").replace(0, 40, R"({"type":"user",)"));
  writeFile(tmp.sub("g.jsonl"), R"({"type":"user","message":{"role":"user","content":"hi"}})");
  auto s = scanOneSession(tmp.sub("g.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->SessionID, "g");
  EXPECT_EQ(s->AgeSec, -1);
  EXPECT_EQ(s->State, "idle");
}

// A title is what the user typed, never what Claude Code wrote in the user's name.
TEST(ScanOneSession, FirstPromptIsTheFirstLineTheUserTyped) {
  struct Case {
    std::string lines, firstPrompt;
  } cases[] = {
      {userLine(R"("<command-name>/model</command-name>\n<command-args></command-args>")") +
           userLine(R"("<local-command-stdout>Set model to opus</local-command-stdout>")") +
           userLine(R"("Caveat: The messages below were generated by the user")") +
           userLine(R"("[Request interrupted by user]")") +
           userLine(R"("skill body")", kT0, R"("isMeta":true,)") +
           userLine(R"("summary so far")", kT0, R"("isCompactSummary":true,)") +
           userLine(R"([{"type":"tool_result","tool_use_id":"t","content":"x"}])") +
           userLine(R"("<bash-input>ls</bash-input>")") +
           userLine(R"("<task-notification><status>completed</status></task-notification>")") +
           userLine(
               R"([{"type":"text","text":"<ide_opened_file>a.c</ide_opened_file>"},)"
               R"({"type":"text","text":"fix the build\n<system-reminder>be brief</system-reminder>"}])") +
           userLine(R"("second prompt")") + assistantLine(R"("done")"),
       "fix the build"},
      {userLine(R"("<system-reminder>only context</system-reminder>")") +
           assistantLine(R"("hello")"),
       ""},
      {userLine(R"("  a\nlong one )" + std::string(200, 'x') + R"(")"),
       "a long one " + std::string(149, 'x') + "…"},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    writeFile(tmp.sub("s.jsonl"), c.lines);
    auto s = scanOneSession(tmp.sub("s.jsonl"));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->FirstPrompt, c.firstPrompt);
  }
}

// Older Claude Code filed a subagent's transcript beside the sessions (agent-<id>.jsonl), with
// the parent's session id in its lines: it is part of that session, not one of its own.
TEST(ScanOneSession, SidechainTranscriptIsNoSession) {
  const char* agent =
      "transcripts/daaain__claude-code-log/test/test_data/real_projects/"
      "-Users-dain-workspace-coderabbit-review-helper/agent-ea02459f.jsonl";
  EXPECT_FALSE(scanOneSession(testing::fixture(agent)));
  TempDir tmp;
  std::string side = userLine(R"("go")", kT0, R"("isSidechain":true,)");
  writeFile(tmp.sub("s.jsonl"), side + userLine(R"("mine")", kT0, R"("isSidechain":false,)"));
  auto s = scanOneSession(tmp.sub("s.jsonl"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->MsgCount, 2);
  EXPECT_EQ(s->FirstPrompt, "mine");
}

// The real transcripts agree with an independent reading of the same rules.
TEST(ScanOneSession, RealTranscripts) {
  struct Case {
    const char* rel;
    const char* sid;
    const char* cwd;
    const char* branch;
    int msgs, turns;
    int64_t tokens;
    const char* model;
    const char* lastTs;
    const char* role;
    const char* kind;
    const char* previewStart;
    const char* firstPrompt;
  };
  const Case cases[] = {
      {"claude-live/transcripts/fake-api/-home-alice-proj/"
       "7c560201-9e57-4e10-875f-8cc7afa3f63a.jsonl",
       "7c560201-9e57-4e10-875f-8cc7afa3f63a", "/home/alice/proj", "HEAD", 26, 7, 12, "opus",
       "2026-12-15T03:38:40.970Z", "user", "text", "[Request interrupted by user]",
       "write a haiku about tmux"},
      {"claude-live/transcripts/offline-api-error/-home-alice-proj/"
       "b7ccdbb4-e18f-433e-a3de-9c25dac1acb0.jsonl",
       "b7ccdbb4-e18f-433e-a3de-9c25dac1acb0", "/home/alice/proj", "HEAD", 2, 1, 0, "<synthetic>",
       "2026-12-15T03:37:24.533Z", "assistant", "text", "API Error: Can't reach the API server",
       "write a haiku about tmux"},
      {"transcripts/marot__spotter/test/fixtures/transcripts/"
       "fa812bfe-b295-4cca-9c2f-fdf01028cb46.jsonl",
       "fa812bfe-b295-4cca-9c2f-fdf01028cb46", "/home/USER/projects/spotter-worktrees/spotter-a0y",
       "spotter-a0y", 515, 4, 76350, "opus", "2026-02-12T16:17:55.818Z", "assistant", "text",
       "All pushed. The only remaining unstaged change is `.mcp.json` which is unrelated.  **Epic",
       "Work on bead spotter-a0y."},
      {"transcripts/daaain__claude-code-log/test/test_data/real_projects/"
       "-Users-dain-workspace-claude-code-log-sample/0d3a8e6f-290f-4105-a327-a2496e5e2a83.jsonl",
       "0d3a8e6f-290f-4105-a327-a2496e5e2a83", "/Users/dain/workspace/claude-code-log", "", 60, 14,
       35870, "sonnet", "2025-07-05T20:05:11.481Z", "user", "text",
       "<local-command-stdout>No MCP servers configured.",
       "Hey Claude, I'd like your help with refactoring the timeline filtering"},
      {"transcripts/daaain__claude-code-log/test/test_data/edge_cases.jsonl", "edge_cases", "/tmp",
       "", 13, 8, 168, "sonnet", "2025-06-14T11:03:01Z", "user", "", "",
       "Here's a message with some **markdown** formatting"},
  };
  for (const auto& c : cases) {
    auto s = scanOneSession(testing::fixture(c.rel), at("2027-01-01T00:00:00Z"));
    ASSERT_TRUE(s) << c.rel;
    EXPECT_EQ(s->SessionID, c.sid);
    EXPECT_EQ(s->Cwd, c.cwd);
    EXPECT_EQ(s->GitBranch, c.branch);
    EXPECT_EQ(s->MsgCount, c.msgs) << c.rel;
    EXPECT_EQ(s->Turns, c.turns) << c.rel;
    EXPECT_EQ(s->Tokens, c.tokens) << c.rel;
    EXPECT_EQ(s->Model, c.model);
    EXPECT_EQ(s->LastTs, c.lastTs);
    EXPECT_EQ(s->LastRole, c.role);
    EXPECT_EQ(s->LastKind, c.kind);
    EXPECT_TRUE(s->Preview.starts_with(c.previewStart)) << s->Preview;
    EXPECT_TRUE(s->FirstPrompt.starts_with(c.firstPrompt)) << s->FirstPrompt;
  }
  auto err = scanOneSession(testing::fixture(cases[1].rel), at("2027-01-01T00:00:00Z"));
  EXPECT_EQ(err->State, "error");
}

class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest()
      : clock_(at(kT0, 30)),
        scanner_(SessionScanner::Options{.projectsDir = [this] { return tmp_.sub("projects"); },
                                         .clock = &clock_}) {}
  std::string file(const std::string& rel) { return tmp_.sub("projects/" + rel); }

  TempDir tmp_;
  sys::testing::FakeClock clock_;
  SessionScanner scanner_;
};

TEST_F(ScannerTest, WalkOrderAndFilter) {
  writeFile(file("b-proj/2.jsonl"), userLine(R"("b2")"));
  writeFile(file("b-proj/1.jsonl"), userLine(R"("b1")"));
  writeFile(file("a-proj/z.jsonl"), userLine(R"("az")"));
  writeFile(file("a-proj/notes.txt"), userLine(R"("no")"));
  writeFile(file("a-proj/titles.jsonl"), R"({"type":"ai-title","aiTitle":"t"})"
                                         "\n");
  writeFile(file("a-proj/dir.jsonl/x.jsonl"), userLine(R"("nested")"));
  writeFile(file("top.jsonl"), userLine(R"("top")"));
  auto list = scanner_.scanClaudeSessions();
  ASSERT_TRUE(list);
  std::vector<std::string> previews;
  for (const auto& s : *list) previews.push_back(s.Preview);
  EXPECT_EQ(previews, (std::vector<std::string>{"az", "b1", "b2"}));
  EXPECT_EQ((*list)[0].State, "working");
  EXPECT_EQ((*list)[0].AgeSec, 30);
  // The invalid transcript is cached too.
  EXPECT_EQ(scanner_.scanCacheSize(), 4u);
}

// No projects directory (Claude Code has not run yet) is no sessions; one that
// cannot be listed is the only error.
TEST_F(ScannerTest, UnlistableProjectsDirectoryIsTheOnlyError) {
  auto none = scanner_.scanClaudeSessions();
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  auto digests = scanner_.SessionDigests();
  ASSERT_TRUE(digests) << digests.error().message;
  EXPECT_TRUE(digests->empty());
  writeFile(tmp_.sub("projects"), "not a folder");
  scanner_.clearCaches();
  auto list = scanner_.scanClaudeSessions();
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message.find("projects"), std::string::npos);
  EXPECT_FALSE(scanner_.SessionDigests());
}

TEST_F(ScannerTest, UnchangedFileIsNotParsedAgainButAgesAnyway) {
  std::string path = file("p/s.jsonl");
  writeFile(path, userLine(R"("abc")"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto first = scanner_.cachedScanOne(path, 1, st.st_size);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->State, "working");
  // Same size and time: the cache answers, though the bytes changed.
  writeFile(path, userLine(R"("xyz")"));
  clock_.advanceMillis(90'000);
  auto again = scanner_.cachedScanOne(path, 1, st.st_size);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Preview, "abc");
  EXPECT_EQ(again->AgeSec, 120);
  EXPECT_EQ(again->State, "idle");
  // Another modification time: parsed again.
  auto changed = scanner_.cachedScanOne(path, 2, st.st_size);
  EXPECT_EQ(changed->Preview, "xyz");
}

// A grown transcript is read on from where the last parse stopped; the
// result is the same as a parse from the start, also around a line being
// written and after the file was replaced.
TEST_F(ScannerTest, GrownFilesAreReadOnIncrementally) {
  std::string path = file("p/s.jsonl");
  auto check = [&](int64_t tick) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    auto cached = scanner_.cachedScanOne(path, tick, st.st_size);
    auto fresh = scanOneSession(path, clock_.nowUnixNanos());
    EXPECT_EQ(cached, fresh);
    return cached;
  };
  writeFile(path, R"({"type":"ai-title","aiTitle":"t"})"
                  "\n");
  EXPECT_FALSE(check(1));
  appendFile(path, userLine(R"("first")", kT0, R"("cwd":"/a",)"));
  EXPECT_EQ(check(2)->MsgCount, 1);
  std::string line = assistantLine(R"([{"type":"tool_use","name":"Bash","input":{}}])", kT0,
                                   R"("model":"claude-opus-4","usage":{"input_tokens":5},)");
  appendFile(path, line.substr(0, line.size() / 2));  // being written: counts, unresolved
  auto partial = check(3);
  EXPECT_EQ(partial->MsgCount, 1);
  appendFile(path, line.substr(line.size() / 2));
  auto whole = check(4);
  EXPECT_EQ(whole->MsgCount, 2);
  EXPECT_EQ(whole->LastKind, "tool_use");
  EXPECT_EQ(whole->Tokens, 5);
  EXPECT_EQ(whole->Cwd, "/a");
  std::string data;
  {
    std::ifstream f(path, std::ios::binary);
    data.assign(std::istreambuf_iterator<char>(f), {});
  }
  // Only the appended bytes are read: an edit far before the end goes unseen.
  std::string edited = data;
  edited.replace(edited.find(R"("cwd":"/a")"), 10, R"("cwd":"/b")");
  writeFile(path, edited + userLine(R"("more")"));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  auto resumed = scanner_.cachedScanOne(path, 5, st.st_size);
  EXPECT_EQ(resumed->MsgCount, 3);
  EXPECT_EQ(resumed->Cwd, "/a");
  // A file whose last bytes before the resume point changed is parsed afresh.
  writeFile(path, edited + userLine(R"("MORE")") + userLine(R"("most")"));
  auto rewritten = check(6);
  EXPECT_EQ(rewritten->MsgCount, 4);
  EXPECT_EQ(rewritten->Cwd, "/b");
  // Shorter than before: parsed afresh too.
  writeFile(path, userLine(R"("only")"));
  auto shorter = check(7);
  EXPECT_EQ(shorter->MsgCount, 1);
  EXPECT_EQ(shorter->Cwd, "");
}

TEST_F(ScannerTest, ListCacheAndPruning) {
  writeFile(file("p/a.jsonl"), userLine(R"("a")"));
  writeFile(file("p/b.jsonl"), userLine(R"("b")"));
  auto one = scanner_.scanClaudeSessions();
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 2u);
  std::filesystem::remove(file("p/b.jsonl"));
  appendFile(file("p/a.jsonl"), assistantLine(R"("done")"));
  clock_.advanceMillis(799);
  EXPECT_EQ(*scanner_.scanClaudeSessions(), *one);
  // Readers within the cache's time share one list.
  auto shared = scanner_.sharedSessions();
  ASSERT_TRUE(shared);
  EXPECT_EQ(**shared, *one);
  EXPECT_EQ(shared->get(), scanner_.sharedSessions()->get());
  // Digests bypass the list cache and do not prune.
  auto digests = scanner_.SessionDigests();
  ASSERT_TRUE(digests);
  ASSERT_EQ(digests->size(), 1u);
  EXPECT_EQ((*digests)[0].Path, file("p/a.jsonl"));
  EXPECT_EQ((*digests)[0].Size,
            static_cast<int64_t>(std::filesystem::file_size(file("p/a.jsonl"))));
  EXPECT_EQ((*digests)[0].State, "awaiting_input");
  EXPECT_EQ(scanner_.scanCacheSize(), 2u);
  clock_.advanceMillis(2);
  auto two = scanner_.scanClaudeSessions();
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0].LastKind, "text");
  EXPECT_EQ((*two)[0].MsgCount, 2);
  EXPECT_EQ(scanner_.scanCacheSize(), 1u);
}

// The list cache answers only for the directory its list was walked from.
TEST_F(ScannerTest, ListCacheIsPerProjectsDirectory) {
  writeFile(tmp_.sub("one/p/a.jsonl"), userLine(R"("a")"));
  writeFile(tmp_.sub("two/p/b.jsonl"), userLine(R"("b")"));
  std::string dir = tmp_.sub("one");
  SessionScanner scanner(
      SessionScanner::Options{.projectsDir = [&] { return dir; }, .clock = &clock_});
  auto previews = [&] {
    std::vector<std::string> out;
    auto list = scanner.scanClaudeSessions();
    if (list)
      for (const auto& s : *list) out.push_back(s.Preview);
    return out;
  };
  EXPECT_EQ(previews(), std::vector<std::string>{"a"});
  dir = tmp_.sub("two");  // no time passes
  EXPECT_EQ(previews(), std::vector<std::string>{"b"});
  dir = tmp_.sub("one");
  EXPECT_EQ(previews(), std::vector<std::string>{"a"});
}

// Many changed files are parsed on two threads; the list keeps walk order.
TEST_F(ScannerTest, ParallelColdScanKeepsOrder) {
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < 120; ++i) {
    std::string data;
    for (int k = 0; k < 2; ++k) data += userLine("\"" + big + "\"");
    data += userLine("\"n" + std::to_string(i) + "\"");
    writeFile(file("p/" + std::string(1, char('a' + i / 26)) + std::to_string(1000 + i) + ".jsonl"),
              data);
  }
  auto list = scanner_.scanClaudeSessions();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*list)[i].Preview, "n" + std::to_string(i));
}

// The server's request threads share one scanner: walks, cache hits, cache
// clears and prunes run at once and each still sees the whole list (the
// thread sanitizer run checks the caches' locking on the way).
TEST_F(ScannerTest, ConcurrentCallersEachSeeTheWholeList) {
  std::vector<std::string> want;
  for (int i = 0; i < 24; ++i) {
    std::string n = std::to_string(100 + i);
    writeFile(file("p" + std::to_string(i % 3) + "/" + n + ".jsonl"), userLine("\"" + n + "\""));
  }
  for (int p = 0; p < 3; ++p)
    for (int i = p; i < 24; i += 3) want.push_back(std::to_string(100 + i));
  constexpr int kThreads = 4;
  std::latch start(kThreads);
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int round = 0; round < 10; ++round) {
        std::vector<std::string> got;
        if (t % 2 == 0) {
          auto list = scanner_.sharedSessions();
          ASSERT_TRUE(list);
          for (const auto& s : **list) got.push_back(s.Preview);
        } else {
          auto digests = scanner_.SessionDigests();
          ASSERT_TRUE(digests);
          for (const auto& s : *digests) got.push_back(s.Preview);
        }
        EXPECT_EQ(got, want);
        if (t == 1) scanner_.clearCaches();
        if (t == 3) scanner_.pruneScanCache({});
      }
    });
}

TEST(ToJSON, KeysInOrderAndOmittedWhenEmpty) {
  claudeSnapshot s;
  s.SessionID = "id";
  s.Cwd = "/w";
  s.MsgCount = 2;
  s.State = "idle";
  EXPECT_EQ(toJSON(s).dump(),
            R"({"session_id":"id","cwd":"/w","msg_count":2,"turns":0,"tokens":0,"last_ts":"",)"
            R"("last_role":"","last_kind":"","preview":"","state":"idle","age_sec":-1})");
  s.GitBranch = "main";
  s.Title = "T";
  s.Model = "opus";
  auto j = toJSON(s);
  EXPECT_EQ(j["git_branch"], "main");
  EXPECT_EQ(j["title"], "T");
  EXPECT_EQ(j["model"], "opus");
}

}  // namespace
}  // namespace vorby::transcript
