#include "claude/session_hook.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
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

// Collects the log lines written while it lives. The callback keeps this object's address, so a
// Logs must stay where it was built. The order of the fields matters: lines is built before cap
// and destroyed after it, so the callback has a vector to write to throughout.
struct Logs {
  std::vector<std::string> lines;
  LogCapture cap{[this](std::string_view l) { lines.emplace_back(l); }};
};

json readJSON(const std::string& path) { return json::parse(*sys::readRegularFile(path)); }

// Runs fn as an unprivileged user (root reads every file whatever its mode):
// in a child process when this one runs as root. Returns fn's result.
bool asUnprivileged(const std::function<bool()>& fn) {
  // Giving up root cannot be undone within a process, so as root the work is done in a child and
  // the test itself keeps its rights.
  if (::geteuid() != 0) return fn();
  pid_t pid = ::fork();
  if (pid == 0) {
    // The group has to go first, because a process that has dropped its user id may no longer
    // change its group. The && chain also keeps fn from running as root when either call fails.
    bool ok = ::setgid(65534) == 0 && ::setuid(65534) == 0 && fn();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal counts as a failure too, not just one that exits with a nonzero
  // status.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(HookCommand, QuotesThePathAndReadsItBack) {
  EXPECT_EQ(hookCommandFor("/opt/my vorby/vorby"), "\"/opt/my vorby/vorby\" panemap-hook");
  // Behind the C++ escapes the expected text is "/a\"b" panemap-hook, with one backslash before
  // the inner quote.
  EXPECT_EQ(hookCommandFor("/a\"b"), "\"/a\\\"b\" panemap-hook");
  EXPECT_EQ(hookCmdPath("\"/usr/bin/vorby\" panemap-hook"), "/usr/bin/vorby");
  // Without an opening quote, or without a closing one, no path can be read; putSessionHook then
  // treats such a hook entry as stale.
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
  std::string raw = *sys::readRegularFile(sb.settingsPath());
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
  std::string before = *sys::readRegularFile(sb.settingsPath());
  Logs logs;
  installSessionHookAt(sb.settingsPath(), cmd);
  EXPECT_EQ(*sys::readRegularFile(sb.settingsPath()), before);
  EXPECT_TRUE(logs.lines.empty());
}

TEST(InstallSessionHook, NeverRewritesAFileThatIsNotJSON) {
  Sandbox sb;
  // 1e400 is JSON, but beyond what the parser reads: left alone as well.
  for (std::string bad : {"{\"a\": 1,}", "[1, 2]", "", "\"text\"", "{} {}", "{\"a\": 1e400}"}) {
    writeTestFile(sb.settingsPath(), bad);
    Logs logs;
    installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook", Lang::zh);
    EXPECT_EQ(*sys::readRegularFile(sb.settingsPath()), bad);
    ASSERT_EQ(logs.lines.size(), 1u) << bad;
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + sb.settingsPath() +
                                 " 不是合法 JSON,跳过 hook 安装(不动用户配置)"),
              std::string::npos);
  }
  // JSON null, and a null "hooks" or "SessionStart", count as empty.
  for (std::string empty : {"null", R"({"hooks": null, "x": null})",
                            R"({"hooks": {"SessionStart": null}, "x": null})"}) {
    writeTestFile(sb.settingsPath(), empty);
    installSessionHookAt(sb.settingsPath(), "c panemap-hook");
    EXPECT_EQ(readJSON(sb.settingsPath())["hooks"]["SessionStart"][0]["hooks"][0]["command"],
              "c panemap-hook")
        << empty;
  }
  EXPECT_TRUE(readJSON(sb.settingsPath())["x"].is_null());
}

// A "hooks" or "SessionStart" of another type holds what someone put there:
// the hook is not installed over it, and the log says why.
TEST(InstallSessionHook, LeavesValuesOfAnotherTypeAlone) {
  Sandbox sb;
  struct Case {
    std::string text, why;
  } cases[] = {
      {R"({"hooks": ["keep-me"]})", R"("hooks" is not an object)"},
      {R"({"hooks": 5, "model": "opus"})", R"("hooks" is not an object)"},
      {R"({"hooks": {"SessionStart": "keep-me-too"}})", R"("hooks"."SessionStart" is not a list)"},
      {R"({"hooks": {"SessionStart": {"matcher": ""}, "Stop": []}})",
       R"("hooks"."SessionStart" is not a list)"},
  };
  for (const auto& c : cases) {
    writeTestFile(sb.settingsPath(), c.text);
    Logs logs;
    installSessionHookAt(sb.settingsPath(), "c panemap-hook");
    EXPECT_EQ(*sys::readRegularFile(sb.settingsPath()), c.text);
    ASSERT_EQ(logs.lines.size(), 1u) << c.text;
    EXPECT_TRUE(logs.lines[0].ends_with("vorby panemap: " + sb.settingsPath() + ": " + c.why +
                                        "; SessionStart hook not installed (settings left as "
                                        "they are)\n"))
        << logs.lines[0];
  }
}

