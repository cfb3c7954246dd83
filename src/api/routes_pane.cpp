#include "api/routes_pane.h"

#include <fmt/format.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

#include "api/request_json.h"
#include "api/routes_upload.h"
#include "base/text.h"
#include "http/answer.h"
#include "screen/screen_state.h"
#include "sessions/launch.h"
#include "sessions/resolve.h"
#include "sys/clock.h"
#include "sys/fs.h"
#include "tmux/adapter.h"
#include "tmux/key_names.h"
#include "tmux/pane_map.h"

namespace vorby::api {
namespace {

constexpr size_t kBodyLimit = 4 << 20;  // text and a few paths
constexpr auto kPasteGap = std::chrono::milliseconds(120);
constexpr auto kPollGap = std::chrono::milliseconds(200);
constexpr int kPolls = 8;
constexpr std::string_view kImageMarker = "[Image #";

using tmux::runTmux;
using tmux::TmuxRun;

// A request cut short by the service's shutdown: nothing more is typed (Enter
// before the images are taken would send their bare paths).
void shuttingDown(Exchange& ex) { ctrlErr(ex, http::status::service_unavailable, "shutting down"); }

// The answer of a failed tmux command: a session whose pane is gone is offline, as the
// submission check says of a pane it cannot capture (409, nothing typed after it); any other
// failure is the 500 answer with what tmux said.
void tmuxFailed(Exchange& ex, const TmuxRun& run) {
  if (run.targetGone())
    return ctrlJSON(ex, http::status::conflict, json{{"ok", false}, {"kind", "offline"}});
  ctrlErr(ex, http::status::internal_server_error, run.failureText());
}

// A session resolved to its pane, with the pane listing it was resolved
// against and the pane map read for it (one tmux client and one read serve
// the whole request).
struct Resolved {
  sessions::SessionTarget t;
  std::vector<tmux::tmuxPane> panes;
  std::optional<tmux::PaneMap> paneMap;
};

Resolved resolve(std::string_view session, const Services& svc, sys::ProcessRunner& runner) {
  Resolved r{.panes = svc.panes(runner), .paneMap = tmux::loadPaneMap(svc.paneMapPath)};
  r.t = sessions::resolveSessionTargetWith(session, {.projectsDir = svc.claude.projects,
                                                     .panes = r.panes,
                                                     .paneMap = r.paneMap,
                                                     .scan = svc.scan});
  return r;
}

// True when only a shell runs in the pane (or tmux does not list it).
bool shellInPane(const Resolved& r) {
  for (const auto& p : r.panes)
    if (p.Name == r.t.target) return tmux::isShellLike(tmux::paneProgram(p));
  return true;
}

// What the pane shows; "offline" when it cannot be captured or runs a shell.
screen::ctrlState paneState(sys::ProcessRunner& runner, const Resolved& r) {
  auto cap = runTmux(runner, tmux::cmd::captureVisible(r.t.target, tmux::cmd::Colours::escapes));
  if (!cap.ok) return screen::ctrlState{.Kind = "offline"};
  return screen::detectPaneState(cap.output, shellInPane(r));
}

size_t countMarkers(std::string_view s) {
  size_t n = 0;
  for (size_t at = s.find(kImageMarker); at != std::string_view::npos;
       at = s.find(kImageMarker, at + kImageMarker.size()))
    ++n;
  return n;
}

// Count of image markers on the visible screen, or nullopt when the capture fails.
std::optional<size_t> screenMarkers(sys::ProcessRunner& runner, std::string_view target) {
  auto cap = runTmux(runner, tmux::cmd::captureVisible(target, tmux::cmd::Colours::plain));
  if (!cap.ok) return std::nullopt;
  return countMarkers(cap.output);
}

struct SendRequest {
  std::string session, text;
  std::vector<std::string> keys, images;
  bool enter = false, clear = false;
};

template <typename T>
bool take(const json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  try {
    *out = it->get<T>();
    return true;
  } catch (const json::exception&) {
    return false;
  }
}

// The request, or the error to answer: too large (413) or "bad json".
Result<SendRequest> decodeSend(Exchange& ex) {
  auto parsed = readJSONBody(ex, kBodyLimit);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return failAs(ErrorKind::invalid, "bad json");
  SendRequest r;
  if (!take(doc, "session", &r.session) || !take(doc, "text", &r.text) ||
      !take(doc, "keys", &r.keys) || !take(doc, "images", &r.images) ||
      !take(doc, "enter", &r.enter) || !take(doc, "clear", &r.clear))
    return failAs(ErrorKind::invalid, "bad json");
  return r;
}

}  // namespace

bool refuseNul(Exchange& ex, std::string_view what, std::string_view text) {
  if (text.find('\0') == std::string_view::npos) return false;
  ctrlErr(ex, http::status::bad_request, std::string(what) + " holds a NUL byte");
  return true;
}

void handleSendKeys(Exchange& ex, const Services& svc) {
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  auto req = decodeSend(ex);
  if (!req) return ctrlError(ex, req.error());
  if (trimSpace(req->session).empty())
    return ctrlErr(ex, http::status::bad_request, "session required");
  if (refuseNul(ex, "session", req->session) || refuseNul(ex, "text", req->text)) return;
  // send-keys types a name it does not know as text, so a typo (or a name
  // built to look like tmux syntax) would reach the pane as keystrokes.
  for (const auto& k : req->keys)
    if (!tmux::isTmuxKeyName(k))
      return ctrlErr(ex, http::status::bad_request,
                     "bad key: " + json(k).dump(-1, ' ', false, json::error_handler_t::replace));
  auto r = resolve(req->session, svc, runner);
  if (r.t.stale)
    return ctrlJSON(ex, http::status::conflict, json{{"ok", false}, {"kind", "stale"}});
  const std::string& target = r.t.target;

  bool submission = req->clear && req->enter && (!req->text.empty() || !req->images.empty());
  if (submission) {
    auto st = paneState(runner, r);
    if (st.Kind != "input")
      return ctrlJSON(ex, http::status::conflict, json{{"ok", false}, {"kind", st.Kind}});
  }
  std::vector<std::string> images;
  if (submission && !req->images.empty()) {
    std::string dir = uploadDirFor(req->session, r.panes, r.paneMap, svc);
    for (const auto& p : req->images)
      if (auto ok = validateUploadPath(dir, p)) images.push_back(std::move(*ok));
  }

  std::vector<std::vector<std::string>> typing;
  if (submission) typing.push_back(tmux::cmd::clearInput(target));
  if (!req->text.empty()) typing.push_back(tmux::cmd::sendLiteral(target, req->text));
  if (!req->keys.empty()) typing.push_back(tmux::cmd::sendKeys(target, req->keys));
  if (typing.empty() && images.empty() && !req->enter)
    return ctrlErr(ex, http::status::bad_request, "nothing to send");

  for (auto& argv : typing)
    if (auto run = runTmux(runner, std::move(argv)); !run.ok) return tmuxFailed(ex, run);

  if (!images.empty()) {
    std::string buffer = imgBufferName();
    size_t want = screenMarkers(runner, target).value_or(0) + images.size();
    for (size_t i = 0; i < images.size(); ++i) {
      if (i > 0 && !svc.clock->sleepFor(ex.stop(), kPasteGap)) return shuttingDown(ex);
      if (auto run = runTmux(runner, tmux::cmd::setBuffer(buffer, images[i])); !run.ok)
        return tmuxFailed(ex, run);
      if (auto run = runTmux(runner, tmux::cmd::pasteBuffer(buffer, target)); !run.ok)
        return tmuxFailed(ex, run);
    }
    // Claude Code reads a pasted path as an image only after a moment; Enter
    // before that would send the bare path text.
    for (int i = 0; i < kPolls; ++i) {
      auto n = screenMarkers(runner, target);
      if (!n || *n >= want) break;
      if (!svc.clock->sleepFor(ex.stop(), kPollGap)) return shuttingDown(ex);
    }
  }

  if (req->enter) {
    if (submission && req->text.empty() && images.empty())
      return ctrlJSON(ex, http::status::ok,
                      json{{"ok", false}, {"kind", "input"}, {"reason", "no image pasted"}});
    if (auto run = runTmux(runner, tmux::cmd::submit(target)); !run.ok) return tmuxFailed(ex, run);
  }
  ctrlJSON(ex, http::status::ok, json{{"ok", true}});
}

namespace {

// "-" and the value when it is a decimal integer (optional sign), else "-2000".
int64_t captureLines(std::string_view v) {
  std::string_view digits = v;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  bool ok = !digits.empty();
  for (char c : digits) ok = ok && c >= '0' && c <= '9';
  if (!ok) return 2000;
  errno = 0;
  long long n = std::strtoll(std::string(v).c_str(), nullptr, 10);
  if (errno == ERANGE) return 2000;
  return n;
}

}  // namespace

void handleCapture(Exchange& ex, const Services& svc) {
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  std::string session = ex.query("session");
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  if (refuseNul(ex, "session", session)) return;
  auto t = sessions::resolveSessionTarget(session, svc.sources(runner));
  auto run = runTmux(
      runner, tmux::cmd::captureHistory(t.target, captureLines(ex.query("lines")),
                                        ex.query("ansi") == "1" ? tmux::cmd::Colours::escapes
                                                                : tmux::cmd::Colours::plain));
  if (!run.ok)
    return ctrlErr(ex, http::status::not_found, "tmux: " + std::string(trimSpace(run.output)));
  ctrlText(ex, http::status::ok, "text/plain; charset=utf-8", std::move(run.output));
}

void handleState(Exchange& ex, const Services& svc) {
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  std::string session = ex.query("session");
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  if (refuseNul(ex, "session", session)) return;
  auto r = resolve(session, svc, runner);
  screen::ctrlState st{.Kind = "offline"};
  if (!r.t.stale) st = paneState(runner, r);
  ctrlJSON(ex, http::status::ok, screen::toJSON(st));
}

std::optional<std::string> validateUploadPath(std::string_view dir, std::string_view path) {
  if (trimSpace(path).empty()) return std::nullopt;
  // A relative path would resolve against our own working directory, which
  // has nothing to do with the session's uploads.
  if (!path.starts_with('/')) return std::nullopt;
  auto file = sys::resolveWithin(dir, path);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::lstat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *file;
}

std::string imgBufferNameWith(const std::function<bool(std::span<uint8_t>)>& random) {
  uint8_t b[6];
  if (random && random(b))
    return fmt::format("vorby-img-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", b[0], b[1], b[2], b[3],
                       b[4], b[5]);
  auto base36 = [](uint64_t v) {
    std::string s;
    do {
      s.insert(s.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36]);
      v /= 36;
    } while (v);
    return s;
  };
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return "vorby-img-" + base36(sessions::nextNameCounter()) + "-" +
         base36(static_cast<uint64_t>(ns));
}

std::string imgBufferName() {
  return imgBufferNameWith([](std::span<uint8_t> buf) {
    return ::getrandom(buf.data(), buf.size(), 0) == static_cast<ssize_t>(buf.size());
  });
}

}  // namespace vorby::api
