/*
 * Handles the requests that stop, rename or archive a session and the one that exports it as
 * Markdown. The three actions read a small JSON object, check its members and answer 400 before
 * any session is looked up. Rename and archive then resolve the client's text to a full id and
 * write to the marks file under that id; stop passes the text on to the sessions code. Export
 * takes its session from the query and builds a download from the transcript, with a title the
 * user has set in the marks taking precedence.
 */
#include "api/routes_actions.h"

#include <cctype>

#include "api/request_json.h"
#include "base/text.h"
#include "http/answer.h"
#include "sessions/session_marks.h"
#include "sessions/stop.h"
#include "sessions/takeover.h"
#include "tmux/pane_map.h"
#include "transcript/markdown_export.h"
#include "transcript/transcript.h"

namespace vorby::api {
namespace {

constexpr size_t kBodyLimit = 64 << 10;  // a session name and a title

// The body as a JSON object; nullopt when it is anything else.
std::optional<json> readObject(Exchange& ex) {
  auto doc = readJSONBody(ex, kBodyLimit);
  // Valid JSON of another type, such as an array or a number, is refused here, so the handlers can
  // look up members without checking again.
  if (!doc || !doc->is_object()) return std::nullopt;
  return std::move(*doc);
}

// The full id of the session the client's text names (an id, a unique prefix,
// "cc-" and one), also one just started that has no transcript yet.
Result<std::string> sessionIdFor(std::string_view text, const Services& svc) {
  auto snaps = svc.scan();
  if (!snaps) return std::unexpected(snaps.error());
  // Adds the sessions known only from the pane map; without this step a session just started could
  // not be renamed or archived.
  sessions::addPaneOnlySessions(*snaps, tmux::loadPaneMap(svc.paneMapPath));
  std::string sid = sessions::resolveSid(text, *snaps);
  if (sid.empty())
    return std::unexpected(Error{"unknown session: " + std::string(text), ErrorKind::notFound});
  return sid;
}

// RFC 5987's ext-value: UTF-8, every byte but the unreserved ones percent-encoded.
std::string extValue(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "UTF-8''";
  // The unsigned type matters: a byte from 0x80 up would be negative as a signed char and give a
  // bad index into kHex. An "é" is the bytes C3 A9 and becomes "%C3%A9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The name for headers that only take ASCII: every other character (and the quote) as "_".
std::string asciiName(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    // Steps by whole characters, so a two-byte "é" gives one "_" and not two. The backslash is
    // replaced along with the quote because it is the escape sign inside a quoted header value.
    char32_t r = decodeRune(s, i, &len);
    out += r >= 0x20 && r < 0x7f && r != '"' && r != '\\' ? char(r) : '_';
    i += len;
  }
  return out;
}

}  // namespace

void handleStop(Exchange& ex, const Services& svc) {
  auto body = readObject(ex);
  std::string session;
  if (!body || !member(*body, "session", &session))
    return ctrlErr(ex, http::status::bad_request, "bad json");
  session = std::string(trimSpace(session));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  // Ties the commands run for this request to its stop signal; the same signal goes to StopSession
  // itself.
  sys::CancellableRunner runner(*svc.runner, ex.stop());
  sessions::StopOutcome out =
      sessions::StopSession(session, svc.sources(runner), runner, *svc.processes, ex.stop());
  // A conflict gets its own body with the kind, so that the client can tell what stood in the way;
  // other errors take the common form.
  if (out.err && out.err->kind == ErrorKind::conflict)
    return ctrlJSON(ex, http::status::conflict,
                    json{{"ok", false}, {"kind", out.kind}, {"error", out.err->message}});
  if (out.err) return ctrlError(ex, *out.err);
  ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"how", out.how}, {"killed", out.killed}});
}

