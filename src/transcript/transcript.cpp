#include "transcript/transcript.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"
#include "sys/fs.h"
#include "transcript/fold_cache.h"
#include "transcript/line_reader.h"
#include "transcript/line_summary.h"
#include "transcript/ondemand.h"
#include "transcript/scan.h"

namespace vorby::transcript {

using namespace od;

namespace {

constexpr int64_t kBackChunk = 65536;       // backward reads go in chunks of this size
constexpr int kWindowLines = 150;           // items of a first view
constexpr int64_t kWindowBytes = 4194304;   // about this many bytes of a first view
constexpr int64_t kSmallContext = 200000;   // the usual context window
constexpr int64_t kLargeContext = 1000000;  // the long-context window, once a context exceeds it

// Walks a file backwards from `end` in kBackChunk chunks (the last one reaching
// back to 0 may be shorter). visit(data, size, chunkStart) sees the chunks
// newest first and returns true to stop. Errors: reading.
template <class Visit>
Result<void> walkBack(int fd, int64_t end, Visit visit) {
  std::string chunk;
  for (int64_t hi = end; hi > 0;) {
    int64_t lo = std::max<int64_t>(0, hi - kBackChunk);
    chunk.resize(static_cast<size_t>(hi - lo));
    auto got = readFull(fd, lo, chunk.data(), chunk.size());
    if (!got) return std::unexpected(got.error());
    if (*got != chunk.size()) return fail("read: file shrank");
    if (visit(chunk, lo)) return {};
    hi = lo;
  }
  return {};
}

// Counts line starts backwards from `end` as startByteForLastN does; the state
// carries over from chunk to chunk.
struct LineStartCounter {
  int64_t end;
  int n;
  int64_t maxBytes;
  int count = 0;
  std::optional<int64_t> result;

  // Scans one chunk from its last byte to its first; true once decided.
  bool scan(std::string_view data, int64_t chunkStart) {
    for (size_t i = data.size(); i-- > 0;) {
      if (data[i] != '\n') continue;
      int64_t next = chunkStart + static_cast<int64_t>(i) + 1;
      if (next >= end) continue;
      ++count;
      if (count >= n || end - next >= maxBytes) {
        result = next;
        return true;
      }
    }
    return false;
  }
};

std::vector<std::string> listDirsSorted(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) names.emplace_back(name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// Renders the complete lines from `from` (a negative one counts as 0), reading
// no further than `limit` when it is positive.
Result<StepsRead> readSteps(const std::string& path, int64_t from, int64_t limit) {
  if (from < 0) from = 0;
  auto fh = FileHandle::open(path);
  if (!fh) return std::unexpected(fh.error());
  LineReader reader(fh->fd(), from);
  if (limit > 0) reader.setLimit(limit);
  StepsRead out;
  out.cursor = from;
  LineReader::Line line;
  while (reader.next(line)) {
    if (!line.complete) break;  // still being written
    out.cursor = line.end;
    if (auto item = renderPaddedLine(line.text))
      out.steps.push_back(tStep{std::move(*item), line.end, line.start});
  }
  if (reader.error()) return std::unexpected(*reader.error());
  return out;
}

}  // namespace

Result<std::string> locateTranscript(const std::string& projectsDir, std::string_view sessionId) {
  if (!sys::checkUntrustedName(sessionId)) return "";
  bool ok;
  auto dirs = listDirsSorted(projectsDir, &ok);
  if (!ok && errno != ENOENT)
    return failAs(ErrorKind::internal, "list {}: {}", projectsDir, sys::errnoText(errno));
  for (const auto& dir : dirs) {
    std::string candidate =
        sys::joinPath(sys::joinPath(projectsDir, dir), std::string(sessionId) + ".jsonl");
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return candidate;
  }
  return "";
}

std::string transcriptPath(const std::string& projectsDir, std::string_view sessionId) {
  return locateTranscript(projectsDir, sessionId).value_or("");
}

Result<StepsRead> readTranscriptSteps(const std::string& path, int64_t from) {
  return readSteps(path, from, 0);
}

Result<std::vector<tStep>> readTranscriptStepsRange(const std::string& path, int64_t from,
                                                    int64_t to) {
  if (from < 0) from = 0;
  if (to >= 1 && to <= from) return std::vector<tStep>{};
  auto r = readSteps(path, from, to >= 1 ? to : 0);
  if (!r) return std::unexpected(r.error());
  return std::move(r->steps);
}

int64_t startByteForLastN(const std::string& path, int64_t end, int n, int64_t maxBytes) {
  if (end <= 0 || n <= 0) return 0;
  auto fh = FileHandle::open(path);
  if (!fh) return 0;
  LineStartCounter counter{end, n, maxBytes};
  auto r = walkBack(fh->fd(), end,
                    [&](std::string_view data, int64_t lo) { return counter.scan(data, lo); });
  if (!r) return 0;
  return counter.result.value_or(0);
}

Result<Window> transcriptWindow(const std::string& path, int64_t end) {
  Window w;
  if (end <= 0) return w;
  auto fh = FileHandle::open(path);
  if (!fh) return std::unexpected(fh.error());
  // A file replaced by a shorter one since its size was taken ends sooner.
  struct stat st;
  if (::fstat(fh->fd(), &st) == 0) end = std::min<int64_t>(end, st.st_size);
  if (end <= 0) return w;
  // One backward walk: find the end of the last complete line, then the start
  // of the window, keeping the chunks so that every byte is read only once.
  std::vector<std::pair<int64_t, std::string>> chunks;  // newest first
  std::optional<int64_t> lineEnd;
  std::optional<LineStartCounter> counter;
  auto r = walkBack(fh->fd(), end, [&](std::string_view data, int64_t lo) {
    if (!lineEnd) {
      // Bytes after the last newline are not kept: a damaged file without
      // newlines would otherwise be held whole.
      auto nl = data.rfind('\n');
      if (nl == std::string_view::npos) return false;
      lineEnd = lo + static_cast<int64_t>(nl) + 1;
      counter.emplace(LineStartCounter{*lineEnd, kWindowLines, kWindowBytes});
    }
    chunks.emplace_back(lo, std::string(data));
    return counter->scan(data, lo);
  });
  if (!r) return std::unexpected(r.error());
  if (!lineEnd) return w;  // no complete line before `end`
  w.cursor = *lineEnd;
  int64_t start = counter->result.value_or(0);

  // The bytes from start to lineEnd, contiguous and padded for the parser.
  std::string buf;
  buf.reserve(static_cast<size_t>(*lineEnd - start) + kLinePadding);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it) {
    int64_t lo = std::max(it->first, start);
    int64_t hi = std::min<int64_t>(it->first + static_cast<int64_t>(it->second.size()), *lineEnd);
    if (hi > lo)
      buf.append(it->second, static_cast<size_t>(lo - it->first), static_cast<size_t>(hi - lo));
  }
  chunks.clear();
  size_t used = buf.size();
  buf.append(kLinePadding, '\0');

