#include "tmux/adapter.h"

#include <algorithm>
#include <unordered_set>

#include "base/text.h"

namespace vorby::tmux {
namespace {

int64_t parseOrZero(std::string_view s) {
  int64_t v = 0;
  return parseInt64(s, &v) ? v : 0;
}

int parseIntOrZero(std::string_view s) {
  int64_t v = parseOrZero(s);
  // A number outside the int range becomes 0 rather than being truncated.
  return v < INT32_MIN || v > INT32_MAX ? 0 : static_cast<int>(v);
}

}  // namespace

// Empty, "0" and "off" give 0, and "2" to "5" give that number. Other text, such as "7" or "abc",
// counts as one line.
int statusLineCount(std::string_view status) {
  std::string_view s = trimSpace(status);
  if (s.empty() || s == "0" || s == "off") return 0;
  if (s == "1" || s == "on") return 1;
  int64_t n = 0;
  if (parseInt64(s, &n) && n >= 2 && n <= 5) return static_cast<int>(n);
  return 1;
}

std::vector<tmuxPane> parsePaneListing(std::string_view output) {
  std::vector<tmuxPane> panes;
  // The first line for a name wins; later lines with the same name are dropped.
  std::unordered_set<std::string> seen;
  for (std::string_view line : split(output, "\n")) {
    if (line.empty()) continue;
    // At most ten fields: the last keeps any further TABs.
    std::vector<std::string_view> f;
    while (f.size() < 9) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) break;
      f.push_back(line.substr(0, tab));
      line.remove_prefix(tab + 1);
    }
    f.push_back(line);
    if (f[0].empty()) continue;
    if (!seen.insert(std::string(f[0])).second) continue;
    // A short line is accepted: "a\tb" fills Name and Cwd, and the missing fields read as empty
    // text or 0.
    auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string_view(); };
    tmuxPane p;
    p.Name = std::string(f[0]);
    p.Cwd = std::string(at(1));
    p.CurCmd = std::string(at(2));
    p.StartCmd = std::string(at(3));
    p.Created = parseOrZero(at(4));
    p.Attached = parseIntOrZero(at(5));
    p.WinW = parseIntOrZero(at(6));
    p.WinH = parseIntOrZero(at(7));
    p.PaneID = std::string(at(8));
    p.StatusLines = statusLineCount(at(9));
    panes.push_back(std::move(p));
  }
  return panes;
}

std::string TmuxRun::failureText() const {
  return "tmux: " + std::string(trimSpace(output)) + " (" + error + ")";
}

bool TmuxRun::targetGone() const {
  if (ok) return false;
  for (std::string_view said : {"can't find session", "can't find window", "can't find pane",
                                "no server running", "error connecting to"})
    if (output.find(said) != std::string::npos) return true;
  return false;
}

// Folds both kinds of failure into one value. If tmux could not be started, output is empty and
// error holds the reason; if it ran, output holds what it said and error describes how it ended.
TmuxRun runTmux(sys::ProcessRunner& runner, std::vector<std::string> argv) {
  auto r = runner.run(
      {.argv = std::move(argv), .capture = sys::Capture::kCombined, .timeout = kTmuxTimeout});
  if (!r) return {.error = r.error().message};
  return {.ok = r->ok(), .output = std::move(r->output), .error = r->describe()};
}

namespace {

// Runs a listing; no server at all is an empty listing, not a failure.
Result<std::string> runListing(sys::ProcessRunner& runner, cmd::Argv argv) {
  // Combined, so that a failure can be told apart by what tmux said; a listing
  // that succeeds writes nothing to stderr.
  auto r = runner.run(
      {.argv = std::move(argv), .capture = sys::Capture::kCombined, .timeout = kTmuxTimeout});
  if (!r) return std::unexpected(r.error().wrap("tmux list-panes"));
  if (r->ok()) return std::move(r->output);
  // No server (never started, or its socket left behind by one that died)
  // is the ordinary "no sessions", not a failure.
  if (!r->timedOut && !r->cancelled && r->exitCode == 1 &&
      (r->output.find("no server running") != std::string::npos ||
       r->output.find("error connecting to") != std::string::npos)) {
    return std::string();
  }
  std::string said(trimSpace(r->output));
  return std::unexpected(Error{
      "tmux list-panes: " + (said.empty() ? r->describe() : said + " (" + r->describe() + ")"),
      ErrorKind::unavailable});
}

}  // namespace

Result<std::vector<tmuxPane>> listTmuxPanes(sys::ProcessRunner& runner) {
  auto out = runListing(runner, cmd::listPanes());
  if (!out) return std::unexpected(out.error());
  return parsePaneListing(*out);
}

