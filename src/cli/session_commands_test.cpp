/*
 * Calls the command runners directly, with string streams in place of the terminal, and checks the
 * listing and an early refusal. Neither test gets as far as starting a tmux client.
 */
#include "cli/session_commands.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vorby::cli
