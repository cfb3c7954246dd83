#include "screen/screen_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_text.h"

namespace vorby::screen {
namespace {

std::string readScreen(const std::string& name) {
  std::ifstream f(std::string(VORBY_FIXTURES_DIR) + "/claude-screens/" + name, std::ios::binary);
  EXPECT_TRUE(f) << name;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string stateJSON(std::string_view screen) { return encodeJSON(toJSON(detectState(screen))); }

// Real screens of Claude Code 2.1.347 and what a client must be told about
// each, given the pane's current command. The whole answer is compared, so
// keys, their order and the omission of empty fields are checked too.
TEST(DetectState, RealScreens) {
  struct Case {
    const char* file;
    bool shell;  // only a shell runs in the pane
    const char* want;
  } cases[] = {
      // The API-key question: a menu whose entries carry no numbers.
      {"04-onboarded-start.txt", false,
       R"j({"kind":"select","title":"Do you want to use this API key?","options":[)j"
       R"j({"num":"","label":"Yes","cur":false},{"num":"","label":"No (recommended)","cur":true}],)j"
       R"j("actions":[{"label":"确认","keys":["Enter"]},{"label":"取消","keys":["Escape"]}],)j"
       R"j("context":[{"lines":["Detected a custom API key in your environment","",)j"
       R"j("ANTHROPIC_API_KEY: sk-ant-...nt-api03-dummy-dummy"]}]})j"},
      {"07-idle-input.txt", false, R"j({"kind":"input"})j"},
      // Typed text is not a suggestion: it is not drawn dim.
      {"08-typed-no-enter.txt", false, R"j({"kind":"input"})j"},
      // The command completion list has a cursor but no key hint: not a menu.
      {"12-slash-commands.txt", false, R"j({"kind":"input"})j"},
      {"26-H-busy-1.txt", false, R"j({"kind":"busy"})j"},
      // The folder-trust dialog: unnumbered, and no question within six lines
      // above its entries.
      {"30-trust-dialog.txt", false,
       R"j({"kind":"select","options":[{"num":"","label":"No, exit","cur":true},)j"
       R"j({"num":"","label":"Yes, I trust this folder","cur":false}],)j"
       R"j("actions":[{"label":"确认","keys":["Enter"]},{"label":"取消","keys":["Escape"]}],)j"
       R"j("context":[{"lines":["Accessing workspace:","","/home/alice/proj","",)j"
       R"j("Quick safety check: Is this a project you created or one you trust? (Like your own code, a well-known open source",)j"
       R"j("project, or work from your team). If not, take a moment to review what's in this folder first.","",)j"
       R"j("Claude Code'll be able to read, edit, and execute files here.","",)j"
       R"j("Files here can run code and change settings without asking. Security guide"]}]})j"},
      {"33-model-picker.txt", false,
       R"j({"kind":"select","title":"Select model","options":[)j"
       R"j({"num":"1","label":"Default (recommended) ✔ Use the default model (currently Opus 5.5) · $4/$20 per Mtok","cur":true},)j"
       R"j({"num":"2","label":"Opus Opus 5.5 · For complex work and everyday tasks · $4/$20 per Mtok","cur":false},)j"
       R"j({"num":"3","label":"Fable Fable 5.2 · For your toughest challenges · $8/$40 per Mtok","cur":false},)j"
       R"j({"num":"4","label":"Sonnet Sonnet 5.5 · Most efficient for simpler tasks · $2/$10 per Mtok","cur":false},)j"
       R"j({"num":"5","label":"Haiku Haiku 5.5 · Fastest for quick answers · $0.10/$0.50 per Mtok ($0.50/$2.50 for prompts","cur":false}],)j"
       R"j("effort":"Medium effort (default)",)j"
       R"j("actions":[{"label":"确认","keys":["Enter"]},{"label":"本次","text":"s"},)j"
       R"j({"label":"取消","keys":["Escape"]}],)j"
       R"j("context":[{"lines":["Your pick is the default for new sessions. For other models, use --model."]}]})j"},
      // The /effort slider has neither numbered entries nor an effort line;
      // its drawing, down to the key hint, is the context.
      {"37-effort-picker.txt", false,
       R"j({"kind":"select","title":"调整力度",)j"
       R"j("actions":[{"label":"确认","keys":["Enter"]},{"label":"本次","text":"s"},)j"
       R"j({"label":"取消","keys":["Escape"]}],)j"
       R"j("context":[{"lines":["Effort","",)j"
       R"j("                           Faster                             Smarter",)j"
       R"j("                           ──────────▲───────────────────────────────      Ultracode  off",)j"
       R"j("                           low     medium     high     xhigh      max      tab to toggle"]}]})j"},
      {"52-fake-busy-1.txt", false, R"j({"kind":"busy","verb":"Hatching"})j"},
      {"56-fake-busy-tool-running.txt", false,
       R"j({"kind":"busy","verb":"Bunning","tokens":"20",)j"
       R"j("tip":"Use /config to change your default permission mode (including Plan Mode)",)j"
       R"j("elapsed":"11s"})j"},
      {"58-fake-permission-prompt.txt", false,
       R"j({"kind":"select","title":"Do you want to proceed?","options":[)j"
       R"j({"num":"1","label":"Yes","cur":true},)j"
       R"j({"num":"2","label":"Yes, and always allow access to /home/alice/proj from this project","cur":false},)j"
       R"j({"num":"3","label":"Yes, and switch to auto mode · auto mode handles these prompts for you","cur":false},)j"
       R"j({"num":"4","label":"No","cur":false}],)j"
       R"j("actions":[{"label":"取消","keys":["Escape"]}],)j"
       R"j("context":[{"lines":["Bash command","Create an empty file"]},)j"
       R"j({"lines":["touch created-by-fake.txt"],"boxed":true}]})j"},
      {"60-main-api-error-state.txt", false,
       R"j({"kind":"input","suggest":"Resend your message to try again"})j"},
      // Claude Code has exited; its last frame is still above the shell prompt.
      {"64-fake-after-exit.txt", true, R"j({"kind":"offline"})j"},
      {"68-resume-after-esc-interrupt.txt", false, R"j({"kind":"input"})j"},
  };
  for (const auto& c : cases) {
    std::string screen = readScreen(c.file);
    EXPECT_EQ(encodeJSON(toJSON(detectPaneState(screen, c.shell))), c.want) << c.file;
  }
}

// Claude Code's question whether to trust its folder, told from every other menu and screen.
TEST(IsTrustPrompt, OnlyTheFolderTrustQuestion) {
  struct Case {
    const char* file;
    bool want;
  } cases[] = {
      {"30-trust-dialog.txt", true},
      {"04-onboarded-start.txt", false},  // the API key question: also "No", but no folder
      {"58-fake-permission-prompt.txt", false},
      {"33-model-picker.txt", false},
      {"07-idle-input.txt", false},
      {"12-slash-commands.txt", false},
      {"64-fake-after-exit.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isTrustPrompt(detectState(readScreen(c.file))), c.want) << c.file;
  // As Claude Code 1.x asked it.
  EXPECT_TRUE(isTrustPrompt(
      detectState("Do you trust the files in this folder?\n\n/home/alice/proj\n\n"
                  " ❯ 1. Yes, proceed\n   2. No, exit\n\n Enter to confirm · Esc to exit\n")));
  EXPECT_FALSE(isTrustPrompt(ctrlState{.Kind = "input"}));
}

// What a dialog shows above its menu, on real screens: the tool and what it
// asks about, the command or the diff in the dialog's box (its dashed rules
// and a multi-line command's gutter removed), the question kept out as the
// title. A dialog taller than the pane has its frame scrolled off and begins
// inside its box at the top of the screen.
TEST(DetectState, DialogContextOnRealScreens) {
  struct Case {
    const char* file;
    const char* title;
    const char* context;
  } cases[] = {
      // The question Claude Code asks at its first start: a menu without numbers.
      {"70-auto-mode-question.txt", "Make auto mode your default permission mode?",
       R"j([{"lines":["Auto mode lets Claude handle permission prompts automatically. Claude checks each tool call for risky actions and",)j"
       R"j("prompt injection before executing, runs the ones it assesses as lower-risk, and blocks the rest."]}])j"},
      {"71-edit-permission.txt", "Do you want to make this edit to app.py?",
       R"j([{"lines":["Edit file","app.py"]},{"lines":["2","3","4  def hello():","5 -    return 1",)j"
       R"j("5 +    # the answer","6 +    return 42","7","8","9  print(hello())"],"boxed":true}])j"},
      {"72-write-permission.txt", "Do you want to create todo.md?",
       R"j([{"lines":["Create file","notes/todo.md"]},{"lines":["1 line one","2 line two"],"boxed":true}])j"},
      {"73-bash-permission.txt", "Do you want to proceed?",
       R"j([{"lines":["Bash command","Create the notes file"]},{"lines":["touch notes.txt"],"boxed":true}])j"},
      // The same dialog redrawn in a 50-column pane.
      {"74-bash-permission-narrow.txt", "Do you want to proceed?",
       R"j([{"lines":["Bash command","Create the notes file"]},{"lines":["touch notes.txt"],"boxed":true}])j"},
      {"75-bash-multiline-permission.txt", "Do you want to proceed?",
       R"j([{"lines":["Bash command","Write the notes file with a heredoc"]},{"lines":[)j"
       R"j("cat \u003e notes.txt \u003c\u003c'EOF'","first line","  indented second line","EOF",)j"
       R"j("ls -la notes.txt \u0026\u0026 wc -l notes.txt \u0026\u0026 echo",)j"
       R"j(" a-very-long-argument-that-goes-on-and-on-and-on-to-wrap-the-line-somewhere-past-the-width"],"boxed":true}])j"},
  };
  for (const auto& c : cases) {
    ctrlState s = detectState(readScreen(c.file));
    EXPECT_EQ(s.Kind, "select") << c.file;
    EXPECT_EQ(s.Title, c.title) << c.file;
    ojson ctx = ojson::array();
    for (const ctrlContext& r : s.Context) ctx.push_back(toJSON(r));
    EXPECT_EQ(encodeJSON(ctx), c.context) << c.file;
  }

  ctrlState big = detectState(readScreen("76-large-edit-permission.txt"));
  EXPECT_EQ(big.Title, "Do you want to make this edit to big.py?");
  ASSERT_EQ(big.Context.size(), 1u);
  EXPECT_TRUE(big.Context[0].Boxed);
  EXPECT_EQ(big.Context[0].Lines.front(), "14 +    y12 = 24");
  EXPECT_EQ(big.Context[0].Lines.back(), "44      x42 = 42");
}

// Without the dialog's frame or a box cut by the top of the screen, nothing
// says where a dialog begins: lines above a menu are not taken for its context.
TEST(DetectState, NoContextWithoutAFrame) {
  EXPECT_TRUE(detectState("● I ran ls\nDo you want to proceed?\n❯ 1. Yes\n  2. No\nEsc to cancel\n")
                  .Context.empty());
}

// The screen alone cannot tell a finished Claude Code from a waiting one; only
// what runs in the pane can.
TEST(DetectPaneState, ShellInPaneIsOfflineWhateverTheScreen) {
  std::string exited = readScreen("64-fake-after-exit.txt");
  EXPECT_EQ(detectState(exited).Kind, "input");
  EXPECT_EQ(detectPaneState(exited, true).Kind, "offline");
  EXPECT_EQ(detectPaneState(readScreen("07-idle-input.txt"), false).Kind, "input");
}

std::string rule() {
  std::string r;
  for (int i = 0; i < 40; ++i) r += "─";
  return r;
}
const std::string kPrompt = "❯\u00a0";
std::string inputBox() { return rule() + "\n" + kPrompt + "\n" + rule() + "\n  ? for shortcuts\n"; }

TEST(DetectState, BusySpinnerWithTip) {
  std::string screen =
      "● Working on it\n\n"
      "  ⎿  Tip: Run /compact to free some context\n"
      "✻ Pondering… (37s · ↑ 2.3k tokens · esc to interrupt)\n";
  EXPECT_EQ(stateJSON(screen), R"j({"kind":"busy","verb":"Pondering","tokens":"2.3k",)j"
                               R"j("tip":"Run /compact to free some context","elapsed":"37s"})j");
}

TEST(DetectState, BusyOnlyWhenTheFooterIsWithinEightLines) {
  std::string screen = "✻ Pondering… (3s · esc to interrupt)\n";
  for (int i = 0; i < 7; ++i) screen += "line\n";
  EXPECT_EQ(detectState(screen).Kind, "busy");
  screen += "line\n";  // the footer is now the ninth line from the bottom
  EXPECT_EQ(detectState(screen).Kind, "offline");
}

TEST(DetectState, Compaction) {
  std::string screen =
      "✻ Compacting conversation… 40%\n"
      "progress 150%\n"
      "done 75 %\n"
      "esc to interrupt\n";
  EXPECT_EQ(stateJSON(screen),
            R"j({"kind":"busy","verb":"Compacting","phase":"compacting","percent":75})j");
}

TEST(DetectState, PermissionDialog) {
  std::string base =
      "Bash command\n"
      "Do you want to proceed?\n"
      "❯ 1. Yes\n"
      "  2. Yes, and don't ask again\n"
      "  3. No, and tell Claude what to do differently\n\n";
  ctrlState s = detectState(base + "Esc to cancel\n");
  EXPECT_EQ(s.Kind, "select");
  EXPECT_EQ(s.Title, "Do you want to proceed?");
  ASSERT_EQ(s.Options.size(), 3u);
  EXPECT_TRUE(s.Options[0].Cur);
  EXPECT_FALSE(s.Options[1].Cur || s.Options[2].Cur);
  for (const auto& o : s.Options) EXPECT_FALSE(o.Checked.has_value());
  EXPECT_EQ(s.Options[1].Label, "Yes, and don't ask again");
  EXPECT_EQ(encodeJSON(toJSON(s.Actions.at(0))), R"j({"label":"取消","keys":["Escape"]})j");
  ASSERT_EQ(s.Actions.size(), 1u);

  s = detectState(base + "Enter to confirm · Esc to cancel\n");
  ASSERT_EQ(s.Actions.size(), 2u);
  EXPECT_EQ(s.Actions[0].Label, "确认");
  EXPECT_EQ(s.Actions[1].Label, "取消");
}

TEST(DetectState, CheckboxesGiveCheckedAndToggle) {
  std::string screen =
      "Which files should I include?\n"
      "❯ 1. [ ] src\n"
      "  2. [x] tests\n"
      "  3. ◉ docs\n"
      "  4. plain\n"
      "Enter to confirm · Esc to cancel\n";
  EXPECT_EQ(stateJSON(screen),
            R"j({"kind":"select","title":"Which files should I include?","options":[)j"
            R"j({"num":"1","label":"src","cur":true,"checked":false},)j"
            R"j({"num":"2","label":"tests","cur":false,"checked":true},)j"
            R"j({"num":"3","label":"docs","cur":false,"checked":true},)j"
            R"j({"num":"4","label":"plain","cur":false}],)j"
            R"j("actions":[{"label":"切换","keys":["Space"]},{"label":"确认","keys":["Enter"]},)j"
            R"j({"label":"取消","keys":["Escape"]}]})j");
}

TEST(DetectState, EffortSliderAlone) {
  std::string screen = "\n  ◐ High   effort ←/→ to adjust\n\n  Esc to go back\n";
  EXPECT_EQ(stateJSON(screen), R"j({"kind":"select","title":"调整力度","effort":"High effort",)j"
                               R"j("actions":[{"label":"取消","keys":["Escape"]}]})j");
}

TEST(DetectState, IdleInputWithSuggestion) {
  EXPECT_EQ(stateJSON("● Hello\n\n" + inputBox()), R"j({"kind":"input"})j");
  std::string withSuggestion = "● Hello\n" + rule() + "\n\x1b[39m" + kPrompt +
                               "\x1b[7mT\x1b[27m\x1b[2mry /help\x1b[22m\n" + rule() +
                               "\n  ? for shortcuts\n";
  EXPECT_EQ(stateJSON(withSuggestion), R"j({"kind":"input","suggest":"Try /help"})j");
  // A suggestion without an inverse-video first letter is the dim text alone.
  std::string dimOnly = rule() + "\n" + kPrompt + "\x1b[2mry /help\x1b[0m\n" + rule() + "\n";
  EXPECT_EQ(stateJSON(dimOnly), R"j({"kind":"input","suggest":"ry /help"})j");
}

TEST(DetectState, ShellPromptAndEmptyScreenAreOffline) {
  EXPECT_EQ(stateJSON("alice@host:~/proj$ claude\nbye\nalice@host:~/proj$ \n"),
            R"j({"kind":"offline"})j");
  EXPECT_EQ(stateJSON(""), R"j({"kind":"offline"})j");
  EXPECT_EQ(stateJSON("\n \n\t\n"), R"j({"kind":"offline"})j");
}

TEST(DetectState, BusyScreenShowingAMenuIsSelect) {
  std::string screen =
      "✻ Pondering… (3s · esc to interrupt)\n"
      "Do you want to proceed?\n"
      "❯ 1. Yes\n"
      "  2. No\n"
      "Esc to cancel\n";
  ctrlState s = detectState(screen);
  EXPECT_EQ(s.Kind, "select");
  EXPECT_EQ(s.Options.size(), 2u);
}

// A block counts only with two or more entries, numbered from 1, one under the
// cursor; otherwise the screen is a menu only when it has an effort line.
TEST(DetectState, InvalidNumberedBlocks) {
  const std::string hint = "Esc to cancel\n";
  const std::string effort = "  ◐ Low effort ←/→ to adjust\n";
  struct Case {
    const char* name;
    std::string block;
  } cases[] = {
      {"starts at 2", "❯ 2. Two\n  3. Three\n"},
      {"single option", "❯ 1. One\n"},
      {"no cursor", "  1. One\n  2. Two\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detectState(c.block + hint).Kind, "offline") << c.name;
    EXPECT_EQ(detectState(inputBox() + c.block + hint).Kind, "input") << c.name;
    ctrlState s = detectState(c.block + effort + hint);
    EXPECT_EQ(s.Kind, "select") << c.name;
    EXPECT_TRUE(s.Options.empty()) << c.name;
    EXPECT_EQ(s.Effort, "Low effort") << c.name;
  }
}

TEST(DetectState, BlockBoundaries) {
  // Blank lines inside a block are allowed; ")" works like ".".
  ctrlState s = detectState("Pick one:\n❯ 1) A\n\n  2) B\n\n  3) C\nEsc to cancel\n");
  ASSERT_EQ(s.Options.size(), 3u);
  EXPECT_EQ(s.Options[2].Num, "3");
  EXPECT_EQ(s.Title, "Pick one:");
  // A text line between entries cuts the block; only the lower part counts.
  s = detectState("❯ 1. A\n  2. B\nsome text\n  1. C\n❯ 2. D\nEsc to cancel\n");
  ASSERT_EQ(s.Options.size(), 2u);
  EXPECT_EQ(s.Options[0].Label, "C");
  EXPECT_TRUE(s.Options[1].Cur);
}

// The permission prompt of the real Claude Code in an 80-column pane: the
// second option is too long and wraps onto a line indented to its label.
TEST(DetectState, WrappedOptionLabelsStayInTheirOption) {
  ctrlState s = detectState(
      " Do you want to proceed?\n"
      " ❯ 1. Yes\n"
      "   2. Yes, and always allow access to /tmp/vorby-e2e-v6vpl7r0/proj from this\n"
      "      project\n"
      "   3. Yes, and switch to auto mode · auto mode handles these prompts for you\n"
      "   4. No\n"
      "\n"
      " tab to amend · esc to cancel\n");
  EXPECT_EQ(s.Kind, "select");
  EXPECT_EQ(s.Title, "Do you want to proceed?");
  ASSERT_EQ(s.Options.size(), 4u);
  EXPECT_EQ(s.Options[1].Label,
            "Yes, and always allow access to /tmp/vorby-e2e-v6vpl7r0/proj from this project");
  EXPECT_EQ(s.Options[2].Label,
            "Yes, and switch to auto mode · auto mode handles these prompts for you");
  // Two wrapped lines; a line at another column still cuts the block.
  s = detectState("❯ 1. A\n  2. B b b\n     b b\n     b\n  3. C\nEsc to cancel\n");
  ASSERT_EQ(s.Options.size(), 3u);
  EXPECT_EQ(s.Options[1].Label, "B b b b b b");
  s = detectState("❯ 1. A\n  2. B\n   text\n  3. C\n❯ 4. D\nEsc to cancel\n");
  EXPECT_TRUE(s.Options.empty());
}

TEST(DetectState, TitleSearch) {
  auto titleFor = [](const std::string& above) {
    return detectState(above + "❯ 1. A\n  2. B\nEsc to cancel\n").Title;
  };
  EXPECT_EQ(titleFor("Continue?\n1\n2\n3\n4\n5\n"), "Continue?");  // six lines above
  EXPECT_EQ(titleFor("Continue?\n1\n2\n3\n4\n5\n6\n"), "");        // seven lines above
  EXPECT_EQ(titleFor("请选择模型：\nnote\n"), "请选择模型：");     // full-width colon
  EXPECT_EQ(titleFor("  Choose a model  \nnot a title.\n"), "Choose a model");
  EXPECT_EQ(titleFor("Do you trust it?\nLater question?\n"), "Later question?");
}

// Menus drawn without numbers: the cursor line is the bottom-most line that
// begins with the glyph and an ordinary space.
TEST(DetectState, UnnumberedMenus) {
  const std::string hint = "\nenter to confirm · esc to cancel\n";
  // Entries are the lines of the run that start in the cursor text's column;
  // a heading in another column is not an entry.
  ctrlState s =
      detectState("Keep going?\n  Heading\n    First  choice\n  ❯ Second\n    Third" + hint);
  EXPECT_EQ(s.Kind, "select");
  EXPECT_EQ(s.Title, "Keep going?");
  ASSERT_EQ(s.Options.size(), 3u);
  EXPECT_EQ(encodeJSON(toJSON(s.Options[0])), R"j({"num":"","label":"First choice","cur":false})j");
  EXPECT_TRUE(s.Options[1].Cur);
  EXPECT_EQ(s.Options[2].Label, "Third");

  struct Case {
    const char* name;
    std::string screen;
  } notMenus[] = {
      // The input prompt has a no-break space after the glyph; sent prompts
      // above it are not menus.
      {"prompt is bottom-most", "❯ sent one\n  sent two\n" + inputBox() + "esc to cancel\n"},
      {"glyph followed by a no-break space", "❯\u00a0typed\n x\n y\n" + hint},
      {"single entry", "Question?\n  ❯ Only\n" + hint},
      {"numbered entry in the run", "  ❯ Yes\n    2. No\n" + hint},
      {"blank line separates", "    Yes\n\n  ❯ No\n" + hint},
      {"no hint", "    Yes\n  ❯ No\n"},
  };
  for (const auto& c : notMenus) EXPECT_NE(detectState(c.screen).Kind, "select") << c.name;
}

TEST(ApplySGR, Parameters) {
  struct Case {
    const char* seq;
    bool dim0, inv0, dim, inv;
  } cases[] = {
      {"\x1b[2m", false, false, true, false},  {"\x1b[7m", false, false, false, true},
      {"\x1b[2;7m", false, false, true, true}, {"\x1b[m", true, true, false, false},
      {"\x1b[0;2m", true, true, true, false},  {"\x1b[22m", true, true, false, true},
      {"\x1b[27m", true, true, true, false},   {"\x1b[1;;38;5;2m", false, false, true, false},
      {"\x1b[2K", false, false, false, false}, {"\x1b]0;title\x07", true, false, true, false},
  };
  for (const auto& c : cases) {
    bool dim = c.dim0, inv = c.inv0;
    applySGR(c.seq, dim, inv);
    EXPECT_EQ(dim, c.dim) << c.seq + 1;
    EXPECT_EQ(inv, c.inv) << c.seq + 1;
  }
}

TEST(SuggestFromInputLine, JoinsCursorLetterAndDimText) {
  EXPECT_EQ(suggestFromInputLine(kPrompt + "\x1b[7mR\x1b[0;2m\x1b[39mesend it"), "Resend it");
  // Only a letter drawn in inverse video before the dim text counts.
  EXPECT_EQ(suggestFromInputLine("\x1b[2mdim\x1b[22m\x1b[7mX\x1b[27m"), "dim");
  EXPECT_EQ(suggestFromInputLine(kPrompt + "typed\x1b[7m \x1b[0m"), "");
  EXPECT_EQ(suggestFromInputLine("\x1b[2m❯ after glyph\x1b[0m"), "after glyph");
  // A stray ESC is skipped, not a crash; invalid bytes become U+FFFD.
  EXPECT_EQ(suggestFromInputLine("\x1b\x1b[2mok\xff"), "ok\uFFFD");
}

TEST(DetectState, HostileBytesNeverFail) {
  std::string junk = "\x1b]unterminated\n\xff\xfe❯ \x1b[\n\x1b[999;999;999m❯\u00a0\x1b[2m\xc3";
  EXPECT_EQ(detectState(junk).Kind, "input");
  EXPECT_EQ(detectState(std::string(5000, '\n') + "\x1b").Kind, "offline");
}

}  // namespace
}  // namespace vorby::screen
