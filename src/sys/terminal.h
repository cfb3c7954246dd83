// The terminal seam: for the full-screen picker raw mode on and off, the
// window size, and whether a descriptor is a terminal; for the browser
// terminal a new pseudo-terminal.
#pragma once

#include <termios.h>

#include <memory>
#include <utility>

#include "base/error.h"

namespace vorby::sys {

bool isTerminal(int fd);
// True when fd is a character device (a terminal, /dev/null, ...), not a file or pipe.
bool isCharDevice(int fd);

struct TermSize {
  int cols = 0, rows = 0;
};
// The terminal's size; an error when fd is no terminal or reports none.
Result<TermSize> terminalSize(int fd);

// A new pseudo-terminal: both ends are close-on-exec from the moment they
// exist, so a program that another thread starts meanwhile (a tmux server,
// which lives on) inherits neither. The child meant to run on the terminal
// gets the slave through dup2, which clears the flag on the copy. Owns both
// descriptors until released or closed.
class PtyPair {
 public:
  // Opens the pair with the slave's window set to size.
  static Result<PtyPair> open(TermSize size);
  PtyPair(PtyPair&& o) noexcept
      : master_(o.master_), slave_(o.slave_), slavePath_(std::move(o.slavePath_)) {
    o.master_ = o.slave_ = -1;
  }
  PtyPair& operator=(PtyPair&&) = delete;
  ~PtyPair();
  int master() const { return master_; }
  int slave() const { return slave_; }
  // The slave's path (/dev/pts/N), for a child that opens it as its terminal.
  const std::string& slavePath() const { return slavePath_; }
  // Hands the master over to the caller.
  int releaseMaster() { return std::exchange(master_, -1); }
  void closeSlave();

 private:
  PtyPair(int master, int slave) : master_(master), slave_(slave) {}
  int master_ = -1, slave_ = -1;
  std::string slavePath_;
};

// Puts fd into raw mode (no echo, no line buffering, no signal keys, no output
// processing) and restores the saved mode when destroyed or restore()d.
class RawMode {
 public:
  static Result<std::unique_ptr<RawMode>> enable(int fd);
  ~RawMode();
  void restore();
  RawMode(const RawMode&) = delete;
  RawMode& operator=(const RawMode&) = delete;

 private:
  RawMode(int fd, const termios& saved) : fd_(fd), saved_(saved) {}
  int fd_;
  termios saved_;
  bool active_ = true;
};

}  // namespace vorby::sys
