#include "hub/push_policy.h"

#include <algorithm>

namespace vorby::hub {

namespace {

constexpr int kDayMin = 24 * 60;

std::optional<PushKind> kindOf(const std::string& state, const std::string& before) {
  if (state == "select") return PushKind::menu;
  if (state == "error") return PushKind::error;
  // The prompt waiting right after work is a finished turn; after a menu it
  // is an answer the user just gave, and after nothing it is a session seen
  // for the first time.
  if (state == "awaiting_input" && before == "working") return PushKind::finished;
  return std::nullopt;
}

bool wanted(PushKind k, const PushPrefs& p) {
  switch (k) {
    case PushKind::menu:
      return p.menu;
    case PushKind::finished:
      return p.finished;
    case PushKind::error:
      return p.error;
  }
  return false;
}

}  // namespace

bool inQuietHours(const PushPrefs& p, int64_t unixMs) {
  if (p.quietStartMin == p.quietEndMin) return false;
  int64_t minutes = unixMs / 60000 + p.utcOffsetMin;
  int m = static_cast<int>(((minutes % kDayMin) + kDayMin) % kDayMin);
  if (p.quietStartMin < p.quietEndMin) return m >= p.quietStartMin && m < p.quietEndMin;
  return m >= p.quietStartMin || m < p.quietEndMin;
}

void PushPolicy::noteState(const SessionRef& s, const std::string& state, int64_t atMs) {
  std::string& last = last_[s];
  if (state == last) return;
  std::string before = last;
  last = state;
  if (state == "closed") {
    pending_.erase(s);
    last_.erase(s);
    viewedAt_.erase(s);
    pushedAt_.erase(s);
    return;
  }
  // A newer state replaces one not yet settled: a menu answered within the
  // settle time is never told, nor is a turn that ended and started again.
  pending_[s] = Pending{state, before, atMs};
}

void PushPolicy::noteViewing(const SessionRef& s, int64_t atMs) { viewedAt_[s] = atMs; }

std::optional<int64_t> PushPolicy::nextDueMs() const {
  std::optional<int64_t> next;
  for (const auto& [s, p] : pending_) {
    int64_t at = readyAt(p);
    next = next ? std::min(*next, at) : at;
  }
  return next;
}

PushPolicy::Outcome PushPolicy::decide(const SessionRef& s, Pending& p, int64_t nowMs,
                                       const PushPrefs& prefs) {
  auto kind = kindOf(p.state, p.before);
  if (!kind || !wanted(*kind, prefs) || inQuietHours(prefs, nowMs)) return {};
  if (auto v = viewedAt_.find(s); v != viewedAt_.end() && nowMs - v->second < t_.viewedForMs) {
    return {};
  }
  if (auto g = pushedAt_.find(s); g != pushedAt_.end() && nowMs - g->second < t_.minGapMs) {
    p.notBeforeMs = g->second + t_.minGapMs;
    return Outcome{.held = true};
  }
  pushedAt_[s] = nowMs;
  return Outcome{.push = PushDecision{s, *kind, p.state}};
}

}  // namespace vorby::hub
