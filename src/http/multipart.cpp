/*
 * Turns a streamed multipart/form-data body into a list of values and a list of files. The
 * boundary is first taken from the Content-Type header, then one parser pulls chunks from the
 * source into a buffer and moves strictly forward: preamble, parts one after the other, epilogue.
 * Content is passed on piece by piece through a sink, so values gather in memory while files stay
 * in memory only until the shared budget is spent and then go to an unnamed temporary file. The
 * first failure ends the parse and no partial form is returned.
 */
#include "http/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace vorby::http {

namespace {

// The most one read asks of the body source, and the size of the buffer that copies a spilled
// file.
constexpr size_t kChunk = 64 << 10;
// Blanks allowed after a boundary before its line break (RFC 2046's
// transport padding); more is treated as a damaged body.
constexpr size_t kMaxPadding = 256;

// A body that is not a well-formed form (or could not be read whole).
std::unexpected<Error> bad(std::string msg) {
  return std::unexpected(Error{std::move(msg), ErrorKind::invalid});
}

// The result is a view into s and lives no longer than s does. Only spaces and tabs count as
// blanks, so a CR or LF stays.
std::string_view trimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLowerASCII(a) == toLowerASCII(b);
}

// write() may take fewer bytes than it is given, so the rest is offered again until nothing is
// left. After an error some of the data may already be in the file.
Result<void> writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// An anonymous file in dir: O_TMPFILE where the file system has it, else a
// named file unlinked at once. Either way no name outlives this call.
Result<int> openSpillFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Any failure of the first open leads here, and only the errno of this second attempt is
  // reported. mkostemp writes the chosen name over the X's, so tmpl must be a writable string, and
  // the unlink afterwards removes the file actually made.
  std::string tmpl = dir + "/.vorby-multipart-XXXXXX";
  fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail("{}", std::strerror(errno));
  ::unlink(tmpl.c_str());
  return fd;
}

std::string defaultSpillDir() { return "/tmp"; }

// Header parameters: `; name=value` pairs after a value, values as tokens or
// quoted strings. Names are lower-cased; a repeated name keeps its first value.
struct HeaderValue {
  std::string value;
  std::vector<std::pair<std::string, std::string>> params;

  // The comparison is exact and the stored names are lower-cased, so name must be given in lower
  // case. The pointer refers into params and dies with this HeaderValue.
  const std::string* param(std::string_view name) const {
    for (const auto& [k, v] : params)
      if (k == name) return &v;
    return nullptr;
  }
};

// Reads the value up to the first ";" and then walks the parameters with the index i. For
// `form-data; name="a;b"` the value is "form-data" and name is "a;b", because a semicolon inside
// quotes does not end a parameter. A trailing ";" is accepted; a quote left open or text between a
// value and the next ";" is an error.
Result<HeaderValue> parseHeaderValue(std::string_view s) {
  HeaderValue hv;
  size_t semi = s.find(';');
  hv.value = trimBlanks(s.substr(0, semi));
  if (semi == std::string_view::npos) return hv;
  size_t i = semi + 1;
  auto skipBlanks = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  };
  while (true) {
    skipBlanks();
    if (i >= s.size()) break;
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) return fail("parameter without value");
    std::string name = toLowerASCII(trimBlanks(s.substr(i, eq - i)));
    if (name.empty()) return fail("parameter without name");
    i = eq + 1;
    skipBlanks();
    std::string value;
    if (i < s.size() && s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char c = s[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        // A backslash makes the next character literal, so `"a\"b"` yields a"b. This runs after
        // the closing-quote test, which is why an escaped quote does not end the string.
        if (c == '\\' && i < s.size()) c = s[i++];
        value.push_back(c);
      }
      if (!closed) return fail("unterminated quoted parameter");
    } else {
      // An unquoted value ends at a blank as well, so `name=a b` stops after "a" and then fails
      // below on the "b".
      size_t end = s.find_first_of("; \t", i);
      if (end == std::string_view::npos) end = s.size();
      value = s.substr(i, end - i);
      i = end;
    }
    bool seen = false;
    for (const auto& p : hv.params) seen = seen || p.first == name;
    if (!seen) hv.params.emplace_back(std::move(name), std::move(value));
    skipBlanks();
    if (i >= s.size()) break;
    if (s[i] != ';') return fail("junk after parameter");
    ++i;
  }
  return hv;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An RFC 5987 extended value (charset'language'percent-encoded); only UTF-8
