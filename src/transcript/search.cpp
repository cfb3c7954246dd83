#include "transcript/search.h"

#include <fcntl.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/json_depth.h"
#include "base/rfc3339.h"
#include "base/text.h"
#include "base/thread.h"
#include "transcript/line_fields.h"
#include "transcript/line_reader.h"
#include "transcript/projects_listing.h"

namespace vorby::transcript {

namespace {

unsigned char foldASCII(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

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

// How common a byte is in transcripts, lower for rarer: letters by their
// frequency in English text, white space and digits as common, other
// punctuation in between.
int byteRank(char c) {
  static constexpr std::string_view kLetters = "zqjxkvbpygfwmucldrhsnioate";
  if (c == ' ') return 100;
  if (auto at = kLetters.find(c); at != std::string_view::npos) return 20 + static_cast<int>(at);
  if (c >= '0' && c <= '9') return 45;
  return 30;
}

// The first byte in [p, end) that is a or b; null for none.
const char* findEither(const char* p, const char* end, char a, char b) {
  if (a == b) return p < end ? static_cast<const char*>(std::memchr(p, a, end - p)) : nullptr;
#if defined(__SSE2__)
  const __m128i va = _mm_set1_epi8(a), vb = _mm_set1_epi8(b);
  for (; p + 32 <= end; p += 32) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    unsigned mx = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(x, va), _mm_cmpeq_epi8(x, vb))));
    unsigned my = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(y, va), _mm_cmpeq_epi8(y, vb))));
    if (mx | my) return p + __builtin_ctz(mx | (my << 16));
  }
#endif
  for (; p < end; ++p)
    if (*p == a || *p == b) return p;
  return nullptr;
}

// Where in a lower-case text its rarest byte stands.
size_t rarestByte(std::string_view s) {
  size_t at = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (byteRank(s[i]) < byteRank(s[at])) at = i;
  return at;
}

// Whether raw holds piece (lower case) with ASCII letters folding; `rare` is
// where piece's rarest byte stands. Candidates are where that byte stands, in
// either case; each is then compared whole.
bool containsFolded(std::string_view raw, std::string_view piece, size_t rare) {
  const size_t n = piece.size();
  if (n == 0) return true;
  if (raw.size() < n) return false;
  const char* t = raw.data();
  const char lo = piece[rare];
  const char up = static_cast<char>(lo >= 'a' && lo <= 'z' ? lo - 32 : lo);
  const char* p = t + rare;
  const char* last = t + (raw.size() - n) + rare + 1;  // past the last candidate
  while ((p = findEither(p, last, lo, up)) != nullptr) {
    const char* start = p - rare;
    size_t i = 0;
    while (i < n &&
           foldASCII(static_cast<unsigned char>(start[i])) == static_cast<unsigned char>(piece[i]))
      ++i;
    if (i == n) return true;
    ++p;
  }
  return false;
}

bool contains(std::string_view hay, std::string_view needle) {
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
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
      m->filter_->Compile(&m->atoms_);
      for (const auto& a : m->atoms_)
        m->atomVerbatim_.push_back(std::all_of(a.begin(), a.end(), [](char c) {
          return storedVerbatim(static_cast<unsigned char>(c));
        }));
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
    m->piece_ = q.pattern.substr(best, bestLen);
    m->pieceFold_ = !q.caseSensitive;
    if (m->pieceFold_) {
      for (char& c : m->piece_) c = static_cast<char>(foldASCII(static_cast<unsigned char>(c)));
      m->rare_ = rarestByte(m->piece_);
    }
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
      if (!atomVerbatim_[i] || containsFolded(raw, atoms_[i], rarestByte(atoms_[i])))
        present.push_back(static_cast<int>(i));
    filter_->AllPotentials(present, &potential);
    return !potential.empty();
  }
  if (piece_.empty()) return true;
  if (!pieceFold_) return contains(raw, piece_);
  return containsFolded(raw, piece_, rare_);
}