void handleRename(Exchange& ex, const Services& svc) {
  auto body = readObject(ex);
  std::string session, title;
  if (!body || !member(*body, "session", &session) || !member(*body, "title", &title))
    return ctrlErr(ex, http::status::bad_request, "bad json");
  session = std::string(trimSpace(session));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  // Checked before the scan, so a bad title is refused without looking for the session. A missing
  // title arrives here as an empty string.
  auto checked = sessions::checkTitle(title);
  if (!checked) return ctrlError(ex, checked.error());
  auto sid = sessionIdFor(session, svc);
  if (!sid) return ctrlError(ex, sid.error());
  // Only the title is set in the mark; the checked form is stored and sent back, not the raw
  // input.
  if (auto r = sessions::updateSessionMark(svc.marksPath, *sid,
                                           [&](sessions::SessionMark& m) { m.title = *checked; });
      !r)
    return ctrlError(ex, r.error());
  ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"session_id", *sid}, {"title", *checked}});
}

void handleArchive(Exchange& ex, const Services& svc) {
  auto body = readObject(ex);
  std::string session;
  std::optional<bool> archived;
  if (!body || !member(*body, "session", &session) || !member(*body, "archived", &archived))
    return ctrlErr(ex, http::status::bad_request, "bad json");
  session = std::string(trimSpace(session));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  // The flag has no default: {"archived": false} is a valid request to unarchive, while a missing
  // or null member is an error.
  if (!archived) return ctrlErr(ex, http::status::bad_request, "archived required");
  auto sid = sessionIdFor(session, svc);
  if (!sid) return ctrlError(ex, sid.error());
  if (auto r = sessions::updateSessionMark(
          svc.marksPath, *sid, [&](sessions::SessionMark& m) { m.archived = *archived; });
      !r)
    return ctrlError(ex, r.error());
  ctrlJSON(ex, http::status::ok, json{{"ok", true}, {"session_id", *sid}, {"archived", *archived}});
}

// Unlike rename, this resolves against the scan alone, without pane-only sessions, because an
// export needs a transcript to read.
void handleExport(Exchange& ex, const Services& svc) {
  std::string session(trimSpace(ex.query("session")));
  if (session.empty()) return ctrlErr(ex, http::status::bad_request, "session required");
  auto snaps = svc.scan();
  if (!snaps) return ctrlError(ex, snaps.error());
  std::string sid = sessions::resolveSid(session, *snaps);
  if (sid.empty()) return ctrlErr(ex, http::status::not_found, "unknown session: " + session);
  std::string path = transcript::transcriptPath(svc.claude.projects, sid);
  if (path.empty()) return ctrlErr(ex, http::status::not_found, "session not found");
  auto read = transcript::readTranscriptSteps(path, 0);
  if (!read) return ctrlError(ex, read.error());

  transcript::ExportHeader head{.sid = sid};
  for (const auto& s : *snaps)
    if (s.SessionID == sid) {
      // First choice from the scan: the session's title, or its first prompt when there is none. A
      // title in the marks replaces either one below.
      head.title = !s.Title.empty() ? s.Title : s.FirstPrompt;
      head.cwd = s.Cwd;
      break;
    }
  auto marks = sessions::loadSessionMarks(svc.marksPath);
  if (auto it = marks.find(sid); it != marks.end() && !it->second.title.empty())
    head.title = it->second.title;
  // A blank title falls back to the first 8 characters of the id; substr takes a shorter id whole.
  if (trimSpace(head.title).empty()) head.title = "Session " + sid.substr(0, 8);
  // One line of a long first prompt is a title; the rest belongs to the conversation.
  head.title = head.title.substr(0, head.title.find('\n'));

  std::vector<transcript::tItem> items;
  items.reserve(read->steps.size());
  // The items are moved out, so read->steps must not be used after this loop.
  for (auto& st : read->steps) items.push_back(std::move(st.Item));
  std::string file = transcript::exportFileName(head.title, sid);
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/markdown; charset=utf-8");
  // Two forms of the name: a plain ASCII one for clients that know only filename, and the exact
  // UTF-8 one in filename*. A file named "é.md" would be sent as "_.md" and as UTF-8''%C3%A9.md.
  res.set(http::field::content_disposition,
          "attachment; filename=\"" + asciiName(file) + "\"; filename*=" + extValue(file));
  res.body() = transcript::conversationMarkdown(head, items);
  ex.send(std::move(res));
}

}  // namespace vorby::api
