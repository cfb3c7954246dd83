/*
 * Runs the pane routes over HTTP against real tmux panes. In place of Claude Code a shell script
 * draws a stored screen and then copies the bytes it receives to a file, so a test can compare
 * exactly what tmux delivered. A test starts its panes first, then the services and a server on
 * them, sends requests, and polls the recording until it holds the expected bytes. The last two
 * tests call the path check and the buffer naming directly, without a server or a pane.
 */
#include "api/routes_pane.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "api/testing/test_services.h"
#include "base/json_text.h"
#include "http/testing/http_test_client.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::api {
namespace {

namespace fs = std::filesystem;
using http::testing::request;
using http::testing::TestServer;
using testing::TestServices;
using tmux::testing::eventually;
using tmux::testing::Sandbox;
using tmux::testing::writeTestFile;
using transcript::claudeSnapshot;

// Stands in for Claude Code: draws a captured screen, asks for bracketed
// paste, then records every byte typed into the pane, unechoed and raw.
constexpr const char* kFakeScreen = R"(#!/bin/sh
stty raw -echo opost onlcr
cat "$1"
printf '\033[?2004h'
exec cat > "$2"
)";

// VORBY_FIXTURES_DIR is a macro that the build has to define as a string.
std::string screenFixture(const std::string& name) {
  return std::string(VORBY_FIXTURES_DIR) + "/claude-screens/" + name;
}

// Exceptions are off: a body that is not JSON becomes a discarded value, which equals no expected
// object, so the comparison in the test fails and names its case.
json body(const http::testing::RawResponse& r) { return json::parse(r.body, nullptr, false); }

// Each test gets its own sandbox, script and project directory. Several panes may run in one test,
// each with its own recording.
class PaneTest : public ::testing::Test {
 protected:
  // tmux runs the script by its path, so it needs the execute permission. The upload directory
  // exists from the start, as the image test writes into it.
  void SetUp() override {
    fake = sb.root() + "/fake-screen";
    writeTestFile(fake, kFakeScreen);
    fs::permissions(fake, fs::perms::owner_all);
    dir = sb.root() + "/proj";
    fs::create_directories(dir + "/.vorby-uploads");
  }
  // Replaces the scan for sessions with one that reports a single session working in dir. Its id
  // begins with the eight characters that follow "cc-" in the pane name cc-aaaa1111, and its
  // directory is the parent of .vorby-uploads. The snapshot is captured by value, since the scan
  // runs after this function has returned.
  std::unique_ptr<TestServices> env() {
    claudeSnapshot s;
    s.SessionID = "aaaa1111-2222";
    s.Cwd = dir;
    return std::make_unique<TestServices>(TestServices::Options{
        .scan = [s] { return Result<std::vector<claudeSnapshot>>(std::vector{s}); }});
  }
  // Starts a pane named name showing the screen fixture; waits until the fake
  // program (not its shell) runs in it.
  void startPane(const std::string& name, const std::string& screen) {
    // A failed ASSERT leaves only this helper, not the test that called it. The fixed size of 120
    // by 40 keeps the drawn screen the same wherever the test runs.
    ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", name, "-x", "120", "-y", "40", fake,
                       screenFixture(screen), typedPath(name)}),
              "");
    // The script ends with exec, which replaces its shell, so tmux then reports cat as the pane's
    // command. The line break is part of what tmux prints.
    ASSERT_TRUE(eventually([&] {
      return sb.tmux({"display-message", "-p", "-t", name, "#{pane_current_command}"}) == "cat\n";
    }));
  }
  // One recording for each pane name, so that panes of the same test do not mix their bytes.
  std::string typedPath(const std::string& name) { return sb.root() + "/typed-" + name; }
  // The bytes the pane received, once they stop changing.
  std::string typed(const std::string& name, const std::string& expect) {
    // Whether the wait succeeded is ignored on purpose: the last bytes read are returned, and the
    // caller's comparison then shows what did arrive. The wait ends at the first match, so bytes
    // that come later show up only in a later call.
    std::string got;
    eventually(
        [&] {
          got = sys::readRegularFile(typedPath(name)).value_or("");
          return got == expect;
        },
        2000);
    return got;
  }

  Sandbox sb;
  std::string fake, dir;
};

