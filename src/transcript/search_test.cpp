#include "transcript/search.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/no_threads.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::writeFile;

// Builds one newline-terminated line; the newline matters because searchFile passes over
// incomplete lines. The json object sorts its keys, so "message" is written before "type": the
// content is decoded before the line tells whose it is.
std::string line(const std::string& type, const json& content, const std::string& ts,
                 const std::string& cwd = "/w/app") {
  json l = {{"type", type},
            {"cwd", cwd},
            {"timestamp", ts},
            {"message", {{"role", type}, {"content", content}}}};
  return l.dump() + "\n";
}

// Binary mode keeps the bytes as stored, so positions in the string can be compared with the file
// offsets in a hit.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Sets access and modification time alike, in whole seconds, so the order of sessions does not
// hang on how fast the files were written.
void setMtime(const std::string& path, time_t secs) {
  timeval tv[2] = {{secs, 0}, {secs, 0}};
  ::utimes(path.c_str(), tv);
}

// Two sessions of /w/app and one of /w/other, written the way Claude Code
// writes them (JSON-escaped quotes, newlines and tabs).
class Search : public ::testing::Test {
 protected:
  Search() {
    writeFile(
        old_,
        line("user", "say a \"b\" now", "2026-03-01T10:00:00Z") +
            line("assistant",
                 json::array({{{"type", "text"}, {"text", "line one\nline two"}},
                              {{"type", "tool_use"},
                               {"name", "Bash"},
                               {"input", {{"command", "grep -r needle src"}}}}}),
                 "2026-03-01T10:00:01Z") +
            line("user",
                 json::array({{{"type", "tool_result"},
                               {"content", json::array({{{"type", "text"},
                                                         {"text", "src/x.c:\tNeedle here"}}})}}}),
                 "2026-03-01T10:00:02Z") +
            R"({"type":"ai-title","aiTitle":"Needle hunt","sessionId":"old"})" + "\n");
    // The system line passes the raw-line test, as it holds the word, and is dropped only after
    // decoding because it carries no message.
    writeFile(newer_, line("user", "another needle, later", "2026-03-05T09:00:00Z") +
                          // Only the JSON names the word: not something anyone reads.
                          R"({"type":"system","needle":1,"timestamp":"2026-03-05T09:00:01Z"})" +
                          "\n");
    writeFile(other_, line("user", "needle elsewhere", "2026-03-04T09:00:00Z", "/w/other"));
    // Each written just after its last line.
    setMtime(old_, 1772359300);    // 2026-03-01T10:01:40Z
    // Written third but dated between the other two, so newest first gives newer, other, old, an
    // order that neither the writing nor the names would give.
    setMtime(other_, 1772614900);  // 2026-03-04T09:01:40Z
    setMtime(newer_, 1772701300);  // 2026-03-05T09:01:40Z
  }

  // "<session> <role> [before|match|after]" per hit, sessions newest first.
  std::vector<std::string> run(SearchQuery q, SearchCounts* counts = nullptr) {
    // Holds the compiled query for the whole search, which takes it by reference and uses it from
    // two threads.
    auto m = Matcher::compile(q);
    EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message);
    std::vector<std::string> out;
    // The empty stop token can never fire. The callback runs on the calling thread, so it fills
    // the vector without a lock.
    auto c = searchTranscripts(dir_.sub("projects"), **m, {}, [&](const SessionHits& s) {
      for (const auto& h : s.hits)
        out.push_back(s.sessionId + " " + std::string(roleName(h.role)) + " [" + h.before + "|" +
                      h.match + "|" + h.after + "]");
      return true;
    });
    EXPECT_TRUE(c.has_value());
    if (counts && c) *counts = *c;
    return out;
  }

  // Must stay ahead of the paths: members are initialized in the order declared, and each path is
  // made from this directory. All four are ready when the constructor's body writes the files.
  TempDir dir_;
  std::string old_ = dir_.sub("projects/-w-app/old.jsonl");
  std::string newer_ = dir_.sub("projects/-w-app/newer.jsonl");
  std::string other_ = dir_.sub("projects/-w-other/other.jsonl");
};