SessionHits searchFile(const std::string& path, const Matcher& m, std::stop_token stop,
                       int64_t limit, int64_t* bytesRead, const LineMemory& lines) {
  const SearchQuery& q = m.query();
  SessionHits out;
  out.path = path;
  out.sessionId = baseSessionId(path);
  auto fh = FileHandle::open(path);
  if (!fh) return out;
  LineReader reader(fh->fd());
  lines.applyTo(reader);
  LineReader::Line line;
  LineFields f;
  std::vector<Piece> pieces;
  PieceReader pr{pieces};
  NoContent none;
  bool cwdKnown = false;
  while (reader.next(line)) {
    if (stop.stop_requested()) break;
    if (!line.complete || line.oversized) continue;
    std::string_view text = trimLineEnd(line.text);
    if (text.empty()) continue;
    const bool shortLine = text.size() <= kContextLineMax;
    if (shortLine && ((!cwdKnown && contains(text, "\"cwd\"")) || contains(text, "\"ai-title\""))) {
      if (decodeLine(text, kLineContext, f, none)) {
        if (!cwdKnown && !f.cwd.empty()) {
          out.cwd = std::string(f.cwd);
          cwdKnown = true;
          // A session in another folder: none of its lines count.
          if (!q.cwd.empty() && !cwdWithin(out.cwd, q.cwd)) {
            out.hits.clear();
            break;
          }
        }
        if (f.type == "ai-title" && !f.aiTitle.empty()) out.title = std::string(f.aiTitle);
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
    if (q.fromMs > 0 || q.toMs > 0) {
      auto ns = parseRFC3339(f.timestamp);
      if (!ns) continue;
      int64_t ms = *ns / 1000000;
      if ((q.fromMs > 0 && ms < q.fromMs) || (q.toMs > 0 && ms >= q.toMs)) continue;
    }
    for (const Piece& p : pieces) {
      SearchRole role = roleOf(p.kind, assistant);
      if (!(q.roles & role)) continue;
      size_t b = 0, e = 0;
      if (!m.find(p.text, b, e)) continue;
      SearchHit hit;
      hit.role = role;
      hit.start = line.start;
      hit.cursor = line.end;
      hit.timestamp = std::string(f.timestamp);
      fillSnippet(hit, p.text, b, e);
      out.hits.push_back(std::move(hit));
      break;
    }
  }
  if (!q.cwd.empty() && !cwdWithin(out.cwd, q.cwd)) out.hits.clear();
  if (bytesRead) *bytesRead = reader.bytesRead();
  out.busy = out.busy || endedBusy(reader);
  return out;
}

Result<SearchCounts> searchTranscripts(const std::string& projectsDir, const Matcher& m,
                                       std::stop_token stop, const SessionHitsFn& fn,
                                       const LineMemory& lines) {
  const SearchQuery& q = m.query();
  ProjectsListing listing(ProjectsListing::Options{.watch = false});
  auto listed = listing.list(projectsDir, [](const std::function<void()>& work) { work(); });
  std::error_code ec;
  // No projects directory yet: Claude Code has not run here.
  if (!listed && !std::filesystem::exists(projectsDir, ec)) listed.emplace();
  if (!listed) return std::unexpected(listed.error());
  std::vector<FileInfo> files;
  for (auto& fi : *listed) {
    if (!q.folder.empty()) {
      auto slash = fi.path.rfind('/');
      if (slash == std::string::npos || std::string_view(fi.path).substr(0, slash) != q.folder)
        continue;
    }
    // Lines are written before the file's modification time: a file last
    // changed before the range begins holds none of it.
    if (q.fromMs > 0 && fi.mtimeNs / 1000000 < q.fromMs) continue;
    files.push_back(std::move(fi));
  }
  std::sort(files.begin(), files.end(), [](const FileInfo& a, const FileInfo& b) {
    return a.mtimeNs != b.mtimeNs ? a.mtimeNs > b.mtimeNs : a.path < b.path;
  });

  // Two readers take files in order; this thread hands out finished ones in
  // the same order. Readers stay at most kAhead files past the next one to
  // hand out, which bounds the hits held.
  constexpr size_t kAhead = 8;
  const size_t n = files.size();
  std::stop_source halt;
  std::stop_callback link(stop, [&] { halt.request_stop(); });
  std::mutex mu;
  std::condition_variable cv;
  size_t nextTake = 0, nextEmit = 0;
  // Files read but not yet handed out, by their index: at most kAhead.
  std::map<size_t, std::pair<SessionHits, int64_t>> done;
  bool quit = false;

  auto takeAndSearch = [&](std::unique_lock<std::mutex>& lk) {
    size_t i = nextTake++;
    lk.unlock();
    int64_t read = 0;
    SessionHits hits =
        searchFile(files[i].path, m, halt.get_token(), q.limit > 0 ? q.limit + 1 : 0, &read, lines);
    hits.mtimeMs = files[i].mtimeNs / 1000000;
    lk.lock();
    done.emplace(i, std::pair{std::move(hits), read});
    cv.notify_all();
  };
  auto canTake = [&] { return nextTake < n && nextTake < nextEmit + kAhead; };

  // Without a thread to spare this one reads every file itself (below).
  auto helper = startThread([&] {
    std::unique_lock lk(mu);
    while (true) {
      cv.wait(lk, [&] { return quit || canTake(); });
      if (quit) return;
      takeAndSearch(lk);
    }
  });

  SearchCounts counts;
  bool busy = false;
  std::unique_lock lk(mu);
  while (nextEmit < n && !halt.stop_requested()) {
    if (auto it = done.find(nextEmit); it != done.end()) {
      SessionHits s = std::move(it->second.first);
      counts.files++;
      counts.bytes += it->second.second;
      busy = busy || s.busy;
      done.erase(it);
      nextEmit++;
      cv.notify_all();
      if (s.hits.empty()) continue;
      if (q.limit > 0 && counts.matches + static_cast<int64_t>(s.hits.size()) >= q.limit) {
        // Hits dropped here, or files left unread, may hold more.
        const auto keep = static_cast<size_t>(q.limit - counts.matches);
        counts.truncated = s.hits.size() > keep || nextEmit < n;
        s.hits.resize(keep);
        halt.request_stop();
      }
      counts.sessions++;
      counts.matches += static_cast<int64_t>(s.hits.size());
      lk.unlock();
      bool more = fn(s);
      lk.lock();
      if (!more) halt.request_stop();
    } else if (canTake()) {
      takeAndSearch(lk);
    } else {
      cv.wait(lk);
    }
  }
  quit = true;
  cv.notify_all();
  lk.unlock();
  if (helper) helper->join();
  counts.cancelled = stop.stop_requested();
  if (busy && !counts.cancelled)
    return failAs(ErrorKind::unavailable, "busy: the search could not read every line in time");
  return counts;
}

}  // namespace vorby::transcript
