#include "api/routes_launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/testing/fakes.h"
#include "tmux/adapter.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

namespace fs = std::filesystem;
using http::testing::request;
using http::testing::TestServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TestServices;
using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;
using transcript::claudeSnapshot;

// Stands in for Claude Code towards vorby: records its session (a new id, or
// the resumed one) in the pane map the way the SessionStart hook does, notes
// its arguments, then idles.
constexpr const char* kFakeClaude = R"sh(#!/bin/sh
printf '%s\n' "$*" > "$HOME/claude-args-$$"
if [ -z "$FAKE_CLAUDE_SILENT" ]; then
  mkdir -p "$(dirname "$VORBY_PANEMAP")"
  name=$(tmux display-message -p -t "$TMUX_PANE" '#{session_name}')
  sid="new-$name"
  if [ "$1" = "--resume" ]; then sid="$2"; fi
  printf '{"%s": {"sid": "%s", "name": "%s", "cwd": "%s"}}' \
    "$TMUX_PANE" "$sid" "$name" "$PWD" > "$VORBY_PANEMAP.tmp"
  mv "$VORBY_PANEMAP.tmp" "$VORBY_PANEMAP"
fi
exec sleep 60
)sh";

json body(const http::testing::RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Only the id and the directory matter to these tests. A session is addressed as "cc-" and the
// first eight characters of its id, so snap("7c560201-aaaa", ...) answers to cc-7c560201.
claudeSnapshot snap(std::string sid, std::string cwd) {
  claudeSnapshot s;
  s.SessionID = std::move(sid);
  s.Cwd = std::move(cwd);
  s.LastTs = "2026-12-15T03:00:00Z";
  s.State = "idle";
  return s;
}

// tmux shows a pane's start command in double quotes.
std::string unquoted(const std::string& s) {
  // The size test comes first because front() and back() must not be called on an empty string,
  // which is what a pane without a start command has. It also keeps a single quote character from
  // counting as both ends.
  return s.size() >= 2 && s.front() == '"' && s.back() == '"' ? s.substr(1, s.size() - 2) : s;
}

// The result points into the caller's vector, so that vector must be a named variable that
// outlives the pointer and is not reassigned meanwhile. Null means that no pane has the name.
const tmux::tmuxPane* findPane(const std::vector<tmux::tmuxPane>& panes, const std::string& name) {
  for (const auto& p : panes)
    if (p.Name == name) return &p;
  return nullptr;
}

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = sb.root() + "/bin";
    writeTestFile(bin + "/claude", kFakeClaude);
    fs::permissions(bin + "/claude", fs::perms::owner_all);
    sb.setEnv("PATH", bin + ":/usr/bin:/bin");
    sb.setEnv("FAKE_CLAUDE_SILENT", std::nullopt);
    dir = sb.root() + "/proj";
    fs::create_directories(dir);
    writeTestFile(sb.root() + "/.claude.json", R"({"hasCompletedOnboarding": true})");
  }
  std::unique_ptr<TestServices> env(std::vector<claudeSnapshot> snaps = {},
                                    std::chrono::milliseconds hookWait = std::chrono::seconds(10)) {
    return std::make_unique<TestServices>(TestServices::Options{
        .scan = [snaps] { return Result<std::vector<claudeSnapshot>>(snaps); },
        .hookWait = hookWait});
  }
  // The arguments the fake claude was started with, once it wrote them.
  std::string claudeArgs() {
    std::string out;
    tmux::testing::eventually([&] {
      for (const auto& e : fs::directory_iterator(sb.root()))
        if (e.path().filename().string().starts_with("claude-args-"))
          out = sys::readRegularFile(e.path()).value_or("");
      return !out.empty();
    });
    return out;
  }

  Sandbox sb;
  std::string bin, dir;
};

