#include "claude/claude_paths.h"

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
  resetClaudeDirOverrideForTest();
}

TEST(ClaudeLocations, FollowTheProjectsDirectory) {
  ::setenv("HOME", "/home/alice", 1);
  ::unsetenv("VORBY_CLAUDE_SETTINGS");
  SetClaudeDir("/data/claude/projects/");
  EXPECT_EQ(claudeRoot(), "/data/claude");
  EXPECT_EQ(imageCacheDir(), "/data/claude/image-cache");
  EXPECT_EQ(claudeSessionsDir(), "/data/claude/sessions");
  EXPECT_EQ(claudeSettingsPath(), "/home/alice/.claude/settings.json");
  ::setenv("VORBY_CLAUDE_SETTINGS", "/tmp/s.json", 1);
  EXPECT_EQ(claudeSettingsPath(), "/tmp/s.json");
  EXPECT_EQ(claudeUserFile(), "/home/alice/.claude.json");
  resetClaudeDirOverrideForTest();
}

}  // namespace
}  // namespace vorby::transcript
