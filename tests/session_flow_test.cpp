// The tmux session flow end to end, with the fake claude in a private tmux
// server: `vorby serve` installs the SessionStart hook; a claude started in a
// pane records its pane through `vorby panemap-hook`; GET /sessions shows the
// session live with its pane's size; after /clear in that pane a /sse/jsonl
// stream of the old session switches to the new transcript.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/json_text.h"
#include "base/text.h"
#include "claude/session_hook.h"
#include "http/testing/http_test_client.h"
#include "http/testing/sse_test_client.h"
#include "serve_process.h"
#include "sys/fs.h"
#include "tmux/pane_map.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby {
namespace {

using http::testing::freePort;
using http::testing::request;
using http::testing::SseClient;
using tmux::testing::eventually;
using tmux::testing::Sandbox;

using Serve = testing::ServeProcess;

class SessionFlow : public ::testing::Test {
 protected:
  SessionFlow() {
    std::string fakeDir = std::filesystem::path(VORBY_FAKE_CLAUDE).parent_path().string();
    sb.setEnv("PATH", fakeDir + ":/usr/bin:/bin");
    sb.setEnv("SHELL", "/bin/sh");
    sb.setEnv("FAKE_CLAUDE_BUSY_MS", "50");
    std::filesystem::create_directories(proj);
  }
  Sandbox sb;
  std::string proj = sb.root() + "/proj";

  std::optional<tmux::paneMapEntry> entryOf(const std::string& session) {
    auto m = tmux::loadPaneMap(sb.paneMapPath());
    if (!m) return std::nullopt;
    for (const auto& [pane, e] : *m)
      if (e.Name == session) return e;
    return std::nullopt;
  }
  void type(const std::string& session, const std::string& text) {
    ASSERT_EQ(sb.tmux({"send-keys", "-t", session, "-l", "--", text}), "");
    ASSERT_EQ(sb.tmux({"send-keys", "-t", session, "Enter"}), "");
  }
  std::string screen(const std::string& session) {
    return sb.tmux({"capture-pane", "-p", "-t", session});
  }
};

TEST_F(SessionFlow, HookSessionsAndSwitchAfterClear) {
  int port = freePort();
  Serve serve(port);
  // The scanner's first cycle writes the hook with vorby's own path.
  ASSERT_TRUE(eventually([&] {
    auto s = sys::readRegularFile(sb.settingsPath());
    return s && s->find("panemap-hook") != std::string::npos;
  }));
  auto settings = json::parse(*sys::readRegularFile(sb.settingsPath()));
  EXPECT_EQ(settings["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            claude::hookCommandFor(std::filesystem::canonical(VORBY_BINARY).string()));

  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "work", "-x", "100", "-y", "30", "-c", proj, "claude"}),
      "");
  ASSERT_TRUE(eventually([&] { return entryOf("work").has_value(); })) << screen("work");
  std::string sid = entryOf("work")->Sid;
  EXPECT_EQ(entryOf("work")->Cwd, proj);
  ASSERT_TRUE(eventually([&] { return screen("work").find("auto mode on") != std::string::npos; }));

  type("work", "hello there");
  std::string folder = proj;
  for (char& c : folder)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
  std::string transcript = sb.projectsDir() + "/" + folder + "/" + sid + ".jsonl";
  ASSERT_TRUE(eventually([&] {
    auto t = sys::readRegularFile(transcript);
    return t && t->find("Echo: hello there") != std::string::npos;
  })) << screen("work");

  ASSERT_TRUE(eventually([&] {
    auto res = request(port, "GET", "/sessions");
    return res.status == 200 && res.body.find(sid) != std::string::npos;
  }));
  auto rows = json::parse(request(port, "GET", "/sessions").body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["session_id"], sid);
  EXPECT_EQ(rows[0]["live"], true);
  EXPECT_EQ(rows[0]["tmux"], "work");
  EXPECT_EQ(rows[0]["cols"], 100);
  EXPECT_EQ(rows[0]["rows"], 31);  // 30 rows of window and the status line
  EXPECT_EQ(rows[0]["cwd"], proj);

  SseClient stream(port, "/sse/jsonl?session=cc-" + sid.substr(0, 8));
  auto meta = stream.next();
  ASSERT_TRUE(meta);
  EXPECT_EQ(json::parse(meta->data)["path"], transcript);
  while (auto e = stream.next(300)) {
  }

