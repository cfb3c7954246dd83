#include "screen/screen_state.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "base/text.h"
#include "screen/patterns.h"

namespace vorby::screen {

namespace {

using re2::StringPiece;

StringPiece piece(std::string_view s) { return StringPiece(s.data(), s.size()); }
std::string_view view(const StringPiece& p) { return std::string_view(p.data(), p.size()); }

bool found(std::string_view line, const RE2& re) { return RE2::PartialMatch(piece(line), re); }

// Group 1 of the leftmost match, or nullopt when the line does not match.
std::optional<std::string_view> group1(std::string_view line, const RE2& re) {
  StringPiece g;
  if (!RE2::PartialMatch(piece(line), re, &g)) return std::nullopt;
  return view(g);
}

// Invalid bytes are read as U+FFFD, so that every pattern sees valid UTF-8.
bool hasInvalidUTF8(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    len = 1;
    if (static_cast<unsigned char>(s[i]) < 0x80) continue;
    if (decodeRune(s, i, &len) == kReplacementChar && len == 1) return true;
  }
  return false;
}

std::string_view trimTrailingBreaks(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\r\n");
  return end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1);
}

// Collapses every run of white space to one blank and trims the result.
std::string collapse(std::string_view s) {
  std::string out(s);
  RE2::GlobalReplace(&out, patterns().spaceRun, " ");
  return std::string(trimSpace(out));
}

bool isBlank(std::string_view line) { return trimSpace(line).empty(); }

std::span<const std::string_view> lastOf(std::span<const std::string_view> lines, size_t k) {
  return k >= lines.size() ? lines : lines.subspan(lines.size() - k);
}

bool anyFound(std::span<const std::string_view> lines, const RE2& re) {
  for (std::string_view l : lines)
    if (found(l, re)) return true;
  return false;
}

struct MenuBlock {
  std::vector<ctrlOption> options;
  std::optional<size_t> top;  // index of the top option line
};

// The bottom-most block of numbered entries: lines above the block's first
// entry are skipped, blank lines inside it are allowed, and any other line
// ends it. With labels false only numbers and cursors are filled.
// An option whose label is too long for the pane wraps onto lines indented to
// the label's column ("   2. Yes, and always allow access to /a/long/path from
// this" / "      project"). Such lines belong to the option above them; read
// as ordinary text they would cut the block and hide the menu.
MenuBlock numberedBlock(std::span<const std::string_view> lines, bool labels) {
  const Patterns& p = patterns();
  MenuBlock b;
  size_t labelCol = 0;                    // of the option found last (the one below)
  std::vector<std::string_view> wrapped;  // continuation lines waiting for their option
  size_t wrappedCol = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    StringPiece cursor, num, mark, label;
    std::string_view line = lines[i];
    if (RE2::FullMatch(piece(line), p.optionLine, &cursor, &num, &mark, &label)) {
      size_t col = runeCount(line.substr(0, static_cast<size_t>(label.data() - line.data())));
      if (!wrapped.empty() && col != wrappedCol) break;
      ctrlOption o{.Num = std::string(view(num)), .Cur = cursor.data() != nullptr};
      if (labels) {
        std::string text(view(label));
        for (auto it = wrapped.rbegin(); it != wrapped.rend(); ++it) text += " " + std::string(*it);
        o.Label = collapse(text);
        if (mark.data() != nullptr) {
          if (RE2::FullMatch(mark, p.checkedMark)) {
            o.Checked = true;
          } else if (RE2::FullMatch(mark, p.uncheckedMark)) {
            o.Checked = false;
          }
        }
      }
      b.options.insert(b.options.begin(), std::move(o));
      b.top = i;
      labelCol = col;
      wrapped.clear();
    } else if (b.top && !isBlank(line)) {
      size_t at = line.find_first_not_of(" \t");
      size_t col = runeCount(line.substr(0, at));
      if (col == 0 || col != labelCol || (!wrapped.empty() && col != wrappedCol)) break;
      wrapped.push_back(trimSpace(line));
      wrappedCol = col;
    } else if (!wrapped.empty()) {
      break;  // a continuation follows its option directly
    }
  }
  return b;
}

bool validNumbered(const std::vector<ctrlOption>& opts) {
  if (opts.size() < 2 || opts.front().Num != "1") return false;
  for (const ctrlOption& o : opts)
    if (o.Cur) return true;
  return false;
}

constexpr std::string_view kCursorGlyph = "❯";

