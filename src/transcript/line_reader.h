// Reading a transcript line by line from a byte offset, in bounded chunks, so
// that files of hundreds of megabytes are never held whole. The buffer grows
// to the longest line met, up to a cap: a longer line (a damaged file, one
// without newlines) is read through without being kept and handed out as an
// empty, oversized line, so its bytes still count in every offset. Every line
// handed out is followed in memory by at least kLinePadding readable bytes,
// which simdjson's on-demand parser needs past the end of its input.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/budget.h"
#include "base/error.h"

namespace vorby::transcript {

inline constexpr size_t kLinePadding = 64;  // simdjson::SIMDJSON_PADDING

// The longest line a reader holds. Claude Code's lines stay far below it: the
// Messages API takes requests of at most 32 MB, pictures included, and a line
// holds one message. Longer lines are damage and are passed over.
inline constexpr size_t kMaxLineBytes = 32 << 20;

// Removes all trailing "\r" and "\n" characters.
std::string_view trimLineEnd(std::string_view s);

class LineReader {
 public:
  struct Line {
    std::string_view text;   // the line's bytes, its "\n" included when complete
    int64_t start = 0;       // file offset of the first byte
    int64_t end = 0;         // file offset just past the last byte
    bool complete = false;   // ended by "\n"
    bool oversized = false;  // longer than the cap: text is empty, start and end are real
  };

  // Reads fd (not owned) from `offset` with pread, so the fd's own position is unused.
  explicit LineReader(int fd, int64_t offset = 0, size_t chunkSize = 1024 * 1024);
  ~LineReader();
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // Stops reading at this file offset: a line that would end past it is not returned.
  void setLimit(int64_t end) { limit_ = end; }
  // The longest line held (kMaxLineBytes unless set); at least 1.
  void setMaxLine(size_t bytes) { maxLine_ = std::max<size_t>(bytes, 1); }
  // Draws the buffer from `budget`, which other readers share, so that many
  // readers of long lines at once take turns instead of holding their lines
  // together. A reader that needs more lets go of what it holds (the bytes
  // are read again), then waits in line for the whole, at most `wait` and
  // while `stop` lets it; when that fails the read ends with an error of kind
  // unavailable ("busy"). Set before the first next().
  void setBudget(Budget* budget, std::stop_token stop, std::chrono::milliseconds wait);

  // The next line. At the end of the file a last piece without "\n" is handed
  // out once with complete == false. False at the end or after a read error.
  bool next(Line& line);

  // The read error that ended next(), if any.
  const std::optional<Error>& error() const { return error_; }
  // Offset just past the last line handed out (the start offset before any).
  int64_t offset() const { return offset_; }
  // Bytes read from the file so far.
  int64_t bytesRead() const { return bytesRead_; }
  // The most bytes of the file held at once: what the longest line cost.
  size_t peakHeld() const { return peakHeld_; }

 private:
  bool fill();                 // reads more; false at end of file, at the limit or on error
  bool skipLong(Line& line);   // reads through the rest of an oversized line
  bool reserve(size_t bytes);  // the budget for growing to `bytes`; false when busy
  void trimHold();             // gives back what the buffer no longer needs

  int fd_;
  int64_t offset_;      // file offset of buf_[head_]
  int64_t fileOffset_;  // file offset of buf_[tail_]
  int64_t limit_ = -1;
  size_t chunk_;
  size_t maxLine_ = kMaxLineBytes;
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;  // usable bytes, kLinePadding more are allocated
  size_t head_ = 0, tail_ = 0, scanned_ = 0;
  bool eof_ = false;
  int64_t bytesRead_ = 0;
  size_t peakHeld_ = 0;
  std::optional<Error> error_;
  Budget* budget_ = nullptr;
  std::stop_token budgetStop_;
  std::chrono::milliseconds budgetWait_{0};
  size_t heldBytes_ = 0;  // what the buffer holds of the budget
};

// Where the readers of one piece of work take their line memory from: none
// (as for the command line, which runs one walk at a time), or a budget shared
// with other work, waited for at most `wait` and while `stop` lets it.
struct LineMemory {
  Budget* budget = nullptr;
  // The JSON parser's memory for long lines (od::ParseTurn), shared the same way.
  Budget* parse = nullptr;
  std::stop_token stop;
  std::chrono::milliseconds wait{0};
  void applyTo(LineReader& r) const {
    if (budget) r.setBudget(budget, stop, wait);
  }
};

// Frees the buffer this thread keeps for its next reader when it is larger
// than `bytes` (for a thread that goes idle after a walk of long lines).
void trimSpareLineBuffer(size_t bytes);

// True when a reader ended because its share of the line memory did not come.
inline bool endedBusy(const LineReader& r) {
  return r.error() && r.error()->kind == ErrorKind::unavailable;
}

// Opens a regular file for reading (sys::openRegularFile: a FIFO or a device
// under a transcript's name is refused, never waited on); the fd is closed by the holder.
class FileHandle {
 public:
  static Result<FileHandle> open(const std::string& path);
  FileHandle(FileHandle&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  FileHandle& operator=(FileHandle&& o) noexcept;
  ~FileHandle();
  int fd() const { return fd_; }

 private:
  explicit FileHandle(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Reads until buf is full, the file ends or a read fails; returns the bytes read
// or the error (with nothing read so far reported as the error).
Result<size_t> readFull(int fd, int64_t offset, char* buf, size_t n);

}  // namespace vorby::transcript
