#include "mesh/syncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/log.h"
#include "https/testing/fake_client.h"
#include "sys/fs.h"
#include "sys/testing/fakes.h"
#include "transcript/test_util.h"

namespace vorby::mesh {
namespace {

using https::testing::FakeHttpsClient;
using transcript::SessionDigest;
using transcript::SessionScanner;
using transcript::testing::TempDir;
using transcript::testing::writeFile;

constexpr char kToken[] = "mt-SECRET/+ 7";
constexpr int64_t kMiB = int64_t{1} << 20;

State syncState() {
  State s;
  s.Host = "hub.example.com:8443";
  s.MeshToken = kToken;
  return s;
}

// A fake clock that ends a run: its sleeps return at once, moving time on by
// the sleep, until `sleeps` of them have passed; the next one stops the run.
class RunClock : public sys::testing::FakeClock {
 public:
  RunClock(std::stop_source& src, int sleeps) : src_(src), left_(sleeps) {}
  bool sleepFor(std::stop_token stop, std::chrono::milliseconds d) override {
    if (left_-- == 0) {
      src_.request_stop();
      return false;
    }
    return FakeClock::sleepFor(stop, d);
  }

 private:
  std::stop_source& src_;
  int left_;
};

struct Logs {
  std::vector<std::string> lines;
  LogCapture capture{[this](std::string_view l) {
    // Without the date and time.
    std::string line(l.substr(l.find("vorby")));
    if (line.ends_with('\n')) line.pop_back();
    lines.push_back(line);
  }};
};

class SyncerTest : public ::testing::Test {
 protected:
  SyncerTest() { std::filesystem::create_directories(tmp_.sub("projects")); }
  SyncEnv env() { return SyncEnv{hub_, clock_, scanner_}; }
  std::vector<https::HttpsRequest> puts() {
    std::vector<https::HttpsRequest> out;
    for (auto& r : hub_.requests())
      if (r.method == "PUT") out.push_back(r);
    return out;
  }
  // A transcript of n bytes (not parsed here), as a digest whose scan saw `size`.
  SessionDigest file(const std::string& sid, int64_t n, int64_t size) {
    SessionDigest d;
    d.SessionID = sid;
    d.Path = tmp_.sub(sid + ".jsonl");
    std::string data;
    for (int64_t i = 0; i < n; ++i) data += static_cast<char>('a' + i % 26);
    writeFile(d.Path, data);
    d.Size = size;
    return d;
  }

