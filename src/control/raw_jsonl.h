// Raw transcript lines by byte offset, for clients that render the lines
// themselves. Only complete lines (ending in "\n") are taken, so an offset
// handed out is always a line boundary and a line still being written is left
// for a later read. Lines are handed out without their "\r"/"\n" ends; blank
// lines are skipped but their bytes still count.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vorby::control {

struct rawLine {
  int64_t off = 0;  // offset just past the line's "\n"
  std::string line;
};

// Calls fn for each complete non-blank line from `offset` to the end of the
// file (from 0 when the file has become shorter than offset). Returns the
// offset after the last complete line; on an open or read failure the offset
// reached so far (the given one when nothing could be read). fn returning
// false stops the walk after that line.
int64_t forEachRawLineSince(const std::string& path, int64_t offset,
                            const std::function<bool(const rawLine&)>& fn);

// The lines from offset and the next offset.
std::pair<std::vector<rawLine>, int64_t> rawJsonlSince(const std::string& path, int64_t offset);

struct rawPage {
  std::vector<std::string> lines;
  int64_t firstStart = 0;  // offset where the first line begins; 0 for an empty page
};

// The complete non-blank lines that lie wholly between from and to.
rawPage rawJsonlRange(const std::string& path, int64_t from, int64_t to);

}  // namespace vorby::control
