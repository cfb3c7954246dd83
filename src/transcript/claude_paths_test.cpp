/*
 * Takes claudeProjectsDir through its sources from weakest to strongest in a single test, because
 * SetClaudeDir ignores an empty string and so cannot clear the process-wide override: the
 * environment checks must run before it is set.
 */
#include "transcript/claude_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vorby::transcript {
namespace {

TEST(ClaudeProjectsDir, EnvThenHomeThenOverride) {
  ::setenv("HOME", "/home/alice", 1);
  ::unsetenv("VORBY_CLAUDE_DIR");
  EXPECT_EQ(claudeProjectsDir(), "/home/alice/.claude/projects");
  ::setenv("VORBY_CLAUDE_DIR", "", 1);  // empty counts as unset
  EXPECT_EQ(claudeProjectsDir(), "/home/alice/.claude/projects");
  ::setenv("VORBY_CLAUDE_DIR", "/data/projects", 1);
  EXPECT_EQ(claudeProjectsDir(), "/data/projects");
  SetClaudeDir("");
  EXPECT_EQ(claudeProjectsDir(), "/data/projects");
  SetClaudeDir("/override");
  EXPECT_EQ(claudeProjectsDir(), "/override");
}

}  // namespace
}  // namespace vorby::transcript
