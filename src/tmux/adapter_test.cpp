/*
 * Checks the tmux adapter in two layers. Most tests need no tmux: they feed fixed text to the
 * parsers, compare built argument vectors element by element, or hand the code a FakeProcessRunner
 * that records each request. The tests that create a Sandbox run the real tmux through
 * sys::systemRunner(), which proves what comparing vectors cannot: how tmux itself reads a target
 * or a trailing semicolon. Both layers share kLiteralCases, so a text added there is checked as an
 * escaped string and as data that tmux stores and gives back.
 */
#include "tmux/adapter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <utility>

#include "sys/process.h"
#include "sys/testing/eventually.h"
#include "sys/testing/fakes.h"
#include "tmux/testing/sandbox.h"

namespace vorby::tmux {
namespace {

using ::testing::HasSubstr;
using testing::Sandbox;

// Blanks around the text are ignored, so " 2 " gives 2, and the empty text counts as no line. Text
// that is neither off nor a plain 0 to 5 falls back to one line: "6", "-2" and even "00" give 1.
TEST(StatusLineCount, MapsTheStatusOption) {
  struct Case {
    const char* in;
    int want;
  } cases[] = {{"off", 0}, {"", 0},    {"0", 0},   {"on", 1}, {"1", 1},  {"3", 3},  {"5", 5},
               {"6", 1},   {"abc", 1}, {" 2 ", 2}, {"00", 1}, {"-2", 1}, {"2\n", 2}};
  // The quotes keep blanks, newlines and the empty input visible in a failure message.
  for (const auto& c : cases) EXPECT_EQ(statusLineCount(c.in), c.want) << '"' << c.in << '"';
}

TEST(ParsePaneListing, OneRecordPerSessionFieldsByPosition) {
  std::string out =
      "work\t/p\tclaude\t\t1700000000\t1\t120\t40\t%3\ton\n"
      "work\t/q\tbash\t\t1700000000\t1\t120\t40\t%4\ton\n"  // second window: dropped
      "\t/x\tbash\t\t1\t0\t80\t24\t%5\ton\n"                // no session name: skipped
      "\n"
      "odd\t/r\tvim\tvim x\tnot-a-number\t2\tw\t30\t%6\t3\textra\tfields\n"
      "short\t/s\n";
  auto panes = parsePaneListing(out);
  // Stops the test on a wrong count, since the lines below index up to panes[2].
  ASSERT_EQ(panes.size(), 3u);
  EXPECT_EQ(panes[0].Name, "work");
  EXPECT_EQ(panes[0].Cwd, "/p");
  EXPECT_EQ(panes[0].CurCmd, "claude");
  EXPECT_EQ(panes[0].PaneID, "%3");
  EXPECT_EQ(panes[0].Created, 1700000000);
  // 40 window rows plus the one status line of "on".
  EXPECT_EQ(panes[0].clientRows(), 41);
  EXPECT_EQ(panes[1].Name, "odd");
  EXPECT_EQ(panes[1].StartCmd, "vim x");
  // A garbled number costs only its own field: the creation time and the width become 0, while the
  // height after them is still read as 30.
  EXPECT_EQ(panes[1].Created, 0);
  EXPECT_EQ(panes[1].WinW, 0);
  EXPECT_EQ(panes[1].WinH, 30);
  // The tenth field keeps further TABs, so the status text is "3\textra\tfields": not a number.
  EXPECT_EQ(panes[1].StatusLines, 1);
  EXPECT_EQ(panes[2].Name, "short");
  EXPECT_EQ(panes[2].Cwd, "/s");
  EXPECT_EQ(panes[2].PaneID, "");
  // The missing status field reads as empty text, hence 0, unlike the unreadable text of the
  // record before, which counts as 1.
  EXPECT_EQ(panes[2].StatusLines, 0);
}

// No server is "no sessions"; anything else that goes wrong is an error the
// caller reports, and a failed listing's output is never trusted as panes.
TEST(ParseActivityListing, LatestOutputOfEachSessionBesideItsListing) {
  // Two panes of one session (the later output counts) and a status option
  // whose text holds a TAB.
  auto a = parseActivityListing(
      "1700000005\tcc-a\t/w\tclaude\t\t1\t0\t80\t24\t%1\ton\n"
      "1700000009\tcc-a\t/w\tbash\t\t1\t0\t80\t24\t%2\ton\n"
      "1700000001\twork\t/x\tvim\t\t2\t1\t100\t30\t%3\t2\textra\n"
      "garbage\n");
  // The two cc-a lines share one record, and "garbage" has no TAB and so no session name to file
  // it under.
  ASSERT_EQ(a.panes.size(), 2u);
  EXPECT_EQ(a.panes[0].Name, "cc-a");
  // The record comes from the first line of the session although the later time, 1700000009,
  // stands on the line of %2: a repeated session updates the activity but not the listing.
  EXPECT_EQ(a.panes[0].PaneID, "%1");
  // The width is right only if the leading time is taken off before the fields are counted by
  // position.
  EXPECT_EQ(a.panes[1].WinW, 100);
  EXPECT_EQ(a.activity.at("cc-a"), 1700000009);
  EXPECT_EQ(a.activity.at("work"), 1700000001);
  EXPECT_EQ(a.activity.size(), 2u);
  // The time has to lead the line: the last field, the status text, may hold TABs itself, so a
  // value appended after it could not be told apart from it.
  EXPECT_EQ(cmd::listPanesWithActivity().back(),
            "#{window_activity}\t" + std::string(kPaneListFormat));
}

// The exit status is 1 both for a missing server and for a real failure, so the output text has to
// decide. The "other failure" row prints a well-formed pane line: code that parsed before checking
// the status would report a session from it.
TEST(ListTmuxPanes, NoServerIsEmptyOtherFailuresAreErrors) {
  struct Case {
    const char* name;
    std::string output;
    int exitCode;
    bool timedOut;
    bool wantError;
  };
  const Case cases[] = {
      {"never started", "no server running on /tmp/tmux-0/default\n", 1, false, false},
      {"no socket", "error connecting to /tmp/tmux-0/default (No such file or directory)\n", 1,
       false, false},
      {"stale socket", "error connecting to /tmp/tmux-0/default (Connection refused)\n", 1, false,
       false},
      {"other failure", "work\t/p\tbash\t\t1\t0\t80\t24\t%1\ton\n", 1, false, true},
      {"killed", "", -1, false, true},
      {"stopped server", "", -1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::testing::FakeProcessRunner runner;
    runner.onCall({"tmux", "list-panes"}, [&](const sys::ProcessRequest&) {
      sys::ProcessResult r;
      r.exitCode = c.exitCode;
      r.timedOut = c.timedOut;
      r.output = c.output;
      return Result<sys::ProcessResult>(r);
    });
    auto panes = listTmuxPanes(runner);
    if (c.wantError) {
      ASSERT_FALSE(panes);
      EXPECT_EQ(panes.error().kind, ErrorKind::unavailable);
      EXPECT_THAT(panes.error().message, HasSubstr("tmux list-panes"));
    } else {
      // A missing server has to be a success holding an empty list, not an error, so both are
      // checked.
      ASSERT_TRUE(panes) << panes.error().message;
      EXPECT_TRUE(panes->empty());
    }
  }
  sys::testing::FakeProcessRunner missing;
  EXPECT_FALSE(listTmuxPanes(missing));  // tmux not installed
}

// The service's tmux deadline replaces the one every tmux and ps call is made
// with, and no other.
TEST(TmuxDeadlineRunner, SetsTheDeadlineOfTmuxCallsOnly) {
  sys::testing::FakeProcessRunner inner;
  // The wrapper recognises its calls by a timeout equal to kTmuxTimeout, not by the program name,
  // so a new tmux call must pass that constant to follow the service's setting. 250 ms differs
  // from every timeout passed in below, which makes a replaced value recognisable.
  TmuxDeadlineRunner runner(inner, std::chrono::milliseconds(250));
  (void)runTmux(runner, cmd::listPaneIds());
  (void)listTmuxPanes(runner);
  (void)runner.run({.argv = {"npm", "view"}, .timeout = std::chrono::seconds(30)});
  (void)runner.run({.argv = {"sleep", "1"}});
  // The requests as the inner runner saw them, after any replacement. Their results do not matter
  // here and are dropped above.
  const auto calls = inner.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(calls[1].timeout, std::chrono::milliseconds(250));
  EXPECT_EQ(calls[2].timeout, std::chrono::seconds(30));
  // A call that sets no timeout keeps 0 and must not gain a deadline on the way.
  EXPECT_EQ(calls[3].timeout, std::chrono::milliseconds(0));
}

// The text alone does not decide: the last row carries "can't find session" but succeeded, so
// nothing is gone. A timeout is not "gone" either, since a server that does not answer may still
// hold the session.
TEST(TmuxRun, TargetGoneIsTheTargetsStateOtherFailuresAreFaults) {
  struct Case {
    TmuxRun run;
    bool gone;
  };
  const Case cases[] = {
      {{.ok = false, .output = "can't find session: cc-0ccf1a04\n", .error = "exit status 1"},
       true},
      {{.ok = false, .output = "can't find pane: %9\n", .error = "exit status 1"}, true},
      {{.ok = false, .output = "can't find window: 3\n", .error = "exit status 1"}, true},
      {{.ok = false,
        .output = "no server running on /tmp/tmux-0/default\n",
        .error = "exit status 1"},
       true},
      {{.ok = false, .output = "", .error = "timed out"}, false},
      {{.ok = false, .output = "unknown command: sendkeys\n", .error = "exit status 1"}, false},
      {{.ok = true, .output = "can't find session: x", .error = ""}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run.targetGone(), c.gone) << c.run.output << c.run.error;
}

TEST(TmuxSessionLive, BlankNameRunsNothing) {
  sys::testing::FakeProcessRunner runner;
  // Makes any tmux call succeed, so the false for the blank name can only come from the check made
  // before running anything.
  runner.on({"tmux"}, "");
  EXPECT_FALSE(tmuxSessionLive("   ", runner));
  EXPECT_TRUE(runner.calls().empty());
  EXPECT_TRUE(tmuxSessionLive(" x", runner));
  // The name goes out untrimmed, as "= x": trimming serves only to detect a blank name, and a
  // trimmed target would ask about another session.
  EXPECT_EQ(runner.calls().at(0).argv, (cmd::Argv{"tmux", "has-session", "-t", "= x"}));
}

TEST(TmuxProxyEnvArgs, FollowTheSettings) {
  // The URL decides: without one, even a configured CA file adds nothing.
  EXPECT_TRUE(tmuxProxyEnvArgs({.url = "", .noProxy = "", .caFile = "/ca.pem"}).empty());

  auto args = tmuxProxyEnvArgs({.url = "http://127.0.0.1:3128", .noProxy = "", .caFile = ""});
  std::string p = "http://127.0.0.1:3128", n(kDefaultNoProxy);
  // Each variable is set in lower and upper case, because programs differ in which spelling they
  // read. With no CA file there is no NODE_EXTRA_CA_CERTS pair.
  EXPECT_EQ(args, (std::vector<std::string>{"-e", "http_proxy=" + p, "-e", "https_proxy=" + p, "-e",
                                            "all_proxy=" + p, "-e", "HTTP_PROXY=" + p, "-e",
                                            "HTTPS_PROXY=" + p, "-e", "ALL_PROXY=" + p, "-e",
                                            "no_proxy=" + n, "-e", "NO_PROXY=" + n}));

  args = tmuxProxyEnvArgs(
      {.url = "http://127.0.0.1:3128", .noProxy = "corp.example", .caFile = "/ca.pem"});
  // Nine pairs of "-e" and NAME=VALUE, so values sit at odd indexes: no_proxy is the seventh pair,
  // at 2*7-1 = 13.
  ASSERT_EQ(args.size(), 18u);
  EXPECT_EQ(args[13], "no_proxy=corp.example");
  EXPECT_EQ(args[15], "NO_PROXY=corp.example");
  EXPECT_EQ(args[17], "NODE_EXTRA_CA_CERTS=/ca.pem");
}

TEST(Commands, CreatingCommandsPutUTF8FirstAndEnvBeforeName) {
  EXPECT_EQ(cmd::newDetachedSession("cc-1", "/d", "claude", {"-e", "A=1"}),
            (cmd::Argv{"tmux", "-u", "new-session", "-d", "-e", "A=1", "-s", "cc-1", "-c", "/d",
                       "claude"}));
  // An empty directory or command is left out altogether; an empty string would still reach tmux
  // as an argument.
  EXPECT_EQ(cmd::attachOrCreate("work", "", "", {}),
            (cmd::Argv{"tmux", "-u", "new-session", "-A", "-s", "work"}));
  // Without "--", tmux would parse "-rf" as options of send-keys instead of typing it.
  EXPECT_EQ(cmd::sendLiteral("w", "-rf"),
            (cmd::Argv{"tmux", "send-keys", "-t", "=w:", "-l", "--", "-rf"}));
  // The line count is negated because capture-pane numbers history lines below zero, with 0 as the
  // first visible line.
  EXPECT_EQ(cmd::captureHistory("w", 2000, cmd::Colours::escapes),
            (cmd::Argv{"tmux", "capture-pane", "-t", "=w:", "-p", "-S", "-2000", "-e"}));
}

// Keys for a session reach that session's pane and no other: not a window of
// the same name in a more recent session, nor a session whose name the target
// only begins.
TEST(Commands, PaneCommandsReachOnlyTheSessionOfThatExactName) {
  // The sessions run cat, which keeps their panes open and lets typed text show up in a capture.
  Sandbox sb;
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "claude", "-x", "80", "-y", "10", "cat"}), "");
  ASSERT_EQ(
      sb.tmux({"new-session", "-d", "-s", "work", "-n", "claude", "-x", "80", "-y", "10", "cat"}),
      "");
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-ab12cd34", "-x", "80", "-y", "10", "cat"}), "");
  auto run = [](const cmd::Argv& argv) {
    auto r = sys::systemRunner().run({.argv = argv});
    return r && r->ok();
  };
  EXPECT_TRUE(run(cmd::sendLiteral("claude", "for-claude")));
  // "cc-ab12" begins the name of a live session, which tmux would accept as a match if the target
  // lacked its "=".
  EXPECT_FALSE(run(cmd::sendLiteral("cc-ab12", "for-nobody")));
  std::string inClaude, inWork, inCc;
  // send-keys may return before the pane has drawn the text, so the screen is polled rather than
  // read once.
  sys::testing::eventually(
      [&] {
        inClaude = sb.tmux({"capture-pane", "-p", "-t", "=claude:"});
        return inClaude.find("for-claude") != std::string::npos;
      },
      1000);
  inWork = sb.tmux({"capture-pane", "-p", "-t", "=work:"});
  inCc = sb.tmux({"capture-pane", "-p", "-t", "=cc-ab12cd34:"});
  EXPECT_NE(inClaude.find("for-claude"), std::string::npos) << inClaude;
  // "for-" begins both texts sent above, so one search catches either of them going astray.
  EXPECT_EQ(inWork.find("for-"), std::string::npos) << inWork;
  EXPECT_EQ(inCc.find("for-"), std::string::npos) << inCc;
}

// Texts that tmux would read as syntax, and their neighbours that it would not.
const std::vector<std::pair<std::string, std::string>> kLiteralCases = {
    {"a;", "a\\;"},
    {";", "\\;"},
    {";;", ";\\;"},
    {"a\\;", "a\\\\;"},
    {"\\;", "\\\\;"},
    {"a;;", "a;\\;"},
    {"int x = 1;", "int x = 1\\;"},
    {"a\\", "a\\"},
    {"a\\\\", "a\\\\"},
    {"\\", "\\"},
    {";\\", ";\\"},
    {"a;b", "a;b"},
    {"", ""},
    {"#{pane_id}", "#{pane_id}"},
    {"{", "{"},
    {"$HOME ~", "$HOME ~"},
};

// Only the last character matters: ";;" becomes ";\;" with its first semicolon untouched. A text
// already ending in "\;" gains a second backslash, because tmux takes one away and would otherwise
// lose the original.
TEST(Commands, LiteralArgEscapesOnlyATrailingSemicolon) {
  for (const auto& [in, want] : kLiteralCases) EXPECT_EQ(cmd::literalArg(in), want) << in;
  // Every value from outside goes through it.
  EXPECT_EQ(cmd::sendKeys("w", {"Escape;", "run-shell", "x;"}),
            (cmd::Argv{"tmux", "send-keys", "-t", "=w:", "--", "Escape\\;", "run-shell", "x\\;"}));
  // "--" ends option parsing only; tmux splits commands at a trailing ";" regardless, so the
  // escape is needed here too.
  EXPECT_EQ(cmd::sendLiteral("w", ";"),
            (cmd::Argv{"tmux", "send-keys", "-t", "=w:", "-l", "--", "\\;"}));
  EXPECT_EQ(cmd::hasSession("v;"), (cmd::Argv{"tmux", "has-session", "-t", "=v\\;"}));
  EXPECT_EQ(cmd::killSession("v;"), (cmd::Argv{"tmux", "kill-session", "-t", "=v\\;"}));
  EXPECT_EQ(cmd::setBuffer("b;", "/p;"), (cmd::Argv{"tmux", "set-buffer", "-b", "b\\;", "/p\\;"}));
  EXPECT_EQ(cmd::newDetachedSession("n;", "/d;", "c;", {"-e", "A=1;"}),
            (cmd::Argv{"tmux", "-u", "new-session", "-d", "-e", "A=1\\;", "-s", "n\\;", "-c",
                       "/d\\;", "c\\;"}));
  EXPECT_EQ(cmd::attachOrCreate("n;", "", "c;", {}),
            (cmd::Argv{"tmux", "-u", "new-session", "-A", "-s", "n\\;", "c\\;"}));
  EXPECT_EQ(cmd::attach("n;"), (cmd::Argv{"tmux", "a", "-t", "=n\\;"}));
}

// The real tmux receives every text exactly; keys from outside cannot start a
// second command.
TEST(RealTmux, ArgumentsArriveExactly) {
  Sandbox sb;
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "w", "cat"}), "");
  for (const auto& [text, escaped] : kLiteralCases) {
    if (text.empty()) continue;  // tmux refuses an empty buffer
    // The buffer name ends in ";" as well, so name and data are both put to the test in one call.
    auto set = sys::systemRunner().run({.argv = cmd::setBuffer("t;", text)});
    ASSERT_TRUE(set && set->ok()) << text;
    EXPECT_EQ(sb.tmux({"show-buffer", "-b", cmd::literalArg("t;")}), text);
    sb.tmux({"delete-buffer", "-b", cmd::literalArg("t;")});
  }
  std::string pwned = sb.root() + "/pwned";
  auto keys = sys::systemRunner().run(
      {.argv = cmd::sendKeys("w", {"Escape;", "run-shell", "touch " + pwned})});
  // The command must have succeeded, or the missing file below would prove nothing.
  ASSERT_TRUE(keys && keys->ok());
  // What is checked is that nothing runs: the pause gives a command tmux ran
  // by mistake the time to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(std::filesystem::exists(pwned));
}

