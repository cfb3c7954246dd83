#include "transcript/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/rfc3339.h"
#include "base/text.h"
#include "base/thread.h"
#include "claude/claude_paths.h"
#include "sys/cores.h"
#include "sys/fs.h"
#include "transcript/file_mark.h"
#include "transcript/line_reader.h"
#include "transcript/line_summary.h"
#include "transcript/ondemand.h"
#include "transcript/parallel_read.h"
#include "transcript/prompt_title.h"

namespace vorby::transcript {

using namespace od;

namespace {

constexpr int64_t kListCacheTTLNs = 800'000'000;  // bursts of callers share one walk
constexpr int64_t kWorkingSeconds = 120;          // younger than this counts as working

void foldLine(const SummaryLine& l, claudeSnapshot& s) {
  if (!l.sessionId.empty()) s.SessionID = l.sessionId;
  if (!l.cwd.empty() && s.Cwd.empty()) s.Cwd = l.cwd;
  if (!l.gitBranch.empty()) s.GitBranch = l.gitBranch;
  if (l.type == "ai-title" && !l.aiTitle.empty()) s.Title = l.aiTitle;
  if (!l.hasMessage || (l.type != "user" && l.type != "assistant")) return;
  s.MsgCount++;
  if (!l.timestamp.empty()) s.LastTs = l.timestamp;
  s.LastRole = l.role;
  s.LastKind = l.content.kind;
  s.Preview = l.content.preview;
  if (l.type == "user" && l.content.kind != "tool_result") s.Turns++;
  if (l.type == "assistant") {
    if (!l.model.empty()) s.Model = shortModel(l.model);
    if (l.hasUsage) s.Tokens = l.inTokens + l.cacheRead + l.cacheCreation;
  }
}

std::string baseNameLessJsonl(const std::string& path) {
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

// Where a parse of a transcript's complete lines stopped, to go on from there
// once the file has grown.
struct ResumePoint {
  claudeSnapshot complete;  // the fold over the complete lines
  bool mainSeen = false;    // a message line that is not a sidechain's was among them
  FileMark mark;
};

// Folds one parsed line (text: its bytes) in; notes a message line of the session's own.
void foldParsed(std::string_view text, const SummaryLine& l, claudeSnapshot& s, bool& mainSeen) {
  foldLine(l, s);
  bool message = l.hasMessage && (l.type == "user" || l.type == "assistant");
  if (message && !l.isSidechain) mainSeen = true;
  // Only a user's text can be a prompt; the first one found names the session.
  if (message && s.FirstPrompt.empty() && l.type == "user" && !l.isSidechain &&
      l.content.kind == "text")
    s.FirstPrompt = promptOfLine(text);
}

struct ParseOutcome {
  std::optional<claudeSnapshot> snap;  // also counting a last line without "\n"
  std::optional<ResumePoint> resume;
};

// Parses a transcript without judging its state (AgeSec and State are left
// for the caller), from `prior` on when the file still extends it.
ParseOutcome parseSession(const std::string& path, const ResumePoint* prior) {
  ParseOutcome out;
  auto fh = FileHandle::open(path);
  if (!fh) return out;
  struct stat st;
  if (::fstat(fh->fd(), &st) != 0) return out;
  claudeSnapshot s;
  bool mainSeen = false;
  int64_t from = 0;
  if (prior && stillExtends(fh->fd(), st, prior->mark)) {
    s = prior->complete;
    mainSeen = prior->mainSeen;
    from = prior->mark.end;
  } else {
    s.SessionID = baseNameLessJsonl(path);
  }
  ::posix_fadvise(fh->fd(), from, 0, POSIX_FADV_SEQUENTIAL);
  LineReader reader(fh->fd(), from);
  LineReader::Line line;
  SummaryLine parsed;
  int64_t completeEnd = from;
  std::optional<claudeSnapshot> withPartial;
  bool mainWithPartial = false;
  while (reader.next(line)) {
    std::string_view text = trimLineEnd(line.text);
    bool ok = !text.empty() && parseSummaryLine(text, parsed, true);
    if (!line.complete) {
      // The last line counts although it is still being written; the resume
      // point stays before it.
      withPartial = s;
      mainWithPartial = mainSeen;
      if (ok) foldParsed(text, parsed, *withPartial, mainWithPartial);
      break;
    }
    if (ok) foldParsed(text, parsed, s, mainSeen);
    completeEnd = line.end;
  }
  out.resume = ResumePoint{s, mainSeen, markFile(fh->fd(), st, completeEnd)};
  claudeSnapshot& final = withPartial ? *withPartial : s;
  // A transcript of sidechain lines only is a subagent's, filed beside the sessions by older
  // versions of Claude Code: it carries its parent's session id and is no session of its own.
  if (final.MsgCount > 0 && (withPartial ? mainWithPartial : mainSeen)) out.snap = std::move(final);
  return out;
}

void judge(claudeSnapshot& s, int64_t nowNs) {
  auto c = classify(s.LastRole, s.LastKind, s.Preview, s.LastTs, nowNs);
  s.AgeSec = c.ageSec;
  s.State = std::move(c.state);
}

// What a helper keeps of its line buffer and parser between walks: the usual
// one-chunk buffer and a parser for ordinary lines. A cold walk grows them to
// the longest lines met, and a helper for every core holding that while idle
// would cost the service tens of megabytes.
constexpr size_t kIdleLineBuffer = (1 << 20) + kLinePadding;
constexpr size_t kIdleParser = 64 << 10;

// Threads that help one walk at a time: they live as long as the scanner.
class Helpers {
 public:
  explicit Helpers(int n) : n_(std::max(0, n)) {}
  ~Helpers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    threads_.clear();  // joins
  }

  // Runs work on the calling thread and on every helper, and returns when all
  // have returned. A walk that finds the helpers busy with another one works alone.
  void run(const std::function<void()>& work) {
    std::unique_lock running(runMu_, std::try_to_lock);
    if (!running || n_ == 0) return work();
    // Helpers that cannot be started now leave this walk to fewer of them;
    // the next walk tries again.
    while (static_cast<int>(threads_.size()) < n_) {
      auto t = startThread([this] { loop(); });
      if (!t) break;
      threads_.push_back(std::move(*t));
    }
    if (threads_.empty()) return work();
    {
      std::lock_guard lock(mu_);
      job_ = &work;
      busy_ = static_cast<int>(threads_.size());
      ++generation_;
    }
    wake_.notify_all();
    work();
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return busy_ == 0; });
    job_ = nullptr;
  }

