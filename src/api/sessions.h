// GET /sessions: every session found on disk, joined with the tmux sessions
// that run them, newest first.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/json_text.h"
#include "http/http_server.h"
#include "sessions/session_marks.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::api {

// One row of the list. The texts are views into the snapshots, the panes, the
// pane map (a pending row's) and the host name the rows were built from, which
// must outlive the rows (pass the pane map as an optional of its own, not a
// PaneMap that converts to a temporary one): a list
// of ten thousand sessions is built on every poll of the UI, and copying its
// texts would cost more than everything else.
struct sessionRow {
  std::string_view Hostname;
  std::string_view SessionID;
  std::string_view Title;
  std::string_view State;
  int Turns = 0;
  int64_t Tokens = 0;
  std::string_view Model;
  std::string_view Cwd;
  std::string_view LastTs;
  int64_t MtimeMs = 0;  // LastTs in Unix milliseconds (not the file's time); 0 when unparsable
  int64_t AgeSec = 0;
  std::string_view Preview;
  bool Live = false;
  int Cols = 0;
  int Rows = 0;  // window height plus status lines
  int Attached = 0;
  std::string_view Tmux;
  std::string_view FirstPrompt;  // "first_prompt", omitted when empty: the title without a title
  // "pending", omitted when false: Claude Code runs in the pane but has written no transcript
  // yet (it does so with the first message). Such a row is live, has no LastTs, and its
  // MtimeMs is the time Claude Code started in the pane.
  bool Pending = false;
  // "archived", omitted when false: the user has put the session away; the UI's list hides it.
  bool Archived = false;
  // "trust", omitted when false: Claude Code waits in the pane at its question whether to
  // trust the folder, before it has started a session. Such a row is pending too; its
  // SessionID is the tmux session's name.
  bool Trust = false;
};

// Appends the JSON form of a row: keys in field order, empty optional fields
// left out, the escapes of every JSON answer. Written directly: a list of ten
// thousand rows is on the hot path of a polling UI.
void appendRowJSON(std::string& out, const sessionRow& r);
// The whole answer body: a JSON array of the rows and a newline.
std::string sessionsJSON(const std::vector<sessionRow>& rows);

// The rows of the list, sorted by MtimeMs (newest first, stable). Resolves
// each session once against one index of the panes and snapshots. A pane
// where the pane map says a Claude Code session started, that still runs
// claude, and whose session has no transcript and no row, gets a pending row.
std::vector<sessionRow> buildSessionRows(std::span<const transcript::claudeSnapshot> snaps,
                                         std::string_view hostname,
                                         const std::vector<tmux::tmuxPane>& panes,
                                         const std::optional<tmux::PaneMap>& paneMap);

// At most this many panes have their screen read per list, for the question below.
inline constexpr size_t kMaxTrustChecks = 8;
// The preview of a row whose Claude Code asks whether to trust its folder.
inline constexpr std::string_view kTrustPreview = "Claude Code asks whether to trust this folder";

// The panes that may show Claude Code at its folder-trust question: they run claude, the pane
// map places no session in them and no live row is theirs (at most kMaxTrustChecks).
std::vector<const tmux::tmuxPane*> trustCandidates(const std::vector<sessionRow>& rows,
                                                   const std::vector<tmux::tmuxPane>& panes,
                                                   const std::optional<tmux::PaneMap>& paneMap);
// A live, pending row named after its tmux session for each pane that waits there, the
// rows sorted again; the rows point into the panes.
void appendTrustRows(std::vector<sessionRow>& rows, std::string_view hostname,
                     std::span<const tmux::tmuxPane* const> waiting);

// The machine's host name; empty when it cannot be read.
std::string hostName();

// Puts the names and archive marks the user gave (~/.vorby/sessions.json) on
// the rows; the rows then point into `marks`, which must outlive them.
void applyMarks(std::vector<sessionRow>& rows, const sessions::SessionMarks& marks);

void handleSessions(Exchange& ex, const Services& svc);

// The header of GET /sessions that names the projects directory the list was
// read from (percent-encoded as in a URL path), so that an empty list can say
// where no sessions were found.
inline constexpr std::string_view kProjectsDirHeader = "X-Vorby-Projects-Dir";

}  // namespace vorby::api
