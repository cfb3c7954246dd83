#include "cli/picker_draw.h"

#include <algorithm>

#include "base/display_safe.h"
#include "base/lang.h"
#include "base/text.h"

namespace vorby::cli {

size_t displayWidth(std::string_view s) {
  size_t w = 0;
  bool inEscape = false;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (inEscape) {
      if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) inEscape = false;
      continue;
    }
    if (r == 0x1B) {
      inEscape = true;
      continue;
    }
    w += r >= 0x1100 ? 2 : 1;
  }
  return w;
}

std::string truncWidth(std::string_view s, int max) {
  if (static_cast<int>(displayWidth(s)) <= max) return std::string(s);
  std::string out;
  int w = 0;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    char32_t r = decodeRune(s, i, &len);
    if (r == 0x1B) {
      // Copy the whole escape sequence.
      size_t j = i + len;
      while (j < s.size() && !std::isalpha(static_cast<unsigned char>(s[j]))) ++j;
      if (j < s.size()) ++j;
      out.append(s.substr(i, j - i));
      len = j - i;
      continue;
    }
    int cw = r >= 0x1100 ? 2 : 1;
    if (w + cw > max - 1) break;
    out.append(s.substr(i, len));
    w += cw;
  }
  return out + "…";
}

std::string padBetween(std::string_view left, std::string_view right, int width) {
  int gap = width - static_cast<int>(displayWidth(left)) - static_cast<int>(displayWidth(right)) - 1;
  if (gap <= 0) return std::string(left);
  return std::string(left) + std::string(static_cast<size_t>(gap), ' ') + "\33[90m" +
         std::string(right) + "\33[0m";
}

void drawRow(std::string& out, std::string_view text, bool selected, int width) {
  out += selected ? "\033[1m❯ \033[0m" : "  ";
  out += truncWidth(text, width - 3);
  out += "\33[0m\r\n";
}

void drawFooter(std::string& out, const sessionOpts& opts, const Screen& s) {
  std::string mode;
  if (opts.skipPerms) {
    mode = "\33[31mskip-all (--dangerously-skip-permissions)\33[0m";
  } else if (opts.permMode.empty() || opts.permMode == "default") {
    mode = fmt::format("\33[90m{}\33[0m", pick(s.lang, "default", "默认"));
  } else {
    mode = "\33[33m--permission-mode " + opts.permMode + "\33[0m";
  }
  // Cut to the width, short of the last column: a footer that wrapped on the
  // bottom line would scroll the whole screen up by a line.
  std::string text = say(s.lang, "\33[90mpermissions:\33[0m {}  \33[90m[p mode · y skip]\33[0m",
                         "\33[90m权限:\33[0m {}  \33[90m[p 切模式 · y 切 skip]\33[0m", mode);
  out += fmt::format("\33[{};1H\33[2K{}\33[0m", s.rows,
                     truncWidth(text, std::max(1, s.cols - 1)));
}

int scrollStart(int sel, int visible, int total) {
  if (visible >= total) return 0;
  return std::clamp(sel - visible / 2, 0, total - visible);
}

namespace {

std::string first8(const std::string& id) {
  return displaySafe(id.size() <= 8 ? id : id.substr(0, 8));
}

// A folder as the screens show it: from the transcript, so made safe; home as "~".
std::string shownDir(const std::string& dir, const std::string& home, Lang lang) {
  if (dir.empty()) return std::string(pick(lang, "(unknown directory)", "(未知目录)"));
  return displaySafe(collapseHome(dir, home), kDisplayPathMaxChars);
}

// Draws rows [start, start+visible) of `rows` with `sel` marked.
void drawRows(std::string& out, const std::vector<std::string>& rows, int sel, int visible,
              const Screen& s) {
  int total = static_cast<int>(rows.size());
  int start = scrollStart(sel, visible, total);
  for (int i = start, drawn = 0; i < total && drawn < visible; ++i, ++drawn)
    drawRow(out, rows[static_cast<size_t>(i)], i == sel, s.cols);
}

}  // namespace