// Column (in characters) of the first character of `line` at or after byte
// `from` that is not a blank; nullopt when only blanks follow.
std::optional<size_t> textColumn(std::string_view line, size_t from, size_t* byteAt) {
  size_t i = line.find_first_not_of(" \t", from);
  if (i == std::string_view::npos) return std::nullopt;
  *byteAt = i;
  return runeCount(line.substr(0, i));
}

// A menu drawn without numbers (the folder-trust dialog, the API-key
// question): its cursor line is the bottom-most line that begins, after blanks,
// with the cursor glyph followed by an ordinary space. (The input prompt has a
// no-break space after the glyph; when it is the bottom-most such line there is
// no menu.) The entries are the cursor line and every other line of the
// surrounding run of non-blank lines whose text starts in the cursor text's
// column; at least two, none of them numbered.
MenuBlock unnumberedBlock(std::span<const std::string_view> lines) {
  const Patterns& p = patterns();
  std::optional<size_t> cur;
  size_t glyphAt = 0;
  for (size_t i = lines.size(); i-- > 0;) {
    size_t at = lines[i].find_first_not_of(" \t");
    if (at != std::string_view::npos && lines[i].substr(at).starts_with(kCursorGlyph)) {
      cur = i;
      glyphAt = at;
      break;
    }
  }
  if (!cur) return {};
  std::string_view curLine = lines[*cur];
  size_t afterGlyph = glyphAt + kCursorGlyph.size();
  if (afterGlyph >= curLine.size() || curLine[afterGlyph] != ' ') return {};
  size_t curTextAt = 0;
  std::optional<size_t> column = textColumn(curLine, afterGlyph, &curTextAt);
  if (!column) return {};

  size_t first = *cur, last = *cur;
  while (first > 0 && !isBlank(lines[first - 1])) --first;
  while (last + 1 < lines.size() && !isBlank(lines[last + 1])) ++last;

  MenuBlock b;
  for (size_t i = first; i <= last; ++i) {
    size_t textAt = 0;
    if (i == *cur) {
      textAt = curTextAt;
    } else if (textColumn(lines[i], 0, &textAt) != column) {
      continue;
    }
    if (RE2::FullMatch(piece(lines[i]), p.optionLine)) return {};
    b.options.push_back({.Label = collapse(lines[i].substr(textAt)), .Cur = i == *cur});
    if (!b.top) b.top = i;
  }
  if (b.options.size() < 2) return {};
  return b;
}

std::vector<ctrlAction> menuActions(std::span<const std::string_view> lines,
                                    const std::vector<ctrlOption>& options) {
  const Patterns& p = patterns();
  std::string bottom;
  bool firstLine = true;
  for (std::string_view l : lastOf(lines, 6)) {
    if (!firstLine) bottom += ' ';
    bottom += l;
    firstLine = false;
  }
  bool checkbox = false;
  for (const ctrlOption& o : options) checkbox = checkbox || o.Checked.has_value();
  std::vector<ctrlAction> actions;
  if (checkbox || found(bottom, p.spaceToggle))
    actions.push_back({.Label = "切换", .Keys = {"Space"}});
  if (found(bottom, p.enterTo)) actions.push_back({.Label = "确认", .Keys = {"Enter"}});
  if (found(bottom, p.useThisSession)) actions.push_back({.Label = "本次", .Text = "s"});
  actions.push_back({.Label = "取消", .Keys = {"Escape"}});
  return actions;
}

// The line of the question above a menu: within six lines over the top entry,
// the first non-blank line that ends like a question or a prompt, or opens like one.
std::optional<size_t> titleLine(std::span<const std::string_view> lines,
                                std::optional<size_t> top) {
  if (!top) return std::nullopt;
  size_t b = *top;
  for (size_t j = b; j-- > 0 && b - j <= 6;) {
    std::string_view t = trimSpace(lines[j]);
    if (t.empty()) continue;
    if (t.ends_with("?") || t.ends_with(":") || t.ends_with("：") ||
        found(t, patterns().questionLead))
      return j;
  }
  return std::nullopt;
}

// The first of the last six lines that holds a menu's key hint.
std::optional<size_t> hintLine(std::span<const std::string_view> lines) {
  for (size_t j = lines.size() > 6 ? lines.size() - 6 : 0; j < lines.size(); ++j)
    if (found(lines[j], patterns().menuHint)) return j;
  return std::nullopt;
}

constexpr std::string_view kGutter = "│";

