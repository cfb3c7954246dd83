// When a session's change of state becomes a push to its user's phone. The
// point is to be told when a session needs you, and not otherwise:
//   - a state must last `settle` before it is told, so a menu that flashes
//     up and is answered at once, or a turn that ends and starts again,
//     stays quiet (a newer state replaces one that has not settled);
//   - only the kinds of state the user asked for (a waiting menu, a finished
//     turn, an error), outside their quiet hours;
//   - never for a session the user is looking at: the app reports, while a
//     visible tab shows a session, that it is being viewed;
//   - at most one push per session per `minGap`, so a device that flaps a
//     session's state cannot flood the phone (a push held back by it waits
//     for the gap to pass, and goes then if its state still holds).
// Pure: the time is passed in (milliseconds since the epoch, since quiet
// hours are wall-clock hours), nothing is sent from here. Not thread-safe:
// its owner serialises calls.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace vorby::hub {

// What a user wants pushed; quiet hours are minutes of the day in the user's
// own time (utcOffsetMin east of UTC), from start up to end, across midnight
// when end < start; start == end means none.
struct PushPrefs {
  bool menu = true;      // a menu or question waits ("select")
  bool finished = true;  // a turn ended: the prompt waits ("awaiting_input" after work)
  bool error = true;     // a turn ended on an error
  int quietStartMin = 0;
  int quietEndMin = 0;
  int utcOffsetMin = 0;
};

struct SessionRef {
  int64_t userId = 0;
  std::string deviceId;
  std::string sessionId;
  auto operator<=>(const SessionRef&) const = default;
};

enum class PushKind { menu, finished, error };

struct PushDecision {
  SessionRef session;
  PushKind kind;
  std::string state;  // the state word told
};

struct PushTiming {
  int64_t settleMs = 2000;
  int64_t minGapMs = 10000;
  int64_t viewedForMs = 20000;  // a "viewing" report counts this long
};

class PushPolicy {
 public:
  explicit PushPolicy(PushTiming t = {}) : t_(t) {}

  // A session's new state word ("working", "select", "awaiting_input",
  // "error", "closed"), told by its device at atMs.
  void noteState(const SessionRef& s, const std::string& state, int64_t atMs);
  // The user's visible tab shows this session.
  void noteViewing(const SessionRef& s, int64_t atMs);

  // The pushes due at nowMs, given each user's preferences; each candidate is
  // decided once (sent or dropped).
  template <class PrefsOf>
  std::vector<PushDecision> due(int64_t nowMs, PrefsOf&& prefsOf) {
    std::vector<PushDecision> out;
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (nowMs < readyAt(it->second)) {
        ++it;
        continue;
      }
      auto d = decide(it->first, it->second, nowMs, prefsOf(it->first.userId));
      if (d.held) {
        ++it;
        continue;
      }
      if (d.push) out.push_back(*d.push);
      it = pending_.erase(it);
    }
    return out;
  }

  // When the next candidate settles; nullopt with none waiting.
  std::optional<int64_t> nextDueMs() const;

 private:
  struct Pending {
    std::string state;
    std::string before;  // the state it followed
    int64_t atMs = 0;
    int64_t notBeforeMs = 0;  // held back by the gap until then
  };
  struct Outcome {
    std::optional<PushDecision> push;
    bool held = false;  // kept for later
  };
  int64_t readyAt(const Pending& p) const { return std::max(p.atMs + t_.settleMs, p.notBeforeMs); }
  Outcome decide(const SessionRef& s, Pending& p, int64_t nowMs, const PushPrefs& prefs);

  PushTiming t_;
  std::map<SessionRef, std::string> last_;  // the last state told per session
  std::map<SessionRef, Pending> pending_;
  std::map<SessionRef, int64_t> viewedAt_, pushedAt_;
};

// Whether a wall-clock instant lies in the user's quiet hours.
bool inQuietHours(const PushPrefs& p, int64_t unixMs);

}  // namespace vorby::hub
