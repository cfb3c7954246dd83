// What the benchmarks over the generated transcript corpus share: its files,
// a plain read of them (the floor every reader is measured against), grep and
// ripgrep over them (the yardsticks), and the process's own memory figures.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace vorby::bench {

// Every .jsonl file under dir, in path order.
inline std::vector<std::string> transcripts(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().extension() == ".jsonl") out.push_back(e.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Reads every file to the end and drops the bytes, as `cat > /dev/null` would.
inline int64_t plainRead(const std::vector<std::string>& files) {
  static std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (const auto& f : files) {
    int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
    ::close(fd);
  }
  return total;
}

// Runs argv with standard output to /dev/null; false when it cannot start.
inline bool runQuiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  bool ok = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  if (ok) ::waitpid(pid, nullptr, 0);
  return ok;
}

// Where ripgrep is looked for; the benchmarks leave it out, saying so, when it is not there.
inline constexpr const char* kRipgrep = "/usr/bin/rg";
inline bool haveRipgrep() { return ::access(kRipgrep, X_OK) == 0; }

// `rg -F -c [-j1] -- pattern files…`: a count per file, as `grep -F -c`, on
// every core or on one. Files are searched in the order given.
inline std::vector<std::string> ripgrepArgs(const std::string& pattern,
                                            const std::vector<std::string>& files, bool oneCore) {
  std::vector<std::string> argv = {kRipgrep, "--no-config", "-F", "-c"};
  if (oneCore) argv.push_back("-j1");
  argv.push_back("--");
  argv.push_back(pattern);
  argv.insert(argv.end(), files.begin(), files.end());
  return argv;
}

// A "Key:  N kB" figure of /proc/self/status (VmHWM:, VmRSS:), or -1.
inline long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

}  // namespace vorby::bench
