/*
 * Runs isTmuxKeyName over one table of names to accept and one of names to refuse, then binds each
 * accepted name in a real tmux server. A name added to kKeys must therefore satisfy both the
 * checker and the installed tmux.
 */
#include "tmux/key_names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tmux/adapter.h"
#include "tmux/testing/sandbox.h"

namespace vorby::tmux {
namespace {

// The less obvious entries mark the edges of the grammar: "^C-a" has the caret before a modifier,
// "C--" is Ctrl with "-", and "0x00000041" uses all eight hex digits allowed.
const std::vector<std::string> kKeys = {
    "Enter", "enter", "ESCAPE",  "Tab",    "BTab",   "Space",    "BSpace",     "Up",   "Down",
    "Left",  "Right", "Home",    "End",    "PageUp", "PgUp",     "PageDown",   "PgDn", "NPage",
    "PPage", "IC",    "DC",      "Insert", "Delete", "F1",       "F12",        "KP*",  "KP/",
    "KP.",   "KP0",   "KPEnter", "C-c",    "c-m-up", "M-C-S-Up", "S-Enter",    "^a",   "^C-a",
    "^",     "^^",    "C--",     "-",      "a",      ";",        "\\",         "~",    " ",
    "\x7f",  "é",     "日",      "M-é",    "0x41",   "0x1b",     "0x00000041", "0x7f"};

// Many entries are near misses of accepted names. "C-^a" has the caret after the modifier, which
// leaves the two characters "^a"; "0X41" has a capital X; "0x80" is one above the limit; "\xc3" is
// a UTF-8 lead byte without its continuation.
const std::vector<std::string> kNotKeys = {"",
                                           "Escape;",
                                           "run-shell",
                                           "touch /tmp/x",
                                           "F0",
                                           "F13",
                                           "C-",
                                           "S-",
                                           "C-M-",
                                           "X-a",
                                           "C-^a",
                                           "^C-",
                                           "éa",
                                           "ab",
                                           "  ",
                                           "\t",
                                           "\x1b",
                                           "\xc3",
                                           "\xff",
                                           "0x",
                                           "0xZZ",
                                           "0x41z",
                                           "0X41",
                                           "C-0x41",
                                           "0x80",
                                           "0x1F600",
                                           "0x123456789",
                                           "None",
                                           "Any",
                                           "User0",
                                           "MouseDown1Pane",
                                           "Enter ",
                                           "a\\"};

TEST(KeyNames, FollowTmuxGrammar) {
  for (const auto& k : kKeys) EXPECT_TRUE(isTmuxKeyName(k)) << '"' << k << '"';
  for (const auto& k : kNotKeys) EXPECT_FALSE(isTmuxKeyName(k)) << '"' << k << '"';
}

// Every name accepted here is one the real tmux knows: binding it succeeds.
TEST(KeyNames, AcceptedNamesAreKnownToTmux) {
  testing::Sandbox sb;
  ASSERT_EQ(sb.tmux({"new-session", "-d", "-s", "keys", "cat"}), "");
  // bind-key prints nothing on success and an error for an unknown key, so empty output means tmux
  // knows the name. The separate key table keeps these bindings away from the normal ones, and
  // "--" and literalArg let "-" and ";" arrive as keys.
  for (const auto& k : kKeys)
    EXPECT_EQ(sb.tmux({"bind-key", "-T", "vorby-test", "--", cmd::literalArg(k), "display", "x"}),
              "")
        << '"' << k << '"';
}

}  // namespace
}  // namespace vorby::tmux
