/*
 * Checks GET /search and GET /usage over HTTP on transcripts written into a private home. The
 * fixture points the environment at a fresh directory and starts a server that adds two paths to
 * the real routes, /slow/search and /paused/search, which pause after each session. These pauses
 * keep a search open long enough for a test to replace it or to hang up on it. The test of taking
 * turns builds services and a server of its own, with a shorter wait.
 */
#include "api/routes_search.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/testing/test_services.h"
#include "http/testing/http_test_client.h"
#include "http/testing/sse_test_client.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

using namespace std::chrono_literals;
using http::testing::request;
using http::testing::SseClient;
using http::testing::TestServer;
using nlohmann::json;

// Creates missing parent directories and replaces an existing file. The stream is a temporary,
// closed at the end of the statement, so the data is written out before the test sends its next
// request.
void writeFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// One prompt line of a transcript. dump() escapes line breaks inside the text, so the record stays
// on one line whatever the text holds, and its length can serve as a file offset.
std::string userLine(const std::string& text) {
  return json{{"type", "user"},
              {"cwd", "/w"},
              {"timestamp", "2026-03-01T10:00:00Z"},
              {"message", {{"role", "user"}, {"content", text}}}}
             .dump() +
         "\n";
}

// A private home with a projects directory; the real route table, and a
// search that pauses after each session beside it.
class SearchRoutes : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's in place, so it needs a writable buffer. The environment is set
  // before the services are built, so that what they read from it leads to this home.
  SearchRoutes() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-search-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("VORBY_CLAUDE_DIR", projects().c_str(), 1);
    svc_ = std::make_unique<testing::TestServices>();
    Handler routes = svc_->handler();
    // The pausing paths are matched first, by the beginning of the target; anything else goes to
    // the real route table.
    server_ = std::make_unique<TestServer>([this, routes](Exchange& ex) {
      if (ex.req().target().starts_with("/slow/search"))
        return streamSearch(ex, svc_->services(), SearchPace{300ms});
      if (ex.req().target().starts_with("/paused/search"))
        return streamSearch(ex, svc_->services(), SearchPace{1h});
      routes(ex);
    });
  }
  ~SearchRoutes() override {
    // The server stops before its files are deleted and before the services it refers to are
    // destroyed.
    server_.reset();
    std::filesystem::remove_all(root_);
  }

  std::string projects() const { return root_ + "/.claude/projects"; }

  // The session events' data and the done event's data of a whole search.
  std::pair<std::vector<json>, json> search(const std::string& target, int port = 0) {
    // Port 0 stands for the fixture's own server; a test with a second server passes its port.
    SseClient c(port ? port : server_->port(), target);
    EXPECT_EQ(c.status(), 200) << target;
    std::vector<json> sessions;
    while (auto e = c.next()) {
      if (e->event == "done") return {sessions, json::parse(e->data)};
      EXPECT_EQ(e->event, "session");
      sessions.push_back(json::parse(e->data));
    }
    // The stream ended early. A fatal assertion cannot be used in a function that returns a value,
    // so this records the failure and returns an empty done event.
    ADD_FAILURE() << "no done event for " << target;
    return {sessions, json()};
  }

  std::string root_;
  std::unique_ptr<testing::TestServices> svc_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(SearchRoutes, StreamsSessionsThenCounts) {
  std::string path = projects() + "/-w/s1.jsonl";
  // The length of this line is the expected start of the hit in the second line, and the size of
  // the file its cursor, since the second line is the last.
  std::string first = userLine("nothing here");
  writeFile(path, first + userLine("it said \"hello\"\nworld"));
  // The query decodes to "hello" in quotes, a line break and world. The break has to match the one
  // in the text, but the match is reported with a blank in its place.
  auto [sessions, done] = search("/search?q=%22hello%22%0Aworld&case=1&role=prompt&client=tab1");
  ASSERT_EQ(sessions.size(), 1u);
  const json& s = sessions[0];
  EXPECT_EQ(s["session_id"], "s1");
  EXPECT_EQ(s["cwd"], "/w");
  EXPECT_EQ(s["path"], path);
  EXPECT_EQ(s["hits"],
            json::parse(R"([{"role":"prompt","start":)" + std::to_string(first.size()) +
                        R"(,"cursor":)" + std::to_string(std::filesystem::file_size(path)) +
                        R"(,"timestamp":"2026-03-01T10:00:00Z","before":"it said ",)"
                        R"("match":"\"hello\" world","after":""}])"));
  EXPECT_EQ(done["files"], 1);
  EXPECT_EQ(done["sessions"], 1);
  EXPECT_EQ(done["matches"], 1);
  EXPECT_EQ(done["truncated"], false);
  EXPECT_EQ(done["cancelled"], false);

  // Another role, and a query of NUL bytes: no hit, a clean end.
  EXPECT_EQ(search("/search?q=hello&role=answer").second["matches"], 0);
  EXPECT_EQ(search("/search?q=%00%00").second["matches"], 0);
}

