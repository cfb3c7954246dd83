// The command line as a user meets it: exit statuses and which stream each
// text goes to.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "sys/fs.h"
#include "sys/process.h"
#include "sys/testing/eventually.h"

namespace {

using vorby::sys::ProcessRequest;
using vorby::sys::systemRunner;

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the binary with stdout and stderr captured apart (stderr through a file).
Outcome run(std::vector<std::string> args, std::vector<std::string> env = {},
            std::string stdinData = "") {
  static int n = 0;
  std::string errFile = std::filesystem::temp_directory_path() /
                        ("vorby-cli-err-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  std::vector<std::string> argv = {"sh", "-c", "exec \"$@\" 2>\"$VORBY_TEST_ERR\"", "sh",
                                   VORBY_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // English unless the caller asks for another locale (a later entry wins).
  env.insert(env.begin(), {"LC_ALL=", "LC_MESSAGES=", "LANG=C.UTF-8"});
  env.push_back("VORBY_TEST_ERR=" + errFile);
  env.push_back("SHELL=/bin/false");  // a quick, failing login-shell probe
  auto r = systemRunner().run(ProcessRequest{.argv = argv, .stdinData = stdinData, .env = env});
  EXPECT_TRUE(r);
  std::string err = vorby::sys::readRegularFile(errFile).value_or("");
  std::filesystem::remove(errFile);
  return {r->exitCode, r->output, err};
}

TEST(CLI, CommandTable) {
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.out.rfind("vorby — local Claude Code control service\n", 0), 0u);
  EXPECT_EQ(none.out.substr(none.out.size() - 2), "\n\n");  // the usage, then one extra newline

  auto frob = run({"frob"});
  EXPECT_EQ(frob.status, 2);
  EXPECT_NE(frob.err.find("unknown command: frob\n\n"), std::string::npos);
  EXPECT_EQ(frob.out, none.out);

  for (const char* v : {"version", "-v", "--version"}) {
    auto r = run({v});
    EXPECT_EQ(r.status, 0) << v;
    EXPECT_EQ(r.out, "vorby 0.5.9\n") << v;
  }
  for (const char* h : {"help", "-h", "--help"}) {
    auto r = run({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_EQ(r.out, none.out) << h;
  }
}

TEST(CLI, CommandFlags) {
  auto help = run({"serve", "-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "");
  EXPECT_NE(help.err.find("\nUsage: vorby serve [--port 7699] [--bind 127.0.0.1] [--claude-dir <dir>]\n"),
            std::string::npos);
  EXPECT_NE(help.err.find("  -port string\n    \tTCP port to listen on (env VORBY_PORT) (default \"7699\")\n"),
            std::string::npos);

  auto bad = run({"serve", "--nope"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -nope\nUsage: vorby serve"), std::string::npos);

  auto un = run({"uninstall", "--bogus"});
  EXPECT_EQ(un.status, 2);
  EXPECT_NE(un.err.find("Usage of uninstall:\n"), std::string::npos);
}

// The locale asks for Chinese.
const std::vector<std::string> kChinese = {"LANG=zh_CN.UTF-8"};

TEST(CLI, ConnectWithoutTarget) {
  for (auto [env, want] :
       {std::pair{std::vector<std::string>{},
                  std::string("vorby: connect: missing <host>[/<code>] — a host alone (e.g. "
                              "hub.vorby.dev) pairs in the browser without a code; <host>/<code> "
                              "enrols with a connection code\n")},
        {kChinese, std::string("vorby: connect: missing <host>[/<code>] — 纯 host(如 "
                               "hub.vorby.dev)走无码网页配对,带 /<code> 走连接码\n")}}) {
    env.push_back("VORBY_HUB=");
    auto r = run({"connect"}, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Usage: vorby connect <host>[/<code>]"), std::string::npos);
    EXPECT_NE(r.err.find(want), std::string::npos) << r.err;
    // The flag list reads as it should: no word of the help taken for the value's name.
    EXPECT_NE(
        r.err.find("  -no-serve\n    \tdon't run the control service in-process; proxy the "
                   "overlay to a separate \"vorby serve\" (VORBY_LOCAL_PORT, default 7699)\n"),
        std::string::npos)
        << r.err;
  }
}

// The whole help is in the user's language: Chinese lines only for a Chinese
// locale (LC_ALL, then LC_MESSAGES, then LANG).
TEST(CLI, HelpInTheUsersLanguage) {
  auto en = run({"help"});
  auto zh = run({"help"}, kChinese);
  auto messages = run({"help"}, {"LANG=en_US.UTF-8", "LC_MESSAGES=zh_CN.UTF-8"});
  auto all = run({"help"}, {"LANG=zh_CN.UTF-8", "LC_ALL=C.UTF-8"});
  EXPECT_NE(
      en.out.find("        • <host>/<code>  with a connection code made beforehand: enrols at "
                  "once.\n"),
      std::string::npos)
      << en.out;
  EXPECT_EQ(en.out.find("连接码"), std::string::npos);
  EXPECT_EQ(en.out.find("纯 host"), std::string::npos);
  EXPECT_NE(zh.out.find("连接码流程"), std::string::npos) << zh.out;
  EXPECT_NE(zh.out.find("纯 host 时会先交互式完成一次网页配对再装服务"), std::string::npos);
  EXPECT_EQ(messages.out, zh.out);
  // Read before start-up gives a locale without UTF-8 a UTF-8 LANG of its own.
  EXPECT_EQ(run({"help"}, {"LANG=zh_CN.GB18030"}).out, zh.out);
  EXPECT_EQ(all.out, en.out);
}

// install asks for the host when none is given; a dry run then prints the
// plan and leaves the home as it was, and a value the unit file cannot
// carry fails the command before anything is written.
TEST(CLI, InstallDryRun) {
  const std::string home =
      std::filesystem::temp_directory_path() / ("vorby-install-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  const std::vector<std::string> env = {"HOME=" + home, "VORBY_HUB="};

  auto zh = env;
  zh.insert(zh.end(), kChinese.begin(), kChinese.end());
  auto z = run({"install", "--dry-run"}, zh, "hub.example/abc\n");
  EXPECT_EQ(z.status, 0) << z.err;
  EXPECT_EQ(z.out.rfind("vorby install: 连接到哪个 host?(回车用 hub.vorby.dev): ✓ tmux: ", 0), 0u)
      << z.out;
  EXPECT_TRUE(z.out.ends_with("\n\n# 演练:没有做任何改动\n")) << z.out;

  auto r = run({"install", "--dry-run"}, env, "hub.example/abc\n");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("vorby install: which hub host? (Enter for hub.vorby.dev): ✓ tmux: ", 0),
            0u)
      << r.out;
  EXPECT_TRUE(r.out.ends_with("\nWantedBy=default.target\n\n# dry run: nothing was changed\n"))
      << r.out;
  EXPECT_NE(r.out.find("\n# unit -> " + home + "/.config/systemd/user/vorby.service\n"),
            std::string::npos)
      << r.out;
  // The code enrols at install time; the service is given the host alone.
  EXPECT_NE(r.out.find("\nExecStart=" + home + "/.vorby/bin/vorby connect hub.example " +
                       "--claude-dir " + home + "/.claude/projects\n"),
            std::string::npos)
      << r.out;

  auto bad = run({"install", "--dry-run", "hub.exa\nmple"}, env);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("vorby: install: cannot write \"hub.exa\\nmple\" into the unit file: "
                         "it holds a control character\n"),
            std::string::npos)
      << bad.err;

  auto un = run({"uninstall", "--dry-run"}, env);
  EXPECT_EQ(un.status, 0) << un.err;
  EXPECT_EQ(un.out,
            "# would disable + remove systemd unit vorby (user)\n# dry run: nothing was changed\n");

  EXPECT_TRUE(std::filesystem::is_empty(home));
  std::filesystem::remove_all(home);
}

TEST(CLI, ServeRefusesAPortOutOfRange) {
  auto r = run({"serve", "--port", "99999999999999999999"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("invalid value \"99999999999999999999\" for flag -port: value out of "
                       "range\nUsage: vorby serve"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
}

TEST(CLI, ServeListenFailureExitsOne) {
  auto r = run({"serve", "--bind", "203.0.113.77", "--port", "1"}, {"VORBY_ALLOW_PUBLIC_BIND=1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("vorby: serve: listen tcp 203.0.113.77:1: bind:"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("WARNING"), std::string::npos);
  EXPECT_EQ(r.err.find("listening"), std::string::npos) << r.err;
}

}  // namespace

namespace {

// A temp HOME with a projects directory holding the real Claude Code
// transcripts, and a TMUX_TMPDIR of its own (no tmux server: every session offline).
struct SessionsHome {
  std::string dir;
  SessionsHome() {
    dir = std::filesystem::temp_directory_path() / ("vorby-ls-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir + "/tmux");
    std::filesystem::copy(std::string(VORBY_FIXTURES_DIR) + "/claude-live/transcripts/fake-api",
                          dir + "/projects", std::filesystem::copy_options::recursive);
  }
  ~SessionsHome() { std::filesystem::remove_all(dir); }
  std::vector<std::string> env() const {
    return {"HOME=" + dir, "VORBY_CLAUDE_DIR=" + dir + "/projects", "TMUX_TMPDIR=" + dir + "/tmux",
            "TMUX=", "VORBY_NO_HOOK=1"};
  }
};

TEST(CLI, ListWithoutColourWhenPiped) {
  SessionsHome h;
  auto r = run({"ls"}, h.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/home/alice/proj · 2 sessions\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("○ 7c560201"), std::string::npos);
  EXPECT_NE(r.out.find("vorby attach 0bb92411"), std::string::npos);
  EXPECT_EQ(r.out.find('\033'), std::string::npos);  // piped: no escape sequences
  auto env = h.env();
  env.insert(env.end(), kChinese.begin(), kChinese.end());
  auto zh = run({"ls"}, env);
  EXPECT_NE(zh.out.find("/home/alice/proj · 2 会话\n"), std::string::npos) << zh.out;
}

// Before Claude Code first runs there is no projects folder: no sessions yet,
// and ls says where it looked and how to start one. A folder that cannot be
// listed is still an error.
TEST(CLI, ListWithoutAProjectsFolder) {
  SessionsHome h;
  auto empty = run({"ls", "--claude-dir", h.dir + "/.claude/projects"}, h.env());
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out,
            "No Claude Code sessions found in ~/.claude/projects.\n"
            "Start one with `vorby new DIR` (a new claude in tmux), or run `claude` in a tmux "
            "pane.\n");
  auto file = run({"ls", "--claude-dir", h.dir + "/projects/history.jsonl"}, h.env());
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err.find(": Not a directory\n"), std::string::npos) << file.err;
}

TEST(CLI, AttachAndNewRefuseBadInput) {
  SessionsHome h;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"a", "zzzz"}, 1, "vorby: attach: unknown or ambiguous session: zzzz (try `vorby ls`)"},
      {{"attach", "--permission-mode", "yes", "x"},
       1,
       "vorby: attach: invalid --permission-mode \"yes\" (want "
       "default|acceptEdits|plan|bypassPermissions)"},
      {{"new", "/etc/passwd"}, 1, "vorby: new: not a directory: /etc/passwd"},
      {{"new", "--bogus"},
       2,
       "Usage: vorby new [--permission-mode <m>] [--dangerously-skip-permissions] [dir]"},
      {{"a", "-h"},
       0,
       "  without an argument: the interactive picker (take over a session or start a new one)\n"},
      {{"a"},
       1,
       "vorby: attach: needs an interactive terminal; in a script use `vorby new` / `vorby attach "
       "<sid>`\n"},
      {{"new", "/tmp"},
       1,
       "vorby: new: Claude Code is not installed here: `claude` is not on the PATH (install "
       "Claude Code, then run vorby new again)\n"},
      {{"a", "-h", "zh"}, 0, "  无参 = 交互式选择器(可接管已有会话、也可新建)\n"},
      {{"a", "zh"}, 1, "需要交互终端;脚本里请用 `vorby new` / `vorby attach <sid>`"},
  };
  for (auto c : cases) {
    // A PATH without claude (nor tmux: nothing could start) for the whole table.
    auto env = h.env();
    env.push_back("PATH=" + h.dir + "/tmux");
    if (c.args.back() == "zh") {
      c.args.pop_back();
      env.insert(env.end(), kChinese.begin(), kChinese.end());
    }
    auto r = run(c.args, env);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1 % c.args.size()] << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

}  // namespace

namespace {

bool lockIsFree(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Claude Code waits for the hook's process and its output pipes. The hook ends
// once it holds the pane map's lock; a background copy runs the tmux client
// (here a stand-in that answers only when told) and writes the map, holding
// the lock until it is done.
TEST(CLI, PanemapHookEndsBeforeItsTmuxClient) {
  std::string dir =
      std::filesystem::temp_directory_path() / ("vorby-hook-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir + "/bin");
  std::string release = dir + "/release";
  std::string fakeTmux = "#!/bin/sh\nwhile [ ! -e '" + release + "' ]; do sleep 0.01; done\n";
  fakeTmux += "printf 'work\\n%%3\\n'\n";
  vorby::sys::writeFileAtomic(dir + "/bin/tmux", fakeTmux, 0755);
  std::string map = dir + "/panemap.json";
  auto r = systemRunner().run(ProcessRequest{
      .argv = {VORBY_BINARY, "panemap-hook"},
      .capture = vorby::sys::Capture::kCombined,
      .stdinData = R"({"session_id":"7c560201-9e57-4e10-875f-8cc7afa3f63a","cwd":"/w"})",
      .timeout = std::chrono::seconds(20),
      .env = {"PATH=" + dir + "/bin:/usr/bin:/bin", "TMUX_PANE=%3", "VORBY_PANEMAP=" + map}});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->ok()) << r->describe();
  EXPECT_EQ(r->output, "");
  EXPECT_FALSE(std::filesystem::exists(map));
  ASSERT_TRUE(std::filesystem::exists(map + ".lock"));
  EXPECT_FALSE(lockIsFree(map + ".lock"));

  vorby::sys::writeFileAtomic(release, "", 0600);
  EXPECT_TRUE(vorby::sys::testing::eventually([&] { return lockIsFree(map + ".lock"); }, 20000));
  auto text = vorby::sys::readRegularFile(map);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("%3": {)"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("name": "work")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("sid": "7c560201-9e57-4e10-875f-8cc7afa3f63a")"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
