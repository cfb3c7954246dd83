#include "cli/session_list.h"

#include <gtest/gtest.h>

#include "cli/tabwriter.h"

namespace vorby::cli {
namespace {

CLISessionRow row(std::string sid, int64_t age, bool live = false, std::string cwd = "/home/a/p",
                  std::string title = "t", std::string tmux = "") {
  CLISessionRow r;
  r.Sid = std::move(sid);
  r.Age = age;
  r.Live = live;
  r.Cwd = std::move(cwd);
  r.Title = std::move(title);
  r.Tmux = std::move(tmux);
  r.State = live ? "idle" : "closed";
  return r;
}

TEST(FmtAge, Boundaries) {
  struct Case {
    int64_t s;
    const char* want;
  } cases[] = {{59, "59s"}, {60, "1m"}, {3599, "59m"}, {3600, "1h"},
               {86399, "23h"}, {86400, "1d"}, {-1, "?"}, {0, "0s"}};
  for (const auto& c : cases) EXPECT_EQ(fmtAge(c.s), c.want) << c.s;
}

TEST(SessionOpts, ValidateAndArgs) {
  EXPECT_TRUE((sessionOpts{false, ""}).validate());
  EXPECT_TRUE((sessionOpts{false, "plan"}).validate());
  auto bad = (sessionOpts{false, "yes"}).validate();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message,
            "invalid --permission-mode \"yes\" (want default|acceptEdits|plan|bypassPermissions)");
  EXPECT_FALSE((sessionOpts{false, "Plan"}).validate());  // exact case
  EXPECT_EQ((sessionOpts{false, "default"}).claudeArgs(), std::vector<std::string>{});
  EXPECT_EQ((sessionOpts{false, "plan"}).claudeArgs(),
            (std::vector<std::string>{"--permission-mode", "plan"}));
  EXPECT_EQ((sessionOpts{true, "plan"}).claudeArgs(),
            std::vector<std::string>{"--dangerously-skip-permissions"});
  EXPECT_EQ(nextPermMode("default"), "acceptEdits");
  EXPECT_EQ(nextPermMode("bypassPermissions"), "default");
  EXPECT_EQ(nextPermMode("weird"), "acceptEdits");
}

TEST(GroupByDir, OrdersGroupsAndRows) {
  auto groups = groupByDir({row("a", 50, false, "/x"), row("b", 10, false, "/y"),
                            row("c", 50, true, "/x"), row("d", 5, false, "/x")});
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Cwd, "/x");  // its newest row (5 s) is newer than /y's
  ASSERT_EQ(groups[0].Rows.size(), 3u);
  EXPECT_EQ(groups[0].Rows[0].Sid, "d");
  EXPECT_EQ(groups[0].Rows[1].Sid, "c");  // equal ages: live first
  EXPECT_EQ(groups[0].Rows[2].Sid, "a");
}

TEST(MatchSid, Cases) {
  std::vector<CLISessionRow> rows = {row("3f2a9c1e-aaaa", 1), row("3f2b0000-bbbb", 1), row("abc", 1)};
  EXPECT_EQ(matchSid("3f2a9c1e-aaaa", rows), "3f2a9c1e-aaaa");
  EXPECT_EQ(matchSid("cc-3f2a9c1e", rows), "3f2a9c1e-aaaa");
  EXPECT_EQ(matchSid("3f2", rows), "");  // shared prefix: ambiguous
  EXPECT_EQ(matchSid("zzz", rows), "");
  EXPECT_EQ(matchSid("cc-abc", rows), "abc");  // an id shorter than 8 characters
}

TEST(CollapseHome, Cases) {
  EXPECT_EQ(collapseHome("/home/a/p", "/home/a"), "~/p");
  EXPECT_EQ(collapseHome("/srv/p", "/home/a"), "/srv/p");
  EXPECT_EQ(collapseHome("", "/home/a"), "");
  EXPECT_EQ(collapseHome("/home/a/p", ""), "/home/a/p");
}

ListStyle zh(std::string home) { return {.home = std::move(home), .lang = Lang::zh}; }

TEST(FormatList, SevenOfflineShowFiveAndTheRest) {
  std::vector<CLISessionRow> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(row("id" + std::to_string(i) + "xxxxxxxx", 100 + i));
  std::string out = formatList(rows, false, zh("/home/a"));
  EXPECT_NE(out.find("~/p · 7 会话\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  … 还有 2 个更早的会话(vorby ls -a 查看)\n"), std::string::npos);
  EXPECT_EQ(out.find("id5xxxxx"), std::string::npos);
  std::string all = formatList(rows, true, zh("/home/a"));
  EXPECT_NE(all.find("id6xxxxx"), std::string::npos);
  EXPECT_EQ(all.find("还有"), std::string::npos);
  EXPECT_NE(all.find("\n接管:直接执行行尾命令。离线会话的 `vorby attach` 会先清掉残留 claude 进程"),
            std::string::npos);
  EXPECT_EQ(out.find('\033'), std::string::npos);
}

