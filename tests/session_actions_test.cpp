// The actions on a session with the real executable. Stopping from the browser
// (POST /stop) and from the terminal (`vorby stop`), with the fake claude in a
// private tmux server: Claude Code is asked to exit at its prompt and ends by
// itself; one that does not take /exit is signalled; a session without a pane,
// and one no id names, are refused. Naming a session with `vorby rename`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>

#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "serve_process.h"
#include "sys/fs.h"
#include "tmux/pane_map.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby {
namespace {

using http::testing::freePort;
using http::testing::request;
using tmux::testing::eventually;
using tmux::testing::Sandbox;

struct Ran {
  int status = -1;
  std::string out, err;
};

// The program run with this process's environment (the sandbox's), its
// output kept in files of `dir`.
Ran runVorby(const std::string& dir, std::vector<std::string> args) {
  args.insert(args.begin(), VORBY_BINARY);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string outPath = dir + "/run.out", errPath = dir + "/run.err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  Ran r;
  if (::posix_spawn(&pid, VORBY_BINARY, &fa, nullptr, argv.data(), environ) == 0) {
    int st = 0;
    ::waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = sys::readRegularFile(outPath).value_or("");
  r.err = sys::readRegularFile(errPath).value_or("");
  return r;
}

using Serve = testing::ServeProcess;

class SessionActions : public ::testing::Test {
 protected:
  SessionActions() {
    std::string fakeDir = std::filesystem::path(VORBY_FAKE_CLAUDE).parent_path().string();
    sb.setEnv("PATH", fakeDir + ":/usr/bin:/bin");
    sb.setEnv("SHELL", "/bin/sh");
    sb.setEnv("FAKE_CLAUDE_BUSY_MS", "50");
    std::filesystem::create_directories(proj);
  }

  std::string sidIn(const std::string& session) {
    auto m = tmux::loadPaneMap(sb.paneMapPath());
    if (m)
      for (const auto& [pane, e] : *m)
        if (e.Name == session) return e.Sid;
    return "";
  }
  std::string screen(const std::string& session) {
    return sb.tmux({"capture-pane", "-p", "-t", session});
  }
  bool sessionExists(const std::string& session) {
    return sb.tmux({"has-session", "-t", "=" + session}).empty();
  }

  // A Claude Code in tmux session `name` with one answered prompt (so that
  // its transcript exists); its session id.
  std::string startClaude(const std::string& name, bool prompt = true) {
    // The service's first scan installs the SessionStart hook that records the pane.
    EXPECT_TRUE(eventually([&] {
      auto s = sys::readRegularFile(sb.settingsPath());
      return s && s->find("panemap-hook") != std::string::npos;
    }));
    EXPECT_EQ(
        sb.tmux({"new-session", "-d", "-s", name, "-x", "100", "-y", "30", "-c", proj, "claude"}),
        "");
    EXPECT_TRUE(eventually([&] { return !sidIn(name).empty(); })) << screen(name);
    std::string sid = sidIn(name);
    EXPECT_TRUE(eventually([&] { return screen(name).find("❯") != std::string::npos; }));
    if (!prompt) return sid;
    sb.tmux({"send-keys", "-t", name, "-l", "--", "hello"});
    sb.tmux({"send-keys", "-t", name, "Enter"});
    EXPECT_TRUE(eventually([&] { return screen(name).find("Echo: hello") != std::string::npos; }))
        << screen(name);
    return sid;
  }

  Sandbox sb;
  std::string proj = sb.root() + "/proj";
  int port = freePort();
  std::optional<Serve> serve{std::in_place, port};
};

TEST_F(SessionActions, RouteEndsClaudeCodeAndRefusesWhatItCannotStop) {
  ASSERT_TRUE(eventually([&] {
    try {
      return request(port, "GET", "/healthz").body == "ok";
    } catch (...) {
      return false;
    }
  }));
  std::string sid = startClaude("work");
  ASSERT_FALSE(sid.empty());
  std::string cc = "cc-" + sid.substr(0, 8);
  ASSERT_TRUE(eventually([&] {
    auto res = request(port, "GET", "/sessions");
    return res.body.find(sid) != std::string::npos && res.body.find("pending") == std::string::npos;
  })) << request(port, "GET", "/sessions").body;

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"session": " "})", 400, R"({"error":"session required"})"},
           {R"([1])", 400, R"({"error":"bad json"})"},
           {R"({"session": "cc-nope"})", 404, R"({"error":"unknown session: cc-nope"})"},
       }) {
    auto res = request(port, "POST", "/stop", {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.answer + "\n") << c.body;
  }

  auto res = request(port, "POST", "/stop", {}, json{{"session", cc}}.dump());
  EXPECT_EQ(res.status, 200) << res.body << request(port, "GET", "/sessions").body;
  EXPECT_EQ(res.body, R"({"how":"exit","killed":[],"ok":true})"
                      "\n");
  // Claude Code was the tmux session's command: the session ended with it.
  EXPECT_TRUE(eventually([&] { return !sessionExists("work"); }));

  res = request(port, "POST", "/stop", {}, json{{"session", cc}}.dump());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.body,
            R"({"error":"session is not running in a tmux pane","kind":"offline","ok":false})"
            "\n");

  // A session that has had no prompt yet has no transcript, only its pane.
  std::string fresh = startClaude("fresh", /*prompt=*/false);
  res = request(port, "POST", "/stop", {}, json{{"session", "cc-" + fresh.substr(0, 8)}}.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(eventually([&] { return !sessionExists("fresh"); }));

  // A page of another site may not stop sessions.
  auto forged = request(port, "POST", "/stop", {{"Origin", "http://attacker.example"}},
                        json{{"session", cc}}.dump());
  EXPECT_EQ(forged.status, 403);
}

