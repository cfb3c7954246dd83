// Measures the transcript reader on a generated corpus (see gen_corpus.cpp):
//  (a) a cold scan (page cache warm, scan cache empty) against merely reading
//      the same bytes and against ripgrep over them (`rg -F -c`, and -j1),
//      on every core, on two threads and on one;
//  (b) a warm scan with nothing changed;
//  (c) the bytes read and the time of the first window of a large transcript;
//  (d) the peak resident memory of a process doing one cold scan, and what it
//      holds once the scan is over.
//
//   transcript_bench --corpus DIR [--big FILE]
#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/resource.h>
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
#include "sys/cores.h"
#include "transcript/scan.h"
#include "transcript/transcript.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace tx = vorby::transcript;
using vorby::bench::plainRead;
using vorby::bench::statusKB;
using vorby::bench::transcripts;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of the process (all threads, user and system), in seconds.
double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Timing {
  double wall;  // median
  double cpu;   // mean
};

template <class F>
Timing measure(int runs, F f) {
  std::vector<double> t;
  double c0 = cpuSeconds();
  for (int i = 0; i < runs; ++i) {
    auto a = Clock::now();
    f();
    t.push_back(seconds(Clock::now() - a));
  }
  double cpu = (cpuSeconds() - c0) / runs;
  std::sort(t.begin(), t.end());
  return {t[t.size() / 2], cpu};
}

long long ioRead() {
  std::ifstream f("/proc/self/io");
  std::string k;
  long long v;
  while (f >> k >> v)
    if (k == "rchar:") return v;
  return -1;
}

tx::SessionScanner::Options optionsFor(const std::string& dir, int threads) {
  return tx::SessionScanner::Options{.projectsDir = [dir] { return dir; }, .threads = threads};
}

