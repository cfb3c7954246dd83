#include "api/routes_takeover.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby::api {
namespace {

namespace fs = std::filesystem;
using http::testing::request;
using http::testing::TestServer;
using testing::TestServices;
using transcript::claudeSnapshot;

// The defaults describe a session that is idle and 500 seconds old; the table below overrides them
// to reach the refusals that depend on state and age.
claudeSnapshot snap(std::string sid, std::string state = "idle", int64_t age = 500) {
  claudeSnapshot s;
  s.SessionID = std::move(sid);
  s.Cwd = "/srv/p";
  s.LastTs = "2026-12-15T03:00:00Z";
  s.State = std::move(state);
  s.AgeSec = age;
  return s;
}

// The lambda owns the snapshots and hands out a fresh copy per call, so a scan can run more than
// once.
ScanFn scanOf(std::vector<claudeSnapshot> snaps) {
  return [snaps] { return Result<std::vector<claudeSnapshot>>(snaps); };
}

class TakeoverRouteTest : public ::testing::Test {
 protected:
  tmux::testing::Sandbox sb;  // an empty process registry
  // Unique per run, so processes of tests running in parallel never match.
  std::string sid = "d00dfeed-0000-4000-8000-" + std::to_string(::getpid());
};

TEST_F(TakeoverRouteTest, StopsAClaudeProcessOfTheSession) {
  std::string claude = sb.root() + "/claude";
  // The shell is started under a path ending in "claude", so the process looks like one by its
  // executable name while running a harmless loop.
  fs::create_symlink("/bin/sh", claude);
  // After the -c script, "claude" becomes the shell's $0 and the rest its parameters. The script
  // ignores them, but they put the session id on the command line.
  std::vector<std::string> args = {claude,   "-c",       "while :; do sleep 0.1; done",
                                   "claude", "--resume", sid};
  std::vector<char*> argv;
  // These pointers reach into args, which must stay unchanged until the spawn has returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, claude.c_str(), nullptr, nullptr, argv.data(), environ), 0);

  TestServices svc({.scan = scanOf({snap(sid), snap("ffff-1")})});
  TestServer s(svc.handler());
  // The %20s decode to spaces that the handler trims, and the short form cc-d00dfeed has to
  // resolve to the full id expected in the body.
  auto r = request(s.port(), "POST", "/takeover?session=%20cc-d00dfeed%20");
  int status = 0;
  ::kill(pid, SIGKILL);  // in case the takeover missed it
  // The child is reaped before the answer is checked, so a failed assertion leaves no zombie. The
  // status also tells who ended it: SIGTERM means the takeover did, before the SIGKILL above.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"sid":")" + sid + R"(","killed":[)" + std::to_string(pid) + "]}\n");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
}

// A registry record without a start time names a pid, not a Claude Code: the
// process it names lives on.
TEST_F(TakeoverRouteTest, ARecordNamingAnotherProcessStopsNothing) {
  std::vector<std::string> args = {"/bin/sleep", "300"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  fs::create_directories(sb.root() + "/.claude/sessions");
  tmux::testing::writeTestFile(
      sb.root() + "/.claude/sessions/" + std::to_string(pid) + ".json",
      R"({"pid":)" + std::to_string(pid) + R"(,"sessionId":")" + sid + R"(","cwd":"/srv/p"})");

  TestServices svc({.scan = scanOf({snap(sid)})});
  TestServer s(svc.handler());
  auto r = request(s.port(), "POST", "/takeover?session=" + sid);
  int status = 0;
  bool survived = ::waitpid(pid, &status, WNOHANG) == 0;
  ::kill(pid, SIGKILL);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"sid":")" + sid +
                        R"(","killed":[]})"
                        "\n");
  EXPECT_TRUE(survived);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

// In the 404 case cc-d00d begins both scanned ids, so it names neither. A "working" session
// without a process is refused at age 30 but accepted at age 200, with nothing killed.
TEST_F(TakeoverRouteTest, Answers) {
  struct Case {
    std::string target;
    ScanFn scan;
    bool live;  // a tmux session of the id's name exists
    int status;
    std::string body;
  } cases[] = {
      {"/takeover", scanOf({snap(sid)}), false, 400, R"({"error":"session required"})"},
      {"/takeover?session=%20", scanOf({snap(sid)}), false, 400, R"({"error":"session required"})"},
      {"/takeover?session=cc-d00d", scanOf({snap(sid), snap("d00d-2")}), false, 404,
       R"({"error":"unknown session: cc-d00d"})"},
      {"/takeover?session=" + sid, scanOf({snap(sid)}), true, 409,
       R"({"error":"session already has a live tmux pane"})"},
      {"/takeover?session=" + sid, scanOf({snap(sid, "working", 30)}), false, 409,
       R"({"error":"session appears active but its process cannot be located; quit it manually first"})"},
      {"/takeover?session=" + sid,
       [] { return Result<std::vector<claudeSnapshot>>(fail("scan: broken")); }, false, 500,
       R"({"error":"scan: broken"})"},
      {"/takeover?session=" + sid, scanOf({snap(sid, "working", 200)}), false, 200,
       R"({"sid":")" + sid + R"(","killed":[]})"},
  };
  for (auto& c : cases) {
    if (c.live) {
      ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-d00dfeed", "sleep 60"}), "");
    }
    TestServices svc({.scan = c.scan});
    TestServer s(svc.handler());
    auto r = request(s.port(), "POST", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body + "\n") << c.target;
    // Removed again because the sandbox is shared by the whole table, and the next cases expect no
    // live pane.
    if (c.live) (void)sb.tmux({"kill-session", "-t", "cc-d00dfeed"});
  }
}

}  // namespace
}  // namespace vorby::api
