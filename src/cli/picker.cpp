#include "cli/picker.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>

#include "base/text.h"
#include "sys/fs.h"
#include "sys/terminal.h"

namespace vorby::cli {

// How long to wait for the rest of an escape sequence after ESC. Arrow keys
// send their three bytes at once; a key press on its own leaves nothing waiting.
constexpr int kEscapeWaitMs = 25;

Key readKey(ByteSource& in) {
  int b = in.next(-1);
  if (b < 0) return Key::kError;
  switch (b) {
    case 'k':
      return Key::kUp;
    case 'j':
      return Key::kDown;
    case 'l':
      return Key::kRight;
    case 'h':
      return Key::kLeft;
    case '\r':
    case '\n':
      return Key::kEnter;
    case 'q':
    case 3:
      return Key::kQuit;
    case 'r':
      return Key::kRefresh;
    case 'n':
      return Key::kNew;
    case 'p':
      return Key::kPerm;
    case 'y':
      return Key::kSkip;
    case 0x1B:
      break;
    default:
      return Key::kNone;
  }
  int b2 = in.next(kEscapeWaitMs);
  if (b2 == -2) return Key::kError;
  if (b2 != '[') return Key::kEscape;  // lone ESC, or ESC + another byte (consumed)
  int b3 = in.next(kEscapeWaitMs);
  switch (b3) {
    case 'A':
      return Key::kUp;
    case 'B':
      return Key::kDown;
    case 'C':
      return Key::kRight;
    case 'D':
      return Key::kLeft;
    case -2:
      return Key::kError;
    default:
      return Key::kNone;
  }
}

std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n.empty() || n[0] == '.') continue;
    struct stat st {};
    if (::stat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) out.push_back(n);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return toLowerASCII(a) < toLowerASCII(b);
  });
  return out;
}

namespace {

std::string parentOf(const std::string& dir) {
  if (dir == "/" || dir.empty()) return "/";
  auto slash = dir.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : dir.substr(0, slash);
}

std::string absolute(const std::string& start) {
  std::string s = start.empty() ? "." : start;
  if (s[0] == '/') return sys::cleanPath(s);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return s;
  return sys::joinPath(buf, s);
}

void applyOptionKey(Key k, sessionOpts& opts) {
  if (k == Key::kPerm) {
    opts.skipPerms = false;
    opts.permMode = nextPermMode(opts.permMode);
  } else if (k == Key::kSkip) {
    opts.skipPerms = !opts.skipPerms;
  }
}

Screen screenOf(PickerIO& io) {
  Screen s = io.size();
  if (s.cols <= 0 || s.rows <= 0) s = Screen{80, 24};
  s.lang = io.lang;
  return s;
}

}  // namespace

std::optional<std::string> pickDir(PickerIO& io, const std::string& start, sessionOpts& opts,
                                   const std::string& home) {
  std::string dir = absolute(start);
  int sel = 0;
  while (true) {
    auto subs = subdirs(dir);
    Screen s = screenOf(io);
    std::string out;
    drawDirBrowser(out, dir, subs, sel, home, opts, s);
    io.write(out);
    Key k = readKey(io.in);
    int n = static_cast<int>(subs.size());
    switch (k) {
      case Key::kError:
        return std::nullopt;
      case Key::kUp:
        sel = std::max(0, sel - 1);
        break;
      case Key::kDown:
        sel = std::min(n, sel + 1);
        break;
      case Key::kLeft:
        dir = parentOf(dir);
        sel = 0;
        break;
      case Key::kRight:
      case Key::kEnter:
        dir = sel == 0 ? parentOf(dir) : sys::joinPath(dir, subs[static_cast<size_t>(sel - 1)]);
        sel = 0;
        break;
      case Key::kEscape:
      case Key::kQuit:
        return std::nullopt;
      case Key::kNew:
        return dir;
      case Key::kPerm:
      case Key::kSkip:
        applyOptionKey(k, opts);
        break;
      default:
        break;
    }
  }
}

PickerResult pickerLoop(PickerIO& io, const std::function<Result<std::vector<dirGroup>>()>& load,
                        std::vector<dirGroup> groups, const std::string& cwd,
                        const std::string& home, sessionOpts opts) {
  const std::string here = cwd.empty() ? "." : cwd;
  bool inSessions = false;
  int projSel = 0, group = 0, sessSel = 0;
  auto done = [&](std::string action, std::string sid, std::string dir) {
    return PickerResult{std::move(action), std::move(sid), std::move(dir), opts};
  };
  while (true) {
    Screen s = screenOf(io);
    std::string out;
    if (inSessions) {
      drawSessions(out, groups[static_cast<size_t>(group)], sessSel, home, opts, s);
    } else {
      drawProjects(out, groups, projSel, here, home, opts, s);
    }
    io.write(out);
    Key k = readKey(io.in);
    const int nGroups = static_cast<int>(groups.size());
    switch (k) {
      case Key::kError:
      case Key::kQuit:
        return done("", "", "");
      case Key::kUp:
        (inSessions ? sessSel : projSel) = std::max(0, (inSessions ? sessSel : projSel) - 1);
        break;
      case Key::kDown:
        if (inSessions) {
          sessSel = std::min(static_cast<int>(groups[static_cast<size_t>(group)].Rows.size()),
                             sessSel + 1);
        } else {
          projSel = std::min(nGroups, projSel + 1);
        }
        break;
      case Key::kRight:
      case Key::kEnter:
        if (!inSessions) {
          if (projSel == 0) {
            if (auto d = pickDir(io, here, opts, home)) return done("new", "", *d);
          } else {
            inSessions = true;
            group = projSel - 1;
            sessSel = 0;
          }
        } else {
          const auto& g = groups[static_cast<size_t>(group)];
          if (sessSel == 0) return done("new", "", g.Cwd.empty() ? here : g.Cwd);
          return done("attach", g.Rows[static_cast<size_t>(sessSel - 1)].Sid, "");
        }
        break;
      case Key::kLeft:
      case Key::kEscape:
        if (!inSessions) return done("", "", "");
        inSessions = false;
        break;
      case Key::kRefresh:
        if (auto fresh = load()) {
          groups = std::move(*fresh);
          projSel = std::min(projSel, static_cast<int>(groups.size()));
          if (inSessions) {
            if (group < static_cast<int>(groups.size())) {
              sessSel = std::min(sessSel,
                                 static_cast<int>(groups[static_cast<size_t>(group)].Rows.size()));
            } else {
              inSessions = false;
              group = 0;
            }
          }
        }
        break;
      case Key::kNew: {
        std::string start = here;
        if (inSessions && !groups[static_cast<size_t>(group)].Cwd.empty())
          start = groups[static_cast<size_t>(group)].Cwd;
        if (auto d = pickDir(io, start, opts, home)) return done("new", "", *d);
        break;
      }
      case Key::kPerm:
      case Key::kSkip:
        applyOptionKey(k, opts);
        break;
      default:
        break;
    }
  }
}