// The child of (d): one cold scan, then its peak resident set.
int rssChild(const std::string& dir) {
  // As vorby serve sets it: buffers of long lines are mapped, and go back when freed.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  long before = statusKB("VmHWM:");
  tx::SessionScanner scanner(optionsFor(dir, 0));
  auto list = scanner.scanClaudeSessions();
  // And what the scanner holds once the walk is over (its helpers idle).
  std::printf("%ld %ld %ld %zu\n", before, statusKB("VmHWM:"), statusKB("VmRSS:"),
              list ? list->size() : 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string corpus, big;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--corpus") corpus = argv[i + 1];
    if (a == "--big") big = argv[i + 1];
    if (a == "--rss-child") return rssChild(argv[i + 1]);
  }
  if (corpus.empty() && big.empty()) {
    std::fprintf(stderr, "usage: transcript_bench --corpus DIR [--big FILE]\n");
    return 2;
  }
  if (!corpus.empty()) {
    auto files = transcripts(corpus);
    int64_t bytes = plainRead(files);  // warms the page cache
    plainRead(files);
    std::printf("corpus: %zu transcripts, %.1f MiB\n", files.size(), bytes / 1048576.0);

    Timing read = measure(5, [&] { plainRead(files); });
    size_t sessions = 0;
    Timing coldAll = measure(5, [&] {
      tx::SessionScanner s(optionsFor(corpus, 0));
      sessions = s.scanClaudeSessions()->size();
    });
    Timing cold2 = measure(5, [&] {
      tx::SessionScanner s(optionsFor(corpus, 2));
      (void)s.scanClaudeSessions();
    });
    Timing cold1 = measure(3, [&] {
      tx::SessionScanner s(optionsFor(corpus, 1));
      (void)s.scanClaudeSessions();
    });
    // ripgrep over the same files: every byte looked at once, on every core and on one.
    const bool haveRg = vorby::bench::haveRipgrep();
    Timing rgAll{}, rgOne{};
    if (haveRg) {
      const auto all = vorby::bench::ripgrepArgs("handler request", files, false);
      const auto one = vorby::bench::ripgrepArgs("handler request", files, true);
      rgAll = measure(5, [&] { vorby::bench::runQuiet(all); });
      rgOne = measure(5, [&] { vorby::bench::runQuiet(one); });
    }
    double mib = bytes / 1048576.0;
    std::printf("    (wall: median; cpu: all threads, user and system)\n");
    std::printf("(a) plain read           wall %8.1f ms  cpu %8.1f ms  %6.0f MiB/s\n",
                read.wall * 1e3, read.cpu * 1e3, mib / read.wall);
    std::printf("    cold scan, %2d threads wall %8.1f ms  cpu %8.1f ms  %6.0f MiB/s  %.2fx the plain read"
                "  (%zu sessions, every core)\n",
                vorby::sys::machineCores(), coldAll.wall * 1e3, coldAll.cpu * 1e3, mib / coldAll.wall,
                coldAll.wall / read.wall, sessions);
    std::printf("    cold scan, 2 threads wall %8.1f ms  cpu %8.1f ms  %6.0f MiB/s  %.2fx the plain read"
                "\n",
                cold2.wall * 1e3, cold2.cpu * 1e3, mib / cold2.wall, cold2.wall / read.wall);
    std::printf("    cold scan, 1 thread  wall %8.1f ms  cpu %8.1f ms  %6.0f MiB/s  %.2fx the plain read\n",
                cold1.wall * 1e3, cold1.cpu * 1e3, mib / cold1.wall, cold1.wall / read.wall);
    if (haveRg) {
      std::printf("    rg -F -c             wall %8.1f ms  (the cold scan on every core at %.2fx)\n",
                  rgAll.wall * 1e3, coldAll.wall / rgAll.wall);
      std::printf("    rg -F -c -j1         wall %8.1f ms  (the cold scan on one thread at %.2fx)\n",
                  rgOne.wall * 1e3, cold1.wall / rgOne.wall);
    } else {
      std::printf("    rg: not installed at %s, left out\n", vorby::bench::kRipgrep);
    }

    tx::SessionScanner warm(optionsFor(corpus, 2));
    (void)warm.scanClaudeSessions();
    Timing w = measure(21, [&] {
      warm.clearListCache();
      (void)warm.scanClaudeSessions();
    });
    std::printf("(b) warm scan            wall %8.2f ms  cpu %8.2f ms  (%zu files, nothing changed)\n",
                w.wall * 1e3, w.cpu * 1e3, files.size());

    // (d) in a fresh process, so nothing measured here inflates it.
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    int pipefd[2];
    if (::pipe(pipefd) == 0) {
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
      posix_spawn_file_actions_addclose(&fa, pipefd[0]);
      const char* args[] = {self.c_str(), "--rss-child", corpus.c_str(), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, self.c_str(), &fa, nullptr, const_cast<char**>(args), environ) == 0) {
        ::close(pipefd[1]);
        char buf[256] = {};
        ssize_t n = ::read(pipefd[0], buf, sizeof buf - 1);
        ::waitpid(pid, nullptr, 0);
        long before = 0, after = 0, idle = 0;
        if (n > 0) std::sscanf(buf, "%ld %ld %ld", &before, &after, &idle);
        std::printf("(d) cold scan peak RSS  %8.1f MiB  (%.1f MiB before the scan, %.1f MiB after it)\n",
                    after / 1024.0, before / 1024.0, idle / 1024.0);
      }
      ::close(pipefd[0]);
    }
  }
  if (!big.empty()) {
    int64_t size = static_cast<int64_t>(std::filesystem::file_size(big));
    long long r0 = ioRead();
    auto a = Clock::now();
    auto win = tx::transcriptWindow(big, size);
    double t = seconds(Clock::now() - a);
    long long r1 = ioRead();
    std::printf("(c) first window of a %.0f MiB transcript: %zu items, %.2f MiB read, %.1f ms\n",
                size / 1048576.0, win ? win->items.size() : 0, (r1 - r0) / 1048576.0, t * 1e3);
  }
  return 0;
}
