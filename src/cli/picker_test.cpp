#include "cli/picker.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>

namespace vorby::cli {
namespace {

namespace fs = std::filesystem;

// Scripted key bytes; each string is one burst (bytes that arrive together).
class ScriptedKeys : public ByteSource {
 public:
  explicit ScriptedKeys(std::vector<std::string> bursts) {
    for (auto& b : bursts) bursts_.push_back(b);
  }
  int next(int timeoutMs) override {
    if (!cur_.empty()) {
      int c = static_cast<unsigned char>(cur_.front());
      cur_.erase(0, 1);
      return c;
    }
    if (timeoutMs >= 0) return -1;  // nothing waiting inside this burst
    if (bursts_.empty()) return -2;
    cur_ = bursts_.front();
    bursts_.pop_front();
    return next(0);
  }

 private:
  std::deque<std::string> bursts_;
  std::string cur_;
};

struct Harness {
  ScriptedKeys keys;
  std::string last;
  Screen screen{80, 24};
  PickerIO io{keys, [this](const std::string& s) { last = s; }, [this] { return screen; }};
  explicit Harness(std::vector<std::string> k) : keys(std::move(k)) {}
};

CLISessionRow row(std::string sid, int64_t age, std::string cwd, bool live = false) {
  CLISessionRow r;
  r.Sid = std::move(sid);
  r.Age = age;
  r.Cwd = std::move(cwd);
  r.Live = live;
  return r;
}

auto noReload = []() -> Result<std::vector<dirGroup>> { return fail("no reload"); };

TEST(ReadKey, Decoding) {
  struct Case {
    std::vector<std::string> bursts;
    Key want;
  } cases[] = {
      {{"\x1b[A"}, Key::kUp},   {{"k"}, Key::kUp},         {{"\x1b[B"}, Key::kDown},
      {{"\x1b[C"}, Key::kRight}, {{"\x1b[D"}, Key::kLeft}, {{"\r"}, Key::kEnter},
      {{"\n"}, Key::kEnter},    {{"\x1b"}, Key::kEscape},  {{"\x1bx"}, Key::kEscape},
      {{"\x1b[Z"}, Key::kNone}, {{"q"}, Key::kQuit},       {{"\x03"}, Key::kQuit},
      {{"p"}, Key::kPerm},      {{"y"}, Key::kSkip},       {{"z"}, Key::kNone},
      {{}, Key::kError},
  };
  for (const auto& c : cases) {
    ScriptedKeys k(c.bursts);
    EXPECT_EQ(readKey(k), c.want) << (c.bursts.empty() ? "(eof)" : c.bursts[0]);
  }
  // A lone ESC followed later by "[A" as a separate key press: escape, then up.
  ScriptedKeys k({"\x1b", "\x1b[A"});
  EXPECT_EQ(readKey(k), Key::kEscape);
  EXPECT_EQ(readKey(k), Key::kUp);
}

TEST(Width, WideCharactersAndEscapes) {
  EXPECT_EQ(displayWidth("abc"), 3u);
  EXPECT_EQ(displayWidth("中文"), 4u);
  EXPECT_EQ(displayWidth("\33[32m●\33[0m"), 2u);  // U+25CF is past U+1100: two columns
  EXPECT_EQ(truncWidth("中文中文中文", 7), "中文中…");  // 6 columns + "…"
  EXPECT_EQ(truncWidth("abc", 3), "abc");
  EXPECT_EQ(truncWidth("\33[1mabcdef\33[0m", 4), "\33[1mabc…");
  EXPECT_EQ(padBetween("left", "right", 20), "left          \33[90mright\33[0m");
  EXPECT_EQ(padBetween("left", "right", 10), "left");
}

// The footer sits on the last line and never wraps there (which would scroll
// the whole screen up).
TEST(Footer, LastLineCutToTheWidth) {
  std::string wide, narrow, en;
  drawFooter(wide, {.skipPerms = true}, Screen{100, 30, Lang::zh});
  EXPECT_EQ(wide,
            "\33[30;1H\33[2K\33[90m权限:\33[0m \33[31mskip-all (--dangerously-skip-permissions)"
            "\33[0m  \33[90m[p 切模式 · y 切 skip]\33[0m\33[0m");
  drawFooter(narrow, {.skipPerms = true}, Screen{40, 20, Lang::zh});
  EXPECT_EQ(narrow,
            "\33[20;1H\33[2K\33[90m权限:\33[0m \33[31mskip-all (--dangerously-skip-per…\33[0m");
  drawFooter(en, {}, Screen{100, 30});
  EXPECT_EQ(en,
            "\33[30;1H\33[2K\33[90mpermissions:\33[0m \33[90mdefault\33[0m  \33[90m[p mode · y "
            "skip]\33[0m\33[0m");
}

// The three screens' fixed texts in each language.
TEST(Screens, BothLanguages) {
  std::vector<dirGroup> groups =
      groupByDir({row("aaaa1111-x", 10, "/p"), row("bbbb2222-y", 5, "")});
  struct Case {
    Lang lang;
    std::vector<std::string> projects, sessions, browser;
  } cases[] = {
      {Lang::en,
       {"vorby a — choose a project / new session",
        "↑↓ · Enter open/new · n new · p/y permissions · q quit",
        "\33[32m＋ New session…\33[0m  \33[90mchoose a folder (default /cwd)\33[0m",
        "(unknown directory)  \33[90m1 session · 5s\33[0m"},
       {"/p — choose a session / new",
        "Enter take over/new · n new · ←/Esc back · p/y permissions · q quit",
        "\33[32m＋ New session in this folder\33[0m",
        "\33[90moffline · takeover resumes it\33[0m  \33[90m(untitled)\33[0m"},
       {"New session — choose a folder", "↑↓ · Enter/→ open · ← up · n new here · q cancel",
        "\33[90m..  (parent)\33[0m"}},
      {Lang::zh,
       {"vorby a — 选择项目 / 新建会话", "↑↓ · Enter 进入/新建 · n 新建 · p/y 权限 · q 退出",
        "\33[32m＋ 新建会话…\33[0m  \33[90m选目录(默认 /cwd)\33[0m",
        "(未知目录)  \33[90m1 会话 · 5s\33[0m"},
       {"/p — 选择会话 / 新建", "Enter 接管/新建 · n 新建 · ←/Esc 返回 · p/y 权限 · q 退出",
        "\33[32m＋ 在此目录新建会话\33[0m",
        "\33[90m离线 · 接管将 resume\33[0m  \33[90m(无标题)\33[0m"},
       {"新建会话 — 选择目录", "↑↓ · Enter/→ 进 · ← 上级 · n 在此新建 · q 取消",
        "\33[90m..  (上级)\33[0m"}},
  };
  for (const auto& c : cases) {
    Screen screen{200, 24, c.lang};
    std::string projects, sessions, browser;
    drawProjects(projects, groups, 0, "/cwd", "", {}, screen);
    drawSessions(sessions, groups[1], 0, "", {}, screen);
    drawDirBrowser(browser, "/d", {}, 0, "", {}, screen);
    for (const auto& t : c.projects) EXPECT_NE(projects.find(t), std::string::npos) << t;
    for (const auto& t : c.sessions) EXPECT_NE(sessions.find(t), std::string::npos) << t;
    for (const auto& t : c.browser) EXPECT_NE(browser.find(t), std::string::npos) << t;
  }
}

// Titles, folders and folder names come from outside: none of their bytes
// reaches the terminal as a control sequence.
TEST(Screens, OutsideTextIsEscaped) {
  auto r = row("cccc3333-z", 5, "/p\x1b]0;owned\x07");
  r.Title =
      "t\x1b[2J\xc2\x9b"
      "1m\u202e";
  std::vector<dirGroup> groups = groupByDir({r});
  std::string projects, sessions, browser;
  drawProjects(projects, groups, 0, "/cwd\x1b[H", "", {}, Screen{200, 24});
  drawSessions(sessions, groups[0], 0, "", {}, Screen{200, 24});
  drawDirBrowser(browser, "/d\n", {"sub\x1b]52;c;eA==\x07"}, 0, "", {}, Screen{200, 24});
  EXPECT_NE(projects.find("/p\\x1b]0;owned\\x07  "), std::string::npos) << projects;
  EXPECT_NE(projects.find("default /cwd\\x1b[H)"), std::string::npos) << projects;
  EXPECT_NE(sessions.find("t\\x1b[2J\\u009b1m\\u202e"), std::string::npos) << sessions;
  EXPECT_NE(browser.find("sub\\x1b]52;c;eA==\\x07/"), std::string::npos) << browser;
  EXPECT_NE(browser.find("/d\\n"), std::string::npos) << browser;
  for (const std::string* out : {&projects, &sessions, &browser}) {
    EXPECT_EQ(out->find("\x1b]"), std::string::npos);
    EXPECT_EQ(out->find("\x1b[2J\xc2"), std::string::npos);
    EXPECT_EQ(out->find("\xc2\x9b"), std::string::npos);
  }
}

TEST(Scroll, WindowFollowsSelection) {
  EXPECT_EQ(scrollStart(50, 19, 101), 41);
  EXPECT_EQ(scrollStart(2, 19, 101), 0);
  EXPECT_EQ(scrollStart(100, 19, 101), 82);
  EXPECT_EQ(scrollStart(5, 19, 10), 0);
}

TEST(Picker, AttachNewAndQuit) {
  std::vector<CLISessionRow> rows = {row("aaaa1111-x", 10, "/p"), row("bbbb2222-y", 5, "/q", true)};
  {
    Harness h({"j", "\r", "j", "\r"});  // /q is first (newest); its first session
    auto r = pickerLoop(h.io, noReload, groupByDir(rows), "/cwd", "", {});
    EXPECT_EQ(r.action, "attach");
    EXPECT_EQ(r.sid, "bbbb2222-y");
  }
  {
    Harness h({"j", "j", "\x1b[C", "\r"});  // /p, then row 0: new session there
    auto r = pickerLoop(h.io, noReload, groupByDir(rows), "/cwd", "", {});
    EXPECT_EQ(r.action, "new");
    EXPECT_EQ(r.dir, "/p");
  }
  {
    Harness h({"j", "\r", "\x1b", "q"});  // into a group, ESC back, q leaves
    auto r = pickerLoop(h.io, noReload, groupByDir(rows), "/cwd", "", {});
    EXPECT_EQ(r.action, "");
  }
  {
    Harness h({"p", "p", "p", "p", "y", "q"});
    auto r = pickerLoop(h.io, noReload, groupByDir(rows), "/cwd", "", {});
    EXPECT_EQ(r.opts.permMode, "default");
    EXPECT_TRUE(r.opts.skipPerms);
    EXPECT_NE(h.last.find("\33[31mskip-all (--dangerously-skip-permissions)\33[0m"), std::string::npos);
    EXPECT_NE(h.last.find("\33[24;1H\33[2K"), std::string::npos);  // footer on the last line
  }
}

TEST(Picker, NoSessionsAndDirectoryBrowser) {
  auto dir = fs::temp_directory_path() / ("vorby-pick-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Beta");
  fs::create_directories(dir / "alpha");
  fs::create_directories(dir / ".hidden");
  {
    // Enter on the only row opens the browser; ESC there returns to the
    // picker; q leaves.
    Harness h({"\r", "\x1b", "q"});
    auto r = pickerLoop(h.io, noReload, {}, dir.string(), "", {});
    EXPECT_EQ(r.action, "");
  }
  {
    // Into "alpha" (first, case-insensitive order) and choose it with n.
    Harness h({"\r", "j", "\r", "n"});
    auto r = pickerLoop(h.io, noReload, {}, dir.string(), "", {});
    EXPECT_EQ(r.action, "new");
    EXPECT_EQ(r.dir, (dir / "alpha").string());
  }
  EXPECT_EQ(subdirs(dir.string()), (std::vector<std::string>{"alpha", "Beta"}));
  fs::remove_all(dir);
}

TEST(Picker, DrawsNarrowTerminalsAndUnknownSizes) {
  std::vector<CLISessionRow> rows = {row("short", 1, "/home/u/项目目录很长很长很长很长很长很长很长很长")};
  Harness h({"q"});
  h.screen = Screen{0, 0};  // reports no size: 80 by 24
  pickerLoop(h.io, noReload, groupByDir(rows), "/", "/home/u", {});
  EXPECT_NE(h.last.find("\33[24;1H"), std::string::npos);
  Harness narrow({"j", "\r", "q"});
  narrow.screen = Screen{30, 10};
  pickerLoop(narrow.io, noReload, groupByDir(rows), "/", "/home/u", {});
  EXPECT_NE(narrow.last.find("short"), std::string::npos);  // an id shorter than 8 shown whole
}

}  // namespace
}  // namespace vorby::cli
