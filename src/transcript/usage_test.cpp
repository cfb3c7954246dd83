#include "transcript/usage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "base/testing/no_threads.h"
#include "transcript/test_util.h"

namespace vorby::transcript {
namespace {

using nlohmann::json;
using testing::TempDir;
using testing::writeFile;

// Gives one transcript line with its newline, so that calls can be joined with + to make a whole
// file. The line carries no session id, so the report can tell sessions apart only by where the
// file lies.
std::string assistant(const std::string& id, const std::string& req, const std::string& model,
                      const std::string& ts, int in, int out, int cw, int cr,
                      const std::string& cwd) {
  json l = {{"type", "assistant"},
            {"cwd", cwd},
            {"requestId", req},
            {"timestamp", ts},
            {"message",
             {{"id", id},
              {"role", "assistant"},
              {"model", model},
              {"content", json::array({{{"type", "text"}, {"text", "hi"}}})},
              {"usage",
               {{"input_tokens", in},
                {"output_tokens", out},
                {"cache_creation_input_tokens", cw},
                {"cache_read_input_tokens", cr}}}}}};
  return l.dump() + "\n";
}

// Session a (in /w/app) with a subagent, and session b (in /w/b), resumed
// from a: it holds a copy of a's first message.
//   m1 opus-4-5, 03-01, written over two lines (output 5, then 50):
//      10 in, 50 out, 100 cache write, 1000 cache read = $0.002425
//   m2 sonnet, 03-02: 20 in, 30 out, 2000 cache read    = $0.00111
//   m4 haiku-4-5 (a's subagent), 03-02: 100 in, 200 out = $0.0011
//   m3 mystery-model (b), 03-02: 7 in, 3 out            = no price
class Usage : public ::testing::Test {
 protected:
  Usage() {
    const std::string opus = "claude-opus-4-5-20251101";
    std::string m1a =
        assistant("m1", "r1", opus, "2026-03-01T10:00:00Z", 10, 5, 100, 1000, "/w/app");
    std::string m1b =
        assistant("m1", "r1", opus, "2026-03-01T10:00:00Z", 10, 50, 100, 1000, "/w/app");
    // Both m1 lines share message id and request id and differ only in output, 5 and then 50. The
    // tests expect 50 and one message, so neither a sum (55) nor the first line alone would pass.
    writeFile(dir_.sub("projects/-w-app/a.jsonl"),
              R"({"type":"ai-title","aiTitle":"Counting","sessionId":"a"})"
              "\n" +
                  m1a + m1b +
                  assistant("m2", "r2", "claude-sonnet-4-5-20250929", "2026-03-02T10:00:00Z", 20,
                            30, 0, 2000, "/w/app") +
                  // Claude Code's own messages cost nothing and are not counted.
                  assistant("s1", "", "<synthetic>", "2026-03-02T10:00:01Z", 0, 0, 0, 0, "/w/app"));
    // This file lies below the folder named after session a, and its tokens are expected in a's
    // row rather than in a row of their own.
    writeFile(dir_.sub("projects/-w-app/a/subagents/agent-x.jsonl"),
              assistant("m4", "r4", "claude-haiku-4-5", "2026-03-02T11:00:00Z", 100, 200, 0, 0,
                        "/w/app"));
    // The copied m1 keeps its ids but has b's folder as cwd. If it were counted again, b would
    // show two messages and a cost instead of one message and no cost.
    writeFile(
        dir_.sub("projects/-w-b/b.jsonl"),
        assistant("m1", "r1", opus, "2026-03-01T10:00:00Z", 10, 50, 100, 1000, "/w/b") +
            assistant("m3", "r3", "mystery-model", "2026-03-02T12:00:00Z", 7, 3, 0, 0, "/w/b"));
  }