PaneActivity parseActivityListing(std::string_view output) {
  PaneActivity a;
  std::string rest;
  rest.reserve(output.size());
  for (std::string_view line : split(output, "\n")) {
    auto tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    std::string_view fields = line.substr(tab + 1);
    std::string name(fields.substr(0, fields.find('\t')));
    int64_t t = parseOrZero(line.substr(0, tab));
    auto [it, fresh] = a.activity.try_emplace(name, t);
    if (!fresh) it->second = std::max(it->second, t);
    rest.append(fields);
    rest.push_back('\n');
  }
  a.panes = parsePaneListing(rest);
  return a;
}

Result<PaneActivity> listTmuxPaneActivity(sys::ProcessRunner& runner) {
  auto out = runListing(runner, cmd::listPanesWithActivity());
  if (!out) return std::unexpected(out.error());
  return parseActivityListing(*out);
}

bool tmuxSessionLive(std::string_view name, sys::ProcessRunner& runner) {
  if (trimSpace(name).empty()) return false;
  auto r = runner.run(
      {.argv = cmd::hasSession(name), .capture = sys::Capture::kNone, .timeout = kTmuxTimeout});
  // False also covers a time-out or a tmux that could not be started, so it does not prove that
  // the session is gone.
  return r && r->ok();
}

