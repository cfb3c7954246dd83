/*
 * Joins the transcript scan with the tmux panes to list sessions and to prepare attaching to one.
 * CLISessions builds its rows through a Resolver made from the panes, the snapshots and the pane
 * map. CLICheckResumable and CLIAttachArgs both start from the canonical tmux name, but treat a
 * failed scan differently: the first returns the error, the second goes on without a resume
 * command.
 */
#include "sessions/cli_sessions.h"

#include <algorithm>

#include "sessions/launch.h"
#include "sessions/resolve.h"

namespace vorby::sessions {

namespace {

// What a terminal row calls a session: its ai-title, else the first line of the
// first prompt typed in it (tabs as spaces, so the table's columns hold).
std::string rowTitle(const claudeSnapshot& s) {
  if (!s.Title.empty()) return s.Title;
  std::string t = s.FirstPrompt.substr(0, s.FirstPrompt.find('\n'));
  // Tabs become spaces before the trim below, so a trailing tab is dropped too.
  std::replace(t.begin(), t.end(), '\t', ' ');
  while (!t.empty() && (t.back() == '\r' || t.back() == ' ')) t.pop_back();
  return t;
}

}  // namespace

Result<std::vector<CLISessionRow>> CLISessions(const SessionSources& src) {
  // A source that is not set counts as an empty list, not as an error.
  auto snaps = src.scan ? src.scan() : Result<std::vector<claudeSnapshot>>{};
  if (!snaps) return std::unexpected(snaps.error());
  std::vector<tmux::tmuxPane> panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  std::optional<tmux::PaneMap> m = src.paneMap ? src.paneMap() : std::nullopt;
  Resolver r(panes, *snaps, paneOwnership(panes, m));
  auto live = r.liveSessionIDs();

  std::vector<CLISessionRow> rows;
  rows.reserve(snaps->size());
  for (const auto& s : *snaps) {
    CLISessionRow row{.Sid = s.SessionID,
                      .Live = live[s.SessionID],
                      .State = s.State,
                      .Age = s.AgeSec,
                      .Cwd = s.Cwd,
                      .Title = rowTitle(s)};
    if (row.Live) {
      std::string name = r.resolveTmuxName(s.SessionID);
      if (r.pane(name)) row.Tmux = std::move(name);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<void> CLICheckResumable(std::string_view sid, const SessionSources& src) {
  std::string name = tmux::canonicalTmuxName(sid);
  std::vector<tmux::tmuxPane> panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{};
  // This comes before the scan because attaching to an existing tmux session needs neither the
  // folder nor claude.
  for (const auto& p : panes)
    if (p.Name == name) return {};
  if (!src.scan) return {};
  auto snaps = src.scan();
  if (!snaps) return std::unexpected(snaps.error());
  auto rc = claudeResumeFor(name, *snaps);
  if (!rc) return std::unexpected(rc.error());
  return {};
}

std::vector<std::string> CLIAttachArgs(std::string_view sid,
                                       const std::vector<std::string>& claudeArgs,
                                       const SessionSources& src, const sys::TmuxProxy& proxy) {
  std::string name = tmux::canonicalTmuxName(sid);
  bool skip = std::find(claudeArgs.begin(), claudeArgs.end(), "--dangerously-skip-permissions") !=
              claudeArgs.end();
  std::vector<std::string> env = tmux::tmuxProxyEnvArgs(proxy);
  for (auto& a : sandboxEnvArgs(skip)) env.push_back(std::move(a));

  std::string dir, command;
  if (src.scan) {
    // A failed scan or a session that cannot be resumed leaves dir and command empty, so only the
    // name and the environment pairs reach attachOrCreate.
    if (auto snaps = src.scan()) {
      ResumeCommand rc = claudeResumeCmd(name, *snaps);
      if (rc.ok) {
        dir = rc.dir;
        command = rc.command;
        // The command is one string that a shell will split, so each argument is quoted to stay a
        // single word.
        for (const auto& a : claudeArgs) command += " " + shellQuote(a);
      }
    }
  }
  tmux::cmd::Argv argv = tmux::cmd::attachOrCreate(name, dir, command, env);
  argv.erase(argv.begin());  // the word "tmux"
  return argv;
}

}  // namespace vorby::sessions
