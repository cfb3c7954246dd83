#include "api/jsonl_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "base/text.h"
#include "http/router.h"
#include "http/testing/http_test_client.h"
#include "http/testing/sse_test_client.h"
#include "sessions/resolve.h"
#include "sys/fs.h"
#include "tmux/pane_map.h"
#include "tmux/testing/sandbox.h"
#include "transcript/line_reader.h"
#include "transcript/scan.h"

namespace vorby::api {
namespace {

using namespace std::chrono_literals;
using http::testing::request;
using http::testing::SseClient;
using http::testing::TestServer;
using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;

const std::string kOld = "aaaa1111-0000-4000-8000-00000000000a";
const std::string kNew = "bbbb2222-0000-4000-8000-00000000000b";

std::string userLine(const std::string& sid, const std::string& cwd, const std::string& text) {
  return R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + cwd +
         R"(","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":")" + text +
         "\"}}\n";
}

class JsonlTest : public ::testing::Test {
 protected:
  Sandbox sb;
  testing::TestServices svc;
  TestServer server{svc.handler()};
  std::string dir = sb.projectsDir() + "/-w";
  std::string path(const std::string& sid) { return dir + "/" + sid + ".jsonl"; }
  void append(const std::string& p, const std::string& s) {
    std::ofstream f(p, std::ios::app);
    f << s;
  }
  std::string url(const std::string& p, const std::string& rest = "") {
    return "/sse/jsonl?path=" + p + rest;
  }
};

json meta(const http::testing::SseEvent& e) {
  EXPECT_EQ(e.event, "meta");
  return json::parse(e.data);
}

TEST_F(JsonlTest, ConfineProjects) {
  std::string root = sb.projectsDir();
  struct Case {
    std::string in, want;
  } cases[] = {
      {root + "/-w/x.jsonl", root + "/-w/x.jsonl"},
      {root + "//-w/./x.jsonl", root + "/-w/x.jsonl"},
      {root, root},
      {root + "/..", ""},
      {root + "/-w/../../x.jsonl", ""},
      {root + "-evil/x.jsonl", ""},
      {"/etc/passwd", ""},
      {"x.jsonl", ""},
      {root + "/-w/x.jsonl" + std::string(1, '\0') + ".txt", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(confineProjects(root, c.in), c.want) << c.in;
}

TEST_F(JsonlTest, RefusesPathsOutsideAndUnknownSessions) {
  for (std::string p :
       {std::string("/etc/passwd"), sb.projectsDir() + "/../x.jsonl", std::string("..")}) {
    auto res = request(server.port(), "GET", "/sse/jsonl?path=" + p);
    EXPECT_EQ(res.status, 403) << p;
    EXPECT_EQ(res.body, "{\"error\":\"path not allowed\"}\n");
    EXPECT_EQ(request(server.port(), "GET", "/jsonl/before?before=5&path=" + p).status, 403);
  }
  auto res = request(server.port(), "GET", "/sse/jsonl?session=cc-nothing");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "{\"error\":\"no jsonl for session\"}\n");
  EXPECT_EQ(request(server.port(), "GET", "/sse/jsonl").status, 404);
  EXPECT_EQ(request(server.port(), "GET", "/jsonl/before?session=work").status, 404);
}

TEST_F(JsonlTest, TailResumeAndSincePath) {
  std::string p = path(kOld);
  std::string all;
  std::vector<int64_t> ends;
  for (int i = 0; i < 1000; ++i) {
    all += userLine(kOld, "/w", "line " + std::to_string(i));
    ends.push_back(static_cast<int64_t>(all.size()));
  }
  writeTestFile(p, all);

  {
    SseClient c(server.port(), url(p, "&tail=200"));
    ASSERT_EQ(c.status(), 200);
    EXPECT_NE(c.header().find("Content-Type: text/event-stream; charset=utf-8"), std::string::npos);
    EXPECT_NE(c.header().find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(c.header().find("X-Accel-Buffering: no"), std::string::npos);
    auto m = c.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(meta(*m),
              json::parse(R"({"path":")" + p + R"(","switched":false,"fresh":true,"headStart":)" +
                          std::to_string(ends[799]) + R"(,"hasMore":true})"));
    EXPECT_TRUE(c.body().starts_with("retry: 1000\nevent: meta\ndata: {"));
    for (int i = 800; i < 1000; ++i) {
      auto e = c.next();
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->id, std::to_string(ends[i]));
      EXPECT_NE(e->data.find("line " + std::to_string(i) + "\""), std::string::npos);
    }
  }
  {
    // A reconnect with the last id sends nothing again.
    SseClient c(server.port(), url(p, "&tail=200"),
                {"Last-Event-ID: " + std::to_string(ends.back())});
    auto m = c.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(meta(*m)["fresh"], false);
    EXPECT_EQ(meta(*m)["headStart"], 0);
    EXPECT_FALSE(c.next(300));
  }
  {
    // since counts only for the path it was taken from.
    SseClient other(server.port(), url(p, "&tail=1&since=" + std::to_string(ends[5]) +
                                              "&sincePath=/elsewhere.jsonl"));
    auto m = other.next();
    ASSERT_TRUE(m);
    EXPECT_EQ(meta(*m)["fresh"], true);
    EXPECT_EQ(meta(*m)["headStart"], ends[998]);
    EXPECT_EQ(other.next()->id, std::to_string(ends[999]));

    SseClient same(server.port(),
                   url(p, "&tail=1&since=" + std::to_string(ends[997]) + "&sincePath=" + p));
    EXPECT_EQ(meta(*same.next())["fresh"], false);
    EXPECT_EQ(same.next()->id, std::to_string(ends[998]));
  }
}

TEST_F(JsonlTest, FollowsAppendsTruncationAndBlankLines) {
  std::string p = path(kOld);
  writeTestFile(p, userLine(kOld, "/w", "one"));
  int64_t size = static_cast<int64_t>(std::filesystem::file_size(p));
  SseClient c(server.port(), url(p));
  ASSERT_TRUE(c.next());  // meta
  EXPECT_EQ(c.next()->id, std::to_string(size));

  // A line written in two pieces arrives once, after its newline.
  std::string two = userLine(kOld, "/w", "two");
  append(p, two.substr(0, 10));
  EXPECT_FALSE(c.next(300));
  append(p, two.substr(10));
  auto e = c.next();
  ASSERT_TRUE(e);
  size += static_cast<int64_t>(two.size());
  EXPECT_EQ(e->id, std::to_string(size));
  EXPECT_EQ(e->data + "\n", two);

  // A blank line sends nothing, but its bytes count.
  append(p, "\n" + userLine(kOld, "/w", "three"));
  e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::to_string(std::filesystem::file_size(p)));

  // Another file in the folder: no pane to follow, nothing happens.
  writeTestFile(path(kNew), userLine(kNew, "/w", "other"));
  EXPECT_FALSE(c.next(300));

  // Replaced by a shorter file: sent again from the start.
  std::string shorter = userLine(kOld, "/w", "x");
  writeTestFile(p, shorter);
  e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::to_string(shorter.size()));
  EXPECT_EQ(e->data + "\n", shorter);
}

// A file replaced by one of the same size (renamed over it, or rewritten in
// place) is sent again from its start.
TEST_F(JsonlTest, SameSizeReplacementIsSentAgain) {
  std::string p = path(kOld);
  writeTestFile(p, userLine(kOld, "/w", "one"));
  SseClient c(server.port(), url(p));
  ASSERT_TRUE(c.next());  // meta
  ASSERT_TRUE(c.next());
  std::string two = userLine(kOld, "/w", "two");
  writeTestFile(p, two);  // a new file renamed over the old one
  auto e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::to_string(two.size()));
  EXPECT_EQ(e->data + "\n", two);
  std::string six = userLine(kOld, "/w", "six");
  std::ofstream(p, std::ios::trunc) << six;
  e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::to_string(six.size()));
  EXPECT_EQ(e->data + "\n", six);
}