// The same idle screen stands in three of the panes, and what runs there decides the answer:
// "input" while the drawing program is alive, "offline" once only a shell is left.
TEST_F(PaneTest, StateReadsTheScreenAndAShellIsOffline) {
  startPane("cc-aaaa1111", "07-idle-input.txt");
  startPane("perm", "58-fake-permission-prompt.txt");
  // A pane whose program exited keeps its last frame above a shell prompt.
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "exited", "-x", "120", "-y", "40", "sh", "-c",
                     "cat " + screenFixture("07-idle-input.txt") + "; exec sh"}),
            "");
  // Claude Code under the shell that tmux ran its start command with (dash
  // forks for `sh -c "claude"`): the pane shows "sh" yet Claude Code runs.
  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "wrapped", "-x", "120", "-y", "40",
               fake + " " + screenFixture("07-idle-input.txt") + " " + typedPath("w") + "; true"}),
      "");
  // Locals are destroyed in reverse order, so the server goes before the services its handler came
  // from. The other tests keep this order too.
  auto svc = env();
  TestServer s(svc->handler());
  EXPECT_EQ(body(request(s.port(), "GET", "/state?session=cc-aaaa1111"))["kind"], "input");
  // Polled, because this pane was not started through startPane and may not have drawn its screen
  // yet.
  EXPECT_TRUE(eventually(
      [&] { return body(request(s.port(), "GET", "/state?session=wrapped"))["kind"] == "input"; }));
  json perm = body(request(s.port(), "GET", "/state?session=perm"));
  EXPECT_EQ(perm["kind"], "select");
  EXPECT_EQ(perm["options"].size(), 4u) << perm.dump();
  // What the dialog asks about comes along, the command in its own boxed run.
  EXPECT_EQ(perm["context"], json::parse(R"j([{"lines":["Bash command","Create an empty file"]},
      {"lines":["touch created-by-fake.txt"],"boxed":true}])j"))
      << perm.dump();
  // Polled as well: the pane has to print the screen and reach its second shell first.
  EXPECT_TRUE(eventually([&] {
    return body(request(s.port(), "GET", "/state?session=exited"))["kind"] == "offline";
  }));
  // A session unknown to tmux is an ordinary answer here, status 200 with the kind alone, whereas
  // /capture answers 404 for it.
  auto gone = request(s.port(), "GET", "/state?session=nosuch");
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(body(gone), json({{"kind", "offline"}}));
  auto none = request(s.port(), "GET", "/state");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(body(none), json({{"error", "session required"}}));
}

TEST_F(PaneTest, CaptureReturnsTheScreen) {
  startPane("cc-aaaa1111", "58-fake-permission-prompt.txt");
  auto svc = env();
  TestServer s(svc->handler());
  // A missing, a malformed and a valid line count all return the screen; a bad number is not
  // refused.
  for (const char* q : {"", "&lines=abc", "&lines=50"}) {
    auto r = request(s.port(), "GET", std::string("/capture?session=cc-aaaa1111") + q);
    EXPECT_EQ(r.status, 200) << q;
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_THAT(r.body, ::testing::HasSubstr("Do you want to proceed?"));
    // Escape sequences are left out unless ansi=1 asks for them, as the next request does.
    EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("\x1b[")));
  }
  auto ansi = request(s.port(), "GET", "/capture?session=cc-aaaa1111&ansi=1");
  EXPECT_THAT(ansi.body, ::testing::HasSubstr("\x1b["));
  // %00 decodes to a NUL byte. Cut there, the name would be that of the running pane and the
  // answer 200, so the 400 shows that the name is checked before tmux sees it.
  auto nul = request(s.port(), "GET", "/capture?session=cc-aaaa1111%00x");
  EXPECT_EQ(nul.status, 400);
  EXPECT_EQ(nul.body, "{\"error\":\"session holds a NUL byte\"}\n");
  auto gone = request(s.port(), "GET", "/capture?session=nosuch");
  EXPECT_EQ(gone.status, 404);
  EXPECT_THAT(body(gone)["error"].get<std::string>(), ::testing::StartsWith("tmux: "));
  EXPECT_EQ(request(s.port(), "GET", "/capture").status, 400);
}

