// What the composer offers as the user types: GET /complete/commands?session=S lists the
// slash commands of the session's Claude Code, GET /complete/files?session=S&q=TEXT the files
// of the session's folder that match TEXT. Both only read, and answer names and descriptions,
// never contents; files stay inside the session's folder.
#pragma once

#include <string>

#include "api/services.h"
#include "base/error.h"
#include "http/http_server.h"

namespace vorby::api {

void handleCompleteCommands(Exchange& ex, const Services& svc);
void handleCompleteFiles(Exchange& ex, const Services& svc);

// How long a file completion walks the folder before it answers with what it found.
inline constexpr int64_t kFileCompletionMillis = 300;

// The folder a session works in: its pane's current folder when it runs in one, else the
// folder its transcript names. An error of kind notFound when neither is known.
Result<std::string> sessionFolder(std::string_view session, const Services& svc,
                                  sys::ProcessRunner& runner);

}  // namespace vorby::api