// Without a thread to spare the search reads every file itself: the same
// hits, in the same order.
TEST_F(Search, OneReaderAloneFindsTheSameWhenNoThreadCanStart) {
  const std::vector<std::string> want = run({.pattern = "needle"});
  ASSERT_FALSE(want.empty());
  int status = vorby::testing::inChild([&] {
    if (!vorby::testing::banNewThreads()) return 10;
    return run({.pattern = "needle"}) == want ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Search, FindsWhatPeopleReadNewestSessionFirst) {
  struct Case {
    SearchQuery q;
    std::vector<std::string> want;
  };
  // A line gives at most one hit, from its first matching piece of a wanted role. The two time
  // cases share one bound, the exact timestamp of the newer prompt: as fromMs it keeps that line,
  // as toMs it drops it.
  const Case cases[] = {
      // Escaped quotes and an escaped newline are matched as the text they stand for.
      {{.pattern = "a \"b\""}, {"old prompt [say |a \"b\"| now]"}},
      {{.pattern = "one\nline"}, {"old answer [line |one line| two]"}},
      // Every role, folded case by default; the system line's JSON key is no hit.
      {{.pattern = "needle"},
       {"newer prompt [another |needle|, later]", "other prompt [|needle| elsewhere]",
        "old tool_call [grep -r |needle| src]", "old tool_output [src/x.c: |Needle| here]"}},
      {{.pattern = "Needle", .caseSensitive = true}, {"old tool_output [src/x.c: |Needle| here]"}},
      {{.pattern = "NEEDLE", .caseSensitive = true}, {}},
      {{.pattern = "ne+dle\\s+(here|else)", .regexp = true},
       {"other prompt [|needle else|where]", "old tool_output [src/x.c: |Needle here|]"}},
      // A literal is not an expression.
      {{.pattern = "ne+dle"}, {}},
      // JSON syntax is not searched.
      {{.pattern = "\"role\":\"user\""}, {}},
      // Roles, project folders, working directories, time ranges.
      {{.pattern = "needle", .roles = kRoleToolCall | kRoleToolOutput},
       {"old tool_call [grep -r |needle| src]", "old tool_output [src/x.c: |Needle| here]"}},
      {{.pattern = "needle", .folder = dir_.sub("projects/-w-other")},
       {"other prompt [|needle| elsewhere]"}},
      {{.pattern = "needle", .cwd = "/w/other/"}, {"other prompt [|needle| elsewhere]"}},
      {{.pattern = "needle", .cwd = "/w/oth"}, {}},
      {{.pattern = "needle", .fromMs = 1772701200000 /* 2026-03-05T09:00:00Z */},
       {"newer prompt [another |needle|, later]"}},
      {{.pattern = "needle", .toMs = 1772701200000},
       {"other prompt [|needle| elsewhere]", "old tool_call [grep -r |needle| src]",
        "old tool_output [src/x.c: |Needle| here]"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.q), c.want) << c.q.pattern;
}

TEST_F(Search, TitleFolderCursorAndCounts) {
  std::vector<SessionHits> got;
  // With case kept, only the tool output matches. The title line holds "Needle" too but has no
  // message, so it adds a title and no hit.
  auto m = Matcher::compile({.pattern = "Needle", .caseSensitive = true});
  ASSERT_TRUE(m);
  auto c = searchTranscripts(dir_.sub("projects"), **m, {}, [&](const SessionHits& s) {
    got.push_back(s);
    return true;
  });
  ASSERT_TRUE(c);
  // Fatal on failure, since the checks below index the first session.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].title, "Needle hunt");
  EXPECT_EQ(got[0].cwd, "/w/app");
  EXPECT_EQ(got[0].path, old_);
  // The hit's line is the third: its cursors are that line's ends.
  std::string text = readAll(old_);
  // The inner find gives the first newline, the outer one the second; adding 1 gives the offset
  // where the third line starts.
  size_t second = text.find('\n', text.find('\n') + 1) + 1;
  size_t third = text.find('\n', second) + 1;
  EXPECT_EQ(got[0].hits[0].start, static_cast<int64_t>(second));
  EXPECT_EQ(got[0].hits[0].cursor, static_cast<int64_t>(third));
  EXPECT_EQ(got[0].hits[0].timestamp, "2026-03-01T10:00:02Z");
  // Counts transcripts read, with or without hits, hence 3 files but 1 session.
  EXPECT_EQ(c->files, 3);
  EXPECT_EQ(c->sessions, 1);
  EXPECT_EQ(c->matches, 1);
  EXPECT_FALSE(c->truncated);
}

TEST_F(Search, LimitStopsTheSearch) {
  SearchCounts counts;
  auto hits = run({.pattern = "needle", .limit = 2}, &counts);
  EXPECT_EQ(hits, (std::vector<std::string>{"newer prompt [another |needle|, later]",
                                            "other prompt [|needle| elsewhere]"}));
  // The second session brings the count to 2 and loses no hit; the flag is set because the oldest
  // file has not been handed out and might hold more.
  EXPECT_TRUE(counts.truncated);
  EXPECT_EQ(counts.matches, 2);
}

TEST(SearchMatcher, RefusesWhatItCannotRun) {
  auto bad = Matcher::compile({.pattern = "a(", .regexp = true});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ErrorKind::invalid);
  EXPECT_EQ(bad.error().message, "bad regexp: missing ): a(");
  EXPECT_FALSE(Matcher::compile({.pattern = ""}));
  EXPECT_FALSE(Matcher::compile({.pattern = std::string(kMaxPatternBytes + 1, 'x')}));
  // NUL bytes are text like any other.
  auto nul = Matcher::compile({.pattern = std::string("a\0b", 3)});
  ASSERT_TRUE(nul);
  size_t b = 0, e = 0;
  // The explicit lengths keep the NUL from ending either string. In x, a, NUL, b, y the match
  // covers bytes 1 to 3, so the end is 4.
  EXPECT_TRUE((*nul)->find(std::string("xa\0by", 5), b, e));
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(e, 4u);
}

// The raw-line test never says no to a line holding the text, wherever it stands.
TEST(SearchMatcher, RawLineTestFoldingLetters) {
  auto m = Matcher::compile({.pattern = "x\" Buzzer"});  // the piece tested is " Buzzer"
  ASSERT_TRUE(m);
  const std::string pad(40, '.');
  struct Case {
    std::string raw;
    bool want;
  };
  // The search looks for the piece's rarest byte, the first z at index 3. With SSE2, the padding
  // puts it at the start of a 32-byte block, in the tail scanned byte by byte, and in the upper
  // half of a block. None of these lines holds the x and quote of the full pattern: this test only
  // rules lines out.
  const Case cases[] = {
      {" buzzer", true},
      {" BUZZER" + pad, true},
      {pad + " bUzZeR", true},
      {pad + pad + " Buzzer" + pad, true},
      {pad + " Buzze" + pad + "r", false},
      {"buzzer" + pad, false},
      {pad + " Buzze", false},
  };
  for (const auto& c : cases) EXPECT_EQ((*m)->mayMatch(c.raw), c.want) << c.raw;
}

TEST(SearchMatcher, RawLineTestOfAnExpression) {
  struct Case {
    std::string pattern, raw;
    bool want;
  };
  const Case cases[] = {
      {"need(le|ful)\\d", R"({"text":"NEEDFUL"})", true},
      {"need(le|ful)\\d", R"({"text":"need less"})", false},
      // Texts JSON escapes are never ruled out.
      {"say \"hi\"", R"({"text":"say \"hi\""})", true},
      {"one\ntwo", R"({"text":"one\ntwo"})", true},
      {"x*", "{}", true},
  };
  for (const auto& c : cases) {
    // The first case passes although its letters are upper case and no digit follows: the filter
    // compares folded texts and leaves case and the rest of the expression to find.
    auto m = Matcher::compile({.pattern = c.pattern, .regexp = true, .caseSensitive = true});
    ASSERT_TRUE(m) << c.pattern;
    EXPECT_EQ((*m)->mayMatch(c.raw), c.want) << c.pattern << " " << c.raw;
  }
}

TEST(SearchSnippet, BoundedAndCutAtCharacters) {
  TempDir dir;
  std::string path = dir.sub("p/-w/s.jsonl");
  std::string before, after;
  for (int i = 0; i < 100; ++i) before += "é";
  for (int i = 0; i < 100; ++i) after += "ü";
  writeFile(path, line("user", before + std::string(300, 'x') + after, "2026-03-01T10:00:00Z"));
  auto m = Matcher::compile({.pattern = "x+", .regexp = true});
  ASSERT_TRUE(m);
  // A limit of 0 keeps every hit.
  auto s = searchFile(path, **m, {}, 0);
  ASSERT_EQ(s.hits.size(), 1u);
  std::string want60e, want60u;
  // Each letter takes two bytes, so 60 characters are 120 bytes; context counted in bytes would
  // come out half as long.
  for (int i = 0; i < 60; ++i) want60e += "é", want60u += "ü";
  EXPECT_EQ(s.hits[0].before, want60e);
  EXPECT_EQ(s.hits[0].match, std::string(kSnippetMatchMax, 'x'));
  // The text after starts at the end of the whole 300-byte match, not where the shown match was
  // cut at 200.
  EXPECT_EQ(s.hits[0].after, want60u);

  // Terminal escapes in tool output reach no terminal: every control is a blank.
  writeFile(path, line("user", "x\x1b]0;t\x07needle\xc2\x9bz\x7f", "2026-03-01T10:00:00Z"));
  auto n = Matcher::compile({.pattern = "needle"});
  ASSERT_TRUE(n);
  s = searchFile(path, **n, {}, 0);
  ASSERT_EQ(s.hits.size(), 1u);
  EXPECT_EQ(s.hits[0].before, "x ]0;t ");
  // The two bytes C2 9B are one control character and give one blank, not two.
  EXPECT_EQ(s.hits[0].after, " z ");
}

// What lies in the projects folder is read only as a transcript can be: a
// FIFO or a link to /dev/zero named like one is passed over (reading it would
// wait or never end), and a tool input nested two million levels deep is not
// recursed through.
TEST_F(Search, PassesOverWhatIsNoTranscript) {
  ASSERT_EQ(::mkfifo(dir_.sub("projects/-w-app/fifo.jsonl").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", dir_.sub("projects/-w-app/zero.jsonl"));
  const size_t deep = 2'000'000;
  writeFile(dir_.sub("projects/-w-deep/deep.jsonl"),
            R"({"type":"assistant","timestamp":"2026-03-02T10:00:00Z","message":{"role":)"
            R"("assistant","content":[{"type":"tool_use","name":"x","input":)" +
                std::string(deep, '[') + "\"needle\"" + std::string(deep, ']') + "}]}}\n" +
                line("user", "a needle after it", "2026-03-02T10:00:01Z"));
  setMtime(dir_.sub("projects/-w-deep/deep.jsonl"), 1772445700);
  auto hits = run({.pattern = "needle"});
  EXPECT_NE(std::find(hits.begin(), hits.end(), "deep prompt [a |needle| after it]"), hits.end());
  for (const char* name : {"fifo.jsonl", "zero.jsonl"}) {
    auto m = Matcher::compile({.pattern = "needle"});
    ASSERT_TRUE(m);
    auto s = searchFile(dir_.sub(std::string("projects/-w-app/") + name), **m, {}, 0);
    EXPECT_TRUE(s.hits.empty()) << name;
  }
}

TEST(SearchRoles, Parse) {
  EXPECT_EQ(parseRoles(""), kAllRoles);
  EXPECT_EQ(parseRoles("prompt,tool_output"), kRolePrompt | kRoleToolOutput);
  auto bad = parseRoles("prompt,bogus");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "unknown role \"bogus\"");
}

TEST(SearchTimeBound, Parse) {
  // A result equals a plain value only if it holds one, so these lines check success as well.
  EXPECT_EQ(parseTimeBound(""), 0);
  EXPECT_EQ(parseTimeBound("2026-03-05"), 1772668800000);
  // 09:00 at +01:00 is 08:00 UTC, 28800 s past the midnight above, and the half second adds 500
  // ms.
  EXPECT_EQ(parseTimeBound("2026-03-05T09:00:00.5+01:00"), 1772697600500);
  auto bad = parseTimeBound("yesterday");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "bad time \"yesterday\" (want RFC 3339 or YYYY-MM-DD)");
}

}  // namespace
}  // namespace vorby::transcript
