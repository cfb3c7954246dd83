#include "claude/session_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/json_text.h"
#include "base/log.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::claude {
namespace {

using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;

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
  installSessionHookAt(sb.settingsPath(), cmd, Lang::zh);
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

// What the log says in English: one line naming the file and how to opt out,
// and the two refusals.
TEST(InstallSessionHook, EnglishLogLines) {
  Sandbox sb;
  const std::string cmd = "\"/bin/vorby\" panemap-hook";
  {
    Logs logs;
    installSessionHookAt(sb.settingsPath(), cmd);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("vorby panemap: wrote the SessionStart hook into " +
                                 sb.settingsPath() + " (Claude Code runs " + cmd +
                                 " at each session start to record its tmux pane); set "
                                 "VORBY_NO_HOOK=1 to leave that file alone\n"),
              std::string::npos)
        << logs.lines[0];
  }
  {
    writeTestFile(sb.settingsPath(), "[1]");
    Logs logs;
    installSessionHookAt(sb.settingsPath(), cmd);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + sb.settingsPath() +
                                 " is not valid JSON; the SessionStart hook is not installed "
                                 "(file left alone)\n"),
              std::string::npos)
        << logs.lines[0];
  }
  {
    std::filesystem::remove(sb.settingsPath());
    std::filesystem::create_directories(sb.settingsPath());
    Logs logs;
    installSessionHookAt(sb.settingsPath(), cmd);
    ASSERT_EQ(logs.lines.size(), 1u);
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + sb.settingsPath() +
                                 " cannot be read; the SessionStart hook is not installed (file "
                                 "left alone): "),
              std::string::npos)
        << logs.lines[0];
  }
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
  // 1e400 is JSON, but beyond what the parser reads: left alone as well.
  for (std::string bad : {"{\"a\": 1,}", "[1, 2]", "", "\"text\"", "{} {}", "{\"a\": 1e400}"}) {
    writeTestFile(sb.settingsPath(), bad);
    Logs logs;
    installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook", Lang::zh);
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

TEST(InstallSessionHook, WritesThroughASymbolicLink) {
  // Dotfile managers keep settings.json as a link into their own tree; a link
  // may also lead to a file that is not there yet.
  struct Case {
    const char* name;
    std::string linkTo;   // relative to the settings folder
    const char* initial;  // nullptr: the target does not exist
  } cases[] = {
      {"existing target", "../dots/claude/settings.json", R"({"model": "opus"})"},
      {"dangling link", "../dots/claude/new.json", nullptr},
  };
  for (const auto& c : cases) {
    Sandbox sb;
    std::string target = sys::joinPath(sys::dirOf(sb.settingsPath()), c.linkTo);
    std::filesystem::create_directories(sys::dirOf(target));
    if (c.initial) writeTestFile(target, c.initial);
    std::filesystem::create_directories(sys::dirOf(sb.settingsPath()));
    std::filesystem::create_symlink(c.linkTo, sb.settingsPath());

    installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook");

    EXPECT_TRUE(std::filesystem::is_symlink(sb.settingsPath())) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(sb.settingsPath()), c.linkTo) << c.name;
    json got = readJSON(target);
    EXPECT_EQ(got["hooks"]["SessionStart"][0]["hooks"][0]["command"], "\"/bin/vorby\" panemap-hook")
        << c.name;
    if (c.initial) {
      EXPECT_EQ(got["model"], "opus") << c.name;
    }
    EXPECT_FALSE(std::filesystem::exists(target + ".vorby.tmp")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(sb.settingsPath() + ".vorby.tmp")) << c.name;
  }
}

TEST(InstallSessionHook, KeepsNumbersAndTextsExactly) {
  Sandbox sb;
  writeTestFile(sb.settingsPath(), R"({"zeta": 12345678901234567890123, "alpha": [1.0, 1e-400,
    -2.5E-3, 0.30000000000000000000001, 18446744073709551615, -9223372036854775808],
    "s": "caf\u00e9 \ud83d\ude00 <&>", "hooks": {"Stop": [{"hooks": [{"timeout": 1e2}]}]}})");
  installSessionHookAt(sb.settingsPath(), "c panemap-hook");
  EXPECT_EQ(*sys::readFile(sb.settingsPath()), R"({
  "alpha": [
    1.0,
    1e-400,
    -2.5E-3,
    0.30000000000000000000001,
    18446744073709551615,
    -9223372036854775808
  ],
  "hooks": {
    "SessionStart": [
      {
        "hooks": [
          {
            "command": "c panemap-hook",
            "type": "command"
          }
        ]
      }
    ],
    "Stop": [
      {
        "hooks": [
          {
            "timeout": 1e2
          }
        ]
      }
    ]
  },
  "s": "café 😀 <&>",
  "zeta": 12345678901234567890123
}
)");
}

// Runs fn as an unprivileged user (root reads every file whatever its mode):
// in a child process when this one runs as root. Returns fn's result.
bool asUnprivileged(const std::function<bool()>& fn) {
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && fn();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(InstallSessionHook, LeavesAFileItCannotReadAlone) {
  std::string wantLog = " 无法读取,跳过 hook 安装(不动用户配置): ";
  // A file it may not read, in a folder where it may write: rewriting it would
  // replace the user's settings with the hook alone.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-hook-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  ::chmod(dir.c_str(), 0777);
  std::string path = dir + "/settings.json";
  std::string text = R"({"model": "opus", "env": {"A": "1"}})";
  writeTestFile(path, text);
  ::chmod(path.c_str(), 0);
  EXPECT_TRUE(asUnprivileged([&] {
    Logs logs;
    installSessionHookAt(path, "c panemap-hook", Lang::zh);
    return logs.lines.size() == 1 &&
           logs.lines[0].find("vorby panemap: " + path + wantLog) != std::string::npos;
  }));
  EXPECT_EQ(*sys::readFile(path), text);
  std::filesystem::remove_all(dir);

  // A directory and a loop of links: errors other than "missing" as well.
  Sandbox sb;
  std::filesystem::create_directories(sb.settingsPath());
  std::filesystem::create_symlink("loop.json", sb.root() + "/.claude/loop.json");
  for (std::string p : {sb.settingsPath(), sb.root() + "/.claude/loop.json"}) {
    Logs logs;
    installSessionHookAt(p, "c panemap-hook", Lang::zh);
    ASSERT_EQ(logs.lines.size(), 1u) << p;
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + p + wantLog), std::string::npos) << p;
  }
  EXPECT_TRUE(std::filesystem::is_directory(sb.settingsPath()));
  EXPECT_TRUE(std::filesystem::is_symlink(sb.root() + "/.claude/loop.json"));
}

TEST(InstallSessionHook, NoHookSwitch) {
  Sandbox sb;
  sb.setEnv("VORBY_NO_HOOK", "1");
  InstallSessionHook(sys::readConfig());
  EXPECT_FALSE(std::filesystem::exists(sb.settingsPath()));
  sb.setEnv("VORBY_NO_HOOK", "true");
  InstallSessionHook(sys::readConfig());
  auto cmd = readJSON(sb.settingsPath())["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  // The running executable (this test binary), quoted, resolved.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(cmd, "\"" + self + "\" panemap-hook");
}

}  // namespace
}  // namespace vorby::claude
