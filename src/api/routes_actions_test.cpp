/*
 * Drives the rename, archive and export routes over HTTP and pins their exact statuses, headers
 * and bodies. Each test starts from two transcripts on disk, acts on a session through one route
 * and checks the effect through another, through the session list or in the stored sessions.json.
 * Names and archive marks persist between the requests of a test, so its steps build on one
 * another and their order matters.
 */
#include "api/routes_actions.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

using http::testing::request;
using http::testing::TestServer;
using testing::TestServices;

// The two ids differ only in their eighth character. "cc-5e55a0a1" therefore names the first
// alone, while "cc-5e55a0a" fits both and is expected to name neither.
constexpr const char* kSid = "5e55a0a1-0000-4000-8000-000000000001";
constexpr const char* kOther = "5e55a0a2-0000-4000-8000-000000000002";

// Gives every test two sessions in one project folder that differ only in id, so a change that
// lands on the wrong one shows up in the other's row. The constructor body runs after the members
// are built, so the server is already up when the transcripts are written; no request is sent
// before they exist.
class ActionsRouteTest : public ::testing::Test {
 protected:
  ActionsRouteTest() {
    std::string dir = sb.projectsDir() + "/-srv-p";
    std::filesystem::create_directories(dir);
    // Each transcript holds one JSON object per line: a user message that carries the id, folder
    // and time, then the title that GET /sessions shows until a rename replaces it.
    for (const char* sid : {kSid, kOther}) {
      std::string line = json{{"type", "user"},
                              {"sessionId", sid},
                              {"cwd", "/srv/p"},
                              {"timestamp", "2026-12-15T03:00:00Z"},
                              {"message", {{"role", "user"}, {"content", "hello"}}}}
                             .dump() +
                         "\n" + json{{"type", "ai-title"}, {"aiTitle", "Claude's title"}}.dump() +
                         "\n";
      EXPECT_TRUE(sys::writeFileAtomic(dir + "/" + sid + ".jsonl", line, 0644));
    }
  }
  // Fetches the list anew on each call, so it shows the state after the latest request. A session
  // that is not listed gives a null JSON value.
  json row(const char* sid) {
    auto rows = json::parse(request(s.port(), "GET", "/sessions").body);
    for (const auto& r : rows)
      if (r["session_id"] == sid) return r;
    return nullptr;
  }
  // Declaration order matters: the handler comes from svc, so s is built last and destroyed first,
  // and the sandbox directory outlives both.
  tmux::testing::Sandbox sb;
  TestServices svc;
  TestServer s{svc.handler()};
};

TEST_F(ActionsRouteTest, RenameNamesTheSessionInTheList) {
  EXPECT_EQ(row(kSid)["title"], "Claude's title");
  // The spaces around the title are there to be trimmed: the answer, the list and the store must
  // all hold "Release notes".
  auto res = request(s.port(), "POST", "/rename", {},
                     R"({"session": "cc-5e55a0a1", "title": "  Release notes "})");
  EXPECT_EQ(res.status, 200);
  // The keys come out in ascending order, so the body can be compared as text, closing newline
  // included.
  EXPECT_EQ(res.body, std::string(R"({"ok":true,"session_id":")") + kSid +
                          R"(","title":"Release notes"})"
                          "\n");
  EXPECT_EQ(row(kSid)["title"], "Release notes");
  EXPECT_EQ(row(kOther)["title"], "Claude's title");
  // The name is vorby's: Claude Code's transcript is untouched.
  auto t = sys::readRegularFile(sb.projectsDir() + "/-srv-p/" + kSid + ".jsonl");
  EXPECT_EQ(t->find("Release notes"), std::string::npos);
  // The store is keyed by the full session id, although the request used the short "cc-" form.
  auto stored = json::parse(*sys::readRegularFile(sb.root() + "/.vorby/sessions.json"));
  EXPECT_EQ(stored[kSid]["title"], "Release notes");

  // An empty title gives Claude Code's back.
  res = request(s.port(), "POST", "/rename", {}, json{{"session", kSid}, {"title", ""}}.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(row(kSid)["title"], "Claude's title");
}

