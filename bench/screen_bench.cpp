// detectState on every real captured screen: the cost of one state poll and of
// the check before each key injection, without tmux.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "screen/screen_state.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(VORBY_SCREENS_DIR)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    benchmark::RegisterBenchmark(
        ("detectState/" + f.stem().string()).c_str(), [screen = ss.str()](benchmark::State& st) {
          for (auto _ : st) benchmark::DoNotOptimize(vorby::screen::detectState(screen));
          st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * screen.size()));
        });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