  // The result goes through text into plain json so that it can be compared with parsed literals.
  // A failed report is recorded by EXPECT_TRUE, since ASSERT cannot be used in a function that
  // returns a value, and the caller gets a null json.
  json report(UsageQuery q, const PriceTable& prices = builtinPrices()) {
    auto r = usageReport(dir_.sub("projects"), q, prices);
    EXPECT_TRUE(r.has_value());
    return r ? json::parse(toJSON(*r).dump()) : json();
  }

  // The test framework builds a new fixture for each test, so a file one test adds, such as
  // prices.json, is not seen by another.
  TempDir dir_;
};

TEST_F(Usage, ByDayEachMessageOnceWithItsPrice) {
  json want = R"({
    "group": "day",
    "rows": [
      {"key": "2026-03-01", "input": 10, "output": 50, "cache_write": 100, "cache_read": 1000,
       "messages": 1, "cost": 0.002425, "partial": false,
       "models": [{"model": "claude-opus-4-5-20251101", "input": 10, "output": 50,
                   "cache_write": 100, "cache_read": 1000, "messages": 1, "cost": 0.002425}]},
      {"key": "2026-03-02", "input": 127, "output": 233, "cache_write": 0, "cache_read": 2000,
       "messages": 3, "cost": 0.00221, "partial": true,
       "models": [
         {"model": "claude-haiku-4-5", "input": 100, "output": 200, "cache_write": 0,
          "cache_read": 0, "messages": 1, "cost": 0.0011},
         {"model": "claude-sonnet-4-5-20250929", "input": 20, "output": 30, "cache_write": 0,
          "cache_read": 2000, "messages": 1, "cost": 0.00111},
         {"model": "mystery-model", "input": 7, "output": 3, "cache_write": 0,
          "cache_read": 0, "messages": 1, "cost": null}]}
    ],
    "total": {"key": "total", "input": 137, "output": 283, "cache_write": 100,
              "cache_read": 3000, "messages": 4, "cost": 0.004635, "partial": true},
    "prices": [
      {"model": "claude-opus-4-5-20251101", "input": 5.0, "output": 25.0, "cache_write": 6.25,
       "cache_write_1h": 10.0, "cache_read": 0.5},
      {"model": "claude-sonnet-4-5-20250929", "input": 3.0, "output": 15.0, "cache_write": 3.75,
       "cache_write_1h": 6.0, "cache_read": 0.3,
       "long_context": {"above": 200000, "input": 6.0, "output": 22.5, "cache_write": 7.5,
                        "cache_write_1h": 12.0, "cache_read": 0.6}},
      {"model": "claude-haiku-4-5-20251001", "input": 1.0, "output": 5.0, "cache_write": 1.25,
       "cache_write_1h": 2.0, "cache_read": 0.1}
    ],
    "price_file": null,
    "unpriced": ["mystery-model"],
    "files": 3
  })"_json;
  json got = report({});
  got["total"].erase("models");
  got.erase("bytes");
  EXPECT_EQ(got, want) << got.dump(2);
}

// Without a thread to spare one reader counts every file: the same report.
TEST_F(Usage, OneReaderAloneCountsTheSameWhenNoThreadCanStart) {
  const std::string want = report({}).dump();
  int status = vorby::testing::inChild([&] {
    if (!vorby::testing::banNewThreads()) return 10;
    auto got = report({}).dump();
    return got == want ? 0 : 11;
  });
  EXPECT_EQ(status, 0);
}