  type("work", "/clear");
  meta = stream.next(10000);
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->event, "meta");
  auto m = json::parse(meta->data);
  EXPECT_EQ(m["switched"], true);
  EXPECT_EQ(m["fresh"], true);
  std::string newSid = entryOf("work")->Sid;
  EXPECT_NE(newSid, sid);
  EXPECT_EQ(entryOf("work")->Prev, std::vector<std::string>{sid});
  EXPECT_NE(m["path"].get<std::string>().find(newSid), std::string::npos);
  auto first = stream.next();
  ASSERT_TRUE(first);
  EXPECT_NE(first->data.find(newSid), std::string::npos);

  // The list now shows the new session live in the pane, the old one offline.
  ASSERT_TRUE(eventually([&] {
    auto rows = json::parse(request(port, "GET", "/sessions").body);
    for (const auto& r : rows)
      if (r["session_id"] == newSid) return r["live"] == true;
    return false;
  }));
  rows = json::parse(request(port, "GET", "/sessions").body);
  for (const auto& r : rows)
    if (r["session_id"] == sid) {
      EXPECT_EQ(r["live"], false);
    }
}

// Fifty Claude Code sessions starting in the same moment in fifty panes: every
// hook waits for the lock in turn and no entry is lost.
TEST_F(SessionFlow, FiftyHooksAtOnceLoseNothing) {
  std::string hook = VORBY_BINARY;
  std::string ready = sb.root() + "/ready";
  std::filesystem::create_directories(ready);
  for (int i = 0; i < 50; ++i) {
    std::string sid = "sid-" + std::to_string(i);
    // Every pane waits on one tmux channel, so all hooks start on one signal.
    std::string cmd = "touch " + ready + "/" + std::to_string(i) + "; tmux wait-for go; " +
                      "printf '%s' '{\"session_id\":\"" + sid + "\",\"cwd\":\"/p\"}' | " + hook +
                      " panemap-hook; sleep 600";
    ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "s" + std::to_string(i), cmd}), "");
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto n = std::distance(std::filesystem::directory_iterator(ready), {});
        return n == 50;
      },
      20000));
  // A pane that had not reached wait-for yet misses a signal: signal until all are through.
  ASSERT_TRUE(eventually(
      [&] {
        sb.tmux({"wait-for", "-S", "go"});
        auto m = tmux::loadPaneMap(sb.paneMapPath());
        return m && m->size() == 50;
      },
      20000));
  auto m = *tmux::loadPaneMap(sb.paneMapPath());
  std::set<std::string> sids;
  for (const auto& [pane, e] : m) {
    EXPECT_EQ(e.Name, "s" + e.Sid.substr(4)) << pane;
    sids.insert(e.Sid);
  }
  EXPECT_EQ(sids.size(), 50u);
}

// DNS rebinding: a page on attacker.example whose name now resolves to
// 127.0.0.1 is same-origin with itself, so it sends its own name as Host and
// Origin. Nothing it sends may be served, and nothing may reach a pane.
TEST_F(SessionFlow, ARebindingPageCannotReadOrTypeIntoPanes) {
  int port = freePort();
  Serve serve(port);
  ASSERT_TRUE(eventually([&] {
    try {
      return request(port, "GET", "/healthz").body == "ok";
    } catch (...) {
      return false;
    }
  }));
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "victim", "-x", "80", "-y", "20", "cat"}), "");
  const std::string evil = "attacker.example:" + std::to_string(port);
  auto typed =
      request(port, "POST", "/sendkeys",
              {{"Host", evil}, {"Origin", "http://" + evil}, {"Content-Type", "text/plain"}},
              R"({"session":"victim","text":"rebound","enter":true})");
  EXPECT_EQ(typed.status, 403);
  EXPECT_EQ(typed.body, "{\"error\":\"host not allowed\"}\n");
  auto read = request(port, "GET", "/sessions", {{"Host", evil}});
  EXPECT_EQ(read.status, 403);
  EXPECT_EQ(request(port, "GET", "/capture?session=victim", {{"Host", evil}}).status, 403);

  // The same request through the service's own name types, which shows that the
  // pane would have shown the text had the guard let it through.
  auto own =
      request(port, "POST", "/sendkeys", {}, R"({"session":"victim","text":"local","enter":true})");
  EXPECT_EQ(own.body, "{\"ok\":true}\n");
  ASSERT_TRUE(eventually([&] { return screen("victim").find("local") != std::string::npos; }));
  EXPECT_EQ(screen("victim").find("rebound"), std::string::npos);
}

}  // namespace
}  // namespace vorby
