// The actions on one session beside typing into it: POST /stop ends its Claude
// Code.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::control {

// Body {"session"}. Answers 200 {"ok": true, "how": "exit"|"signal", "killed": [...]};
// 400 {"error"} for a bad body, 404 {"error": "unknown session: ..."}, 409
// {"ok": false, "kind", "error"} when no pane runs its Claude Code ("offline")
// or its process cannot be found ("unlocated"), 500 {"error"} otherwise.
void handleStop(Exchange& ex, const Services& svc);

}  // namespace vorby::control
