// The terminal commands in a real terminal: `vorby attach` and `vorby new` run
// in a pane of a private tmux server, driven with send-keys and read back with
// capture-pane. The terminal must be back to normal whatever way they end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "sys/fs.h"
#include "sys/process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TerminalTest : public ::testing::Test {
 protected:
  TerminalTest() {
    dir_ = fs::temp_directory_path() /
           ("vorby-term-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_ / "tmux");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "work" / "alpha");
    fs::copy(std::string(VORBY_FIXTURES_DIR) + "/claude-live/transcripts/fake-api", dir_ / "projects",
             fs::copy_options::recursive);
    // A stand-in for claude: it only has to keep the resumed session's pane open.
    std::ofstream(dir_ / "bin" / "claude") << "#!/bin/sh\necho \"fake claude $*\"\nexec sleep 300\n";
    fs::permissions(dir_ / "bin" / "claude", fs::perms::owner_all);
    env_ = {"TMUX_TMPDIR=" + (dir_ / "tmux").string(), "HOME=" + dir_.string(), "TMUX="};
    tmux({"new-session", "-d", "-s", "t", "-x", "100", "-y", "30", "-c", (dir_ / "work").string()});
  }
  ~TerminalTest() override {
    tmux({"kill-server"});
    // The server and its clients may still be going away; retry briefly.
    std::error_code ec;
    for (int i = 0; i < 50 && (fs::remove_all(dir_, ec), ec); ++i) std::this_thread::sleep_for(20ms);
  }

  std::string tmux(std::vector<std::string> args) {
    args.insert(args.begin(), "tmux");
    auto r = vorby::sys::systemRunner().run({.argv = args, .timeout = 10s, .env = env_});
    return r ? r->output : "";
  }
  // Runs a command line in the pane, with the test's environment and TMUX unset
  // (so a nested tmux client is allowed), followed by an exit marker.
  void runInPane(const std::string& cmd) {
    std::string line = "env -u TMUX HOME=" + dir_.string() + " VORBY_CLAUDE_DIR=" +
                       (dir_ / "projects").string() + " VORBY_NO_HOOK=1 PATH=" +
                       (dir_ / "bin").string() + ":$PATH SHELL=/bin/false " + cmd +
                       "; echo EXIT=$?";
    tmux({"send-keys", "-t", "t", "-l", line});
    tmux({"send-keys", "-t", "t", "Enter"});
  }
  void keys(std::vector<std::string> k) {
    k.insert(k.begin(), {"send-keys", "-t", "t"});
    tmux(k);
  }
  std::string screen() { return tmux({"capture-pane", "-p", "-t", "t"}); }
  // Waits until the screen shows `text`; the last screen is returned.
  std::string waitFor(const std::string& text) {
    std::string s;
    for (int i = 0; i < 200; ++i) {
      s = screen();
      if (s.find(text) != std::string::npos) return s;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "screen never showed " << text << ":\n" << s;
    return s;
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
  s = waitFor("EXIT=0");
  // Back on the normal screen: the command line is visible again.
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
  fs::create_directories(dir_ / "projects" / "-work-alpha");
  std::ofstream(dir_ / "projects" / "-work-alpha" / (sid + ".jsonl"))
      << R"({"type":"user","sessionId":")" << sid << R"(","cwd":")" << cwd
      << R"(","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hi"}})" << "\n"
      << R"({"type":"assistant","sessionId":")" << sid << R"(","cwd":")" << cwd
      << R"(","timestamp":"2025-01-01T00:00:01Z","message":{"role":"assistant","content":[{"type":"text","text":"hello"}]}})"
      << "\n";
  runInPane(VORBY_BINARY " a cc-5e55a0f1");
  // The pane becomes a client of the new session running the resumed claude.
  waitFor("fake claude --resume " + sid);
  auto sessions = tmux({"list-sessions", "-F", "#{session_name}"});
  EXPECT_NE(sessions.find("cc-5e55a0f1\n"), std::string::npos) << sessions;
}

}  // namespace