TEST_F(SessionActions, AClaudeCodeThatStaysIsSignalled) {
  sb.setEnv("FAKE_CLAUDE_STAY", "1");
  std::string sid = startClaude("wedged");
  ASSERT_FALSE(sid.empty());
  // A shell beside it that is not this session's Claude Code is left alone.
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "other", "-c", proj, "sleep 300"}), "");

  Ran r = runVorby(sb.root(), {"stop", sid.substr(0, 8)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      r.out.starts_with("✓ stopped " + sid.substr(0, 8) + " (claude did not exit; signalled ["))
      << r.out;
  EXPECT_TRUE(eventually([&] { return !sessionExists("wedged"); }));
  EXPECT_TRUE(sessionExists("other"));
}

TEST_F(SessionActions, TerminalCommandSaysWhyItCannot) {
  std::string sid = startClaude("work");
  ASSERT_FALSE(sid.empty());
  Ran r = runVorby(sb.root(), {"stop", "zzzz"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stop: unknown session: zzzz\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");

  r = runVorby(sb.root(), {"stop"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Usage: vorby stop [--claude-dir <dir>] <sid|sid8|cc-sid8>"),
            std::string::npos)
      << r.err;

  r = runVorby(sb.root(), {"stop", "cc-" + sid.substr(0, 8)});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ stopped " + sid.substr(0, 8) + "\n");
  EXPECT_TRUE(eventually([&] { return !sessionExists("work"); }));

  r = runVorby(sb.root(), {"stop", sid});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("stop: session is not running in a tmux pane\n"), std::string::npos)
      << r.err;
}

TEST_F(SessionActions, RenameNamesTheSessionInLsAndTheList) {
  const std::string sid = "4e4a3e00-0000-4000-8000-000000000001";
  std::string dir = sb.projectsDir() + "/-srv-p";
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(sys::writeFileAtomic(dir + "/" + sid + ".jsonl",
                                   json{{"type", "user"},
                                        {"sessionId", sid},
                                        {"cwd", "/srv/p"},
                                        {"timestamp", "2026-12-15T03:00:00Z"},
                                        {"message", {{"role", "user"}, {"content", "hello"}}}}
                                           .dump() +
                                       "\n",
                                   0644));

  Ran r = runVorby(sb.root(), {"rename", "cc-4e4a3e00", "Release", "notes"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ 4e4a3e00 is now \"Release notes\"\n");
  r = runVorby(sb.root(), {"ls"});
  EXPECT_NE(r.out.find("Release notes"), std::string::npos) << r.out;
  EXPECT_TRUE(eventually([&] {
    auto res = request(port, "GET", "/sessions");
    return res.body.find(R"("title":"Release notes")") != std::string::npos;
  }));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"rename", "4e4a3e00", "two\nlines"}, 1, "rename: title has control characters\n"},
      {{"rename", "4e4a3e00", std::string(201, 'x')},
       1,
       "rename: title is longer than 200 characters\n"},
      {{"rename", "zz", "x"}, 1, "rename: unknown or ambiguous session: zz (try `vorby ls`)\n"},
      {{"rename", "4e4a3e00"},
       2,
       "Usage: vorby rename [--claude-dir <dir>] <sid|sid8|cc-sid8> <title>\n"},
  };
  for (const auto& c : cases) {
    Ran bad = runVorby(sb.root(), c.args);
    EXPECT_EQ(bad.status, c.status) << c.args.back();
    EXPECT_NE(bad.err.find(c.err), std::string::npos) << bad.err;
  }
  // The refused names changed nothing.
  EXPECT_NE(runVorby(sb.root(), {"ls"}).out.find("Release notes"), std::string::npos);

  r = runVorby(sb.root(), {"rename", sid, ""});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "✓ 4e4a3e00: name cleared\n");
  EXPECT_EQ(runVorby(sb.root(), {"ls"}).out.find("Release notes"), std::string::npos);
}

}  // namespace
}  // namespace vorby
