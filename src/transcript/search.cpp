#include "transcript/search.h"

#include <fcntl.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/byte_finder.h"
#include "base/json_depth.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "base/thread.h"
#include "transcript/line_fields.h"
#include "transcript/line_reader.h"
#include "transcript/parallel_read.h"
#include "transcript/projects_listing.h"

namespace vorby::transcript {

namespace {

// Bytes JSON stores as themselves inside a string: printable ASCII but the
// quote and the backslash. (Claude Code also stores other characters as
// themselves, but another writer might escape them.)
bool storedVerbatim(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }

// What a decoded text is before the line's type says whose it is.
enum class PieceKind { text, thinking, toolCall, toolOutput };
struct Piece {
  PieceKind kind;
  std::string_view text;
};

// Collects the texts of a message's content, for decodeLine. Views point into
// the line parser's string buffer and live until the next line is parsed.
struct PieceReader {
  std::vector<Piece>& out;

  od::error_code str(od::ondemand::value v, PieceKind kind) {
    std::string_view s;
    if (auto e = v.get_string().get(s)) return e;
    out.push_back({kind, s});
    return od::SUCCESS;
  }

  // Every string value inside a tool's input, down to kMaxJsonDepth levels:
  // simdjson's on-demand parser does not bound the depth of what it reads, so
  // this recursion must, or a line of nested brackets would exhaust the stack.
  od::error_code strings(od::ondemand::value v, PieceKind kind, size_t depth = 0) {
    using namespace od;
    if (depth >= kMaxJsonDepth) return simdjson::DEPTH_ERROR;
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return e;
    switch (t) {
      case ondemand::json_type::string:
        return str(v, kind);
      case ondemand::json_type::object: {
        ondemand::object o;
        if (auto e = v.get_object().get(o)) return e;
        for (auto field : o) {
          ondemand::field f;
          if (auto e = std::move(field).get(f)) return e;
          if (auto e = strings(f.value(), kind, depth + 1)) return e;
        }
        return SUCCESS;
      }
      case ondemand::json_type::array: {
        ondemand::array a;
        if (auto e = v.get_array().get(a)) return e;
        for (auto el : a) {
          ondemand::value x;
          if (auto e = std::move(el).get(x)) return e;
          if (auto e = strings(x, kind, depth + 1)) return e;
        }
        return SUCCESS;
      }
      default:
        return SUCCESS;
    }
  }

  // One content block; `inResult` for the blocks inside a tool result.
  od::error_code block(od::ondemand::value v, bool inResult) {
    using namespace od;
    return forEachField(v, [&](ondemand::field& f) -> error_code {
      ondemand::value x = f.value();
      ondemand::json_type xt;
      if (auto e = x.type().get(xt)) return e;
      error_code e = SUCCESS;
      if (keyIs(f, "text") && xt == ondemand::json_type::string) {
        e = str(x, inResult ? PieceKind::toolOutput : PieceKind::text);
      } else if (inResult) {
        return SUCCESS;
      } else if (keyIs(f, "thinking") && xt == ondemand::json_type::string) {
        e = str(x, PieceKind::thinking);
      } else if ((keyIs(f, "name") && xt == ondemand::json_type::string) || keyIs(f, "input")) {
        e = strings(x, PieceKind::toolCall);
      } else if (keyIs(f, "content")) {
        // A tool result: its text, or its text blocks (pictures have none).
        if (xt == ondemand::json_type::string) {
          e = str(x, PieceKind::toolOutput);
        } else if (xt == ondemand::json_type::array) {
          ondemand::array a;
          if ((e = x.get_array().get(a))) return e;
          for (auto el : a) {
            ondemand::value b;
            if ((e = std::move(el).get(b))) return e;
            if ((e = block(b, true))) return e;
          }
        }
      }
      return e;
    });
  }

