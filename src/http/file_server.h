// Static file serving over a UITree, with the behaviour browsers and caches
// expect of a plain file server: Content-Type by extension, else sniffed from
// the first bytes; single byte ranges (206, 416); Last-Modified and the
// conditional headers when the tree knows modification times; "/index.html"
// redirected to its directory; a directory without a trailing slash
// redirected to the slash form; a directory answered with its index.html or a
// listing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/http_server.h"
#include "http/ui_tree.h"

namespace vorby::http {

// Serves the tree entry `name` (a valid tree path, "." for the root) for the
// request path of `ex`.
void serveTreeEntry(Exchange& ex, const UITree& tree, std::string_view name);

// Content type for a file name by its extension; empty when unknown.
std::string contentTypeByExtension(std::string_view name);
// Content type sniffed from a file's first bytes (at most 512 are looked at).
std::string sniffContentType(std::string_view data);

struct ByteRange {
  int64_t start, length;
  bool operator==(const ByteRange&) const = default;
};

// Parses a Range header for a file of `size` bytes. False for a malformed one,
// or one of which no range holds a byte of the file (answered 416); sets
// *ranges empty to serve the whole file.
bool parseRange(std::string_view h, int64_t size, std::vector<ByteRange>* ranges);

// Parses an HTTP date (IMF-fixdate, RFC 850 or asctime); nullopt when it does not parse.
std::optional<int64_t> parseHTTPDate(std::string_view s);
std::string formatHTTPDate(int64_t unixSeconds);

}  // namespace vorby::http
