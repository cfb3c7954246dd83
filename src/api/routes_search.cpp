/*
 * Streams transcript searches as Server-Sent Events and answers usage reports as JSON. A search
 * checks its parameters, compiles the matcher and takes a turn from the shared work budget before
 * it sends the response head, because after that an error can be told only as an event. It then
 * registers under the client's name, so that a newer search of that name stops it, and removes
 * itself when the scan ends. A usage report takes its turn from the same budget, but is neither
 * registered nor streamed.
 */
#include "api/routes_search.h"

#include <condition_variable>
#include <mutex>

#include "api/jsonl_stream.h"
#include "base/text.h"
#include "http/answer.h"
#include "sys/fs.h"
#include "transcript/search.h"
#include "transcript/usage.h"

namespace vorby::api {

namespace tx = transcript;

// Stops the search registered under this name and puts a new entry in its place, in one step under
// the lock. The id grows with each call, which lets end() tell the entries of one name apart.
SearchClients::Ticket SearchClients::begin(const std::string& client) {
  std::lock_guard lk(mu_);
  Ticket t;
  t.id = ++next_;
  // Searches without a name are not registered: their stop token never fires, and they do not end
  // one another.
  if (client.empty()) return t;
  auto& live = live_[client];
  // For a name not yet known this is a fresh entry, and the stop reaches nobody. Stop callbacks
  // run right here with the lock held, so they must not call begin() or end().
  live.source.request_stop();
  // A stop cannot be taken back, so the new search needs a source of its own.
  live = Live{t.id, std::stop_source()};
  t.stop = live.source.get_token();
  return t;
}

// Removes the entry only if it is still the caller's. If search 1 of a tab is replaced by search 2
// and finishes later, it finds id 2 and leaves it; otherwise search 3 could no longer stop search
// 2.
void SearchClients::end(const std::string& client, uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = live_.find(client);
  if (it != live_.end() && it->second.id == id) live_.erase(it);
}

std::string priceFilePath(const std::string& home) {
  return home.empty() ? "" : sys::joinPath(home, ".vorby/prices.json");
}

namespace {

constexpr int64_t kDefaultLimit = 1000, kMaxLimit = 10000;
constexpr size_t kMaxClientBytes = 128;

// The projects folder a request names, by name or by path; "" when it names
// none; nullopt (answered 403) when it lies outside the projects directory.
std::optional<std::string> projectFolder(Exchange& ex, const Services& svc) {
  std::string p = ex.query("project");
  if (p.empty()) return "";
  // Cleaned, so that it can be compared as text with the cleaned paths below.
  std::string root = sys::cleanPath(svc.claude.projects);
  std::string folder;
  // Without a slash the value is a folder name. If the join refuses it, folder stays empty and the
  // request is answered 403 below.
  if (p.find('/') == std::string::npos) {
    if (auto j = sys::joinConfined(root, p)) folder = *j;
  } else {
    folder = confineProjects(root, p);
    // The projects directory itself is not a project, so it is refused like a path outside.
    if (folder == root) folder.clear();
  }
  // A folder is a direct child of the projects directory.
  if (folder.empty() || sys::cleanPath(folder.substr(0, folder.rfind('/'))) != root) {
    // With the root /r, the folder /r/-w has the parent /r and passes, while /r/-w/sub has the
    // parent /r/-w and ends here.
    ctrlErr(ex, http::status::forbidden, "project not allowed");
    return std::nullopt;
  }
  return folder;
}

ojson hitsJSON(const tx::SessionHits& s) {
  ojson hits = ojson::array();
  for (const auto& h : s.hits)
    hits.push_back(ojson{{"role", tx::roleName(h.role)},
                         {"start", h.start},
                         {"cursor", h.cursor},
                         {"timestamp", h.timestamp},
                         {"before", h.before},
                         {"match", h.match},
                         {"after", h.after}});
  return ojson{
      {"session_id", s.sessionId}, {"title", s.title},       {"cwd", s.cwd}, {"path", s.path},
      {"mtime", s.mtimeMs},        {"hits", std::move(hits)}};
}

// A line break ends a data field and a blank line ends the event, so this relies on encodeJSON
// returning a single line.
std::string event(std::string_view name, const ojson& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, encodeJSON(data));
}

// A turn for whole-corpus work, waited for briefly. Without one the request is
// answered 503 "busy" (or nothing, for a client that has left): many searches
// at once would each hold their threads and line buffers.
BudgetHold corpusTurn(Exchange& ex, const Services& svc) {
  if (svc.corpusWork->acquire(1, ex.untilHangup(), svc.corpusWait))
    return BudgetHold(svc.corpusWork.get(), 1);
  // The wait fails either because time ran out or because the client left; only the first case has
  // someone to answer.
  if (!ex.untilHangup().stop_requested()) {
    ex.setDefaultHeader("Retry-After", "1");
    ctrlErr(ex, http::status::service_unavailable, "busy");
  }
  // An empty hold tests as false, and the caller must then return without answering again.
  return {};
}

}  // namespace

void handleSearch(Exchange& ex, const Services& svc) { streamSearch(ex, svc, {}); }

