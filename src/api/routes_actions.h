// The actions on one session beside typing into it: POST /stop ends its Claude
// Code, POST /rename names it, POST /archive hides it from the list, GET
// /export gives its conversation as Markdown.
#pragma once

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

// Body {"session"}. Answers 200 {"ok": true, "how": "exit"|"signal", "killed": [...]};
// 400 {"error"} for a bad body, 404 {"error": "unknown session: ..."}, 409
// {"ok": false, "kind", "error"} when no pane runs its Claude Code ("offline")
// or its process cannot be found ("unlocated"), 500 {"error"} otherwise.
void handleStop(Exchange& ex, const Services& svc);

// Body {"session", "title"}: the name shown for the session in place of Claude
// Code's title ("" clears it). 200 {"ok": true, "session_id", "title"}; 400
// {"error"} for a title with control characters or over 200 characters; 404
// for an unknown session.
void handleRename(Exchange& ex, const Services& svc);

// Body {"session", "archived": bool}. 200 {"ok": true, "session_id", "archived"};
// 400 without "archived"; 404 for an unknown session.
void handleArchive(Exchange& ex, const Services& svc);

// ?session=: the whole conversation as a Markdown file (Content-Disposition
// attachment, "<title>.md"). 400 without a session, 404 for an unknown one.
void handleExport(Exchange& ex, const Services& svc);

}  // namespace vorby::api