  TempDir tmp_;
  FakeHttpsClient hub_;
  sys::testing::FakeClock clock_;
  SessionScanner scanner_{
      {.projectsDir = [this] { return tmp_.sub("projects"); }, .clock = &clock_, .watch = false}};
};

TEST_F(SyncerTest, SummaryCarriesTheSnapshotFieldsInOrder) {
  transcript::claudeSnapshot full;
  full.SessionID = "s1";
  full.Cwd = "/w";
  full.Title = "Fix it";
  full.Model = "opus";
  full.State = "idle";
  full.Turns = 3;
  full.Tokens = 3210;
  full.LastTs = "2026-03-01T09:00:02Z";
  full.GitBranch = "main";
  full.Preview = "done <ok>";
  full.MsgCount = 9;  // not sent
  full.FirstPrompt = "fix";
  transcript::claudeSnapshot bare;
  bare.SessionID = "s2";
  std::vector<SessionDigest> digests(2);
  static_cast<transcript::claudeSnapshot&>(digests[0]) = full;
  static_cast<transcript::claudeSnapshot&>(digests[1]) = bare;
  digests[0].Path = "/secret/path.jsonl";
  digests[0].Size = 99;

  hub_.reply(200, R"({"have":{"s1":5,"gone":7}})");
  auto have = pushSummaries({}, env(), syncState(), digests);
  ASSERT_TRUE(have);
  EXPECT_EQ(*have, (HaveMap{{"s1", 5}, {"gone", 7}}));
  auto req = hub_.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://hub.example.com:8443/api/device/sessions?token=mt-SECRET%2F%2B+7");
  EXPECT_EQ(req.headers, (decltype(req.headers){{"Content-Type", "application/json"}}));
  EXPECT_EQ(req.body,
            R"({"sessions":[{"id":"s1","cwd":"/w","title":"Fix it","model":"opus","state":"idle",)"
            R"("turns":3,"tokens":3210,"last_ts":"2026-03-01T09:00:02Z","git_branch":"main",)"
            R"("preview":"done \u003cok\u003e"},{"id":"s2","turns":0,"tokens":0}]})");

  hub_.reply(200, R"({"have":{}})");
  ASSERT_TRUE(pushSummaries({}, env(), syncState(), {}));
  EXPECT_EQ(hub_.requests().at(1).body, R"({"sessions":[]})");
}

TEST_F(SyncerTest, SummaryAnswers) {
  struct Case {
    std::function<void(FakeHttpsClient&)> answer;
    std::optional<HaveMap> have;
    std::vector<std::string> logs;
  };
  const Case cases[] = {
      {[](auto& h) { h.reply(200, R"({"have":{"a":1,"b":null}})"); },
       HaveMap{{"a", 1}, {"b", 0}},
       {}},
      {[](auto& h) { h.reply(200, R"({})"); }, HaveMap{}, {}},
      {[](auto& h) { h.reply(200, R"({"have":null})"); }, HaveMap{}, {}},
      {[](auto& h) { h.reply(200, "null"); }, HaveMap{}, {}},
      {[](auto& h) { h.reply(200, "<html>"); }, std::nullopt, {}},
      {[](auto& h) { h.reply(200, R"({"have":{"a":"1"}})"); },
       HaveMap{{"a", 0}},
       {"vorby: sync: the hub's byte count for \"a\" is not a length (string): taken as nothing "
        "held"}},
      {[](auto& h) { h.reply(200, R"({"have":[1]})"); }, std::nullopt, {}},
      {[](auto& h) { h.reply(500, R"({"have":{}})"); },
       std::nullopt,
       {"vorby: sync push: HTTP 500"}},
      {[](auto& h) { h.failWith("connect hub.example.com:8443: connection refused"); },
       std::nullopt,
       {"vorby: sync push failed: connect hub.example.com:8443: connection refused"}},
  };
  for (const auto& c : cases) {
    FakeHttpsClient hub;
    c.answer(hub);
    Logs logs;
    auto have = pushSummaries({}, SyncEnv{hub, clock_, scanner_}, syncState(), {});
    EXPECT_EQ(have, c.have) << hub.requests().size();
    EXPECT_EQ(logs.lines, c.logs);
  }
}

// The hub's side of the upload in each case, and the uploads that follow from it.
TEST_F(SyncerTest, TailUploadFollowsTheHubsLength) {
  using Answer = std::pair<int, std::string>;
  struct Case {
    const char* name;
    int64_t fileBytes, scanned, start;
    std::vector<Answer> answers;                    // in order; none left over
    std::vector<std::pair<int64_t, int64_t>> puts;  // (from, length)
    std::vector<std::string> logs;
  };
  const int64_t big = 5 * kMiB / 2;
  const Case cases[] = {
      {"new transcript in 1 MiB chunks",
       big,
       big,
       0,
       {{200, R"({"bytes":1048576})"},
        {200, R"({"bytes":2097152})"},
        {200, R"({"bytes":2621440})"}},
       {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, kMiB / 2}},
       {}},
      {"tail from the hub's length", 300, 300, 100, {{200, R"({"bytes":300})"}}, {{100, 200}}, {}},
      {"409 ahead goes on from the hub's length",
       300,
       300,
       0,
       {{409, R"({"bytes":200})"}, {200, R"({"bytes":300})"}},
       {{0, 300}, {200, 100}},
       {}},
      {"409 behind ends", 300, 300, 100, {{409, R"({"bytes":40})"}}, {{100, 200}}, {}},
      {"409 at the offset ends", 300, 300, 100, {{409, R"({"bytes":100})"}}, {{100, 200}}, {}},
      {"200 without bytes ends",
       300,
       300,
       0,
       {{200, R"({})"}},
       {{0, 300}},
       {"vorby: sync blob 0123456\xc3\xa9: the hub answered 0 bytes for 300 sent of 300: upload "
        "ended"}},
      {"200 with an unreadable answer ends",
       300,
       300,
       0,
       {{200, "oops"}},
       {{0, 300}},
       {"vorby: sync blob 0123456\xc3\xa9: the hub answered 0 bytes for 300 sent of 300: upload "
        "ended"}},
      {"200 below what was sent ends",
       big,
       big,
       0,
       {{200, R"({"bytes":1})"}},
       {{0, kMiB}},
       {"vorby: sync blob 0123456\xc3\xa9: the hub answered 1 bytes for 1048576 sent of 2621440: "
        "upload ended"}},
      {"a length beyond the file ends",
       300,
       300,
       0,
       {{409, R"({"bytes":301})"}},
       {{0, 300}},
       {"vorby: sync blob 0123456\xc3\xa9: the hub answered 301 bytes for 300 sent of 300: upload "
        "ended"}},
      {"shrunk since the scan: what is there, then stop",
       200,
       300,
       0,
       {{200, R"({"bytes":200})"}, {200, R"({"bytes":200})"}},
       {{0, 200}, {200, 0}},
       {}},
      {"other status ends with a log line",
       300,
       300,
       0,
       {{503, "busy"}},
       {{0, 300}},
       {"vorby: sync blob 0123456\xc3\xa9: HTTP 503"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpsClient hub;
    for (const auto& [status, body] : c.answers) hub.reply(status, body);
    auto d = file("0123456\xc3\xa9/9 x", c.fileBytes, c.scanned);
    std::string data = *sys::readRegularFile(d.Path);
    Logs logs;
    pushBlobTail({}, SyncEnv{hub, clock_, scanner_}, syncState(), c.start, d);
    auto reqs = hub.requests();
    ASSERT_EQ(reqs.size(), c.puts.size());
    for (size_t i = 0; i < reqs.size(); ++i) {
      auto [from, length] = c.puts[i];
      EXPECT_EQ(reqs[i].method, "PUT");
      EXPECT_EQ(reqs[i].url,
                "https://hub.example.com:8443/api/device/sessions/"
                "0123456%C3%A9%2F9%20x/blob?token=mt-SECRET%2F%2B+7&from=" +
                    std::to_string(from));
      EXPECT_EQ(reqs[i].headers,
                (decltype(reqs[i].headers){{"Content-Type", "application/x-ndjson"}}));
      EXPECT_TRUE(reqs[i].body == data.substr(from, length)) << "put " << i;
    }
    EXPECT_EQ(logs.lines, c.logs);
  }
}

// What one upload's answer means for the next: the hub's length, and whether
// to go on from it.
TEST_F(SyncerTest, BlobAnswers) {
  struct Case {
    int status;
    const char* body;
    int64_t offset, length;
    bool goOn;
  };
  const Case cases[] = {
      {200, R"({"bytes":7})", 5, 7, true},  {200, R"({"bytes":"7"})", 5, 0, true},
      {409, R"({"bytes":9})", 5, 9, true},  {409, R"({"bytes":5})", 5, 5, false},
      {409, R"({"bytes":2})", 5, 2, false}, {404, R"({"bytes":9})", 5, 0, false},
  };
  for (const auto& c : cases) {
    FakeHttpsClient hub;
    hub.reply(c.status, c.body);
    auto r = putBlob({}, SyncEnv{hub, clock_, scanner_}, syncState(), "abc", c.offset, "x");
    EXPECT_EQ(r.length, c.length) << c.status << " " << c.body;
    EXPECT_EQ(r.goOn, c.goOn) << c.status << " " << c.body;
  }
}

TEST_F(SyncerTest, BlobFailuresStop) {
  Logs logs;
  hub_.failWith("send to hub.example.com:8443: broken pipe");
  auto r = putBlob({}, env(), syncState(), "abc", 0, "x");
  EXPECT_FALSE(r.goOn);
  EXPECT_EQ(r.length, 0);
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            "vorby: sync blob failed: send to hub.example.com:8443: broken pipe"}));
  // A transcript that cannot be opened is not uploaded.
  SessionDigest gone;
  gone.SessionID = "s";
  gone.Path = tmp_.sub("missing.jsonl");
  gone.Size = 10;
  pushBlobTail({}, env(), syncState(), 0, gone);
  EXPECT_EQ(hub_.requests().size(), 1u);
}

