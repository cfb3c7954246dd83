// The tmux folder owns everything that speaks to tmux: this adapter, where
// every tmux command line is built (a new tmux command belongs here), the key
// names send-keys takes (key_names.h), and the pane map that Claude Code's
// SessionStart hook keeps (pane_map.h). It calls only base/ and sys/; which
// Claude Code session lives in which pane is decided above it, in sessions/.
//
// The program's whole contract with tmux. vorby has no library binding to tmux:
// it runs the `tmux` found on the PATH with an argument vector and reads what it
// prints. Every tmux command line the program runs is built by one of the
// functions below, so the naming and targeting rules live in one place:
//
// - Every target names a session exactly: "=" before the name makes tmux
//   demand an exact match (cc-ab12 never hits cc-ab12cd34). Pane commands
//   (capture-pane, send-keys, paste-buffer) add ":" for the active pane of the
//   session's current window; a bare name would first be looked up as a window
//   of the most recent session.
// - Every value from outside (names, keys, text, buffer data, directories,
//   commands) passes literalArg, so it reaches the tmux command as exactly
//   that argument and never as tmux syntax.
// - Every command that creates a session puts tmux's global -u (UTF-8) first.
// - Sessions the program creates get the proxy variables of tmuxProxyEnvArgs.
//
// The read operations keep no state and may run from any thread at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "sys/process.h"
#include "sys/tmux_proxy.h"

namespace vorby::tmux {

// One tmux session as listed: the fields of its first listed pane.
struct tmuxPane {
  std::string Name;      // session name
  std::string Cwd;       // current directory of the pane
  std::string CurCmd;    // program now running in the pane
  std::string StartCmd;  // command the pane was started with; empty for the default shell
  int64_t Created = 0;   // session creation time, Unix seconds
  int Attached = 0;      // clients attached to the session
  int WinW = 0;          // window width in columns
  int WinH = 0;          // window height in rows, without status lines
  std::string PaneID;    // "%" and a number
  int StatusLines = 0;   // 0..5

  // The full height of a client's terminal showing this session.
  int clientRows() const { return WinH + StatusLines; }
};

// The listing format: ten fields joined by TAB, in tmuxPane's order.
inline constexpr std::string_view kPaneListFormat =
    "#{session_name}\t#{pane_current_path}\t#{pane_current_command}\t#{pane_start_command}\t"
    "#{session_created}\t#{session_attached}\t#{window_width}\t#{window_height}\t#{pane_id}\t"
    "#{status}";

// The deadline of every tmux and ps call the program makes, so that a stopped
// or wedged tmux server answers a request with an error instead of holding it
// (and the background scanner) forever. A tmux client answers in milliseconds;
// a few seconds leave room for a loaded machine.
inline constexpr std::chrono::seconds kTmuxTimeout{5};

// Gives the calls made with kTmuxTimeout (every tmux and ps call) another
// deadline, the service's setting, and passes every other call on as it is.
class TmuxDeadlineRunner : public sys::ProcessRunner {
 public:
  TmuxDeadlineRunner(sys::ProcessRunner& inner, std::chrono::milliseconds deadline)
      : inner_(inner), deadline_(deadline) {}
  Result<sys::ProcessResult> run(const sys::ProcessRequest& req) override {
    if (req.timeout != kTmuxTimeout) return inner_.run(req);
    sys::ProcessRequest withDeadline = req;
    withDeadline.timeout = deadline_;
    return inner_.run(withDeadline);
  }

 private:
  sys::ProcessRunner& inner_;
  std::chrono::milliseconds deadline_;
};

// The no-proxy list of a proxy that names none: loopback, private networks and .local names.
inline constexpr std::string_view kDefaultNoProxy =
    "localhost,127.0.0.1,::1,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,*.local";

// Maps the text of tmux's `status` option to a number of status lines (0..5).
int statusLineCount(std::string_view status);

// Parses the output of the listing command: one record per session name, in
// listing order, the first pane of each session kept. Garbled fields stay zero.
std::vector<tmuxPane> parsePaneListing(std::string_view output);

// One tmux command run with kTmuxTimeout, its output combined.
struct TmuxRun {
  bool ok = false;
  std::string output;  // combined output, untrimmed
  std::string error;   // why it failed: "exit status 1", "timed out", or why it did not start

