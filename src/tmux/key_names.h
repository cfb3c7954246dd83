// The key names a client may ask to press. send-keys types a name that tmux
// does not know as literal text instead of refusing it, so a name is checked
// here, against tmux's own key-name grammar, before anything reaches tmux.
#pragma once

#include <string_view>

namespace vorby::tmux {

// True when tmux reads `name` as one key:
// - "0x" and 1 to 8 hex digits naming an ASCII character (tmux takes larger
//   values only when its server runs in a UTF-8 locale; a client sends such a
//   character itself);
// - otherwise an optional "^" (Ctrl) when more follows, then any number of the
//   modifiers "C-", "M-", "S-" (either case), then one of: a single printable
//   ASCII character (space to DEL), a single well-formed UTF-8 character, or a
//   named key of tmux's keyboard table, matched without regard to case
//   (Enter, Escape, Tab, BTab, Space, BSpace, Up, Down, Left, Right, Home, End,
//   IC/Insert, DC/Delete, NPage/PageDown/PgDn, PPage/PageUp/PgUp, F1..F12,
//   KP0..KP9, KP/, KP*, KP-, KP+, KP., KPEnter).
// tmux's mouse, "Any", "None" and "User" key names send nothing a pane can
// use and are refused, as is junk after a hex value (tmux would ignore it).
bool isTmuxKeyName(std::string_view name);

}  // namespace vorby::tmux
