/*
 * Joins tmux panes with Claude Code sessions and turns a client's text into a tmux target, a
 * transcript path or a resume command. The pane map is first reduced to an Ownership, which a
 * Resolver combines with indexes over the panes and snapshots to name each session's pane and
 * decide which session is live there. The text resolvers consult that ownership before they ask
 * for the session scan, because the scan is needed only when the panes and the pane map leave the
 * question open. The indexes hold views and pointers into the caller's lists, so those lists must
 * stay unchanged while a Resolver is in use.
 */
#include "sessions/resolve.h"

#include <sys/stat.h>

#include <cstdint>

#include "base/text.h"
#include "transcript/transcript.h"

namespace vorby::sessions {
namespace {

constexpr std::string_view kNamePrefix = "cc-";

// The id prefix a "cc-<prefix>" text stands for; empty for any other text.
std::string_view idPrefixOf(std::string_view text) {
  // A bare "cc-" must give nothing: an empty prefix would match every session id.
  if (!text.starts_with(kNamePrefix) || text.size() <= kNamePrefix.size()) return {};
  return text.substr(kNamePrefix.size());
}

bool isDirectory(const std::string& path) {
  // stat follows symbolic links, so a link to a directory counts; a path that cannot be examined
  // counts as no directory.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The two maps need not mirror each other: if two panes carry the same session id, owned keeps the
// later pane while ownerOf keeps both.
Ownership paneOwnership(const std::vector<tmux::tmuxPane>& panes,
                        const std::optional<tmux::PaneMap>& m) {
  Ownership own;
  if (!m || m->empty()) return own;
  for (const auto& p : panes) {
    const tmux::paneMapEntry* e = tmux::entryFor(*m, p);
    if (!e) continue;
    own.owned[e->Sid] = p.Name;
    own.ownerOf[p.Name] = e->Sid;
  }
  return own;
}

// The body reads own_, not own, which has already been moved from. Ownership has to be in place
// before the loops, since both leave out what the pane map claims.
Resolver::Resolver(const std::vector<tmux::tmuxPane>& panes, std::span<const claudeSnapshot> snaps,
                   Ownership own)
    : panes_(panes), snaps_(snaps), own_(std::move(own)) {
  firstById_.reserve(snaps_.size());
  for (const auto& p : panes_) {
    // When a name is listed more than once, its first pane stands for it.
    byName_.try_emplace(p.Name, &p);
    if (!tmux::isShellLike(tmux::paneProgram(p)) && !own_.ownerOf.contains(p.Name))
      unclaimedBusy_[p.Cwd].push_back(&p);
  }
  for (const auto& s : snaps_) {
    firstById_.try_emplace(s.SessionID, &s);
    if (s.Cwd.empty()) continue;
    int64_t ms = transcript::tsToMs(s.LastTs);
    // Strictly larger replaces: the earlier snapshot wins a tie.
    auto& n = newest_[s.Cwd];
    // Newest starts at -1, so a snapshot whose time comes out as 0 is still recorded.
    if (ms > n.ms) n = {s.SessionID, ms};
    // A session with a pane of its own must not hide the newest one without: if A is newest but
    // owned and B comes next, B is the candidate for the directory's unclaimed pane.
    if (own_.owned.contains(s.SessionID)) continue;
    auto& u = newestUnowned_[s.Cwd];
    if (ms > u.ms) u = {s.SessionID, ms};
  }
}

const tmux::tmuxPane* Resolver::pane(std::string_view name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? nullptr : it->second;
}

std::string Resolver::newestSidForCwd(std::string_view dir) const {
  if (dir.empty()) return "";
  auto it = newest_.find(dir);
  return it == newest_.end() ? "" : it->second.sid;
}

std::string Resolver::newestUnownedSidForCwd(std::string_view dir) const {
  if (dir.empty()) return "";
  auto it = newestUnowned_.find(dir);
  return it == newestUnowned_.end() ? "" : it->second.sid;
}

// Goes from the surest evidence to the weakest: the pane map, an existing pane of the canonical
// name, then the directory guess. With no pane map entry and no pane "cc-aaaa1111", the newest
// session of /p gets "work" if that is the only unclaimed pane running a program there.
std::string Resolver::resolveTmuxName(std::string_view sid) const {
  if (auto it = own_.owned.find(sid); it != own_.owned.end()) return it->second;
  std::string canonical = tmux::canonicalTmuxName(sid);
  if (pane(canonical)) return canonical;
  if (auto first = firstById_.find(sid); first != firstById_.end()) {
    const std::string& cwd = first->second->Cwd;
    if (!cwd.empty()) {
      auto newest = newestUnowned_.find(cwd);
      // Only the newest unowned session may take the pane; otherwise each old transcript of the
      // directory would claim it too.
      if (newest != newestUnowned_.end() && newest->second.sid == sid) {
        auto busy = unclaimedBusy_.find(cwd);
        // With two or more such panes nothing tells which one is meant, so the canonical name is
        // returned instead.
        if (busy != unclaimedBusy_.end() && busy->second.size() == 1)
          return busy->second.front()->Name;
      }
    }
  }
  return canonical;
}

// Works in passes: each snapshot is resolved and competes for its pane by time, the pane map then
// overrides those winners, and only after that are the live flags set. A flag set during the first
// pass could be overturned by a later snapshot or by the pane map.
std::vector<Resolver::Resolution> Resolver::resolveAll() const {
  struct Win {
    size_t index = 0;  // the winning snapshot
    int64_t ms = 0;
  };
  std::vector<Resolution> out(snaps_.size());
  std::vector<const tmux::tmuxPane*> paneOf(snaps_.size(), nullptr);
  std::unordered_map<const tmux::tmuxPane*, Win> winner;
  // Where the pane map's sessions are among the snapshots (their last snapshot).
  std::unordered_map<std::string_view, size_t> ownerIndex;
  // SIZE_MAX marks an owner for which no snapshot has been found. It stays for a session missing
  // from the scan, and the pane then keeps its winner by time.
  for (const auto& [name, sid] : own_.ownerOf) ownerIndex.emplace(sid, SIZE_MAX);
  for (size_t i = 0; i < snaps_.size(); ++i) {
    const auto& s = snaps_[i];
    if (auto it = ownerIndex.find(s.SessionID); it != ownerIndex.end()) it->second = i;
    out[i].name = resolveTmuxName(s.SessionID);
    const tmux::tmuxPane* p = pane(out[i].name);
    if (!p) continue;
    paneOf[i] = p;
    int64_t ms = transcript::tsToMs(s.LastTs);
    auto [it, fresh] = winner.try_emplace(p, Win{i, ms});
    // On equal times the later snapshot takes the pane, the opposite of the tie rule for a
    // directory's newest session.
    if (!fresh && ms >= it->second.ms) it->second = {i, ms};
  }
  // The pane map's word beats recency.
  for (const auto& [name, sid] : own_.ownerOf) {
    size_t known = ownerIndex.at(sid);
    const tmux::tmuxPane* p = pane(name);
    if (known != SIZE_MAX && p) winner[p].index = known;
  }
  // Live is decided per session id: every snapshot of the winning id counts.
  for (size_t i = 0; i < snaps_.size(); ++i) {
    if (!paneOf[i]) continue;
    auto w = winner.find(paneOf[i]);
    out[i].live = w != winner.end() && snaps_[w->second.index].SessionID == snaps_[i].SessionID;
  }
  return out;
}

std::unordered_map<std::string, bool> Resolver::liveSessionIDs() const {
  std::unordered_map<std::string, bool> live;
  auto all = resolveAll();
  // Repeated ids overwrite each other harmlessly: name and live flag depend on the id alone, so
  // the values are equal.
  for (size_t i = 0; i < snaps_.size(); ++i) live[snaps_[i].SessionID] = all[i].live;
  return live;
}

// An empty prefix would match the first snapshot, so the caller rules it out beforehand.
const claudeSnapshot* Resolver::firstWithPrefix(std::string_view prefix) const {
  for (const auto& s : snaps_) {
    if (std::string_view(s.SessionID).starts_with(prefix)) return &s;
  }
  return nullptr;
}

std::string newestSidForCwd(std::string_view dir, std::span<const claudeSnapshot> snaps) {
  std::vector<tmux::tmuxPane> none;
  // The answer depends on snapshots alone, so an empty pane list will do. It is returned as a copy
  // and outlives the temporary resolver.
  return Resolver(none, snaps, {}).newestSidForCwd(dir);
}

std::string newestUnownedSidForCwd(std::string_view dir, std::span<const claudeSnapshot> snaps,
                                   const StringMap& owned) {
  std::vector<tmux::tmuxPane> none;
  return Resolver(none, snaps, Ownership{.owned = owned}).newestUnownedSidForCwd(dir);
}

std::string resolveTmuxName(std::string_view sid, const std::vector<tmux::tmuxPane>& panes,
                            std::span<const claudeSnapshot> snaps, const Ownership& own) {
  return Resolver(panes, snaps, own).resolveTmuxName(sid);
}

std::unordered_map<std::string, bool> liveSessionIDs(const std::vector<tmux::tmuxPane>& panes,
                                                     std::span<const claudeSnapshot> snaps,
                                                     const Ownership& own) {
  return Resolver(panes, snaps, own).liveSessionIDs();
}

// Inside single quotes the shell expands nothing, so only the quote itself needs care: it's
// becomes 'it'\''s', which closes the quotes, adds an escaped quote and opens them again.
std::string shellQuote(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '/' || c == ':' || c == '@' || c == '%' || c == '+' ||
           c == '=' || c == ',';
  };
  // Empty text must go on to be quoted as '', since unquoted it would vanish from the command
  // line.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// Drops the reason: an error and an unknown name both come back as not ok.
ResumeCommand claudeResumeCmd(std::string_view name, std::span<const claudeSnapshot> snaps) {
  auto r = claudeResumeFor(name, snaps);
  return r ? *r : ResumeCommand{};
}

Result<ResumeCommand> claudeResumeFor(std::string_view name,
                                      std::span<const claudeSnapshot> snaps) {
  std::string_view prefix = idPrefixOf(name);
  if (prefix.empty()) return {};
  const claudeSnapshot* match = nullptr;
  for (const auto& s : snaps) {
    if (std::string_view(s.SessionID).starts_with(prefix)) {
      match = &s;
      break;
    }
  }
  if (!match) return {};
  // The directory of the first snapshot with that id (the match is that snapshot).
  const std::string& dir = match->Cwd;
  if (dir.empty()) return ResumeCommand{};
  // The folder is checked before the program, so when both are missing the caller hears about the
  // folder.
  if (!isDirectory(dir))
    return failAs(ErrorKind::conflict, "the session's folder no longer exists: {}", dir);
  if (sys::lookPath("claude").empty())
    return failAs(ErrorKind::unavailable, "claude is not on the PATH");
  return ResumeCommand{
      .command = "claude --resume " + shellQuote(match->SessionID), .dir = dir, .ok = true};
}

SessionTarget resolveSessionTargetWith(std::string_view text, TargetInputs in) {
  std::string t(trimSpace(text));
  if (t.empty()) return {};
  Ownership own = paneOwnership(in.panes, in.paneMap);

  // Keeps the outcome of the scan, a failure included, so that both uses below cost at most one
  // scan and a failed one is not repeated.
  std::optional<Result<std::vector<claudeSnapshot>>> scanned;
  auto snapshots = [&]() -> const std::vector<claudeSnapshot>* {
    if (!scanned) scanned = in.scan ? in.scan() : Result<std::vector<claudeSnapshot>>{};
    return *scanned ? &**scanned : nullptr;
  };

  // A pane with exactly this name is always the target; what remains open is only whether it is
  // stale.
  bool named = std::any_of(in.panes.begin(), in.panes.end(),
                           [&](const tmux::tmuxPane& p) { return p.Name == t; });
  if (named) {
    auto owner = own.ownerOf.find(t);
    if (!t.starts_with(kNamePrefix) || owner == own.ownerOf.end()) return {t, false};
    // The pane runs the session it is named after, which settles the matter without a scan.
    if (tmux::canonicalTmuxName(owner->second) == t) return {t, false};
    // The pane runs another session than its name says. It is stale only when
    // the name stands for a known session: a fresh session's random name
    // ("cc-" + 8 random hex digits) stands for none, and the pane is simply
    // the tmux session the client asked for.
    std::string_view prefix = idPrefixOf(t);
    const auto* snaps = snapshots();
    // Without snapshots there is no evidence that the name belongs to another session, so the pane
    // is not called stale.
    if (!snaps) return {t, false};
    bool namesAnother = std::any_of(snaps->begin(), snaps->end(), [&](const claudeSnapshot& s) {
      return std::string_view(s.SessionID).starts_with(prefix) && s.SessionID != owner->second;
    });
    return {t, namesAnother};
  }

  const auto* snaps = snapshots();
  if (!snaps || snaps->empty()) return {t, false};
  std::string_view prefix = idPrefixOf(t);
  if (prefix.empty()) return {t, false};
  // From here own is moved from and must be read through r.ownership(). The snapshots live on in
  // scanned, which outlasts the resolver.
  Resolver r(in.panes, *snaps, std::move(own));
  const claudeSnapshot* s = r.firstWithPrefix(prefix);
  if (!s) return {t, false};
  std::string target = r.resolveTmuxName(s->SessionID);
  auto owner = r.ownership().ownerOf.find(target);
  // Happens when the session falls back to its canonical pane but the pane map gives that pane to
  // another: "cc-aaaa" finds session aaaa1111…, whose pane "cc-aaaa1111" now runs bbbb2222….
  bool stale = owner != r.ownership().ownerOf.end() && owner->second != s->SessionID;
  return {target, stale};
}

TargetInputs targetInputsFrom(const SessionSources& src) {
  return {
      .projectsDir = src.paths.projects,
      .panes = src.panes ? src.panes() : std::vector<tmux::tmuxPane>{},
      .paneMap = src.paneMap ? src.paneMap() : std::nullopt,
      .scan = src.scan,
  };
}

SessionTarget resolveSessionTarget(std::string_view text, const SessionSources& src) {
  // Checked here as well because targetInputsFrom lists the panes and reads the pane map at once,
  // which blank text should not cost.
  if (trimSpace(text).empty()) return {};
  return resolveSessionTargetWith(text, targetInputsFrom(src));
}

// Each step returns only when a transcript is found for its session; otherwise the search goes on
// to weaker evidence: the pane's owner, an owned id with the prefix, a former id, the scan, and
// last the pane's directory.
TranscriptTarget resolveSessionTranscriptWith(std::string_view text, FormerPanes former,
                                              TargetInputs in) {
  if (text.empty()) return {};
  std::string t(text);
  const auto& panes = in.panes;
  Ownership own = paneOwnership(panes, in.paneMap);

  if (auto it = own.ownerOf.find(t); it != own.ownerOf.end()) {
    if (auto p = transcript::transcriptPath(in.projectsDir, it->second); !p.empty())
      return {p, t, false};
  }
  std::string_view prefix = idPrefixOf(t);
  if (!prefix.empty()) {
    for (const auto& [sid, name] : own.owned) {
      if (!sid.starts_with(prefix)) continue;
      if (auto p = transcript::transcriptPath(in.projectsDir, sid); !p.empty())
        return {p, name, false};
    }
    if (former == FormerPanes::followed) {
      // The prefix names the session the pane used to run, but the transcript returned is that of
      // current, the one it runs now; the final true tells the caller so.
      auto [name, current] = tmux::paneByFormerSid(panes, in.paneMap, prefix);
      if (!name.empty()) {
        if (auto p = transcript::transcriptPath(in.projectsDir, current); !p.empty())
          return {p, name, true};
      }
    }
  }

  std::vector<claudeSnapshot> snaps;
  if (in.scan) {
    // A failed scan leaves the list empty, so the steps below find nothing and the answer is
    // empty.
    if (auto scanned = in.scan()) snaps = std::move(*scanned);
  }
  auto paneNamed = [&](const std::string& name) -> const tmux::tmuxPane* {
    for (const auto& p : panes)
      if (p.Name == name) return &p;
    return nullptr;
  };

  if (!prefix.empty()) {
    for (const auto& s : snaps) {
      if (!std::string_view(s.SessionID).starts_with(prefix)) continue;
      std::string p = transcript::transcriptPath(in.projectsDir, s.SessionID);
      // Only the first session with the prefix is tried; without a transcript the search moves on
      // to the directory step.
      if (p.empty()) break;
      std::string pane;
      // The pane map's pane comes first, then a pane called exactly like the text. If neither
      // exists the transcript is returned without a pane to follow.
      if (auto it = own.owned.find(s.SessionID); it != own.owned.end())
        pane = it->second;
      else if (paneNamed(t))
        pane = t;
      return {p, pane, false};
    }
  }
  // Reached by names such as "work" that the pane map could not settle: the newest session of the
  // pane's directory is taken to be the one it runs.
  if (const auto* p = paneNamed(t); p && !p->Cwd.empty()) {
    std::string sid = newestSidForCwd(p->Cwd, snaps);
    if (!sid.empty()) {
      std::string path = transcript::transcriptPath(in.projectsDir, sid);
      if (!path.empty()) return {path, t, false};
    }
  }
  return {};
}

TranscriptTarget resolveSessionTranscript(std::string_view text, FormerPanes former,
                                          const SessionSources& src) {
  if (text.empty()) return {};
  return resolveSessionTranscriptWith(text, former, targetInputsFrom(src));
}

}  // namespace vorby::sessions