// Trims a run of context lines to what it says: blank lines at either end go,
// a box's gutter (a "│" before every line of a multi-line command) goes, and
// so does the indentation all its lines share.
ctrlContext trimmedRun(std::vector<std::string_view> run, bool boxed) {
  while (!run.empty() && isBlank(run.back())) run.pop_back();
  size_t first = 0;
  while (first < run.size() && isBlank(run[first])) ++first;
  run.erase(run.begin(), run.begin() + static_cast<std::ptrdiff_t>(first));
  bool gutter = boxed && !run.empty();
  for (std::string_view l : run) {
    std::string_view t = trimSpace(l);
    gutter = gutter && (t.empty() || t.starts_with(kGutter));
  }
  std::vector<std::string_view> text;
  size_t indent = std::string_view::npos;
  for (std::string_view l : run) {
    l = l.substr(0, l.find_last_not_of(" \t") + 1);
    if (gutter && !l.empty()) l = l.substr(l.find(kGutter) + kGutter.size());
    if (!isBlank(l)) indent = std::min(indent, l.find_first_not_of(" \t"));
    text.push_back(l);
  }
  ctrlContext c{.Boxed = boxed};
  for (std::string_view l : text) c.Lines.emplace_back(l.size() > indent ? l.substr(indent) : "");
  return c;
}

// What a dialog shows above its menu (the tool and its description, the
// command or the diff it asks about, the folder to trust), from the rule that
// frames the dialog down to the line before `end` (the menu's top entry, or a
// slider's key hint), the question line left out. Dashed rules inside split it
// into plain and boxed runs. A dialog taller than the pane has its frame
// scrolled off: an odd number of dashed rules above the menu says the screen
// begins inside a box, and the context then begins at the top of the screen.
// Without a frame or such a box nothing can say where the dialog begins, and
// there is no context.
std::vector<ctrlContext> menuContext(std::span<const std::string_view> lines, size_t end,
                                     std::optional<size_t> title) {
  const Patterns& p = patterns();
  std::optional<size_t> frame;
  size_t rules = 0;
  for (size_t j = end; j-- > 0;) {
    if (found(lines[j], p.separator)) {
      frame = j;
      break;
    }
    if (found(lines[j], p.boxRule)) ++rules;
  }
  bool boxed = false;
  size_t from = 0;
  if (frame) {
    from = *frame + 1;
  } else if (rules % 2 == 1) {
    boxed = true;
  } else {
    return {};
  }
  std::vector<ctrlContext> out;
  std::vector<std::string_view> run;
  auto flush = [&] {
    ctrlContext c = trimmedRun(std::move(run), boxed);
    if (!c.Lines.empty()) out.push_back(std::move(c));
    run.clear();
  };
  for (size_t j = from; j < end; ++j) {
    if (title && j == *title) continue;
    if (found(lines[j], p.boxRule)) {
      flush();
      boxed = !boxed;
      continue;
    }
    run.push_back(lines[j]);
  }
  flush();
  return out;
}

ctrlState busyState(std::span<const std::string_view> lines) {
  const Patterns& p = patterns();
  ctrlState s{.Kind = "busy"};
  for (std::string_view l : lines) {
    std::optional<std::string_view> verb = group1(l, p.spinnerVerb);
    if (s.Verb.empty() && verb) s.Verb = *verb;
    if (s.Tip.empty()) {
      if (auto tip = group1(l, p.tip)) s.Tip = trimSpace(*tip);
    }
    if (!verb && !found(l, p.escInterrupt)) continue;
    if (s.Tokens.empty()) {
      if (auto t = group1(l, p.tokens)) s.Tokens = *t;
    }
    if (s.Elapsed.empty()) {
      if (auto e = group1(l, p.elapsed)) s.Elapsed = std::string(*e) + "s";
    }
  }
  if (anyFound(lines, p.compacting)) {
    s.Phase = "compacting";
    if (s.Verb.empty()) s.Verb = "Compacting";
    for (std::string_view l : lines) {
      StringPiece rest = piece(l), num;
      while (RE2::FindAndConsume(&rest, p.percent, &num)) {
        int v = 0;
        std::from_chars(num.data(), num.data() + num.size(), v);
        if (v <= 100) s.Percent = v;
      }
    }
  }
  return s;
}

}  // namespace

bool looksLikeSelect(std::span<const std::string_view> lines, const LastLines& lastK) {
  if (!anyFound(lastK(6), patterns().menuHint)) return false;
  return validNumbered(numberedBlock(lines, false).options);
}

bool isClaudeInput(std::span<const std::string_view> lines) {
  const Patterns& p = patterns();
  for (std::string_view l : lines)
    if (found(l, p.separator) || found(l, p.inputHint) || found(l, p.promptLine)) return true;
  return false;
}

