#include "transcript/line_fields.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vorby::transcript {
namespace {

using namespace od;

// Keeps the raw JSON of what the decoder hands over.
struct RawReader {
  std::string rawContent;
  std::optional<std::string> rawResult;
  error_code content(ondemand::value v) {
    std::string_view raw;
    if (auto e = rawValue(v, raw)) return e;
    rawContent = raw;
    return SUCCESS;
  }
};
struct WithResult : RawReader {
  error_code toolUseResult(ondemand::value v) {
    std::string_view raw;
    if (auto e = rawValue(v, raw)) return e;
    rawResult = std::string(raw);
    return SUCCESS;
  }
};
struct WithoutResult : RawReader {};

// What a decoded line gives, as one comparable value.
struct Got {
  bool ok = false;
  std::string type, uuid, timestamp, sessionId, cwd, gitBranch, aiTitle;
  bool hasMessage = false;
  std::string role, model;
  bool hasContent = false;
  std::string content;
  bool hasUsage = false;
  int64_t in = 0, out = 0, cacheRead = 0, cacheCreation = 0;
  std::optional<std::string> toolUseResult;
  bool operator==(const Got&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "ok=" << g.ok << " type=" << g.type << " uuid=" << g.uuid << " ts=" << g.timestamp
            << " sid=" << g.sessionId << " cwd=" << g.cwd << " branch=" << g.gitBranch
            << " title=" << g.aiTitle << " msg=" << g.hasMessage << " role=" << g.role
            << " model=" << g.model << " hasContent=" << g.hasContent << " content=" << g.content
            << " usage=" << g.hasUsage << " " << g.in << "/" << g.out << "/" << g.cacheRead << "/"
            << g.cacheCreation << " tur=" << g.toolUseResult.value_or("(none)");
}

template <class Reader>
Got decode(const std::string& line, unsigned parts) {
  Padded padded(line);
  LineFields l;
  Reader r;
  Got g;
  g.ok = decodeLine(padded.view(), parts, l, r);
  if (!g.ok) return Got{};
  g.type = l.type, g.uuid = l.uuid, g.timestamp = l.timestamp, g.sessionId = l.sessionId;
  g.cwd = l.cwd, g.gitBranch = l.gitBranch, g.aiTitle = l.aiTitle;
  g.hasMessage = l.hasMessage, g.role = l.role, g.model = l.model;
  g.hasContent = l.hasContent, g.content = r.rawContent;
  g.hasUsage = l.hasUsage, g.in = l.inTokens, g.out = l.outTokens;
  g.cacheRead = l.cacheRead, g.cacheCreation = l.cacheCreation;
  g.toolUseResult = r.rawResult;
  return g;
}

constexpr unsigned kSummaryParts = kLineContext | kMessageMeta;

TEST(DecodeLine, ReadsTheSharedFieldsOfALine) {
  std::string assistant =
      R"({"parentUuid":"p1","isSidechain":false,"userType":"external","cwd":"/w",)"
      R"("sessionId":"s1","version":"2.0.0","gitBranch":"main","type":"assistant",)"
      R"("message":{"id":"m1","type":"message","role":"assistant","model":"claude-opus-4-1",)"
      R"("content":[{"type":"text","text":"hi"}],"stop_reason":null,)"
      R"("usage":{"input_tokens":4,"cache_creation_input_tokens":10,)"
      R"("cache_read_input_tokens":20,"output_tokens":7,"service_tier":"standard"}},)"
      R"("requestId":"r1","uuid":"u1","timestamp":"2026-01-02T10:00:00.000Z"})";
  Got want{.ok = true,
           .type = "assistant",
           .uuid = "u1",
           .timestamp = "2026-01-02T10:00:00.000Z",
           .sessionId = "s1",
           .cwd = "/w",
           .gitBranch = "main",
           .hasMessage = true,
           .role = "assistant",
           .model = "claude-opus-4-1",
           .hasContent = true,
           .content = R"([{"type":"text","text":"hi"}])",
           .hasUsage = true,
           .in = 4,
           .out = 7,
           .cacheRead = 20,
           .cacheCreation = 10};
  EXPECT_EQ(decode<WithoutResult>(assistant, kAllLineParts), want);

  // Parts left out stay empty; the content is handed over all the same.
  Got bare{.ok = true,
           .type = "assistant",
           .timestamp = "2026-01-02T10:00:00.000Z",
           .hasMessage = true,
           .hasContent = true,
           .content = want.content};
  EXPECT_EQ(decode<WithoutResult>(assistant, 0), bare);
}

TEST(DecodeLine, Cases) {
  struct Case {
    std::string line;
    unsigned parts;
    Got want;
  } cases[] = {
      // A tool result line: the record goes to the reader.
      {R"({"type":"user","message":{"role":"user","content":"ok"},)"
       R"("toolUseResult":{"status":"completed"},"aiTitle":"T"})",
       kSummaryParts,
       {.ok = true,
        .type = "user",
        .aiTitle = "T",
        .hasMessage = true,
        .role = "user",
        .hasContent = true,
        .content = R"("ok")",
        .toolUseResult = R"({"status":"completed"})"}},
      {R"({"type":null,"timestamp":null,"message":null,"toolUseResult":null})",
       kAllLineParts,
       {.ok = true, .toolUseResult = "null"}},
      // Damaged or of another form.
      {"not json", kAllLineParts, {}},
      {R"({"type":"user","message":{"role":"user")", kAllLineParts, {}},
      {R"({"type":"user"} x)", kAllLineParts, {}},
      {R"(["type","user"])", kAllLineParts, {}},
      {R"("user")", kAllLineParts, {}},
      {"", kAllLineParts, {}},
      {R"({"type":5})", 0, {}},
      {R"({"timestamp":true})", 0, {}},
      {R"({"message":5})", 0, {}},
      {R"({"message":"hi"})", 0, {}},
      {R"({"message":{"content":"\q"}})", 0, {}},
      // A field of the wrong type rejects the line only for readers that decode it.
      {R"({"type":"user","cwd":5})", kAllLineParts, {}},
      {R"({"type":"user","cwd":5})", kLineUuid | kMessageMeta, {.ok = true, .type = "user"}},
      {R"({"type":"user","uuid":[]})", kAllLineParts, {}},
      {R"({"type":"user","uuid":[]})", kSummaryParts, {.ok = true, .type = "user"}},
      {R"({"message":{"role":7}})", kMessageMeta, {}},
      {R"({"message":{"role":7}})", 0, {.ok = true, .hasMessage = true}},
      {R"({"message":{"usage":{"input_tokens":1.5}}})", kMessageMeta, {}},
      {R"({"message":{"usage":"many"}})", kMessageMeta, {}},
      {R"({"message":{"usage":null,"model":null}})",
       kMessageMeta,
       {.ok = true, .hasMessage = true}},
      {R"({"message":{"usage":{"output_tokens":null,"input_tokens":3}}})",
       kMessageMeta,
       {.ok = true, .hasMessage = true, .hasUsage = true, .in = 3}},
      // A repeated key replaces what the earlier one gave.
      {R"({"type":"user","type":"assistant","message":{"role":"user","content":"a",)"
       R"("usage":{"output_tokens":3}},"message":{"model":"m"}})",
       kMessageMeta,
       {.ok = true, .type = "assistant", .hasMessage = true, .model = "m", .content = R"("a")"}},
      {R"({"message":{"usage":{"output_tokens":3},"usage":{"input_tokens":2}}})",
       kMessageMeta,
       {.ok = true, .hasMessage = true, .hasUsage = true, .in = 2}},
      // A null message leaves the earlier one.
      {R"({"message":{"role":"user","content":"a"},"message":null})",
       kMessageMeta,
       {.ok = true, .hasMessage = true, .role = "user", .hasContent = true, .content = R"("a")"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decode<WithResult>(c.line, c.parts), c.want) << c.line << " parts " << c.parts;
}

TEST(DecodeLine, AReaderWithoutToolResultsSkipsTheRecordUnread) {
  // Damaged inside the record: only a reader that reads it sees the damage.
  std::string line = R"({"type":"user","toolUseResult":{"status":"\q"},"uuid":"u"})";
  EXPECT_EQ(decode<WithoutResult>(line, kAllLineParts),
            (Got{.ok = true, .type = "user", .uuid = "u"}));
  EXPECT_FALSE(decode<WithResult>(R"({"toolUseResult":"\q"})", 0).ok);
}

}  // namespace
}  // namespace vorby::transcript

namespace vorby::transcript {
namespace {

// The walk over content blocks: which objects it visits and what it says of
// the other elements, for each policy and for a visit that stops or fails.
TEST(ForEachBlock, VisitsObjectsStopsOrSkipsTheRest) {
  using namespace od;
  struct Case {
    std::string json;
    NonObject other;
    int stopAfter;  // visits before answering kStopWalk (0: never)
    std::string visited;
    bool met;
    bool ok;
  } cases[] = {
      {R"([{"n":1},{"n":2}])", NonObject::stop, 0, "12", false, true},
      {R"([{"n":1},7,{"n":3}])", NonObject::stop, 0, "1", true, true},
      {R"([{"n":1},7,{"n":3}])", NonObject::skip, 0, "13", true, true},
      {R"([{"n":1},{"n":2},{"n":3}])", NonObject::stop, 2, "12", false, true},
      {R"({"n":1})", NonObject::stop, 0, "", false, true},  // no array: no blocks
      {R"("text")", NonObject::skip, 0, "", false, true},
      {R"([{"n":1},{"n":"x"}])", NonObject::stop, 0, "1", false, false},  // the visit's error
  };
  for (const auto& c : cases) {
    RawValue raw(c.json);
    ondemand::value v;
    ASSERT_FALSE(raw.get(v)) << c.json;
    std::string visited;
    bool met = false;
    auto e = forEachBlock(v, c.other, &met, [&](ondemand::object& o) -> error_code {
      if (auto e = forEachField(o, [&](ondemand::field& f) -> error_code {
            int64_t n = 0;
            if (auto e = f.value().get_int64().get(n)) return e;
            visited += std::to_string(n);
            return SUCCESS;
          }))
        return e;
      // A stop ends this walk only, not one it runs inside.
      return c.stopAfter > 0 && static_cast<int>(visited.size()) >= c.stopAfter ? kStopWalk
                                                                                : SUCCESS;
    });
    EXPECT_EQ(visited, c.visited) << c.json;
    EXPECT_EQ(met, c.met) << c.json;
    EXPECT_EQ(e == SUCCESS, c.ok) << c.json;
  }
}

}  // namespace
}  // namespace vorby::transcript