bool stdinIsTTY() { return sys::isTerminal(STDIN_FILENO); }

namespace {

// Buffered standard input with timed reads.
// A stop request (SIGTERM, SIGINT from outside) ends the wait like end of input,
// so the picker unwinds and restores the terminal.
class StdinSource : public ByteSource {
 public:
  explicit StdinSource(std::stop_token stop) : stop_(stop) {}
  int next(int timeoutMs) override {
    if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_++]);
    int waited = 0;
    while (true) {
      if (stop_.stop_requested()) return -2;
      int slice = timeoutMs < 0 ? 200 : std::min(200, timeoutMs - waited);
      pollfd p{STDIN_FILENO, POLLIN, 0};
      int r = ::poll(&p, 1, slice);
      if (r > 0) break;
      if (r < 0 && errno != EINTR) return -2;
      waited += slice;
      if (timeoutMs >= 0 && waited >= timeoutMs) return -1;
    }
    ssize_t n = ::read(STDIN_FILENO, buf_, sizeof buf_);
    if (n <= 0) return -2;
    len_ = static_cast<size_t>(n);
    pos_ = 1;
    return static_cast<unsigned char>(buf_[0]);
  }

 private:
  std::stop_token stop_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

void writeOut(const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Raw mode and the alternate screen for the picker's lifetime; restored on
// every way out, including a crash signal.
class FullScreen {
 public:
  static Result<std::unique_ptr<FullScreen>> enter() {
    auto raw = sys::RawMode::enable(STDIN_FILENO);
    if (!raw) return std::unexpected(raw.error());
    auto fs = std::unique_ptr<FullScreen>(new FullScreen(std::move(*raw)));
    writeOut("\033[?1049h\033[?25l");
    return fs;
  }
  ~FullScreen() {
    writeOut("\033[?25h\033[?1049l");
    raw_->restore();
    active() = nullptr;
  }

 private:
  explicit FullScreen(std::unique_ptr<sys::RawMode> raw) : raw_(std::move(raw)) {
    active() = this;
    for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGHUP}) std::signal(sig, onFatal);
  }
  static FullScreen*& active() {
    static FullScreen* a = nullptr;
    return a;
  }
  static void onFatal(int sig) {
    // Best effort: give the user their terminal back before dying.
    static const char kRestore[] = "\033[?25h\033[?1049l";
    [[maybe_unused]] auto n = ::write(STDOUT_FILENO, kRestore, sizeof kRestore - 1);
    if (active()) active()->raw_->restore();
    std::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  std::unique_ptr<sys::RawMode> raw_;
};

Screen realSize() {
  auto s = sys::terminalSize(STDOUT_FILENO);
  if (!s) s = sys::terminalSize(STDIN_FILENO);
  if (!s) return Screen{80, 24};
  return Screen{s->cols, s->rows};
}

std::string currentDir() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

}  // namespace

Result<PickerResult> runPicker(std::stop_token stop, sessionOpts opts,
                               const std::function<Result<std::vector<CLISessionRow>>()>& rows,
                               const std::string& home, Lang lang) {
  if (!stdinIsTTY())
    return fail("{}", pick(lang,
                           "needs an interactive terminal; in a script use `vorby new` / "
                           "`vorby attach <sid>`",
                           "需要交互终端;脚本里请用 `vorby new` / `vorby attach <sid>`"));
  auto load = [&]() -> Result<std::vector<dirGroup>> {
    auto r = rows();
    if (!r) return std::unexpected(r.error());
    return groupByDir(*r);
  };
  auto groups = load();
  if (!groups) return std::unexpected(groups.error());
  std::string cwd = currentDir();
  auto screen = FullScreen::enter();
  if (!screen) return std::unexpected(screen.error());
  StdinSource in(stop);
  PickerIO io{in, writeOut, realSize, lang};
  return pickerLoop(io, load, std::move(*groups), cwd, home, opts);
}

Result<std::optional<std::string>> browseDir(std::stop_token stop, const std::string& start,
                                             sessionOpts& opts, const std::string& home,
                                             Lang lang) {
  if (!stdinIsTTY())
    return fail("{}",
                pick(lang, "needs an interactive terminal; name the folder with `vorby new <dir>`",
                     "需要交互终端;用 `vorby new <dir>` 直接指定目录"));
  auto screen = FullScreen::enter();
  if (!screen) return std::unexpected(screen.error());
  StdinSource in(stop);
  PickerIO io{in, writeOut, realSize, lang};
  return pickDir(io, start, opts, home);
}

}  // namespace vorby::cli
