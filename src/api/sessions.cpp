#include "api/sessions.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <unordered_set>

#include "http/answer.h"
#include "http/url.h"
#include "screen/screen_state.h"
#include "sessions/resolve.h"
#include "transcript/json_out.h"

namespace vorby::api {

void appendRowJSON(std::string& out, const sessionRow& r) {
  using transcript::appendInt;
  using transcript::appendJSONString;
  using transcript::appendKey;
  auto str = [&](std::string_view key, std::string_view v, bool omitEmpty) {
    if (omitEmpty && v.empty()) return;
    out.push_back(',');
    appendKey(out, key);
    appendJSONString(out, v);
  };
  auto num = [&](std::string_view key, int64_t v, bool omitZero) {
    if (omitZero && v == 0) return;
    out.push_back(',');
    appendKey(out, key);
    appendInt(out, v);
  };
  out.push_back('{');
  appendKey(out, "hostname");
  appendJSONString(out, r.Hostname);
  str("session_id", r.SessionID, false);
  str("title", r.Title, true);
  str("state", r.State, false);
  num("turns", r.Turns, false);
  num("tokens", r.Tokens, false);
  str("model", r.Model, true);
  str("cwd", r.Cwd, false);
  str("last_ts", r.LastTs, false);
  num("mtime_ms", r.MtimeMs, false);
  num("age_sec", r.AgeSec, false);
  str("preview", r.Preview, true);
  out.append(r.Live ? ",\"live\":true" : ",\"live\":false");
  num("cols", r.Cols, true);
  num("rows", r.Rows, true);
  num("attached", r.Attached, true);
  str("tmux", r.Tmux, true);
  str("first_prompt", r.FirstPrompt, true);
  if (r.Pending) out.append(",\"pending\":true");
  if (r.Archived) out.append(",\"archived\":true");
  if (r.Trust) out.append(",\"trust\":true");
  out.push_back('}');
}

std::string sessionsJSON(const std::vector<sessionRow>& rows) {
  std::string out;
  out.reserve(rows.size() * 320 + 3);
  out.push_back('[');
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i) out.push_back(',');
    appendRowJSON(out, rows[i]);
  }
  out.append("]\n");
  return out;
}

namespace {

// The word claude in the pane's program or start command, as the reaper and takeover tell it.
bool runsClaude(const tmux::tmuxPane& p) {
  return p.CurCmd.find("claude") != std::string::npos ||
         p.StartCmd.find("claude") != std::string::npos;
}

// Rows for the panes whose Claude Code session has no transcript yet.
void appendPendingRows(std::vector<sessionRow>& rows,
                       std::span<const transcript::claudeSnapshot> snaps, std::string_view hostname,
                       const std::vector<tmux::tmuxPane>& panes,
                       const std::optional<tmux::PaneMap>& paneMap) {
  if (!paneMap) return;
  std::unordered_set<std::string_view> sids, shown;
  for (const auto& s : snaps) sids.insert(s.SessionID);
  // A pane where another session is live is that session's (a row merely resolved to a pane
  // is not: after /clear the pane's former session keeps its name).
  for (const auto& r : rows)
    if (r.Live && !r.Tmux.empty()) shown.insert(r.Tmux);
  for (const auto& p : panes) {
    auto it = paneMap->find(p.PaneID);
    if (it == paneMap->end()) continue;
    const tmux::paneMapEntry& e = it->second;
    // The entry must still describe this pane, and the pane still run Claude Code.
    if (e.Sid.empty() || e.Name != p.Name || sids.contains(e.Sid) || shown.contains(p.Name))
      continue;
    if (!runsClaude(p)) continue;
    shown.insert(p.Name);
    rows.push_back(sessionRow{
        .Hostname = hostname,
        .SessionID = e.Sid,
        .State = "idle",
        .Cwd = e.Cwd.empty() ? std::string_view(p.Cwd) : std::string_view(e.Cwd),
        .MtimeMs = e.UpdatedAt * 1000,
        .AgeSec = -1,
        .Live = true,
        .Cols = p.WinW,
        .Rows = p.clientRows(),
        .Attached = p.Attached,
        .Tmux = p.Name,
        .Pending = true,
    });
  }
}

}  // namespace

std::vector<const tmux::tmuxPane*> trustCandidates(const std::vector<sessionRow>& rows,
                                                   const std::vector<tmux::tmuxPane>& panes,
                                                   const std::optional<tmux::PaneMap>& paneMap) {
  std::unordered_set<std::string_view> shown;
  for (const auto& r : rows)
    if (r.Live && !r.Tmux.empty()) shown.insert(r.Tmux);
  std::vector<const tmux::tmuxPane*> out;
  for (const auto& p : panes) {
    if (out.size() == kMaxTrustChecks) break;
    if (!runsClaude(p) || shown.contains(p.Name)) continue;
    if (paneMap) {
      auto it = paneMap->find(p.PaneID);
      if (it != paneMap->end() && it->second.Name == p.Name) continue;
    }
    out.push_back(&p);
  }
  return out;
}

