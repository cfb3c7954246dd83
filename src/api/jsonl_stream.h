// Raw transcript lines for clients that render them themselves:
// GET /sse/jsonl follows a transcript live as Server-Sent Events (each line's
// event id is the byte offset just past it, so a reconnecting client resumes
// exactly where it stopped), and follows a tmux pane over to the newer
// session that Claude Code starts in it (/clear); GET /jsonl/before pages
// backwards. Following is driven by inotify on the transcript's directory.
#pragma once

#include <string>
#include <string_view>

#include "http/http_server.h"

namespace vorby::control {

// Lines of the last page that GET /jsonl/before and a tailing stream read at most.
inline constexpr int kBeforePageLines = 150;
inline constexpr int64_t kBackwardReadLimit = 4 * 1024 * 1024;

struct jsonlTarget {
  std::string path;       // the transcript; empty when nothing resolves
  std::string pane;       // the tmux session followed; empty when none
  bool switched = false;  // the pane has moved on from the session asked for
  bool operator==(const jsonlTarget&) const = default;
};

// Finds the transcript a tmux target ("work", "cc-" + id prefix) stands for.
// With allowFormer, a "cc-" prefix may also lead to the pane that used to run
// that session (the pane map's former ids), and the answer is then switched.
jsonlTarget resolveSessionJsonlPane(std::string_view target, bool allowFormer);

// The cleaned path when it lies inside the projects directory (textually; no
// links are followed), else empty.
std::string confineProjects(std::string_view path);

void handleSseJsonl(Exchange& ex);
void handleJsonlBefore(Exchange& ex);

}  // namespace vorby::control
