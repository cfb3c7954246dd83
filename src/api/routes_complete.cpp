/*
 * Offers completions for a session by first finding the folder it works in. Both handlers check
 * the session parameter, then call sessionFolder, which asks the live tmux panes before the
 * scanned transcripts. The command list does without a folder when none is found, while the file
 * list answers with the error.
 */
#include "api/routes_complete.h"

#include "api/routes_pane.h"
#include "claude/slash_commands.h"
#include "http/answer.h"
#include "sessions/resolve.h"
#include "sys/folder_files.h"
#include "tmux/pane_map.h"

namespace vorby::api {
namespace {

// The session named by the request, or false after answering why there is none.
bool sessionOf(Exchange& ex, std::string* session) {
  *session = ex.query("session");
  // Every false return has already sent an answer, so callers must return without writing another.
  if (session->empty()) {
    ctrlErr(ex, http::status::bad_request, "session required");
    return false;
  }
  return !refuseNul(ex, "session", *session);
}

}  // namespace

Result<std::string> sessionFolder(std::string_view session, const Services& svc,
                                  sys::ProcessRunner& runner) {
  // The same pane list serves to resolve the name and to look up the folder, so both steps see one
  // state of tmux.
  auto panes = svc.panes(runner);
  auto paneMap = tmux::loadPaneMap(svc.paneMapPath);
  auto t = sessions::resolveSessionTargetWith(
      session,
      {.projectsDir = svc.claude.projects, .panes = panes, .paneMap = paneMap, .scan = svc.scan});
  // A stale target is not looked up among the panes; the transcripts decide instead.
  if (!t.stale)
    for (const auto& p : panes)
      if (p.Name == t.target && !p.Cwd.empty()) return p.Cwd;
  // Not running: the folder the transcript was written in.
  std::string_view prefix = session.starts_with("cc-") ? session.substr(3) : session;
  // "cc-aaaa1111" becomes "aaaa1111", which matches the id "aaaa1111-2222". A bare "cc-" leaves an
  // empty prefix, which would match every session, so it is skipped. The first match with a folder
  // wins.
  if (!prefix.empty() && svc.scan) {
    if (auto snaps = svc.scan())
      for (const auto& s : *snaps)
        if (s.SessionID.starts_with(prefix) && !s.Cwd.empty()) return s.Cwd;
  }
  return failAs(ErrorKind::notFound, "no folder is known for session {}", session);
}

void handleCompleteCommands(Exchange& ex, const Services& svc) {
  std::string session;
  if (!sessionOf(ex, &session)) return;
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  // A session whose folder is unknown still has the built-in and the user's commands.
  auto dir = sessionFolder(session, svc, runner);
  auto cmds = claude::sessionCommands({svc.claude.root(), dir ? *dir : std::string()});
  ojson out = ojson::array();
  for (const auto& c : cmds)
    out.push_back(ojson{{"name", c.name}, {"description", c.description}, {"source", c.source}});
  ctrlJSON(ex, http::status::ok, out);
}

void handleCompleteFiles(Exchange& ex, const Services& svc) {
  std::string session;
  if (!sessionOf(ex, &session)) return;
  std::string q = ex.query("q");
  // A bad query is refused before any tmux command runs.
  if (auto ok = sys::checkFileQuery(q); !ok) return ctrlError(ex, ok.error());
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  auto dir = sessionFolder(session, svc, runner);
  if (!dir) return ctrlError(ex, dir.error());
  // The time allowed starts only now, so a slow tmux lookup does not eat into it.
  const int64_t until = svc.clock->monotonicMillis() + kFileCompletionMillis;
  std::stop_token stop = ex.stop();
  auto found = sys::matchFiles(*dir, q, {.overTime = [&] {
    return stop.stop_requested() || svc.clock->monotonicMillis() > until;
  }});
  if (!found) return ctrlError(ex, found.error());
  ojson out = ojson::array();
  for (const auto& m : *found) {
    ojson o{{"name", m.path}};
    // The key is present only for folders; files leave it out.
    if (m.dir) o["dir"] = true;
    out.push_back(std::move(o));
  }
  ctrlJSON(ex, http::status::ok, out);
}

}  // namespace vorby::api
