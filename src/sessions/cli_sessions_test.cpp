/*
 * Tests the session table, the check before attaching and the tmux arguments, with in-memory
 * sources in place of a real scan and a real tmux. The helpers snap, pane and sources build the
 * input. The table tests need nothing else, while those that can reach claudeResumeCmd or
 * claudeResumeFor use a fixture with a sandboxed PATH and a real project directory, because the
 * outcome depends on both.
 */
#include "sessions/cli_sessions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tmux/testing/sandbox.h"

namespace vorby::sessions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using transcript::claudeSnapshot;

// FirstPrompt is left unset, so a test about titles must fill it in itself.
claudeSnapshot snap(std::string sid, std::string cwd, std::string ts, std::string state,
                    int64_t age, std::string title = "") {
  claudeSnapshot s;
  s.SessionID = std::move(sid);
  s.Cwd = std::move(cwd);
  s.LastTs = std::move(ts);
  s.State = std::move(state);
  s.AgeSec = age;
  s.Title = std::move(title);
  return s;
}

tmux::tmuxPane pane(std::string name, std::string id, std::string cur = "claude") {
  tmux::tmuxPane p;
  p.Name = std::move(name);
  p.PaneID = std::move(id);
  p.CurCmd = std::move(cur);
  p.Cwd = "/srv/x";
  return p;
}

// The lambdas hold their own copies, so the result stays usable after the arguments are gone and
// gives the same answer on every call. By default there are no panes and no pane map.
SessionSources sources(std::vector<claudeSnapshot> snaps, std::vector<tmux::tmuxPane> panes = {},
                       std::optional<tmux::PaneMap> m = std::nullopt) {
  return {.scan = [snaps] { return Result<std::vector<claudeSnapshot>>(snaps); },
          .panes = [panes] { return panes; },
          .paneMap = [m] { return m; }};
}

// Each session takes a different route: the first is tied to its pane by the pane map, the second
// by its canonical name, and the third has no pane at all. The "misc" pane running bash belongs to
// none of them.
TEST(CLISessions, RowsWithLivenessAndHost) {
  std::vector<claudeSnapshot> snaps = {
      snap("aaaa1111-1", "/srv/a", "2026-12-15T03:00:00Z", "idle", 40, "Fix the build"),
      snap("bbbb2222-2", "/srv/b", "2026-12-15T03:10:00Z", "working", 5),
      snap("cccc3333-3", "/srv/c", "bad time", "closed", -1),
  };
  tmux::PaneMap m;
  m["%7"] = tmux::paneMapEntry{.Sid = "aaaa1111-1", .Name = "work"};
  auto rows = CLISessions(sources(
      snaps, {pane("work", "%7"), pane("cc-bbbb2222", "%8"), pane("misc", "%9", "bash")}, m));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  const auto& a = (*rows)[0];
  EXPECT_EQ(a.Sid, "aaaa1111-1");
  EXPECT_TRUE(a.Live);
  EXPECT_EQ(a.Tmux, "work");  // the pane map's word, not the canonical name
  EXPECT_EQ(a.State, "idle");
  EXPECT_EQ(a.Age, 40);
  EXPECT_EQ(a.Cwd, "/srv/a");
  EXPECT_EQ(a.Title, "Fix the build");
  EXPECT_TRUE((*rows)[1].Live);
  EXPECT_EQ((*rows)[1].Tmux, "cc-bbbb2222");
  EXPECT_FALSE((*rows)[2].Live);
  EXPECT_EQ((*rows)[2].Tmux, "");
  EXPECT_EQ((*rows)[2].Age, -1);
}

// Without an ai-title a terminal row is named by the first prompt's first line.
TEST(CLISessions, UntitledSessionsTakeTheirFirstPrompt) {
  auto untitled = snap("dddd4444-4", "/srv/d", "2026-12-15T03:00:00Z", "idle", 1);
  // The cut at the newline leaves "fix\tthe flaky test \r"; the tab then becomes a space, and the
  // trim drops the carriage return first and the space before it next.
  untitled.FirstPrompt = "fix\tthe flaky test \r\nin scan_test.cpp";
  auto titled = snap("eeee5555-5", "/srv/e", "2026-12-15T03:00:00Z", "idle", 1, "Flaky test");
  titled.FirstPrompt = "fix it";
  auto rows = CLISessions(sources({untitled, titled}));
  ASSERT_TRUE(rows);
  EXPECT_EQ((*rows)[0].Title, "fix the flaky test");
  EXPECT_EQ((*rows)[1].Title, "Flaky test");
}

// Only the scan is set, which also shows that its error comes back without the other sources.
TEST(CLISessions, ScanErrorIsReturned) {
  SessionSources src{.scan = [] { return Result<std::vector<claudeSnapshot>>(fail("boom")); }};
  auto rows = CLISessions(src);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().message, "boom");
}

