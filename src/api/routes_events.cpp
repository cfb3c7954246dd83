/*
 * Streams watcher events to one client until it leaves, falls behind or the server shuts down. The
 * handler sends the response head, subscribes, writes the snapshot that came with the
 * subscription, and then waits in one poll loop on the queue, the client's socket and the shutdown
 * descriptor.
 */
#include "api/routes_events.h"

#include <poll.h>

#include <cerrno>

#include "api/watcher.h"
#include "http/answer.h"

namespace vorby::api {
namespace {

// Proxies and browsers drop a connection that stays silent for about a minute.
constexpr int kPingMillis = 15000;

// Events "a" and "b" become "data: a\n\ndata: b\n\n"; the blank line ends each event, so one write
// can carry several.
std::string batchOf(const std::vector<std::string>& events) {
  std::string out;
  for (const auto& e : events) {
    out += "data: ";
    out += e;
    out += "\n\n";
  }
  return out;
}

}  // namespace

void handleEvents(Exchange& ex, const Services& svc) {
  if (!svc.watcher)
    return ctrlErr(ex, http::status::service_unavailable, "session watcher not running");
  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache");
  head.set("X-Accel-Buffering", "no");
  if (!ex.startStream(std::move(head))) return;
  std::vector<std::string> snapshot;
  auto queue = svc.watcher->subscribe(&snapshot);
  if (!snapshot.empty() && !ex.writeChunk(batchOf(snapshot))) return;
  while (true) {
    pollfd fds[3] = {
        {queue->fd(), POLLIN, 0}, {ex.clientFd(), POLLRDHUP, 0}, {ex.shutdownFd(), POLLIN, 0}};
    // Without a shutdown descriptor (negative) only the first two entries are polled.
    int n = ::poll(fds, ex.shutdownFd() >= 0 ? 3 : 2, kPingMillis);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) {
      // A line starting with a colon is a comment that clients ignore.
      if (!ex.writeChunk(": ping\n\n")) return;
      continue;
    }
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return;
    if (ex.shutdownFd() >= 0 && (fds[2].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    auto events = queue->take();
    // Checked before writing, so a batch with gaps is never sent.
    if (queue->overflowed()) return;
    if (!events.empty() && !ex.writeChunk(batchOf(events))) return;
  }
}

}  // namespace vorby::api
