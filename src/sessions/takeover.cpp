#include "sessions/takeover.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <stop_token>

#include "base/json_depth.h"
#include "base/text.h"
#include "claude/claude_paths.h"
#include "sys/fs.h"

namespace vorby::sessions {
namespace {

using transcript::claudeSnapshot;

constexpr int64_t kPollMs = 100;
constexpr int64_t kStartSlackMs = 5000;            // Claude Code records its start a little later
constexpr int64_t kRegistryRecordLimit = 1 << 20;  // a record is a few hundred bytes

bool contains(const std::vector<int>& v, int x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// A JSON integer that fits in int64; nullopt for any other value.
std::optional<int64_t> jsonInt(const json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX))
    return static_cast<int64_t>(v.get<uint64_t>());
  return std::nullopt;
}

// The file names of a directory's non-directory entries ending in ".json", sorted.
std::vector<std::string> registryFiles(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!name.ends_with(".json")) continue;
    if (e->d_type == DT_DIR) continue;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        continue;
    }
    names.push_back(std::move(name));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// The pid of one registry record if it names the session; nullopt for any
// record that does not parse or whose fields have the wrong types.
struct RegistryRecord {
  int64_t pid = 0;
  int64_t startedAt = 0;
};
std::optional<RegistryRecord> readRecord(const std::string& path, std::string_view sid) {
  auto text = sys::readRegularFile(path, kRegistryRecordLimit);
  if (!text) return std::nullopt;
  json doc = parseJsonLimited(*text, path).value_or(json());
  if (!doc.is_object()) return std::nullopt;
  auto field = [&](const char* key) -> const json* {
    auto it = doc.find(key);
    return it == doc.end() || it->is_null() ? nullptr : &*it;
  };
  const json* s = field("sessionId");
  if (!s || !s->is_string() || s->get_ref<const std::string&>() != sid) return std::nullopt;
  RegistryRecord rec;
  if (const json* p = field("pid")) {
    auto v = jsonInt(*p);
    if (!v) return std::nullopt;
    rec.pid = *v;
  }
  if (const json* t = field("startedAt")) {
    auto v = jsonInt(*t);
    if (!v) return std::nullopt;
    rec.startedAt = *v;
  }
  return rec;
}

}  // namespace

ojson toJSON(const TakeoverResult& r) {
  ojson killed = ojson::array();
  for (int pid : r.Killed) killed.push_back(pid);
  ojson o = ojson::object();
  o["sid"] = r.Sid;
  o["killed"] = std::move(killed);
  return o;
}

std::string formatPidList(const std::vector<int>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i) out += ' ';
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

std::string resolveSid(std::string_view text, std::span<const claudeSnapshot> snaps) {
  if (text.empty()) return "";
  std::string_view prefix = text;
  if (text.size() > 2 && text.starts_with("cc-")) prefix.remove_prefix(3);
  std::string match;
  for (const auto& s : snaps) {
    if (s.SessionID == text) return std::string(text);
    if (!std::string_view(s.SessionID).starts_with(prefix)) continue;
    if (match.empty())
      match = s.SessionID;
    else if (match != s.SessionID)
      return "";
  }
  return match;
}

std::vector<int> registryPids(const std::string& dir, std::string_view sid, ProcessControl& pc) {
  std::vector<int> pids;
  if (sid.empty()) return pids;
  for (const auto& name : registryFiles(dir)) {
    auto rec = readRecord(sys::joinPath(dir, name), sid);
    // Pid 1 is init and never a Claude Code; our own pid is never stopped.
    if (!rec || rec->pid <= 1 || rec->pid > INT_MAX) continue;
    int pid = static_cast<int>(rec->pid);
    // Without a start time nothing shows that the pid still is the recorded
    // process (pids are reused) or ever was a Claude Code.
    if (pid == pc.selfPid() || rec->startedAt <= 0 || !pc.alive(pid)) continue;
    auto facts = pc.facts(pid);
    if (!facts || !isOwnClaudeCode(*facts, pc.selfUid())) continue;
    int64_t drift = facts->startedAtMs - rec->startedAt;
    if (drift < -kStartSlackMs || drift > kStartSlackMs) continue;
    if (!contains(pids, pid)) pids.push_back(pid);
  }
  return pids;
}

