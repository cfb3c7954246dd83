// What the benchmarks over the generated transcript corpus share: its files,
// a plain read of them (the floor every reader is measured against), and the
// process's own memory figures.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// A "Key:  N kB" figure of /proc/self/status (VmHWM:, VmRSS:), or -1.
inline long statusKB(const char* key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}

}  // namespace vorby::bench