std::vector<std::string> tmuxProxyEnvArgs(const sys::TmuxProxy& p) {
  const std::string& proxy = p.url;
  if (proxy.empty()) return {};
  std::string noProxy = p.noProxy.empty() ? std::string(kDefaultNoProxy) : p.noProxy;
  std::vector<std::string> args;
  for (const char* name :
       {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"}) {
    args.push_back("-e");
    args.push_back(std::string(name) + "=" + proxy);
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    args.push_back("-e");
    args.push_back(std::string(name) + "=" + noProxy);
  }
  if (!p.caFile.empty()) {
    args.push_back("-e");
    args.push_back("NODE_EXTRA_CA_CERTS=" + p.caFile);
  }
  return args;
}

// An empty command counts as a shell, which makes paneProgram fall back to the start command and
// stop when that is empty too.
bool isShellLike(std::string_view c) {
  return c.empty() || c == "sh" || c == "zsh" || c == "bash" || c == "dash" || c == "fish" ||
         c == "tmux" || c == "login";
}

// For CurCmd "zsh" and StartCmd "exec /usr/bin/claude --resume 'id'" in double quotes, the quotes
// go, "exec" is skipped and the path is cut, leaving "claude".
std::string paneProgram(const tmuxPane& p) {
  if (!isShellLike(p.CurCmd)) return p.CurCmd;
  // tmux shows the start command in double quotes: "claude --resume 'id'".
  std::string_view s = p.StartCmd;
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  auto word = [&s] {
    // std::min turns a failed search (npos) into the end of the text, so an exhausted command
    // yields an empty word instead of an out-of-range cut.
    s.remove_prefix(std::min(s.find_first_not_of(" \t"), s.size()));
    size_t end = std::min(s.find_first_of(" \t"), s.size());
    std::string_view w = s.substr(0, end);
    s.remove_prefix(end);
    return w;
  };
  std::string_view prog = word();
  if (prog == "exec") prog = word();
  if (auto slash = prog.rfind('/'); slash != std::string_view::npos) prog.remove_prefix(slash + 1);
  // A start command that is itself a shell (or none) leaves the shell in charge.
  if (isShellLike(prog)) return p.CurCmd;
  return std::string(prog);
}

// "ab12cd34-ef56" becomes "cc-ab12cd34"; an id shorter than eight characters is used whole.
std::string canonicalTmuxName(std::string_view sid) {
  return "cc-" + std::string(sid.substr(0, 8));
}

namespace cmd {

// tmux takes a semicolon at the end of an argument as a command separator, so "ls;" is passed as
// "ls\;". One elsewhere, as in "a;b", needs no escape.
std::string literalArg(std::string_view s) {
  std::string out(s);
  if (out.ends_with(';')) out.insert(out.size() - 1, 1, '\\');
  return out;
}

namespace {

std::string str(std::string_view s) { return std::string(s); }

void appendLiteral(Argv& a, const std::vector<std::string>& args) {
  for (const auto& s : args) a.push_back(literalArg(s));
}

// The shared tail of the session-creating commands: [-c dir] [command].
void appendDirAndCommand(Argv& a, std::string_view dir, std::string_view command) {
  if (!dir.empty()) {
    a.push_back("-c");
    a.push_back(literalArg(dir));
  }
  if (!command.empty()) a.push_back(literalArg(command));
}

// A pane command's target: the active pane of the current window of the
// session of exactly this name. A bare name would be looked up as a window of
// the most recent session first, then as a session name prefix, so keys could
// reach another session's pane (a window named "claude", a session "cc-ab12cd34"
// for a gone "cc-ab12").
std::string paneTarget(std::string_view name) { return literalArg("=" + str(name) + ":"); }

// The "=" asks for an exact match; without it "cc-ab12" could also match "cc-ab12cd34".
std::string sessionTarget(std::string_view name) { return literalArg("=" + str(name)); }

}  // namespace

Argv listPanes() { return {"tmux", "list-panes", "-a", "-F", str(kPaneListFormat)}; }

Argv listPanesWithActivity() {
  return {"tmux", "list-panes", "-a", "-F", "#{window_activity}\t" + str(kPaneListFormat)};
}

Argv listPaneIds() { return {"tmux", "list-panes", "-a", "-F", "#{pane_id}"}; }

Argv displaySessionName(std::string_view paneId) {
  return {"tmux", "display-message", "-p", "-t", literalArg(paneId), "#{session_name}"};
}

Argv sessionNameAndPaneIds(std::string_view paneId) {
  Argv a = displaySessionName(paneId);
  Argv list = listPaneIds();
  // Pushed without literalArg, as this one must act as a separator. The second command is then
  // added without its leading "tmux".
  a.push_back(";");  // two commands share a client on purpose (also restoreWindowSize)
  a.insert(a.end(), list.begin() + 1, list.end());
  return a;
}

Argv hasSession(std::string_view name) {
  return {"tmux", "has-session", "-t", sessionTarget(name)};
}

Argv killSession(std::string_view name) {
  return {"tmux", "kill-session", "-t", sessionTarget(name)};
}

Argv captureVisible(std::string_view t, Colours colours) {
  Argv a = {"tmux", "capture-pane", "-t", paneTarget(t), "-p"};
  if (colours == Colours::escapes) a.push_back("-e");
  return a;
}

Argv captureHistory(std::string_view t, int64_t lines, Colours colours) {
  Argv a = {"tmux", "capture-pane", "-t", paneTarget(t), "-p", "-S", "-" + std::to_string(lines)};
  if (colours == Colours::escapes) a.push_back("-e");
  return a;
}

// In line editors with Emacs keys, C-a goes to the start of the line and C-k deletes to its end.
Argv clearInput(std::string_view t) {
  return {"tmux", "send-keys", "-t", paneTarget(t), "C-a", "C-k"};
}

Argv sendLiteral(std::string_view t, std::string_view text) {
  // -l types the text as it is, so "Enter" arrives as five letters and not as a key; "--" keeps
  // text that starts with a dash from being read as an option.
  return {"tmux", "send-keys", "-t", paneTarget(t), "-l", "--", literalArg(text)};
}

// Without -l, tmux looks each entry up as a key name first, so "Enter" presses the key.
Argv sendKeys(std::string_view t, const std::vector<std::string>& keys) {
  Argv a = {"tmux", "send-keys", "-t", paneTarget(t), "--"};
  appendLiteral(a, keys);
  return a;
}

Argv submit(std::string_view t) { return {"tmux", "send-keys", "-t", paneTarget(t), "Enter"}; }

Argv setBuffer(std::string_view buffer, std::string_view data) {
  return {"tmux", "set-buffer", "-b", literalArg(buffer), literalArg(data)};
}

Argv pasteBuffer(std::string_view buffer, std::string_view t) {
  // -p adds bracketed paste marks if the program has asked for them, and -d deletes the buffer
  // once pasted.
  return {"tmux", "paste-buffer", "-p", "-d", "-b", literalArg(buffer), "-t", paneTarget(t)};
}

Argv setWindowSizeLargest() { return {"tmux", "set-option", "-g", "window-size", "largest"}; }

// resize-window leaves the window's own window-size option set to manual. Unsetting it afterwards
// lets the window follow the global option again, so the order matters.
Argv restoreWindowSize(std::string_view name) {
  // One client, so no other client's attach falls between the two.
  Argv a = {"tmux", "resize-window", "-A", "-t", paneTarget(name), ";"};
  for (auto w : {"set-option", "-w", "-u", "-t"}) a.push_back(w);
  a.push_back(paneTarget(name));
  a.push_back("window-size");
  return a;
}

Argv newDetachedSession(std::string_view name, std::string_view dir, std::string_view command,
                        const std::vector<std::string>& env) {
  Argv a = {"tmux", "-u", "new-session", "-d"};
  // The env entries are options and must come before the command, which tmux expects last.
  appendLiteral(a, env);
  a.push_back("-s");
  a.push_back(literalArg(name));
  appendDirAndCommand(a, dir, command);
  return a;
}

Argv attach(std::string_view name) { return {"tmux", "a", "-t", sessionTarget(name)}; }

Argv attachOrCreate(std::string_view name, std::string_view dir, std::string_view command,
                    const std::vector<std::string>& env) {
  Argv a = {"tmux", "-u", "new-session"};
  appendLiteral(a, env);
  // -A attaches if a session of this name exists; dir and command then have no effect. The name
  // follows -s and is not a target, so it takes no "=".
  a.push_back("-A");
  a.push_back("-s");
  a.push_back(literalArg(name));
  appendDirAndCommand(a, dir, command);
  return a;
}

}  // namespace cmd

}  // namespace vorby::tmux
