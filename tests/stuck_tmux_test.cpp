// A tmux server that stops answering (SIGSTOP) while `vorby serve` runs: every
// request that needs tmux answers with an error once its deadline passes, and
// SIGTERM still ends the service.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

extern char** environ;

namespace vorby {
namespace {

using namespace std::chrono_literals;
using http::testing::freePort;
using http::testing::RawResponse;
using http::testing::request;
using tmux::testing::eventually;
using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;

TEST(StuckTmux, RequestsAnswerWithErrorsAndTheServiceStillEnds) {
  Sandbox sb;
  sb.setEnv("SHELL", "/bin/sh");
  // The service's tmux deadline, short: each request below waits it out.
  sb.setEnv("VORBY_TMUX_TIMEOUT_MS", "500");
  const std::string sid = "aaaa1111-2222-3333-4444-555566667777";
  writeTestFile(sb.projectsDir() + "/-p/" + sid + ".jsonl",
                R"({"type":"user","sessionId":")" + sid +
                    R"(","cwd":"/p","timestamp":"2026-01-02T10:00:00Z",)"
                    R"("message":{"role":"user","content":"hi"}})"
                    "\n");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-aaaa1111", "cat"}), "");
  const pid_t tmuxServer = std::stoi(sb.tmux({"display-message", "-p", "#{pid}"}));

  const int port = freePort();
  std::vector<std::string> argv = {VORBY_BINARY, "serve", "--port", std::to_string(port)};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  pid_t serve = -1;
  ASSERT_EQ(::posix_spawn(&serve, VORBY_BINARY, nullptr, nullptr, cargv.data(), environ), 0);
  struct Reap {
    pid_t& pid;
    ~Reap() {
      if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } reap{serve};
  ASSERT_TRUE(eventually([&] {
    try {
      return request(port, "GET", "/sessions").body.find("\"live\":true") != std::string::npos;
    } catch (...) {
      return false;
    }
  }));

  ASSERT_EQ(::kill(tmuxServer, SIGSTOP), 0);
  struct Resume {
    pid_t pid;
    ~Resume() { ::kill(pid, SIGCONT); }
  } resume{tmuxServer};

  auto ask = [port](std::string method, std::string target, std::string body = "") {
    return std::async(std::launch::async, [=] { return request(port, method, target, {}, body); });
  };
  auto state = ask("GET", "/state?session=cc-aaaa1111");
  auto sessions = ask("GET", "/sessions");
  auto keys = ask("POST", "/sendkeys", R"({"session":"cc-aaaa1111","text":"x"})");
  auto submission =
      ask("POST", "/sendkeys", R"({"session":"cc-aaaa1111","text":"x","clear":true,"enter":true})");
  // A few tmux deadlines each; without deadlines they would wait for ever. Past
  // the bound the server is resumed so that the failing test still ends.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  for (auto* f : {&state, &sessions, &keys, &submission})
    if (f->wait_until(bound) != std::future_status::ready) {
      ::kill(tmuxServer, SIGCONT);
      FAIL() << "a request waited on the stopped tmux server";
    }

  RawResponse st = state.get();
  EXPECT_EQ(st.status, 200);
  EXPECT_EQ(json::parse(st.body, nullptr, false), json({{"kind", "offline"}}));

  RawResponse list = sessions.get();
  ASSERT_EQ(list.status, 200);
  auto rows = json::parse(list.body, nullptr, false);
  ASSERT_TRUE(rows.is_array() && rows.size() == 1) << list.body;
  EXPECT_EQ(rows[0]["session_id"], sid);
  EXPECT_EQ(rows[0]["live"], false);

  RawResponse typed = keys.get();
  EXPECT_EQ(typed.status, 500) << typed.body;
  EXPECT_EQ(json::parse(typed.body, nullptr, false)["error"], "tmux:  (timed out)");

  RawResponse submitted = submission.get();
  EXPECT_EQ(submitted.status, 409);
  EXPECT_EQ(json::parse(submitted.body, nullptr, false),
            json({{"ok", false}, {"kind", "offline"}}));

  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(serve, SIGTERM), 0);
  int status = 0;
  bool ended = eventually([&] { return ::waitpid(serve, &status, WNOHANG) == serve; }, 10000);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(ended) << "vorby serve did not end on SIGTERM";
  serve = -1;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace vorby
