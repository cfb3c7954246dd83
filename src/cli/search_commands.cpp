#include "cli/search_commands.h"

#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <ostream>

#include "api/routes_search.h"
#include "base/display_safe.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "cli/flags.h"
#include "cli/session_list.h"
#include "cli/tabwriter.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/terminal.h"

namespace vorby::cli {

namespace tx = transcript;

namespace {

constexpr const char* kClaudeDirFlagUsage =
    "Claude projects dir (env VORBY_CLAUDE_DIR; default ~/.claude/projects)";

std::string paint(bool colour, const char* code, std::string_view s) {
  return colour ? fmt::format("{}{}\033[0m", code, s) : std::string(s);
}

// "2026-03-01T10:00:00.123Z" as "2026-03-01 10:00" (the transcript's own zone).
std::string shortTime(std::string_view ts) {
  if (ts.size() < 16) return std::string(ts);
  return fmt::format("{} {}", ts.substr(0, 10), ts.substr(11, 5));
}

// Flags may come before and after the one positional argument.
FlagSet::Outcome parseWithOne(FlagSet& fs, const std::vector<std::string>& args,
                              std::vector<std::string>& positional) {
  std::vector<std::string> rest = args;
  while (true) {
    auto o = fs.parse(rest);
    if (o != FlagSet::Outcome::kOk) return o;
    if (fs.args().empty()) return o;
    positional.push_back(fs.args().front());
    rest.assign(fs.args().begin() + 1, fs.args().end());
  }
}

// The first n characters (code points) of s.
std::string firstChars(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; i < s.size() && k < n; ++k) {
    size_t len = 1;
    decodeRune(s, i, &len);
    i += std::max<size_t>(len, 1);
  }
  return std::string(s.substr(0, i));
}

std::string withCommas(int64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

std::string money(const std::optional<double>& cost, bool partial) {
  if (!cost) return "-";
  return fmt::format("${:.2f}{}", *cost, partial ? "*" : "");
}

}  // namespace

Result<int64_t> parseSince(std::string_view s, int64_t nowMs) {
  if (s.size() >= 2) {
    int64_t n = 0;
    char unit = s.back();
    const int64_t unitMs = unit == 'm'   ? 60'000
                           : unit == 'h' ? 3'600'000
                           : unit == 'd' ? 86'400'000
                           : unit == 'w' ? 604'800'000
                                         : 0;
    if (unitMs > 0 && parseInt64(s.substr(0, s.size() - 1), &n) && n >= 0 &&
        n <= 100 * 365 * 86'400'000LL / unitMs)
      return nowMs - n * unitMs;
  }
  auto t = tx::parseTimeBound(s);
  if (!t || s.empty())
    return failAs(ErrorKind::invalid,
                  "bad --since {} (want a span such as 90m, 12h, 7d, 2w, or a date)", goQuote(s));
  return *t;
}

// Snippets are short already; this only keeps bidirectional controls out.
constexpr size_t kSnippetMax = 1000;

std::string formatGrepSession(const tx::SessionHits& s, bool colour, const std::string& home) {
  std::string out;
  std::string head = s.cwd.empty() ? "(unknown folder)"
                                   : displaySafe(collapseHome(s.cwd, home), kDisplayPathMaxChars);
  if (!s.title.empty()) head += " · " + displaySafe(s.title);
  head += fmt::format(" · {} {}", s.hits.size(), s.hits.size() == 1 ? "match" : "matches");
  out += paint(colour, "\033[1m", head) + "\n";
  out += "  " +
         paint(colour, "\033[36m", "vorby attach " + displaySafe(firstChars(s.sessionId, 8))) +
         "\n";
  TabWriter tw;
  for (const auto& h : s.hits)
    tw.write(fmt::format("  {}\t{}\t{}{}{}\n", paint(colour, "\033[90m", shortTime(h.timestamp)),
                         tx::roleName(h.role), displaySafe(h.before, kSnippetMax),
                         paint(colour, "\033[1;31m", displaySafe(h.match, kSnippetMax)),
                         displaySafe(h.after, kSnippetMax)));
  return out + tw.flush();
}

std::string formatUsage(const tx::UsageReport& r, bool colour, const std::string& home) {
  TabWriter tw;
  std::string keyHead = r.group == tx::UsageGroup::day       ? "DAY"
                        : r.group == tx::UsageGroup::model   ? "MODEL"
                        : r.group == tx::UsageGroup::project ? "PROJECT"
                                                             : "SESSION";
  tw.write(paint(colour, "\033[1m",
                 fmt::format("{}\tINPUT\tOUTPUT\tCACHE WRITE\tCACHE READ\tCOST", keyHead)) +
           "\n");
  auto row = [&](const tx::UsageRow& u, std::string key) {
    tw.write(fmt::format("{}\t{}\t{}\t{}\t{}\t{}\n", key, withCommas(u.tokens.input),
                         withCommas(u.tokens.output), withCommas(u.tokens.cacheWrite),
                         withCommas(u.tokens.cacheRead), money(u.cost, u.partial)));
  };
  for (const auto& u : r.rows) {
    std::string key = displaySafe(tx::printableText(u.key), kDisplayPathMaxChars);
    if (r.group == tx::UsageGroup::project)
      key = u.key.empty()
                ? "(unknown)"
                : displaySafe(tx::printableText(collapseHome(u.key, home)), kDisplayPathMaxChars);
    if (r.group == tx::UsageGroup::session) {
      key = firstChars(key, 8);
      if (!u.title.empty())
        key += " " + displaySafe(runeCount(u.title) > 40 ? firstChars(u.title, 39) + "…" : u.title);
    }
    row(u, key);
  }
  row(r.total, "total");
  std::string out = tw.flush();
  if (r.rows.empty()) out += "No assistant messages in this span.\n";
  if (std::any_of(r.rows.begin(), r.rows.end(), [](auto& u) { return u.partial; }) ||
      r.total.partial)
    out += "* part of it has no price\n";
  out += "Costs are estimates from prices per million tokens";
  out +=
      r.priceFile.empty() ? " (built-in)" : fmt::format(" ({} first, then built-in)", r.priceFile);
  out += ":";
  if (r.pricesUsed.empty()) out += " none used";
  auto rates = [](const tx::TokenRates& t) {
    return fmt::format("${:g}/${:g}/${:g}/${:g}/${:g}", t.input, t.output, t.cacheWrite,
                       t.cacheWrite1h, t.cacheRead);
  };
  for (const auto& p : r.pricesUsed) {
    std::string name = !p.match.empty() ? p.match
                       : !p.model.empty()
                           ? p.model
                           : fmt::format("{} {}.{}+", p.family, p.sinceMajor, p.sinceMinor);
    out += fmt::format(" {} {}", name, rates(p.rates));
    if (p.longAbove > 0)
      out += fmt::format(" (above {} input tokens {})", p.longAbove, rates(p.longRates));
    out += ";";
  }
  if (out.back() == ';') out.pop_back();
  out += " (input/output/cache write 5m/cache write 1h/cache read)\n";
  if (!r.unpriced.empty()) {
    out += "No price for:";
    for (const auto& m : r.unpriced) out += " " + m;
    out += "\n";
  }
  return out;
}

namespace {

// As the service does: line buffers of megabytes go back to the system when
// freed. Left to itself the allocator raises its threshold to the largest
// block freed and keeps such blocks in the arenas of the reader threads, one
// per core, so the peak would grow with the cores rather than with the lines
// read at once.
void giveBackLineBuffers() { ::mallopt(M_MMAP_THRESHOLD, 1 << 20); }

}  // namespace

Result<int> runGrep(const std::vector<std::string>& args, const Invocation& inv) {
  giveBackLineBuffers();
  FlagSet fs("grep", inv.err);
  bool regexp = false, matchCase = false;
  std::string project, since, claudeDir, limit;
  fs.boolFlag("regexp", &regexp, false, "PATTERN is an RE2 regular expression");
  fs.boolFlag("case", &matchCase, false, "match case (default: letters fold)");
  fs.stringFlag("project", &project, "", "only sessions run in DIR or below it");
  fs.stringFlag("since", &since, "", "only lines this recent: 90m, 12h, 7d, 2w or a date");
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirFlagUsage);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby grep PATTERN [--regexp] [--case] [--project DIR] [--since 7d]\n"
             << fs.defaults();
  });
  std::vector<std::string> positional;
  if (auto st = flagExitStatus(parseWithOne(fs, args, positional))) return *st;
  if (positional.size() != 1) {
    fs.err() << (positional.empty() ? "grep: a PATTERN is needed\n" : "grep: one PATTERN only\n");
    fs.printUsage();
    return 2;
  }
  tx::SearchQuery q;
  q.pattern = positional[0];
  q.regexp = regexp;
  q.caseSensitive = matchCase;
  q.limit = 0;
  if (!project.empty()) {
    std::string dir = project;
    if (dir == "~" || dir.starts_with("~/")) dir = inv.config.home + dir.substr(1);
    if (auto abs = sys::resolvePath(dir)) dir = *abs;
    q.cwd = dir;
  }
  if (!since.empty()) {
    auto from = parseSince(since, sys::systemClock().nowUnixNanos() / 1000000);
    if (!from) {
      fs.err() << "grep: " << from.error().message << "\n";
      return 2;
    }
    q.fromMs = *from;
  }
  auto m = tx::Matcher::compile(q);
  if (!m) {
    fs.err() << "grep: " << m.error().message << "\n";
    return 2;
  }
  sys::Config config = inv.config;
  config.claudeDir = claudeDir;
  const std::string projects = claude::claudePathsFor(config).projects;
  const bool colour = sys::isCharDevice(STDOUT_FILENO) && !inv.config.noColor;
  bool first = true;
  auto counts = tx::searchTranscripts(
      projects, **m, inv.stop,
      [&](const tx::SessionHits& s) {
        if (!first) inv.out << "\n";
        first = false;
        inv.out << formatGrepSession(s, colour, inv.config.home) << std::flush;
        return static_cast<bool>(inv.out);
      },
      {}, {.workers = config.readerThreads});
  if (!counts) return std::unexpected(counts.error());
  return counts->matches > 0 ? 0 : 1;
}

