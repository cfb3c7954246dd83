#include "tmux/session_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/json_text.h"
#include "base/log.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::tmux {
namespace {

using testing::Sandbox;
using testing::writeTestFile;

struct Logs {
  std::vector<std::string> lines;
  LogCapture cap{[this](std::string_view l) { lines.emplace_back(l); }};
};

json readJSON(const std::string& path) { return json::parse(*sys::readFile(path)); }

TEST(HookCommand, QuotesThePathAndReadsItBack) {
  EXPECT_EQ(hookCommandFor("/opt/my vorby/vorby"), "\"/opt/my vorby/vorby\" panemap-hook");
  EXPECT_EQ(hookCommandFor("/a\"b"), "\"/a\\\"b\" panemap-hook");
  EXPECT_EQ(hookCmdPath("\"/usr/bin/vorby\" panemap-hook"), "/usr/bin/vorby");
  EXPECT_EQ(hookCmdPath("/usr/bin/vorby panemap-hook"), "");
  EXPECT_EQ(hookCmdPath("\"unterminated"), "");
}

TEST(InstallSessionHook, CreatesOnceThenStaysQuiet) {
  Sandbox sb;
  Logs logs;
  std::string cmd = "\"/bin/vorby\" panemap-hook";
  installSessionHookAt(sb.settingsPath(), cmd);
  json want = json::parse(R"({"hooks":{"SessionStart":[{"hooks":[
      {"type":"command","command":"\"/bin/vorby\" panemap-hook"}]}]}})");
  EXPECT_EQ(readJSON(sb.settingsPath()), want);
  struct stat st {};
  ASSERT_EQ(::stat(sb.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(logs.lines.size(), 1u);
  EXPECT_NE(logs.lines[0].find("vorby panemap: SessionStart hook 已写入/修复 " + sb.settingsPath() +
                               " → " + cmd + "(pane↔sid 真值表;VORBY_NO_HOOK=1 可禁用)\n"),
            std::string::npos);

  auto before = std::filesystem::last_write_time(sb.settingsPath());
  installSessionHookAt(sb.settingsPath(), cmd);
  EXPECT_EQ(logs.lines.size(), 1u);
  EXPECT_EQ(std::filesystem::last_write_time(sb.settingsPath()), before);
}

TEST(InstallSessionHook, KeepsEveryOtherKeyAndTheFileMode) {
  Sandbox sb;
  Logs logs;
  std::string text = R"JSON({
  "model": "opus", "permissions": {"allow": ["Bash(ls:*)"], "deny": []},
  "big": 12345678901234567890, "neg": -5, "pi": 3.25, "s": "<&> ✓",
  "hooks": {"PreToolUse": [{"matcher": "Bash", "hooks": [{"type": "command", "command": "x"}]}],
            "SessionStart": [{"matcher": "", "hooks": [{"type": "command", "command": "other"}]}]}
})JSON";
  writeTestFile(sb.settingsPath(), text);
  ::chmod(sb.settingsPath().c_str(), 0600);
  installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook");

  json got = readJSON(sb.settingsPath());
  json want = json::parse(text);
  want["hooks"]["SessionStart"].push_back(
      json::parse(R"({"hooks":[{"type":"command","command":"\"/bin/vorby\" panemap-hook"}]})"));
  EXPECT_EQ(got, want);
  std::string raw = *sys::readFile(sb.settingsPath());
  EXPECT_TRUE(raw.ends_with("}\n"));
  EXPECT_NE(raw.find("12345678901234567890"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(sb.settingsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath() + ".vorby.tmp"));
}

TEST(InstallSessionHook, RepairsStaleCommandsAndLeavesWorkingOnes) {
  Sandbox sb;
  std::string cmd = "\"/new/vorby\" panemap-hook";
  // Two stale entries (an executable that is gone, an unquoted one): both repaired in place.
  writeTestFile(sb.settingsPath(), R"({"hooks":{"SessionStart":[
      {"hooks":[{"type":"command","command":"\"/gone/vorby\" panemap-hook"}]},
      {"hooks":[{"type":"command","command":"vorby panemap-hook"}, "junk", 5]}, 7]}})");
  {
    Logs logs;
    installSessionHookAt(sb.settingsPath(), cmd);
    EXPECT_EQ(logs.lines.size(), 1u);
  }
  auto list = readJSON(sb.settingsPath())["hooks"]["SessionStart"];
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]["hooks"][0]["command"], cmd);
  EXPECT_EQ(list[1]["hooks"][0]["command"], cmd);
  EXPECT_EQ(list[1]["hooks"][1], "junk");

  // A hook of another installation whose executable exists is left alone.
  std::string foreign = "\"/bin/sh\" panemap-hook";
  writeTestFile(sb.settingsPath(), R"({"hooks":{"SessionStart":[{"hooks":[
      {"type":"command","command":"\"/bin/sh\" panemap-hook"}]}]}})");
  std::string before = *sys::readFile(sb.settingsPath());
  Logs logs;
  installSessionHookAt(sb.settingsPath(), cmd);
  EXPECT_EQ(*sys::readFile(sb.settingsPath()), before);
  EXPECT_TRUE(logs.lines.empty());
}

TEST(InstallSessionHook, NeverRewritesAFileThatIsNotJSON) {
  Sandbox sb;
  for (std::string bad : {"{\"a\": 1,}", "[1, 2]", "", "\"text\"", "{} {}"}) {
    writeTestFile(sb.settingsPath(), bad);
    Logs logs;
    installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook");
    EXPECT_EQ(*sys::readFile(sb.settingsPath()), bad);
    ASSERT_EQ(logs.lines.size(), 1u) << bad;
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + sb.settingsPath() +
                                 " 不是合法 JSON,跳过 hook 安装(不动用户配置)"),
              std::string::npos);
  }
  // JSON null and a non-object "hooks" count as empty.
  writeTestFile(sb.settingsPath(), "null");
  installSessionHookAt(sb.settingsPath(), "c panemap-hook");
  EXPECT_EQ(readJSON(sb.settingsPath())["hooks"]["SessionStart"][0]["hooks"][0]["command"],
            "c panemap-hook");
  writeTestFile(sb.settingsPath(), R"({"hooks": [1], "x": null})");
  installSessionHookAt(sb.settingsPath(), "c panemap-hook");
  EXPECT_TRUE(readJSON(sb.settingsPath())["x"].is_null());
  EXPECT_TRUE(readJSON(sb.settingsPath())["hooks"].is_object());
}

TEST(InstallSessionHook, NoHookSwitch) {
  Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  InstallSessionHook();
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath()));
  sb.setEnv("VORBY_NO_HOOK", "true");
  InstallSessionHook();
  auto cmd = readJSON(sb.settingsPath())["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  // The running executable (this test binary), quoted, resolved.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(cmd, "\"" + self + "\" panemap-hook");
}

}  // namespace
}  // namespace vorby::tmux
