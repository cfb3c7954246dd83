#include "api/sessions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

using tmux::tmuxPane;
using transcript::claudeSnapshot;

claudeSnapshot snap(std::string sid, std::string cwd, std::string ts) {
  return {.SessionID = std::move(sid),
          .Cwd = std::move(cwd),
          .MsgCount = 1,
          .LastTs = std::move(ts),
          .State = "idle"};
}

std::string rowJSON(const sessionRow& r) {
  std::string out;
  appendRowJSON(out, r);
  // The direct writer and the general encoder agree.
  EXPECT_EQ(encodeJSON(ojson::parse(out)), out);
  return out;
}

std::vector<std::string> ids(const std::vector<sessionRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.emplace_back(r.SessionID);
  return out;
}

TEST(SessionRows, NewestFirstStableAndUnparsableLast) {
  std::vector<claudeSnapshot> snaps = {
      snap("bad-time", "/a", "yesterday"), snap("old", "/a", "2026-01-01T10:00:00Z"),
      snap("tie1", "/b", "2026-01-02T10:00:00Z"), snap("tie2", "/c", "2026-01-02T10:00:00Z"),
      snap("new", "/d", "2026-01-03T10:00:00.5Z")};
  auto rows = buildSessionRows(snaps, "host", {}, std::nullopt);
  EXPECT_EQ(ids(rows), (std::vector<std::string>{"new", "tie1", "tie2", "old", "bad-time"}));
  EXPECT_EQ(rows[0].MtimeMs, 1767434400500);
  EXPECT_EQ(rows[4].MtimeMs, 0);
  for (const auto& r : rows) EXPECT_FALSE(r.Live);
}

TEST(SessionRows, JSONFormWithoutAPane) {
  claudeSnapshot s = snap("s1", "/p", "2026-01-02T10:00:00Z");
  s.Turns = 3;
  s.Tokens = 1200;
  s.AgeSec = 42;
  std::vector<claudeSnapshot> one = {s};
  auto rows = buildSessionRows(one, "box", {}, std::nullopt);
  EXPECT_EQ(rowJSON(rows[0]),
            R"({"hostname":"box","session_id":"s1","state":"idle","turns":3,"tokens":1200,)"
            R"("cwd":"/p","last_ts":"2026-01-02T10:00:00Z","mtime_ms":1767348000000,)"
            R"("age_sec":42,"live":false})");
  s.Title = "T";
  s.Model = "opus";
  s.Preview = "<hi>";
  one = {s};
  rows = buildSessionRows(one, "box", {}, std::nullopt);
  std::string j = rowJSON(rows[0]);
  EXPECT_NE(j.find(R"("session_id":"s1","title":"T","state")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("tokens":1200,"model":"opus","cwd")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("preview":"\u003chi\u003e","live")"), std::string::npos) << j;
  s.FirstPrompt = "fix it";
  one = {s};
  rows = buildSessionRows(one, "box", {}, std::nullopt);
  j = rowJSON(rows[0]);
  EXPECT_TRUE(j.ends_with(R"("live":false,"first_prompt":"fix it"})")) << j;
}

// Claude Code writes a transcript with the first message; until then the pane the pane map
// places a session in is listed as that session, live and pending.
TEST(SessionRows, ClaudePaneWithoutTranscriptIsAPendingRow) {
  std::string known = "aaaa1111-x";
  std::vector<claudeSnapshot> snaps = {snap(known, "/p", "2026-01-02T10:00:00Z")};
  auto pane = [](std::string name, std::string id, std::string cur, std::string start) {
    return tmuxPane{.Name = std::move(name),
                    .Cwd = "/pane",
                    .CurCmd = std::move(cur),
                    .StartCmd = std::move(start),
                    .WinW = 100,
                    .WinH = 30,
                    .PaneID = std::move(id)};
  };
  std::vector<tmuxPane> panes = {
      pane("cc-new", "%1", "node", "claude --permission-mode plan"),  // started from the UI
      pane("work", "%2", "claude", ""),                               // the user's own tmux
      pane("cc-aaaa1111", "%3", "claude", ""),  // its session has a transcript
      pane("shell", "%4", "bash", ""),          // Claude Code has left
      pane("moved", "%5", "claude", ""),        // the entry is of another name
  };
  // An optional of its own: a pending row's texts point into the pane map.
  std::optional<tmux::PaneMap> m = tmux::PaneMap{
      {"%1", {.Sid = "new-1", .Name = "cc-new", .Cwd = "/n", .UpdatedAt = 1767434400}},
      {"%2", {.Sid = "new-2", .Name = "work", .UpdatedAt = 1767400000}},
      {"%3", {.Sid = known, .Name = "cc-aaaa1111"}},
      {"%4", {.Sid = "gone", .Name = "shell"}},
      {"%5", {.Sid = "old", .Name = "before"}},
  };
  auto rows = buildSessionRows(snaps, "h", panes, m);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"new-1", "new-2", known}));
  EXPECT_EQ(rowJSON(rows[0]),
            R"({"hostname":"h","session_id":"new-1","state":"idle","turns":0,"tokens":0,)"
            R"("cwd":"/n","last_ts":"","mtime_ms":1767434400000,"age_sec":-1,"live":true,)"
            R"("cols":100,"rows":30,"tmux":"cc-new","pending":true})");
  EXPECT_EQ(rows[1].Cwd, "/pane");
  EXPECT_FALSE(rows[2].Pending);
}

