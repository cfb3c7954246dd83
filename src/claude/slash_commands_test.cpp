#include "claude/slash_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "tmux/testing/sandbox.h"

namespace vorby::claude {
namespace {

namespace fs = std::filesystem;

TEST(CommandDescription, FromFrontMatterElseFirstLine) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"---\ndescription: Say hello\nargument-hint: [who]\n---\nHello $ARGUMENTS\n", "Say hello"},
      {"---\ndescription: \"Quoted: with a colon\"\n---\nbody\n", "Quoted: with a colon"},
      {"First line is the description\nmore\n", "First line is the description"},
      {"\n\n# A heading first\nbody\n", "A heading first"},
      {"---\nname: x\n---\n\nBody line\n", "Body line"},
      {"---\nnever closed\ndescription: no\n", "---"},
      {"", ""},
      {"tab\tand\x1b[31m escape\n", "tab and [31m escape"},
      {std::string(300, 'a'), std::string(200, 'a') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(commandDescription(c.text), c.want) << c.text;
}

TEST(BuiltinCommands, ListTheInstalledVersionsOwn) {
  const auto& b = builtinCommands();
  auto has = [&](std::string_view n) {
    return std::any_of(b.begin(), b.end(), [&](const SlashCommand& c) { return c.name == n; });
  };
  for (auto n : {"add-dir", "clear", "compact", "model", "resume", "workflows"})
    EXPECT_TRUE(has(n)) << n;
  EXPECT_TRUE(std::all_of(b.begin(), b.end(), [](const SlashCommand& c) {
    return !c.name.empty() && c.name[0] != '/' && !c.description.empty() && c.source == "builtin";
  }));
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  tmux::testing::Sandbox sb;
  std::string root = sb.root() + "/.claude", proj = sb.root() + "/proj";
  void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    tmux::testing::writeTestFile(path, text);
  }
  const SlashCommand* find(const std::vector<SlashCommand>& v, std::string_view name) {
    for (const auto& c : v)
      if (c.name == name) return &c;
    return nullptr;
  }
};

TEST_F(SessionCommandsTest, UserProjectSkillsAndEnabledPlugins) {
  put(root + "/commands/hello-user.md", "---\ndescription: Say hello from user\n---\nHi\n");
  put(root + "/commands/grp/nested.md", "First line is the description\n");
  put(root + "/commands/notes.txt", "not a command\n");
  put(root + "/skills/myskill/SKILL.md", "---\nname: myskill\ndescription: A user skill\n---\n");
  put(root + "/skills/nofile/README.md", "no skill here\n");
  put(proj + "/.claude/commands/deploy.md", "---\ndescription: Project deploy\n---\n");
  put(proj + "/.claude/skills/projskill/SKILL.md", "---\ndescription: A project skill\n---\n");
  // A project command of a user command's name is the one the session runs; both hide a
  // built-in one.
  put(root + "/commands/shared.md", "user's\n");
  put(proj + "/.claude/commands/shared.md", "project's\n");
  put(proj + "/.claude/commands/compact.md", "my own compact\n");
  std::string plug = root + "/plugins/cache/mkt/myplug/1.0.0",
              off = root + "/plugins/cache/mkt/offplug/1.0";
  put(plug + "/commands/pcmd.md", "---\ndescription: A plugin command\n---\n");
  put(plug + "/skills/plugskill/SKILL.md",
      "---\nname: plugskill\ndescription: A plugin skill\n---\n");
  put(off + "/commands/hidden.md", "disabled plugin\n");
  put(root + "/plugins/installed_plugins.json",
      R"({"version":2,"plugins":{"myplug@mkt":[{"scope":"user","installPath":")" + plug +
          R"("}],"offplug@mkt":[{"installPath":")" + off + R"("}]}})");
  put(root + "/settings.json", R"({"enabledPlugins":{"myplug@mkt":true,"offplug@mkt":false}})");

  auto got = sessionCommands({root, proj});
  struct Want {
    std::string name, description, source;
  } want[] = {
      {"hello-user", "Say hello from user", "user"},
      {"grp:nested", "First line is the description", "user"},
      {"myskill", "A user skill", "user"},
      {"deploy", "Project deploy", "project"},
      {"projskill", "A project skill", "project"},
      {"shared", "project's", "project"},
      {"compact", "my own compact", "project"},
      {"myplug:pcmd", "A plugin command", "plugin"},
      {"myplug:plugskill", "A plugin skill", "plugin"},
      {"add-dir", "Add a working directory", "builtin"},
  };
  for (const auto& w : want) {
    const auto* c = find(got, w.name);
    ASSERT_NE(c, nullptr) << w.name;
    EXPECT_EQ(c->description, w.description) << w.name;
    EXPECT_EQ(c->source, w.source) << w.name;
  }
  for (auto gone : {"notes", "nofile", "offplug:hidden", "notes.txt"})
    EXPECT_EQ(find(got, gone), nullptr) << gone;
  EXPECT_TRUE(
      std::is_sorted(got.begin(), got.end(), [](auto& a, auto& b) { return a.name < b.name; }));
}

TEST_F(SessionCommandsTest, FilesThatAreNoFilesAreSkippedWithoutWaiting) {
  fs::create_directories(root + "/commands");
  // A FIFO would hold a plain open until a writer came; a link to a device would never end.
  ASSERT_EQ(::mkfifo((root + "/commands/fifo.md").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root + "/commands/zero.md");
  put(root + "/commands/ok.md", "fine\n");
  auto got = sessionCommands({root, ""});
  EXPECT_EQ(find(got, "fifo"), nullptr);
  EXPECT_EQ(find(got, "zero"), nullptr);
  ASSERT_NE(find(got, "ok"), nullptr);
}

TEST_F(SessionCommandsTest, MissingFoldersGiveTheBuiltinOnes) {
  EXPECT_EQ(sessionCommands({root, proj}).size(), builtinCommands().size());
}

}  // namespace
}  // namespace vorby::claude
