/*
 * Drives PushPolicy with made-up times, so no test waits on a real clock. Each test notes states,
 * asks what is due at a chosen moment and compares the pushes as short strings. The default timing
 * applies throughout: 2000 ms to settle, 10000 ms between pushes and 20000 ms for a viewing
 * report.
 */
#include "hub/push_policy.h"

#include <gtest/gtest.h>

namespace vorby::hub {
namespace {

const SessionRef kS{1, "dev", "s1"};
const SessionRef kT{1, "dev", "s2"};

// Asks due() with the same preferences for whichever user it names, and flattens each decision to
// "session:state". The call has effects: candidates decided here are gone from the policy
// afterwards.
std::vector<std::string> statesDue(PushPolicy& p, int64_t now, const PushPrefs& prefs = {}) {
  std::vector<std::string> out;
  for (const auto& d : p.due(now, [&](int64_t) { return prefs; })) {
    out.push_back(d.session.sessionId + ":" + d.state);
  }
  return out;
}

using V = std::vector<std::string>;

TEST(PushPolicy, AStateIsToldOnceItHasLasted) {
  PushPolicy p;
  p.noteState(kS, "working", 0);
  p.noteState(kS, "select", 1000);
  // Settled at 1000 + 2000. The earlier "working" was replaced by the menu, so it adds no due time
  // of its own.
  EXPECT_EQ(p.nextDueMs(), 3000);
  EXPECT_EQ(statesDue(p, 2999), V{});
  EXPECT_EQ(statesDue(p, 3000), V{"s1:select"});
  EXPECT_EQ(statesDue(p, 9000), V{});  // once
  EXPECT_EQ(p.nextDueMs(), std::nullopt);
}

TEST(PushPolicy, WhatStaysQuiet) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> states;
    V want;
  };
  const Case cases[] = {
      {"a menu answered at once", {{"working", 0}, {"select", 100}, {"working", 900}}, {}},
      {"a turn that ends and starts again",
       {{"working", 0}, {"awaiting_input", 100}, {"working", 600}},
       {}},
      {"a finished turn", {{"working", 0}, {"awaiting_input", 100}}, {"s1:awaiting_input"}},
      {"the prompt after answering a menu",
       {{"working", 0}, {"select", 100}, {"awaiting_input", 5000}},
       {"s1:select"}},
      {"a session first seen at its prompt", {{"awaiting_input", 0}}, {}},
      {"an error", {{"working", 0}, {"error", 100}}, {"s1:error"}},
      {"a session that goes", {{"working", 0}, {"select", 100}, {"closed", 200}}, {}},
      {"the last of a burst",
       {{"working", 0}, {"awaiting_input", 100}, {"select", 200}},
       {"s1:select"}},
  };
  for (const auto& c : cases) {
    PushPolicy p;
    std::vector<std::string> got;
    for (const auto& [state, at] : c.states) {
      // Whatever settled before the next change is decided then, as the
      // hub's timer would.
      for (auto& s : statesDue(p, at)) got.push_back(s);
      p.noteState(kS, state, at);
    }
    for (auto& s : statesDue(p, 60000)) got.push_back(s);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(PushPolicy, PreferencesQuietHoursAndAViewedSession) {
  PushPolicy p;
  p.noteState(kS, "working", 0);
  p.noteState(kS, "awaiting_input", 0);
  // The unwanted push is dropped, not kept, so it cannot turn up in the checks below.
  EXPECT_EQ(statesDue(p, 5000, PushPrefs{.finished = false}), V{});

  p.noteState(kS, "select", 10000);
  p.noteViewing(kS, 9000);
  // The report is 3000 ms old here, well inside the 20000 ms it counts for.
  EXPECT_EQ(statesDue(p, 12000), V{});  // looked at in a visible tab

  // A second session, because the viewing report on the first would keep it quiet whatever the
  // hours.
  p.noteState(kT, "select", 10000);
  // 22:00 to 07:00 in UTC+1: 12000 ms after the epoch is 01:00 there.
  PushPrefs quiet{.quietStartMin = 22 * 60, .quietEndMin = 7 * 60, .utcOffsetMin = 60};
  EXPECT_EQ(statesDue(p, 12000, quiet), V{});
}

TEST(PushPolicy, AFlappingSessionIsHeldToOnePushPerGap) {
  PushPolicy p;
  std::vector<std::string> got;
  int64_t t = 0;
  for (int i = 0; i < 10; ++i) {
    p.noteState(kS, "working", t);
    t += 3000;
    for (auto& s : statesDue(p, t)) got.push_back(s);
    p.noteState(kS, "select", t);
    t += 3000;
    for (auto& s : statesDue(p, t)) got.push_back(s);
  }
  // One push per 10 s of the 60 s of flapping, not twenty.
  EXPECT_GE(got.size(), 4u);
  // With these steps the pushes fall at 6000, 18000, 30000, 42000 and 54000, five in all. The menu
  // due at 12000 is held until 16000, but "working" replaces it first.
  EXPECT_LE(got.size(), 6u);

  // A menu held back by the gap is told once the gap has passed.
  PushPolicy q;
  q.noteState(kS, "working", 0);
  q.noteState(kS, "error", 0);
  EXPECT_EQ(statesDue(q, 2000), V{"s1:error"});
  q.noteState(kS, "select", 3000);
  EXPECT_EQ(statesDue(q, 5000), V{});
  // The push at 2000 plus the 10000 gap, which is later than the menu's own settling at 5000.
  EXPECT_EQ(q.nextDueMs(), 12000);
  EXPECT_EQ(statesDue(q, 12000), V{"s1:select"});
}

TEST(PushPolicy, QuietHoursAcrossMidnightAndWithin) {
  PushPrefs night{.quietStartMin = 22 * 60, .quietEndMin = 7 * 60};
  PushPrefs noon{.quietStartMin = 12 * 60, .quietEndMin = 13 * 60};
  auto at = [](int h, int m) { return (int64_t{h} * 60 + m) * 60000; };
  EXPECT_TRUE(inQuietHours(night, at(23, 0)));
  EXPECT_TRUE(inQuietHours(night, at(6, 59)));
  // The end minute is already outside the quiet hours.
  EXPECT_FALSE(inQuietHours(night, at(7, 0)));
  EXPECT_TRUE(inQuietHours(noon, at(12, 30)));
  EXPECT_FALSE(inQuietHours(noon, at(13, 0)));
  EXPECT_FALSE(inQuietHours(PushPrefs{}, at(3, 0)));
  // West of UTC the day turns later: 02:00 UTC is 21:00 at UTC-5.
  EXPECT_FALSE(inQuietHours(
      PushPrefs{.quietStartMin = 22 * 60, .quietEndMin = 7 * 60, .utcOffsetMin = -300}, at(2, 0)));
}

}  // namespace
}  // namespace vorby::hub
