#include "api/routes_transcript.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>

#include "base/text.h"
#include "http/answer.h"
#include "transcript/json_out.h"
#include "transcript/transcript.h"

namespace vorby::api {

namespace tx = transcript;

namespace {

// The items of steps as a JSON array; "null" for none when nullForEmpty.
void appendItems(std::string& out, const std::vector<tx::tItem>& items, bool nullForEmpty) {
  // The two forms of the transcript answer differ here: a window without items says null, a read
  // with `since` says [].
  if (items.empty() && nullForEmpty) {
    out.append("null");
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.push_back(',');
    tx::appendJSON(out, items[i]);
  }
  out.push_back(']');
}

std::vector<tx::tItem> itemsOf(std::vector<tx::tStep>&& steps) {
  std::vector<tx::tItem> items;
  items.reserve(steps.size());
  // Takes the items out of the steps and drops their cursors, since a whole page carries just one
  // cursor.
  for (auto& s : steps) items.push_back(std::move(s.Item));
  return items;
}

// Waits up to `timeout` for the client to hang up or the server to shut down.
// True when the stream should end.
class ClientWatch {
 public:
  explicit ClientWatch(Exchange& ex) : ex_(ex) {}

  bool waitGone(std::chrono::milliseconds timeout) {
    // The deadline is fixed once, so interrupted polls and client input cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (ex_.stop().stop_requested()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // POLLRDHUP reports that the peer closed its sending side. POLLIN is asked for as well,
      // because an end of stream also shows up as readable input.
      pollfd fds[2] = {
          {ex_.clientFd(), static_cast<short>(POLLRDHUP | (watchInput_ ? POLLIN : 0)), 0},
          {ex_.shutdownFd(), POLLIN, 0}};
      // Without a shutdown descriptor only the first entry is polled, and the stop token is then
      // noticed at the next call.
      int n = ::poll(fds, ex_.shutdownFd() >= 0 ? 2 : 1, static_cast<int>(left.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (n == 0) return false;
      if (ex_.shutdownFd() >= 0 && (fds[1].revents & POLLIN)) return true;
      short re = fds[0].revents;
      if (re & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
      if (re & POLLIN) {
        char c;
        // Peeking tells an end of stream from real data without consuming a byte, and MSG_DONTWAIT
        // keeps a spurious wake-up from blocking.
        ssize_t got = ::recv(ex_.clientFd(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0) return true;  // end of stream
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
        // The client sent more (a pipelined request): leave it unread and
        // watch for the hang-up alone.
        if (got > 0) watchInput_ = false;
      }
    }
  }

 private:
  Exchange& ex_;
  // Once cleared it stays cleared: an unread byte keeps the socket readable, so polling for input
  // again would return at once and spin until the deadline.
  bool watchInput_ = true;
};

}  // namespace

int64_t queryInt64(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == s.size()) return 0;
  int64_t v = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    int d = s[i] - '0';
    if (!overflow) {
      // Tests before multiplying, as signed overflow is undefined. With v = 922337203685477580, a
      // next digit of 7 gives exactly the maximum, while 8 makes the bound ...579 and overflows.
      // Negative numbers are built downwards, because the minimum has no positive counterpart.
      if (neg ? v < (std::numeric_limits<int64_t>::min() + d) / 10
              : v > (std::numeric_limits<int64_t>::max() - d) / 10) {
        // Scanning goes on after an overflow, so a later non-digit still makes the result 0 rather
        // than a limit.
        overflow = true;
      } else {
        v = v * 10 + (neg ? -d : d);
      }
    }
  }
  if (overflow)
    return neg ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  return v;
}

namespace {

// The transcript that the request's "sid" names, or nothing after answering
// 404 (no such session) or 500 (the projects directory cannot be read).
std::optional<std::string> sessionTranscript(Exchange& ex, const Services& svc) {
  // A failed lookup comes back as an error, an unknown session as an empty path; the two get
  // different statuses.
  auto path = tx::locateTranscript(svc.claude.projects, ex.query("sid"));
  if (!path) {
    ctrlError(ex, path.error());
    return std::nullopt;
  }
  if (path->empty()) {
    ctrlErr(ex, http::status::not_found, "session not found");
    return std::nullopt;
  }
  return std::move(*path);
}

}  // namespace

void handleInfo(Exchange& ex, const Services& svc) {
  auto found = sessionTranscript(ex, svc);
  if (!found) return;
  const std::string& path = *found;
  auto info = tx::readSessionInfo(path);
  // The file exists here, but nothing in it yields a summary.
  if (!info) return ctrlErr(ex, http::status::not_found, "empty session");
  ctrlJSON(ex, http::status::ok, tx::toJSON(*info));
}

void handleTranscript(Exchange& ex, const Services& svc) {
  auto found = sessionTranscript(ex, svc);
  if (!found) return;
  const std::string& path = *found;
  std::string body;
  if (ex.hasQuery("since")) {
    // A missing number, garbage and negative values all become 0, the start of the file.
    int64_t since = std::max<int64_t>(0, queryInt64(ex.query("since")));
    auto r = tx::readTranscriptSteps(path, since);
    if (!r) return ctrlError(ex, r.error());
    body = "{\"cursor\":";
    tx::appendInt(body, r->cursor);
    // firstCursor echoes the clamped `since`, so the client sees where this page really began.
    body += ",\"firstCursor\":";
    tx::appendInt(body, since);
    body += ",\"hasMore\":false,\"items\":";
    appendItems(body, itemsOf(std::move(r->steps)), false);
  } else {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
      return ctrlErr(ex, http::status::internal_server_error,
                     "stat " + path + ": " + std::strerror(errno));
    int64_t end = st.st_size;
    // A `before` past the end is cut to the file size; 0 asks for the window before the start,
    // which is empty.
    if (ex.hasQuery("before")) end = std::min(end, queryInt64(ex.query("before")));
    auto w = tx::transcriptWindow(path, end);
    if (!w) return ctrlError(ex, w.error());
    // The cursor is the end of the last complete line, so a stream started
    // there never begins inside a line still being written.
    body = "{\"cursor\":";
    tx::appendInt(body, w->cursor);
    body += ",\"firstCursor\":";
    tx::appendInt(body, w->firstCursor);
    body += w->hasMore ? ",\"hasMore\":true" : ",\"hasMore\":false";
    body += ",\"items\":";
    appendItems(body, w->items, true);
  }
  body += "}\n";
  ctrlText(ex, http::status::ok, kJSONContentType, std::move(body));
}

void handleTranscriptStream(Exchange& ex, const Services& svc) {
  // The session is resolved before the stream starts, because no error status can be sent once the
  // 200 head is out.
  auto found = sessionTranscript(ex, svc);
  if (!found) return;
  const std::string& path = *found;
  streamTranscript(ex, path);
}

void handleCmdResult(Exchange& ex, const Services& svc) {
  auto found = sessionTranscript(ex, svc);
  if (!found) return;
  const std::string& path = *found;
  auto r = tx::readCmdResult(path, queryInt64(ex.query("since")));
  // Finding no result is still a 200, with found set to false, so a client can poll with the same
  // cursor.
  ctrlJSON(ex, http::status::ok,
           json{{"found", r.found}, {"markdown", r.markdown}, {"cursor", r.cursor}});
}

void streamTranscript(Exchange& ex, const std::string& path, StreamPace pace) {
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  head.set(http::field::connection, "keep-alive");
  // Asks a buffering proxy such as nginx to pass events on at once.
  head.set("X-Accel-Buffering", "no");
  if (!ex.startStream(std::move(head))) return;
  int64_t cursor = std::max<int64_t>(0, queryInt64(ex.query("since")));
  // Counts quiet ticks since the last write; a ping and a batch both reset it.
  int idle = 0;
  ClientWatch watch(ex);
  // The wait comes before the read, so the first items follow the head by one tick.
  while (!watch.waitGone(pace.tick)) {
    auto r = tx::readTranscriptSteps(path, cursor);
    // A failed read counts as a quiet tick and is retried from the same cursor. With the default
    // pace, 15 such ticks of 1000 ms bring a ping about every 15 seconds.
    if (!r || r->steps.empty()) {
      // Lines that render to nothing are read again next time: the cursor
      // only moves with a read that produced items.
      if (++idle >= pace.idleTicksPerPing) {
        if (!ex.writeChunk(": ping\n\n")) return;
        idle = 0;
      }
      continue;
    }
    std::string batch;
    for (const auto& step : r->steps) {
      batch += "data: {\"cursor\":";
      // Each event carries the cursor of its own step, so a client cut off in mid-batch can resume
      // after the last event it got.
      tx::appendInt(batch, step.Cursor);
      batch += ",\"item\":";
      tx::appendJSON(batch, step.Item);
      batch += "}\n\n";
    }
    if (!ex.writeChunk(batch)) return;
    // Moves on only after the write succeeded, past everything this read covered.
    cursor = r->cursor;
    idle = 0;
  }
}

}  // namespace vorby::api