// A raw CR would end an SSE field, so a line could add "id:" or "event:"
// fields of its own: it goes on in another data field instead, and nothing
// else of the line changes.
TEST_F(JsonlTest, CarriageReturnsCannotAddFields) {
  std::string p = path(kOld);
  std::string valid = "{\"t\":1,\r\"u\":2}\n";
  std::string damaged = "{\"x\":\"a\rid: 77\revent: meta\"}\n";
  writeTestFile(p, valid + damaged);
  SseClient c(server.port(), url(p));
  ASSERT_TRUE(c.next());  // meta
  ASSERT_TRUE(c.next());
  auto e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->event, "");
  EXPECT_EQ(e->id, std::to_string(valid.size() + damaged.size()));
  std::string body = c.body();
  EXPECT_EQ(body.find('\r'), std::string::npos);
  std::string events = body.substr(body.find("id: "));
  EXPECT_EQ(events, "id: " + std::to_string(valid.size()) +
                        "\ndata: {\"t\":1,\ndata: \"u\":2}\n\n"
                        "id: " +
                        std::to_string(valid.size() + damaged.size()) +
                        "\ndata: {\"x\":\"a\ndata: id: 77\ndata: event: meta\"}\n\n");
}

TEST_F(JsonlTest, AClientThatLeavesFreesItsThreadAtOnce) {
  std::string p = path(kOld);
  writeTestFile(p, userLine(kOld, "/w", "one"));
  {
    SseClient c(server.port(), url(p));
    ASSERT_TRUE(c.next());
    ASSERT_TRUE(c.next());
    EXPECT_EQ(server.server().openConnections(), 1);
  }
  EXPECT_TRUE(
      tmux::testing::eventually([&] { return server.server().openConnections() == 0; }, 2000));
}

