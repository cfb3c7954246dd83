// GET /sse/events: every change of a live session's state word, as the
// service's watcher (watcher.h) sees it, beginning with a snapshot of every
// live session.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

// Server-Sent Events, one "data: <event JSON>" per change (eventJSON), the
// snapshot first (events marked "initial"), ": ping" after 15 s of silence.
// A client that falls too far behind is cut off and reconnects to a fresh
// snapshot. 503 {"error": "session watcher not running"} without a watcher.
void handleEvents(Exchange& ex, const Services& svc);

}  // namespace vorby::api