TEST_F(Usage, GroupsAndRange) {
  // The copy in b counts for a, where it was met first.
  json s = report({.group = UsageGroup::session});
  ASSERT_EQ(s["rows"].size(), 2u);
  EXPECT_EQ(s["rows"][0]["key"], "a");
  EXPECT_EQ(s["rows"][0]["title"], "Counting");
  EXPECT_EQ(s["rows"][0]["cwd"], "/w/app");
  EXPECT_EQ(s["rows"][0]["messages"], 3);
  // Costs are compared as exact doubles here, so even a change in the order of additions or in
  // rounding can break this line.
  EXPECT_EQ(s["rows"][0]["cost"], 0.004635);
  EXPECT_EQ(s["rows"][1]["key"], "b");
  EXPECT_EQ(s["rows"][1]["messages"], 1);
  // A row with no priced message at all has a null cost and is not partial; the flag is for rows
  // where some messages have a price and others do not.
  EXPECT_EQ(s["rows"][1]["cost"], nullptr);
  EXPECT_EQ(s["rows"][1]["partial"], false);

  json p = report({.group = UsageGroup::project});
  ASSERT_EQ(p["rows"].size(), 2u);
  EXPECT_EQ(p["rows"][0]["key"], "/w/app");
  EXPECT_EQ(p["rows"][1]["key"], "/w/b");

  // From 2026-03-02T00:00:00Z on.
  json d = report({.fromMs = 1772409600000});
  // m1 is from 10:00 on the day before and drops out, which leaves m2, m3 and m4.
  ASSERT_EQ(d["rows"].size(), 1u);
  EXPECT_EQ(d["rows"][0]["key"], "2026-03-02");
  EXPECT_EQ(d["total"]["messages"], 3);
}

TEST_F(Usage, PriceFile) {
  std::string file = dir_.sub("prices.json");
  writeFile(file,
            R"({"prices":[{"match":"mystery","input":1,"output":1,"cache_write":0,"cache_read":0},
                          {"match":"opus","input":0,"output":0,"cache_write":0,"cache_read":0}]})");
  auto prices = loadPrices(file);
  ASSERT_TRUE(prices) << prices.error().message;
  json r = report({.group = UsageGroup::model}, *prices);
  EXPECT_EQ(r["price_file"], file);
  EXPECT_EQ(r["unpriced"], json::array());
  EXPECT_EQ(r["total"]["cost"], 0.00222);  // 0.00111 + 0.0011 + 10 tokens at $1
  EXPECT_EQ(r["prices"][0]["match"], "mystery");

  struct Case {
    std::string text, want;
  };
  const Case bad[] = {
      {"[]", "want {\"prices\": [...]}"},
      {R"({"prices":[{"input":1}]})", "each price needs a non-empty \"match\" text"},
      {R"({"prices":[{"match":"x","input":1,"output":-1,"cache_write":0,"cache_read":0}]})",
       "price \"x\" needs a number \"output\" of 0 or more"},
  };
  for (const auto& c : bad) {
    writeFile(file, c.text);
    auto r = loadPrices(file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, "price file " + file + ": " + c.want);
  }
  EXPECT_EQ(loadPrices(dir_.sub("none.json"))->entries, builtinPrices().entries);

  // Not a price file at all: refused at once, never waited on or read without end.
  std::string fifo = dir_.sub("fifo.json"), zero = dir_.sub("zero.json"),
              big = dir_.sub("big.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", zero);
  writeFile(big, R"({"prices":[],"pad":")" + std::string(5 << 20, ' ') + "\"}");
  const std::pair<std::string, std::string> unread[] = {
      {fifo, "not a regular file: " + fifo},
      {zero, "not a regular file: " + zero},
      {big, "read " + big + ": file larger than 4194304 bytes"}};
  for (const auto& [path, why] : unread) {
    auto r = loadPrices(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message, "price file " + path + ": cannot be read: " + why);
  }
  // Nested past the depth limit: refused before it becomes a tree.
  writeFile(file, R"({"prices":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_EQ(loadPrices(file).error().message, "price file " + file + ": want {\"prices\": [...]}");
}

