// Measures search and usage on a generated corpus (see gen_corpus.cpp), page
// cache warm, in the same run as their yardsticks:
//  (a) a literal search to the end and to its first result, against
//      `grep -F -c PATTERN` and ripgrep (`rg -F -c`, on all cores and with
//      -j1 on one) over the same files (case-sensitive, as they are); the
//      same search on one worker; with letters folding and as an RE2 expression;
//  (b) the usage report against reading the corpus once;
//  (c) the peak resident memory of a process doing each once.
//
//   search_bench --corpus DIR [--pattern TEXT] [--runs 5]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corpus_files.h"
#include "transcript/search.h"
#include "transcript/usage.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace tx = vorby::transcript;
using vorby::bench::plainRead;
using vorby::bench::runQuiet;
using vorby::bench::statusKB;
using vorby::bench::transcripts;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct SearchRun {
  double first = -1, end = 0;
  int64_t matches = 0;
};

SearchRun search(const std::string& dir, tx::SearchQuery q, int workers = 0) {
  q.limit = 0;
  auto m = tx::Matcher::compile(q);
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().message.c_str());
    std::exit(1);
  }
  SearchRun r;
  auto a = Clock::now();
  auto c = tx::searchTranscripts(dir, **m, {},
                                 [&](const tx::SessionHits&) {
                                   if (r.first < 0) r.first = ms(Clock::now() - a);
                                   return true;
                                 },
                                 {}, {.workers = workers});
  r.end = ms(Clock::now() - a);
  r.matches = c ? c->matches : -1;
  return r;
}

// The child of (c): one search or one usage report, then its peak resident set.
int rssChild(const std::string& what, const std::string& dir, const std::string& pattern) {
  // As vorby serve, grep and usage set it: buffers of long lines are mapped, and go back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  long before = statusKB("VmHWM:");
  if (what == "search")
    search(dir, {.pattern = pattern, .caseSensitive = true});
  else
    (void)tx::usageReport(dir, {}, tx::builtinPrices());
  std::printf("%ld %ld\n", before, statusKB("VmHWM:"));
  return 0;
}

void peak(const std::string& what, const std::string& dir, const std::string& pattern) {
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int pipefd[2];
  if (::pipe(pipefd) != 0) return;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  const char* args[] = {self.c_str(), "--rss-child",   what.c_str(),
                        dir.c_str(),  pattern.c_str(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(args), environ) == 0) {
    ::close(pipefd[1]);
    char buf[256] = {};
    ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
    ::waitpid(pid, nullptr, 0);
    long before = 0, after = 0;
    if (n > 0) std::sscanf(buf, "%ld %ld", &before, &after);
    std::printf("(c) %-7s peak RSS %7.1f MiB  (%.1f MiB before)\n", what.c_str(), after / 1024.0,
                before / 1024.0);
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--rss-child") == 0)
    return rssChild(argv[2], argv[3], argv[4]);
  std::string corpus, pattern = "handler request";
  int runs = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--corpus") corpus = argv[i + 1];
    if (a == "--pattern") pattern = argv[i + 1];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (corpus.empty()) {
    std::fprintf(stderr, "usage: search_bench --corpus DIR [--pattern TEXT] [--runs 5]\n");
    return 2;
  }
  auto files = transcripts(corpus);
  int64_t bytes = plainRead(files);  // warms the page cache
  std::printf("corpus: %zu transcripts, %.1f MiB; pattern \"%s\"; median of %d runs\n",
              files.size(), bytes / 1048576.0, pattern.c_str(), runs);

  std::vector<std::string> grep = {"grep", "-F", "-c", "--", pattern};
  grep.insert(grep.end(), files.begin(), files.end());
  const bool haveRg = vorby::bench::haveRipgrep();
  const auto rg = vorby::bench::ripgrepArgs(pattern, files, false);
  const auto rg1 = vorby::bench::ripgrepArgs(pattern, files, true);
  std::vector<double> tGrep, tRg, tRg1, tRead, tUsage, tUsage1;
  std::vector<double> tFirst, tEnd, tEnd1, tFoldEnd, tRegexEnd;
  int64_t matches = 0, foldMatches = 0, regexMatches = 0;
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    runQuiet(grep);
    tGrep.push_back(ms(Clock::now() - a));
    if (haveRg) {
      a = Clock::now();
      runQuiet(rg);
      tRg.push_back(ms(Clock::now() - a));
      a = Clock::now();
      runQuiet(rg1);
      tRg1.push_back(ms(Clock::now() - a));
    }
    tEnd1.push_back(search(corpus, {.pattern = pattern, .caseSensitive = true}, 1).end);
    auto s = search(corpus, {.pattern = pattern, .caseSensitive = true});
    tFirst.push_back(s.first);
    tEnd.push_back(s.end);
    matches = s.matches;
    auto f = search(corpus, {.pattern = pattern});
    tFoldEnd.push_back(f.end);
    foldMatches = f.matches;
    auto r = search(corpus, {.pattern = pattern + "|error value", .regexp = true});
    tRegexEnd.push_back(r.end);
    regexMatches = r.matches;
    a = Clock::now();
    plainRead(files);
    tRead.push_back(ms(Clock::now() - a));
    a = Clock::now();
    (void)tx::usageReport(corpus, {}, tx::builtinPrices());
    tUsage.push_back(ms(Clock::now() - a));
    a = Clock::now();
    (void)tx::usageReport(corpus, {}, tx::builtinPrices(), {}, {}, {.workers = 1});
    tUsage1.push_back(ms(Clock::now() - a));
  }
  double g = median(tGrep), e = median(tEnd), rd = median(tRead), u = median(tUsage);
  std::printf("%d workers (every core the process may use)\n", tx::workersOf({}));
  std::printf("(a) grep -F -c           %8.1f ms\n", g);
  if (haveRg) {
    std::printf("    rg -F -c             %8.1f ms\n", median(tRg));
    std::printf("    rg -F -c -j1         %8.1f ms\n", median(tRg1));
  } else {
    std::printf("    rg: not installed at %s, left out\n", vorby::bench::kRipgrep);
  }
  std::printf(
      "    search, case         %8.1f ms to the end (%.2fx grep), first result %.1f ms, "
      "%lld lines\n",
      e, e / g, median(tFirst), static_cast<long long>(matches));
  if (haveRg) std::printf("                                     (%.2fx rg)\n", e / median(tRg));
  std::printf("    search, one worker   %8.1f ms to the end (%.2fx grep", median(tEnd1),
              median(tEnd1) / g);
  if (haveRg) std::printf(", %.2fx rg -j1", median(tEnd1) / median(tRg1));
  std::printf(")\n");
  std::printf("    search, folding case %8.1f ms to the end (%.2fx grep), %lld lines\n",
              median(tFoldEnd), median(tFoldEnd) / g, static_cast<long long>(foldMatches));
  std::printf("    search, RE2 pattern  %8.1f ms to the end (%.2fx grep), %lld lines\n",
              median(tRegexEnd), median(tRegexEnd) / g, static_cast<long long>(regexMatches));
  std::printf("(b) plain read           %8.1f ms\n", rd);
  std::printf("    usage report         %8.1f ms (%.2fx the read)\n", u, u / rd);
  std::printf("    usage, one worker    %8.1f ms\n", median(tUsage1));
  peak("search", corpus, pattern);
  peak("usage", corpus, pattern);
  return 0;
}