TEST(SessionRows, PaneFieldsForLiveAndForMerelyResolvedSessions) {
  std::string a = "aaaa1111-x", b = "bbbb2222-x";
  std::vector<claudeSnapshot> snaps = {snap(a, "/p", "2026-01-02T10:00:00Z"),
                                       snap(b, "/q", "2026-01-01T10:00:00Z")};
  std::vector<tmuxPane> panes = {{.Name = "cc-aaaa1111",
                                  .CurCmd = "claude",
                                  .Attached = 2,
                                  .WinW = 120,
                                  .WinH = 40,
                                  .PaneID = "%1",
                                  .StatusLines = 1}};
  // The pane map says the pane named after A runs B: B is live there, A is not,
  // yet both rows carry the pane they resolve to.
  std::optional<tmux::PaneMap> m = tmux::PaneMap{{"%1", {.Sid = b, .Name = "cc-aaaa1111"}}};
  auto rows = buildSessionRows(snaps, "h", panes, m);
  ASSERT_EQ(ids(rows), (std::vector<std::string>{a, b}));
  EXPECT_FALSE(rows[0].Live);
  EXPECT_TRUE(rows[1].Live);
  for (const auto& r : rows) {
    EXPECT_EQ(r.Tmux, "cc-aaaa1111");
    EXPECT_EQ(r.Cols, 120);
    EXPECT_EQ(r.Rows, 41);
    EXPECT_EQ(r.Attached, 2);
  }
}

// The route against a real tmux server and real files.
TEST(SessionRows, TrustQuestionPanesAreThoseNoSessionClaims) {
  std::vector<claudeSnapshot> snaps = {snap("aaaa1111-x", "/p", "2026-01-02T10:00:00Z")};
  auto pane = [](std::string name, std::string id, std::string cur, std::string start) {
    return tmuxPane{.Name = std::move(name),
                    .Cwd = "/fresh",
                    .CurCmd = std::move(cur),
                    .StartCmd = std::move(start),
                    .Created = 1767434400,
                    .WinW = 120,
                    .WinH = 40,
                    .PaneID = std::move(id)};
  };
  std::vector<tmuxPane> panes = {
      pane("work", "%1", "claude", ""),         // by hand in the user's tmux
      pane("cc-new", "%2", "node", "claude"),   // the hook has run: a pending row
      pane("cc-aaaa1111", "%3", "claude", ""),  // its session's own pane
      pane("shell", "%4", "bash", ""),          // no Claude Code
      pane("renamed", "%5", "claude", ""),      // the pane map's entry is of another name
  };
  std::optional<tmux::PaneMap> m = tmux::PaneMap{
      {"%2", {.Sid = "new-2", .Name = "cc-new"}},
      {"%5", {.Sid = "old", .Name = "before"}},
  };
  auto rows = buildSessionRows(snaps, "h", panes, m);
  auto candidates = trustCandidates(rows, panes, m);
  std::vector<std::string> names;
  for (const auto* p : candidates) names.emplace_back(p->Name);
  EXPECT_EQ(names, (std::vector<std::string>{"work", "renamed"}));

  appendTrustRows(rows, "h", std::span(candidates).first(1));
  ASSERT_EQ(ids(rows), (std::vector<std::string>{"work", "aaaa1111-x", "new-2"}));
  EXPECT_EQ(rowJSON(rows[0]),
            R"({"hostname":"h","session_id":"work","state":"idle","turns":0,"tokens":0,)"
            R"("cwd":"/fresh","last_ts":"","mtime_ms":1767434400000,"age_sec":-1,)"
            R"("preview":"Claude Code asks whether to trust this folder","live":true,)"
            R"("cols":120,"rows":40,"tmux":"work","pending":true,"trust":true})");

  // Bounded: a machine with many such panes has only the first few read.
  std::vector<tmuxPane> many;
  for (int i = 0; i < 20; ++i)
    many.push_back(pane("p" + std::to_string(i), "%" + std::to_string(i), "claude", ""));
  EXPECT_EQ(trustCandidates({}, many, std::nullopt).size(), kMaxTrustChecks);
}

