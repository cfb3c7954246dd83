// The terminal commands in a real terminal: `vorby attach` and `vorby new` run
// in a pane of a private tmux server, driven with send-keys and read back with
// capture-pane. The terminal must be back to normal whatever way they end.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/text.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "sys/testing/eventually.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    // Short: the tmux socket inside must fit a socket address (108 bytes) under any TMPDIR.
    std::string tmpl = (fs::temp_directory_path() / "vorby-term-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir_ = tmpl;
    fs::create_directories(dir_ / "tmux");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work" / "alpha");
    fs::copy(std::string(VORBY_FIXTURES_DIR) + "/claude-live/transcripts/fake-api", dir_ / "projects",
             fs::copy_options::recursive);
    // A stand-in for claude: it only has to keep the resumed session's pane open.
    std::ofstream(dir_ / "bin" / "claude") << "#!/bin/sh\necho \"fake claude $*\"\nexec sleep 300\n";
    fs::permissions(dir_ / "bin" / "claude", fs::perms::owner_all);
    env_ = {"TMUX_TMPDIR=" + (dir_ / "tmux").string(), "HOME=" + dir_.string(), "TMUX="};
    // A plain sh in the pane: the user's shell may read start-up files long
    // enough to lose keys typed before its prompt.
    tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-c", (dir_ / "work").string(),
          "env PS1='$ ' sh"});
    vorby::sys::testing::eventually([&] { return screen().find('$') != std::string::npos; });
  }
  ~TerminalTest() override {
    tmux({"kill-server"});
    // The server and its clients may still be going away; retry briefly.
    vorby::sys::testing::eventually(
        [&] {
          std::error_code ec;
          fs::remove_all(dir_, ec);
          return !ec;
        },
        1000);
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    auto r = vorby::sys::systemRunner().run({.argv = args, .timeout = 10s, .env = env_});
    return r ? r->output : "";
  }
  // Runs a command line in the pane, with the test's environment and TMUX unset
  // (so a nested tmux client is allowed), followed by an exit marker. The
  // picker speaks Chinese here (its messages' locale), as these tests read it.
  void runInPane(const std::string& cmd) {
    std::string line =
        "env -u TMUX HOME=" + dir_.string() + " VORBY_CLAUDE_DIR=" + (dir_ / "projects").string() +
        " VORBY_NO_HOOK=1 PATH=" + (dir_ / "bin").string() +
        ":$PATH SHELL=/bin/false LC_ALL= LC_MESSAGES=zh_CN.UTF-8 " + cmd + "; echo EXIT=$?";
    tmux({"send-keys", "-t", "=t:", "-l", line});
    tmux({"send-keys", "-t", "=t:", "Enter"});
  }
  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "=t:"});
    tmux(k);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "=t:"}); }
  // Waits until the screen shows `text`; the last screen is returned.
  std::string waitFor(const std::string& text) {
    std::string s;
    if (vorby::sys::testing::eventually(
            [&] { return (s = screen()).find(text) != std::string::npos; }, 10000)) {
      return s;
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << s;
    return s;
  }

  // Writes a transcript for sid in cwd's project folder: a prompt, an answer
  // and the title Claude Code gave it.
  void writeSession(const std::string& sid, const std::string& cwd, const std::string& title,
                    const std::string& ts) {
    std::string folder = cwd;
    for (char& c : folder)
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '-';
    fs::create_directories(dir_ / "projects" / folder);
    std::ofstream(dir_ / "projects" / folder / (sid + ".jsonl"))
        << R"({"type":"user","sessionId":")" << sid << R"(","cwd":")" << cwd
        << R"(","timestamp":")" << ts << R"(","message":{"role":"user","content":"hi"}})"
        << "\n"
        << R"({"type":"assistant","sessionId":")" << sid << R"(","cwd":")" << cwd
        << R"(","timestamp":")" << ts
        << R"(","message":{"role":"assistant","content":[{"type":"text","text":"ok"}]}})"
        << "\n"
        << R"({"type":"ai-title","sessionId":")" << sid << R"(","aiTitle":")" << title << "\"}\n";
  }

  fs::path dir_;
  std::vector<std::string> env_;
};

TEST_F(TerminalTest, PickerMovesBetweenViewsAndRestoresTheTerminal) {
  runInPane(VORBY_BINARY " a");
  waitFor("vorby a — 选择项目 / 新建会话");
  keys({"j", "Enter"});
  auto s = waitFor("选择会话 / 新建");
  EXPECT_NE(s.find("离线 · 接管将 resume"), std::string::npos) << s;
  keys({"Escape"});
  waitFor("vorby a — 选择项目");
  keys({"q"});
  waitFor("EXIT=0");
  // Back on the normal screen: the command line is visible again (wrapped where the width
  // ends it, so read with its wrapped lines joined).
  s = tmux({"capture-pane", "-p", "-J", "-t", "=t:"});
  EXPECT_NE(s.find(" a; echo EXIT=$?"), std::string::npos) << s;
}

