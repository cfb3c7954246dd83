#include "control/raw_jsonl.h"

#include <sys/stat.h>

#include "base/text.h"
#include "transcript/line_reader.h"

namespace vorby::control {

using transcript::FileHandle;
using transcript::LineReader;

int64_t forEachRawLineSince(const std::string& path, int64_t offset,
                            const std::function<bool(const rawLine&)>& fn) {
  auto file = FileHandle::open(path);
  if (!file) return offset;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return offset;
  int64_t start = st.st_size < offset ? 0 : std::max<int64_t>(offset, 0);
  LineReader reader(file->fd(), start);
  LineReader::Line l;
  int64_t next = start;
  rawLine out;
  while (reader.next(l)) {
    if (!l.complete) break;
    next = l.end;
    std::string_view text = transcript::trimLineEnd(l.text);
    if (trimSpace(text).empty()) continue;
    out.off = l.end;
    out.line.assign(text);
    if (!fn(out)) break;
  }
  return next;
}

std::pair<std::vector<rawLine>, int64_t> rawJsonlSince(const std::string& path, int64_t offset) {
  std::vector<rawLine> lines;
  int64_t next = forEachRawLineSince(path, offset, [&](const rawLine& l) {
    lines.push_back(l);
    return true;
  });
  return {std::move(lines), next};
}

rawPage rawJsonlRange(const std::string& path, int64_t from, int64_t to) {
  rawPage page;
  int64_t start = std::max<int64_t>(from, 0);
  if (start >= to) return page;
  auto file = FileHandle::open(path);
  if (!file) return page;
  LineReader reader(file->fd(), start);
  reader.setLimit(to);
  LineReader::Line l;
  bool first = true;
  while (reader.next(l)) {
    if (!l.complete) break;
    std::string_view text = transcript::trimLineEnd(l.text);
    if (trimSpace(text).empty()) continue;
    if (first) page.firstStart = l.start;
    first = false;
    page.lines.emplace_back(text);
  }
  return page;
}

}  // namespace vorby::control