TEST_F(SearchRoutes, RefusedRequests) {
  writeFile(projects() + "/-w/s1.jsonl", userLine("x"));
  // This directory exists, so the refusals below come from where it lies, not from its absence.
  std::filesystem::create_directories(root_ + "/elsewhere");
  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // The path with three ".." steps from -w up to projects, then to .claude, then to the root, and
  // so names the existing elsewhere. The name "-w%00" is a real folder followed by a NUL byte and
  // must not be taken for that folder.
  const Case cases[] = {
      {"/search", 400, "empty query"},
      {"/search?q=a(&regexp=1", 400, "bad regexp: missing ): a("},
      {"/search?q=" + std::string(5000, 'x'), 400, "query longer than 4096 bytes"},
      {"/search?q=x&role=bogus", 400, "unknown role \"bogus\""},
      {"/search?q=x&from=yesterday", 400, "bad time \"yesterday\" (want RFC 3339 or YYYY-MM-DD)"},
      {"/search?q=x&limit=0", 400, "limit must be a number from 1 to 10000"},
      {"/search?q=x&client=" + std::string(200, 'c'), 400, "client longer than 128 bytes"},
      {"/search?q=x&project=" + root_ + "/elsewhere", 403, "project not allowed"},
      {"/search?q=x&project=" + projects() + "/-w/../../../elsewhere", 403, "project not allowed"},
      {"/search?q=x&project=..", 403, "project not allowed"},
      {"/search?q=x&project=" + projects(), 403, "project not allowed"},
      {"/search?q=x&project=-w%00", 403, "project not allowed"},
      {"/usage?group=week", 400, "unknown group \"week\" (day, model, project or session)"},
      {"/usage?to=soon", 400, "bad time \"soon\" (want RFC 3339 or YYYY-MM-DD)"},
  };
  for (const auto& c : cases) {
    auto r = request(server_->port(), "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    // The whole object is compared, so a field besides the error would fail too.
    EXPECT_EQ(json::parse(r.body, nullptr, false), json({{"error", c.error}})) << c.target;
  }
  // A project inside, by name or by path, is searched.
  EXPECT_EQ(search("/search?q=x&project=-w").second["matches"], 1);
  // A trailing slash does not change which folder is meant.
  EXPECT_EQ(search("/search?q=x&project=" + projects() + "/-w/").second["matches"], 1);
  // Host rules as everywhere.
  auto evil = http::testing::roundTrip(server_->port(),
                                       "GET /search?q=x HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  // The search route refuses a foreign Host header as well.
  EXPECT_EQ(evil.status, 403);
}

TEST_F(SearchRoutes, NewQueryOfTheSameClientEndsTheOld) {
  for (int i = 0; i < 3; ++i)
    writeFile(projects() + "/-w/s" + std::to_string(i) + ".jsonl", userLine("needle"));
  // The slow search pauses 300 ms after each of its three sessions. Its next event has to be
  // "done", so the search of tab2 and the start of the one of tab1 must both fit into the first
  // pause.
  SseClient old(server_->port(), "/slow/search?q=needle&client=tab1");
  auto first = old.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->event, "session");
  // Another client's search leaves it running; the same client's ends it.
  EXPECT_EQ(search("/search?q=needle&client=tab2").second["matches"], 3);
  EXPECT_EQ(search("/search?q=needle&client=tab1").second["matches"], 3);
  auto end = old.next();
  ASSERT_TRUE(end);
  ASSERT_EQ(end->event, "done");
  json done = json::parse(end->data);
  EXPECT_EQ(done["cancelled"], true);
  // Stopped in the pause, the old search never gets to all three sessions.
  EXPECT_LT(done["matches"], 3);
}

// A client that leaves ends its search at once, even one that has nothing
// to send for a long while (here: paused an hour after its first session).
TEST_F(SearchRoutes, AClientThatHangsUpEndsItsSearch) {
  for (int i = 0; i < 3; ++i)
    writeFile(projects() + "/-w/s" + std::to_string(i) + ".jsonl", userLine("needle"));
  {
    // The block ends the client's life, which closes its connection while the search is in its
    // pause.
    SseClient gone(server_->port(), "/paused/search?q=needle");
    auto first = gone.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->event, "session");
    EXPECT_EQ(server_->server().openConnections(), 1);
  }
  // The pause would last an hour, so the connection can close in time only if the hangup wakes the
  // waiting search.
  EXPECT_TRUE(tmux::testing::eventually([&] { return server_->server().openConnections() == 0; }))
      << "the search goes on for nobody";
}

