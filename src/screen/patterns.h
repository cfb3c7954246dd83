// The fixed patterns the screen parser reads Claude Code's screens with. They
// are compiled once, on first use, and shared read-only by every caller (RE2
// objects are safe for concurrent matching). Their texts follow what Claude
// Code draws; each name says what one of them recognises.
#pragma once

#include <re2/re2.h>

#include <string>
#include <string_view>

namespace vorby::screen {

struct Patterns {
  RE2 ansiEscape;      // one terminal escape sequence (CSI, OSC ended by BEL or ESC \, two-byte)
  RE2 escInterrupt;    // the footer of a working Claude Code
  RE2 menuHint;        // a menu's key hint line
  RE2 optionLine;      // a numbered menu entry: cursor glyph, number, checkbox mark, label
  RE2 checkedMark;     // a checkbox mark that means checked
  RE2 uncheckedMark;   // a checkbox mark that means unchecked
  RE2 effortLine;      // an effort slider line; group 1 is its text
  RE2 sliderHint;      // the hint of a slider drawn without an effort line
  RE2 spaceToggle;     // "space to select/toggle"
  RE2 enterTo;         // "Enter to ..."
  RE2 useThisSession;  // "s to use this session"
  RE2 questionLead;    // a line that opens a question
  RE2 spinnerVerb;     // glyph, blank, capitalised word, ellipsis; group 1 is the verb
  RE2 tokens;          // token count with its k/m suffix
  RE2 elapsed;         // elapsed seconds
  RE2 tip;             // text after "Tip:"
  RE2 compacting;      // context compaction in progress
  RE2 percent;         // a percentage
  RE2 spaceRun;        // a run of ASCII white space
  RE2 separator;       // a rule of at least six box-drawing lines
  RE2 boxRule;         // a dashed rule that opens or closes a box inside a dialog
  RE2 inputHint;       // hints printed under the input box
  RE2 promptLine;      // the input prompt: glyph and a no-break space

  Patterns();
};

// The shared, compiled patterns.
const Patterns& patterns();

// Removes every terminal escape sequence (matches of ansiEscape) from s.
std::string stripEscapes(std::string_view s);

}  // namespace vorby::screen