 private:
  void loop() {
    uint64_t seen = 0;
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      const std::function<void()>* job = job_;
      lock.unlock();
      (*job)();
      trimSpareLineBuffer(kIdleLineBuffer);
      od::trimLineParser(kIdleParser);
      lock.lock();
      if (--busy_ == 0) done_.notify_all();
    }
  }

  const int n_;
  std::mutex runMu_;  // one walk at a time
  std::mutex mu_;
  std::condition_variable wake_, done_;
  const std::function<void()>* job_ = nullptr;
  uint64_t generation_ = 0;
  int busy_ = 0;
  bool stop_ = false;
  std::vector<std::jthread> threads_;
};

}  // namespace

ojson toJSON(const claudeSnapshot& s) {
  ojson j;
  j["session_id"] = s.SessionID;
  j["cwd"] = s.Cwd;
  if (!s.GitBranch.empty()) j["git_branch"] = s.GitBranch;
  if (!s.Title.empty()) j["title"] = s.Title;
  j["msg_count"] = s.MsgCount;
  j["turns"] = s.Turns;
  j["tokens"] = s.Tokens;
  if (!s.Model.empty()) j["model"] = s.Model;
  j["last_ts"] = s.LastTs;
  j["last_role"] = s.LastRole;
  j["last_kind"] = s.LastKind;
  j["preview"] = s.Preview;
  j["state"] = s.State;
  j["age_sec"] = s.AgeSec;
  if (!s.FirstPrompt.empty()) j["first_prompt"] = s.FirstPrompt;
  return j;
}

