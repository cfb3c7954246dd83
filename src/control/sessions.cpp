#include "control/sessions.h"

#include <unistd.h>

#include <algorithm>

#include "control/answer.h"
#include "tmux/resolve.h"

namespace vorby::control {

ojson toJSON(const sessionRow& r) {
  ojson j = ojson::object();
  j["hostname"] = r.Hostname;
  j["session_id"] = r.SessionID;
  if (!r.Title.empty()) j["title"] = r.Title;
  j["state"] = r.State;
  j["turns"] = r.Turns;
  j["tokens"] = r.Tokens;
  if (!r.Model.empty()) j["model"] = r.Model;
  j["cwd"] = r.Cwd;
  j["last_ts"] = r.LastTs;
  j["mtime_ms"] = r.MtimeMs;
  j["age_sec"] = r.AgeSec;
  if (!r.Preview.empty()) j["preview"] = r.Preview;
  j["live"] = r.Live;
  if (r.Cols != 0) j["cols"] = r.Cols;
  if (r.Rows != 0) j["rows"] = r.Rows;
  if (r.Attached != 0) j["attached"] = r.Attached;
  if (!r.Tmux.empty()) j["tmux"] = r.Tmux;
  return j;
}

std::vector<sessionRow> buildSessionRows(std::span<const transcript::claudeSnapshot> snaps,
                                         const std::string& hostname,
                                         const std::vector<tmux::tmuxPane>& panes,
                                         const std::optional<tmux::PaneMap>& paneMap) {
  tmux::Resolver resolver(panes, snaps, tmux::paneOwnership(panes, paneMap));
  auto live = resolver.liveSessionIDs();
  std::vector<sessionRow> rows;
  rows.reserve(snaps.size());
  for (const auto& s : snaps) {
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
        .Live = live[s.SessionID],
    };
    if (const auto* p = resolver.pane(resolver.resolveTmuxName(s.SessionID))) {
      r.Cols = p->WinW;
      r.Rows = p->clientRows();
      r.Attached = p->Attached;
      r.Tmux = p->Name;
    }
    rows.push_back(std::move(r));
  }
  std::stable_sort(rows.begin(), rows.end(),
                   [](const sessionRow& a, const sessionRow& b) { return a.MtimeMs > b.MtimeMs; });
  return rows;
}

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

void handleSessions(Exchange& ex) {
  auto snaps = transcript::scanClaudeSessions();
  if (!snaps) return ctrlErr(ex, http::status::internal_server_error, snaps.error().message);
  auto panes = tmux::listTmuxPanes();
  auto rows = buildSessionRows(*snaps, hostName(), panes, tmux::loadPaneMap());
  ojson out = ojson::array();
  for (const auto& r : rows) out.push_back(toJSON(r));
  ctrlJSON(ex, http::status::ok, out);
}

}  // namespace vorby::control
