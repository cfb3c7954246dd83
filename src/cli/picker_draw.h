// Drawing the full-screen picker: display widths (wide characters count 2,
// escape sequences nothing), fitting rows to the width, and the three screens.
// Every function appends to an output buffer; nothing here touches a terminal.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/lang.h"
#include "cli/session_list.h"

namespace vorby::cli {

// Columns a text takes: an ESC starts a sequence up to and including the next
// ASCII letter (no columns); code points from U+1100 count 2; others 1.
size_t displayWidth(std::string_view s);
// The text cut to at most `max` columns, ending in "…" when cut (escape
// sequences before the cut are kept whole, later ones dropped).
std::string truncWidth(std::string_view s, int max);
// Left and right texts on one line of `width` columns (grey right text); the
// left text alone when both do not fit.
std::string padBetween(std::string_view left, std::string_view right, int width);

// What the screens are drawn for: the terminal's size and the user's language.
struct Screen {
  int cols = 80, rows = 24;
  Lang lang = Lang::en;
};

void drawRow(std::string& out, std::string_view text, bool selected, int width);
void drawFooter(std::string& out, const sessionOpts& opts, const Screen& s);
// The first row to draw so that `sel` stays visible in `visible` of `total` rows.
int scrollStart(int sel, int visible, int total);

void drawProjects(std::string& out, const std::vector<dirGroup>& groups, int sel,
                  const std::string& cwdShown, const std::string& home, const sessionOpts& opts,
                  const Screen& s);
void drawSessions(std::string& out, const dirGroup& g, int sel, const std::string& home,
                  const sessionOpts& opts, const Screen& s);
void drawDirBrowser(std::string& out, const std::string& dir, const std::vector<std::string>& subs,
                    int sel, const std::string& home, const sessionOpts& opts, const Screen& s);

}  // namespace vorby::cli
