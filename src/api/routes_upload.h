// POST /upload: stores one file a client sends (an image pasted into the web
// UI) in the session's upload directory under a random name, written through a
// temporary file so nobody sees a partial file under the final name.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "base/error.h"
#include "http/http_server.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::api {

// The directory uploads for a session go to: its working directory joined with
// ".vorby-uploads" when the session's tmux name ("cc-" + id prefix) leads to a
// known session with one, or else when the pane map names the session that the
// tmux session's pane runs and its directory is known (from the scan, else
// from the pane map); otherwise ~/.vorby/uploads. Never fails. tmux is asked
// through `runner`.
std::string uploadDirForSession(std::string_view session, const Services& svc,
                                sys::ProcessRunner& runner);
// The same against a pane listing and pane map already read for the request.
std::string uploadDirFor(std::string_view session, const std::vector<tmux::tmuxPane>& panes,
                         const std::optional<tmux::PaneMap>& paneMap, const Services& svc);

void handleUpload(Exchange& ex, const Services& svc);

}  // namespace vorby::api
