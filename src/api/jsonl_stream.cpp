#include "api/jsonl_stream.h"

#include <poll.h>
#include <sys/stat.h>

#include "api/raw_jsonl.h"
#include "base/json_text.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "http/answer.h"
#include "sessions/resolve.h"
#include "sys/dir_watch.h"
#include "sys/fs.h"
#include "transcript/transcript.h"

namespace vorby::api {
namespace {

// Events are gathered up to this size before they are written out.
constexpr size_t kFlushBytes = 256 * 1024;

std::string baseOf(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// What a stream watches in a folder: transcripts (and the pane map) created,
// replaced by rename, or written.
constexpr unsigned kWatchReports = sys::DirWatch::kCreated | sys::DirWatch::kWritten;

// A base-10 integer of 0 or more, or -1.
int64_t parseOffset(std::string_view s) {
  int64_t v = 0;
  return parseInt64(s, &v) && v >= 0 ? v : -1;
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What a stream's meta event tells the client about the file it follows.
struct StreamMeta {
  const std::string& path;
  bool switched = false;  // the session went on in another file
  bool fresh = false;     // the client starts over rather than resuming
  int64_t headStart = 0;  // where the stream begins in the file; earlier lines exist above it
};

std::string metaEvent(const StreamMeta& m) {
  json meta = {{"path", m.path},
               {"switched", m.switched},
               {"fresh", m.fresh},
               {"headStart", m.headStart},
               {"hasMore", m.headStart > 0}};
  return "event: meta\ndata: " + encodeJSON(meta) + "\n\n";
}

// One line as an event. SSE ends a field at CR, LF or CRLF, so a raw CR inside
// the line (LF cannot occur there) must not reach the client as such: the text
// goes on in another data field, which the client joins back with "\n". In a
// valid JSON line a raw CR can only be whitespace, so the line keeps its
// meaning; a line without CR goes out byte for byte.
void appendLineEvent(std::string& buf, int64_t off, std::string_view line) {
  buf += "id: ";
  buf += std::to_string(off);
  buf += "\ndata: ";
  for (size_t cr; (cr = line.find('\r')) != std::string_view::npos;) {
    buf.append(line.substr(0, cr));
    buf += "\ndata: ";
    line.remove_prefix(cr + 1);
  }
  buf += line;
  buf += "\n\n";
}

// The stream of one request: its transcript, offset and pane.
class JsonlStream {
 public:
  JsonlStream(Exchange& ex, const Services& svc, std::string path, std::string pane)
      : ex_(ex),
        svc_(svc),
        runner_(*svc.runner, ex.untilHangup()),
        path_(std::move(path)),
        pane_(std::move(pane)) {}

  bool write(std::string_view s) { return ex_.writeChunk(s); }

  // Sends every complete line after the offset; false once the client is gone.
  // What waits to be written stays under kFlushBytes besides the line being
  // read: a longer line goes out from the reader's buffer, not a copy.
  bool emit() {
    std::string buf;
    bool alive = true;
    offset_ = forEachRawLineSince(
        path_, offset_,
        [&](const rawLineView& l) {
          if (l.line.size() >= kFlushBytes) {
            if (!buf.empty()) alive = write(buf);
            buf.clear();
            alive = alive && writeLineEvent(l.off, l.line);
            return alive;
          }
          appendLineEvent(buf, l.off, l.line);
          if (buf.size() >= kFlushBytes) {
            alive = write(buf);
            buf.clear();
          }
          return alive;
        },
        &mark_, svc_.linesFor(ex_.untilHangup()));
    if (alive && !buf.empty()) alive = write(buf);
    return alive;
  }

  // One line's event written in pieces, as appendLineEvent frames it.
  bool writeLineEvent(int64_t off, std::string_view line) {
    if (!write("id: " + std::to_string(off) + "\ndata: ")) return false;
    for (size_t cr; (cr = line.find('\r')) != std::string_view::npos;) {
      if (!write(line.substr(0, cr)) || !write("\ndata: ")) return false;
      line.remove_prefix(cr + 1);
    }
    return write(line) && write("\n\n");
  }

  // Follows the file until the client leaves, the server shuts down or the
  // watcher breaks.
  void follow() {
    // Only what inotify reports moves the stream on (it waits with no timer),
    // so without inotify the client keeps the first batch and reconnects.
    sys::DirWatch watcher;
    if (!watcher.notifies()) return;
    (void)watcher.watch(sys::dirOf(path_), kWatchReports);
    // Claude Code may write a new session's first lines before its SessionStart
    // hook has recorded the session in the pane map, and then write nothing
    // more until the user acts; so a stream that follows a pane also looks
    // again when the pane map changes.
    std::string paneMap = pane_.empty() ? "" : svc_.paneMapPath;
    if (!paneMap.empty()) {
      paneMapDir_ = sys::dirOf(paneMap);
      if (!watcher.watching(paneMapDir_)) (void)watcher.watch(paneMapDir_, kWatchReports);
    }
    while (true) {
      pollfd fds[3] = {
          {watcher.fd(), POLLIN, 0}, {ex_.clientFd(), POLLRDHUP, 0}, {ex_.shutdownFd(), POLLIN, 0}};
      int n = ::poll(fds, ex_.shutdownFd() >= 0 ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return;
      if (ex_.shutdownFd() >= 0 && (fds[2].revents & POLLIN)) return;
      if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
      if (!(fds[0].revents & POLLIN)) continue;
      auto changes = watcher.drain();
      if (!changes) return;
      // One pass per batch: the current file is read once, the pane resolved once.
      bool current = false, other = false;
      std::string dir = sys::dirOf(path_), base = baseOf(path_);
      std::string mapBase = baseOf(paneMap);
      for (const auto& e : changes->events) {
        if (e.name.empty() || !(e.created || e.written)) continue;  // the folder itself
        if (!paneMap.empty() && e.dir == sys::dirOf(paneMap) && e.name == mapBase) other = true;
        if (e.dir != dir || !e.name.ends_with(".jsonl")) continue;
        if (e.name == base)
          current = true;
        else
          other = true;
      }
      if (current && !emit()) return;
      if (other && !pane_.empty() && !switchIfMoved(watcher)) return;
    }
  }

  int64_t offset_ = 0;

 private:
  // Where the last read of the current file stopped, and what the file was then.
  std::optional<transcript::FileMark> mark_;

  // Re-resolves the pane; when it now runs another transcript, the stream
  // starts over on that one. False once the client is gone.
  bool switchIfMoved(sys::DirWatch& watcher) {
    sessions::TranscriptTarget now = sessions::resolveSessionTranscript(
        pane_, sessions::FormerPanes::ignored, svc_.sources(runner_));
    if (now.path.empty() || now.path == path_) return true;
    std::string oldDir = sys::dirOf(path_), newDir = sys::dirOf(now.path);
    if (newDir != oldDir) {
      if (oldDir != paneMapDir_) watcher.unwatch(oldDir);
      (void)watcher.watch(newDir, kWatchReports);
    }
    path_ = now.path;
    offset_ = 0;
    mark_.reset();
    if (!write(metaEvent({.path = path_, .switched = true, .fresh = true}))) return false;
    return emit();
  }

  std::string paneMapDir_;
  Exchange& ex_;
  const Services& svc_;
  sys::CancellableRunner runner_;
  std::string path_;
  std::string pane_;
};

}  // namespace

std::string confineProjects(std::string_view projectsDir, std::string_view path) {
  if (!sys::checkPathText(path)) return "";
  std::string clean = sys::cleanPath(path);
  std::string root = sys::cleanPath(projectsDir);
  return clean == root || sys::isWithin(root, clean) ? clean : "";
}

namespace {

// The transcript a request names: its "path" (confined to the projects
// directory) or its "session". Answers the refusal and gives nullopt when
// there is none.
std::optional<sessions::TranscriptTarget> requestedTranscript(Exchange& ex, const Services& svc,
                                                              sessions::FormerPanes former) {
  sessions::TranscriptTarget target;
  if (std::string p = ex.query("path"); !p.empty()) {
    target.path = confineProjects(svc.claude.projects, p);
    if (target.path.empty()) {
      ctrlErr(ex, http::status::forbidden, "path not allowed");
      return std::nullopt;
    }
  } else {
    sys::CancellableRunner runner(*svc.runner, ex.untilHangup());
    target = sessions::resolveSessionTranscript(ex.query("session"), former, svc.sources(runner));
  }
  if (target.path.empty()) {
    ctrlErr(ex, http::status::not_found, "no jsonl for session");
    return std::nullopt;
  }
  return target;
}

}  // namespace

void handleSseJsonl(Exchange& ex, const Services& svc) {
  std::string lastEventID = ex.header("Last-Event-ID");
  // A client that follows (or comes back) goes on with the pane that ran the session.
  auto requested = requestedTranscript(ex, svc,
                                       ex.query("follow") == "1" || !lastEventID.empty()
                                           ? sessions::FormerPanes::followed
                                           : sessions::FormerPanes::ignored);
  if (!requested) return;
  const sessions::TranscriptTarget& target = *requested;

  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache");
  head.set("X-Accel-Buffering", "no");
  if (!ex.startStream(std::move(head))) return;

  JsonlStream stream(ex, svc, target.path, target.pane);
  int64_t offset = 0;
  if (!target.switched) {
    if (!lastEventID.empty()) {
      offset = std::max<int64_t>(parseOffset(lastEventID), 0);
    } else if (std::string since = ex.query("since");
               !since.empty() && ex.query("sincePath") == target.path) {
      offset = std::max<int64_t>(parseOffset(since), 0);
    }
  }
  int64_t resume = offset;
  int64_t headStart = 0;
  int64_t tail = 0;
  if (offset < 1 && parseInt64(ex.query("tail"), &tail) && tail >= 1) {
    int64_t size = fileSize(target.path);
    if (size >= 1) {
      int n = static_cast<int>(std::min<int64_t>(tail, INT32_MAX));
      int64_t t = transcript::startByteForLastN(target.path, size, n, kBackwardReadLimit);
      if (t >= 1) offset = headStart = t;
    }
  }
  stream.offset_ = offset;
  if (!stream.write("retry: 1000\n" + metaEvent({.path = target.path,
                                                 .switched = target.switched,
                                                 .fresh = target.switched || resume < 1,
                                                 .headStart = headStart})))
    return;
  if (!stream.emit()) return;
  stream.follow();
}

void handleJsonlBefore(Exchange& ex, const Services& svc) {
  auto requested = requestedTranscript(ex, svc, sessions::FormerPanes::ignored);
  if (!requested) return;
  const sessions::TranscriptTarget& target = *requested;

  int64_t before = 0;
  if (!parseInt64(ex.query("before"), &before)) before = 0;
  // The answer is written straight from the reader's buffer: a page may hold
  // lines of many megabytes, and each copy of them would cost as much again.
  std::string lines = "[";
  int64_t firstStart = 0;
  if (before > 0) {
    int64_t size = fileSize(target.path);
    if (size >= 0 && size < before) before = size;
    int64_t start =
        transcript::startByteForLastN(target.path, before, kBeforePageLines, kBackwardReadLimit);
    lines.reserve(static_cast<size_t>(std::min<int64_t>(before - start, kBackwardReadLimit)) + 64);
    bool busy = false;
    firstStart = forEachRawLineInRange(
        target.path, start, before,
        [&](const rawLineView& l) {
          if (lines.size() > 1) lines.push_back(',');
          appendJSONString(lines, l.line);
          return true;
        },
        svc.linesFor(ex.untilHangup()), &busy);
    if (busy) {
      // A short page would read as the start of the transcript.
      if (ex.untilHangup().stop_requested()) return;
      ex.setDefaultHeader("Retry-After", "1");
      return ctrlErr(ex, http::status::service_unavailable, "busy");
    }
  }
  lines += ']';
  // The keys in the order encodeJSON sorts them.
  std::string head = "{\"firstStart\":" + std::to_string(firstStart) +
                     (firstStart > 0 ? ",\"hasMore\":true" : ",\"hasMore\":false") + ",\"lines\":";
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, kJSONContentType);
  res.set(http::field::cache_control, "no-cache");
  std::string& body = res.body();
  body = std::move(lines);
  body.insert(0, head);
  body += ",\"path\":";
  appendJSONString(body, target.path);
  body += "}\n";
  ex.send(std::move(res));
}

}  // namespace vorby::api
