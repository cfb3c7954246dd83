#include "mesh/syncer.h"

#include <algorithm>

#include "base/display_safe.h"
#include "base/log.h"
#include "base/text.h"
#include "mesh/hub_api.h"
#include "mesh/hub_codec.h"
#include "mesh/hub_limits.h"
#include "transcript/line_reader.h"

namespace vorby::mesh {
namespace {

using namespace std::chrono_literals;

// The first n characters of s (not bytes: a name is never cut inside one).
std::string_view leading(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t count = 0; end < s.size() && count < n; ++count) {
    ++end;
    while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  }
  return s.substr(0, end);
}

void note(const SyncEnv& env, const std::string& key, std::string_view text) {
  if (env.notes) {
    env.notes->once(key, text);
  } else {
    logf(kLogMain, "{}", text);
  }
}

// The file name of a transcript less ".jsonl": the id Claude Code gave it.
std::string_view fileStem(std::string_view path) {
  if (auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.ends_with(".jsonl")) path.remove_suffix(6);
  return path;
}

}  // namespace

void SyncNotes::once(const std::string& key, std::string_view text) {
  if (seen_.contains(key) || seen_.size() >= kMaxNotes) return;
  seen_.insert(key);
  logf(kLogMain, "{}", text);
}

Result<HaveMap> decodeHave(const SyncEnv& env, std::string_view body) {
  auto j = parseObject(body);
  if (!j) return std::unexpected(j.error());
  HaveMap have;
  auto it = j->find("have");
  if (it == j->end() || it->is_null()) return have;
  if (!it->is_object()) return fail("cannot read JSON {} as the map have", it->type_name());
  for (const auto& [sid, bytes] : it->items()) {
    if (bytes.is_null()) {
      have[sid] = 0;
      continue;
    }
    auto n = readInteger(bytes, "have");
    if (!n || *n < 0) {
      note(env, "have " + sid,
           fmt::format("sync: the hub's byte count for {} is not a length ({}): taken as nothing "
                       "held",
                       goQuote(leading(sid, 64)), n ? bytes.dump() : bytes.type_name()));
      have[sid] = 0;
      continue;
    }
    have[sid] = *n;
  }
  return have;
}

std::vector<transcript::SessionDigest> syncable(const SyncEnv& env,
                                                std::vector<transcript::SessionDigest> digests) {
  std::map<std::string, size_t, std::less<>> carriers;  // id -> how many transcripts carry it
  std::map<std::string, bool, std::less<>> named;  // id -> whether one of them is named after it
  for (const auto& d : digests) {
    ++carriers[d.SessionID];
    if (fileStem(d.Path) == d.SessionID) named[d.SessionID] = true;
  }
  std::vector<transcript::SessionDigest> out;
  for (auto& d : digests) {
    const size_t carried = carriers[d.SessionID];
    if (!isPlainName(d.SessionID)) {
      note(env, "id " + d.Path,
           fmt::format("sync: {} is not synced: its session id {} is not a plain name", d.Path,
                       goQuote(leading(d.SessionID, 64))));
      continue;
    }
    if (carried > 1 && fileStem(d.Path) != d.SessionID) {
      note(env, "dup " + d.Path,
           named[d.SessionID]
               ? fmt::format("sync: {} is not synced: its session id {} is the session of {}.jsonl",
                             d.Path, goQuote(d.SessionID), d.SessionID)
               : fmt::format("sync: {} is not synced: other transcripts carry its session id {} "
                             "and none is named after it",
                             d.Path, goQuote(d.SessionID)));
      continue;
    }
    out.push_back(std::move(d));
  }
  return out;
}

ojson syncSession(const transcript::claudeSnapshot& s) {
  ojson j = ojson::object();
  auto str = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["id"] = s.SessionID;
  str("cwd", s.Cwd);
  str("title", s.Title);
  str("model", s.Model);
  str("state", s.State);
  j["turns"] = s.Turns;
  j["tokens"] = s.Tokens;
  str("last_ts", s.LastTs);
  str("git_branch", s.GitBranch);
  str("preview", s.Preview);
  return j;
}

std::string syncBase(const State& s) {
  return (s.Scheme.empty() ? std::string("https") : s.Scheme) + "://" + s.Host;
}

namespace {

const std::string kHttps = "https";

// The hub the sync calls go to: the saved scheme, https when none was saved.
hubapi::Hub syncHub(const State& s) { return {s.Scheme.empty() ? kHttps : s.Scheme, s.Host}; }

}  // namespace

