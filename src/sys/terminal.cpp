#include "sys/terminal.h"

#include <fcntl.h>
#include <stdlib.h>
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

Result<PtyPair> PtyPair::open(TermSize size) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0) return fail("open pty: {}", std::strerror(errno));
  PtyPair pty(master, -1);
  char name[128];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 ||
      ::ptsname_r(master, name, sizeof name) != 0)
    return fail("open pty: {}", std::strerror(errno));
  pty.slavePath_ = name;
  pty.slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.slave_ < 0) return fail("open {}: {}", name, std::strerror(errno));
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(size.cols);
  ws.ws_row = static_cast<unsigned short>(size.rows);
  if (::ioctl(pty.slave_, TIOCSWINSZ, &ws) != 0) return fail("pty size: {}", std::strerror(errno));
  return pty;
}

PtyPair::~PtyPair() {
  if (master_ >= 0) ::close(master_);
  closeSlave();
}

void PtyPair::closeSlave() {
  if (slave_ >= 0) ::close(slave_);
  // The -1 makes a second call, or the destructor after an explicit call, do nothing.
  slave_ = -1;
}

Result<std::unique_ptr<RawMode>> RawMode::enable(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return fail("raw mode: {}", std::strerror(errno));
  termios raw = saved;
  ::cfmakeraw(&raw);
  // A read blocks until at least one byte is there, with no timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSAFLUSH, &raw) != 0) return fail("raw mode: {}", std::strerror(errno));
  return std::unique_ptr<RawMode>(new RawMode(fd, saved));
}

void RawMode::restore() {
  // Restores once only: TCSAFLUSH discards unread input, so a repeat from the destructor could
  // lose keys typed since.
  if (!active_) return;
  active_ = false;
  ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

RawMode::~RawMode() { restore(); }

}  // namespace vorby::sys
