/*
 * Checks how sessions are matched to panes, how a client's text becomes a tmux target or a
 * transcript, and how the resume command is built. Most tests hand in panes, snapshots and a pane
 * map made by small helpers, so neither tmux nor a real scan is involved; the transcript and
 * resume tests add a sandbox because they look at real files. Two ids, one of them newer, recur
 * throughout, and many cases turn on whether the pane map, the name or the time decides between
 * them.
 */
#include "sessions/resolve.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tmux/testing/sandbox.h"

namespace vorby::sessions {
namespace {

// The ids differ within their first eight characters, so their canonical names, "cc-aaaa1111" and
// "cc-bbbb2222", differ too.
const std::string kA = "aaaa1111-0000-0000-0000-00000000000a";
const std::string kB = "bbbb2222-0000-0000-0000-00000000000b";

claudeSnapshot snap(std::string sid, std::string cwd, std::string ts) {
  return {.SessionID = std::move(sid), .Cwd = std::move(cwd), .LastTs = std::move(ts)};
}

// The pane id links a pane to its pane map entry, so only tests that use the map need to pass one.
tmux::tmuxPane pane(std::string name, std::string cwd, std::string cur, std::string id = "") {
  return {.Name = std::move(name),
          .Cwd = std::move(cwd),
          .CurCmd = std::move(cur),
          .PaneID = std::move(id)};
}

// A newer and B older, both in /p.
std::vector<claudeSnapshot> twoInP() {
  // The older session comes first, so a resolver that went by position instead of time would pick
  // the wrong one.
  return {snap(kB, "/p", "2026-01-01T10:00:00Z"), snap(kA, "/p", "2026-01-01T11:00:00Z")};
}

TEST(Resolve, HeuristicPicksTheSingleBusyPaneOfTheDirectory) {
  struct Case {
    const char* name;
    std::vector<tmux::tmuxPane> panes;
    bool aLive;
    std::string aName;
  } cases[] = {
      {"one pane runs claude", {pane("work", "/p", "claude")}, true, "work"},
      {"two busy panes are ambiguous",
       {pane("work", "/p", "claude"), pane("other", "/p", "node")},
       false,
       "cc-aaaa1111"},
      {"a shell is not claude", {pane("work", "/p", "bash")}, false, "cc-aaaa1111"},
      {"another directory", {pane("work", "/q", "claude")}, false, "cc-aaaa1111"},
  };
  auto snaps = twoInP();
  for (const auto& c : cases) {
    // Without a pane map nothing is claimed, so each pane that runs a program is a candidate for
    // the directory guess.
    Resolver r(c.panes, snaps, paneOwnership(c.panes, std::nullopt));
    EXPECT_EQ(r.resolveTmuxName(kA), c.aName) << c.name;
    EXPECT_EQ(r.resolveTmuxName(kB), "cc-bbbb2222") << c.name;  // only the newest is attributed
    auto live = r.liveSessionIDs();
    EXPECT_EQ(live.at(kA), c.aLive) << c.name;
    // B falls back to "cc-bbbb2222", which is not in any of the pane lists, so it cannot be live.
    EXPECT_FALSE(live.at(kB)) << c.name;
  }
}

// Both sessions resolve to the same pane, A by its canonical name and B through the pane map. Only
// one can be live there, and the map's choice of B must win although A is an hour newer.
TEST(Resolve, PaneMapBeatsCanonicalNameAndRecency) {
  std::vector<tmux::tmuxPane> panes = {pane("cc-aaaa1111", "/p", "claude", "%4")};
  tmux::PaneMap m = {{"%4", {.Sid = kB, .Name = "cc-aaaa1111"}}};
  auto snaps = twoInP();  // A is newer
  Resolver r(panes, snaps, paneOwnership(panes, m));
  EXPECT_EQ(r.resolveTmuxName(kA), "cc-aaaa1111");
  EXPECT_EQ(r.resolveTmuxName(kB), "cc-aaaa1111");
  auto live = r.liveSessionIDs();
  EXPECT_TRUE(live.at(kB));
  EXPECT_FALSE(live.at(kA));

  // An entry recorded under another session name is ignored (a reused pane id).
  tmux::PaneMap old = {{"%4", {.Sid = kB, .Name = "previous-server"}}};
  Ownership none = paneOwnership(panes, old);
  EXPECT_TRUE(none.owned.empty());
  // With the entry ignored, A holds the pane by name and B resolves to a pane that is not listed.
  EXPECT_TRUE(Resolver(panes, snaps, none).liveSessionIDs().at(kA));
}

TEST(Resolve, RecencyDecidesBetweenSessionsOfOneCanonicalName) {
  // Two transcripts whose ids share the first 8 characters both resolve to the
  // same canonical pane; the newer one is live, and on equal times the later one.
  std::string a2 = "aaaa1111-ffff";
  // The pane's directory is neither /p nor /q, so only the shared name can lead the two sessions
  // to it.
  std::vector<tmux::tmuxPane> panes = {pane("cc-aaaa1111", "/x", "claude")};
  std::vector<claudeSnapshot> snaps = {snap(kA, "/p", "2026-01-01T11:00:00Z"),
                                       snap(a2, "/q", "2026-01-01T10:00:00Z")};
  auto live = liveSessionIDs(panes, snaps, {});
  EXPECT_TRUE(live.at(kA));
  EXPECT_FALSE(live.at(a2));
  snaps[1].LastTs = snaps[0].LastTs;
  live = liveSessionIDs(panes, snaps, {});
  EXPECT_FALSE(live.at(kA));
  EXPECT_TRUE(live.at(a2));
}

TEST(Resolve, NewestSidForCwd) {
  std::vector<claudeSnapshot> snaps = {snap("bad", "/p", "not a time"),
                                       snap("first", "/q", "2026-01-01T10:00:00Z"),
                                       snap("tie", "/q", "2026-01-01T10:00:00Z")};
  EXPECT_EQ(newestSidForCwd("/p", snaps), "bad");  // an unparsable time still counts
  EXPECT_EQ(newestSidForCwd("/q", snaps), "first");
  EXPECT_EQ(newestSidForCwd("", snaps), "");
  // Directories are compared as plain text, so a trailing slash makes a different one.
  EXPECT_EQ(newestSidForCwd("/p/", snaps), "");
  // With "first" owned by a pane, the other session of /q is the newest that remains.
  EXPECT_EQ(newestUnownedSidForCwd("/q", snaps, {{"first", "work"}}), "tie");
}

TEST(ResolveSessionTarget, Cases) {
  auto snaps = twoInP();
  // Captures snaps by reference, so the session added further down is part of each scan.
  auto scan = [&] { return Result<std::vector<claudeSnapshot>>(snaps); };
  std::vector<tmux::tmuxPane> panes = {pane("cc-aaaa1111", "/p", "claude", "%1"),
                                       pane("work", "/w", "claude", "%2"),
                                       pane("cc-1a2b3c4d", "/n", "claude", "%3")};
  // Its canonical name would be "cc-5f5f5f5f", yet it runs in "cc-1a2b3c4d"; only the pane map
  // connects the two.
  std::string fresh = "5f5f5f5f-0000";
  snaps.push_back(snap(fresh, "/n", "2026-01-01T12:00:00Z"));
  tmux::PaneMap m = {{"%1", {.Sid = kB, .Name = "cc-aaaa1111"}},
                     {"%3", {.Sid = fresh, .Name = "cc-1a2b3c4d"}}};
  auto resolve = [&](std::string text, std::optional<tmux::PaneMap> pm) {
    return resolveSessionTargetWith(text, {.panes = panes, .paneMap = pm, .scan = scan});
  };
  // For "cc-bbbb" no pane has that name, so the prefix finds B, the map places B in "cc-aaaa1111",
  // and since B also owns that pane the result is not stale. A full id without "cc-" has no prefix
  // to search by and comes back as it is.
  struct Case {
    std::string text;
    std::optional<tmux::PaneMap> pm;
    SessionTarget want;
  } cases[] = {
      // The pane named after A now runs B.
      {"cc-aaaa1111", m, {"cc-aaaa1111", true}},
      {" cc-aaaa1111 ", std::nullopt, {"cc-aaaa1111", false}},
      // A brand-new session's random name stands for no session: not stale.
      {"cc-1a2b3c4d", m, {"cc-1a2b3c4d", false}},
      {"work", m, {"work", false}},
      // B's prefix: the pane map places B in cc-aaaa1111.
      {"cc-bbbb", m, {"cc-aaaa1111", false}},
      // A's prefix without the name: A resolves to its canonical pane, owned by B.
      {"cc-aaaa", m, {"cc-aaaa1111", true}},
      {"cc-5f5f", m, {"cc-1a2b3c4d", false}},
      {kA, m, {kA, false}},
      {"cc-", m, {"cc-", false}},
      {"cc-zzzz", m, {"cc-zzzz", false}},
      {"  ", m, {"", false}},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve(c.text, c.pm), c.want) << c.text;

  // The pane map places a session in a pane named otherwise.
  tmux::PaneMap inWork = {{"%2", {.Sid = kA, .Name = "work"}}};
  // The pane is in /w while A worked in /p, so the directory guess cannot be what leads to it.
  std::vector<tmux::tmuxPane> onlyWork = {pane("work", "/w", "claude", "%2")};
  EXPECT_EQ(
      resolveSessionTargetWith("cc-aaaa", {.panes = onlyWork, .paneMap = inWork, .scan = scan}),
      (SessionTarget{"work", false}));
  // A failing scan passes the text through.
  EXPECT_EQ(
      resolveSessionTargetWith(
          "cc-aaaa",
          {.panes = {}, .scan = [] { return Result<std::vector<claudeSnapshot>>(fail("boom")); }}),
      (SessionTarget{"cc-aaaa", false}));
}

TEST(ResolveSessionTranscript, Cases) {
  tmux::testing::Sandbox sb;
  const std::string kC = "cccc3333-0000";
  auto file = [&](const std::string& dir, const std::string& sid) {
    // The folder names do not matter to the lookup, which is given only the projects directory and
    // the session id.
    std::string path = sb.projectsDir() + "/" + dir + "/" + sid + ".jsonl";
    tmux::testing::writeTestFile(path, "{}\n");
    return path;
  };
  std::string a = file("-w", kA), b = file("-w", kB), c = file("-root", kC);
  std::vector<tmux::tmuxPane> panes = {pane("work", "/w", "claude", "%2"),
                                       pane("cc-cccc3333", "/", "sleep", "%3"),
                                       pane("other", "/w", "claude", "%4")};
  // The pane "work" runs B now and ran A before; Prev is what lets A's prefix lead to it when
  // former panes are followed.
  tmux::PaneMap m = {{"%2", {.Sid = kB, .Name = "work", .Prev = {kA}}}};
  std::vector<claudeSnapshot> snaps = {snap(kB, "/w", "2026-01-01T10:00:00Z"),
                                       snap(kA, "/w", "2026-01-01T11:00:00Z"),
                                       snap(kC, "/", "2026-01-01T09:00:00Z")};
  // Counts the scans, so that the cases can show the pane map's answers come without one.
  int scans = 0;
  auto resolve = [&](std::string text, bool former) {
    return resolveSessionTranscriptWith(
        text, former ? FormerPanes::followed : FormerPanes::ignored,
        {.projectsDir = sb.projectsDir(), .panes = panes, .paneMap = m, .scan = [&] {
           ++scans;
           return Result<std::vector<claudeSnapshot>>(snaps);
         }});
  };
  // The short "cc-cccc" finds the transcript but no pane, as the map does not place that session
  // and no pane is called exactly that; "cc-cccc3333" is a pane's full name and gets it. "other"
  // is in /w, where A at 11:00 is newer than B at 10:00.
  struct Case {
    std::string text;
    bool former;
    TranscriptTarget want;
    int scans;  // the scan is only read when the pane map has no answer
  } cases[] = {
      {"work", false, {b, "work", false}, 0},
      {"cc-bbbb", false, {b, "work", false}, 0},
      {"cc-aaaa", true, {b, "work", true}, 0},
      // Without former panes the old transcript itself; its pane is not known.
      {"cc-aaaa", false, {a, "", false}, 1},
      {"cc-cccc", false, {c, "", false}, 1},
      {"cc-cccc3333", false, {c, "cc-cccc3333", false}, 1},
      // A pane the pane map does not place follows its directory's newest session.
      {"other", false, {a, "other", false}, 1},
      {"cc-", false, {}, 1},
      {"", false, {}, 0},
      {"nothing", false, {}, 1},
  };
  for (const auto& c : cases) {
    // The counter is shared by the cases, so it starts again for each.
    scans = 0;
    EXPECT_EQ(resolve(c.text, c.former), c.want) << c.text << c.former;
    EXPECT_EQ(scans, c.scans) << c.text << c.former;
  }
  // A failing scan leaves only what the pane map knows.
  auto failing = [] { return Result<std::vector<claudeSnapshot>>(fail("boom")); };
  // This session is known only through the scan, so without one its transcript is not found even
  // though the file exists.
  EXPECT_EQ(resolveSessionTranscriptWith(
                "cc-cccc", FormerPanes::ignored,
                {.projectsDir = sb.projectsDir(), .panes = panes, .paneMap = m, .scan = failing}),
            TranscriptTarget{});
  EXPECT_EQ(resolveSessionTranscriptWith(
                "cc-bbbb", FormerPanes::ignored,
                {.projectsDir = sb.projectsDir(), .panes = panes, .paneMap = m, .scan = failing}),
            (TranscriptTarget{b, "work", false}));
}

TEST(ClaudeResumeCmd, NeedsAKnownSessionItsDirectoryAndClaude) {
  tmux::testing::Sandbox sb;
  std::string bin = sb.root() + "/bin";
  tmux::testing::writeTestFile(bin + "/claude", "#!/bin/sh\n");
  // The file must be executable to be found as a program, and PATH holds only this folder, so a
  // claude installed on the machine plays no part.
  std::filesystem::permissions(bin + "/claude", std::filesystem::perms::owner_all);
  sb.setEnv("PATH", bin);
  std::string dir = sb.root() + "/proj";
  std::filesystem::create_directories(dir);
  // The times are empty because resuming goes by id alone. The second id holds a space, a quote
  // and a dollar sign to exercise the shell quoting.
  std::vector<claudeSnapshot> snaps = {snap(kA, dir, ""), snap("odd id'$x", dir, "")};

  auto r = claudeResumeCmd("cc-aaaa1111", snaps);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.command, "claude --resume " + kA);
  EXPECT_EQ(r.dir, dir);
  EXPECT_EQ(claudeResumeCmd("cc-odd", snaps).command, "claude --resume 'odd id'\\''$x'");
  EXPECT_FALSE(claudeResumeCmd("work", snaps).ok);
  // A bare "cc-" must not be read as an empty prefix, which would resume the first session in the
  // list.
  EXPECT_FALSE(claudeResumeCmd("cc-", snaps).ok);
  EXPECT_FALSE(claudeResumeCmd("cc-ffff", snaps).ok);

  std::filesystem::remove_all(dir);
  EXPECT_FALSE(claudeResumeCmd("cc-aaaa1111", snaps).ok);
  // The folder is put back so that the missing program is the only reason left for the refusal.
  std::filesystem::create_directories(dir);
  sb.setEnv("PATH", "/nonexistent");
  EXPECT_FALSE(claudeResumeCmd("cc-aaaa1111", snaps).ok);
}

}  // namespace
}  // namespace vorby::sessions