// and US-ASCII are understood, anything else gives nullopt.
std::optional<std::string> decodeExtValue(std::string_view v) {
  // For "UTF-8''a%20b" the quotes are at 5 and 6, the charset compares as "utf-8", and decoding
  // starts at 7 and gives "a b". The language between the quotes is ignored.
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = toLowerASCII(v.substr(0, q1));
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  std::string out;
  for (size_t i = q2 + 1; i < v.size(); ++i) {
    if (v[i] != '%') {
      out.push_back(v[i]);
      continue;
    }
    // Both hex digits must be present: a value ending in "%4" is refused as a whole instead of
    // being read past its end.
    if (i + 2 >= v.size()) return std::nullopt;
    int hi = hexValue(v[i + 1]), lo = hexValue(v[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

}  // namespace

// The spill file has no name, so closing its last descriptor is also what lets the system free its
// disk space.
FormFile::~FormFile() {
  if (fd_ >= 0) ::close(fd_);
}

// The source's descriptor is set to -1 so that exactly one of the two objects closes the file.
FormFile::FormFile(FormFile&& o) noexcept
    : filename_(std::move(o.filename_)),
      contentType_(std::move(o.contentType_)),
      size_(o.size_),
      data_(std::move(o.data_)),
      fd_(std::exchange(o.fd_, -1)) {}

FormFile& FormFile::operator=(FormFile&& o) noexcept {
  if (this != &o) {
    // A spill file already held here must be closed before its descriptor is overwritten, or it
    // would leak.
    if (fd_ >= 0) ::close(fd_);
    filename_ = std::move(o.filename_);
    contentType_ = std::move(o.contentType_);
    size_ = o.size_;
    data_ = std::move(o.data_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

// A negative fd_ means the content is still in data_; otherwise it is all in the spill file. pread
// takes explicit offsets and leaves the file position alone, so the copy can be repeated and
// starts at byte 0 even though writing left the position at the end.
Result<int64_t> FormFile::copyTo(int fd) const {
  if (fd_ < 0) {
    if (auto w = writeAll(fd, data_); !w) return std::unexpected(w.error());
    return size_;
  }
  std::string buf(kChunk, '\0');
  int64_t off = 0;
  while (off < size_) {
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("read spilled upload: {}", std::strerror(errno));
    }
    // End of file before size_ bytes must be an error, since off would stop advancing and the loop
    // would never end.
    if (n == 0) return fail("read spilled upload: file shrank");
    if (auto w = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !w)
      return std::unexpected(w.error());
    off += n;
  }
  return off;
}

// Brings the whole content into memory, however large the spilled file is; copyTo does the same
// job with one fixed buffer.
Result<std::string> FormFile::readAll() const {
  if (fd_ < 0) return data_;
  std::string out(static_cast<size_t>(size_), '\0');
  int64_t off = 0;
  while (off < size_) {
    ssize_t n = ::pread(fd_, out.data() + off, static_cast<size_t>(size_ - off), off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("read spilled upload: {}", n < 0 ? std::strerror(errno) : "short");
    off += n;
  }
  return out;
}

// With several files under one name the first is returned, and null when there is none. The
// pointer refers into files, so it is lost when that list changes or goes away.
const FormFile* MultipartForm::file(std::string_view name) const {
  for (const auto& [k, f] : files)
    if (k == name) return &f;
  return nullptr;
}

// The type is compared without regard to case, but the boundary is returned with its case kept,
// since the parser matches it byte for byte.
Result<std::string> multipartBoundary(std::string_view contentType) {
  auto hv = parseHeaderValue(contentType);
  if (!hv || !equalFold(hv->value, "multipart/form-data"))
    return fail("request Content-Type isn't multipart/form-data");
  const std::string* b = hv->param("boundary");
  if (!b || b->empty()) return fail("no multipart boundary param in Content-Type");
  // RFC 2046: 1 to 70 characters from a small set, not ending in a blank.
  static constexpr std::string_view kAllowed = "'()+_,-./:=? ";
  if (b->size() > 70 || b->back() == ' ') return fail("invalid multipart boundary");
  for (char c : *b) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && kAllowed.find(c) == std::string_view::npos)
      return fail("invalid multipart boundary");
  }
  return *b;
}

// One parse: a buffer over the source, the position in it, and the form
// being built. Content is handed on as soon as it cannot be the start of a
// delimiter, so the buffer stays about one chunk long whatever the body.
class MultipartParser {
 public:
  // src and limits are kept by reference and must outlive the parser. The boundary is stored with
  // its leading "--", the form it has at the start of a line.
  MultipartParser(BodySource& src, std::string_view boundary, const MultipartLimits& limits)
      : src_(src),
        limits_(limits),
        dashBoundary_("--" + std::string(boundary)),
        spillDir_(limits.spillDir.empty() ? defaultSpillDir() : limits.spillDir) {}

  // Good for one call only, because the form is moved out at the end. closed_ is set by the close
  // delimiter, either in findFirstBoundary for a form without parts or in readContent after the
  // last part.
  Result<MultipartForm> run() {
    if (auto r = findFirstBoundary(); !r) return std::unexpected(r.error());
    while (!closed_) {
      // Dropped parts count too. With maxParts 2, a third part fails here before its headers are
      // read.
      if (++parts_ > limits_.maxParts) return bad("multipart: too many parts");
      if (auto r = readPart(); !r) return std::unexpected(r.error());
    }
    if (auto r = drainEpilogue(); !r) return std::unexpected(r.error());
    return std::move(form_);
  }

 private:
  using Status = Result<void>;
  enum class Kind { Skip, Value, File };

  // The view points into buf_, so the next fill() invalidates it.
  std::string_view rest() const { return std::string_view(buf_).substr(pos_); }

  // Reads more of the body onto the buffer; sets eof_ at its end.
  Status fill() {
    // Success here does not promise new bytes. Callers test eof_ before they ask for more, or they
    // would loop without progress.
    if (eof_) return {};
    // The deadline is looked at between reads; this check does not cut short a read already
    // waiting in the source.
    if (limits_.deadline && limits_.now() >= *limits_.deadline)
      return bad("read body: request deadline passed");
    // Drops the consumed bytes and moves the rest to the front. Every index or view into buf_
    // taken earlier is stale after this, which is why callers search again from pos_.
    buf_.erase(0, pos_);
    pos_ = 0;
    // Never ask for more than one byte past the limit: that byte is the proof.
    const int64_t room = limits_.maxBodyBytes - total_;
    // room cannot be negative, since passing the limit ends the parse. With a limit of 10 and 10
    // bytes read, room is 0 and one byte is requested: if it arrives, total_ is 11 and the body is
    // too large; if none does, the body ended exactly at the limit.
    const size_t want =
        room >= static_cast<int64_t>(kChunk) ? kChunk : static_cast<size_t>(room) + 1;
    const size_t old = buf_.size();
    buf_.resize(old + want);
    auto n = src_.read(buf_.data() + old, want);
    if (!n) {
      buf_.resize(old);
      return bad(n.error().wrap("read body").message);
    }
    buf_.resize(old + *n);
    total_ += static_cast<int64_t>(*n);
    if (*n == 0) eof_ = true;
    if (total_ > limits_.maxBodyBytes) return failAs(ErrorKind::tooLarge, "request body too large");
    return {};
  }

  // Skips the preamble up to the first boundary line; notes whether lines end
  // in CRLF or LF. A close delimiter here means a form without parts.
  Status findFirstBoundary() {
    bool midLine = false;  // the buffer was cut inside an overlong line
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      std::string_view line;
      if (nl == std::string::npos) {
        if (!eof_) {
          // An unfinished line longer than a boundary line can be is discarded at once, so a long
          // preamble does not pile up in the buffer. For boundary "abc" the line is dropped beyond
          // 5 + 2 + 256 = 263 bytes.
          if (buf_.size() - pos_ > dashBoundary_.size() + 2 + kMaxPadding) {
            pos_ = buf_.size();
            midLine = true;
          }
          if (auto r = fill(); !r) return r;
          continue;
        }
        if (midLine || pos_ == buf_.size())
          return bad("multipart: body ended before the first boundary");
        line = rest();
        pos_ = buf_.size();
      } else {
        line = std::string_view(buf_).substr(pos_, nl - pos_);
        pos_ = nl + 1;
      }
      const bool crlf = line.ends_with('\r');
      if (crlf) line.remove_suffix(1);
      // This is only the end of a line whose start was thrown away, so it is skipped even if it
      // reads like a boundary.
      if (std::exchange(midLine, false)) continue;
      size_t end = line.find_last_not_of(" \t");
      line = end == std::string_view::npos ? std::string_view() : line.substr(0, end + 1);
      // An opening boundary needs its line break, while the close delimiter below may be the last
      // bytes of the body. The break found here is then required throughout: after "--abc" and
      // CRLF, the delimiter is "\r\n--abc".
      if (line == dashBoundary_ && nl != std::string::npos) {
        lineBreak_ = crlf ? "\r\n" : "\n";
        delimiter_ = lineBreak_ + dashBoundary_;
        return {};
      }
      if (line.size() == dashBoundary_.size() + 2 && line.starts_with(dashBoundary_) &&
          line.ends_with("--")) {
        closed_ = true;
        return {};
      }
      if (eof_ && pos_ == buf_.size())
        return bad("multipart: body ended before the first boundary");
    }
  }

  // Reads one part from its headers through the delimiter that ends it. The headers settle the
  // kind before any content arrives, and the part joins the form only after its content was read
  // whole.
  Status readPart() {
    std::vector<std::pair<std::string, std::string>> headers;
    if (auto r = readHeaders(headers); !r) return r;
    Kind kind = Kind::Skip;
    std::string name;
    FormFile file;
    bool dispositionSeen = false;
    for (const auto& [k, v] : headers) {
      if (equalFold(k, "Content-Type")) {
        if (file.contentType_.empty()) file.contentType_ = v;
        continue;
      }
      // Only the first Content-Disposition counts; the exchange marks it as seen even if it turns
      // out not to be usable.
      if (!equalFold(k, "Content-Disposition") || std::exchange(dispositionSeen, true)) continue;
      auto hv = parseHeaderValue(v);
      if (!hv) return bad(hv.error().wrap("multipart: bad Content-Disposition").message);
      const std::string* n = hv->param("name");
      // Parts that are not form data, or have no name, are read and dropped.
      if (!equalFold(hv->value, "form-data") || !n || n->empty()) continue;
      name = *n;
      std::optional<std::string> filename;
      // filename* wins over filename. If it cannot be decoded, the plain parameter is used
      // instead.
      if (const std::string* ext = hv->param("filename*")) filename = decodeExtValue(*ext);
      if (!filename) {
        if (const std::string* f = hv->param("filename")) filename = *f;
      }
      // An empty filename makes the part a value, not a file.
      kind = filename && !filename->empty() ? Kind::File : Kind::Value;
      if (kind == Kind::File) file.filename_ = std::move(*filename);
    }
    std::string value;
    auto sink = [&](std::string_view data) -> Status {
      if (data.empty()) return {};
      switch (kind) {
        case Kind::Skip:
          return {};
        case Kind::Value:
          // The sum runs over all values of the form, so many small fields reach the limit just as
          // one large field does.
          valueBytes_ += static_cast<int64_t>(data.size());
          if (valueBytes_ > limits_.maxValueBytes) return bad("multipart: form values too large");
          value.append(data);
          return {};
        case Kind::File:
          return appendFile(file, data);
      }
      return {};
    };
    if (auto r = readContent(sink); !r) return r;
    if (kind == Kind::Value) form_.values.emplace_back(std::move(name), std::move(value));
    if (kind == Kind::File) form_.files.emplace_back(std::move(name), std::move(file));
    return {};
  }

  // Collects header lines up to the blank line and leaves pos_ at the first content byte. The size
  // limit applies to each part separately and includes line breaks.
  Status readHeaders(std::vector<std::pair<std::string, std::string>>& headers) {
    size_t bytes = 0;
    while (true) {
      size_t nl = buf_.find('\n', pos_);
      if (nl == std::string::npos) {
        // Checked before reading on, so a header line that never ends cannot grow the buffer
        // without bound.
        if (bytes + (buf_.size() - pos_) > limits_.maxHeaderBytes)
          return bad("multipart: part headers too large");
        if (eof_) return bad("multipart: body ended inside part headers");
        if (auto r = fill(); !r) return r;
        continue;
      }
      std::string_view line = std::string_view(buf_).substr(pos_, nl - pos_);
      pos_ = nl + 1;
      bytes += line.size() + 1;
      if (bytes > limits_.maxHeaderBytes) return bad("multipart: part headers too large");
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.empty()) return {};
      // A line starting with a blank continues the previous header and is joined to it with a
      // single space. As the first line it has nothing to continue and is parsed as a header of
      // its own.
      if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
        headers.back().second += ' ';
        headers.back().second += trimBlanks(line);
        continue;
      }
      size_t colon = line.find(':');
      if (colon == std::string_view::npos || trimBlanks(line.substr(0, colon)).empty())
        return bad("multipart: malformed part header line");
      headers.emplace_back(std::string(trimBlanks(line.substr(0, colon))),
                           std::string(trimBlanks(line.substr(colon + 1))));
    }
  }

  // NeedMore means the buffer ends too early to decide. NotDelimiter means the match is plain
  // content, while Malformed fails the whole form.
  enum class After { NeedMore, Close, Next, NotDelimiter, Malformed };

  // What follows a delimiter candidate that ends at buf_[at]; for Next, *next
  // is where the following part's headers start.
  After classify(size_t at, size_t* next) const {
    std::string_view r = std::string_view(buf_).substr(at);
    if (r.empty()) return After::NeedMore;
    const char c = r[0];
    // The boundary goes on with another character, as in "--abcd" for boundary "abc", so the line
    // belongs to the content.
    if (c != '-' && c != ' ' && c != '\t' && c != '\r' && c != '\n') return After::NotDelimiter;
    if (c == '-') {
      if (r.size() < 2) return After::NeedMore;
      return r[1] == '-' ? After::Close : After::Malformed;
    }
    size_t j = r.find_first_not_of(" \t");
    if (j == std::string_view::npos)
      return r.size() > kMaxPadding ? After::Malformed : After::NeedMore;
    // For a blank followed by CRLF, j is 1 and the next part's headers start at at + 3.
    if (j > kMaxPadding) return After::Malformed;
    const std::string_view nl = lineBreak_;
    if (r.size() - j < nl.size()) {
      // A lone "\r" may be the first half of a CRLF split between two reads. A bare "\n" in a form
      // that uses CRLF is malformed.
      return nl.starts_with(r.substr(j)) ? After::NeedMore : After::Malformed;
    }
    if (r.substr(j, nl.size()) != nl) return After::Malformed;
    *next = at + j + nl.size();
    return After::Next;
  }

  template <class Sink>
  Status readContent(Sink& sink) {
    // pos_ marks the first byte not yet given to the sink, while from may run ahead of it past
    // candidates already rejected.
    size_t from = pos_;  // where the delimiter search resumes
    while (true) {
      const void* hit =
          ::memmem(buf_.data() + from, buf_.size() - from, delimiter_.data(), delimiter_.size());
      if (hit != nullptr) {
        const size_t k = static_cast<const char*>(hit) - buf_.data();
        size_t next = 0;
        switch (classify(k + delimiter_.size(), &next)) {
          case After::NotDelimiter:
            // Only the search moves on; pos_ stays, so the rejected bytes still reach the sink as
            // content.
            from = k + 1;
            continue;
          case After::Malformed:
            return bad("multipart: malformed boundary line");
          case After::NeedMore:
            if (eof_) return bad("multipart: body ended inside a part");
            // The content before the candidate is settled and goes out now. Setting pos_ to k
            // keeps the candidate itself through fill(), so it is found again at the front and
            // classified with more bytes behind it.
            if (auto r = sink(std::string_view(buf_).substr(pos_, k - pos_)); !r) return r;
            pos_ = k;
            if (auto r = fill(); !r) return r;
            from = pos_;
            continue;
          case After::Close:
            closed_ = true;
            // Steps over the "--" that closes the form. Nothing is required after it, so a body
            // may end right there.
            next = k + delimiter_.size() + 2;
            [[fallthrough]];
          case After::Next: {
            // Content stops at k, where the delimiter's own line break begins, so that break is
            // not part of the value or file.
            if (auto r = sink(std::string_view(buf_).substr(pos_, k - pos_)); !r) return r;
            pos_ = next;
            return {};
          }
        }
      }
      // No delimiter yet: hand on all but a tail that could begin one.
      const size_t keep = delimiter_.size() - 1;
      if (buf_.size() - pos_ > keep) {
        // A delimiter cut off by the end of the buffer shows at most all but one of its bytes.
        // With the 7-byte "\r\n--abc", 6 bytes are held back: of 100 unread bytes 94 go out.
        const size_t safe = buf_.size() - keep;
        if (auto r = sink(std::string_view(buf_).substr(pos_, safe - pos_)); !r) return r;
        pos_ = safe;
      }
      if (eof_) return bad("multipart: body ended inside a part");
      if (auto r = fill(); !r) return r;
      from = pos_;
    }
  }

  Status appendFile(FormFile& f, std::string_view data) {
    // The budget is shared by all files still in memory. With memoryBytes 100 and 60 bytes held by
    // one file, a second file's first 50 bytes would make 110, so the second one spills and the
    // first stays. Reaching the limit exactly does not spill.
    if (f.fd_ < 0 && memoryUsed_ + static_cast<int64_t>(data.size()) > limits_.memoryBytes) {
      auto fd = openSpillFile(spillDir_);
      if (!fd) return bad(fd.error().wrap("multipart: temporary file").message);
      // The file owns the descriptor before anything is written, so its destructor closes it if a
      // write fails.
      f.fd_ = *fd;
      if (auto w = writeAll(f.fd_, f.data_); !w)
        return bad(w.error().wrap("multipart: temporary file").message);
      // The moved bytes return to the budget for later files. The swap gives up the string's
      // storage, which clear() need not do.
      memoryUsed_ -= static_cast<int64_t>(f.data_.size());
      std::string().swap(f.data_);
    }
    if (f.fd_ >= 0) {
      if (auto w = writeAll(f.fd_, data); !w)
        return bad(w.error().wrap("multipart: temporary file").message);
    } else {
      f.data_.append(data);
      memoryUsed_ += static_cast<int64_t>(data.size());
    }
    // copyTo and readAll take this count as the length of the content, so it must grow by exactly
    // what was stored.
    f.size_ += static_cast<int64_t>(data.size());
    return {};
  }

  // The epilogue is read (and counted against the limit) so the connection
  // is left at the end of the request.
  Status drainEpilogue() {
    while (!eof_) {
      // Marks everything buffered as consumed, so fill() discards it and the buffer does not grow
      // with the epilogue.
      pos_ = buf_.size();
      if (auto r = fill(); !r) return r;
    }
    return {};
  }

  BodySource& src_;
  const MultipartLimits& limits_;
  const std::string dashBoundary_;
  const std::string spillDir_;
  std::string lineBreak_;  // "\r\n", or "\n" when the first boundary line ends so
  std::string delimiter_;  // line break + "--" + boundary
  std::string buf_;
  // Start of the unconsumed bytes in buf_; what lies before it is dropped by the next fill().
  size_t pos_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  // Counts every byte taken from the source, preamble and epilogue included.
  int64_t total_ = 0;
  // File bytes held in memory only; spilled bytes do not count.
  int64_t memoryUsed_ = 0;
  int64_t valueBytes_ = 0;
  size_t parts_ = 0;
  MultipartForm form_;
};

// The parser lives for this call alone. When it fails, the files gathered so far are destroyed
// with it, which closes their spill files. A body past maxBodyBytes is reported as tooLarge, other
// failures as invalid.
Result<MultipartForm> parseMultipartForm(BodySource& src, std::string_view boundary,
                                         const MultipartLimits& limits) {
  if (boundary.empty()) return bad("no multipart boundary");
  return MultipartParser(src, boundary, limits).run();
}

}  // namespace vorby::http