// A pass at once, then one per 20 s tick; a pass that overruns its tick is
// followed by the next at once, and the grid stays where it was.
TEST_F(SyncerTest, PassesFollowTheTicker) {
  struct Case {
    int64_t firstPassMs;
    std::vector<int64_t> passesAt;
  };
  const Case cases[] = {
      {0, {0, 20000, 40000, 60000}},
      {5000, {0, 20000, 40000, 60000}},
      {50000, {0, 50000, 60000, 80000, 100000}},
  };
  for (const auto& c : cases) {
    std::stop_source src;
    RunClock clock(src, 3);
    FakeHttpsClient hub;
    std::vector<int64_t> at;
    hub.otherwise([&](const https::HttpsRequest&, std::stop_token) -> Result<https::HttpsResponse> {
      at.push_back(clock.monotonicMillis());
      if (at.size() == 1) clock.advanceMillis(c.firstPassMs);
      return https::HttpsResponse{200, R"({"have":{}})"};
    });
    runSyncer(src.get_token(), SyncEnv{hub, clock, scanner_}, syncState());
    EXPECT_EQ(at, c.passesAt) << c.firstPassMs;
  }
}

TEST_F(SyncerTest, NoTokenOrHostNoSync) {
  for (auto change : {+[](State& s) { s.MeshToken.clear(); }, +[](State& s) { s.Host.clear(); }}) {
    State s = syncState();
    change(s);
    std::stop_source src;
    RunClock clock(src, 3);
    runSyncer(src.get_token(), SyncEnv{hub_, clock, scanner_}, s);
  }
  EXPECT_TRUE(hub_.requests().empty());
}