// All cases type into one pane in turn, so what each one adds is checked against a growing
// recording.
TEST_F(PaneTest, SendKeysTypesWhatWasAsked) {
  // The injected command would create this file if tmux ever ran it.
  const std::string pwned = sb.root() + "/pwned";
  // The member typed holds only the bytes that this one request adds; it is empty for a refused
  // request.
  struct Case {
    const char* name;
    std::string req;
    int status;
    json answer;
    std::string typed;
  };
  // In the expected bytes \x01 and \x0b are Ctrl-A and Ctrl-K, which clear the line by going to
  // its start and cutting to its end; \r is Enter, \x1b Escape, \x1b[A the Up key and \x03 Ctrl-C.
  // The case with "Up" and "Hello" expects no bytes at all: the whole key list is checked before
  // the first key is sent.
  const std::vector<Case> cases = {
      {"named key alone",
       R"({"session":"cc-aaaa1111","keys":["Escape"]})",
       200,
       {{"ok", true}},
       "\x1b"},
      {"text beginning with a dash",
       R"({"session":"cc-aaaa1111","text":"-n","enter":true})",
       200,
       {{"ok", true}},
       "-n\r"},
      {"submission",
       R"({"session":"cc-aaaa1111","text":"hi there","clear":true,"enter":true})",
       200,
       {{"ok", true}},
       "\x01\x0bhi there\r"},
      {"keys in order",
       R"({"session":"cc-aaaa1111","keys":["Up","C-c"]})",
       200,
       {{"ok", true}},
       "\x1b[A\x03"},
      // tmux reads an argument ending in ";" as the end of a command.
      {"text ending in a semicolon",
       R"({"session":"cc-aaaa1111","text":"int x = 1;"})",
       200,
       {{"ok", true}},
       "int x = 1;"},
      {"lone semicolon", R"({"session":"cc-aaaa1111","text":";"})", 200, {{"ok", true}}, ";"},
      {"text ending in backslashes",
       R"({"session":"cc-aaaa1111","text":"a\\;b\\"})",
       200,
       {{"ok", true}},
       "a\\;b\\"},
      {"semicolon key",
       R"({"session":"cc-aaaa1111","keys":[";","Enter"]})",
       200,
       {{"ok", true}},
       ";\r"},
      {"injected command",
       R"({"session":"cc-aaaa1111","keys":["Escape;","run-shell","touch )" + pwned + R"("]})",
       400,
       {{"error", "bad key: \"Escape;\""}},
       ""},
      {"unknown key name",
       R"({"session":"cc-aaaa1111","keys":["Up","Hello"]})",
       400,
       {{"error", "bad key: \"Hello\""}},
       ""},
      {"nothing", R"({"session":"cc-aaaa1111"})", 400, {{"error", "nothing to send"}}, ""},
      {"blank session", R"({"session":" ","text":"x"})", 400, {{"error", "session required"}}, ""},
      {"not an object", R"(["x"])", 400, {{"error", "bad json"}}, ""},
      // tmux would type only what comes before the NUL, or act on the session "cc-aaaa1111".
      {"text holding a NUL",
       R"({"session":"cc-aaaa1111","text":"ab\u0000cd"})",
       400,
       {{"error", "text holds a NUL byte"}},
       ""},
      {"session holding a NUL",
       R"({"session":"cc-aaaa1111\u0000x","keys":["Escape"]})",
       400,
       {{"error", "session holds a NUL byte"}},
       ""},
      {"body over the limit",
       R"({"session":"cc-aaaa1111","text":")" + std::string(5 << 20, 'x') + R"("})",
       413,
       {{"error", "request body too large"}},
       ""},
      {"wrong type",
       R"({"session":"cc-aaaa1111","keys":"Enter"})",
       400,
       {{"error", "bad json"}},
       ""},
  };
  startPane("cc-aaaa1111", "07-idle-input.txt");
  auto svc = env();
  TestServer s(svc->handler());
  std::string sofar;
  for (const auto& c : cases) {
    auto r = request(s.port(), "POST", "/sendkeys", {}, c.req);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(body(r), c.answer) << c.name;
    // After the first two cases the recording must be "\x1b-n\r". A refused case leaves the
    // expectation as it was, so a stray byte from it that comes late still breaks the comparison
    // of the next case.
    sofar += c.typed;
    EXPECT_EQ(typed("cc-aaaa1111", sofar), sofar) << c.name;
  }
  EXPECT_FALSE(fs::exists(pwned));
}

