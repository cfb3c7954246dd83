// Search across every transcript: what people read (prompts, answers, tool
// calls, tool output), decoded from the JSON, not the JSON text itself, so a
// query for `a "b"` finds the text Claude Code stored as `a \"b\"`, and one
// holding a newline finds text that spans an escaped "\n".
//
// The work is one read of each transcript, newest first (by modification
// time), on every core (transcript/parallel_read.h), with results handed out
// session by session in that order as soon as a session is done. Most lines
// never reach the JSON parser: a literal query is first looked for in the raw
// line through a piece of it that JSON stores unescaped (printable ASCII
// without quotes or backslashes), and only lines holding that piece are
// decoded and matched exactly. Memory stays bounded by the longest line per
// worker and the hits kept for the few pieces waiting to be handed out,
// whatever the size of the corpus.
#pragma once

#include <re2/filtered_re2.h>
#include <re2/re2.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/byte_finder.h"
#include "base/error.h"
#include "transcript/line_reader.h"
#include "transcript/parallel_read.h"
#include "transcript/projects_listing.h"

namespace vorby::transcript {

// What a piece of text is in the conversation.
enum SearchRole : unsigned {
  kRolePrompt = 1u << 0,      // what the user typed
  kRoleAnswer = 1u << 1,      // the assistant's text and thinking
  kRoleToolCall = 1u << 2,    // a tool's name and the string values of its input
  kRoleToolOutput = 1u << 3,  // a tool result's text
  kAllRoles = kRolePrompt | kRoleAnswer | kRoleToolCall | kRoleToolOutput,
};
// "prompt", "answer", "tool_call", "tool_output".
std::string_view roleName(SearchRole r);
// The roles of a comma-separated list of those names ("" is every role); an
// invalid error names the first unknown one.
Result<unsigned> parseRoles(std::string_view list);

// A time bound of a query in milliseconds since the Unix epoch: an RFC 3339
// time, or a date "2026-03-01" (its start, UTC); "" gives 0 (open). An
// invalid error otherwise.
Result<int64_t> parseTimeBound(std::string_view s);

struct SearchQuery {
  std::string pattern;
  bool regexp = false;         // an RE2 expression; else a literal text
  bool caseSensitive = false;  // ASCII and Unicode letters fold when false
  // Only transcripts directly in this folder of the projects directory ("" for all).
  std::string folder;
  // Only sessions whose working directory is this one or lies under it ("" for all).
  std::string cwd;
  // Only lines whose timestamp lies in [fromMs, toMs); 0 leaves that end open.
  int64_t fromMs = 0, toMs = 0;
  unsigned roles = kAllRoles;
  // Matching lines handed out at most; the search stops once it is reached.
  int64_t limit = 1000;
};

// The longest pattern accepted: a query is typed, and RE2's work grows with it.
inline constexpr size_t kMaxPatternBytes = 4096;
// Characters of context on each side of a match, and the longest match shown.
inline constexpr size_t kSnippetContext = 60;
inline constexpr size_t kSnippetMatchMax = 200;

// Valid UTF-8 with every control character (white space included, and the C1
// controls that some terminals obey) as a blank: tool output is full of
// terminal escapes, which must not reach a terminal that prints a snippet.
std::string printableText(std::string_view s);

// A compiled query. Compiling fails with an invalid error for an empty or
// too long pattern and for an expression RE2 refuses (its reason in the text).
class Matcher {
 public:
  static Result<std::shared_ptr<const Matcher>> compile(const SearchQuery& q);

  // The first match in decoded text: true with [begin, end) set.
  bool find(std::string_view text, size_t& begin, size_t& end) const;
  // False when the raw line cannot hold a match (a fast test, never a false "no").
  bool mayMatch(std::string_view rawLine) const;

  const SearchQuery& query() const { return q_; }

 private:
  SearchQuery q_;
  std::unique_ptr<RE2> re_;
  // A part of the literal stored unescaped; none when it has none.
  std::optional<ByteFinder> piece_;
  // For an expression: the texts (lower case) one of whose combinations any
  // match holds, found in either case; those JSON may store escaped are
  // none, and count as present in every line.
  std::unique_ptr<re2::FilteredRE2> filter_;
  std::vector<std::optional<ByteFinder>> atoms_;
};

// One matching line: where it is and what it says around the match.
struct SearchHit {
  SearchRole role = kRolePrompt;
  int64_t start = 0;   // file offset of the line
  int64_t cursor = 0;  // file offset just past its "\n" (the line's cursor)
  std::string timestamp;
  // The decoded text around the first match, control characters (white
  // space and terminal escapes) as blanks:
  // before and after at most kSnippetContext characters, the match at most
  // kSnippetMatchMax bytes; each cut at a character boundary.
  std::string before, match, after;
};

// The hits of one transcript.
struct SessionHits {
  std::string sessionId;  // the transcript's file name less ".jsonl"
  std::string path;
  std::string cwd;    // the first working directory a line names
  std::string title;  // the last ai-title; "" when Claude Code gave none
  int64_t mtimeMs = 0;
  std::vector<SearchHit> hits;  // in file order
  bool busy = false;            // the read ended early: its share of the line memory did not come
};

struct SearchCounts {
  int64_t files = 0;       // transcripts read
  int64_t bytes = 0;       // bytes read
  int64_t sessions = 0;    // sessions with a hit
  int64_t matches = 0;     // matching lines handed out
  bool truncated = false;  // the limit was reached
  bool cancelled = false;  // the stop token fired
};

// Called with each session that has hits, newest first; returning false stops
// the search (a client that went away).
using SessionHitsFn = std::function<bool(const SessionHits&)>;

// Searches every transcript of the projects directory. The errors are a
// projects directory that cannot be listed, and (of kind unavailable) a file
// whose lines could not get their line memory in time; unreadable files are
// passed over. The stop token is checked between lines.
Result<SearchCounts> searchTranscripts(const std::string& projectsDir, const Matcher& m,
                                       std::stop_token stop, const SessionHitsFn& fn,
                                       const LineMemory& lines = {}, const ReadSpread& spread = {});

// The transcripts a query reads, newest first (by modification time, then path).
Result<std::vector<FileInfo>> listTranscriptsToSearch(const std::string& projectsDir,
                                                      const SearchQuery& q);

// The hits of one transcript (for the search above and for tests); `limit`
// bounds the hits kept.
SessionHits searchFile(const std::string& path, const Matcher& m, std::stop_token stop,
                       int64_t limit, int64_t* bytesRead = nullptr, const LineMemory& lines = {});

}  // namespace vorby::transcript