// Searches and usage reports take turns: with every turn taken, a request
// waits briefly and is then told to come back.
TEST_F(SearchRoutes, WholeCorpusWorkTakesTurns) {
  writeFile(projects() + "/-w/s.jsonl", userLine("needle"));
  // A short wait for a turn, so that the refusals come soon.
  testing::TestServices quick({.corpusWait = 50ms});
  TestServer server(quick.handler());
  Budget& turns = *quick.services().corpusWork;
  // Several searches can run at once, and the next step takes the whole capacity whatever its
  // size.
  EXPECT_GE(turns.capacity(), 4u);
  // A wait of 0 ms is enough, because nothing else holds a turn yet.
  ASSERT_TRUE(turns.acquire(turns.capacity(), {}, 0ms));
  for (const char* target : {"/search?q=needle", "/usage"}) {
    auto r = request(server.port(), "GET", target);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(r.body, "{\"error\":\"busy\"}\n") << target;
    EXPECT_EQ(r.header("retry-after"), "1") << target;
  }
  // Gives back exactly what was taken, after which the same request succeeds.
  turns.release(turns.capacity());
  EXPECT_EQ(search("/search?q=needle", server.port()).second["matches"], 1);
  // Polled, because the turn is given back when the handler returns, which may be shortly after
  // the client has read the done event.
  EXPECT_TRUE(tmux::testing::eventually([&] { return turns.held() == 0; }));
}

// The server runs on while the price file is absent, then valid, then malformed, which shows that
// each request reads it anew.
TEST_F(SearchRoutes, UsageWithAPriceFile) {
  writeFile(projects() + "/-w/s.jsonl",
            json{{"type", "assistant"},
                 {"cwd", "/w"},
                 {"requestId", "r1"},
                 {"timestamp", "2026-03-01T10:00:00Z"},
                 {"message",
                  {{"id", "m1"},
                   {"model", "house-model"},
                   {"usage", {{"input_tokens", 1000000}, {"output_tokens", 0}}}}}}
                    .dump() +
                "\n");
  auto r = request(server_->port(), "GET", "/usage?group=model");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = json::parse(r.body);
  EXPECT_EQ(j["unpriced"], json::array({"house-model"}));
  // Without a matching price the cost is null, not zero.
  EXPECT_EQ(j["rows"][0]["cost"], nullptr);

  std::string file = root_ + "/.vorby/prices.json";
  writeFile(
      file,
      R"({"prices":[{"match":"house","input":2,"output":0,"cache_write":0,"cache_read":0}]})");
  j = json::parse(request(server_->port(), "GET", "/usage?group=model").body);
  EXPECT_EQ(j["price_file"], file);
  EXPECT_EQ(j["rows"][0]["key"], "house-model");
  // One million input tokens at 2 dollars per million cost 2.0. The entry "house" applies to
  // house-model, so it need not be the full model name.
  EXPECT_EQ(j["rows"][0]["cost"], 2.0);

  writeFile(file, "{");
  r = request(server_->port(), "GET", "/usage");
  // A malformed file fails the request rather than falling back to the built-in prices.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(json::parse(r.body)["error"], "price file " + file + ": want {\"prices\": [...]}");
}

}  // namespace
}  // namespace vorby::api
