#include "transcript/parallel_read.h"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include "base/thread.h"
#include "sys/cores.h"

namespace vorby::transcript {

std::vector<FilePiece> cutIntoPieces(const std::vector<int64_t>& sizes, int64_t pieceBytes) {
  std::vector<FilePiece> out;
  pieceBytes = std::max<int64_t>(pieceBytes, 1);
  for (size_t f = 0; f < sizes.size(); ++f) {
    // The last piece takes whatever remains below two pieces' size, so no
    // sliver is left at the end.
    int64_t begin = 0;
    // (Compared as two halves: twice a piece of "no cut" overflows.)
    while (sizes[f] - begin >= pieceBytes && sizes[f] - begin - pieceBytes >= pieceBytes) {
      out.push_back({f, begin, begin + pieceBytes, begin == 0, false});
      begin += pieceBytes;
    }
    out.push_back({f, begin, -1, begin == 0, true});
  }
  return out;
}

int64_t pieceBytesFor(int64_t total, int workers) {
  if (workers <= 1) return std::numeric_limits<int64_t>::max();
  constexpr int64_t kMinPiece = 1 << 20;
  return std::max<int64_t>(kMinPiece, total / (static_cast<int64_t>(workers) * 16));
}

int workersOf(const ReadSpread& spread) { return sys::readerWorkers(spread.workers); }

std::vector<FilePiece> piecesOf(const std::vector<int64_t>& sizes, const ReadSpread& spread) {
  int64_t total = 0;
  for (int64_t s : sizes) total += std::max<int64_t>(s, 0);
  int64_t piece =
      spread.pieceBytes > 0 ? spread.pieceBytes : pieceBytesFor(total, workersOf(spread));
  return cutIntoPieces(sizes, piece);
}

// Reads of a quarter megabyte: large enough that a system call's cost does
// not count, small enough to stay in the core's cache while its lines are
// looked at.
constexpr size_t kPieceChunk = 256 * 1024;

PieceLines::PieceLines(int fd, const FilePiece& piece, const LineMemory& lines)
    : reader_(fd, piece.begin > 0 ? piece.begin - 1 : 0, kPieceChunk),
      end_(piece.end),
      skipFirst_(piece.begin > 0) {
  lines.applyTo(reader_);
}

bool PieceLines::next(LineReader::Line& line) {
  if (done_) return false;
  if (skipFirst_) {
    // Read from the byte before the cut: the rest of the line that holds it
    // (just its "\n" when the cut falls at a line's start) is the piece
    // before's.
    skipFirst_ = false;
    if (!reader_.next(line) || !line.complete) {
      done_ = true;
      return false;
    }
    base_ = line.end;
  }
  if (!reader_.next(line) || (end_ >= 0 && line.start >= end_)) {
    done_ = true;
    return false;
  }
  covered_ = line.end - base_;
  return true;
}

Crew threadsFor(int workers) {
  return [workers](const std::function<void()>& body) {
    std::vector<std::jthread> helpers;
    for (int i = 1; i < workers; ++i) {
      auto t = startThread(body);
      if (!t) break;  // fewer workers; the calling thread always is one
      helpers.push_back(std::move(*t));
    }
    body();
  };
}

size_t runInOrderCore(size_t n, const OrderedRun& how,
                      const std::function<size_t(size_t, std::stop_token)>& work,
                      const std::function<bool(size_t)>& emit) {
  std::stop_source halt;
  std::stop_callback link(how.stop, [&] { halt.request_stop(); });
  std::mutex mu;
  std::condition_variable cv;
  size_t nextTake = 0, nextEmit = 0;
  std::vector<char> done(n, 0);
  std::vector<size_t> weight(n, 0);
  size_t held = 0;  // the weight of the results done and not handed out
  bool quit = false;
  const size_t ahead = std::max<size_t>(how.ahead, 1);
  const std::thread::id caller = std::this_thread::get_id();
  // Progress holds: with no piece waiting to be handed out nothing is held.
  auto canTake = [&] {
    return nextTake < n && nextTake < nextEmit + ahead &&
           (how.heldMost == 0 || held < how.heldMost);
  };
  auto take = [&](std::unique_lock<std::mutex>& lk) {
    size_t i = nextTake++;
    lk.unlock();
    size_t w = work(i, halt.get_token());
    lk.lock();
    done[i] = 1;
    weight[i] = w;
    held += w;
    cv.notify_all();
  };
  auto body = [&] {
    std::unique_lock lk(mu);
    if (std::this_thread::get_id() != caller) {
      while (true) {
        cv.wait(lk, [&] { return quit || (canTake() && !halt.stop_requested()); });
        if (quit) return;
        take(lk);
      }
    }
    while (nextEmit < n && !halt.stop_requested()) {
      if (done[nextEmit]) {
        size_t i = nextEmit++;
        held -= weight[i];
        cv.notify_all();  // room for one more ahead
        lk.unlock();
        bool more = emit(i);
        lk.lock();
        if (!more) halt.request_stop();
      } else if (canTake()) {
        take(lk);
      } else {
        cv.wait(lk);  // for the piece a helper is reading
      }
    }
    quit = true;
    cv.notify_all();
  };
  if (how.crew && n > 1)
    how.crew(body);
  else
    body();
  return nextEmit;
}

}  // namespace vorby::transcript
