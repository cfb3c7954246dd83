// The session watcher end to end: the fake claude in a private tmux server
// raises a permission menu, and GET /sse/events and `vorby watch` (both forms)
// tell it, with the command the menu asks about; answering the menu is told too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "base/json_text.h"
#include "base/text.h"
#include "http/testing/http_test_client.h"
#include "http/testing/sse_test_client.h"
#include "serve_process.h"
#include "sys/fs.h"
#include "tmux/pane_map.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby {
namespace {

using http::testing::freePort;
using http::testing::request;
using http::testing::SseClient;
using tmux::testing::eventually;
using tmux::testing::Sandbox;

// `vorby watch` as a child whose standard output the test reads.
class WatchProcess {
 public:
  explicit WatchProcess(std::vector<std::string> args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_ = fds[0];
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    std::vector<std::string> argv = {VORBY_BINARY, "watch"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::posix_spawn(&pid_, VORBY_BINARY, &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
  }
  ~WatchProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (read_ >= 0) ::close(read_);
  }
  // What it has printed so far (reads what is waiting).
  const std::string& output() {
    pollfd p{read_, POLLIN, 0};
    char buf[8192];
    while (read_ >= 0 && ::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(read_, buf, sizeof buf);
      if (n <= 0) break;
      out_.append(buf, size_t(n));
    }
    return out_;
  }

 private:
  pid_t pid_ = -1;
  int read_ = -1;
  std::string out_;
};

bool isMenuFor(const json& e, std::string_view command) {
  if (e.value("state", "") != "select" || !e.contains("pane")) return false;
  for (const auto& run : e["pane"].value("context", json::array()))
    for (const auto& line : run.value("lines", json::array()))
      if (line.is_string() && trimSpace(line.get<std::string>()) == command) return true;
  return false;
}

// The JSON lines printed so far, each parsed.
std::vector<json> jsonLines(const std::string& out) {
  std::vector<json> lines;
  for (std::string_view l : split(out, "\n"))
    if (!l.empty()) lines.push_back(json::parse(l, nullptr, false));
  return lines;
}

class WatchFlow : public ::testing::Test {
 protected:
  WatchFlow() {
    std::string fakeDir = std::filesystem::path(VORBY_FAKE_CLAUDE).parent_path().string();
    sb.setEnv("PATH", fakeDir + ":/usr/bin:/bin");
    sb.setEnv("SHELL", "/bin/sh");
    sb.setEnv("FAKE_CLAUDE_BUSY_MS", "50");
    sb.setEnv("LANG", "C.UTF-8");
    std::filesystem::create_directories(proj);
  }
  void type(const std::string& session, const std::string& text) {
    ASSERT_EQ(sb.tmux({"send-keys", "-t", session, "-l", "--", text}), "");
    ASSERT_EQ(sb.tmux({"send-keys", "-t", session, "Enter"}), "");
  }
  Sandbox sb;
  std::string proj = sb.root() + "/proj";
};

TEST_F(WatchFlow, APermissionMenuInARealPaneIsToldToEveryWatcher) {
  int port = freePort();
  testing::ServeProcess serve(port);
  // The scanner's first cycle writes the hook: the service is up.
  ASSERT_TRUE(eventually([&] {
    auto s = sys::readRegularFile(sb.settingsPath());
    return s && s->find("panemap-hook") != std::string::npos;
  }));
  // The same guard as every other route.
  EXPECT_EQ(request(port, "GET", "/sse/events", {{"Host", "evil.example"}}).status, 403);
  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "work", "-x", "100", "-y", "30", "-c", proj, "claude"}),
      "");
  ASSERT_TRUE(eventually([&] {
    auto m = tmux::loadPaneMap(sb.paneMapPath());
    return m && !m->empty();
  }));
  std::string sid = tmux::loadPaneMap(sb.paneMapPath())->begin()->second.Sid;

  SseClient stream(port, "/sse/events");
  ASSERT_EQ(stream.status(), 200);
  EXPECT_NE(stream.header().find("Content-Type: text/event-stream; charset=utf-8"),
            std::string::npos);
  WatchProcess asJson({"--json", "--port", std::to_string(port)});
  WatchProcess asText({"--port", std::to_string(port)});
  // Every watcher knows the session at its prompt before the menu comes.
  ASSERT_TRUE(eventually([&] {
    return asJson.output().find("\"state\":\"awaiting_input\"") != std::string::npos &&
           asText.output().find("your turn") != std::string::npos;
  })) << asJson.output()
      << asText.output();

  type("work", "touch notes.txt");
  std::optional<json> menu;
  for (int i = 0; i < 50 && !menu; ++i) {
    auto e = stream.next(200);
    if (!e) continue;
    auto j = json::parse(e->data, nullptr, false);
    if (isMenuFor(j, "touch notes.txt")) menu = j;
  }
  ASSERT_TRUE(menu) << stream.body();
  EXPECT_EQ((*menu)["session_id"], sid);
  EXPECT_EQ((*menu)["tmux"], "work");
  EXPECT_EQ((*menu)["cwd"], proj);
  EXPECT_EQ((*menu)["pane"]["title"], "Do you want to proceed?");
  EXPECT_EQ((*menu)["pane"]["options"][0]["label"], "Yes");
  // Exactly what GET /state answers while the menu shows.
  auto state = request(port, "GET", "/state?session=work");
  EXPECT_EQ(json::parse(state.body), (*menu)["pane"]);

  ASSERT_TRUE(eventually([&] {
    for (const auto& j : jsonLines(asJson.output()))
      if (isMenuFor(j, "touch notes.txt")) return true;
    return false;
  })) << asJson.output();
  ASSERT_TRUE(eventually([&] {
    const std::string& out = asText.output();
    return out.find("  work  waiting for you  ") != std::string::npos &&
           out.find("touch notes.txt\n") != std::string::npos &&
           out.find("Do you want to proceed?\n") != std::string::npos;
  })) << asText.output();

  // Answering the menu moves the session on, and the stream says so.
  ASSERT_EQ(sb.tmux({"send-keys", "-t", "work", "1"}), "");
  bool movedOn = false;
  for (int i = 0; i < 50 && !movedOn; ++i) {
    auto e = stream.next(200);
    if (!e) continue;
    auto j = json::parse(e->data, nullptr, false);
    movedOn = j.value("state", "") != "select";
  }
  EXPECT_TRUE(movedOn) << stream.body();
}

}  // namespace
}  // namespace vorby
