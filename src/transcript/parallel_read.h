// Reading many transcripts on every core the process may use, with answers
// that do not depend on how the work was shared out.
//
// The work is cut into pieces: a file each, and a file larger than a piece's
// size into byte ranges, each holding the lines that start inside it (a line
// across a cut belongs to the piece where it starts, and is read whole by
// it). Workers take pieces in order; the caller's thread hands out finished
// ones strictly in that order, so whatever is merged from them comes out the
// same on one worker or many. Workers stay at most `ahead` pieces past the
// next one to hand out, which bounds what is held however large the corpus.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "transcript/line_reader.h"

namespace vorby::transcript {

// Lines of one file whose first byte lies in [begin, end); end -1 for up to
// wherever the file ends when it is read (so a file growing while read is
// read on to its end, as a plain read would).
struct FilePiece {
  size_t file = 0;  // index into the caller's list of files
  int64_t begin = 0, end = -1;
  bool first = true;  // begin == 0
  bool last = true;   // end == -1
};

// Cuts files of the given sizes into pieces of about pieceBytes, in file
// order and each file's pieces in byte order. A size of 0 or less makes one piece.
std::vector<FilePiece> cutIntoPieces(const std::vector<int64_t>& sizes, int64_t pieceBytes);

// The piece size for `total` bytes on `workers` workers: small enough that a
// few large files keep every worker busy, large enough that the cost of a
// cut (one partial line read twice) does not count.
int64_t pieceBytesFor(int64_t total, int workers);

// How a read of many files is shared out: on `workers` threads (0: every
// core the process may use, sys/cores.h), big files cut into pieces of
// `pieceBytes` (0: pieceBytesFor the corpus). Neither changes an answer.
struct ReadSpread {
  int workers = 0;
  int64_t pieceBytes = 0;
};
// The workers this spread means.
int workersOf(const ReadSpread& spread);
// Pieces of files of these sizes as the spread cuts them.
std::vector<FilePiece> piecesOf(const std::vector<int64_t>& sizes, const ReadSpread& spread);

// Reads the lines of one piece of an open file.
class PieceLines {
 public:
  PieceLines(int fd, const FilePiece& piece, const LineMemory& lines);
  // The next line starting inside the piece; false after its last one (or a read error).
  bool next(LineReader::Line& line);
  // Bytes of the file the piece's lines cover so far: the pieces of a file
  // read to the end add up to the bytes a single read of it covers.
  int64_t bytesCovered() const { return covered_; }
  const LineReader& reader() const { return reader_; }

 private:
  LineReader reader_;
  int64_t end_;
  bool skipFirst_;
  bool done_ = false;
  int64_t base_ = 0;  // where the piece's first line starts
  int64_t covered_ = 0;
};

// Runs `body` on the calling thread and on up to n - 1 more threads at once,
// returning when every run has returned. The default starts threads for the
// call (base/thread.h: those that cannot start leave the work to fewer);
// the scanner passes its own long-lived helpers.
using Crew = std::function<void(const std::function<void()>& body)>;
Crew threadsFor(int workers);

// How far workers may run ahead of the hand-out. Pieces differ in size, so a
// window of many pieces keeps every worker busy past a slow one; what their
// results hold (hits, counted messages) is bounded apart, by weight.
struct OrderedRun {
  Crew crew;
  size_t ahead = 16;  // pieces taken but not handed out, at most
  // The weight of the results done but not handed out, at most; 0 for no
  // bound. Workers take no new piece while it is reached.
  size_t heldMost = 0;
  std::stop_token stop;  // ends the run between pieces
};

// work(i, stop) for every i in [0, n), on the crew; emit(i, result) on the
// calling thread for i = 0, 1, … in order, as soon as each is ready. emit
// returning false ends the run (pieces under way are told through `stop`).
// weigh (when given) says what a result weighs against heldMost. Returns the
// number of pieces handed out.
template <class R>
size_t runInOrder(size_t n, const OrderedRun& how,
                  const std::function<R(size_t, std::stop_token)>& work,
                  const std::function<bool(size_t, R&)>& emit,
                  const std::function<size_t(const R&)>& weigh = {});

// The order keeping of runInOrder without its results: work(i, stop) leaves
// piece i's result where emit(i) finds it, and answers its weight.
size_t runInOrderCore(size_t n, const OrderedRun& how,
                      const std::function<size_t(size_t, std::stop_token)>& work,
                      const std::function<bool(size_t)>& emit);

template <class R>
size_t runInOrder(size_t n, const OrderedRun& how,
                  const std::function<R(size_t, std::stop_token)>& work,
                  const std::function<bool(size_t, R&)>& emit,
                  const std::function<size_t(const R&)>& weigh) {
  // A slot per piece; only those between the next handed out and the
  // workers' front hold a result.
  std::vector<std::optional<R>> slots(n);
  return runInOrderCore(
      n, how,
      [&](size_t i, std::stop_token st) -> size_t {
        slots[i].emplace(work(i, st));
        return weigh ? weigh(*slots[i]) : 0;
      },
      [&](size_t i) {
        bool more = emit(i, *slots[i]);
        slots[i].reset();
        return more;
      });
}

}  // namespace vorby::transcript