Result<int> runUsage(const std::vector<std::string>& args, const Invocation& inv) {
  giveBackLineBuffers();
  FlagSet fs("usage", inv.err);
  std::string by, since, claudeDir;
  fs.stringFlag("by", &by, "day", "rows per day, model, project or session");
  fs.stringFlag("since", &since, "30d", "this recent: 90m, 12h, 7d, 2w or a date");
  fs.stringFlag("claude-dir", &claudeDir, inv.config.claudeDir, kClaudeDirFlagUsage);
  fs.setUsage([&] {
    fs.err() << "Usage: vorby usage [--by day|model|project|session] [--since 30d]\n"
             << fs.defaults();
  });
  if (auto st = flagExitStatus(fs.parse(args))) return *st;
  if (!fs.args().empty()) {
    fs.err() << "usage: unexpected argument " << goQuote(fs.args()[0]) << "\n";
    fs.printUsage();
    return 2;
  }
  tx::UsageQuery q;
  auto group = tx::parseUsageGroup(by);
  if (!group) {
    fs.err() << "usage: --by: " << group.error().message << "\n";
    return 2;
  }
  q.group = *group;
  auto from = parseSince(since, sys::systemClock().nowUnixNanos() / 1000000);
  if (!from) {
    fs.err() << "usage: " << from.error().message << "\n";
    return 2;
  }
  q.fromMs = *from;
  auto prices = tx::loadPrices(api::priceFilePath(inv.config.home));
  if (!prices) return std::unexpected(prices.error());
  sys::Config config = inv.config;
  config.claudeDir = claudeDir;
  auto report = tx::usageReport(claude::claudePathsFor(config).projects, q, *prices, inv.stop, {},
                                {.workers = config.readerThreads});
  if (!report) return std::unexpected(report.error());
  const bool colour = sys::isCharDevice(STDOUT_FILENO) && !inv.config.noColor;
  inv.out << formatUsage(*report, colour, inv.config.home) << std::flush;
  return 0;
}

}  // namespace vorby::cli