// Each session goes from what the hub holds of it, in the scan's order; one it
// holds whole is left alone.
TEST_F(SyncerTest, PassUploadsWhatTheHubLacks) {
  auto line = [](const char* sid, const char* text) {
    return fmt::format(
        R"({{"type":"user","sessionId":"{}","cwd":"/w","timestamp":"2026-03-01T09:00:00Z",)"
        R"("message":{{"role":"user","content":"{}"}}}})"
        "\n",
        sid, text);
  };
  const std::string a = line("sa", "one"), b = line("sb", "two"), c = line("sc", "three");
  writeFile(tmp_.sub("projects/p/a.jsonl"), a);
  writeFile(tmp_.sub("projects/p/b.jsonl"), b);
  writeFile(tmp_.sub("projects/q/c.jsonl"), c);
  hub_.reply(200, fmt::format(R"({{"have":{{"sa":{},"sb":10,"old":3}}}})", a.size()));
  hub_.otherwise([](const https::HttpsRequest&, std::stop_token) -> Result<https::HttpsResponse> {
    return https::HttpsResponse{409, R"({"bytes":0})"};
  });
  syncOnce({}, env(), syncState());
  auto sent = puts();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_TRUE(sent[0].url.starts_with("https://hub.example.com:8443/api/device/sessions/sb/blob?"));
  EXPECT_TRUE(sent[0].url.ends_with("&from=10"));
  EXPECT_EQ(sent[0].body, b.substr(10));
  EXPECT_TRUE(sent[1].url.starts_with("https://hub.example.com:8443/api/device/sessions/sc/blob?"));
  EXPECT_TRUE(sent[1].url.ends_with("&from=0"));
  EXPECT_EQ(sent[1].body, c);
}

// Each bad count costs its own session alone, and is logged once over passes.
TEST_F(SyncerTest, BadHaveValuesAreNothingHeldForTheirSessionAlone) {
  const char* answer =
      R"({"have":{"good":5,"float":1.5,"text":"7","huge":9223372036854775808,"list":[1],)"
      R"("neg":-3,"object":{}}})";
  const HaveMap want{{"good", 5}, {"float", 0}, {"text", 0},  {"huge", 0},
                     {"list", 0}, {"neg", 0},   {"object", 0}};
  SyncNotes notes;
  SyncEnv e{hub_, clock_, scanner_, &notes};
  Logs logs;
  for (int pass = 0; pass < 2; ++pass) {
    hub_.reply(200, answer);
    auto have = pushSummaries({}, e, syncState(), {});
    EXPECT_EQ(have, want);
  }
  auto line = [](const char* sid, const char* what) {
    return fmt::format(
        "vorby: sync: the hub's byte count for \"{}\" is not a length ({}): taken as nothing held",
        sid, what);
  };
  EXPECT_EQ(logs.lines, (std::vector<std::string>{
                            line("float", "number"), line("huge", "number"), line("list", "array"),
                            line("neg", "-3"), line("object", "object"), line("text", "string")}));
}