void appendTrustRows(std::vector<sessionRow>& rows, std::string_view hostname,
                     std::span<const tmux::tmuxPane* const> waiting) {
  for (const auto* p : waiting)
    rows.push_back(sessionRow{
        .Hostname = hostname,
        .SessionID = p->Name,
        .State = "idle",
        .Cwd = p->Cwd,
        .MtimeMs = p->Created * 1000,
        .AgeSec = -1,
        .Preview = kTrustPreview,
        .Live = true,
        .Cols = p->WinW,
        .Rows = p->clientRows(),
        .Attached = p->Attached,
        .Tmux = p->Name,
        .Pending = true,
        .Trust = true,
    });
  std::stable_sort(rows.begin(), rows.end(),
                   [](const sessionRow& a, const sessionRow& b) { return a.MtimeMs > b.MtimeMs; });
}

std::vector<sessionRow> buildSessionRows(std::span<const transcript::claudeSnapshot> snaps,
                                         std::string_view hostname,
                                         const std::vector<tmux::tmuxPane>& panes,
                                         const std::optional<tmux::PaneMap>& paneMap) {
  sessions::Resolver resolver(panes, snaps, sessions::paneOwnership(panes, paneMap));
  auto resolved = resolver.resolveAll();
  std::vector<sessionRow> rows;
  rows.reserve(snaps.size());
  for (size_t i = 0; i < snaps.size(); ++i) {
    const auto& s = snaps[i];
    sessionRow r{
        .Hostname = hostname,
        .SessionID = s.SessionID,
        .Title = s.Title,
        .State = s.State,
        .Turns = s.Turns,
        .Tokens = s.Tokens,
        .Model = s.Model,
        .Cwd = s.Cwd,
        .LastTs = s.LastTs,
        .MtimeMs = transcript::tsToMs(s.LastTs),
        .AgeSec = s.AgeSec,
        .Preview = s.Preview,
        .Live = resolved[i].live,
        .FirstPrompt = s.FirstPrompt,
    };
    if (const auto* p = resolver.pane(resolved[i].name)) {
      r.Cols = p->WinW;
      r.Rows = p->clientRows();
      r.Attached = p->Attached;
      r.Tmux = p->Name;
    }
    rows.push_back(std::move(r));
  }
  appendPendingRows(rows, snaps, hostname, panes, paneMap);
  std::stable_sort(rows.begin(), rows.end(),
                   [](const sessionRow& a, const sessionRow& b) { return a.MtimeMs > b.MtimeMs; });
  return rows;
}

void applyMarks(std::vector<sessionRow>& rows, const sessions::SessionMarks& marks) {
  if (marks.empty()) return;
  for (auto& r : rows) {
    auto it = marks.find(r.SessionID);
    if (it == marks.end()) continue;
    if (!it->second.title.empty()) r.Title = it->second.title;
    r.Archived = it->second.archived;
  }
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void handleSessions(Exchange& ex, const Services& svc) {
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  // The tmux client is most of a warm request's time and needs nothing from
  // the walk: the two run side by side.
  auto listPanes = [&] { return svc.panes(runner); };
  std::future<decltype(listPanes())> listing;
  try {
    listing = std::async(std::launch::async, listPanes);
  } catch (const std::system_error&) {
    // No thread to spare: one after the other.
    listing = std::async(std::launch::deferred, listPanes);
  }
  auto snaps = svc.scanner->sharedSessions();
  auto paneMap = tmux::loadPaneMap(svc.paneMapPath);
  auto panes = listing.get();
  if (!snaps) return ctrlError(ex, snaps.error());
  std::string host = hostName();
  auto rows = buildSessionRows(**snaps, host, panes, paneMap);
  // Claude Code asks whether to trust its folder before it starts a session (and before the
  // hook names it to the pane map): only its screen tells that such a pane waits.
  std::vector<const tmux::tmuxPane*> waiting;
  for (const auto* p : trustCandidates(rows, panes, paneMap)) {
    auto cap = tmux::runTmux(runner, tmux::cmd::captureVisible(p->Name, tmux::cmd::Colours::escapes));
    if (cap.ok && screen::isTrustPrompt(screen::detectState(cap.output))) waiting.push_back(p);
  }
  appendTrustRows(rows, host, waiting);
  // Where the list comes from, for the page to name when it is empty (the
  // list itself stays a bare array). Percent-encoded: a header is ASCII.
  ex.setDefaultHeader(std::string(kProjectsDirHeader), escapePath(svc.claude.projects));
  auto marks = sessions::loadSessionMarks(svc.marksPath);
  applyMarks(rows, marks);
  ctrlText(ex, http::status::ok, kJSONContentType, sessionsJSON(rows));
}

}  // namespace vorby::api
