#include "api/raw_jsonl.h"

#include <sys/stat.h>

#include "base/text.h"
#include "transcript/line_reader.h"

namespace vorby::api {

using transcript::FileHandle;
using transcript::LineReader;

int64_t forEachRawLineSince(const std::string& path, int64_t offset, const RawLineFn& fn,
                            std::optional<transcript::FileMark>* mark,
                            const transcript::LineMemory& lines, bool* busy) {
  auto file = FileHandle::open(path);
  if (!file) return offset;
  struct stat st {};
  if (::fstat(file->fd(), &st) != 0) return offset;
  int64_t start = st.st_size < offset ? 0 : std::max<int64_t>(offset, 0);
  if (mark && *mark && (*mark)->end == start && !transcript::stillExtends(file->fd(), st, **mark))
    start = 0;
  LineReader reader(file->fd(), start);
  lines.applyTo(reader);
  LineReader::Line l;
  int64_t next = start;
  while (reader.next(l)) {
    if (!l.complete) break;
    next = l.end;
    std::string_view text = transcript::trimLineEnd(l.text);
    if (trimSpace(text).empty()) continue;  // blank, or too long to hold
    if (!fn(rawLineView{l.start, l.end, text})) break;
  }
  if (busy) *busy = transcript::endedBusy(reader);
  if (mark) *mark = transcript::markFile(file->fd(), st, next);
  return next;
}

std::pair<std::vector<rawLine>, int64_t> rawJsonlSince(const std::string& path, int64_t offset) {
  std::vector<rawLine> lines;
  int64_t next = forEachRawLineSince(path, offset, [&](const rawLineView& l) {
    lines.push_back(rawLine{l.off, std::string(l.line)});
    return true;
  });
  return {std::move(lines), next};
}

int64_t forEachRawLineInRange(const std::string& path, int64_t from, int64_t to,
                              const RawLineFn& fn, const transcript::LineMemory& lines,
                              bool* busy) {
  int64_t start = std::max<int64_t>(from, 0);
  if (start >= to) return 0;
  auto file = FileHandle::open(path);
  if (!file) return 0;
  LineReader reader(file->fd(), start);
  lines.applyTo(reader);
  reader.setLimit(to);
  LineReader::Line l;
  std::optional<int64_t> first;
  while (reader.next(l)) {
    if (!l.complete) break;
    if (l.oversized) {
      if (!first) first = l.start;
      continue;
    }
    std::string_view text = transcript::trimLineEnd(l.text);
    if (trimSpace(text).empty()) continue;
    if (!first) first = l.start;
    if (!fn(rawLineView{l.start, l.end, text})) break;
  }
  if (busy) *busy = transcript::endedBusy(reader);
  return first.value_or(0);
}

rawPage rawJsonlRange(const std::string& path, int64_t from, int64_t to) {
  rawPage page;
  page.firstStart = forEachRawLineInRange(path, from, to, [&](const rawLineView& l) {
    page.lines.emplace_back(l.line);
    return true;
  });
  return page;
}

}  // namespace vorby::api
