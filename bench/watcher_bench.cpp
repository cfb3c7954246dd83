// The CPU the service's session watcher costs per live session per minute: the
// watcher's real loop (one round a second) over N sessions, each a pane of a
// private tmux server showing a captured Claude Code screen, with its
// transcript and pane-map entry. Counted: the watcher's own thread, the tmux
// clients it starts (reaped children) and the tmux server's work for them.
//
//   watcher_bench [--sessions 50] [--seconds 30] [--busy 5]
//
// Two runs: every pane quiet (idle at its prompt, the common case), then
// --busy of them writing to the screen every second as a spinner does; then the
// delay from a pane drawing a permission menu to its event at a subscriber.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "api/services.h"
#include "api/watcher.h"
#include "base/thread.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "sys/process.h"
#include "tmux/adapter.h"
#include "tmux/pane_map.h"
#include "tmux/testing/sandbox.h"
#include "transcript/scan.h"

namespace {

using namespace vorby;

std::string sidOf(int i) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%08x-0000-4000-8000-%012d", 0x20000000 + i, i);
  return buf;
}

double cpuSeconds(const rusage& r) {
  return double(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         double(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// utime + stime of a process, in seconds (from /proc).
double processCpu(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

struct Cost {
  double watcher, clients, server;
  int64_t captures;
};

Cost measure(tmux::testing::Sandbox& sb, const tmux::PaneMap& paneMap, int seconds) {
  transcript::SessionScanner scanner({.projectsDir = [d = sb.projectsDir()] { return d; }});
  api::SessionWatcher watcher(
      {.runner = &sys::systemRunner(),
       .clock = &sys::systemClock(),
       .digests = [&] { return scanner.SessionDigests(); },
       .paneMap = [&] { return std::optional<tmux::PaneMap>(paneMap); },
       .rescan = [&](const std::string& p, int64_t m,
                     int64_t s) { return scanner.cachedScanOne(p, m, s); }},
      {});
  std::string serverPid = sb.tmux({"display-message", "-p", "#{pid}"});
  while (!serverPid.empty() && serverPid.back() == '\n') serverPid.pop_back();
  rusage selfBefore{}, childBefore{}, selfAfter{}, childAfter{};
  double serverBefore = processCpu(serverPid);
  ::getrusage(RUSAGE_SELF, &selfBefore);
  ::getrusage(RUSAGE_CHILDREN, &childBefore);
  {
    auto t = startThread([&](std::stop_token st) { watcher.run(st); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
  }
  ::getrusage(RUSAGE_SELF, &selfAfter);
  ::getrusage(RUSAGE_CHILDREN, &childAfter);
  return {cpuSeconds(selfAfter) - cpuSeconds(selfBefore),
          cpuSeconds(childAfter) - cpuSeconds(childBefore), processCpu(serverPid) - serverBefore,
          watcher.captures()};
}

// From a pane drawing a permission menu to its event at a subscriber, over the
// same panes (the watcher's real loop, one round a second): `samples` times,
// each pane switching between its prompt and the menu.
std::vector<double> menuToEvent(tmux::testing::Sandbox& sb, const tmux::PaneMap& paneMap,
                                int samples) {
  transcript::SessionScanner scanner({.projectsDir = [d = sb.projectsDir()] { return d; }});
  api::SessionWatcher watcher(
      {.runner = &sys::systemRunner(),
       .clock = &sys::systemClock(),
       .digests = [&] { return scanner.SessionDigests(); },
       .paneMap = [&] { return std::optional<tmux::PaneMap>(paneMap); },
       .rescan = [&](const std::string& p, int64_t m,
                     int64_t s) { return scanner.cachedScanOne(p, m, s); }},
      {});
  std::vector<std::string> snapshot;
  auto q = watcher.subscribe(&snapshot);
  auto t = startThread([&](std::stop_token st) { watcher.run(st); });
  std::string screens = VORBY_SCREENS_DIR;
  // The screen cleared and drawn by `cat`, which then waits on the terminal: the
  // pane's program is the same from the first moment, as Claude Code's is.
  auto show = [&](const std::string& name, const std::string& fixture) {
    std::string drawn = sb.root() + "/" + fixture;
    if (!std::filesystem::exists(drawn))
      std::ofstream(drawn) << "\033[H\033[2J"
                           << sys::readRegularFile(screens + "/" + fixture).value();
    sb.tmux({"respawn-pane", "-k", "-t", "=" + name + ":", "cat", drawn, "-"});
  };
  // Waits for the session's next event with this state; seconds since `from`, or -1.
  auto waitFor = [&](const std::string& sid, const std::string& state,
                     std::chrono::steady_clock::time_point from) {
    while (std::chrono::steady_clock::now() - from < std::chrono::seconds(10)) {
      pollfd p{q->fd(), POLLIN, 0};
      ::poll(&p, 1, 100);
      for (const auto& e : q->take())
        if (e.find(sid) != std::string::npos &&
            e.find("\"state\":\"" + state + "\"") != std::string::npos)
          return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - from)
              .count();
    }
    return -1.0;
  };
  std::vector<double> ms;
  auto it = paneMap.begin();
  for (int i = 0; i < samples && it != paneMap.end(); ++i, ++it) {
    const auto& e = it->second;
    // Out of step with the watcher's rounds, which the last wait ended in step with.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::rand() % 1000));
    auto from = std::chrono::steady_clock::now();
    show(e.Name, "73-bash-permission.txt");
    double took = waitFor(e.Sid, "select", from);
    if (took >= 0) ms.push_back(took);
    show(e.Name, "07-idle-input.txt");
    waitFor(e.Sid, "awaiting_input", std::chrono::steady_clock::now());
  }
  return ms;
}

void report(const char* what, const Cost& c, int sessions, int seconds) {
  double perMinute = 60.0 / seconds / sessions * 1000;  // ms per session per minute
  std::printf(
      "%-34s %6.2f ms CPU per session per minute (watcher %.2f, tmux clients %.2f, tmux "
      "server %.2f); %.1f captures per session per minute\n",
      what, (c.watcher + c.clients + c.server) * perMinute, c.watcher * perMinute,
      c.clients * perMinute, c.server * perMinute, double(c.captures) * 60.0 / seconds / sessions);
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 50, seconds = 30, busy = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--sessions") sessions = std::atoi(argv[i + 1]);
    if (a == "--seconds") seconds = std::atoi(argv[i + 1]);
    if (a == "--busy") busy = std::atoi(argv[i + 1]);
  }
  tmux::testing::Sandbox sb;
  std::string screen = std::string(VORBY_SCREENS_DIR) + "/07-idle-input.txt";
  std::string dir = sb.projectsDir() + "/-w";
  std::filesystem::create_directories(dir);
  tmux::PaneMap paneMap;
  for (int i = 0; i < sessions; ++i) {
    std::string sid = sidOf(i), name = "cc-" + sid.substr(0, 8);
    std::ofstream(dir + "/" + sid + ".jsonl")
        << "{\"type\":\"user\",\"sessionId\":\"" << sid
        << "\",\"cwd\":\"/w\",\"timestamp\":\"2027-01-03T10:00:00.000Z\",\"message\":{\"role\":"
           "\"user\",\"content\":\"hello\"}}\n";
    sb.tmux({"new-session", "-d", "-s", name, "-x", "120", "-y", "40", "sh", "-c",
             "cat '" + screen + "'; exec sleep 100000"});
    std::string pane = sb.tmux({"display-message", "-p", "-t", "=" + name + ":", "#{pane_id}"});
    while (!pane.empty() && pane.back() == '\n') pane.pop_back();
    paneMap[pane] = {.Sid = sid, .Name = name, .Cwd = "/w"};
  }
  // Let the panes settle (their output is older than the first round).
  std::this_thread::sleep_for(std::chrono::seconds(2));
  report("quiet panes", measure(sb, paneMap, seconds), sessions, seconds);
  for (int i = 0; i < busy && i < sessions; ++i)
    sb.tmux({"respawn-pane", "-k", "-t", "=cc-" + sidOf(i).substr(0, 8) + ":", "vmstat", "1"});
  char label[64];
  std::snprintf(label, sizeof label, "%d of them writing every second", busy);
  report(label, measure(sb, paneMap, seconds), sessions, seconds);
  auto delays = menuToEvent(sb, paneMap, std::min(sessions, 30));
  std::sort(delays.begin(), delays.end());
  if (!delays.empty())
    std::printf("%-34s p50 %.0f ms, p95 %.0f ms, max %.0f ms over %zu menus\n",
                "menu on screen to its event", delays[delays.size() / 2],
                delays[std::min(delays.size() - 1, delays.size() * 95 / 100)], delays.back(),
                delays.size());
  return 0;
}
