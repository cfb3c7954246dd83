#include "sessions/session_marks.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"
#include "sys/fs.h"

namespace vorby::sessions {
namespace {

constexpr size_t kFileLimit = 16 << 20;

Result<SessionMarks> parseMarks(std::string_view text, const std::string& path) {
  SessionMarks marks;
  auto parsed = parseJsonLimited(text, path);
  if (!parsed) return std::unexpected(parsed.error());
  const json& doc = *parsed;
  if (!doc.is_object()) return fail("{}: not a JSON object", path);
  for (const auto& [sid, v] : doc.items()) {
    if (!v.is_object() || sid.empty()) continue;
    SessionMark m;
    if (auto t = v.find("title"); t != v.end() && t->is_string()) m.title = t->get<std::string>();
    if (auto a = v.find("archived"); a != v.end() && a->is_boolean()) m.archived = a->get<bool>();
    if (m != SessionMark{}) marks.emplace(sid, std::move(m));
  }
  return marks;
}

std::string marksJSON(const SessionMarks& marks) {
  ojson doc = ojson::object();
  for (const auto& [sid, m] : marks) {
    ojson e = ojson::object();
    if (!m.title.empty()) e["title"] = m.title;
    if (m.archived) e["archived"] = true;
    doc[sid] = std::move(e);
  }
  return doc.dump(2) + "\n";
}

// Holds an exclusive flock on a lock file until destroyed.
class Lock {
 public:
  ~Lock() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> take(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail("open {}: {}", path, std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0)
      if (errno != EINTR) return fail("flock {}: {}", path, std::strerror(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string sessionMarksPath(const sys::Config& config) {
  if (config.home.empty()) return "";
  return sys::joinPath(sys::joinPath(config.home, ".vorby"), "sessions.json");
}

// The marks as the file holds them: none when there is no file; an error when there is one that
// cannot be read, so that an update never replaces marks it could not read.
Result<SessionMarks> readSessionMarks(const std::string& path) {
  auto text = sys::readRegularFileIfExists(path, kFileLimit);
  if (!text) return std::unexpected(text.error());
  if (!*text) return SessionMarks{};
  return parseMarks(**text, path);
}

SessionMarks loadSessionMarks(const std::string& path) {
  if (path.empty()) return {};
  return readSessionMarks(path).value_or(SessionMarks{});
}

Result<void> updateSessionMark(const std::string& path, std::string_view sid,
                               const std::function<void(SessionMark&)>& change) {
  if (path.empty()) return fail("no home directory for {}", "~/.vorby/sessions.json");
  if (auto r = sys::makePrivateDir(sys::dirOf(path)); !r) return r;
  Lock lock;
  if (auto r = lock.take(path + ".lock"); !r) return r;
  auto read = readSessionMarks(path);
  if (!read) return std::unexpected(read.error().wrap("session names left as they are"));
  SessionMarks marks = std::move(*read);
  auto it = marks.find(sid);
  SessionMark m = it == marks.end() ? SessionMark{} : it->second;
  change(m);
  if (m == SessionMark{}) {
    if (it != marks.end()) marks.erase(it);
  } else {
    marks[std::string(sid)] = std::move(m);
  }
  if (auto r = sys::writeFileAtomic(path, marksJSON(marks), 0600); !r)
    return std::unexpected(r.error().wrap("save session names"));
  return {};
}

Result<std::string> checkTitle(std::string_view title) {
  std::string_view t = trimSpace(title);
  if (validUTF8(t) != t)
    return std::unexpected(Error{"title is not valid UTF-8", ErrorKind::invalid});
  for (size_t i = 0; i < t.size();) {
    size_t len = 1;
    char32_t r = decodeRune(t, i, &len);
    // C0, DEL and C1 controls: a name is one line of plain text.
    if (r < 0x20 || (r >= 0x7f && r < 0xa0))
      return std::unexpected(Error{"title has control characters", ErrorKind::invalid});
    i += len;
  }
  if (runeCount(t) > kMaxTitleChars)
    return std::unexpected(Error{"title is longer than 200 characters", ErrorKind::invalid});
  return std::string(t);
}

void applyNames(std::vector<transcript::claudeSnapshot>& snaps, const SessionMarks& marks) {
  if (marks.empty()) return;
  for (auto& s : snaps)
    if (auto it = marks.find(s.SessionID); it != marks.end() && !it->second.title.empty())
      s.Title = it->second.title;
}

}  // namespace vorby::sessions
