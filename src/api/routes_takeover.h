// POST /takeover?session=...: stops every Claude Code process of a session
// that runs outside tmux, so the client can start it in tmux next.
#pragma once

#include "http/http_server.h"
#include "sessions/process_control.h"
#include "sessions/session_sources.h"

namespace vorby::control {

// The handler over given sources and processes (the ProcessControl must
// outlive it).
Handler takeoverHandler(tmux::SessionSources src, tmux::ProcessControl& pc);

// Answers 200 {"sid", "killed"}, or {"error"} with 400, 404, 409 or 500.
void handleTakeover(Exchange& ex);

}  // namespace vorby::control