// Only the pane cc-aaaa1111 exists here, so requests for "nosuch" meet a missing target.
TEST_F(PaneTest, SendKeysFailuresReachTheClient) {
  startPane("cc-aaaa1111", "58-fake-permission-prompt.txt");
  auto svc = env();
  TestServer s(svc->handler());
  // A submission while a permission prompt shows types nothing.
  auto busy = request(s.port(), "POST", "/sendkeys", {},
                      R"({"session":"cc-aaaa1111","text":"rm -rf","clear":true,"enter":true})");
  // 409 with the kind of screen tells the client why nothing was typed.
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(body(busy), json({{"ok", false}, {"kind", "select"}}));
  auto offline = request(s.port(), "POST", "/sendkeys", {},
                         R"({"session":"nosuch","text":"x","clear":true,"enter":true})");
  EXPECT_EQ(offline.status, 409);
  EXPECT_EQ(body(offline), json({{"ok", false}, {"kind", "offline"}}));
  // Keys for a pane gone since it was named: the session is offline, not a fault of the
  // service (tmux types unknown key names as text, so its refusals come from the target).
  auto gone =
      request(s.port(), "POST", "/sendkeys", {}, R"({"session":"nosuch","keys":["Escape"]})");
  EXPECT_EQ(gone.status, 409);
  EXPECT_EQ(body(gone), json({{"ok", false}, {"kind", "offline"}}));
  // The recording is still empty: neither the text nor the keys that clear the line reached the
  // prompt.
  EXPECT_EQ(typed("cc-aaaa1111", ""), "");
}

// Of the six paths sent, two are usable. The others lie outside, leave through a link, name a
// directory or are relative.
TEST_F(PaneTest, SubmissionPastesOnlyImagesInTheUploadDirectory) {
  std::string up = dir + "/.vorby-uploads";
  writeTestFile(up + "/a.png", "a");
  writeTestFile(up + "/b.png", "b");
  writeTestFile(sb.root() + "/outside.png", "x");
  // Its name lies in the upload directory but its target does not, so a check of the name alone
  // would let it pass.
  fs::create_symlink(sb.root() + "/outside.png", up + "/link.png");
  fs::create_directories(up + "/sub");
  startPane("cc-aaaa1111", "07-idle-input.txt");
  auto svc = env();
  TestServer s(svc->handler());
  // b.png is named twice, but the relative form is dropped; the last path cleans to up + "/b.png"
  // and is pasted, which is why b.png appears once below.
  json req = {{"session", "cc-aaaa1111"},
              {"clear", true},
              {"enter", true},
              {"images",
               {up + "/a.png", sb.root() + "/outside.png", up + "/link.png", up + "/sub",
                ".vorby-uploads/b.png", up + "/../.vorby-uploads/b.png"}}};
  auto r = request(s.port(), "POST", "/sendkeys", {}, req.dump());
  // Unusable paths are dropped without an error as long as at least one image is pasted.
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r), json({{"ok", true}}));
  // \x1b[200~ and \x1b[201~ enclose a bracketed paste; tmux adds them because the script has
  // switched that mode on. Each image is a paste of its own, in the order of the request, and
  // Enter follows the last.
  std::string want =
      "\x01\x0b\x1b[200~" + up + "/a.png\x1b[201~\x1b[200~" + up + "/b.png\x1b[201~\r";
  EXPECT_EQ(typed("cc-aaaa1111", want), want);
  // No paste buffer is left behind.
  EXPECT_EQ(sb.tmux({"list-buffers"}), "");

  // Nothing usable: the line is cleared and Enter is held back.
  req["images"] = {sb.root() + "/outside.png"};
  r = request(s.port(), "POST", "/sendkeys", {}, req.dump());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(body(r), json({{"ok", false}, {"kind", "input"}, {"reason", "no image pasted"}}));
  // The recording goes on from the first request and gains only the two clearing keys, with no \r
  // after them.
  EXPECT_EQ(typed("cc-aaaa1111", want + "\x01\x0b"), want + "\x01\x0b");
}

