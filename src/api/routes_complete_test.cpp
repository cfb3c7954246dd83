/*
 * Checks the two completion routes over HTTP against a small project tree. The fixture reports one
 * session through a fixed scan, so most tests find its folder without a running pane; the last one
 * starts a real tmux session to show that the pane's folder is used. The file tests also check
 * that matches stay inside the session's folder.
 */
#include "api/routes_complete.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

namespace fs = std::filesystem;
using http::testing::request;
using http::testing::TestServer;
using testing::TestServices;
using tmux::testing::eventually;
using tmux::testing::writeTestFile;
using transcript::claudeSnapshot;

// Builds the project, the user's own commands and a folder outside the project, then starts the
// server on them.
class CompleteRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proj = sb.root() + "/proj";
    // The last two files are decoys: main.js under node_modules would match "main" if that folder
    // were walked.
    for (auto f : {"src/main.cpp", "README.md", ".git/HEAD", "node_modules/x/main.js"})
      put(proj + "/" + f, "x\n");
    put(proj + "/.claude/commands/deploy.md", "---\ndescription: Ship it\n---\n");
    put(sb.root() + "/.claude/commands/hello.md", "Say hello\n");
    put(sb.root() + "/outside/secret-main.txt", "x\n");
    // A walk that followed this link would reach secret-main.txt, which matches "main"; the next
    // link leads straight to that file under another name.
    fs::create_symlink(sb.root() + "/outside", proj + "/escape");
    fs::create_symlink(sb.root() + "/outside/secret-main.txt", proj + "/secret-link.txt");
    claudeSnapshot s;
    // "cc-aaaa1111" finds this session because the id starts with "aaaa1111".
    s.SessionID = "aaaa1111-2222";
    s.Cwd = proj;
    // The services are built here and not as plain members because the scan needs the project
    // path, which is known only once SetUp runs. It captures the snapshot by copy, so it stays
    // valid after SetUp returns.
    svc = std::make_unique<TestServices>(TestServices::Options{
        .scan = [s] { return Result<std::vector<claudeSnapshot>>(std::vector{s}); }});
    server = std::make_unique<TestServer>(svc->handler());
  }
  static void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    writeTestFile(path, text);
  }
  http::testing::RawResponse get(const std::string& target) {
    return request(server->port(), "GET", target);
  }

  // Members are destroyed in reverse order, so the server goes before the services it calls, and
  // the sandbox last.
  tmux::testing::Sandbox sb;
  std::string proj;
  std::unique_ptr<TestServices> svc;
  std::unique_ptr<TestServer> server;
};

TEST_F(CompleteRouteTest, FilesOfTheSessionsFolderOnly) {
  auto r = get("/complete/files?session=cc-aaaa1111&q=main");
  EXPECT_EQ(r.status, 200);
  // Not the copy under node_modules, nor the file a link outside leads to.
  EXPECT_EQ(r.body, R"([{"name":"src/main.cpp"}])"
                    "\n");
  // A folder matches too: it ends in a slash and carries the dir flag, and the file below it
  // matches through its path.
  EXPECT_EQ(get("/complete/files?session=cc-aaaa1111&q=src").body,
            R"([{"name":"src/","dir":true},{"name":"src/main.cpp"}])"
            "\n");
}

// Covers climbing with "..", also by way of the link, absolute and home paths, a NUL byte, a
// missing session and an unknown one. Escapes such as %2F are decoded before the check, so
// "%2Fetc%2Fpasswd" is refused as an absolute path.
TEST_F(CompleteRouteTest, RefusesWhatLeavesTheFolderOrNamesNoSession) {
  struct Case {
    std::string target;
    int status;
    std::string error;
  } cases[] = {
      {"/complete/files?session=cc-aaaa1111&q=../outside", 400,
       "files outside the session's folder are not offered"},
      {"/complete/files?session=cc-aaaa1111&q=escape/../../outside", 400,
       "files outside the session's folder are not offered"},
      {"/complete/files?session=cc-aaaa1111&q=%2Fetc%2Fpasswd", 400,
       "files are named relative to the session's folder"},
      {"/complete/files?session=cc-aaaa1111&q=~%2F.ssh", 400,
       "files are named relative to the session's folder"},
      {"/complete/files?session=cc-aaaa1111&q=a%00b", 400, "the file query holds a NUL byte"},
      {"/complete/files?q=x", 400, "session required"},
      {"/complete/commands", 400, "session required"},
      {"/complete/files?session=cc-bbbb9999&q=x", 404,
       "no folder is known for session cc-bbbb9999"},
  };
  for (const auto& c : cases) {
    auto r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(json::parse(r.body, nullptr, false).value("error", ""), c.error) << c.target;
  }
}

// Takes one command from each source: the project, the user's folder and the built-in ones.
TEST_F(CompleteRouteTest, CommandsOfTheSessionsClaudeCode) {
  auto r = get("/complete/commands?session=cc-aaaa1111");
  ASSERT_EQ(r.status, 200);
  auto list = json::parse(r.body);
  auto entry = [&](std::string_view name) {
    for (const auto& c : list)
      if (c["name"] == name) return c;
    return json();
  };
  EXPECT_EQ(entry("deploy"),
            (json{{"name", "deploy"}, {"description", "Ship it"}, {"source", "project"}}));
  // hello.md has no front matter, so its description comes from its text.
  EXPECT_EQ(entry("hello"),
            (json{{"name", "hello"}, {"description", "Say hello"}, {"source", "user"}}));
  EXPECT_EQ(entry("compact")["source"], "builtin");
  // A session whose folder is unknown still has the built-in and the user's commands.
  auto other = json::parse(get("/complete/commands?session=cc-bbbb9999").body);
  // The unknown session loses exactly one entry, the project's "deploy".
  EXPECT_EQ(other.size() + 1, list.size());
}

TEST_F(CompleteRouteTest, ARunningSessionsFolderIsItsPanes) {
  std::string elsewhere = sb.root() + "/elsewhere";
  put(elsewhere + "/pane-only.txt", "x\n");
  // The session is named "work", which the scan does not know, so the folder can only come from
  // its pane. cat waits for input and so keeps the pane open.
  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "work", "-x", "80", "-y", "24", "-c", elsewhere, "cat"}),
      "");
  // Retried because the pane may not report its folder right after tmux returns.
  ASSERT_TRUE(eventually([&] {
    return get("/complete/files?session=work&q=pane").body == "[{\"name\":\"pane-only.txt\"}]\n";
  }));
}

}  // namespace
}  // namespace vorby::api