// Gives each test a PATH that finds a claude and an existing directory, so a session with Cwd set
// to dir can be resumed unless the test takes one of the two away.
class CLIAttachArgsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // claudeResumeCmd asks for a claude on the PATH.
    std::string bin = sb.root() + "/bin";
    fs::create_directories(bin);
    // The link only has to be found under the name claude; the tests look at the command line and
    // do not run it.
    fs::create_symlink("/bin/true", bin + "/claude");
    sb.setEnv("PATH", bin + ":/usr/bin:/bin");
    dir = sb.root() + "/proj";
    fs::create_directories(dir);
  }
  tmux::testing::Sandbox sb;
  std::string dir;
};

TEST_F(CLIAttachArgsTest, ResumesAKnownSessionInItsDirectory) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  auto src = sources({snap(sid, dir, "2026-12-15T03:00:00Z", "idle", 9)});
  EXPECT_THAT(CLIAttachArgs(sid, {"--permission-mode", "plan"}, src, {}),
              ElementsAre("-u", "new-session", "-A", "-s", "cc-7c560201", "-c", dir,
                          "claude --resume " + sid + " --permission-mode plan"));
  // With no extra arguments the command ends right after the id, without a trailing space.
  EXPECT_THAT(CLIAttachArgs(sid, {}, src, {}).back(), "claude --resume " + sid);

  std::vector<std::string> skip = CLIAttachArgs(sid, {"--dangerously-skip-permissions"}, src, {});
  std::vector<std::string> want = {"-u", "new-session"};
  // The sandbox pair depends on the user running the tests, so the expected list is built to
  // match: root gets it between new-session and -A, others do not.
  if (::geteuid() == 0) want.insert(want.end(), {"-e", "IS_SANDBOX=1"});
  want.insert(want.end(), {"-A", "-s", "cc-7c560201", "-c", dir,
                           "claude --resume " + sid + " --dangerously-skip-permissions"});
  EXPECT_THAT(skip, ElementsAreArray(want));
}

TEST_F(CLIAttachArgsTest, ProxyVariablesComeFirst) {
  auto args = CLIAttachArgs("abc", {}, sources({}),
                            {.url = "http://127.0.0.1:3128", .noProxy = "", .caFile = ""});
  // Must be an ASSERT, since the lines below index into the list and step back from its end.
  ASSERT_GE(args.size(), 6u);
  EXPECT_EQ(args[2], "-e");
  EXPECT_EQ(args[3], "http_proxy=http://127.0.0.1:3128");
  EXPECT_THAT(std::vector<std::string>(args.end() - 3, args.end()),
              ElementsAre("-A", "-s", "cc-abc"));  // a short id is used whole
}

// Three different causes must give the same short list, with no -c and no command, so that tmux
// attaches or opens a shell.
TEST_F(CLIAttachArgsTest, WithoutAResumableSessionOnlyAttachOrCreate) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  auto want = ElementsAre("-u", "new-session", "-A", "-s", "cc-7c560201");
  // The session's directory is gone.
  EXPECT_THAT(CLIAttachArgs(sid, {}, sources({snap(sid, dir + "/gone", "", "idle", 1)}), {}), want);
  // The scan does not know it, or fails.
  EXPECT_THAT(CLIAttachArgs(sid, {}, sources({}), {}), want);
  SessionSources broken{.scan = [] { return Result<std::vector<claudeSnapshot>>(fail("x")); }};
  EXPECT_THAT(CLIAttachArgs(sid, {}, broken, {}), want);
}

// `vorby attach` of a session whose folder is gone says so instead of opening
// a shell elsewhere, unless a tmux session of its name is there to attach to.
TEST_F(CLIAttachArgsTest, ASessionThatCannotComeBackSaysWhy) {
  const std::string sid = "7c560201-9e57-4e10-875f-8cc7afa3f63a";
  auto gone = snap(sid, dir + "/gone", "", "idle", 1);
  auto refused = CLICheckResumable(sid, sources({gone}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "the session's folder no longer exists: " + dir + "/gone");
  // The folder is still gone here, but a pane with the canonical name is enough to pass, even
  // though it runs bash.
  EXPECT_TRUE(CLICheckResumable(sid, sources({gone}, {pane("cc-7c560201", "%1", "bash")})));
  EXPECT_TRUE(CLICheckResumable(sid, sources({snap(sid, dir, "", "idle", 1)})));
  EXPECT_TRUE(CLICheckResumable(sid, sources({})));  // unknown: a plain shell, as before
  // Comes last because the cases above need claude on the PATH. The directory exists in this case,
  // so the missing program is the one cause left for the error.
  sb.setEnv("PATH", "/nonexistent");
  auto noClaude = CLICheckResumable(sid, sources({snap(sid, dir, "", "idle", 1)}));
  ASSERT_FALSE(noClaude);
  EXPECT_EQ(noClaude.error().kind, ErrorKind::unavailable);
}

}  // namespace
}  // namespace vorby::sessions
