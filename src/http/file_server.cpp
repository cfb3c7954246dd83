#include "http/file_server.h"

#include <ctime>
#include <map>

#include "base/text.h"
#include "http/url.h"

namespace vorby::http {
namespace {

void localRedirect(Exchange& ex, std::string target) {
  if (!ex.rawQuery().empty()) target += "?" + std::string(ex.rawQuery());
  Response res{http::status::moved_permanently, 11};
  res.set(http::field::location, target);
  ex.send(std::move(res));
}

void plain(Exchange& ex, http::status st, std::string body) {
  Response res{st, 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.body() = std::move(body);
  ex.send(std::move(res));
}

std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void dirList(Exchange& ex, const UITree& tree, std::string_view name) {
  std::string body =
      "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
  for (const auto& [n, isDir] : tree.list(name)) {
    std::string shown = isDir ? n + "/" : n;
    body += "<a href=\"" + htmlEscape(escapePath(shown)) + "\">" + htmlEscape(shown) + "</a>\n";
  }
  body += "</pre>\n";
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/html; charset=utf-8");
  res.body() = std::move(body);
  ex.send(std::move(res));
}

enum class Cond { kNone, kTrue, kFalse };

// Returns true when the request has been answered (304 or 412).
bool checkPreconditions(Exchange& ex, std::optional<int64_t> mtime) {
  const auto method = ex.method();
  std::string im = ex.header("If-Match");
  Cond ch = Cond::kNone;
  if (!im.empty()) {
    ch = trimSpace(im) == "*" ? Cond::kTrue : Cond::kFalse;  // we send no ETags
  } else if (std::string ius = ex.header("If-Unmodified-Since"); !ius.empty() && mtime) {
    if (auto t = parseHTTPDate(ius)) ch = *mtime <= *t ? Cond::kTrue : Cond::kFalse;
  }
  if (ch == Cond::kFalse) {
    Response res{http::status::precondition_failed, 11};
    ex.send(std::move(res));
    return true;
  }
  bool notModified = false;
  std::string inm = ex.header("If-None-Match");
  if (!inm.empty()) {
    notModified = trimSpace(inm) == "*";
  } else if ((method == http::verb::get || method == http::verb::head) && mtime) {
    if (auto t = parseHTTPDate(ex.header("If-Modified-Since"))) notModified = *mtime <= *t;
  }
  if (notModified && (method == http::verb::get || method == http::verb::head)) {
    Response res{http::status::not_modified, 11};
    if (mtime) res.set(http::field::last_modified, formatHTTPDate(*mtime));
    ex.send(std::move(res));
    return true;
  }
  return false;
}

}  // namespace

bool parseRange(std::string_view h, int64_t size, std::vector<ByteRange>* ranges) {
  ranges->clear();
  if (h.empty()) return true;
  if (h.substr(0, 6) != "bytes=") return false;
  bool noOverlap = false;
  for (auto part : split(h.substr(6), ",")) {
    auto ra = trimSpace(part);
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return false;
    auto s = trimSpace(ra.substr(0, dash)), e = trimSpace(ra.substr(dash + 1));
    ByteRange r{};
    if (s.empty()) {
      if (e.empty() || e[0] == '-') return false;
      int64_t n;
      if (!parseInt64(e, &n) || n < 0) return false;
      // The last 0 bytes, or any suffix of an empty file, is no byte at all.
      if (n == 0 || size == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r = {size - n, n};
    } else {
      int64_t i;
      if (!parseInt64(s, &i) || i < 0) return false;
      if (i >= size) {
        noOverlap = true;
        continue;
      }
      if (e.empty()) {
        r = {i, size - i};
      } else {
        int64_t j;
        if (!parseInt64(e, &j) || i > j) return false;
        if (j >= size) j = size - 1;
        r = {i, j - i + 1};
      }
    }
    ranges->push_back(r);
  }
  if (noOverlap && ranges->empty()) return false;
  return true;
}

namespace {

void serveContent(Exchange& ex, std::string_view name, std::optional<int64_t> mtime,
                  std::string data) {
  if (checkPreconditions(ex, mtime)) return;
  std::string ctype = contentTypeByExtension(name);
  if (ctype.empty()) ctype = sniffContentType(data);
  const auto size = static_cast<int64_t>(data.size());

  std::string rangeHeader = ex.header("Range");
  if (!rangeHeader.empty()) {
    // If-Range with a date: the range applies only to the same version.
    std::string ir = ex.header("If-Range");
    if (!ir.empty()) {
      auto t = parseHTTPDate(ir);
      if (!mtime || !t || *t != *mtime) rangeHeader.clear();
    }
  }
  std::vector<ByteRange> ranges;
  if (!parseRange(rangeHeader, size, &ranges)) {
    Response res{http::status::range_not_satisfiable, 11};
    res.set(http::field::content_range, fmt::format("bytes */{}", size));
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = "invalid range\n";
    ex.send(std::move(res));
    return;
  }
  Response res{http::status::ok, 11};
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::content_type, ctype);
  if (mtime) res.set(http::field::last_modified, formatHTTPDate(*mtime));
  // One range is answered as such; several are served as the whole file,
  // which the protocol allows and no browser of ours asks for.
  if (ranges.size() == 1) {
    const auto& r = ranges.front();
    res.result(http::status::partial_content);
    res.set(http::field::content_range,
            fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size));
    res.body() = data.substr(static_cast<size_t>(r.start), static_cast<size_t>(r.length));
  } else {
    res.body() = std::move(data);
  }
  ex.send(std::move(res));
}

}  // namespace

void serveTreeEntry(Exchange& ex, const UITree& tree, std::string_view name) {
  const std::string urlPath(ex.path());
  if (urlPath.size() >= 11 && urlPath.compare(urlPath.size() - 11, 11, "/index.html") == 0) {
    localRedirect(ex, "./");
    return;
  }
  auto entry = tree.stat(name);
  if (!entry) {
    plain(ex, http::status::not_found, "404 page not found\n");
    return;
  }
  std::string fileName(name);
  if (entry->isDir) {
    if (urlPath.empty() || urlPath.back() != '/') {
      localRedirect(ex, baseName(urlPath) + "/");
      return;
    }
    std::string index = name == "." ? "index.html" : std::string(name) + "/index.html";
    auto ie = tree.stat(index);
    if (!ie || ie->isDir) {
      if (checkPreconditions(ex, entry->mtimeUnix)) return;
      dirList(ex, tree, name);
      return;
    }
    entry = ie;
    fileName = index;
  } else if (!urlPath.empty() && urlPath.back() == '/') {
    localRedirect(ex, "../" + baseName(urlPath));
    return;
  }
  auto data = tree.read(fileName);
  if (!data) {
    plain(ex, http::status::internal_server_error, "500 Internal Server Error\n");
    return;
  }
  serveContent(ex, fileName, entry->mtimeUnix, std::move(*data));
}

std::string contentTypeByExtension(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  auto slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return "";
  auto it = kTypes.find(toLowerASCII(base.substr(dot)));
  return it == kTypes.end() ? "" : it->second;
}

std::string sniffContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  auto starts = [&](std::string_view sig) { return data.substr(0, sig.size()) == sig; };
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  size_t ws = 0;
  while (ws < data.size() && (data[ws] == ' ' || data[ws] == '\t' || data[ws] == '\n' ||
                              data[ws] == '\r' || data[ws] == '\f'))
    ++ws;
  std::string_view rest = data.substr(ws);
  static const char* kHTML[] = {"<!DOCTYPE HTML",
                                "<HTML",
                                "<HEAD",
                                "<SCRIPT",
                                "<IFRAME",
                                "<H1",
                                "<DIV",
                                "<FONT",
                                "<TABLE",
                                "<A",
                                "<STYLE",
                                "<TITLE",
                                "<B",
                                "<BODY",
                                "<BR",
                                "<P",
                                "<!--"};
  for (const char* sig : kHTML) {
    std::string_view s(sig);
    if (rest.size() > s.size() && toUpperASCII(rest.substr(0, s.size())) == s &&
        (rest[s.size()] == ' ' || rest[s.size()] == '>'))
      return "text/html; charset=utf-8";
  }
  if (rest.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("RIFF") && data.size() >= 12 && data.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("wOFF")) return "font/woff";
  if (starts("wOF2")) return "font/woff2";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("PK\x03\x04", 4))) return "application/zip";
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string str(s);
  static const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                   "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    struct tm tm {};
    const char* end = ::strptime(str.c_str(), f, &tm);
    if (end && *end == '\0') return static_cast<int64_t>(::timegm(&tm));
  }
  return std::nullopt;
}

std::string formatHTTPDate(int64_t unixSeconds) {
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

}  // namespace vorby::http
