// The raw-terminal seam for the full-screen picker: raw mode on and off, the
// window size, and whether a descriptor is a terminal.
#pragma once

#include <termios.h>

#include <memory>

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
