#include "sys/cores.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace vorby::sys {

namespace {

bool parseLong(std::string_view s, long long& v) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size();
}

std::string readSmallFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process's cgroup v2 path ("0::/user.slice/…"), "" when not under v2.
std::string ownCgroup() {
  std::istringstream in(readSmallFile("/proc/self/cgroup"));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("0::")) return line.substr(3);
  return "";
}

}  // namespace

int coresOfCpuMax(std::string_view cpuMax) {
  while (!cpuMax.empty() && (cpuMax.back() == '\n' || cpuMax.back() == ' '))
    cpuMax.remove_suffix(1);
  auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return 0;
  long long quota = 0, period = 0;
  if (!parseLong(cpuMax.substr(0, space), quota) || !parseLong(cpuMax.substr(space + 1), period))
    return 0;
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<int>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

int usableCores(int affinityCpus, int quotaCores) {
  int n = affinityCpus > 0 ? affinityCpus : 0;
  if (quotaCores > 0) n = n > 0 ? std::min(n, quotaCores) : quotaCores;
  return std::max(1, n);
}

int machineCores() {
  int affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) affinity = CPU_COUNT(&set);
  if (affinity <= 0) affinity = static_cast<int>(std::thread::hardware_concurrency());
  int quota = 0;
  if (std::string cg = ownCgroup(); !cg.empty()) {
    // The quota of the process's own group and of every group above it bounds it.
    for (std::string dir = cg;; dir = dir.substr(0, dir.rfind('/'))) {
      int q = coresOfCpuMax(readSmallFile("/sys/fs/cgroup" + dir + "/cpu.max"));
      if (q > 0) quota = quota > 0 ? std::min(quota, q) : q;
      if (dir.empty() || dir == "/") break;
      if (dir.rfind('/') == std::string::npos) break;
    }
  }
  return usableCores(affinity, quota);
}

int readerWorkers(int configured) { return configured > 0 ? configured : machineCores(); }

}  // namespace vorby::sys