TEST_F(LaunchTest, NewStartsClaudeAndReportsItsSession) {
  auto svc = env();
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/new", {},
                   R"({"cwd": " )" + dir + R"( ", "permission_mode": "plan"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = body(r);
  std::string name = j["session"];
  EXPECT_THAT(name, ::testing::MatchesRegex("cc-[0-9a-f]{8}"));
  EXPECT_EQ(j, json({{"ok", true}, {"session", name}, {"session_id", "new-" + name}}));
  EXPECT_EQ(claudeArgs(), "--permission-mode plan\n");
  auto panes = tmux::listTmuxPanes(sys::systemRunner()).value();
  const auto* p = findPane(panes, name);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Cwd, dir);
  EXPECT_EQ(unquoted(p->StartCmd), "claude --permission-mode plan");
  // The folder is trusted, the rest of Claude Code's file kept.
  json user = json::parse(sys::readRegularFile(sb.root() + "/.claude.json").value());
  EXPECT_EQ(user["projects"][dir]["hasTrustDialogAccepted"], true);
  EXPECT_EQ(user["hasCompletedOnboarding"], true);
}

TEST_F(LaunchTest, NewSkippingPermissionsMarksRootsSandbox) {
  auto svc = env();
  TestServer s(svc->handler());
  // Both settings are sent to show which one wins: skip_permissions replaces the plan mode, and
  // the script sees just the one flag.
  auto r =
      request(s.port(), "POST", "/new", {},
              R"({"cwd": ")" + dir + R"(", "permission_mode": "plan", "skip_permissions": true})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string name = body(r)["session"];
  EXPECT_EQ(claudeArgs(), "--dangerously-skip-permissions\n");
  std::string sandbox = sb.tmux({"show-environment", "-t", name, "IS_SANDBOX"});
  // The variable is put into the session's environment only when running as root. For other users
  // tmux does not know it, the command fails, and the sandbox helper's text starts with ERROR.
  if (::geteuid() == 0)
    EXPECT_EQ(sandbox, "IS_SANDBOX=1\n");
  else
    EXPECT_TRUE(sandbox.starts_with("ERROR")) << sandbox;
}

TEST_F(LaunchTest, NewWithoutAnAnnouncementAnswersAnEmptyId) {
  sb.setEnv("FAKE_CLAUDE_SILENT", "1");
  auto svc = env({}, std::chrono::milliseconds(500));
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/new", {}, R"({"cwd": ")" + dir + R"("})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = body(r);
  EXPECT_EQ(j["session_id"], "");
  EXPECT_TRUE(
      tmux::tmuxSessionLive(j["session"].get<std::string>(), sys::systemRunner()));  // left running
  EXPECT_EQ(claudeArgs(), "\n");
}

TEST_F(LaunchTest, NewRefusesBadInput) {
  writeTestFile(sb.root() + "/file", "x");
  auto svc = env();
  TestServer s(svc->handler());
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {R"({"cwd": ")" + dir + R"(", "permission_mode": "Plan"})", 400,
       R"(invalid permission_mode "Plan" (want default|acceptEdits|plan|bypassPermissions))"},
      {R"({"cwd": ")" + sb.root() + R"(/file"})", 400, "not a directory: " + sb.root() + "/file"},
      {R"({"cwd": "/no/such/dir"})", 400, "not a directory: /no/such/dir"},
      // The OS would see only the text before the NUL: an existing directory.
      {R"({"cwd": ")" + dir + R"(\u0000/x"})", 400,
       "not a directory: " + dir + std::string(1, '\0') + "/x"},
      {"{", 400, "bad json"},
      {"[]", 400, "bad json"},
      {R"({"skip_permissions": "yes"})", 400, "bad json"},
      {R"({"cwd": 7})", 400, "bad json"},
  };
  for (const auto& c : cases) {
    auto r = request(s.port(), "POST", "/new", {}, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body(r), json({{"error", c.error}})) << c.body;
  }
  EXPECT_THAT(tmux::listTmuxPanes(sys::systemRunner()).value(), IsEmpty());  // nothing was started
}