std::string shortModel(std::string_view model) {
  if (model.find("opus") != std::string_view::npos) return "opus";
  if (model.find("sonnet") != std::string_view::npos) return "sonnet";
  if (model.find("haiku") != std::string_view::npos) return "haiku";
  return std::string(model);
}

int64_t ageSeconds(std::string_view ts, int64_t nowNs) {
  auto t = parseRFC3339(ts);
  if (!t) return -1;
  // The difference of two times 1677..2262 apart needs more than 64 bits.
  return static_cast<int64_t>((static_cast<__int128>(nowNs) - *t) / 1'000'000'000);
}

int64_t ageSeconds(std::string_view ts) {
  return ageSeconds(ts, sys::systemClock().nowUnixNanos());
}

int64_t tsToMs(std::string_view ts) {
  auto t = parseRFC3339(ts);
  if (!t) return 0;
  // Floor division, so times before the epoch round down as whole milliseconds
  // do (without negating, which the earliest time would overflow).
  int64_t ns = *t;
  return ns / 1'000'000 - (ns % 1'000'000 < 0 ? 1 : 0);
}

Classification classify(std::string_view lastRole, std::string_view lastKind,
                        std::string_view preview, std::string_view lastTs, int64_t nowNs) {
  Classification c;
  c.ageSec = ageSeconds(lastTs, nowNs);
  if (lastRole == "assistant" &&
      containsAny(preview, {"API Error", "hit your limit", "Please run /login", "overloaded",
                            "rate limit", "Request was aborted"})) {
    c.state = "error";
  } else if (lastRole == "user" && containsAny(preview, {"Bye!", "Goodbye!", "See ya!",
                                                         "Catch you later!", "Until next time"})) {
    c.state = "closed";
  } else if (lastRole == "assistant" && lastKind == "text") {
    c.state = "awaiting_input";
  } else if (c.ageSec >= 0 && c.ageSec < kWorkingSeconds) {
    c.state = "working";
  } else {
    c.state = "idle";
  }
  return c;
}

Classification classify(std::string_view lastRole, std::string_view lastKind,
                        std::string_view preview, std::string_view lastTs) {
  return classify(lastRole, lastKind, preview, lastTs, sys::systemClock().nowUnixNanos());
}

KindPreview contentKindPreview(std::string_view rawContent) {
  if (rawContent.empty()) return {};
  RawValue doc(rawContent);
  ondemand::value v;
  if (doc.get(v)) return {};
  KindPreview out;
  if (kindPreviewOf(v, out, true)) return {};
  return out;
}

std::optional<claudeSnapshot> scanOneSession(const std::string& path, int64_t nowNs) {
  auto s = parseSession(path, nullptr).snap;
  if (s) judge(*s, nowNs);
  return s;
}

std::optional<claudeSnapshot> scanOneSession(const std::string& path) {
  return scanOneSession(path, sys::systemClock().nowUnixNanos());
}

// ---------------------------------------------------------------------------

struct SessionScanner::Impl {
  Options opts;
  std::unique_ptr<Helpers> helpers;
  std::unique_ptr<ProjectsListing> listing;

  // A cache entry, and where its parse stopped (so a grown file is read on
  // from there rather than again from the start).
  struct Cached {
    scanCacheEntry entry;
    std::optional<ResumePoint> resume;
    uint64_t seenBy = 0;  // the latest walk that listed the file
  };
  std::mutex scanMu;  // guards entries and walks only
  std::unordered_map<std::string, Cached> entries;
  uint64_t walks = 0;

  std::mutex listMu;  // guards list, listDir and listBuiltNs only
  SnapshotList list;
  std::string listDir;  // the projects directory the list was walked from
  int64_t listBuiltNs = 0;

  int64_t now() { return opts.clock->nowUnixNanos(); }
  std::string projectsDir() { return opts.projectsDir ? opts.projectsDir() : std::string(); }

  // Lists every transcript in walk order, folders on up to opts.threads
  // threads: reading the file information of thousands of transcripts is most
  // of a walk that finds nothing changed.
  Result<std::vector<FileInfo>> listTranscripts() { return listTranscripts(projectsDir()); }
  Result<std::vector<FileInfo>> listTranscripts(const std::string& dir) {
    return listing->list(dir, [this](const std::function<void()>& work) { helpers->run(work); });
  }

  // Snapshots of the files (nullopt for invalid ones), from the cache where it
  // is current, parsing the rest on up to opts.threads threads.
  // With a walk id, the entries found are marked as seen by that walk.
  std::vector<std::optional<claudeSnapshot>> resolve(const std::vector<FileInfo>& files,
                                                     uint64_t walk = 0) {
    std::vector<std::optional<claudeSnapshot>> out(files.size());
    std::vector<Miss> misses;
    {
      std::lock_guard lock(scanMu);
      for (size_t i = 0; i < files.size(); ++i) {
        auto it = entries.find(files[i].path);
        if (it == entries.end()) {
          misses.push_back({i, std::nullopt});
          continue;
        }
        it->second.seenBy = std::max(it->second.seenBy, walk);
        const scanCacheEntry& e = it->second.entry;
        if (e.mtimeNs == files[i].mtimeNs && e.size == files[i].size) {
          if (e.ok) out[i] = e.snap;
        } else {
          misses.push_back({i, it->second.resume});
        }
      }
    }
    if (!misses.empty()) parseMany(files, std::move(misses), out, walk);
    int64_t nowNs = now();
    for (auto& s : out)
      if (s) judge(*s, nowNs);
    return out;
  }

  struct Miss {
    size_t index;
    std::optional<ResumePoint> prior;
  };

  void store(const FileInfo& f, const ParseOutcome& r, uint64_t walk) {
    Cached c{
        scanCacheEntry{f.mtimeNs, f.size, r.snap ? *r.snap : claudeSnapshot{}, r.snap.has_value()},
        r.resume, walk};
    std::lock_guard lock(scanMu);
    Cached& slot = entries[f.path];
    c.seenBy = std::max(c.seenBy, slot.seenBy);
    slot = std::move(c);
  }

  uint64_t startWalk() {
    std::lock_guard lock(scanMu);
    return ++walks;
  }
  // For lookups outside a pruning walk: entries they add count as seen lately.
  uint64_t currentWalk() {
    std::lock_guard lock(scanMu);
    return walks;
  }

  // Drops the entries of files that this walk did not list, unless a later
  // walk (running at the same time) did.
  void pruneUnseen(uint64_t walk) {
    std::lock_guard lock(scanMu);
    std::erase_if(entries, [&](const auto& kv) { return kv.second.seenBy < walk; });
  }

  void parseMany(const std::vector<FileInfo>& files, std::vector<Miss> misses,
                 std::vector<std::optional<claudeSnapshot>>& out, uint64_t walk) {
    auto toRead = [&](const Miss& m) {
      int64_t from = m.prior ? m.prior->mark.end : 0;
      return std::max<int64_t>(0, files[m.index].size - from);
    };
    // Largest first, so that the threads finish close together.
    std::stable_sort(misses.begin(), misses.end(),
                     [&](const Miss& a, const Miss& b) { return toRead(a) > toRead(b); });
    int64_t total = 0;
    for (const auto& m : misses) total += toRead(m);
    // Below this a second thread costs more than it saves.
    constexpr int64_t kParallelBytes = 4 << 20;
    const bool alone = total < kParallelBytes || misses.size() < 2;
    // Each file is read whole: a snapshot folds its lines in order.
    runInOrderCore(
        misses.size(),
        {.crew = alone ? Crew()
                       : Crew([this](const std::function<void()>& body) { helpers->run(body); }),
         .ahead = misses.size()},
        [&](size_t k, std::stop_token) {
          const Miss& m = misses[k];
          ParseOutcome r = parseSession(files[m.index].path, m.prior ? &*m.prior : nullptr);
          out[m.index] = r.snap;
          store(files[m.index], r, walk);
          return size_t{0};
        },
        [](size_t) { return true; });
  }
};

SessionScanner::SessionScanner(Options opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  if (!impl_->opts.clock) impl_->opts.clock = &sys::systemClock();
  impl_->helpers = std::make_unique<Helpers>(sys::readerWorkers(impl_->opts.threads) - 1);
  impl_->listing = std::make_unique<ProjectsListing>(
      ProjectsListing::Options{.clock = impl_->opts.clock, .watch = impl_->opts.watch});
}

SessionScanner::~SessionScanner() = default;

Result<SnapshotList> SessionScanner::sharedSessions() {
  // The directory can change between calls (a test, a --claude-dir): a list
  // stands only for the directory it was walked from.
  std::string dir = impl_->projectsDir();
  {
    std::lock_guard lock(impl_->listMu);
    int64_t age = impl_->now() - impl_->listBuiltNs;
    if (impl_->list && impl_->listDir == dir && age >= 0 && age < kListCacheTTLNs)
      return impl_->list;
  }
  uint64_t walk = impl_->startWalk();
  auto files = impl_->listTranscripts(dir);
  if (!files) return std::unexpected(files.error());
  auto snaps = impl_->resolve(*files, walk);
  auto list = std::make_shared<std::vector<claudeSnapshot>>();
  list->reserve(snaps.size());
  for (auto& s : snaps)
    if (s) list->push_back(std::move(*s));
  // As pruneScanCache with the paths of this walk, without building that set.
  impl_->pruneUnseen(walk);
  SnapshotList shared = std::move(list);
  std::lock_guard lock(impl_->listMu);
  impl_->list = shared;
  impl_->listDir = std::move(dir);
  impl_->listBuiltNs = impl_->now();
  return shared;
}

Result<std::vector<claudeSnapshot>> SessionScanner::scanClaudeSessions() {
  auto list = sharedSessions();
  if (!list) return std::unexpected(list.error());
  return **list;
}

Result<std::vector<SessionDigest>> SessionScanner::SessionDigests() {
  auto files = impl_->listTranscripts();
  if (!files) return std::unexpected(files.error());
  auto snaps = impl_->resolve(*files, impl_->currentWalk());
  std::vector<SessionDigest> out;
  for (size_t i = 0; i < snaps.size(); ++i) {
    if (!snaps[i]) continue;
    SessionDigest d;
    static_cast<claudeSnapshot&>(d) = std::move(*snaps[i]);
    d.Path = (*files)[i].path;
    d.Size = (*files)[i].size;
    out.push_back(std::move(d));
  }
  return out;
}

std::optional<claudeSnapshot> SessionScanner::cachedScanOne(const std::string& path,
                                                            int64_t mtimeNs, int64_t size) {
  auto snaps = impl_->resolve({FileInfo{path, mtimeNs, size}}, impl_->currentWalk());
  return std::move(snaps[0]);
}

void SessionScanner::pruneScanCache(const std::unordered_set<std::string>& seen) {
  std::lock_guard lock(impl_->scanMu);
  std::erase_if(impl_->entries, [&](const auto& kv) { return !seen.contains(kv.first); });
}

size_t SessionScanner::scanCacheSize() {
  std::lock_guard lock(impl_->scanMu);
  return impl_->entries.size();
}

void SessionScanner::clearCaches() {
  {
    std::lock_guard lock(impl_->scanMu);
    impl_->entries.clear();
  }
  impl_->listing->forget();
  std::lock_guard lock(impl_->listMu);
  impl_->list.reset();
}

void SessionScanner::clearListCache() {
  std::lock_guard lock(impl_->listMu);
  impl_->list.reset();
}

}  // namespace vorby::transcript
