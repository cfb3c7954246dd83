#include "screen/patterns.h"

namespace vorby::screen {

namespace {

RE2::Options quietOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

}  // namespace

// The pattern texts are RE2 syntax: \s, \d and \b are ASCII classes, (?i)
// folds case, and lazy quantifiers matter for the captured groups.
Patterns::Patterns()
    : ansiEscape(R"(\x1b(?:\[[0-9;?]*[ -/]*[@-~]|\][^\x07\x1b]*(?:\x07|\x1b\\)|[@-Z\\-_]))",
                 quietOptions()),
      escInterrupt(R"((?i)esc to interrupt)", quietOptions()),
      menuHint(R"((?i)(\b(esc|enter)\b.*\bto\b|←/→\s*to adjust))", quietOptions()),
      optionLine(R"(^\s*(❯|›|>)?\s*(\d+)[.)]\s+([◯◉○●☑■□◻◼]|\[[ xX✔]?\])?\s*(\S.*?)\s*$)",
                 quietOptions()),
      checkedMark(R"(^(?:[◉●☑■◼]|\[[xX✔]\])$)", quietOptions()),
      uncheckedMark(R"(^(?:[◯○□◻]|\[\s?\])$)", quietOptions()),
      effortLine(R"((?i)^\s*\S\s+(.+?effort.*?)\s*←/→\s*to adjust\s*$)", quietOptions()),
      sliderHint(R"(←/→\s*to adjust)", quietOptions()),
      spaceToggle(R"((?i)\bspace\b.*\bto\b.*\b(select|toggle)\b)", quietOptions()),
      enterTo(R"((?i)Enter\s+to\s)", quietOptions()),
      useThisSession(R"((?i)\bs\s+to\s+use\s+this\s+session)", quietOptions()),
      questionLead(R"((?i)^(select|choose|pick|do you|would you|permission|claude needs))",
                   quietOptions()),
      spinnerVerb(R"(^\s*\S\s+([A-Z][a-zA-Z]+)…)", quietOptions()),
      tokens(R"(([\d.]+[kKmM]?)\s*tokens)", quietOptions()),
      elapsed(R"(\b(\d+)s\b)", quietOptions()),
      tip(R"((?i)\bTip:\s*(.+?)\s*$)", quietOptions()),
      compacting(R"((?i)\bCompacting\b)", quietOptions()),
      percent(R"((\d{1,3})\s*%)", quietOptions()),
      spaceRun(R"(\s+)", quietOptions()),
      separator(R"(^─{6,}\s*$)", quietOptions()),
      boxRule(R"(^\s*╌{6,}\s*$)", quietOptions()),
      inputHint(R"((?i)(\?\s*for\s+shortcuts|for\s+agents|\bto\s+send\b|shift\s*\+\s*tab))",
                quietOptions()),
      promptLine(R"(^❯\x{00a0})", quietOptions()) {}

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

namespace {

// Length of the control sequence (ESC "[" parameters, intermediates, final
// byte) at s[at], or 0. This is the first alternative of ansiEscape written
// out: its three byte classes are disjoint, so the match is unique, and when
// it fails no other alternative can match after ESC "[". Screens are mostly
// such sequences, and this spares a regex search per colour change.
size_t controlSequenceLength(std::string_view s, size_t at) {
  size_t i = at + 2;
  auto in = [&](char lo, char hi) { return i < s.size() && s[i] >= lo && s[i] <= hi; };
  while (in('0', '9') || in(';', ';') || in('?', '?')) ++i;
  while (in(' ', '/')) ++i;
  return in('@', '~') ? i + 1 - at : 0;
}

}  // namespace

// Removes every terminal escape sequence. A sequence can only begin at an ESC
// byte, so each ESC is tried as an anchored match; an ESC that starts no
// sequence stays, as it would under a search-and-replace of the pattern.
std::string stripEscapes(std::string_view s) {
  const RE2& esc = patterns().ansiEscape;
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t at = s.find('\x1b', i);
    if (at == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, at - i));
    size_t len = 0;
    if (at + 1 < s.size() && s[at + 1] == '[') {
      len = controlSequenceLength(s, at);
    } else {
      re2::StringPiece m;
      if (esc.Match(re2::StringPiece(s.data(), s.size()), at, s.size(), RE2::ANCHOR_START, &m, 1))
        len = m.size();
    }
    if (len > 0) {
      i = at + len;
    } else {
      out.push_back('\x1b');
      i = at + 1;
    }
  }
  return out;
}

}  // namespace vorby::screen
