#include "tmux/pane_map.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <streambuf>
#include <unordered_set>

#include "base/json_depth.h"
#include "base/json_text.h"
#include "base/text.h"
#include "sys/fs.h"

namespace vorby::tmux {
namespace {

// An entry is a few hundred bytes and a machine has a few hundred panes at
// most: a larger file is not a pane map.
constexpr int64_t kPaneMapLimit = 4 << 20;

// A read-only view of another stream buffer that ends after `limit` bytes.
// Reads one character at a time from the source, so a JSON value is taken as
// soon as it is complete even when the writer keeps its end open.
class LimitedBuf : public std::streambuf {
 public:
  LimitedBuf(std::streambuf* src, size_t limit) : src_(src), left_(limit) {}

 protected:
  int_type underflow() override { return left_ == 0 ? traits_type::eof() : src_->sgetc(); }
  int_type uflow() override {
    if (left_ == 0) return traits_type::eof();
    int_type c = src_->sbumpc();
    if (!traits_type::eq_int_type(c, traits_type::eof())) --left_;
    return c;
  }

 private:
  std::streambuf* src_;
  size_t left_;
};

// The text of the first JSON object or array of `in`, read a byte at a time
// and not past its end, since the writer may keep its end open. Refused at
// once when nested deeper than kMaxJsonDepth; cut short at the end of `in`
// (the parser then says where).
Result<std::string> readFirstValue(std::streambuf& in) {
  std::string text;
  JsonNesting nesting;
  for (auto c = in.sbumpc(); c != std::streambuf::traits_type::eof(); c = in.sbumpc()) {
    char ch = static_cast<char>(c);
    if (text.empty() && (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r')) continue;
    if (text.empty() && ch != '{' && ch != '[') return fail("not a JSON object");
    text.push_back(ch);
    nesting.feed(ch);
    if (nesting.deepest() > kMaxJsonDepth)
      return fail("JSON nested deeper than {} levels", kMaxJsonDepth);
    if (nesting.open() == 0) break;
  }
  return text;
}

bool readString(const json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

std::optional<paneMapEntry> entryFromJSON(const json& v) {
  if (v.is_null()) return paneMapEntry{};
  if (!v.is_object()) return std::nullopt;
  paneMapEntry e;
  if (!readString(v, "sid", &e.Sid) || !readString(v, "name", &e.Name) ||
      !readString(v, "cwd", &e.Cwd))
    return std::nullopt;
  if (auto it = v.find("prev"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& p : *it) {
      if (!p.is_string()) return std::nullopt;
      e.Prev.push_back(p.get<std::string>());
    }
  }
  if (auto it = v.find("updated_at"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    e.UpdatedAt = it->get<int64_t>();
  }
  return e;
}

// An open file descriptor that holds an exclusive flock until destroyed. It
// never unlocks explicitly: a forked copy of the descriptor keeps the lock
// until the last copy is closed.
class FileLock {
 public:
  ~FileLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the last copy releases the lock
  }
  Result<void> lock(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return fail("open {}: {}", path, std::strerror(errno));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return fail("flock {}: {}", path, std::strerror(errno));
    }
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string paneMapPath(const sys::Config& config) {
  if (!config.paneMap.empty()) return config.paneMap;
  const std::string& home = config.home;
  if (home.empty()) return "";
  return sys::joinPath(sys::joinPath(home, ".vorby"), "panemap.json");
}

std::optional<PaneMap> parsePaneMap(std::string_view text) {
  json doc = parseJsonLimited(text, "pane map").value_or(json());
  if (!doc.is_object()) return std::nullopt;
  PaneMap m;
  for (const auto& [pane, v] : doc.items()) {
    auto e = entryFromJSON(v);
    if (!e) return std::nullopt;
    m[pane] = std::move(*e);
  }
  return m;
}

std::string serializePaneMap(const PaneMap& m) {
  ojson doc = ojson::object();
  for (const auto& [pane, e] : m) {  // sorted by pane id
    ojson v = ojson::object();
    v["sid"] = e.Sid;
    v["name"] = e.Name;
    if (!e.Cwd.empty()) v["cwd"] = e.Cwd;
    if (!e.Prev.empty()) v["prev"] = e.Prev;
    v["updated_at"] = e.UpdatedAt;
    doc[pane] = std::move(v);
  }
  return doc.dump(2, ' ', false, ojson::error_handler_t::replace);
}

std::optional<PaneMap> loadPaneMap(const std::string& path) {
  if (path.empty()) return std::nullopt;
  auto text = sys::readRegularFile(path, kPaneMapLimit);
  if (!text) return std::nullopt;
  return parsePaneMap(*text);
}

std::vector<std::string> nextPrev(const paneMapEntry& old, std::string_view newSid) {
  if (old.Sid.empty() || old.Sid == newSid) return old.Prev;
  std::vector<std::string> prev = {old.Sid};
  for (const auto& p : old.Prev) {
    if (prev.size() >= kMaxPrev) break;
    if (p == newSid || p == old.Sid) continue;
    prev.push_back(p);
  }
  return prev;
}

Result<void> RunPaneMapHook(std::istream& in, const sys::Config& config, sys::ProcessRunner& runner,
                            sys::Clock& clock, const HookHandOff& handOff) {
  std::string sid, cwd;
  {
    LimitedBuf limited(in.rdbuf(), kHookInputLimit);
    auto text = readFirstValue(limited);
    if (!text) return wrapErr(text, "decode hook input");
    auto input = parseJsonLimited(*text, "hook input");
    if (!input) return fail("decode {}", input.error().message);
    if (!input->is_object() || !readString(*input, "session_id", &sid) ||
        !readString(*input, "cwd", &cwd))
      return fail("decode hook input: not a hook object");
  }
  if (sid.empty()) return fail("hook input without session_id");
  const std::string& pane = config.tmuxPane;
  if (pane.empty()) return fail("not inside tmux");

  std::string path = paneMapPath(config);
  if (path.empty()) return fail("no pane map path");
  if (auto r = sys::makeDirs(sys::dirOf(path), 0700); !r) return r;

  FileLock lock;
  if (auto r = lock.lock(path + ".lock"); !r) return r;

  // Every Claude Code start waits for this hook, and the tmux client below is
  // most of its time: the rest of the work may go on in the background while
  // the caller is released. The lock is taken first, so hooks still record in
  // the order they ran, and it stays held until the work is done.
  if (handOff) handOff();

  // One tmux client for the pane's session name and the live panes. The
  // listing is taken under the lock: a pane whose hook wrote just before us is
  // in it. Its deadline matters here: a hook handed to the background is out of
  // reach of Claude Code's own time limit, and it holds the lock every later
  // hook waits for.
  auto shown = runner.run({.argv = cmd::sessionNameAndPaneIds(pane), .timeout = kTmuxTimeout});
  if (!shown) return wrapErr(shown, "tmux display-message");
  if (!shown->ok()) return fail("tmux display-message: {}", shown->describe());
  std::string_view out = shown->output;
  auto nl = out.find('\n');
  std::string name(trimSpace(out.substr(0, nl)));
  if (name.empty()) return fail("tmux display-message: no session name");
  std::unordered_set<std::string> alive;
  out = nl == std::string_view::npos ? std::string_view() : out.substr(nl + 1);
  while (!out.empty()) {
    size_t start = out.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos) break;
    out.remove_prefix(start);
    size_t end = std::min(out.find_first_of(" \t\r\n"), out.size());
    alive.insert(std::string(out.substr(0, end)));
    out.remove_prefix(end);
  }

  PaneMap m;
  if (auto text = sys::readRegularFile(path, kPaneMapLimit)) {
    if (auto parsed = parsePaneMap(*text)) m = std::move(*parsed);
  }
  paneMapEntry old;
  if (auto it = m.find(pane); it != m.end()) old = it->second;
  m[pane] = paneMapEntry{
      .Sid = sid,
      .Name = name,
      .Cwd = cwd,
      .Prev = nextPrev(old, sid),
      .UpdatedAt = clock.nowUnixNanos() / 1000000000,
  };

  // The hook's own pane is listed too; an empty listing would be a tmux fault.
  if (alive.contains(pane))
    std::erase_if(m, [&](const auto& kv) { return !alive.contains(kv.first); });

  // No fsync: the map is rebuilt by the next hooks, and the rename alone keeps
  // readers from a half-written file; a sync would delay every Claude Code start.
  return sys::writeFileAtomic(path, serializePaneMap(m), 0600, sys::Sync::skip);
}

const paneMapEntry* entryFor(const PaneMap& m, const tmuxPane& p) {
  if (p.PaneID.empty()) return nullptr;
  auto it = m.find(p.PaneID);
  if (it == m.end() || it->second.Name != p.Name || it->second.Sid.empty()) return nullptr;
  return &it->second;
}

std::pair<std::string, std::string> paneByFormerSid(const std::vector<tmuxPane>& panes,
                                                    const std::optional<PaneMap>& m,
                                                    std::string_view prefix) {
  if (prefix.empty() || !m || m->empty()) return {};
  for (const auto& p : panes) {
    const paneMapEntry* e = entryFor(*m, p);
    if (!e) continue;
    for (const auto& former : e->Prev) {
      if (former.starts_with(prefix)) return {p.Name, e->Sid};
    }
  }
  return {};
}

}  // namespace vorby::tmux