void drawProjects(std::string& out, const std::vector<dirGroup>& groups, int sel,
                  const std::string& cwdShown, const std::string& home, const sessionOpts& opts,
                  const Screen& s) {
  out += "\033[2J\033[H";
  out += "\33[1m" +
         padBetween(pick(s.lang, "vorby a — choose a project / new session",
                         "vorby a — 选择项目 / 新建会话"),
                    pick(s.lang, "↑↓ · Enter open/new · n new · p/y permissions · q quit",
                         "↑↓ · Enter 进入/新建 · n 新建 · p/y 权限 · q 退出"),
                    s.cols) +
         "\33[0m\r\n\r\n";
  std::vector<std::string> rows;
  rows.push_back(say(s.lang,
                     "\33[32m＋ New session…\33[0m  \33[90mchoose a folder (default {})\33[0m",
                     "\33[32m＋ 新建会话…\33[0m  \33[90m选目录(默认 {})\33[0m",
                     displaySafe(collapseHome(cwdShown, home))));
  for (const auto& g : groups) {
    size_t live = std::count_if(g.Rows.begin(), g.Rows.end(), [](auto& r) { return r.Live; });
    std::string count = sessionCount(s.lang, g.Rows.size());
    if (live > 0) count = fmt::format("\33[32m{} live\33[0m · {}", live, count);
    std::string dir = shownDir(g.Cwd, home, s.lang);
    rows.push_back(fmt::format("{}  \33[90m{} · {}\33[0m", dir, count, fmtAge(g.Rows[0].Age)));
  }
  drawRows(out, rows, sel, std::max(1, s.rows - 5), s);
  drawFooter(out, opts, s);
}

void drawSessions(std::string& out, const dirGroup& g, int sel, const std::string& home,
                  const sessionOpts& opts, const Screen& s) {
  out += "\033[2J\033[H";
  std::string dir = shownDir(g.Cwd, home, s.lang);
  out +=
      "\33[1m" +
      padBetween(dir + std::string(pick(s.lang, " — choose a session / new", " — 选择会话 / 新建")),
                 pick(s.lang, "Enter take over/new · n new · ←/Esc back · p/y permissions · q quit",
                      "Enter 接管/新建 · n 新建 · ←/Esc 返回 · p/y 权限 · q 退出"),
                 s.cols) +
      "\33[0m\r\n\r\n";
  std::vector<std::string> rows;
  rows.push_back(say(s.lang, "\33[32m＋ New session in this folder\33[0m",
                     "\33[32m＋ 在此目录新建会话\33[0m"));
  for (const auto& r : g.Rows) {
    std::string mark = r.Live ? "\33[32m●\33[0m" : "\33[90m○\33[0m";
    std::string status;
    if (!r.Live) {
      status = say(s.lang, "\33[90moffline · takeover resumes it\33[0m",
                   "\33[90m离线 · 接管将 resume\33[0m");
    } else if (!r.Tmux.empty()) {
      status = "\33[36m" + displaySafe(r.Tmux) + "\33[0m";
      if (!r.State.empty()) status += " \33[90m" + displaySafe(r.State) + "\33[0m";
    } else {
      status = displaySafe(r.State);
    }
    rows.push_back(fmt::format("{} {}  {:<4} {}  \33[90m{}\33[0m", mark, first8(r.Sid),
                               fmtAge(r.Age), status,
                               r.Title.empty() ? std::string(pick(s.lang, "(untitled)", "(无标题)"))
                                               : displaySafe(r.Title)));
  }
  drawRows(out, rows, sel, std::max(1, s.rows - 5), s);
  drawFooter(out, opts, s);
}

void drawDirBrowser(std::string& out, const std::string& dir, const std::vector<std::string>& subs,
                    int sel, const std::string& home, const sessionOpts& opts, const Screen& s) {
  out += "\033[2J\033[H";
  out += "\33[1m" +
         padBetween(pick(s.lang, "New session — choose a folder", "新建会话 — 选择目录"),
                    pick(s.lang, "↑↓ · Enter/→ open · ← up · n new here · q cancel",
                         "↑↓ · Enter/→ 进 · ← 上级 · n 在此新建 · q 取消"),
                    s.cols) +
         "\33[0m\r\n";
  out +=
      "\33[90m📁 " + displaySafe(collapseHome(dir, home), kDisplayPathMaxChars) + "\33[0m\r\n\r\n";
  std::vector<std::string> rows;
  rows.push_back(say(s.lang, "\33[90m..  (parent)\33[0m", "\33[90m..  (上级)\33[0m"));
  for (const auto& d : subs) rows.push_back("\33[36m" + displaySafe(d) + "/\33[0m");
  drawRows(out, rows, sel, std::max(1, s.rows - 6), s);
  drawFooter(out, opts, s);
}

}  // namespace vorby::cli