  std::vector<tStep> steps;
  std::string_view all(buf.data(), used);
  for (size_t pos = 0; pos < all.size();) {
    size_t nl = all.find('\n', pos);  // every line here is complete
    std::string_view line = all.substr(pos, nl - pos + 1);
    // Passed over, as every line reader passes such lines over.
    if (line.size() > kMaxLineBytes) line = line.substr(line.size());
    if (auto item = renderPaddedLine(line))
      steps.push_back(tStep{std::move(*item), start + static_cast<int64_t>(nl) + 1,
                            start + static_cast<int64_t>(pos)});
    pos = nl + 1;
  }
  if (steps.empty()) return w;
  size_t first = steps.size() > kWindowLines ? steps.size() - kWindowLines : 0;
  w.firstCursor = steps[first].StartCursor;
  w.hasMore = w.firstCursor > 0;
  for (size_t i = first; i < steps.size(); ++i) w.items.push_back(std::move(steps[i].Item));
  return w;
}

ojson toJSON(const infoResp& r) {
  ojson j;
  j["model"] = r.Model;
  j["ctxTokens"] = r.CtxTokens;
  j["ctxLimit"] = r.CtxLimit;
  j["inTokens"] = r.InTokens;
  j["outTokens"] = r.OutTokens;
  j["cacheTokens"] = r.CacheTokens;
  j["turns"] = r.Turns;
  j["msgCount"] = r.MsgCount;
  j["cwd"] = r.Cwd;
  if (!r.GitBranch.empty()) j["gitBranch"] = r.GitBranch;
  j["lastTs"] = r.LastTs;
  return j;
}

namespace {

struct InfoFold {
  infoResp info;
  int64_t largest = 0;  // the largest context seen
};

void addInfoLine(InfoFold& f, std::string_view line) {
  std::string_view text = trimLineEnd(line);
  SummaryLine l;
  if (text.empty() || !parseSummaryLine(text, l, false)) return;
  infoResp& info = f.info;
  if (!l.cwd.empty() && info.Cwd.empty()) info.Cwd = l.cwd;
  if (!l.gitBranch.empty()) info.GitBranch = l.gitBranch;
  if (!l.hasMessage || (l.type != "user" && l.type != "assistant")) return;
  info.MsgCount++;
  if (!l.timestamp.empty()) info.LastTs = l.timestamp;
  if (l.type == "user") {
    if (l.content.kind != "tool_result") info.Turns++;
    return;
  }
  if (!l.model.empty()) info.Model = shortModel(l.model);
  if (l.hasUsage) {
    info.InTokens += l.inTokens;
    info.OutTokens += l.outTokens;
    info.CacheTokens += l.cacheCreation + l.cacheRead;
    info.CtxTokens = l.inTokens + l.cacheRead + l.cacheCreation;
    f.largest = std::max(f.largest, info.CtxTokens);
  }
}

}  // namespace

std::optional<infoResp> readSessionInfo(const std::string& path) {
  // The UI asks again and again about the sessions it shows.
  static FoldCache<InfoFold> cache(16);
  auto f = cache.fold(path, addInfoLine);
  if (!f || f->info.MsgCount == 0) return std::nullopt;
  f->info.CtxLimit = f->largest > kSmallContext ? kLargeContext : kSmallContext;
  return std::move(f->info);
}

namespace {

std::optional<std::string> metaMarkdownPadded(std::string_view text) {
  // Cheap test first: a meta line names its flag.
  if (text.find("isMeta") == std::string_view::npos) return std::nullopt;
  ondemand::document doc;
  if (iteratePadded(lineParser(), text, doc)) return std::nullopt;
  ondemand::object obj;
  if (doc.get_object().get(obj)) return std::nullopt;
  std::string_view type;
  bool isMeta = false, hasMessage = false, contentIsString = false;
  std::string content;
  for (auto field : obj) {
    ondemand::field f;
    if (std::move(field).get(f)) return std::nullopt;
    error_code e = SUCCESS;
    if (keyIs(f, "type")) {
      e = getStringOrNull(f.value(), type);
    } else if (keyIs(f, "isMeta")) {
      e = getBoolOrNull(f.value(), isMeta);
    } else if (keyIs(f, "message")) {
      ondemand::value mv = f.value();
      ondemand::json_type mt;
      if ((e = mv.type().get(mt))) return std::nullopt;
      if (mt == ondemand::json_type::null) continue;
      ondemand::object m;
      if (mv.get_object().get(m)) return std::nullopt;
      hasMessage = true;
      contentIsString = false;
      for (auto mfield : m) {
        ondemand::field mf;
        if (std::move(mfield).get(mf)) return std::nullopt;
        if (!keyIs(mf, "content")) continue;
        ondemand::value cv = mf.value();
        ondemand::json_type ct;
        if (cv.type().get(ct)) return std::nullopt;
        contentIsString = ct == ondemand::json_type::string;
        std::string_view s;
        if (contentIsString) {
          if (cv.get_string().get(s)) return std::nullopt;
          content = s;
        }
      }
    }
    if (e) return std::nullopt;
  }
  if (!atEnd(doc)) return std::nullopt;
  if (type != "user" || !isMeta || !hasMessage || !contentIsString) return std::nullopt;
  if (trimSpace(content).empty()) return std::nullopt;
  return content;
}

}  // namespace

std::optional<std::string> isMetaMarkdown(std::string_view line) {
  Padded padded(trimLineEnd(line));
  return metaMarkdownPadded(padded.view());
}

CmdResult readCmdResult(const std::string& path, int64_t from) {
  CmdResult out;
  out.cursor = from;
  auto fh = FileHandle::open(path);
  if (!fh) return out;
  int64_t offset = from > 0 ? from : 0;
  out.cursor = offset;
  LineReader reader(fh->fd(), offset);
  LineReader::Line line;
  while (reader.next(line)) {
    if (!line.complete) break;
    out.cursor = line.end;
    std::string_view text = trimLineEnd(line.text);
    if (text.empty()) continue;
    if (auto md = metaMarkdownPadded(text)) {
      out.markdown = std::move(*md);
      out.found = true;
      return out;
    }
  }
  return out;
}

}  // namespace vorby::transcript