TEST_F(LaunchTest, StartResumesAKnownSessionInItsDirectory) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  auto svc = env({snap(sid, dir)});
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/start", {}, R"({"session": "cc-7c560201"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), json({{"ok", true}}));
  // tmux reads a pane's directory from its foreground process, which a pane
  // that has only just started may not have yet.
  std::vector<tmux::tmuxPane> panes;
  const tmux::tmuxPane* p = nullptr;
  ASSERT_TRUE(tmux::testing::eventually([&] {
    panes = tmux::listTmuxPanes(sys::systemRunner()).value();
    p = findPane(panes, "cc-7c560201");
    return p && !p->Cwd.empty();
  }));
  EXPECT_EQ(p->Cwd, dir);
  EXPECT_EQ(unquoted(p->StartCmd), "claude --resume " + sid);

  // Once it runs, a second start starts nothing.
  r = request(s.port(), "POST", "/start", {}, R"({"session": "cc-7c560201"})");
  EXPECT_EQ(body(r), json({{"ok", true}, {"already", true}}));
  EXPECT_EQ(tmux::listTmuxPanes(sys::systemRunner()).value().size(), 1u);
}

TEST_F(LaunchTest, StartWithAGivenCommandOrAShell) {
  auto svc = env({snap("7c560201-aaaa", dir + "/gone")});
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/start", {},
                   R"({"session": "work", "cwd": ")" + dir + R"(", "cmd": "sleep 30"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // A name that stands for no known session gets a plain shell.
  r = request(s.port(), "POST", "/start", {}, R"({"session": "scratch"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto panes = tmux::listTmuxPanes(sys::systemRunner()).value();
  const auto* work = findPane(panes, "work");
  ASSERT_TRUE(work);
  EXPECT_EQ(unquoted(work->StartCmd), "sleep 30");
  EXPECT_EQ(work->Cwd, dir);
  const auto* shell = findPane(panes, "scratch");
  ASSERT_TRUE(shell);
  EXPECT_EQ(shell->StartCmd, "");
}

// A known session that cannot come back starts nothing (no shell that would
// pass for it) and says why.
TEST_F(LaunchTest, StartOfASessionThatCannotResumeSaysWhy) {
  fs::create_directories(dir + "/kept");
  auto svc = env({snap("7c560201-aaaa", dir + "/gone"), snap("8d670312-bbbb", dir + "/kept")});
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/start", {}, R"({"session": "cc-7c560201"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body(r), json({{"error", "the session's folder no longer exists: " + dir + "/gone"}}));

  // A PATH with tmux alone: a machine may have a claude of its own in /usr/bin.
  const std::string onlyTmux = sb.root() + "/only-tmux";
  fs::create_directories(onlyTmux);
  fs::create_symlink(sys::lookPath("tmux"), onlyTmux + "/tmux");
  sb.setEnv("PATH", onlyTmux);
  r = request(s.port(), "POST", "/start", {}, R"({"session": "cc-8d670312"})");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(body(r), json({{"error", "claude is not on the PATH"}}));
  EXPECT_TRUE(tmux::listTmuxPanes(sys::systemRunner()).value().empty());
}

TEST_F(LaunchTest, StartOfAStaleNameIsRefused) {
  // cc-aaaa1111 now runs session bbbb2222 (the pane map says so).
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-aaaa1111", "sleep 60"}), "");
  // The pane map is keyed by tmux's pane id, such as %0. display-message ends its output with a
  // newline, which has to go before the id can serve as a key.
  std::string paneId = sb.tmux({"display-message", "-p", "-t", "cc-aaaa1111", "#{pane_id}"});
  paneId.pop_back();
  writeTestFile(sb.paneMapPath(),
                R"({")" + paneId + R"(": {"sid": "bbbb2222-2", "name": "cc-aaaa1111"}})");
  // Both sessions are known and their folder exists, so the refusal can only come from the
  // mismatch between the name, which stands for aaaa1111, and the map, which puts bbbb2222 in that
  // pane.
  auto svc = env({snap("aaaa1111-1", dir), snap("bbbb2222-2", dir)});
  TestServer s(svc->handler());
  auto r = request(s.port(), "POST", "/start", {}, R"({"session": "cc-aaaa1111"})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(body(r), json({{"ok", false}, {"kind", "stale"}}));
}

TEST_F(LaunchTest, StartRefusesBadInput) {
  auto svc = env();
  TestServer s(svc->handler());
  struct Case {
    std::string body, error;
  } cases[] = {
      {R"({"session": "  "})", "session required"},
      {"{}", "session required"},
      {"null", "session required"},
      {"not json", "bad json"},
      {R"({"session": 5})", "bad json"},
      {R"({"session": "work", "cwd": ")" + dir + R"(\u0000/x"})",
       "not a directory: " + dir + std::string(1, '\0') + "/x"},
      // tmux would create the session "zz".
      {R"({"session": "zz\u0000x"})", "session holds a NUL byte"},
      {R"({"session": "work", "cmd": "sleep 30\u0000; rm -rf x"})", "cmd holds a NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = request(s.port(), "POST", "/start", {}, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(body(r), json({{"error", c.error}})) << c.body;
  }
  auto big = request(s.port(), "POST", "/start", {},
                     R"({"session": "work", "cmd": ")" + std::string(2 << 20, 'x') + R"("})");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(body(big), json({{"error", "request body too large"}}));
  EXPECT_THAT(tmux::listTmuxPanes(sys::systemRunner()).value(), IsEmpty());  // nothing was started
}

TEST(LaunchTmuxFailure, AnswersTmuxsOutputAndError) {
  Sandbox sb;
  sys::testing::FakeProcessRunner runner;
  // With the listing and has-session both failing, x does not pass for a running session, and the
  // handler goes on to new-session. Its scripted output and exit status make up the expected
  // error, with the trailing newline trimmed.
  runner.on({"tmux", "list-panes"}, "", 1);
  runner.on({"tmux", "has-session"}, "", 1);
  runner.on({"tmux", "-u", "new-session"}, "duplicate session: x\n", 1);
  TestServices e({.runner = &runner, .scan = [] { return Result<std::vector<claudeSnapshot>>(); }});
  TestServer s(e.handler());
  auto r = request(s.port(), "POST", "/start", {}, R"({"session": "x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r), json({{"error", "tmux: duplicate session: x (exit status 1)"}}));

  TestServer n(e.handler());
  // The root directory exists, so the request passes the directory check and the failure is the
  // one from tmux.
  r = request(n.port(), "POST", "/new", {}, R"({"cwd": "/"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r), json({{"error", "tmux: duplicate session: x (exit status 1)"}}));

  // A runner without any scripted command behaves as if the program were not installed. There is
  // then no output to quote, which leaves the two blanks before the parenthesis in the expected
  // text.
  sys::testing::FakeProcessRunner none;  // no tmux at all
  TestServices noTmux({.runner = &none});
  TestServer m(noTmux.handler());
  r = request(m.port(), "POST", "/start", {}, R"({"session": "x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body(r),
            json({{"error", R"(tmux:  (exec: "tmux": executable file not found in $PATH))"}}));
}

// A proxy the service learns while it runs (a hub tunnel's) reaches every
// session started after it, through tmux's -e pairs, not the environment.
TEST(LaunchProxy, SessionsStartedLaterGetTheProxy) {
  Sandbox sb;
  sys::testing::FakeProcessRunner runner;
  runner.on({"tmux", "list-panes"}, "", 1);
  runner.on({"tmux", "has-session"}, "", 1);
  runner.on({"tmux", "-u", "new-session"}, "", 0);
  TestServices e({.runner = &runner,
                  .scan = [] { return Result<std::vector<claudeSnapshot>>(); },
                  .hookWait = std::chrono::milliseconds(1)});
  TestServer s(e.handler());
  ASSERT_TRUE(e.services().tmuxProxy->offerUrl("http://127.0.0.1:3128"));
  for (auto [path, reqBody] :
       {std::pair{"/start", R"({"session": "x"})"}, std::pair{"/new", R"({"cwd": "/"})"}}) {
    SCOPED_TRACE(path);
    auto r = request(s.port(), "POST", path, {}, reqBody);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto calls = runner.calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_THAT(calls.back().argv, ::testing::Contains("http_proxy=http://127.0.0.1:3128"));
  }
  EXPECT_EQ(::getenv("VORBY_TMUX_PROXY"), nullptr);
}

class DirsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = sb.root() + "/browse";
    // The mixed case tells the two orders apart: sorted by bytes, Src would come right after
    // Alpha, but by lower-case name it comes last. The hidden directory must not be listed at all.
    for (const char* d : {"Src", "docs", ".hidden", "beta", "Alpha"})
      fs::create_directories(root + "/" + d);
    writeTestFile(root + "/file.txt", "x");
    // Links are judged by what they lead to: this one is listed like a directory, while the link
    // to a file and the one to nothing are left out.
    fs::create_directory_symlink(root + "/docs", root + "/linked");
    fs::create_symlink(root + "/file.txt", root + "/filelink");
    fs::create_symlink(root + "/nowhere", root + "/broken");
  }
  // Members are destroyed in reverse order, so the server stops before the services its handler
  // uses, and those go before the sandbox. The server is already up when SetUp builds the tree,
  // which does no harm because /dirs is first asked afterwards.
  Sandbox sb;
  std::string root;
  TestServices svc;
  TestServer s{svc.handler()};
};

TEST_F(DirsTest, ListsVisibleDirectoriesByLowerCaseName) {
  auto r = request(s.port(), "GET", "/dirs?path=" + root);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(body(r), json({{"path", root},
                           {"parent", sb.root()},
                           {"dirs", {"Alpha", "beta", "docs", "linked", "Src"}}}));
  r = request(s.port(), "GET", "/dirs?path=" + root + "/docs");
  // A directory without subdirectories must give an empty array, not null, so a client can loop
  // over it unconditionally.
  EXPECT_EQ(body(r)["dirs"], json::array());
  r = request(s.port(), "GET", "/dirs?path=" + root + "//Src/../docs/");
  EXPECT_EQ(body(r)["path"], root + "/docs");
}

TEST_F(DirsTest, RootHomeAndBadPaths) {
  auto r = request(s.port(), "GET", "/dirs?path=/");
  EXPECT_EQ(body(r)["path"], "/");
  // The root is its own parent, so a client that keeps going up stays there.
  EXPECT_EQ(body(r)["parent"], "/");
  r = request(s.port(), "GET", "/dirs?path=%20%20");  // blank: the home directory
  EXPECT_EQ(body(r)["path"], sb.root());
  EXPECT_THAT(body(r)["dirs"], ::testing::Contains("browse"));

  // The two failures differ in the step that fails: a file can be opened but yields no entries,
  // hence "readdirent", while a missing path already fails at "open".
  r = request(s.port(), "GET", "/dirs?path=" + root + "/file.txt");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      body(r),
      json({{"error", "cannot read dir: readdirent " + root + "/file.txt: not a directory"}}));
  r = request(s.port(), "GET", "/dirs?path=" + root + "/missing");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(
      body(r),
      json({{"error", "cannot read dir: open " + root + "/missing: no such file or directory"}}));
  // A NUL would cut the path short: the listing would be that of the text before it.
  for (std::string bad : {std::string("/tmp%00/etc"), root + "%00/docs"}) {
    r = request(s.port(), "GET", "/dirs?path=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(body(r), json({{"error", "bad path"}})) << bad;
  }
}

TEST_F(DirsTest, UnreadableDirectory) {
  // Permission bits do not hold root back, so the listing would succeed and the expectation below
  // could not be met.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  fs::permissions(root + "/Src", fs::perms::none);
  auto r = request(s.port(), "GET", "/dirs?path=" + root + "/Src");
  // The mode is restored before anything is checked, so that the directory can be opened again
  // when the tree is cleaned up.
  fs::permissions(root + "/Src", fs::perms::owner_all);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(body(r),
            json({{"error", "cannot read dir: open " + root + "/Src: permission denied"}}));
}

TEST(LaunchRoutes, AreRegisteredBehindTheOriginGuard) {
  Sandbox sb;
  TestServices svc;
  TestServer s(svc.handler());
  auto r = request(s.port(), "GET", "/dirs?path=/");
  EXPECT_EQ(r.status, 200);
  r = request(s.port(), "POST", "/start", {}, "{");
  EXPECT_EQ(body(r), json({{"error", "bad json"}}));
  r = request(s.port(), "POST", "/new", {{"Origin", "https://evil.example"}}, R"({"cwd": "/"})");
  EXPECT_EQ(r.status, 403);
  r = request(s.port(), "POST", "/takeover");
  EXPECT_EQ(body(r), json({{"error", "session required"}}));
  EXPECT_THAT(tmux::listTmuxPanes(sys::systemRunner()).value(), IsEmpty());
}

}  // namespace
}  // namespace vorby::api