// The start command is consulted only when the current program is a shell. Its quotes, a leading
// exec and the directory are then dropped, so "exec /usr/local/bin/claude --resume 'a b'" gives
// claude; if that program is itself a shell, the current name stands.
TEST(PaneProgram, LooksThroughTheShellThatWrapsTheStartCommand) {
  struct Case {
    std::string cur, start, want;
  };
  const std::vector<Case> cases = {
      {"claude", "\"claude\"", "claude"},
      {"node", "", "node"},
      {"sh", "\"claude --permission-mode plan\"", "claude"},
      {"sh", "\"exec /usr/local/bin/claude --resume 'a b'\"", "claude"},
      {"bash", "", "bash"},         // the default shell: a prompt to type into
      {"sh", "\"bash -l\"", "sh"},  // a shell started on purpose
      {"zsh", "\"\"", "zsh"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    tmuxPane p{.CurCmd = c.cur, .StartCmd = c.start};
    EXPECT_EQ(paneProgram(p), c.want) << c.cur << " " << c.start;
  }
  for (const char* shell : {"", "sh", "zsh", "bash", "dash", "fish", "tmux", "login"})
    EXPECT_TRUE(isShellLike(shell)) << shell;
  // The match is on the whole name and minds case, so "Bash" and "bash5" are not shells.
  for (const char* other : {"claude", "node", "Bash", "bash5", "vim"})
    EXPECT_FALSE(isShellLike(other)) << other;
}

// An id shorter than eight characters is used whole, without padding.
TEST(CanonicalName, FirstEightCharacters) {
  EXPECT_EQ(canonicalTmuxName("0bb92411-8609-4dfd"), "cc-0bb92411");
  EXPECT_EQ(canonicalTmuxName("abc"), "cc-abc");
}

// Against a real tmux server private to the test.
TEST(RealTmux, ListingAndExactNames) {
  Sandbox sb;
  EXPECT_TRUE(
      listTmuxPanes(sys::systemRunner()).value().empty());  // no server yet: empty, no error
  EXPECT_FALSE(tmuxSessionLive("cc-ab12", sys::systemRunner()));

  std::string dir = sb.root();
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "cc-ab12cd34", "-x", "100", "-y", "30", "-c", dir,
                     "sleep 300"}),
            "");
  // The extra windows start in "/", so a record built from any window but the first would fail the
  // directory check below.
  ASSERT_EQ(sb.tmux({"new-window", "-t", "cc-ab12cd34", "-c", "/", "sleep 301"}), "");
  ASSERT_EQ(sb.tmux({"new-window", "-t", "cc-ab12cd34", "-c", "/", "sleep 302"}), "");
  ASSERT_EQ(sb.tmux({"set-option", "-t", "cc-ab12cd34", "status", "3"}), "");

  auto panes = listTmuxPanes(sys::systemRunner()).value();
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].Name, "cc-ab12cd34");
  EXPECT_EQ(panes[0].Cwd, dir);
  EXPECT_EQ(panes[0].CurCmd, "sleep");
  EXPECT_NE(panes[0].StartCmd.find("sleep 300"), std::string::npos);  // tmux 3.3 quotes it
  // tmux numbers panes from %0 per server, so this holds only because the server is the test's own
  // and this is its first pane.
  EXPECT_EQ(panes[0].PaneID, "%0");
  EXPECT_EQ(panes[0].WinW, 100);
  EXPECT_EQ(panes[0].StatusLines, 3);
  EXPECT_EQ(panes[0].WinH, 30);  // no client: the window keeps its size
  EXPECT_EQ(panes[0].clientRows(), 33);
  // A plausible time in Unix seconds, which rules out the 0 of a field that did not parse.
  EXPECT_GT(panes[0].Created, 1600000000);
  EXPECT_EQ(panes[0].Attached, 0);

  EXPECT_TRUE(tmuxSessionLive("cc-ab12cd34", sys::systemRunner()));
  EXPECT_FALSE(tmuxSessionLive("cc-ab12", sys::systemRunner()));  // a prefix is not the session
}

}  // namespace
}  // namespace vorby::tmux