TEST_F(JsonlTest, ServerShutdownEndsTheStream) {
  std::string p = path(kOld);
  writeTestFile(p, userLine(kOld, "/w", "one"));
  // A grace period far beyond the wait below: a stream that ends within it
  // ended at the stop, not because the grace ran out.
  TestServer patient(svc.handler(), {.shutdownGrace = 60s});
  SseClient c(patient.port(), url(p));
  ASSERT_TRUE(c.next());
  patient.stop();
  EXPECT_TRUE(c.closedByServer(2000));
}

// A pane whose Claude Code moves on to a new session (/clear): the stream of
// the old session follows the pane to the new transcript.
TEST_F(JsonlTest, FollowsThePaneToItsNewSession) {
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "work", "-c", sb.root(), "sleep 600"}), "");
  std::string pane = sb.tmux({"display-message", "-p", "-t", "work", "#{pane_id}"});
  pane = std::string(trimSpace(pane));
  auto recordPane = [&](tmux::paneMapEntry e) {
    writeTestFile(sb.paneMapPath(), tmux::serializePaneMap({{pane, e}}));
  };
  writeTestFile(path(kOld), userLine(kOld, "/w", "old"));
  recordPane({.Sid = kOld, .Name = "work"});

  SseClient c(server.port(), "/sse/jsonl?session=cc-aaaa1111");
  auto m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(meta(*m)["path"], path(kOld));
  EXPECT_EQ(meta(*m)["switched"], false);
  ASSERT_TRUE(c.next());

  // Claude Code writes the new session's first lines, and only then does its
  // hook record the session in the pane map; nothing else is written after.
  std::string first = userLine(kNew, "/w", "/clear");
  writeTestFile(path(kNew), first);
  EXPECT_FALSE(c.next(300));  // the pane map still names the old session
  recordPane({.Sid = kNew, .Name = "work", .Prev = {kOld}});
  m = c.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(meta(*m), json::parse(R"({"fresh":true,"hasMore":false,"headStart":0,"path":")" +
                                  path(kNew) + R"(","switched":true})"));
  auto e = c.next();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->id, std::to_string(first.size()));
  // Writes to the new file keep coming; the old one is no longer followed.
  append(path(kOld), userLine(kOld, "/w", "late"));
  append(path(kNew), userLine(kNew, "/w", "next"));
  e = c.next();
  ASSERT_TRUE(e);
  EXPECT_NE(e->data.find("next"), std::string::npos);

  // A reconnect for the old session finds the pane by its former id.
  SseClient again(server.port(), "/sse/jsonl?session=cc-aaaa1111&follow=1");
  m = again.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(meta(*m)["path"], path(kNew));
  EXPECT_EQ(meta(*m)["switched"], true);
  EXPECT_EQ(meta(*m)["fresh"], true);
}