// Needs files and links only, so it uses the sandbox for its directory and starts no pane. The
// expected paths are link-free results, so they match only while the sandbox root itself has no
// link in its path.
TEST(ValidateUploadPath, AcceptsOnlyRegularFilesInside) {
  Sandbox sb;
  std::string up = sb.root() + "/up";
  writeTestFile(up + "/f.png", "x");
  writeTestFile(sb.root() + "/other/g.png", "x");
  fs::create_symlink(sb.root() + "/other/g.png", up + "/out.png");
  fs::create_symlink(up + "/f.png", up + "/in.png");
  // A second way to the same directory, used below both as the directory and as part of the path.
  fs::create_symlink(up, sb.root() + "/uplink");
  fs::create_directories(up + "/d");
  struct Case {
    std::string dir, path;
    std::optional<std::string> want;
  };
  // For example up + "/./d/../f.png" cleans to up + "/f.png". A leading blank makes a path
  // relative, and it is refused rather than trimmed. /dev/null exists, but is no regular file.
  const std::vector<Case> cases = {
      {up, up + "/f.png", up + "/f.png"},
      {up, up + "/./d/../f.png", up + "/f.png"},
      {up, up + "/in.png", up + "/f.png"},  // a link inside stays inside
      {sb.root() + "/uplink", up + "/f.png", up + "/f.png"},
      {up, sb.root() + "/uplink/f.png", up + "/f.png"},
      {up, up + "/out.png", std::nullopt},
      {up, sb.root() + "/other/g.png", std::nullopt},
      {up, up + "/d", std::nullopt},
      {up, up, std::nullopt},
      {up, "up/f.png", std::nullopt},
      {up, "  ", std::nullopt},
      {up, " " + up + "/f.png", std::nullopt},
      {up, up + "/missing.png", std::nullopt},
      {sb.root() + "/nodir", up + "/f.png", std::nullopt},
      {up, "/dev/null", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(validateUploadPath(c.dir, c.path), c.want) << c.path;
}

TEST(ImgBufferName, RandomOrCounterAndTime) {
  // Twelve hex digits stand for six random bytes.
  EXPECT_THAT(imgBufferName(), ::testing::MatchesRegex("vorby-img-[0-9a-f]{12}"));
  EXPECT_NE(imgBufferName(), imgBufferName());
  // A source that fails and a source that is missing both lead to the fallback name. The two names
  // may be made at the same moment, so the counter has to keep them apart.
  std::string a = imgBufferNameWith([](std::span<uint8_t>) { return false; });
  std::string b = imgBufferNameWith(nullptr);
  EXPECT_THAT(a, ::testing::MatchesRegex("vorby-img-[0-9a-z]+-[0-9a-z]+"));
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace vorby::api
