// The service's own watcher of every live session. A browser that wants to
// know when a session needs its user would otherwise have to poll each pane;
// with none open nothing would notice at all. The watcher keeps one state word
// per live session and tells subscribers (GET /sse/events) each change.
//
// Cost. One round (every `tick`) runs one tmux client, `list-panes -a` with
// each window's last output time, and stats the transcript of each live
// session. A pane is captured only when its screen may have changed (tmux saw
// output in or after the second of the last capture), its transcript changed
// (size or mtime), or its last capture is `slow` old. Which sessions are live
// is worked out again from the session scan and the pane map when the pane
// listing or the pane map changes, and at the `refresh` pace otherwise. A
// session that Claude Code has started but not yet written a transcript for
// (the pane map knows it) is watched by its screen alone.
//
// State words (the service's own): "working" (the spinner turns), "select" (a
// menu waits for the user), "awaiting_input" (the prompt waits: the user's
// turn), "error" (the prompt waits after a turn that ended on an error, as the
// transcript's last line says), "closed" (Claude Code has left the pane, or
// the pane is gone; a session that leaves the live set is told once and
// forgotten).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "screen/screen_state.h"
#include "sessions/session_marks.h"
#include "sys/clock.h"
#include "sys/process.h"
#include "tmux/pane_map.h"
#include "transcript/scan.h"

namespace vorby::api {

// One session as the events stream tells it.
struct WatchedSession {
  std::string sid, title, cwd, tmux;
  std::string state;
  screen::ctrlState pane;  // what /state answers for it
};

// The JSON of one event, compact, keys in this order: "session_id", "title"
// (omitted when empty), "cwd", "tmux", "state", "pane" (for "select" only:
// the menu's question, options, actions and context as GET /state gives
// them), and "initial": true on the snapshot a new subscriber starts with.
std::string eventJSON(const WatchedSession& s, bool initial);

// The state word of a live session's pane and its transcript's state word.
std::string stateWord(const screen::ctrlState& pane, std::string_view transcriptState);

// The events waiting for one subscriber, bounded: a subscriber that falls more
// than `limit` events behind is cut off (overflowed), and starts again from a
// fresh snapshot when it comes back, instead of the service holding an
// ever-growing queue for a client that does not read. Its eventfd is readable
// while events wait, so a stream can poll it beside its socket.
class EventQueue {
 public:
  explicit EventQueue(size_t limit);
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  int fd() const { return fd_; }
  void push(std::string event);
  // Takes every waiting event (and clears the eventfd).
  std::vector<std::string> take();
  bool overflowed() const;

 private:
  int fd_ = -1;
  size_t limit_;
  mutable std::mutex mu_;
  std::deque<std::string> events_;
  bool overflowed_ = false;
};

class SessionWatcher {
 public:
  struct Options {
    std::chrono::milliseconds tick{1000};
    std::chrono::milliseconds slow{30000};
    std::chrono::milliseconds refresh{5000};
    size_t queueLimit = 256;
  };
  // What it reads; each must outlive the watcher and be safe to call from its thread.
  struct Sources {
    sys::ProcessRunner* runner = nullptr;
    sys::Clock* clock = nullptr;
    std::function<Result<std::vector<transcript::SessionDigest>>()> digests;
    std::function<std::optional<tmux::PaneMap>()> paneMap;
    // Changes whenever the pane map file does (its mtime): a session that has
    // just started is in the pane map before it has a transcript. Optional.
    std::function<int64_t()> paneMapStamp;
    // The names the user gave sessions (vorby rename), which stand in for
    // Claude Code's titles as everywhere else. Optional.
    std::function<sessions::SessionMarks()> marks;
    // The snapshot of one transcript that changed (the scanner's cached scan).
    std::function<std::optional<transcript::claudeSnapshot>(const std::string& path,
                                                            int64_t mtimeNs, int64_t size)>
        rescan;
  };

  SessionWatcher(Sources sources, Options options);

  // One round, as the header comment says. Called by run(); tests call it directly.
  void tick();
  // Rounds every `tick` until stop.
  void run(std::stop_token stop);

  // A new subscriber: the current state of every live session (as initial
  // events) and the queue of every change after it, taken at one instant. The
  // subscription ends when the queue is dropped.
  std::shared_ptr<EventQueue> subscribe(std::vector<std::string>* snapshot);

  // The sessions known now, in no particular order.
  std::vector<WatchedSession> sessions() const;
  // Panes captured so far (for tests and benchmarks).
  int64_t captures() const;

 private:
  struct Entry {
    WatchedSession s;
    std::string path;
    int64_t size = -1, mtimeNs = -1;
    std::string transcriptState;
    bool named = false;  // the title is the user's name for the session
    bool shell = false;
    int64_t capturedAtMs = -1;  // monotonic
    int64_t capturedSec = 0;    // wall-clock second of the last capture
    std::string paneJSON;       // of the last menu told
    bool told = false;
  };
  void refreshLive(const std::vector<tmux::tmuxPane>& panes);
  void emit(const WatchedSession& s);

  Sources src_;
  Options opt_;
  // The watcher's own state: touched by tick() only, which one thread runs.
  std::unordered_map<std::string, Entry> live_;
  std::string paneSignature_;
  int64_t paneMapStamp_ = 0;
  int64_t refreshedAtMs_ = -1;

  mutable std::mutex mu_;  // guards what subscribers see: known_, subscribers_, captures_
  std::unordered_map<std::string, WatchedSession> known_;
  std::vector<std::weak_ptr<EventQueue>> subscribers_;
  int64_t captures_ = 0;
};

}  // namespace vorby::api