TEST(HandleSessions, AClaudeCodeAtItsTrustQuestionIsListedUntilItsSessionStarts) {
  tmux::testing::Sandbox sb;
  // Stands in for Claude Code: draws a captured screen and waits; its name holds "claude".
  std::string fake = sb.root() + "/claude-screen";
  tmux::testing::writeTestFile(
      fake, "#!/bin/sh\nstty raw -echo opost onlcr\ncat \"$1\"\nexec sleep 600\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  auto screen = [](const char* f) {
    return std::string(VORBY_FIXTURES_DIR) + "/claude-screens/" + f;
  };
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "asks", "-x", "120", "-y", "40", "-c", sb.root(),
                     fake, screen("30-trust-dialog.txt")}),
            "");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "idle", "-x", "120", "-y", "40", fake,
                     screen("07-idle-input.txt")}),
            "");
  testing::TestServices svc;
  http::testing::TestServer server(svc.handler());
  auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& r : json::parse(http::testing::request(server.port(), "GET", "/sessions").body))
      out.push_back(r["session_id"].get<std::string>() + (r.value("trust", false) ? " trust" : ""));
    return out;
  };
  // Only the pane at the question: an idle Claude Code nobody knows is not guessed at.
  ASSERT_TRUE(tmux::testing::eventually(
      [&] { return listed() == std::vector<std::string>{"asks trust"}; }));

  // Its SessionStart hook names the pane: the same pane is now that session, once.
  std::string paneId = sb.tmux({"display-message", "-p", "-t", "asks:", "#{pane_id}"});
  paneId.pop_back();
  std::filesystem::create_directories(std::filesystem::path(sb.paneMapPath()).parent_path());
  tmux::testing::writeTestFile(
      sb.paneMapPath(),
      R"({")" + paneId +
          R"(":{"sid":"5e55a0a1-0000-4000-8000-000000000001","name":"asks","cwd":")" + sb.root() +
          R"(","updated_at":1767434400}})");
  EXPECT_EQ(listed(), std::vector<std::string>{"5e55a0a1-0000-4000-8000-000000000001"});
}

TEST(HandleSessions, JoinsTranscriptsWithLiveTmux) {
  tmux::testing::Sandbox sb;
  std::string sid = "0bb92411-8609-4dfd-848c-f4c25bccb9b6";
  std::string line =
      R"({"type":"user","sessionId":")" + sid + R"(","cwd":"/p",)" +
      R"("timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"hi"}})";
  tmux::testing::writeTestFile(sb.projectsDir() + "/-p/" + sid + ".jsonl", line + "\n");
  // A transcript without a message line gives no row.
  tmux::testing::writeTestFile(sb.projectsDir() + "/-p/empty.jsonl",
                               R"({"type":"summary","summary":"x"})"
                               "\n");
  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "cc-0bb92411", "-x", "90", "-y", "30", "sleep 600"}), "");

  auto svc = std::make_unique<testing::TestServices>();
  auto server = std::make_unique<http::testing::TestServer>(svc->handler());
  // The settings are read once: a changed projects directory needs a new service.
  auto restart = [&] {
    server.reset();
    svc = std::make_unique<testing::TestServices>();
    server = std::make_unique<http::testing::TestServer>(svc->handler());
  };
  auto res = http::testing::request(server->port(), "GET", "/sessions");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("content-type"), "application/json; charset=utf-8");
  auto rows = json::parse(res.body);
  ASSERT_EQ(rows.size(), 1u) << res.body;
  EXPECT_EQ(rows[0]["session_id"], sid);
  EXPECT_EQ(rows[0]["live"], true);
  EXPECT_EQ(rows[0]["tmux"], "cc-0bb92411");
  EXPECT_EQ(rows[0]["cols"], 90);
  EXPECT_EQ(rows[0]["rows"], 31);  // the status line is on by default
  EXPECT_FALSE(rows[0].contains("attached"));
  EXPECT_EQ(rows[0]["hostname"], hostName());

  // No tmux server: not live and no pane keys.
  sb.tmux({"kill-server"});
  svc->services().scanner->clearCaches();
  rows = json::parse(http::testing::request(server->port(), "GET", "/sessions").body);
  EXPECT_EQ(rows[0]["live"], false);
  for (const char* k : {"tmux", "cols", "rows", "attached"}) EXPECT_FALSE(rows[0].contains(k));

  // A projects directory that cannot be listed.
  sb.setEnv("VORBY_CLAUDE_DIR", sb.projectsDir() + "/-p/" + sid + ".jsonl");
  restart();
  res = http::testing::request(server->port(), "GET", "/sessions");
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(json::parse(res.body).contains("error"));

  sb.setEnv("VORBY_CLAUDE_DIR", sb.root() + "/empty-projects");
  std::filesystem::create_directories(sb.root() + "/empty-projects");
  restart();
  EXPECT_EQ(http::testing::request(server->port(), "GET", "/sessions").body, "[]\n");

  // Claude Code has not run yet: no projects folder is no sessions, and the
  // answer names the folder (escaped) for the page to show.
  const std::string missing = sb.root() + "/no claude/projects";
  sb.setEnv("VORBY_CLAUDE_DIR", missing);
  restart();
  res = http::testing::request(server->port(), "GET", "/sessions");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "[]\n");
  EXPECT_EQ(res.header("x-vorby-projects-dir"), sb.root() + "/no%20claude/projects");
}

}  // namespace
}  // namespace vorby::api