// Something planted where the temporary file used to be written (a link to
// another of the user's files) is never written through or renamed into place.
TEST(InstallSessionHook, NeverWritesThroughAPlantedTemporaryFile) {
  Sandbox sb;
  std::string victim = sb.root() + "/.ssh/authorized_keys";
  writeTestFile(victim, "ssh-ed25519 AAAA me\n");
  writeTestFile(sb.settingsPath(), R"({"model": "opus"})");
  std::filesystem::create_symlink(victim, sb.settingsPath() + ".vorby.tmp");
  installSessionHookAt(sb.settingsPath(), "c panemap-hook");
  EXPECT_EQ(*sys::readRegularFile(victim), "ssh-ed25519 AAAA me\n");
  EXPECT_FALSE(std::filesystem::is_symlink(sb.settingsPath()));
  json got = readJSON(sb.settingsPath());
  EXPECT_EQ(got["model"], "opus");
  EXPECT_EQ(got["hooks"]["SessionStart"][0]["hooks"][0]["command"], "c panemap-hook");
  EXPECT_TRUE(std::filesystem::is_symlink(sb.settingsPath() + ".vorby.tmp"));
}

// What is not a settings file is not read: a FIFO (no writer: a read would
// wait for ever, and the scanner with it), a device that never ends, a file
// of absurd size, a document nested so deep that the rewrite would recurse
// through every level. Each is left as it is, promptly, with one log line.
TEST(InstallSessionHook, ReadsOnlyARegularFileOfSaneShape) {
  Sandbox sb;
  std::filesystem::create_directories(sys::dirOf(sb.settingsPath()));
  const std::string& path = sb.settingsPath();
  struct Case {
    std::string name, logHas;
    std::function<void()> make;
  } cases[] = {
      {"fifo", "not a regular file: " + path, [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"/dev/zero", "not a regular file: /dev/zero",
       [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"5 MiB", "file larger than 4194304 bytes",
       [&] { writeTestFile(path, "{\"a\": \"" + std::string(5 << 20, 'x') + "\"}"); }},
      {"20000 deep", path,
       [&] {
         writeTestFile(path, "{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}");
       }},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    c.make();
    auto before = std::filesystem::symlink_status(path).type();
    Logs logs;
    installSessionHookAt(path, "c panemap-hook");
    ASSERT_EQ(logs.lines.size(), 1u) << c.name;
    EXPECT_NE(logs.lines[0].find("vorby panemap: " + path), std::string::npos) << c.name;
    EXPECT_NE(logs.lines[0].find(c.logHas), std::string::npos) << c.name << ": " << logs.lines[0];
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), before) << c.name;
    if (before == std::filesystem::file_type::regular) {
      EXPECT_EQ(sys::readRegularFile(path, 8 << 20)->find("panemap-hook"), std::string::npos)
          << c.name;
    }
  }
}

// A write that fails says why, and leaves the settings as they were.
TEST(InstallSessionHook, LogsAFailedWrite) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-hook-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  std::string path = dir + "/settings.json";
  std::string text = R"({"model": "opus"})";
  writeTestFile(path, text);
  ::chmod(path.c_str(), 0644);
  ::chmod(dir.c_str(), 0555);  // readable, but no file can be made in it
  EXPECT_TRUE(asUnprivileged([&] {
    Logs logs;
    installSessionHookAt(path, "c panemap-hook");
    return logs.lines.size() == 1 &&
           logs.lines[0].ends_with("vorby panemap: " + path +
                                   ": cannot write the SessionStart hook: create temp file in " +
                                   dir + ": Permission denied\n");
  }));
  EXPECT_EQ(*sys::readRegularFile(path), text);
  ::chmod(dir.c_str(), 0700);
  std::filesystem::remove_all(dir);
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
    // A relative link is resolved from the folder it lies in, not from the working directory, so
    // the expected target is built from the settings folder.
    std::string target = sys::joinPath(sys::dirOf(sb.settingsPath()), c.linkTo);
    // The target's folder is made in both cases, so the dangling link lacks just the file itself.
    std::filesystem::create_directories(sys::dirOf(target));
    if (c.initial) writeTestFile(target, c.initial);
    std::filesystem::create_directories(sys::dirOf(sb.settingsPath()));
    std::filesystem::create_symlink(c.linkTo, sb.settingsPath());

    installSessionHookAt(sb.settingsPath(), "\"/bin/vorby\" panemap-hook");

    // Replacing the link instead of its target would leave a regular file here and the user's own
    // tree unchanged.
    EXPECT_TRUE(std::filesystem::is_symlink(sb.settingsPath())) << c.name;
    EXPECT_EQ(std::filesystem::read_symlink(sb.settingsPath()), c.linkTo) << c.name;
    json got = readJSON(target);
    EXPECT_EQ(got["hooks"]["SessionStart"][0]["hooks"][0]["command"], "\"/bin/vorby\" panemap-hook")
        << c.name;
    if (c.initial) {
      EXPECT_EQ(got["model"], "opus") << c.name;
    }
    // The temporary name is built from the resolved target; the second check covers a file left
    // beside the link.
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
  EXPECT_EQ(*sys::readRegularFile(sb.settingsPath()), R"({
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
  EXPECT_EQ(*sys::readRegularFile(path), text);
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
  // The value "true" does not switch the hook off, so the same call now installs it. The
  // configuration is read again because it was taken from the environment before this change.
  sb.setEnv("VORBY_NO_HOOK", "true");
  InstallSessionHook(sys::readConfig());
  auto cmd = readJSON(sb.settingsPath())["hooks"]["SessionStart"][0]["hooks"][0]["command"];
  // The running executable (this test binary), quoted, resolved.
  std::string self = std::filesystem::canonical("/proc/self/exe").string();
  EXPECT_EQ(cmd, "\"" + self + "\" panemap-hook");
}

}  // namespace
}  // namespace vorby::claude
