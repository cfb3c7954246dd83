/*
 * Checks the order in which a location is chosen (explicit setting, home directory, fallback) and
 * that the folders beside the projects directory depend on projects alone.
 */
#include "claude/claude_paths.h"

#include <gtest/gtest.h>

namespace vorby::claude {
namespace {

TEST(ClaudePaths, FromTheSettingsThenTheHome) {
  struct Case {
    sys::Config config;
    ClaudePaths want;
  } cases[] = {
      {{.home = "/home/alice"},
       {"/home/alice/.claude/projects", "/home/alice/.claude/settings.json",
        "/home/alice/.claude.json"}},
      {{.home = "/home/alice", .claudeDir = "/data/projects", .claudeSettings = "/tmp/s.json"},
       {"/data/projects", "/tmp/s.json", "/home/alice/.claude.json"}},
      // No home: the projects directory stays relative as before, but no file
      // is ever written relative to the working directory.
      {{}, {".claude/projects", "", ""}},
  };
  for (const auto& c : cases) {
    auto got = claudePathsFor(c.config);
    EXPECT_EQ(got.projects, c.want.projects);
    EXPECT_EQ(got.settings, c.want.settings);
    EXPECT_EQ(got.userFile, c.want.userFile);
  }
}

TEST(ClaudePaths, FollowTheProjectsDirectory) {
  // The trailing slash is the point here: root() has to clean the path before it looks for the
  // last slash, or the parent would come out as /data/claude/projects.
  ClaudePaths p{.projects = "/data/claude/projects/"};
  EXPECT_EQ(p.root(), "/data/claude");
  EXPECT_EQ(p.imageCache(), "/data/claude/image-cache");
  EXPECT_EQ(p.sessions(), "/data/claude/sessions");
  // The two edges of root(): no slash at all, and a single slash at the start.
  EXPECT_EQ(ClaudePaths{.projects = "projects"}.root(), ".");
  EXPECT_EQ(ClaudePaths{.projects = "/projects"}.root(), "/");
}

}  // namespace
}  // namespace vorby::claude
