// Raw transcript lines for clients that render them themselves:
// GET /sse/jsonl follows a transcript live as Server-Sent Events (each line's
// event id is the byte offset just past it, so a reconnecting client resumes
// exactly where it stopped), and follows a tmux pane over to the newer
// session that Claude Code starts in it (/clear); GET /jsonl/before pages
// backwards. Following is driven by inotify on the transcript's directory.
#pragma once

#include <string>
#include <string_view>

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

// Lines of the last page that GET /jsonl/before and a tailing stream read at most.
inline constexpr int kBeforePageLines = 150;
inline constexpr int64_t kBackwardReadLimit = 4 * 1024 * 1024;

// The cleaned path when it lies inside the projects directory (textually; no
// links are followed), else empty; a path holding a NUL is never inside.
std::string confineProjects(std::string_view projectsDir, std::string_view path);

void handleSseJsonl(Exchange& ex, const Services& svc);
void handleJsonlBefore(Exchange& ex, const Services& svc);

}  // namespace vorby::api
