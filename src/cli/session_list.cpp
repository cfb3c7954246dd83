#include "cli/session_list.h"

#include <algorithm>

#include "base/display_safe.h"
#include "base/text.h"
#include "cli/tabwriter.h"

namespace vorby::cli {

Result<void> sessionOpts::validate() const {
  if (permMode.empty()) return {};
  for (auto m : sessions::kPermModes)
    if (m == permMode) return {};
  std::string want;
  for (auto m : sessions::kPermModes) want += (want.empty() ? "" : "|") + std::string(m);
  return fail("invalid --permission-mode {} (want {})", goQuote(permMode), want);
}

std::vector<std::string> sessionOpts::claudeArgs() const {
  if (skipPerms) return {"--dangerously-skip-permissions"};
  if (!permMode.empty() && permMode != "default") return {"--permission-mode", permMode};
  return {};
}

std::string nextPermMode(const std::string& mode) {
  constexpr size_t n = std::size(sessions::kPermModes);
  size_t i = 0;
  for (size_t k = 0; k < n; ++k)
    if (sessions::kPermModes[k] == mode) i = k;
  return std::string(sessions::kPermModes[(i + 1) % n]);
}

std::vector<dirGroup> groupByDir(const std::vector<CLISessionRow>& rows) {
  std::vector<dirGroup> groups;
  for (const auto& r : rows) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const dirGroup& g) { return g.Cwd == r.Cwd; });
    if (it == groups.end()) {
      groups.push_back({r.Cwd, {}});
      it = groups.end() - 1;
    }
    it->Rows.push_back(r);
  }
  for (auto& g : groups) {
    std::stable_sort(g.Rows.begin(), g.Rows.end(),
                     [](const CLISessionRow& a, const CLISessionRow& b) {
                       if (a.Age != b.Age) return a.Age < b.Age;
                       return a.Live && !b.Live;
                     });
  }
  std::stable_sort(groups.begin(), groups.end(), [](const dirGroup& a, const dirGroup& b) {
    return a.Rows[0].Age < b.Rows[0].Age;
  });
  return groups;
}

std::string fmtAge(int64_t s) {
  if (s < 0) return "?";
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m";
  if (s >= 86400) return std::to_string(s / 86400) + "d";
  return std::to_string(s / 3600) + "h";
}

std::string collapseHome(const std::string& path, const std::string& home) {
  if (!home.empty() && path.rfind(home, 0) == 0) return "~" + path.substr(home.size());
  return path;
}

std::string matchSid(const std::string& text, const std::vector<CLISessionRow>& rows) {
  std::string p = text;
  if (text.size() > 2 && text.rfind("cc-", 0) == 0) p = text.substr(3);
  std::string found;
  for (const auto& r : rows) {
    if (r.Sid == text) return text;
    if (r.Sid.rfind(p, 0) != 0) continue;
    if (!found.empty() && found != r.Sid) return "";
    found = r.Sid;
  }
  return found;
}

namespace {

std::string firstChars(const std::string& s, size_t n) {
  std::string out;
  size_t count = 0;
  for (size_t i = 0, len = 0; i < s.size() && count < n; i += len, ++count) {
    decodeRune(s, i, &len);
    out.append(s, i, len);
  }
  return out;
}

}  // namespace

std::string sessionCount(Lang lang, size_t n) {
  if (lang == Lang::en && n == 1) return "1 session";
  return say(lang, "{} sessions", "{} 会话", n);
}

std::string formatList(const std::vector<CLISessionRow>& rows, bool all, const ListStyle& style) {
  const bool colour = style.colour;
  const std::string& home = style.home;
  const Lang lang = style.lang;
  if (rows.empty()) {
    std::string dir = displaySafe(collapseHome(style.projectsDir, home), kDisplayPathMaxChars);
    return say(lang,
               "No Claude Code sessions found in {}.\n"
               "Start one with `vorby new DIR` (a new claude in tmux), or run `claude` in a tmux "
               "pane.\n",
               "没有会话({} 里没有找到 Claude Code 会话)。`vorby new [dir]` 在 tmux 里起一个新 "
               "claude,或在 tmux 窗格里运行 `claude`。\n",
               dir);
  }
  auto wrap = [&](const char* code, const std::string& s) {
    return colour ? std::string(code) + s + "\033[0m" : s;
  };
  auto bold = [&](const std::string& s) { return wrap("\033[1m", s); };
  auto grey = [&](const std::string& s) { return wrap("\033[90m", s); };
  auto green = [&](const std::string& s) { return wrap("\033[32m", s); };

  TabWriter tw;
  bool offlineShown = false;
  auto groups = groupByDir(rows);
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    const auto& g = groups[gi];
    if (gi > 0) tw.write("\n");
    size_t live = std::count_if(g.Rows.begin(), g.Rows.end(), [](auto& r) { return r.Live; });
    std::string dir = g.Cwd.empty() ? std::string(pick(lang, "(unknown directory)", "(未知目录)"))
                                    : displaySafe(collapseHome(g.Cwd, home), kDisplayPathMaxChars);
    std::string header = dir + " · " + sessionCount(lang, g.Rows.size());
    if (live > 0) header += fmt::format(" · {} live", live);
    tw.write(bold(header) + "\n");
    size_t printed = 0, hidden = 0;
    for (const auto& r : g.Rows) {
      if (!(r.Live || all || printed < 5)) {
        ++hidden;
        continue;
      }
      ++printed;
      std::string mark = r.Live ? green("●") : grey("○");
      std::string id8 = displaySafe(firstChars(r.Sid, 8));
      std::string cmd =
          r.Live && !r.Tmux.empty() ? "tmux a -t " + displaySafe(r.Tmux) : "vorby attach " + id8;
      std::string title = runeCount(r.Title) > 40 ? firstChars(r.Title, 39) + "…" : r.Title;
      title = displaySafe(title);
      if (!r.Live) offlineShown = true;
      tw.write(fmt::format("  {} {}\t{}\t{}\t{}\t{}\n", mark, id8, fmtAge(r.Age),
                           r.Live ? displaySafe(r.State) : "-", cmd, title));
    }
    if (hidden > 0)
      tw.write("  " +
               grey(hidden == 1 && lang == Lang::en
                        ? std::string("… 1 earlier session (vorby ls -a shows it)")
                        : say(lang, "… {} earlier sessions (vorby ls -a shows them)",
                              "… 还有 {} 个更早的会话(vorby ls -a 查看)", hidden)) +
               "\n");
  }
  std::string out = tw.flush();
  std::string footer(pick(lang, "To take over a session, run the command at the end of its row.",
                          "接管:直接执行行尾命令。"));
  if (offlineShown)
    footer +=
        pick(lang,
             " `vorby attach` on an offline session first stops any claude process left "
             "holding it, then resumes it in tmux (no two writers).",
             "离线会话的 `vorby attach` 会先清掉残留 claude 进程,再在 tmux 里 resume(防双写)。");
  out += "\n" + grey(footer) + "\n";
  return out;
}

}  // namespace vorby::cli
