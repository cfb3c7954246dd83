// The screen folder owns what a pane's captured screen shows: Claude Code's
// state, menus and input (this header), read with the fixed patterns of
// patterns.h. Every function is pure; it calls only base/ (and RE2), never
// tmux: the capture comes from its callers in sessions/ and api/.
//
// Reading Claude Code's state off a pane's screen. A remote client cannot see
// the terminal, yet it must know whether Claude Code is working, waiting at a
// menu, waiting for typed input, or gone; the key-injection path must refuse to
// type into anything but an input prompt. The parser works on the captured text
// alone (`capture-pane -p -e`, colour escapes kept) with fixed patterns, and
// every function here is pure and safe to call from any thread.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"

namespace vorby::screen {

// One entry of an on-screen menu.
struct ctrlOption {
  std::string Num;              // the number as shown; empty for menus drawn without numbers
  std::string Label;            // the entry's text, white-space runs collapsed to one blank
  bool Cur = false;             // the cursor glyph stands before this entry
  std::optional<bool> Checked;  // set only when the entry carries a checkbox mark
};

// A way to answer a menu: tmux key names to press, or text to type literally.
struct ctrlAction {
  std::string Label;
  std::vector<std::string> Keys;
  std::string Text;
};

// One run of a dialog's context lines: plain text (the tool, a description,
// a folder), or the content of a box ruled off inside the dialog (the command
// to run, the diff or the file to write). Lines are as shown, trailing blanks
// and the box's gutter removed and the run's common indentation taken off.
struct ctrlContext {
  std::vector<std::string> Lines;
  bool Boxed = false;
};

// The parsed state of a pane. Kind is "select", "input", "busy" or "offline";
// the other fields are filled for the kinds noted beside them.
struct ctrlState {
  std::string Kind;
  std::string Title;                // select: the question above the menu
  std::vector<ctrlOption> Options;  // select: the entries, top to bottom
  std::string Effort;               // select: the text of an effort slider line
  std::vector<ctrlAction> Actions;  // select: the keys that answer the menu
  std::string Verb;                 // busy: the spinner's word
  std::string Tokens;               // busy: token count as shown ("2.3k")
  std::string Tip;                  // busy: the text after "Tip:"
  std::string Elapsed;              // busy: elapsed seconds as shown ("37s")
  std::string Phase;                // busy: "compacting" while the context is compacted
  int Percent = 0;                  // busy: compaction progress, 0..100
  std::string Suggest;              // input: the dimmed suggestion in the empty input line
  // select: what the dialog shows between its frame and its menu
  std::vector<ctrlContext> Context;
};

// The JSON form of a state: keys "kind", "title", "options", "effort",
// "actions", "verb", "tokens", "tip", "elapsed", "phase", "percent", "suggest",
// "context" in this order, each but "kind" left out when empty (percent when 0).
// "context" is a list of {"lines": [...], "boxed": true}, "boxed" only on boxes.
ojson toJSON(const ctrlState& s);
ojson toJSON(const ctrlContext& c);
ojson toJSON(const ctrlOption& o);
ojson toJSON(const ctrlAction& a);

// Reads one capture of a pane's visible screen (escapes included) and answers
// what is on it. Never fails: any text gives one of the four kinds.
ctrlState detectState(std::string_view screen);

// The answer for a pane whose program is known: "offline" when only a shell
// runs there (Claude Code has exited and its last frame may still be on screen
// above the shell prompt, which would otherwise read as "input"), else
// detectState of the screen. This is the state a client is told and the one a
// submission is checked against.
ctrlState detectPaneState(std::string_view screen, bool shellInPane);

// True when the state is Claude Code's question whether to trust the folder it was started
// in: a menu with "No, exit" and a "trust this folder" entry (or, as older versions asked it,
// "Do you trust the files in this folder?"). Claude Code shows it before it starts a session,
// so nothing else tells that it runs in the pane.
bool isTrustPrompt(const ctrlState& s);

// Yields the last k of the lines (all of them when there are fewer).
using LastLines = std::function<std::span<const std::string_view>(size_t k)>;

// True when a numbered menu shows on the escape-free lines: a key hint within
// the last 6 lines and, above it, a block of at least two entries numbered
// from "1" with the cursor on one of them.
bool looksLikeSelect(std::span<const std::string_view> lines, const LastLines& lastK);

// True when any line shows a part of Claude Code's input box: a rule of box
// lines, a hint printed under the box, or the prompt glyph with a no-break space.
bool isClaudeInput(std::span<const std::string_view> lines);

// The dimmed suggestion in the input line of a raw screen, or empty.
std::string parseSuggestANSI(std::string_view screen);

// The dimmed suggestion in one raw input line: the character under the cursor
// (drawn in inverse video) joined with the dim text after it; empty when the
// line has no dim text.
std::string suggestFromInputLine(std::string_view line);

// Applies one escape sequence to the dim and inverse flags. Only SGR sequences
// (ESC "[" ... "m") change them.
void applySGR(std::string_view seq, bool& dim, bool& inverse);

}  // namespace vorby::screen