  od::error_code content(od::ondemand::value v) {
    using namespace od;
    ondemand::json_type t;
    if (auto e = v.type().get(t)) return e;
    if (t == ondemand::json_type::string) return str(v, PieceKind::text);
    if (t != ondemand::json_type::array) return SUCCESS;
    ondemand::array a;
    if (auto e = v.get_array().get(a)) return e;
    for (auto el : a) {
      ondemand::value b;
      if (auto e = std::move(el).get(b)) return e;
      if (auto e = block(b, false)) return e;
    }
    return SUCCESS;
  }
};

// Reads nothing of a message's content (for lines read for their context only).
struct NoContent {
  od::error_code content(od::ondemand::value) { return od::SUCCESS; }
};

SearchRole roleOf(PieceKind k, bool assistant) {
  switch (k) {
    case PieceKind::text:
      return assistant ? kRoleAnswer : kRolePrompt;
    case PieceKind::thinking:
      return kRoleAnswer;
    case PieceKind::toolCall:
      return kRoleToolCall;
    case PieceKind::toolOutput:
      return kRoleToolOutput;
  }
  return kRolePrompt;
}

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

std::string printableText(std::string_view s) {
  std::string in = validUTF8(s), out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    auto c = static_cast<unsigned char>(in[i]);
    if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xc2 && i + 1 < in.size() && static_cast<unsigned char>(in[i + 1]) < 0xa0) {
      out.push_back(' ');
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

namespace {

void fillSnippet(SearchHit& hit, std::string_view text, size_t b, size_t e) {
  size_t from = b;
  for (size_t n = 0; from > 0 && n < kSnippetContext; ++n) {
    --from;
    while (from > 0 && isContinuation(static_cast<unsigned char>(text[from]))) --from;
  }
  size_t matchEnd = e;
  if (matchEnd - b > kSnippetMatchMax) {
    matchEnd = b + kSnippetMatchMax;
    while (matchEnd > b && isContinuation(static_cast<unsigned char>(text[matchEnd]))) --matchEnd;
  }
  size_t to = e;
  for (size_t n = 0; to < text.size() && n < kSnippetContext; ++n) {
    ++to;
    while (to < text.size() && isContinuation(static_cast<unsigned char>(text[to]))) ++to;
  }
  hit.before = printableText(text.substr(from, b - from));
  hit.match = printableText(text.substr(b, matchEnd - b));
  hit.after = printableText(text.substr(e, to - e));
}

bool cwdWithin(std::string_view cwd, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!cwd.starts_with(dir)) return false;
  return cwd.size() == dir.size() || cwd[dir.size()] == '/' || dir == "/";
}

std::string baseSessionId(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

// The keys of the lines that name a session's folder and title.
const ByteFinder& cwdKey() {
  static const ByteFinder f("\"cwd\"");
  return f;
}
const ByteFinder& titleKey() {
  static const ByteFinder f("\"ai-title\"");
  return f;
}

// Lines short enough to be a title or a session's first lines are checked
// for them; long lines are messages and tool output.
constexpr size_t kContextLineMax = 64 * 1024;

}  // namespace

std::string_view roleName(SearchRole r) {
  switch (r) {
    case kRolePrompt:
      return "prompt";
    case kRoleAnswer:
      return "answer";
    case kRoleToolCall:
      return "tool_call";
    case kRoleToolOutput:
      return "tool_output";
    default:
      return "";
  }
}

Result<int64_t> parseTimeBound(std::string_view s) {
  if (s.empty()) return 0;
  if (auto ns = parseRFC3339(s)) return *ns / 1000000;
  if (s.size() == 10) {
    std::string t = std::string(s) + "T00:00:00Z";
    if (auto ns = parseRFC3339(t)) return *ns / 1000000;
  }
  return failAs(ErrorKind::invalid, "bad time {} (want RFC 3339 or YYYY-MM-DD)", goQuote(s));
}

Result<unsigned> parseRoles(std::string_view list) {
  if (trimSpace(list).empty()) return kAllRoles;
  unsigned roles = 0;
  for (auto part : split(list, ",")) {
    part = trimSpace(part);
    bool known = false;
    for (SearchRole r : {kRolePrompt, kRoleAnswer, kRoleToolCall, kRoleToolOutput}) {
      if (part == roleName(r)) {
        roles |= r;
        known = true;
      }
    }
    if (!known) return failAs(ErrorKind::invalid, "unknown role {}", goQuote(part));
  }
  return roles;
}

Result<std::shared_ptr<const Matcher>> Matcher::compile(const SearchQuery& q) {
  if (q.pattern.empty()) return failAs(ErrorKind::invalid, "empty query");
  if (q.pattern.size() > kMaxPatternBytes)
    return failAs(ErrorKind::invalid, "query longer than {} bytes", kMaxPatternBytes);
  auto m = std::shared_ptr<Matcher>(new Matcher);
  m->q_ = q;
  RE2::Options opts;
  opts.set_log_errors(false);
  opts.set_case_sensitive(q.caseSensitive);
  opts.set_literal(!q.regexp);
  m->re_ = std::make_unique<RE2>(q.pattern, opts);
  if (!m->re_->ok()) return failAs(ErrorKind::invalid, "bad regexp: {}", m->re_->error());
  if (q.regexp) {
    m->filter_ = std::make_unique<re2::FilteredRE2>(3);
    int id = 0;
    if (m->filter_->Add(q.pattern, opts, &id) == RE2::NoError) {
      std::vector<std::string> atoms;
      m->filter_->Compile(&atoms);
      for (const auto& a : atoms) {
        bool verbatim = std::all_of(a.begin(), a.end(), [](char c) {
          return storedVerbatim(static_cast<unsigned char>(c));
        });
        m->atoms_.push_back(verbatim ? std::optional<ByteFinder>(std::in_place, a, true)
                                     : std::nullopt);
      }
    } else {
      m->filter_.reset();
    }
  } else {
    // The longest run of the literal that JSON stores as it is: a decoded
    // match holds it, so its raw line does too.
    size_t best = 0, bestLen = 0;
    for (size_t i = 0; i < q.pattern.size();) {
      size_t j = i;
      while (j < q.pattern.size() && storedVerbatim(static_cast<unsigned char>(q.pattern[j]))) ++j;
      if (j - i > bestLen) best = i, bestLen = j - i;
      i = j + 1;
    }
    if (bestLen > 0) m->piece_.emplace(q.pattern.substr(best, bestLen), !q.caseSensitive);
  }
  return std::shared_ptr<const Matcher>(std::move(m));
}

bool Matcher::find(std::string_view text, size_t& begin, size_t& end) const {
  re2::StringPiece in(text.data(), text.size()), got;
  if (!re_->Match(in, 0, text.size(), RE2::UNANCHORED, &got, 1)) return false;
  begin = static_cast<size_t>(got.data() - text.data());
  end = begin + got.size();
  return true;
}

bool Matcher::mayMatch(std::string_view raw) const {
  if (filter_) {
    std::vector<int> present, potential;
    for (size_t i = 0; i < atoms_.size(); ++i)
      if (!atoms_[i] || atoms_[i]->in(raw)) present.push_back(static_cast<int>(i));
    filter_->AllPotentials(present, &potential);
    return !potential.empty();
  }
  return !piece_ || piece_->in(raw);
}

namespace {

// What one piece of a transcript gives, to be joined with its other pieces
// in byte order.
struct PieceHits {
  std::vector<SearchHit> hits;  // at most the limit
  std::string cwd;              // the first working directory a line of the piece names
  std::string title;            // the last ai-title of the piece
  bool busy = false;
  // The first piece found the session in a folder outside the query's: it
  // stopped there, and the pieces after it do not count.
  bool outside = false;
  int64_t bytes = 0;  // of the lines looked at
};

// Reads a line for the session's folder and title only, when it can hold them.
void readContext(std::string_view text, LineFields& f, PieceHits& out, bool& cwdKnown) {
  const bool wantCwd = !cwdKnown && cwdKey().in(text);
  if (!wantCwd && !titleKey().in(text)) return;
  NoContent none;
  if (!decodeLine(text, kLineContext, f, none)) return;
  if (!cwdKnown && !f.cwd.empty()) {
    out.cwd = std::string(f.cwd);
    cwdKnown = true;
  }
  if (f.type == "ai-title" && !f.aiTitle.empty()) out.title = std::string(f.aiTitle);
}

bool inTimeRange(const SearchQuery& q, std::string_view timestamp) {
  if (q.fromMs <= 0 && q.toMs <= 0) return true;
  auto ns = parseRFC3339(timestamp);
  if (!ns) return false;
  int64_t ms = *ns / 1000000;
  return (q.fromMs <= 0 || ms >= q.fromMs) && (q.toMs <= 0 || ms < q.toMs);
}

// The first matching piece of a decoded message line whose role the query
// wants, as a hit; false for none.
bool firstHit(const Matcher& m, const std::vector<Piece>& pieces, bool assistant,
              const LineReader::Line& line, std::string_view timestamp, SearchHit& hit) {
  for (const Piece& p : pieces) {
    SearchRole role = roleOf(p.kind, assistant);
    if (!(m.query().roles & role)) continue;
    size_t b = 0, e = 0;
    if (!m.find(p.text, b, e)) continue;
    hit.role = role;
    hit.start = line.start;
    hit.cursor = line.end;
    hit.timestamp = std::string(timestamp);
    fillSnippet(hit, p.text, b, e);
    return true;
  }
  return false;
}

PieceHits searchPiece(const std::string& path, const FilePiece& piece, const Matcher& m,
                      std::stop_token stop, int64_t limit, const LineMemory& lines) {
  const SearchQuery& q = m.query();
  PieceHits out;
  auto fh = FileHandle::open(path);
  if (!fh) return out;
  PieceLines reader(fh->fd(), piece, lines);
  LineReader::Line line;
  LineFields f;
  std::vector<Piece> pieces;
  PieceReader pr{pieces};
  bool cwdKnown = false;
  while (reader.next(line)) {
    if (stop.stop_requested()) break;
    if (!line.complete || line.oversized) continue;
    std::string_view text = trimLineEnd(line.text);
    if (text.empty()) continue;
    if (text.size() <= kContextLineMax) {
      readContext(text, f, out, cwdKnown);
      // A session in another folder: none of its lines count. Only the
      // first piece knows that the folder it met is the session's.
      if (cwdKnown && piece.first && !q.cwd.empty() && !cwdWithin(out.cwd, q.cwd)) {
        out.hits.clear();
        out.outside = true;
        break;
      }
    }
    if (limit > 0 && static_cast<int64_t>(out.hits.size()) >= limit) continue;
    if (!m.mayMatch(text)) continue;
    pieces.clear();
    od::ParseTurn turn(lines, text.size());
    if (!turn.ok()) {
      out.busy = true;
      break;
    }
    if (!decodeLine(text, kLineContext, f, pr) || !f.hasMessage) continue;
    const bool assistant = f.type == "assistant";
    if (!assistant && f.type != "user") continue;
    if (!cwdKnown && !f.cwd.empty()) {
      out.cwd = std::string(f.cwd);
      cwdKnown = true;
    }
    if (!inTimeRange(q, f.timestamp)) continue;
    SearchHit hit;
    if (firstHit(m, pieces, assistant, line, f.timestamp, hit)) out.hits.push_back(std::move(hit));
  }
  out.bytes = reader.bytesCovered();
  out.busy = out.busy || endedBusy(reader.reader());
  return out;
}

// Pieces a worker may run ahead of the hand-out: enough that a slow piece (a
// cut of a large file) does not leave the others idle.
constexpr size_t kPiecesAheadPerWorker = 16;
// Without a limit, the hits held ahead are bounded as for a limit of this.
constexpr int64_t kUnlimitedHitsAhead = 4096;

// Joins the pieces of one transcript in byte order into its hits.
struct SessionJoin {
  const SearchQuery& q;
  int64_t limit;
  SessionHits s;
  int64_t bytes = 0;
  bool outside = false;

  void start(const std::string& path, int64_t mtimeMs) {
    s = SessionHits{};
    s.path = path;
    s.sessionId = baseSessionId(path);
    s.mtimeMs = mtimeMs;
    bytes = 0;
    outside = false;
  }
  void add(PieceHits& p) {
    if (outside) return;
    outside = p.outside;
    for (auto& h : p.hits) {
      if (limit > 0 && static_cast<int64_t>(s.hits.size()) >= limit) break;
      s.hits.push_back(std::move(h));
    }
    if (s.cwd.empty()) s.cwd = std::move(p.cwd);
    if (!p.title.empty()) s.title = std::move(p.title);
    s.busy = s.busy || p.busy;
    bytes += p.bytes;
  }
  // The session's hits once its last piece is in.
  void finish() {
    if (!q.cwd.empty() && !cwdWithin(s.cwd, q.cwd)) s.hits.clear();
  }
};

}  // namespace

SessionHits searchFile(const std::string& path, const Matcher& m, std::stop_token stop,
                       int64_t limit, int64_t* bytesRead, const LineMemory& lines) {
  SessionJoin join{m.query(), limit, {}};
  join.start(path, 0);
  PieceHits p = searchPiece(path, FilePiece{}, m, stop, limit, lines);
  join.add(p);
  join.finish();
  if (bytesRead) *bytesRead = join.bytes;
  return std::move(join.s);
}

Result<std::vector<FileInfo>> listTranscriptsToSearch(const std::string& projectsDir,
                                                      const SearchQuery& q) {
  auto listed = listTranscriptsFrom(projectsDir, q.fromMs);
  if (!listed) return std::unexpected(listed.error());
  std::vector<FileInfo> files;
  for (auto& fi : *listed) {
    if (!q.folder.empty()) {
      auto slash = fi.path.rfind('/');
      if (slash == std::string::npos || std::string_view(fi.path).substr(0, slash) != q.folder)
        continue;
    }
    files.push_back(std::move(fi));
  }
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs > b.mtimeNs : a.path < b.path;
  });
  return files;
}

namespace {

// Hands out the sessions with hits, in order, to fn, keeping the counts and
// the limit; false once the search should stop.
struct HitsOut {
  const SearchQuery& q;
  const SessionHitsFn& fn;
  size_t filesLeft;
  SearchCounts counts;
  bool busy = false;