std::vector<int> argvPids(std::string_view sid, ProcessControl& pc) {
  std::vector<int> pids;
  if (sid.empty()) return pids;
  auto out = pc.ps({"-axo", "pid=,command="});
  if (!out) return pids;
  for (std::string_view line : split(*out, "\n")) {
    line = trimSpace(line);
    if (line.empty() || line.find(sid) == std::string_view::npos) continue;
    std::vector<std::string_view> fields;
    for (std::string_view f : split(line, " "))
      if (!f.empty()) fields.push_back(f);
    if (fields.size() < 2) continue;
    int64_t pid = 0;
    if (!parseInt64(fields[0], &pid) || pid <= 1 || pid > INT_MAX) continue;
    std::string_view exe = fields[1];
    if (auto slash = exe.rfind('/'); slash != std::string_view::npos) exe.remove_prefix(slash + 1);
    if (exe != "claude") continue;
    if (static_cast<int>(pid) == pc.selfPid() || contains(pids, static_cast<int>(pid))) continue;
    // ps prints the command line, which is the process's to write; the kernel
    // says who owns it and what it runs.
    auto facts = pc.facts(static_cast<int>(pid));
    if (!facts || !isOwnClaudeCode(*facts, pc.selfUid())) continue;
    pids.push_back(static_cast<int>(pid));
  }
  return pids;
}

std::vector<int> locateClaudePids(const std::string& registry, std::string_view sid,
                                  ProcessControl& pc) {
  std::vector<int> pids = registryPids(registry, sid, pc);
  for (int pid : argvPids(sid, pc))
    if (!contains(pids, pid)) pids.push_back(pid);
  return pids;
}

bool isOwnClaudeCode(const ProcessFacts& f, uint32_t uid) {
  if (f.uid != uid || f.euid != uid) return false;
  auto base = [](std::string_view path) {
    if (auto slash = path.rfind('/'); slash != std::string_view::npos)
      path.remove_prefix(slash + 1);
    return path;
  };
  std::string_view exe = base(f.exe);
  return base(f.argv0) == "claude" || exe == "claude" || exe == "claude.exe";
}

std::vector<int> waitGone(const std::vector<int>& pids, int64_t limitMs, ProcessControl& pc,
                          std::stop_token stop) {
  sys::Clock& clock = pc.clock();
  int64_t start = clock.monotonicMillis();
  while (true) {
    std::vector<int> alive;
    for (int pid : pids)
      if (pc.alive(pid)) alive.push_back(pid);
    if (alive.empty() || clock.monotonicMillis() - start >= limitMs) return alive;
    // A pause cut short (the service shutting down) ends the wait as it stands.
    if (!clock.sleepFor(stop, std::chrono::milliseconds(kPollMs))) return alive;
  }
}

KillOutcome killWithGrace(const std::vector<int>& pids, int64_t graceMs, int64_t killWaitMs,
                          ProcessControl& pc, std::stop_token stop) {
  for (int pid : pids) (void)pc.signal(pid, SIGTERM);
  std::vector<int> survivors = waitGone(pids, graceMs, pc, stop);
  if (!survivors.empty()) {
    for (int pid : survivors) (void)pc.signal(pid, SIGKILL);
    survivors = waitGone(survivors, killWaitMs, pc, stop);
  }
  KillOutcome out;
  for (int pid : pids)
    if (!contains(survivors, pid)) out.stopped.push_back(pid);
  if (!survivors.empty())
    out.err = Error{"process(es) survived SIGKILL: " + formatPidList(survivors)};
  return out;
}

TakeoverOutcome Takeover(std::string_view text, const SessionSources& src, ProcessControl& pc,
                         std::stop_token stop, const TakeoverWaits& waits) {
  TakeoverOutcome out;
  auto snaps = src.scan ? src.scan() : Result<std::vector<claudeSnapshot>>{};
  if (!snaps) {
    out.err = snaps.error();
    return out;
  }
  std::string sid = resolveSid(text, *snaps);
  if (sid.empty()) {
    out.err = Error{"unknown session: " + std::string(text), ErrorKind::notFound};
    return out;
  }
  out.sid = sid;
  auto live = liveSessions(src, *snaps);
  if (auto it = live.find(sid); it != live.end() && it->second) {
    out.err = Error{"session already has a live tmux pane", ErrorKind::conflict};
    return out;
  }
  std::vector<int> pids = locateClaudePids(src.paths.sessions(), sid, pc);
  if (!pids.empty()) {
    KillOutcome k = killWithGrace(pids, waits.graceMs, waits.killWaitMs, pc, stop);
    out.killed = std::move(k.stopped);
    if (k.err) out.err = k.err;
    return out;
  }
  auto snap = std::find_if(snaps->begin(), snaps->end(),
                           [&](const claudeSnapshot& s) { return s.SessionID == sid; });
  // An unknown age (-1) counts as fresh: better refuse than resume a session
  // that may still be written to.
  if (snap != snaps->end() && snap->State == "working" && snap->AgeSec < kActiveAgeSec) {
    out.err =
        Error{"session appears active but its process cannot be located; quit it manually first",
              ErrorKind::conflict};
  }
  return out;
}

}  // namespace vorby::sessions
