// Raw transcript lines by byte offset, for clients that render the lines
// themselves. Only complete lines (ending in "\n") are taken, so an offset
// handed out is always a line boundary and a line still being written is left
// for a later read. Lines are handed out without their "\r"/"\n" ends; blank
// lines are skipped but their bytes still count, and so are lines longer than
// transcript::kMaxLineBytes, which no reader here holds in memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/file_mark.h"
#include "transcript/line_reader.h"

namespace vorby::api {

struct rawLine {
  int64_t off = 0;  // offset just past the line's "\n"
  std::string line;
};

// A line met by a walk. The text points into the reader's buffer and is valid
// during the callback only.
struct rawLineView {
  int64_t start = 0;  // offset of the line's first byte
  int64_t off = 0;    // offset just past the line's "\n"
  std::string_view line;
};
using RawLineFn = std::function<bool(const rawLineView&)>;

// Calls fn for each complete non-blank line from `offset` to the end of the
// file (from 0 when the file has become shorter than offset). Returns the
// offset after the last complete line; on an open or read failure the offset
// reached so far (the given one when nothing could be read). fn returning
// false stops the walk after that line.
//
// With a mark left by the previous walk at `offset`, the file must still be the
// one that walk read (same file, same bytes before the offset); a file replaced
// or rewritten since is read from 0 whatever its size. The mark is updated to
// the returned offset.
//
// With `lines`, the reader's buffer comes from that budget; a line that cannot
// get it in time ends the walk before it (as a read failure does), and *busy
// tells.
int64_t forEachRawLineSince(const std::string& path, int64_t offset, const RawLineFn& fn,
                            std::optional<transcript::FileMark>* mark = nullptr,
                            const transcript::LineMemory& lines = {}, bool* busy = nullptr);

// The lines from offset and the next offset.
std::pair<std::vector<rawLine>, int64_t> rawJsonlSince(const std::string& path, int64_t offset);

// Calls fn for each complete non-blank line that lies wholly between from and
// to. Returns the offset where the page begins: the start of its first line,
// where a line passed over for its length counts as one (so that a client
// paging backwards goes on past it); 0 when the page has no line.
// `lines` and `busy` as for forEachRawLineSince.
int64_t forEachRawLineInRange(const std::string& path, int64_t from, int64_t to,
                              const RawLineFn& fn, const transcript::LineMemory& lines = {},
                              bool* busy = nullptr);

struct rawPage {
  std::vector<std::string> lines;
  int64_t firstStart = 0;  // see forEachRawLineInRange
};

// The complete non-blank lines that lie wholly between from and to.
rawPage rawJsonlRange(const std::string& path, int64_t from, int64_t to);

}  // namespace vorby::api
