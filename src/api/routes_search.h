// GET /search and GET /usage: searching every transcript, and the tokens and
// estimated cost of every session. Both read the transcripts directly
// (transcript/search.h, transcript/usage.h), the same code as `vorby grep`
// and `vorby usage`.
//
// GET /search?q=TEXT — Server-Sent Events, sessions newest first as each is
// done. Parameters:
//   q        the text (required, at most 4096 bytes); a literal unless regexp=1
//   regexp=1 q is an RE2 expression
//   case=1   match case (default: letters fold)
//   project  a folder of the projects directory, by name ("-home-me-app") or
//            path; anything outside the projects directory is refused (403)
//   cwd      sessions whose working directory is this one or below it
//   from, to lines timestamped in [from, to): RFC 3339, or a date (UTC)
//   role     a comma-separated subset of prompt, answer, tool_call, tool_output
//   limit    matching lines sent at most (default 1000, at most 10000)
//   client   a name the client gives itself (at most 128 bytes, e.g. one per
//            browser tab): a new search with the same name ends this one
// Events:
//   event: session
//   data: {"session_id", "title" (the ai-title, "" without one), "cwd",
//          "path" (the transcript, for GET /sse/jsonl?path=), "mtime" (ms),
//          "hits": [{"role", "start" (offset of the line), "cursor" (offset
//          just past it: the line's event id in GET /sse/jsonl, and a
//          `before` for GET /jsonl/before that ends with it), "timestamp",
//          "before", "match", "after" (the decoded text around the first
//          match of the line, control characters as blanks, at most 60
//          characters each side and 200 bytes of match)}]}
//   event: done
//   data: {"files", "bytes" (read), "sessions", "matches", "truncated" (the
//          limit cut the search short), "cancelled" (a newer search of the
//          same client ended it), "ms"}
// Errors before the stream: 400 {"error"} for a missing or too long q, a bad
// expression (RE2's reason), a bad role, time or limit; 403 {"error":
// "project not allowed"}.
//
// GET /usage?from=&to=&group=day|model|project|session — JSON: "group";
// "rows", each {"key" (the UTC day, model, working directory or session id),
// "title" and "cwd" (session rows), "input", "output", "cache_write",
// "cache_read", "messages", "cost" (estimated US dollars of the priced part;
// null when no part has a price), "partial" (a part has no price), "models":
// the same figures per model}; "total" (the same, key "total"); "prices"
// (the price entries used: {"match", "input", "output", "cache_write",
// "cache_read"}, dollars per million tokens); "price_file" (the file read
// before the built-in prices, or null); "unpriced" (models met without a
// price); "files" and "bytes" read. Prices are read at each request from
// ~/.vorby/prices.json when it exists ({"prices": [entries as above]}, tried
// before the built-in ones); a malformed file answers 500 naming it.
#pragma once

#include <chrono>

#include "api/services.h"
#include "http/http_server.h"

namespace vorby::api {

void handleSearch(Exchange& ex, const Services& svc);
void handleUsage(Exchange& ex, const Services& svc);

// A pause after each session event (for tests of a search still running).
struct SearchPace {
  std::chrono::milliseconds afterSession{0};
};
void streamSearch(Exchange& ex, const Services& svc, SearchPace pace);

// Where the prices of GET /usage and `vorby usage` come from: prices.json in
// ~/.vorby of the given home directory ("" when there is none).
std::string priceFilePath(const std::string& home);

}  // namespace vorby::api
