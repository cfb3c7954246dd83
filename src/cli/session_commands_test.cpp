#include "cli/session_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "claude/claude_paths.h"

namespace vorby::cli {
namespace {

// Every session command takes --claude-dir for the rest of the process, new
// included (it fails here on its directory argument, before tmux starts).
TEST(SessionCommands, NewAppliesClaudeDir) {
  const std::string dir = "/nonexistent/vorby-test/projects";
  const std::string missing = "/nonexistent/vorby-test/work";
  std::istringstream in;
  std::ostringstream out, err;
  auto r = runNew({"--claude-dir", dir, missing}, {.in = in, .out = out, .err = err});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not a directory: " + missing);
  EXPECT_EQ(transcript::claudeProjectsDir(), dir);
  transcript::resetClaudeDirOverrideForTest();
}

}  // namespace
}  // namespace vorby::cli