TEST(FormatList, LiveRowsAlwaysShownAndCountTowardsFive) {
  std::vector<CLISessionRow> rows;
  for (int i = 0; i < 6; ++i) rows.push_back(row("live" + std::to_string(i) + "xxxxxx", i, true, "/p", "t", "work"));
  for (int i = 0; i < 3; ++i) rows.push_back(row("off" + std::to_string(i) + "xxxxxxx", 1000 + i, false, "/p"));
  std::string out = formatList(rows, false, {.colour = true, .lang = Lang::zh});
  EXPECT_NE(out.find("\033[1m/p · 9 会话 · 6 live\033[0m"), std::string::npos) << out;
  EXPECT_NE(out.find("tmux a -t work"), std::string::npos);
  EXPECT_EQ(out.find("off0"), std::string::npos);
  EXPECT_NE(out.find("还有 3 个更早的会话"), std::string::npos);
  EXPECT_NE(out.find("\033[32m●\033[0m"), std::string::npos);
  // Only live rows were shown: the footer has no offline advice.
  EXPECT_NE(out.find("接管:直接执行行尾命令。\033[0m\n"), std::string::npos);
}

TEST(FormatList, TitlesAndAlignment) {
  std::string t40(40, 'x'), t41 = "一" + std::string(40, 'y');
  std::string out =
      formatList({row("aaaaaaaa-1", 5, false, "/p", t40), row("bbbbbbbb-2", 6, false, "/p", t41)},
                 false, zh(""));
  EXPECT_NE(out.find(t40 + "\n"), std::string::npos);
  EXPECT_NE(out.find("一" + std::string(38, 'y') + "…\n"), std::string::npos);
  // Columns line up: both commands start in the same column.
  auto l1 = out.find("vorby attach aaaaaaaa"), l2 = out.find("vorby attach bbbbbbbb");
  auto col = [&](size_t pos) { return pos - out.rfind('\n', pos); };
  EXPECT_EQ(col(l1), col(l2));
}

// The texts of `vorby ls` in each language: group header, left-out rows,
// footer, and what an empty list says (naming the projects folder).
TEST(FormatList, BothLanguages) {
  std::vector<CLISessionRow> rows;
  for (int i = 0; i < 7; ++i) rows.push_back(row("id" + std::to_string(i) + "xxxxxxxx", 100 + i));
  rows.push_back(row("solo0000-1", 5, false, "/q"));
  rows.push_back(row("solo0000-2", 6, false, "/q"));
  for (int i = 0; i < 4; ++i)
    rows.push_back(row("q" + std::to_string(i) + "xxxxxxxx", 10 + i, false, "/q"));
  struct Case {
    Lang lang;
    std::vector<std::string> has;
    std::string empty;
  } cases[] = {
      {Lang::en,
       {"~/p · 7 sessions\n", "  … 2 earlier sessions (vorby ls -a shows them)\n",
        "  … 1 earlier session (vorby ls -a shows it)\n",
        "\nTo take over a session, run the command at the end of its row. `vorby attach` on an "
        "offline session first stops any claude process left holding it, then resumes it in tmux "
        "(no two writers).\n"},
       "No Claude Code sessions found in ~/.claude/projects.\n"
       "Start one with `vorby new DIR` (a new claude in tmux), or run `claude` in a tmux pane.\n"},
      {Lang::zh,
       {"~/p · 7 会话\n", "  … 还有 2 个更早的会话(vorby ls -a 查看)\n",
        "  … 还有 1 个更早的会话(vorby ls -a 查看)\n",
        "\n接管:直接执行行尾命令。离线会话的 `vorby attach` 会先清掉残留 claude 进程,再在 tmux "
        "里 resume(防双写)。\n"},
       "没有会话(~/.claude/projects 里没有找到 Claude Code 会话)。`vorby new [dir]` 在 tmux "
       "里起一个新 claude,或在 tmux 窗格里运行 `claude`。\n"},
  };
  for (const auto& c : cases) {
    ListStyle style{.home = "/home/a", .lang = c.lang, .projectsDir = "/home/a/.claude/projects"};
    std::string out = formatList(rows, false, style);
    for (const auto& h : c.has) EXPECT_NE(out.find(h), std::string::npos) << h << "\n" << out;
    EXPECT_EQ(formatList({}, false, style), c.empty);
  }
}

// Titles, folders and ids come from transcripts: no byte of them reaches the
// terminal as a control character, and a title is cut.
TEST(FormatList, TranscriptTextIsMadeSafe) {
  std::string out = formatList({row("\x1b[2Jid-1", 5, true, "/p\x1b]0;t\x07",
                                    "a\nb\xc2\x9b"
                                    "c\u202ed",
                                    "w\x1b]52;c;eA==\x07")},
                               false, {.lang = Lang::en});
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\xc2\x9b"), std::string::npos) << out;
  EXPECT_EQ(out.find("\u202e"), std::string::npos) << out;
  EXPECT_NE(out.find("/p\\x1b]0;t\\x07 · 1 session · 1 live"), std::string::npos) << out;
  EXPECT_NE(out.find("a\\nb\\u009bc\\u202ed"), std::string::npos) << out;
  EXPECT_NE(out.find("tmux a -t w\\x1b]52;c;eA==\\x07"), std::string::npos) << out;
}

TEST(TabWriter, CountsCharactersNotBytes) {
  TabWriter tw;
  tw.write("你好\tx\tend\nab\tyy\tend\nno tabs\nc\td\te\n");
  EXPECT_EQ(tw.flush(), "你好  x   end\nab  yy  end\nno tabs\nc  d  e\n");
}

}  // namespace
}  // namespace vorby::cli
