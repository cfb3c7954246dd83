/*
 * Supplies the text and arguments for starting Claude Code in tmux, and the wait for its session
 * id. A name from newTmuxName is what waitNewSessionId later looks for in the pane map. The only
 * state kept here is the atomic counter that numbers fallback names.
 */
#include "sessions/launch.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>

#include "base/text.h"
#include "sys/clock.h"
#include "tmux/pane_map.h"

namespace vorby::sessions {
namespace {

constexpr auto kHookPoll = std::chrono::milliseconds(250);

}  // namespace

Result<std::string> claudePermSuffix(bool skip, std::string_view mode) {
  if (skip) return std::string(" --dangerously-skip-permissions");
  if (mode.empty() || mode == "default") return std::string();
  // The mode enters the command text unquoted, so it must equal a listed one exactly; \"plan; rm
  // -rf ~\" ends in the error.
  for (std::string_view m : kPermModes)
    if (m == mode) return " --permission-mode " + std::string(mode);
  return fail("invalid permission_mode {} (want default|acceptEdits|plan|bypassPermissions)",
              goQuote(mode));
}

uint64_t nextNameCounter() {
  static std::atomic<uint64_t> counter{0};
  // fetch_add returns the old value, so the first call gives 1, which makes the fallback name
  // \"cc-00000001\".
  return counter.fetch_add(1) + 1;
}

std::string newTmuxNameWith(const std::function<bool(std::span<uint8_t>)>& random) {
  uint8_t b[4] = {};
  if (random && random(b))
    return fmt::format("cc-{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3]);
  return fmt::format("cc-{:08x}", nextNameCounter());
}

std::string newTmuxName() {
  return newTmuxNameWith([](std::span<uint8_t> buf) {
    // A short read counts as failure too, as the remaining bytes would not be random.
    return ::getrandom(buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size());
  });
}

std::vector<std::string> sandboxEnvArgsFor(bool skip, bool root) {
  if (skip && root) return {"-e", "IS_SANDBOX=1"};
  return {};
}

std::vector<std::string> sandboxEnvArgs(bool skip) {
  return sandboxEnvArgsFor(skip, ::geteuid() == 0);
}

std::string waitNewSessionId(const std::string& paneMapPath, std::string_view name,
                             std::chrono::milliseconds limit, sys::Clock& clock,
                             std::stop_token stop) {
  // The clock counts whole milliseconds, so the start may lie up to one before
  // the call: one more makes sure the whole limit has passed.
  const int64_t deadline = clock.monotonicMillis() + limit.count() + 1;
  while (true) {
    // Loaded anew each round because the hook writes the file during the wait; a map that cannot
    // be loaded just counts as a miss.
    if (auto m = tmux::loadPaneMap(paneMapPath)) {
      for (const auto& [pane, e] : *m)
        if (e.Name == name && !e.Sid.empty()) return e.Sid;
    }
    int64_t now = clock.monotonicMillis();
    if (now >= deadline || stop.stop_requested()) return "";
    // The last sleep is cut to the time left: a 600 ms limit sleeps about 250, 250 and 101 ms.
    clock.sleepFor(stop, std::min(kHookPoll, std::chrono::milliseconds(deadline - now)));
  }
}

}  // namespace vorby::sessions