void runSyncer(std::stop_token stop, const SyncEnv& given, State s) {
  if (s.MeshToken.empty() || s.Host.empty()) return;
  SyncNotes notes;
  SyncEnv env = given;
  if (!env.notes) env.notes = &notes;
  const int64_t interval = std::chrono::milliseconds(kSyncInterval).count();
  // Ticks fall on a fixed grid from the start, as a ticker's do.
  int64_t nextTick = env.clock.monotonicMillis() + interval;
  while (!stop.stop_requested()) {
    syncOnce(stop, env, s);
    int64_t now = env.clock.monotonicMillis();
    if (nextTick > now && !env.clock.sleepFor(stop, std::chrono::milliseconds(nextTick - now)))
      return;
    now = env.clock.monotonicMillis();
    while (nextTick <= now) nextTick += interval;
  }
}

void syncOnce(std::stop_token stop, const SyncEnv& env, const State& s) {
  auto digests = env.scanner.SessionDigests();
  if (!digests) {
    logf(kLogMain, "sync scan failed: {}", digests.error().message);
    return;
  }
  *digests = syncable(env, std::move(*digests));
  auto have = pushSummaries(stop, env, s, *digests);
  if (!have) return;
  for (const auto& d : *digests) {
    if (stop.stop_requested()) return;
    auto it = have->find(d.SessionID);
    int64_t start = it == have->end() ? 0 : it->second;
    if (start < d.Size) pushBlobTail(stop, env, s, start, d);
  }
}

std::optional<HaveMap> pushSummaries(std::stop_token stop, const SyncEnv& env, const State& s,
                                     const std::vector<transcript::SessionDigest>& digests) {
  ojson sessions = ojson::array();
  for (const auto& d : digests) sessions.push_back(syncSession(d));
  auto res = hubapi::pushSessions(env.hub, stop, syncHub(s), s.MeshToken, std::move(sessions));
  if (!res) {
    logf(kLogMain, "sync push failed: {}", displaySafe(res.error().message));
    return std::nullopt;
  }
  if (res->status != 200) {
    logf(kLogMain, "sync push: HTTP {}", res->status);
    return std::nullopt;
  }
  auto have = decodeHave(env, res->body);
  if (!have) return std::nullopt;
  return std::move(*have);
}

void pushBlobTail(std::stop_token stop, const SyncEnv& env, const State& s, int64_t start,
                  const transcript::SessionDigest& d) {
  auto file = transcript::FileHandle::open(d.Path);
  if (!file) return;
  std::string chunk;
  // What one upload may send: a hub that keeps asking for bytes again gets
  // the file once, and one chunk more, per pass.
  int64_t budget = d.Size + kSyncChunk;
  for (int64_t offset = start; offset < d.Size;) {
    if (stop.stop_requested()) return;
    chunk.resize(static_cast<size_t>(std::min(d.Size - offset, kSyncChunk)));
    if (int64_t(chunk.size()) > budget) return;
    auto got = transcript::readFull(file->fd(), offset, chunk.data(), chunk.size());
    if (!got) return;
    // A file that shrank since the scan gives what it still holds.
    chunk.resize(*got);
    budget -= int64_t(chunk.size());
    auto r = putBlob(stop, env, s, d.SessionID, offset, chunk);
    const int64_t sent = offset + int64_t(chunk.size());
    if (r.length > d.Size || (r.status == 200 && r.length < sent)) {
      note(env, "blob " + d.SessionID,
           fmt::format("sync blob {}: the hub answered {} bytes for {} sent of {}: upload ended",
                       leading(d.SessionID, 8), r.length, sent, d.Size));
      return;
    }
    if (!r.goOn || r.length <= offset) return;
    offset = r.length;
  }
}

BlobResult putBlob(std::stop_token stop, const SyncEnv& env, const State& s, std::string_view sid,
                   int64_t offset, std::string_view chunk) {
  auto res = hubapi::putBlob(env.hub, stop, syncHub(s), s.MeshToken, sid, offset, chunk);
  if (!res) {
    logf(kLogMain, "sync blob failed: {}", displaySafe(res.error().message));
    return {};
  }
  // Only the start of the answer is read; a longer one does not decode.
  auto answer = hubapi::decodeBlobLength(res->body);
  int64_t length = answer ? *answer : 0;
  if (res->status == 200) return {length, true, 200};
  if (res->status == 409) return {length, length > offset, 409};
  logf(kLogMain, "sync blob {}: HTTP {}", displaySafe(leading(sid, 8)), res->status);
  return {};
}

}  // namespace vorby::mesh
