// POST /takeover?session=...: stops every Claude Code process of a session
// that runs outside tmux, so the client can start it in tmux next.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

// Answers 200 {"sid", "killed"}, or {"error"} with 400, 404, 409 or 500.
void handleTakeover(Exchange& ex, const Services& svc);

}  // namespace vorby::api
