// Keeping the hub's copy of this machine's Claude Code sessions current.
//
// While the tunnel runs, a syncer pass every 20 s posts a summary of every
// session (what the session list shows) and uploads the transcript bytes the
// hub does not hold yet. Transcripts only grow, so an upload is a tail: the
// hub's answer to the summary says how many bytes of each session it holds,
// and the rest goes from that offset in chunks of at most 1 MiB, each read
// from the file at its offset, never the whole file at once.
//
// Nothing but which faults were logged is kept between passes: each starts
// from the hub's answer, so a restart, a lost answer or a hub that lost data
// is repaired by the next pass rather than by any local bookkeeping, and
// bytes travel at most once as long as the hub keeps what it acknowledged. A
// hub that acknowledges less than it was sent, or more than a file holds, gets
// no more of that file in the pass. A failure ends the pass (or one session's
// upload) with a log line; none ends the syncer. Calls go to the
// hub's HTTP API with the mesh token in the query, not over the overlay; the
// token is never written into a log line. Everything runs on the caller's
// thread, one session and one chunk after another.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_text.h"
#include "https/client.h"
#include "mesh/state.h"
#include "sys/clock.h"
#include "transcript/scan.h"

namespace vorby::mesh {

// The pace of the passes.
inline constexpr std::chrono::seconds kSyncInterval{20};
// The largest piece of a transcript sent in one call.
inline constexpr int64_t kSyncChunk = int64_t{1} << 20;

// What the syncer has said about sessions, so that a fault that a hub (or a
// transcript) repeats on every pass is logged once, not every 20 s. It holds
// at most kMaxNotes of them; beyond that new ones are not logged.
class SyncNotes {
 public:
  static constexpr size_t kMaxNotes = 4096;
  // Logs text unless a note with this key was logged before.
  void once(const std::string& key, std::string_view text);

 private:
  std::set<std::string, std::less<>> seen_;
};

// What the syncer takes from outside; the references must outlive every call
// made with this value.
struct SyncEnv {
  https::HttpsClient& hub;
  sys::Clock& clock;                    // the ticker between passes
  transcript::SessionScanner& scanner;  // the sessions, their transcripts and sizes
  SyncNotes* notes = nullptr;           // null: every fault is logged when it happens
};

// The session summary sent for one session: id, cwd, title, model, state,
// turns, tokens, last_ts, git_branch, preview in that order; the strings
// other than the id are left out when empty.
ojson syncSession(const transcript::claudeSnapshot& s);

// The scheme ("https" when the state has none) + "://" + the host.
std::string syncBase(const State& s);

// The session ids and byte counts the hub holds, from its summary answer.
using HaveMap = std::map<std::string, int64_t, std::less<>>;

// The "have" map of a summary answer; a missing or null "have" is empty. A
// count that is not a non-negative integer of int64 range is 0 (nothing
// held) for its session alone, and noted once.
Result<HaveMap> decodeHave(const SyncEnv& env, std::string_view body);

// What the hub said to one upload.
struct BlobResult {
  int64_t length = 0;  // the hub's length of the transcript after the call
  bool goOn = false;   // whether the upload may go on from there
  int status = 0;      // the answer's status, 0 without one
};

// Runs a pass at once and then one per kSyncInterval tick of env.clock until
// stop is requested; a pass that overruns a tick is followed by the next at
// once, and the ticks it overran are dropped. Returns at once when the state
// has no mesh token or no host. The state is read from a copy of its own, so
// the caller may change or drop its own while the syncer runs.
void runSyncer(std::stop_token stop, const SyncEnv& env, State s);

// One pass: scan, post the summaries, then upload each session's missing tail
// in the scan's order. Only sessions with one identity at the hub take part
// (syncable).
void syncOnce(std::stop_token stop, const SyncEnv& env, const State& s);

// The digests that go to the hub, in their order: a session id must be a
// plain name (isPlainName), and an id that several transcripts carry is the
// session of the one whose file is named after it (none when no file is);
// the rest are left out, each noted once.
std::vector<transcript::SessionDigest> syncable(const SyncEnv& env,
                                                std::vector<transcript::SessionDigest> digests);

// Posts the summaries of the digests; the hub's "have" map, or nullopt when
// the post failed (logged) or its answer could not be read (not logged).
std::optional<HaveMap> pushSummaries(std::stop_token stop, const SyncEnv& env, const State& s,
                                     const std::vector<transcript::SessionDigest>& digests);

// Uploads the digest's transcript from `start` up to the size the scan saw,
// chunk by chunk, each chunk going from the length the hub answered for the
// last. Ends early, quietly, when the file cannot be opened or read (a file
// that shrank ends at its end), or when the hub's length stops growing. A hub
// that answers a 200 with less than it was sent, or any length beyond the
// file, breaks the protocol: the upload ends (noted once), and in no case does
// one upload send more than the file's size and one chunk.
void pushBlobTail(std::stop_token stop, const SyncEnv& env, const State& s, int64_t start,
                  const transcript::SessionDigest& d);

// Sends one chunk at an offset. A 200 goes on from the hub's length; a 409
// (the hub holds another length) goes on only when that length is past the
// offset; anything else, or no answer, stops (logged).
BlobResult putBlob(std::stop_token stop, const SyncEnv& env, const State& s, std::string_view sid,
                   int64_t offset, std::string_view chunk);

}  // namespace vorby::mesh
