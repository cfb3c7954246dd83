// A streaming multipart/form-data parser (RFC 7578 over RFC 2046's framing).
//
// The body is pulled from a BodySource in chunks and never held whole: file
// content stays in memory up to a shared budget, and a file that would pass
// it moves to an anonymous temporary file (created unlinked, so nothing is left
// on disk whichever way the request ends, a crash included). The parser also
// owns the request's limits: at most maxBodyBytes are read (one byte more is
// the "too large" error), and no read starts after the deadline.
//
// Framing accepted: an optional preamble; "--" boundary lines ended by CRLF
// (or by LF when the first one is, as some clients send); part headers up to
// an empty line; content up to the next line break + "--" boundary; the close
// delimiter "--" boundary "--" and an epilogue, which is read and discarded.
// A "--" boundary run inside content that is followed by anything but "--",
// blanks or a line break is content; one followed by a blank or line break
// that does not end the line properly is an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vorby::http {

// Where body bytes come from.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes into buf; 0 only at the end of the body.
  virtual Result<size_t> read(char* buf, size_t n) = 0;
};

struct MultipartLimits {
  // Largest body accepted; reading one byte more fails with tooLarge.
  int64_t maxBodyBytes = 32 << 20;
  // File content kept in memory, all files together; beyond it a file spills.
  int64_t memoryBytes = 8 << 20;
  // Directory for spilled content (the service passes its configured $TMPDIR); empty means /tmp.
  std::string spillDir;
  // No read starts at or after this time.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // The clock the deadline is read on (tests replace it).
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
  // Values of parts without a file name, all together.
  int64_t maxValueBytes = 1 << 20;
  size_t maxParts = 1000;
  // One part's header block.
  size_t maxHeaderBytes = 16 << 10;
};

// One uploaded file: its content in memory or in an unlinked temporary file
// that closes with this object. Move-only.
class FormFile {
 public:
  FormFile() = default;
  ~FormFile();
  FormFile(FormFile&& o) noexcept;
  FormFile& operator=(FormFile&& o) noexcept;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The file name as the client sent it (may hold a path; never trust it).
  const std::string& filename() const { return filename_; }
  // The part's Content-Type header; empty when absent.
  const std::string& contentType() const { return contentType_; }
  int64_t size() const { return size_; }
  bool inMemory() const { return fd_ < 0; }

  // Writes the whole content to fd (from its current offset); the number of
  // bytes written, or the first read or write error.
  Result<int64_t> copyTo(int fd) const;
  // The whole content as a string.
  Result<std::string> readAll() const;

 private:
  friend class MultipartParser;
  std::string filename_;
  std::string contentType_;
  int64_t size_ = 0;
  std::string data_;
  int fd_ = -1;
};

struct MultipartForm {
  std::vector<std::pair<std::string, std::string>> values;  // parts without a file name
  std::vector<std::pair<std::string, FormFile>> files;      // parts with one, in body order

  // The first file sent under a form name, or nullptr.
  const FormFile* file(std::string_view name) const;
};

// The boundary of a multipart/form-data Content-Type header. Errors: another
// media type, a missing or empty boundary, or one RFC 2046 does not allow.
Result<std::string> multipartBoundary(std::string_view contentType);

// Reads the whole body from src and parses it. On any error nothing is kept:
// every spilled file is already closed (and so gone) when this returns.
Result<MultipartForm> parseMultipartForm(BodySource& src, std::string_view boundary,
                                         const MultipartLimits& limits);

}  // namespace vorby::http