// Each case must fail with its own status and text, and none may leave anything in the store.
TEST_F(ActionsRouteTest, RefusedRequests) {
  // In the first body the raw string keeps \n as a JSON escape, so the server decodes a real
  // newline. The title of 201 letters is one over the limit of 200. A field of the wrong type
  // answers "bad json", while a missing "archived" has its own message.
  struct Case {
    std::string path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"/rename", R"({"session": "cc-5e55a0a1", "title": "a\nb"})", 400,
       R"({"error":"title has control characters"})"},
      {"/rename", json{{"session", kSid}, {"title", std::string(201, 'x')}}.dump(), 400,
       R"({"error":"title is longer than 200 characters"})"},
      {"/rename", R"({"session": "", "title": "x"})", 400, R"({"error":"session required"})"},
      {"/rename", R"({"session": "cc-5e55a0a", "title": "x"})", 404,
       R"({"error":"unknown session: cc-5e55a0a"})"},
      {"/rename", R"({"session": "nope", "title": "x"})", 404,
       R"({"error":"unknown session: nope"})"},
      {"/rename", R"({"session": 5})", 400, R"({"error":"bad json"})"},
      {"/archive", R"({"session": "cc-5e55a0a1"})", 400, R"({"error":"archived required"})"},
      {"/archive", R"({"session": "cc-5e55a0a1", "archived": "yes"})", 400,
       R"({"error":"bad json"})"},
      {"/archive", R"({"session": "nope", "archived": true})", 404,
       R"({"error":"unknown session: nope"})"},
  };
  for (const auto& c : cases) {
    auto res = request(s.port(), "POST", c.path, {}, c.body);
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(res.body, c.answer + "\n") << c.path << " " << c.body;
  }
  // No rename or archive has succeeded in this test, so the store file must not have been created
  // at all. A successful request placed above this check would break it.
  EXPECT_FALSE(std::filesystem::exists(sb.root() + "/.vorby/sessions.json"));
  // The body alone would be accepted, so the 403 can only come from the foreign Origin header.
  auto forged = request(s.port(), "POST", "/rename", {{"Origin", "http://attacker.example"}},
                        json{{"session", kSid}, {"title", "x"}}.dump());
  EXPECT_EQ(forged.status, 403);
}

TEST_F(ActionsRouteTest, ArchiveMarksTheRowAndUnarchiveClearsIt) {
  // An unarchived row leaves the key out instead of holding false, so the checks look for its
  // absence, also after unarchiving.
  EXPECT_FALSE(row(kSid).contains("archived"));
  auto res =
      request(s.port(), "POST", "/archive", {}, R"({"session": "cc-5e55a0a1", "archived": true})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, std::string(R"({"archived":true,"ok":true,"session_id":")") + kSid + "\"}\n");
  EXPECT_EQ(row(kSid)["archived"], true);
  EXPECT_FALSE(row(kOther).contains("archived"));
  // A name and the archive mark live side by side.
  request(s.port(), "POST", "/rename", {}, json{{"session", kSid}, {"title", "Old work"}}.dump());
  EXPECT_EQ(row(kSid)["archived"], true);
  EXPECT_EQ(row(kSid)["title"], "Old work");

  // Clearing the mark must leave the name stored beside it in place.
  res = request(s.port(), "POST", "/archive", {},
                json{{"session", kSid}, {"archived", false}}.dump());
  EXPECT_EQ(res.status, 200);
  EXPECT_FALSE(row(kSid).contains("archived"));
  EXPECT_EQ(row(kSid)["title"], "Old work");
}

TEST_F(ActionsRouteTest, ExportGivesTheConversationAsAMarkdownFile) {
  auto res = request(s.port(), "GET", "/export?session=cc-5e55a0a1");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.header("content-type"), "text/markdown; charset=utf-8");
  // The plain filename keeps the apostrophe and the space; the filename* form percent-encodes them
  // as %27 and %20.
  EXPECT_EQ(res.header("content-disposition"),
            "attachment; filename=\"Claude's title.md\"; filename*=UTF-8''Claude%27s%20title.md");
  EXPECT_EQ(res.body, std::string("# Claude's title\n\nClaude Code session `") + kSid +
                          "` in `/srv/p`\n\n## You · 2026-12-15 03:00 UTC\n\nhello\n");

  // A name given in vorby titles the document and names the file.
  request(s.port(), "POST", "/rename", {},
          json{{"session", kSid}, {"title", "Notes: 概要/v2"}}.dump());
  res = request(s.port(), "GET", std::string("/export?session=") + kSid);
  // In the plain filename ":" and "/" become "-" and each of the two non-ASCII characters becomes
  // one "_". The filename* form keeps those two as percent-encoded UTF-8, three bytes each, but
  // still replaces ":" and "/". The heading in the body shows the title unchanged.
  EXPECT_EQ(res.header("content-disposition"),
            "attachment; filename=\"Notes- __-v2.md\"; "
            "filename*=UTF-8''Notes-%20%E6%A6%82%E8%A6%81-v2.md");
  EXPECT_TRUE(res.body.starts_with("# Notes: 概要/v2\n")) << res.body;

  EXPECT_EQ(request(s.port(), "GET", "/export?session=nope").body,
            "{\"error\":\"unknown session: nope\"}\n");
  EXPECT_EQ(request(s.port(), "GET", "/export").status, 400);
}

}  // namespace
}  // namespace vorby::api
