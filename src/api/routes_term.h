// GET /term: a browser terminal. The request becomes a WebSocket; a tmux client
// attached to the session's tmux session (created when missing, resuming the
// known conversation) runs in a pseudo-terminal whose bytes travel over the
// socket both ways. Closing the terminal ends only that tmux client.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleTerm(Exchange& ex, const Services& svc);

}  // namespace vorby::api
