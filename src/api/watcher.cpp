#include "api/watcher.h"

#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

#include "base/json_text.h"
#include "sessions/resolve.h"
#include "tmux/adapter.h"

namespace vorby::api {

std::string stateWord(const screen::ctrlState& pane, std::string_view transcriptState) {
  if (pane.Kind == "busy") return "working";
  if (pane.Kind == "select") return "select";
  if (pane.Kind == "input") return transcriptState == "error" ? "error" : "awaiting_input";
  return "closed";
}

std::string eventJSON(const WatchedSession& s, bool initial) {
  ojson j;
  j["session_id"] = s.sid;
  if (!s.title.empty()) j["title"] = s.title;
  j["cwd"] = s.cwd;
  j["tmux"] = s.tmux;
  j["state"] = s.state;
  if (s.state == "select") j["pane"] = screen::toJSON(s.pane);
  if (initial) j["initial"] = true;
  return encodeJSON(j);
}

EventQueue::EventQueue(size_t limit)
    : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), limit_(limit) {}

EventQueue::~EventQueue() {
  if (fd_ >= 0) ::close(fd_);
}

void EventQueue::push(std::string event) {
  {
    std::lock_guard lock(mu_);
    if (overflowed_) return;
    if (events_.size() >= limit_) {
      overflowed_ = true;
      events_.clear();
    } else {
      events_.push_back(std::move(event));
    }
  }
  uint64_t one = 1;
  if (fd_ >= 0) (void)!::write(fd_, &one, sizeof one);
}

std::vector<std::string> EventQueue::take() {
  uint64_t n;
  if (fd_ >= 0) (void)!::read(fd_, &n, sizeof n);
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(events_.begin()),
                               std::make_move_iterator(events_.end()));
  events_.clear();
  return out;
}

bool EventQueue::overflowed() const {
  std::lock_guard lock(mu_);
  return overflowed_;
}

SessionWatcher::SessionWatcher(Sources sources, Options options)
    : src_(std::move(sources)), opt_(options) {}

std::shared_ptr<EventQueue> SessionWatcher::subscribe(std::vector<std::string>* snapshot) {
  auto q = std::make_shared<EventQueue>(opt_.queueLimit);
  std::lock_guard lock(mu_);
  snapshot->clear();
  for (const auto& [sid, s] : known_) snapshot->push_back(eventJSON(s, true));
  std::erase_if(subscribers_, [](const auto& w) { return w.expired(); });
  subscribers_.push_back(q);
  return q;
}

std::vector<WatchedSession> SessionWatcher::sessions() const {
  std::lock_guard lock(mu_);
  std::vector<WatchedSession> out;
  for (const auto& [sid, s] : known_) out.push_back(s);
  return out;
}

int64_t SessionWatcher::captures() const {
  std::lock_guard lock(mu_);
  return captures_;
}

void SessionWatcher::emit(const WatchedSession& s) {
  std::string event = eventJSON(s, false);
  std::lock_guard lock(mu_);
  if (s.state == "closed" && !live_.contains(s.sid))
    known_.erase(s.sid);
  else
    known_[s.sid] = s;
  for (const auto& w : subscribers_)
    if (auto q = w.lock()) q->push(event);
}

void SessionWatcher::refreshLive(const std::vector<tmux::tmuxPane>& panes) {
  auto digests = src_.digests();
  // Without a scan nothing is known to have gone: keep the sessions as they are.
  if (!digests) return;
  std::vector<transcript::claudeSnapshot> snaps(digests->begin(), digests->end());
  auto paneMap = src_.paneMap();
  sessions::Resolver resolver(panes, snaps, sessions::paneOwnership(panes, paneMap));
  auto resolved = resolver.resolveAll();
  std::unordered_map<std::string, Entry> next;
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (!resolved[i].live) continue;
    const auto& d = (*digests)[i];
    Entry e;
    if (auto it = live_.find(d.SessionID); it != live_.end()) e = std::move(it->second);
    e.s.sid = d.SessionID;
    e.s.title = d.Title.empty() ? d.FirstPrompt : d.Title;
    e.named = false;
    e.s.cwd = d.Cwd;
    if (e.s.tmux != resolved[i].name) e.capturedAtMs = -1;  // another pane: look at once
    e.s.tmux = resolved[i].name;
    if (e.path != d.Path) e.size = e.mtimeNs = -1;
    e.path = d.Path;
    if (e.transcriptState.empty()) e.transcriptState = d.State;
    const tmux::tmuxPane* p = resolver.pane(e.s.tmux);
    e.shell = !p || tmux::isShellLike(tmux::paneProgram(*p));
    next.emplace(d.SessionID, std::move(e));
  }
  // Sessions that Claude Code runs in a pane but has not written a transcript
  // for yet: known from the pane map alone, as the session list shows them.
  if (paneMap) {
    std::unordered_set<std::string_view> scanned;
    for (const auto& d : *digests) scanned.insert(d.SessionID);
    for (const auto& p : panes) {
      const tmux::paneMapEntry* m = tmux::entryFor(*paneMap, p);
      if (!m || scanned.contains(m->Sid) || next.contains(m->Sid)) continue;
      if (p.CurCmd.find("claude") == std::string::npos &&
          p.StartCmd.find("claude") == std::string::npos)
        continue;
      Entry e;
      if (auto it = live_.find(m->Sid); it != live_.end()) e = std::move(it->second);
      e.s.sid = m->Sid;
      e.s.cwd = m->Cwd.empty() ? p.Cwd : m->Cwd;
      if (e.s.tmux != p.Name) e.capturedAtMs = -1;
      e.s.tmux = p.Name;
      e.path.clear();
      e.shell = false;
      next.emplace(m->Sid, std::move(e));
    }
  }
  if (src_.marks) {
    auto marks = src_.marks();
    for (auto& [sid, e] : next) {
      auto m = marks.find(sid);
      if (m == marks.end() || m->second.title.empty()) continue;
      e.s.title = m->second.title;
      e.named = true;
    }
  }
  std::vector<WatchedSession> gone;
  for (auto& [sid, e] : live_)
    if (!next.contains(sid) && e.told) gone.push_back(std::move(e.s));
  live_ = std::move(next);
  for (auto& s : gone) {
    s.state = "closed";
    s.pane = screen::ctrlState{.Kind = "offline"};
    emit(s);
  }
}