// A hub that keeps acknowledging one byte more than it was asked to start
// from gets the file once, and one chunk more, per pass.
TEST_F(SyncerTest, AHubThatNeverTakesTheBytesGetsThemOnce) {
  const int64_t size = 5 * kMiB / 2;
  for (int status : {200, 409}) {
    SCOPED_TRACE(status);
    FakeHttpsClient hub;
    int64_t sent = 0;
    hub.otherwise(
        [&](const https::HttpsRequest& r, std::stop_token) -> Result<https::HttpsResponse> {
          sent += int64_t(r.body.size());
          int64_t from = std::stoll(r.url.substr(r.url.rfind("&from=") + 6));
          return https::HttpsResponse{status, fmt::format(R"({{"bytes":{}}})", from + 1)};
        });
    auto d = file("s", size, size);
    Logs logs;
    pushBlobTail({}, SyncEnv{hub, clock_, scanner_}, syncState(), 0, d);
    EXPECT_LE(sent, size + kSyncChunk);
    if (status == 200) {
      EXPECT_EQ(hub.requests().size(), 1u);
      EXPECT_EQ(logs.lines, (std::vector<std::string>{
                                "vorby: sync blob s: the hub answered 1 bytes for 1048576 sent "
                                "of 2621440: upload ended"}));
    }
  }
}

// One transcript file, one session at the hub: ids that are not plain names
// stay home, and an id several files carry is the session of the file named
// after it.
TEST_F(SyncerTest, OnlySessionsWithOneIdentityAreSynced) {
  auto line = [](const std::string& sid) {
    return fmt::format(
        R"({{"type":"user","sessionId":"{}","cwd":"/w","timestamp":"2026-03-01T09:00:00Z",)"
        R"("message":{{"role":"user","content":"hi"}}}})"
        "\n",
        sid);
  };
  writeFile(tmp_.sub("projects/p/dotdot.jsonl"), line(".."));
  writeFile(tmp_.sub("projects/p/slash.jsonl"), line("a/../../x"));
  writeFile(tmp_.sub("projects/p/dup.jsonl"), line("dup"));
  writeFile(tmp_.sub("projects/q/copy.jsonl"), line("dup"));
  writeFile(tmp_.sub("projects/p/twin1.jsonl"), line("twin"));
  writeFile(tmp_.sub("projects/q/twin2.jsonl"), line("twin"));
  writeFile(tmp_.sub("projects/q/other.jsonl"), line("solo"));
  hub_.reply(200, R"({"have":{}})");
  hub_.otherwise([](const https::HttpsRequest& r, std::stop_token) -> Result<https::HttpsResponse> {
    return https::HttpsResponse{200, fmt::format(R"({{"bytes":{}}})", r.body.size())};
  });
  SyncNotes notes;
  Logs logs;
  syncOnce({}, SyncEnv{hub_, clock_, scanner_, &notes}, syncState());
  auto reqs = hub_.requests();
  ASSERT_EQ(reqs.size(), 3u);
  auto summary = nlohmann::json::parse(reqs[0].body)["sessions"];
  std::vector<std::string> ids;
  for (const auto& s : summary) ids.push_back(s["id"]);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"dup", "solo"}));
  std::vector<std::string> urls = {reqs[1].url.substr(0, reqs[1].url.find('?')),
                                   reqs[2].url.substr(0, reqs[2].url.find('?'))};
  std::sort(urls.begin(), urls.end());
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://hub.example.com:8443/api/device/sessions/dup/blob",
                      "https://hub.example.com:8443/api/device/sessions/solo/blob"}));
  std::sort(logs.lines.begin(), logs.lines.end());
  auto p = [&](const char* rel) { return tmp_.sub(std::string("projects/") + rel); };
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{
                "vorby: sync: " + p("p/dotdot.jsonl") +
                    " is not synced: its session id \"..\" is not a plain name",
                "vorby: sync: " + p("p/slash.jsonl") +
                    " is not synced: its session id \"a/../../x\" is not a plain name",
                "vorby: sync: " + p("p/twin1.jsonl") +
                    " is not synced: other transcripts carry its session id \"twin\" and none "
                    "is named after it",
                "vorby: sync: " + p("q/copy.jsonl") +
                    " is not synced: its session id \"dup\" is the session of dup.jsonl",
                "vorby: sync: " + p("q/twin2.jsonl") +
                    " is not synced: other transcripts carry its session id \"twin\" and none "
                    "is named after it",
            }));
}

TEST_F(SyncerTest, ScanFailureEndsThePass) {
  Logs logs;
  // A projects directory that cannot be listed (a missing one holds no sessions).
  std::filesystem::remove(tmp_.sub("projects"));
  std::ofstream(tmp_.sub("projects")) << "not a folder";
  syncOnce({}, env(), syncState());
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(logs.lines,
            (std::vector<std::string>{"vorby: sync scan failed: open " + tmp_.sub("projects") +
                                      ": Not a directory"}));
}

}  // namespace
}  // namespace vorby::mesh