// Real Claude Code transcripts: 305 assistant lines with usage make 197 API
// messages (counted apart from this code, by message and request id, with the
// largest figures), all Sonnet 4: 1,040 + 56,515 + 198,421 + 4,075,332 tokens at
// $3, $15, $3.75 and $0.30 per million = $2.81752335.
TEST(UsageFixture, ClaudeCodeViewerSample) {
  auto r = usageReport(
      testing::fixture("transcripts/d-kimuson__claude-code-viewer/mock-global-claude-dir/projects"),
      {.group = UsageGroup::model}, builtinPrices());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(r->rows[0].key, "claude-sonnet-4-20250514");
  const TokenCounts& t = r->total.tokens;
  EXPECT_EQ(t.messages, 197);
  EXPECT_EQ(t.input, 1040);
  EXPECT_EQ(t.output, 56515);
  EXPECT_EQ(t.cacheWrite, 198421);
  EXPECT_EQ(t.cacheRead, 4075332);
  // The cost is a sum of fractions, so it is compared within a small tolerance, while the token
  // counts above must match exactly.
  EXPECT_NEAR(*r->total.cost, 2.81752335, 1e-9);
}


// Every real transcript of the fixtures, each model family's messages priced apart from this
// code (a script that reads the same lines, keeps each message once by message and request id
// with its largest figures, and prices five-minute and one-hour cache writes at their own
// rates). Opus 4.6 and 4.7 agree with what the most widely used usage reporter gives for the
// same files ($28.06 and $5.45).
TEST(UsageFixture, EveryModelFamilyAtItsListPrice) {
  TempDir dir;
  int n = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(testing::fixture("transcripts"))) {
    if (e.path().extension() != ".jsonl") continue;
    std::filesystem::create_directories(dir.sub("projects/-fixtures"));
    std::filesystem::create_symlink(e.path(),
                                    dir.sub("projects/-fixtures/" + std::to_string(n++) + ".jsonl"));
  }
  auto r = usageReport(dir.sub("projects"), {.group = UsageGroup::model}, builtinPrices());
  ASSERT_TRUE(r);
  struct Want {
    int64_t messages;
    double cost;
  };
  const std::map<std::string, Want> want = {
      {"claude-3-sonnet", {4, 0.000735}},
      {"claude-3-sonnet-20240229", {3, 0.006210}},
      {"claude-haiku-4-5-20251001", {203, 2.045851}},
      {"claude-opus-4-20250514", {36, 2.754602}},
      {"claude-opus-4-5-20251101", {270, 11.883257}},
      {"claude-opus-4-6", {422, 28.057049}},
      {"claude-opus-4-7", {84, 5.451493}},
      {"claude-opus-4-8", {5, 0.000750}},
      {"claude-sonnet-4", {1, 0.001779}},
      {"claude-sonnet-4-20250514", {354, 6.911682}},
      {"claude-sonnet-4-5-20250929", {235, 6.962198}},
      {"claude-sonnet-4-6", {5, 0.000450}},
  };
  std::map<std::string, Want> got;
  for (const auto& row : r->rows)
    if (row.cost) got[row.key] = {row.tokens.messages, *row.cost};
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [model, w] : want) {
    ASSERT_TRUE(got.count(model)) << model;
    EXPECT_EQ(got[model].messages, w.messages) << model;
    EXPECT_NEAR(got[model].cost, w.cost, 1e-6) << model;
  }
}

// A message written over several lines by a Claude Code behind a gateway that sends no request
// id is counted once, with its largest figures.
TEST(UsageLines, MessageWithoutRequestIdOnce) {
  TempDir dir;
  writeFile(dir.sub("projects/-w/s.jsonl"),
            assistant("m1", "", "claude-opus-4-6", "2026-03-01T10:00:00Z", 10, 5, 0, 0, "/w") +
                assistant("m1", "", "claude-opus-4-6", "2026-03-01T10:00:00Z", 10, 40, 0, 0, "/w") +
                assistant("", "", "claude-opus-4-6", "2026-03-01T10:00:01Z", 1, 1, 0, 0, "/w"));
  auto r = usageReport(dir.sub("projects"), {}, builtinPrices());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->total.tokens.messages, 2);  // m1 once; the line without any id as it comes
  EXPECT_EQ(r->total.tokens.input, 11);
  EXPECT_EQ(r->total.tokens.output, 41);
}

}  // namespace
}  // namespace vorby::transcript
