/*
 * Decides whether a text is a single key name by peeling it from the front. A hex form is settled
 * at once; otherwise an optional caret and then the modifiers are removed, and the rest must be
 * one character or an entry of the key table.
 */
#include "tmux/key_names.h"

#include <cstdint>

#include "base/text.h"

namespace vorby::tmux {
namespace {

// tmux 3.3a's keyboard key table (key-string.c), without the mouse keys.
constexpr std::string_view kNamedKeys[] = {
    "F1",   "F2",    "F3",     "F4",     "F5",  "F6",     "F7",    "F8",      "F9",    "F10",
    "F11",  "F12",   "IC",     "Insert", "DC",  "Delete", "Home",  "End",     "NPage", "PageDown",
    "PgDn", "PPage", "PageUp", "PgUp",   "Tab", "BTab",   "Space", "BSpace",  "Enter", "Escape",
    "Up",   "Down",  "Left",   "Right",  "KP/", "KP*",    "KP-",   "KP7",     "KP8",   "KP9",
    "KP+",  "KP4",   "KP5",    "KP6",    "KP1", "KP2",    "KP3",   "KPEnter", "KP0",   "KP."};

// Folds ASCII letters only, whatever the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Eight digits at most keep v within 32 bits, so the sum cannot overflow. "7f" gives 7*16+15 = 127
// and passes; "80" gives 128 and fails.
bool hexKey(std::string_view digits) {
  if (digits.empty() || digits.size() > 8) return false;
  uint64_t v = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return false;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v <= 0x7F;
}

}  // namespace

bool isTmuxKeyName(std::string_view s) {
  if (s.starts_with("0x")) return hexKey(s.substr(2));
  // The length test leaves a lone "^" as an ordinary character.
  if (s.size() > 1 && s[0] == '^') s.remove_prefix(1);
  // "C--" loses "C-" and leaves the key "-", while "C-" leaves nothing and is refused below.
  while (s.size() >= 2 && s[1] == '-') {
    switch (s[0]) {
      case 'C':
      case 'c':
      case 'M':
      case 'm':
      case 'S':
      case 's':
        s.remove_prefix(2);
        break;
      default:
        return false;
    }
  }
  if (s.empty()) return false;
  auto first = static_cast<unsigned char>(s[0]);
  if (s.size() == 1 && first < 0x80) return first >= 0x20;
  if (first >= 0x80) {
    size_t len = 0;
    decodeRune(s, 0, &len);
    // The character must fill the whole rest, so "éa" fails.
    return len > 1 && len == s.size();
  }
  for (auto name : kNamedKeys)
    if (equalFold(s, name)) return true;
  return false;
}

}  // namespace vorby::tmux