ctrlState detectState(std::string_view screen) {
  const Patterns& p = patterns();
  const std::string text = stripEscapes(hasInvalidUTF8(screen) ? validUTF8(screen) : screen);
  const std::vector<std::string_view> all = split(trimTrailingBreaks(text), "\n");
  const std::span<const std::string_view> lines(all);
  const LastLines lastK = [lines](size_t k) { return lastOf(lines, k); };

  const bool busy = anyFound(lastK(8), p.escInterrupt);
  if (busy && !looksLikeSelect(lines, lastK)) return busyState(lines);

  if (anyFound(lastK(6), p.menuHint)) {
    std::string effort;
    for (std::string_view l : lines) {
      if (auto e = group1(l, p.effortLine)) {
        effort = collapse(*e);
        break;
      }
    }
    MenuBlock menu = numberedBlock(lines, true);
    if (!validNumbered(menu.options)) {
      menu.options.clear();
      if (MenuBlock plain = unnumberedBlock(lines); !plain.options.empty()) menu = std::move(plain);
    }
    // A slider drawn without an effort line (the /effort picker) is a menu
    // too: typing into it would move or save the slider, not reach a prompt.
    const bool slider = menu.options.empty() && effort.empty() && anyFound(lastK(6), p.sliderHint);
    if (!menu.options.empty() || !effort.empty() || slider) {
      ctrlState s{.Kind = "select"};
      s.Actions = menuActions(lines, menu.options);
      const std::optional<size_t> title = titleLine(lines, menu.top);
      if (title) s.Title = trimSpace(lines[*title]);
      if (std::optional<size_t> end = menu.options.empty() ? hintLine(lines) : menu.top)
        s.Context = menuContext(lines, *end, title);
      if (s.Title.empty() && menu.options.empty()) s.Title = "调整力度";
      s.Options = std::move(menu.options);
      s.Effort = std::move(effort);
      return s;
    }
  }

  if (isClaudeInput(lines)) return {.Kind = "input", .Suggest = parseSuggestANSI(screen)};
  return {.Kind = "offline"};
}

ctrlState detectPaneState(std::string_view screen, bool shellInPane) {
  if (shellInPane) return {.Kind = "offline"};
  return detectState(screen);
}

ojson toJSON(const ctrlOption& o) {
  ojson j = {{"num", o.Num}, {"label", o.Label}, {"cur", o.Cur}};
  if (o.Checked) j["checked"] = *o.Checked;
  return j;
}

ojson toJSON(const ctrlAction& a) {
  ojson j = {{"label", a.Label}};
  if (!a.Keys.empty()) j["keys"] = a.Keys;
  if (!a.Text.empty()) j["text"] = a.Text;
  return j;
}

ojson toJSON(const ctrlContext& c) {
  ojson j = {{"lines", c.Lines}};
  if (c.Boxed) j["boxed"] = true;
  return j;
}

ojson toJSON(const ctrlState& s) {
  ojson j = ojson::object();
  j["kind"] = s.Kind;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("title", s.Title);
  if (!s.Options.empty()) {
    ojson opts = ojson::array();
    for (const ctrlOption& o : s.Options) opts.push_back(toJSON(o));
    j["options"] = std::move(opts);
  }
  text("effort", s.Effort);
  if (!s.Actions.empty()) {
    ojson acts = ojson::array();
    for (const ctrlAction& a : s.Actions) acts.push_back(toJSON(a));
    j["actions"] = std::move(acts);
  }
  text("verb", s.Verb);
  text("tokens", s.Tokens);
  text("tip", s.Tip);
  text("elapsed", s.Elapsed);
  text("phase", s.Phase);
  if (s.Percent != 0) j["percent"] = s.Percent;
  text("suggest", s.Suggest);
  if (!s.Context.empty()) {
    ojson runs = ojson::array();
    for (const ctrlContext& c : s.Context) runs.push_back(toJSON(c));
    j["context"] = std::move(runs);
  }
  return j;
}

bool isTrustPrompt(const ctrlState& s) {
  if (s.Kind != "select") return false;
  bool exits = false, trusts = false;
  for (const auto& o : s.Options) {
    exits = exits || o.Label == "No, exit";
    trusts = trusts || o.Label.find("trust this folder") != std::string::npos;
  }
  auto asks = [](std::string_view line) {
    return line.find("Do you trust the files in this folder?") != std::string_view::npos;
  };
  trusts = trusts || asks(s.Title);
  for (const auto& c : s.Context)
    for (const auto& l : c.Lines) trusts = trusts || asks(l);
  return exits && trusts;
}

}  // namespace vorby::screen