  bool put(SessionHits& s, int64_t bytes) {
    counts.files++;
    counts.bytes += bytes;
    --filesLeft;
    busy = busy || s.busy;
    if (s.hits.empty()) return true;
    bool more = true;
    if (q.limit > 0 && counts.matches + static_cast<int64_t>(s.hits.size()) >= q.limit) {
      // Hits dropped here, or files left unread, may hold more.
      const auto keep = static_cast<size_t>(q.limit - counts.matches);
      counts.truncated = s.hits.size() > keep || filesLeft > 0;
      s.hits.resize(keep);
      more = false;
    }
    counts.sessions++;
    counts.matches += static_cast<int64_t>(s.hits.size());
    return fn(s) && more;
  }
};

}  // namespace

Result<SearchCounts> searchTranscripts(const std::string& projectsDir, const Matcher& m,
                                       std::stop_token stop, const SessionHitsFn& fn,
                                       const LineMemory& lines, const ReadSpread& spread) {
  const SearchQuery& q = m.query();
  auto files = listTranscriptsToSearch(projectsDir, q);
  if (!files) return std::unexpected(files.error());
  std::vector<int64_t> sizes;
  for (const auto& fi : *files) sizes.push_back(fi.size);
  const std::vector<FilePiece> pieces = piecesOf(sizes, spread);
  const int64_t limit = q.limit > 0 ? q.limit + 1 : 0;
  const int workers = workersOf(spread);

  SessionJoin join{q, limit, {}};
  HitsOut out{q, fn, files->size(), {}};
  // Hits of pieces read ahead, at most: a few times what the limit hands out
  // (a query that matches every line fills a piece with them).
  const size_t hitsAhead = 4 * static_cast<size_t>(limit > 0 ? limit : kUnlimitedHitsAhead);
  runInOrder<PieceHits>(
      pieces.size(),
      {.crew = threadsFor(workers),
       .ahead = kPiecesAheadPerWorker * static_cast<size_t>(workers) + kPiecesAheadPerWorker,
       .heldMost = hitsAhead,
       .stop = stop},
      [&](size_t i, std::stop_token st) {
        return searchPiece((*files)[pieces[i].file].path, pieces[i], m, st, limit, lines);
      },
      [&](size_t i, PieceHits& p) {
        const FilePiece& piece = pieces[i];
        const FileInfo& fi = (*files)[piece.file];
        if (piece.first) join.start(fi.path, fi.mtimeNs / 1000000);
        join.add(p);
        if (!piece.last) return true;
        join.finish();
        return out.put(join.s, join.bytes);
      },
      [](const PieceHits& p) { return p.hits.size(); });
  SearchCounts counts = out.counts;
  counts.cancelled = stop.stop_requested();
  if (out.busy && !counts.cancelled)
    return failAs(ErrorKind::unavailable, "busy: the search could not read every line in time");
  return counts;
}

}  // namespace vorby::transcript