void streamSearch(Exchange& ex, const Services& svc, SearchPace pace) {
  tx::SearchQuery q;
  q.pattern = ex.query("q");
  q.regexp = ex.query("regexp") == "1";
  q.caseSensitive = ex.query("case") == "1";
  q.cwd = ex.query("cwd");
  // Usable only until the stream starts, as it answers with a status of its own.
  auto bad = [&](const Error& e) { ctrlErr(ex, http::status::bad_request, e.message); };
  auto roles = tx::parseRoles(ex.query("role"));
  if (!roles) return bad(roles.error());
  q.roles = *roles;
  auto from = tx::parseTimeBound(ex.query("from"));
  if (!from) return bad(from.error());
  auto to = tx::parseTimeBound(ex.query("to"));
  if (!to) return bad(to.error());
  q.fromMs = *from;
  q.toMs = *to;
  q.limit = kDefaultLimit;
  // Tells a missing limit, which keeps the default, from an empty one, which has to pass the
  // number check.
  if (ex.hasQuery("limit")) {
    int64_t limit = 0;
    if (!parseInt64(ex.query("limit"), &limit) || limit < 1 || limit > kMaxLimit)
      return ctrlErr(ex, http::status::bad_request,
                     fmt::format("limit must be a number from 1 to {}", kMaxLimit));
    q.limit = limit;
  }
  std::string client = ex.query("client");
  if (client.size() > kMaxClientBytes)
    return ctrlErr(ex, http::status::bad_request,
                   fmt::format("client longer than {} bytes", kMaxClientBytes));
  auto folder = projectFolder(ex, svc);
  // Tests for nullopt, where the 403 has already been sent. An empty string passes and means no
  // restriction to one project.
  if (!folder) return;
  q.folder = *folder;
  // Compiled before a turn is taken, so a bad expression is refused even when the service is busy.
  auto matcher = tx::Matcher::compile(q);
  if (!matcher) return bad(matcher.error());
  // Held until this function returns, whichever way it does.
  BudgetHold turn = corpusTurn(ex, svc);
  if (!turn) return;

  http::response<http::empty_body> head{http::status::ok, 11};
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache");
  // Asks a buffering reverse proxy to pass each event on at once.
  head.set("X-Accel-Buffering", "no");
  if (!ex.startStream(std::move(head))) return;

  // Ends with the server, when the client hangs up, or when the same client
  // starts another search.
  auto ticket = svc.searches->begin(client);
  // Joins both reasons to stop into one token for the scan and the pause. It is declared before
  // the callbacks that refer to it, so it is destroyed after them.
  std::stop_source stop;
  const std::stop_token hangup = ex.untilHangup();
  std::stop_callback onHangup(hangup, [&] { stop.request_stop(); });
  std::stop_callback onNewer(ticket.stop, [&] { stop.request_stop(); });
  std::mutex mu;
  std::condition_variable_any paused;

  auto started = std::chrono::steady_clock::now();
  bool gone = false;
  auto counts = tx::searchTranscripts(svc.claude.projects, **matcher, stop.get_token(),
                                      [&](const tx::SessionHits& s) {
                                        // A failed write means that the client is gone, perhaps
                                        // before the hangup token says so; returning false ends
                                        // the scan.
                                        if (!ex.writeChunk(event("session", hitsJSON(s)))) {
                                          gone = true;
                                          return false;
                                        }
                                        if (pace.afterSession.count() > 0) {
                                          std::unique_lock lk(mu);
                                          // The condition is never true, so the wait lasts the
                                          // whole pause unless a stop wakes it early.
                                          paused.wait_for(lk, stop.get_token(), pace.afterSession,
                                                          [] { return false; });
                                        }
                                        return !stop.stop_requested();
                                      },
                                      svc.linesFor(hangup), {.workers = svc.config.readerThreads});
  // Comes before the return below, so the entry is also removed when the client has left.
  svc.searches->end(client, ticket.id);
  // A search stopped by a newer one goes on from here and still sends its done event.
  if (gone || hangup.stop_requested()) return;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  started)
                .count();
  ojson done;
  // The status 200 is already sent, so a failed scan is reported inside the done event.
  if (!counts) {
    done = ojson{{"error", counts.error().message}};
  } else {
    done = ojson{{"files", counts->files},
                 {"bytes", counts->bytes},
                 {"sessions", counts->sessions},
                 {"matches", counts->matches},
                 {"truncated", counts->truncated},
                 {"cancelled", counts->cancelled},
                 {"ms", ms}};
  }
  (void)ex.writeChunk(event("done", done));
}

void handleUsage(Exchange& ex, const Services& svc) {
  auto bad = [&](const Error& e) { ctrlErr(ex, http::status::bad_request, e.message); };
  tx::UsageQuery q;
  auto from = tx::parseTimeBound(ex.query("from"));
  if (!from) return bad(from.error());
  auto to = tx::parseTimeBound(ex.query("to"));
  if (!to) return bad(to.error());
  auto group = tx::parseUsageGroup(ex.query("group"));
  if (!group) return bad(group.error());
  q.fromMs = *from;
  q.toMs = *to;
  q.group = *group;
  // Prices are loaded before a turn is taken, so a malformed file is reported without waiting for
  // one.
  auto prices = tx::loadPrices(priceFilePath(svc.config.home));
  if (!prices) return ctrlErr(ex, http::status::internal_server_error, prices.error().message);
  BudgetHold turn = corpusTurn(ex, svc);
  if (!turn) return;
  auto report =
      tx::usageReport(svc.claude.projects, q, *prices, ex.untilHangup(),
                      svc.linesFor(ex.untilHangup()), {.workers = svc.config.readerThreads});
  // The header has to be set before the error is sent in the next step.
  if (!report && report.error().kind == ErrorKind::unavailable)
    ex.setDefaultHeader("Retry-After", "1");
  if (!report) return ctrlError(ex, report.error());
  if (ex.untilHangup().stop_requested()) return;  // cut short: nobody to tell
  ctrlJSON(ex, http::status::ok, tx::toJSON(*report));
}

}  // namespace vorby::api
