#include "transcript/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "sys/fs.h"

namespace vorby::transcript {

std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

namespace {

// The buffer of the last reader on this thread, handed to the next one: a
// walk over thousands of transcripts then grows and faults in one buffer, not
// one per file. Buffers grown past kKeepBytes by a very long line are freed.
struct SpareBuffer {
  std::unique_ptr<char[]> buf;
  size_t cap = 0;
};
thread_local SpareBuffer spare;
constexpr size_t kKeepBytes = 8 << 20;
// The most a budgeted reader leaves its thread: idle buffers are outside
// the budget, and a service has many threads.
constexpr size_t kKeepBudgeted = 2 << 20;

}  // namespace

void trimSpareLineBuffer(size_t bytes) {
  if (spare.cap > bytes) {
    spare.buf.reset();
    spare.cap = 0;
  }
}

LineReader::LineReader(int fd, int64_t offset, size_t chunkSize)
    : fd_(fd), offset_(offset), fileOffset_(offset), chunk_(chunkSize) {
  if (spare.buf) {
    buf_ = std::move(spare.buf);
    cap_ = spare.cap;
    spare.cap = 0;
  }
}

LineReader::~LineReader() {
  // A buffer drawn from the budget is kept for the thread's next reader only
  // when small (the usual one-chunk buffer); what it held goes back.
  if (budget_) {
    if (buf_ && cap_ <= kKeepBudgeted && cap_ > spare.cap) {
      spare.buf = std::move(buf_);
      spare.cap = cap_;
    }
    if (heldBytes_ > 0) budget_->release(heldBytes_);
    return;
  }
  if (buf_ && cap_ <= kKeepBytes && cap_ > spare.cap) {
    spare.buf = std::move(buf_);
    spare.cap = cap_;
  }
}

bool LineReader::fill() {
  if (eof_ || error_) return false;
  if (limit_ >= 0 && fileOffset_ >= limit_) {
    eof_ = true;
    return false;
  }
  // Make room: drop consumed bytes, grow when a line fills the buffer.
  if (head_ > 0) {
    std::memmove(buf_.get(), buf_.get() + head_, tail_ - head_);
    tail_ -= head_;
    scanned_ -= head_;
    head_ = 0;
  }
  if (cap_ - tail_ < chunk_ / 2 || !buf_) {
    // Never beyond what the longest line held needs (next() stops holding a
    // line once it has more than maxLine_ bytes).
    size_t want = std::min(std::max(cap_ * 2, tail_ + chunk_), std::max(maxLine_, tail_) + chunk_);
    if (budget_ && !reserve(want)) return false;
    auto bigger = std::make_unique_for_overwrite<char[]>(want + kLinePadding);
    if (tail_ > 0) std::memcpy(bigger.get(), buf_.get(), tail_);
    buf_ = std::move(bigger);
    cap_ = want;
    if (budget_) trimHold();
  }
  // A chunk at a time (more while one line fills the buffer), however large a
  // reused buffer is: readers often stop early.
  size_t room = std::min(cap_ - tail_, std::max(chunk_, tail_ - head_));
  if (tail_ < maxLine_ + chunk_) room = std::min(room, maxLine_ + chunk_ - tail_);
  if (limit_ >= 0) room = static_cast<size_t>(std::min<int64_t>(room, limit_ - fileOffset_));
  // pread refuses a range whose end does not fit in a file offset; nothing
  // can be stored beyond it anyway.
  room = static_cast<size_t>(
      std::min<int64_t>(static_cast<int64_t>(room),
                        std::numeric_limits<int64_t>::max() - std::max<int64_t>(fileOffset_, 0)));
  if (room == 0) {
    eof_ = true;
    return false;
  }
  while (true) {
    ssize_t n = ::pread(fd_, buf_.get() + tail_, room, fileOffset_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error_ = Error{std::string("read: ") + std::strerror(errno)};
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    tail_ += static_cast<size_t>(n);
    fileOffset_ += n;
    bytesRead_ += n;
    peakHeld_ = std::max(peakHeld_, tail_ - head_);
    std::memset(buf_.get() + tail_, 0, kLinePadding);
    return true;
  }
}

void LineReader::setBudget(Budget* budget, std::stop_token stop, std::chrono::milliseconds wait) {
  budget_ = budget;
  budgetStop_ = std::move(stop);
  budgetWait_ = wait;
  // Every byte this reader holds must come from the budget: the thread's
  // spare buffer is kept when the budget has room for it at once, else it
  // goes back.
  if (buf_ && tail_ == 0 && cap_ + kLinePadding <= budget_->capacity() &&
      budget_->tryAcquire(cap_ + kLinePadding)) {
    heldBytes_ = cap_ + kLinePadding;
    return;
  }
  if (buf_ && tail_ == 0) {
    if (cap_ > spare.cap) {
      spare.buf = std::move(buf_);
      spare.cap = cap_;
    }
    buf_.reset();
    cap_ = 0;
  }
}

bool LineReader::reserve(size_t want) {
  // The new buffer and the old one live together while the bytes move over.
  const size_t need = budget_->clamp(want + kLinePadding + (buf_ ? cap_ + kLinePadding : 0));
  if (need <= heldBytes_) return true;
  if (budget_->tryAcquire(need - heldBytes_)) {
    heldBytes_ = need;
    return true;
  }
  // Never wait while holding: let go of the buffer (its bytes are read again
  // from the file) and wait in line for the whole of the new one.
  if (buf_) {
    fileOffset_ = offset_;
    scanned_ = head_ = tail_ = 0;
    buf_.reset();
    cap_ = 0;
  }
  if (heldBytes_ > 0) budget_->release(heldBytes_);
  heldBytes_ = 0;
  const size_t fresh = budget_->clamp(want + kLinePadding);
  if (!budget_->acquire(fresh, budgetStop_, budgetWait_)) {
    error_ = Error{"line memory busy", ErrorKind::unavailable};
    return false;
  }
  heldBytes_ = fresh;
  return true;
}

void LineReader::trimHold() {
  const size_t keep = budget_->clamp(cap_ + kLinePadding);
  if (heldBytes_ > keep) {
    budget_->release(heldBytes_ - keep);
    heldBytes_ = keep;
  }
}

bool LineReader::next(Line& line) {
  while (true) {
    const char* base = buf_ ? buf_.get() : nullptr;
    if (base && scanned_ < tail_) {
      const void* nl = std::memchr(base + scanned_, '\n', tail_ - scanned_);
      if (nl) {
        size_t endIdx = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
        line.text = std::string_view(base + head_, endIdx - head_);
        line.start = offset_;
        line.end = offset_ + static_cast<int64_t>(endIdx - head_);
        line.complete = true;
        line.oversized = endIdx - head_ > maxLine_;
        if (line.oversized) line.text = std::string_view(base + endIdx, 0);
        offset_ = line.end;
        head_ = scanned_ = endIdx;
        return true;
      }
      scanned_ = tail_;
      if (tail_ - head_ > maxLine_) return skipLong(line);
    }
    if (fill()) continue;
    if (error_ || head_ == tail_) return false;
    // The last piece, without its "\n".
    line.text = std::string_view(buf_.get() + head_, tail_ - head_);
    line.start = offset_;
    line.end = offset_ + static_cast<int64_t>(tail_ - head_);
    line.complete = false;
    line.oversized = false;
    head_ = scanned_ = tail_;
    return true;
  }
}

bool LineReader::skipLong(Line& line) {
  line.start = offset_;
  line.oversized = true;
  while (true) {
    // Drop what is held (fill() then reads a chunk at a time) and look on.
    offset_ += static_cast<int64_t>(tail_ - head_);
    head_ = scanned_ = tail_;
    if (!fill()) {
      if (error_) return false;
      line.text = std::string_view(buf_.get() + head_, 0);
      line.end = offset_;
      line.complete = false;
      return true;
    }
    const char* base = buf_.get();
    if (const void* nl = std::memchr(base + head_, '\n', tail_ - head_)) {
      size_t endIdx = static_cast<size_t>(static_cast<const char*>(nl) - base) + 1;
      line.text = std::string_view(base + endIdx, 0);
      line.end = offset_ + static_cast<int64_t>(endIdx - head_);
      line.complete = true;
      offset_ = line.end;
      head_ = scanned_ = endIdx;
      return true;
    }
  }
}

Result<FileHandle> FileHandle::open(const std::string& path) {
  auto f = sys::openRegularFile(path);
  if (!f) return std::unexpected(f.error());
  return FileHandle(f->release());
}

FileHandle& FileHandle::operator=(FileHandle&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> readFull(int fd, int64_t offset, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, offset + static_cast<int64_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return fail("read: {}", std::strerror(errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

}  // namespace vorby::transcript