void SessionWatcher::tick() {
  auto listing = tmux::listTmuxPaneActivity(*src_.runner);
  // A tmux that fails now says nothing about the sessions: try again next round.
  if (!listing) return;
  const int64_t nowMs = src_.clock->monotonicMillis();
  const int64_t nowSec = src_.clock->nowUnixNanos() / 1'000'000'000;
  std::string signature;
  for (const auto& p : listing->panes)
    signature += p.Name + '\t' + p.PaneID + '\t' + p.CurCmd + '\n';
  int64_t stamp = src_.paneMapStamp ? src_.paneMapStamp() : 0;
  if (signature != paneSignature_ || stamp != paneMapStamp_ || refreshedAtMs_ < 0 ||
      nowMs - refreshedAtMs_ >= opt_.refresh.count()) {
    paneSignature_ = std::move(signature);
    paneMapStamp_ = stamp;
    refreshedAtMs_ = nowMs;
    refreshLive(listing->panes);
  }
  for (auto& [sid, e] : live_) {
    struct stat st {};
    int64_t size = -1, mtimeNs = -1;
    if (!e.path.empty() && ::stat(e.path.c_str(), &st) == 0) {
      size = st.st_size;
      mtimeNs = int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    }
    bool transcriptChanged = size != e.size || mtimeNs != e.mtimeNs;
    auto act = listing->activity.find(e.s.tmux);
    // tmux keeps activity in whole seconds: output in the second of the last
    // capture may have come after it.
    bool screenMayHaveChanged = act != listing->activity.end() && act->second >= e.capturedSec;
    bool due = e.capturedAtMs < 0 || transcriptChanged || screenMayHaveChanged ||
               nowMs - e.capturedAtMs >= opt_.slow.count();
    if (!due) continue;
    if (transcriptChanged) {
      e.size = size;
      e.mtimeNs = mtimeNs;
      if (size >= 0)
        if (auto snap = src_.rescan(e.path, mtimeNs, size)) {
          e.transcriptState = snap->State;
          if (!snap->Title.empty() && !e.named) e.s.title = snap->Title;
        }
    }
    auto cap = tmux::runTmux(*src_.runner, tmux::cmd::captureVisible(e.s.tmux, tmux::cmd::Colours::escapes));
    {
      std::lock_guard lock(mu_);
      ++captures_;
    }
    // A capture that failed for any reason but the pane being gone (a timed-out or
    // overloaded tmux) says nothing about the session: look again next round
    // rather than tell everyone it has gone.
    if (!cap.ok && !cap.targetGone()) continue;
    e.capturedAtMs = nowMs;
    e.capturedSec = nowSec;
    e.s.pane = cap.ok ? screen::detectPaneState(cap.output, e.shell)
                      : screen::ctrlState{.Kind = "offline"};
    std::string word = stateWord(e.s.pane, e.transcriptState);
    std::string menu = word == "select" ? encodeJSON(screen::toJSON(e.s.pane)) : "";
    if (e.told && word == e.s.state && menu == e.paneJSON) continue;
    e.s.state = std::move(word);
    e.paneJSON = std::move(menu);
    e.told = true;
    emit(e.s);
  }
}

void SessionWatcher::run(std::stop_token stop) {
  // tmux calls end with the watcher instead of holding its shutdown.
  sys::CancellableRunner runner(*src_.runner, stop);
  sys::ProcessRunner* outer = src_.runner;
  src_.runner = &runner;
  do {
    tick();
  } while (src_.clock->sleepFor(stop, opt_.tick));
  src_.runner = outer;
}

}  // namespace vorby::api
