// The transcript folder owns Claude Code's JSONL transcripts as data: reading
// them by byte offsets (this header, line_reader.h, line_fields.h,
// ondemand.h), the session scan and its caches (scan.h, projects_listing.h),
// rendering lines for the UI and Markdown (render.h, markdown_export.h,
// json_out.h), images, subagents and workflows (images.h, agents.h,
// workflow.h), search (search.h) and token usage and prices (usage.h,
// prices.h). It calls claude/ (where the transcripts are), sys/ and base/
// (and simdjson, RE2); it never runs tmux: sessions/ joins it with the panes.
//
// Readers that work on byte offsets into a transcript. A cursor is an offset at
// a line boundary; readers take only complete lines (ending in "\n") and hand
// back the offset after the last one, so a line still being written is read
// once its newline arrives. Claude Code appends while we read; nothing here
// locks the file, and only the bytes a reader needs are read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_text.h"
#include "transcript/render.h"

namespace vorby::transcript {

// The transcript of a session id: <folder>/<id>.jsonl in the first folder of
// the projects directory (in name order) that holds one. "" when the id is
// not a plain name or none is found (a projects directory that does not exist
// holds none); an error when the directory exists but cannot be listed.
Result<std::string> locateTranscript(const std::string& projectsDir, std::string_view sessionId);
// The same, for callers to whom an unreadable directory is as good as none: "".
std::string transcriptPath(const std::string& projectsDir, std::string_view sessionId);

struct StepsRead {
  std::vector<tStep> steps;
  int64_t cursor = 0;  // just past the last complete line read
};

// The rendered items of the complete lines from `from` on (a negative cursor
// counts as 0). Errors: opening or reading the file.
Result<StepsRead> readTranscriptSteps(const std::string& path, int64_t from);

// The steps from `from` whose Cursor is at most `to` (all of them when to < 1).
// Reads no further than `to`.
Result<std::vector<tStep>> readTranscriptStepsRange(const std::string& path, int64_t from,
                                                    int64_t to);

// The start of the n-th last line before `end` (a line boundary), or of the
// first line at which the stretch up to `end` reaches maxBytes, whichever comes
// first; 0 when the file holds fewer lines or on any error. Reads backwards in
// 64 KiB chunks, touching nothing before the result.
int64_t startByteForLastN(const std::string& path, int64_t end, int n, int64_t maxBytes);

struct Window {
  std::vector<tItem> items;  // in file order
  int64_t firstCursor = 0;   // where the first item's line starts
  bool hasMore = false;      // firstCursor > 0: older items exist
  int64_t cursor = 0;        // end of the last complete line at or before the end asked for
};

// The newest items up to `end`: at most 150, from the last 150 complete lines
// or about 4 MiB. Reads the bytes it renders once, backwards from `end`.
Result<Window> transcriptWindow(const std::string& path, int64_t end);

// The usage summary behind GET /info.
struct infoResp {
  std::string Model;
  int64_t CtxTokens = 0;
  int64_t CtxLimit = 0;
  int64_t InTokens = 0;
  int64_t OutTokens = 0;
  int64_t CacheTokens = 0;
  int Turns = 0;
  int MsgCount = 0;
  std::string Cwd;
  std::string GitBranch;
  std::string LastTs;
};
ojson toJSON(const infoResp& r);

// Reads the whole transcript line by line; nullopt when it cannot be opened or
// holds no message line.
std::optional<infoResp> readSessionInfo(const std::string& path);

// The markdown of a meta line (slash command output): type "user", isMeta
// true, and a content that is a non-blank JSON string (returned untrimmed).
std::optional<std::string> isMetaMarkdown(std::string_view line);

struct CmdResult {
  std::string markdown;
  int64_t cursor = 0;  // past the meta line found, or past the last complete line read
  bool found = false;
};
// The first meta line's markdown at or after `from`.
CmdResult readCmdResult(const std::string& path, int64_t from);

}  // namespace vorby::transcript