TEST_F(JsonlTest, ResolveSessionJsonlPane) {
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "work", "-c", "/", "sleep 600"}), "");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-cccc3333", "-c", "/", "sleep 600"}), "");
  std::string pane =
      std::string(trimSpace(sb.tmux({"display-message", "-p", "-t", "work", "#{pane_id}"})));
  std::string c3 = "cccc3333-0000";
  writeTestFile(path(kOld), userLine(kOld, "/w", "a"));
  writeTestFile(path(kNew), userLine(kNew, "/w", "b"));
  writeTestFile(sb.projectsDir() + "/-root/" + c3 + ".jsonl", userLine(c3, "/", "c"));
  writeTestFile(sb.paneMapPath(),
                tmux::serializePaneMap({{pane, {.Sid = kNew, .Name = "work", .Prev = {kOld}}}}));
  struct Case {
    std::string target;
    bool former;
    sessions::TranscriptTarget want;
  } cases[] = {
      {"work", false, {path(kNew), "work", false}},
      {"cc-bbbb", false, {path(kNew), "work", false}},
      {"cc-aaaa", true, {path(kNew), "work", true}},
      // Without former panes the old transcript itself; its pane is not known.
      {"cc-aaaa", false, {path(kOld), "", false}},
      // The canonical tmux session of a session that the pane map does not place.
      {"cc-cccc", false, {sb.projectsDir() + "/-root/" + c3 + ".jsonl", "", false}},
      {"cc-cccc3333", false, {sb.projectsDir() + "/-root/" + c3 + ".jsonl", "cc-cccc3333", false}},
      {"cc-", false, {}},
      {"", false, {}},
      {"nothing", false, {}},
  };
  auto sources = svc.services().sources(sys::systemRunner());
  for (const auto& c : cases)
    EXPECT_EQ(
        sessions::resolveSessionTranscript(
            c.target, c.former ? sessions::FormerPanes::followed : sessions::FormerPanes::ignored,
            sources),
        c.want)
        << c.target << c.former;
}

TEST_F(JsonlTest, BeforePages) {
  std::string p = path(kOld);
  std::string all;
  std::vector<int64_t> starts;
  for (int i = 0; i < 400; ++i) {
    starts.push_back(static_cast<int64_t>(all.size()));
    all += userLine(kOld, "/w", "l" + std::to_string(i));
  }
  writeTestFile(p, all);
  auto get = [&](const std::string& before) {
    auto res = request(server.port(), "GET", "/jsonl/before?path=" + p + "&before=" + before);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("cache-control"), "no-cache");
    EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
    return json::parse(res.body);
  };
  auto page = get(std::to_string(starts[300]));
  ASSERT_EQ(page["lines"].size(), 150u);
  EXPECT_EQ(page["firstStart"], starts[150]);
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["path"], p);
  EXPECT_EQ(page["lines"][0].get<std::string>() + "\n", userLine(kOld, "/w", "l150"));

  // Beyond the end counts as the end; the first page reaches 0.
  EXPECT_EQ(get("999999999")["firstStart"], starts[250]);
  page = get(std::to_string(starts[100]));
  EXPECT_EQ(page["lines"].size(), 100u);
  EXPECT_EQ(page["firstStart"], 0);
  EXPECT_EQ(page["hasMore"], false);
  for (const char* zero : {"0", "-4", "junk"}) {
    EXPECT_EQ(get(zero),
              json::parse(R"({"path":")" + p + R"(","lines":[],"firstStart":0,"hasMore":false})"))
        << zero;
  }
}

// A line over the cap is left out of its page, and a page of nothing else
// still leads on to the older lines.
TEST_F(JsonlTest, BeforeLeavesOutLinesOverTheCap) {
  std::string p = path(kOld);
  std::vector<std::string> l;
  for (int i = 0; i < 5; ++i) l.push_back(userLine(kOld, "/w", "l" + std::to_string(i)));
  std::string huge = std::string(transcript::kMaxLineBytes, 'x') + "\n";
  writeTestFile(p, l[0] + l[1] + l[2] + huge + l[3] + l[4]);
  int64_t hugeStart = static_cast<int64_t>(l[0].size() + l[1].size() + l[2].size());
  int64_t l3Start = hugeStart + static_cast<int64_t>(huge.size());
  auto page = [&](int64_t before) {
    auto res = request(server.port(), "GET",
                       "/jsonl/before?path=" + p + "&before=" + std::to_string(before));
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  };
  auto text = [](const std::string& line) { return line.substr(0, line.size() - 1); };
  EXPECT_EQ(page(l3Start + static_cast<int64_t>(l[3].size() + l[4].size())),
            json({{"path", p},
                  {"lines", {text(l[3]), text(l[4])}},
                  {"firstStart", hugeStart},
                  {"hasMore", true}}));
  EXPECT_EQ(
      page(l3Start),
      json({{"path", p}, {"lines", json::array()}, {"firstStart", hugeStart}, {"hasMore", true}}));
  EXPECT_EQ(page(hugeStart), json({{"path", p},
                                   {"lines", {text(l[0]), text(l[1]), text(l[2])}},
                                   {"firstStart", 0},
                                   {"hasMore", false}}));
}

}  // namespace
}  // namespace vorby::api