  // "tmux: " + trimmed output + " (" + error + ")": how a failed command is reported.
  std::string failureText() const;
  // Whether it failed because its target is gone: no such session, window or pane, or no
  // tmux server at all. Such a failure is the session's state, not a fault.
  bool targetGone() const;
};
TmuxRun runTmux(sys::ProcessRunner& runner, std::vector<std::string> argv);

// Lists every tmux session with its geometry; empty when no tmux server runs.
// An error (ErrorKind::unavailable) when tmux cannot be run, fails otherwise or
// does not answer within kTmuxTimeout (or the runner cancels it): callers that
// carry on without panes report it. Runs one tmux client.
Result<std::vector<tmuxPane>> listTmuxPanes(sys::ProcessRunner& runner);

// The listing and, per session, the latest time any of its windows had output
// (tmux's window_activity, Unix seconds), from one tmux client: what a watcher
// of every pane needs to tell which screens may have changed since it looked.
struct PaneActivity {
  std::vector<tmuxPane> panes;
  std::unordered_map<std::string, int64_t> activity;  // session name -> seconds
};
PaneActivity parseActivityListing(std::string_view output);
// As listTmuxPanes, with the activity times.
Result<PaneActivity> listTmuxPaneActivity(sys::ProcessRunner& runner);

// True when a session of exactly this name exists. A blank name answers false
// without running tmux.
bool tmuxSessionLive(std::string_view name, sys::ProcessRunner& runner);

// The -e NAME=VALUE pairs that give a new session the proxy (its no-proxy
// list kDefaultNoProxy when it names none); empty when no proxy is set.
std::vector<std::string> tmuxProxyEnvArgs(const sys::TmuxProxy& proxy);

// True for the names of programs that mean "no Claude Code runs here": the
// empty name and the shells (and tmux and login themselves).
bool isShellLike(std::string_view cmd);

// The program that runs in the pane. Usually its current command; but a pane
// created with a command runs it through the user's shell, and dash forks
// rather than execs for `sh -c "claude"`, so the pane then shows "sh" while
// Claude Code runs under it. Such a pane closes when its command ends, so its
// shell is never one to type into: the start command's program is the answer.
std::string paneProgram(const tmuxPane& p);

// The canonical session name of a session id: "cc-" and its first 8 characters.
std::string canonicalTmuxName(std::string_view sid);

// Argument vectors of every tmux command the program runs; element 0 is "tmux".
// T is a session name (made an exact target here), `env` the -e pairs to pass on.
namespace cmd {

using Argv = std::vector<std::string>;

// The argument to hand tmux so that its command receives exactly `s`. tmux
// splits even an argument vector into commands: an argument that ends in ";"
// ends a command there (the ";" dropped), so keys ["Escape;", "run-shell", cmd]
// would run cmd, and typed text "x = 1;" would lose its ";". tmux reads a
// trailing "\;" as a literal ";" and changes nothing else (tmux 3.3a, checked
// for ";", ";;", "\;", "a\\;" and text ending in backslashes), so putting a
// backslash before a trailing ";" is exact for every text.
std::string literalArg(std::string_view s);

Argv listPanes();                                  // sessions with geometry
Argv listPanesWithActivity();                      // the same, each line led by window_activity
Argv listPaneIds();                                // live pane ids
Argv displaySessionName(std::string_view paneId);  // the session of a pane
// Both of the above in one tmux client: the pane's session name on the first
// line, then every live pane id (the pane map hook's one tmux call).
Argv sessionNameAndPaneIds(std::string_view paneId);
Argv hasSession(std::string_view name);   // exact-name existence test
Argv killSession(std::string_view name);  // exact-name kill
// Whether a capture keeps the colours and attributes, as escape sequences.
enum class Colours : bool { plain, escapes };
Argv captureVisible(std::string_view t, Colours colours);                 // the visible screen
Argv captureHistory(std::string_view t, int64_t lines, Colours colours);  // screen + history
Argv clearInput(std::string_view t);                                      // C-a C-k
Argv sendLiteral(std::string_view t, std::string_view text);              // typed as-is, after "--"
// Named keys, which the caller has checked with isTmuxKeyName (tmux would type
// any other name as text).
Argv sendKeys(std::string_view t, const std::vector<std::string>& keys);
Argv submit(std::string_view t);  // Enter
Argv setBuffer(std::string_view buffer, std::string_view data);
Argv pasteBuffer(std::string_view buffer, std::string_view t);  // paste and delete
Argv setWindowSizeLargest();
// Gives the session's current window back the size of its largest remaining
// client, or the session's default size when none is left, and lets it follow
// its clients again. A window keeps the size of the last client that left it,
// so without this a phone that once attached leaves it phone-sized for every
// pane capture and every later reader. (resize-window marks the window's size
// manual, which the second command undoes; tmux 3.3a.)
Argv restoreWindowSize(std::string_view name);
// -u new-session -d env -s name [-c dir] [command]
Argv newDetachedSession(std::string_view name, std::string_view dir, std::string_view command,
                        const std::vector<std::string>& env);
// attach -t name: a client of an existing session (what `vorby ls` prints for live rows).
Argv attach(std::string_view name);
// -u new-session env -A -s name [-c dir] [command]: attach, or create and attach.
Argv attachOrCreate(std::string_view name, std::string_view dir, std::string_view command,
                    const std::vector<std::string>& env);

}  // namespace cmd

}  // namespace vorby::tmux
