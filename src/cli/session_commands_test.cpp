#include "cli/session_commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "sys/config.h"
#include "tmux/testing/sandbox.h"

namespace vorby::cli {
namespace {

// --claude-dir takes the place of the configured projects directory for the
// command it is given to.
TEST(SessionCommands, ListReadsTheClaudeDirFlag) {
  tmux::testing::Sandbox sb;
  const std::string other = sb.root() + "/other-projects";
  const std::string sid = "0bb92411-8609-4dfd-848c-f4c25bccb9b6";
  tmux::testing::writeTestFile(
      other + "/-p/" + sid + ".jsonl",
      R"({"type":"user","sessionId":")" + sid +
          R"(","cwd":"/p","timestamp":"2026-01-02T10:00:00Z","message":{"role":"user","content":"hi"}})"
          "\n");
  const sys::Config config = sys::readConfig();
  std::istringstream in;
  // The second round uses the same configuration without the flag. The session must then be
  // absent, which shows that the first round found it through --claude-dir alone.
  for (auto [args, listed] : {std::pair{std::vector<std::string>{"--claude-dir", other}, true},
                              {std::vector<std::string>{}, false}}) {
    std::ostringstream out, err;
    auto r = runList(args, {.config = config, .in = in, .out = out, .err = err});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(out.str().find("0bb92411") != std::string::npos, listed) << out.str();
  }
}

// new checks its directory before tmux starts.
TEST(SessionCommands, NewRefusesAMissingDirectory) {
  const std::string missing = "/nonexistent/vorby-test/work";
  std::istringstream in;
  std::ostringstream out, err;
  const sys::Config config;
  // The error has to return before execTmux, as a successful exec would replace the test process
  // itself.
  auto r = runNew({missing}, {.config = config, .in = in, .out = out, .err = err});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a directory: " + missing);
}

// Before Claude Code first runs there is no projects folder: ls lists no
// sessions, says where it looked and how to start one, and succeeds.
TEST(SessionCommands, ListWithoutAProjectsFolder) {
  tmux::testing::Sandbox sb;
  std::filesystem::remove_all(sb.root() + "/.claude");
  sys::Config config = sys::readConfig();
  std::istringstream in;
  for (auto [lang, want] :
       {std::pair{Lang::en, std::string("No Claude Code sessions found in ~/.claude/projects.\n"
                                        "Start one with `vorby new DIR` (a new claude in tmux), "
                                        "or run `claude` in a tmux pane.\n")},
        {Lang::zh, std::string("没有会话(~/.claude/projects 里没有找到 Claude Code 会话)。`vorby "
                               "new [dir]` 在 tmux 里起一个新 claude,或在 tmux 窗格里运行 "
                               "`claude`。\n")}}) {
    config.lang = lang;
    std::ostringstream out, err;
    auto r = runList({}, {.config = config, .in = in, .out = out, .err = err});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, 0);
    EXPECT_EQ(out.str(), want);
  }
  // A projects "folder" that is a file is still an error.
  tmux::testing::writeTestFile(sb.projectsDir(), "x");
  std::ostringstream out, err;
  auto r = runList({}, {.config = config, .in = in, .out = out, .err = err});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "open " + sb.projectsDir() + ": Not a directory");
}

// new without Claude Code on the PATH says so before any tmux session starts.
TEST(SessionCommands, NewWithoutClaudeCode) {
  tmux::testing::Sandbox sb;
  const std::string bin = sb.root() + "/bin";
  std::filesystem::create_directories(bin);
  // Neither claude nor tmux: a command that got past the check would fail on
  // tmux instead of replacing this process.
  sb.setEnv("PATH", bin);
  sys::Config config = sys::readConfig();
  std::istringstream in;
  for (auto [lang, want] :
       {std::pair{Lang::en,
                  "Claude Code is not installed here: `claude` is not on the PATH "
                  "(install Claude Code, then run vorby new again)"},
        {Lang::zh,
         "未找到 Claude Code:PATH 里没有 `claude`(先安装 Claude Code,再运行 vorby new)"}}) {
    config.lang = lang;
    std::ostringstream out, err;
    auto r = runNew({sb.root()}, {.config = config, .in = in, .out = out, .err = err});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, want);
  }
  EXPECT_FALSE(std::filesystem::exists(sb.root() + "/.claude.json")) << "no folder trusted";
}

}  // namespace
}  // namespace vorby::cli
