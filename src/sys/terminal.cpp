#include "sys/terminal.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vorby::sys {

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

bool isCharDevice(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
}

Result<TermSize> terminalSize(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return fail("terminal size: {}", std::strerror(errno));
  return TermSize{ws.ws_col, ws.ws_row};
}

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail("raw mode: {}", std::strerror(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return fail("raw mode: {}", std::strerror(errno));
  return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

void RawMode::restore() {
  if (!active_) return;
  active_ = false;
  ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

RawMode::~RawMode() { restore(); }

}  // namespace vorby::sys