TEST_F(TerminalTest, NewBrowsesDirectoriesAndQuitLeavesNothingStarted) {
  runInPane(VORBY_BINARY " new");
  auto s = waitFor("新建会话 — 选择目录");
  EXPECT_NE(s.find("alpha/"), std::string::npos) << s;
  keys({"q"});
  waitFor("EXIT=0");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "t\n");
}

TEST_F(TerminalTest, AttachResumesAnOfflineSessionInTmux) {
  // A session whose directory exists, so it can be resumed there.
  const std::string sid = "5e55a0f1-0000-4000-8000-00000000abcd";
  const std::string cwd = (dir_ / "work" / "alpha").string();
  writeSession(sid, cwd, "hi", "2025-01-01T00:00:00Z");
  runInPane(VORBY_BINARY " a cc-5e55a0f1");
  // The pane becomes a client of the new session running the resumed claude.
  waitFor("fake claude --resume " + sid);
  auto sessions = tmux({"list-sessions", "-F", "#{session_name}"});
  EXPECT_NE(sessions.find("cc-5e55a0f1\n"), std::string::npos) << sessions;
}

TEST_F(TerminalTest, AttachToALiveSessionStartsNothing) {
  const std::string sid = "11ve0000-0000-4000-8000-00000000abcd";
  writeSession(sid, (dir_ / "work" / "alpha").string(), "hi", "2025-01-01T00:00:00Z");
  tmux({"new-session", "-d", "-s", "cc-11ve0000", "sh -c 'echo LIVE-PANE-MARK; exec sleep 300'"});
  runInPane(VORBY_BINARY " a cc-11ve0000");
  waitFor("LIVE-PANE-MARK");
  // The pane became a client of the live session (tmux may list it a moment
  // after it has drawn), and no session was started.
  std::string clients;
  vorby::sys::testing::eventually([&] {
    return !(clients = tmux({"list-clients", "-t", "cc-11ve0000", "-F", "#{client_session}"}))
                .empty();
  });
  EXPECT_EQ(clients, "cc-11ve0000\n");
  EXPECT_EQ(tmux({"list-sessions", "-F", "#{session_name}"}), "cc-11ve0000\nt\n");
}

std::string nowUTC() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%FT%TZ", &tm);
  return buf;
}

// Arrow keys, a narrow terminal and wide characters: every row fits the width,
// Chinese titles are cut on a character, and the footer's permission choice
// follows p and y; r picks up a session that appeared meanwhile.
TEST_F(TerminalTest, PickerKeysNarrowTerminalAndChineseTitles) {
  writeSession("aaaa0000-0000-4000-8000-000000000001", (dir_ / "work" / "alpha").string(),
               "修复登录页面的中文标题显示问题并且补充完整的测试用例和文档", nowUTC());
  tmux({"resize-window", "-t", "=t:", "-x", "60", "-y", "20"});
  runInPane(VORBY_BINARY " a");
  auto s = waitFor("权限:");
  EXPECT_NE(s.find("默认"), std::string::npos) << s;
  // Down to the alpha folder (the newest), Up back, Down again, then open it.
  keys({"Down"});
  keys({"Up"});
  keys({"Down", "Enter"});
  s = waitFor("修复登录");
  // The title is cut to the width on its own row: its tail shows nowhere (a
  // row drawn too wide would wrap onto the next line).
  auto row = s.substr(s.find("修复登录"));
  row = row.substr(0, row.find('\n'));
  EXPECT_NE(row.find("…"), std::string::npos) << s;
  EXPECT_EQ(s.find("文档"), std::string::npos) << s;
  // The footer holds the last line.
  auto lines = vorby::split(s, "\n");
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  EXPECT_EQ(lines.size(), 20u) << s;
  EXPECT_NE(lines.back().find("权限:"), std::string::npos) << s;

  keys({"p"});
  waitFor("--permission-mode acceptEdits");
  keys({"p", "p", "p"});
  s = waitFor("默认");
  keys({"y"});
  waitFor("skip-all");

  keys({"Escape"});
  waitFor("选择项目");
  writeSession("bbbb0000-0000-4000-8000-000000000002", (dir_ / "work" / "beta-new").string(),
               "hello", nowUTC());
  // A refresh within the scan's list cache shows the old list: refresh until it is past.
  EXPECT_TRUE(vorby::sys::testing::eventually(
      [&] {
        keys({"r"});
        return vorby::sys::testing::eventually(
            [&] { return screen().find("beta-new") != std::string::npos; }, 300);
      },
      10000));
  waitFor("beta-new");
  keys({"q"});
  waitFor("EXIT=0");
}

}  // namespace
