// GET /sessions: every session found on disk, joined with the tmux sessions
// that run them, newest first.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "control/http_server.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::control {

struct sessionRow {
  std::string Hostname;
  std::string SessionID;
  std::string Title;
  std::string State;
  int Turns = 0;
  int64_t Tokens = 0;
  std::string Model;
  std::string Cwd;
  std::string LastTs;
  int64_t MtimeMs = 0;  // LastTs in Unix milliseconds (not the file's time); 0 when unparsable
  int64_t AgeSec = 0;
  std::string Preview;
  bool Live = false;
  int Cols = 0;
  int Rows = 0;  // window height plus status lines
  int Attached = 0;
  std::string Tmux;
};

// The JSON form, keys in field order, empty optional fields left out.
ojson toJSON(const sessionRow& r);

// The rows of the list, sorted by MtimeMs (newest first, stable). Resolves
// each session once against one index of the panes and snapshots.
std::vector<sessionRow> buildSessionRows(std::span<const transcript::claudeSnapshot> snaps,
                                         const std::string& hostname,
                                         const std::vector<tmux::tmuxPane>& panes,
                                         const std::optional<tmux::PaneMap>& paneMap);

// The machine's host name; empty when it cannot be read.
std::string hostName();

void handleSessions(Exchange& ex);

}  // namespace vorby::control
