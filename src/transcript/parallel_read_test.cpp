#include "transcript/parallel_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <set>

#include "transcript/search.h"
#include "transcript/test_util.h"
#include "transcript/usage.h"

namespace vorby::transcript {
namespace {

using testing::appendFile;
using testing::TempDir;
using testing::writeFile;

struct Seen {
  int64_t start, end;
  bool complete, oversized;
  std::string text;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> wholeRead(const std::string& path, int64_t* covered = nullptr) {
  auto fh = FileHandle::open(path);
  EXPECT_TRUE(fh.has_value());
  std::vector<Seen> out;
  PieceLines lines(fh->fd(), FilePiece{}, {});
  LineReader::Line l;
  while (lines.next(l))
    out.push_back({l.start, l.end, l.complete, l.oversized, std::string(l.text)});
  if (covered) *covered = lines.bytesCovered();
  return out;
}

std::vector<Seen> piecewiseRead(const std::string& path, int64_t size, int64_t pieceBytes,
                                int64_t* covered = nullptr) {
  auto fh = FileHandle::open(path);
  EXPECT_TRUE(fh.has_value());
  std::vector<Seen> out;
  int64_t sum = 0;
  for (const FilePiece& p : cutIntoPieces({size}, pieceBytes)) {
    PieceLines lines(fh->fd(), p, {});
    LineReader::Line l;
    while (lines.next(l))
      out.push_back({l.start, l.end, l.complete, l.oversized, std::string(l.text)});
    sum += lines.bytesCovered();
  }
  if (covered) *covered = sum;
  return out;
}

// Cut anywhere, at a line's first byte, its "\n", inside a multi-byte
// character or in a run of empty lines, the pieces hand out every line once,
// as one read of the file does, and cover the same bytes.
TEST(PieceLines, EveryLineOnceWhereverTheCutsFall) {
  TempDir dir;
  const std::string path = dir.sub("t.jsonl");
  const std::string text = "{\"a\":1}\n\n\n{\"b\":\"é€😀\"}\r\n" + std::string(300, 'x') +
                           "\n{\"c\":3}\n\n{\"last\":\"without newline";
  for (const std::string& body :
       {text, text + "\n", std::string("\n"), std::string("no newline")}) {
    writeFile(path, body);
    const auto size = static_cast<int64_t>(body.size());
    int64_t wantCovered = 0;
    const auto want = wholeRead(path, &wantCovered);
    EXPECT_EQ(wantCovered, size);
    for (int64_t piece = 1; piece <= size + 1; ++piece) {
      int64_t covered = 0;
      EXPECT_EQ(piecewiseRead(path, size, piece, &covered), want) << "pieces of " << piece;
      EXPECT_EQ(covered, size) << "pieces of " << piece;
    }
  }
}

TEST(PieceLines, ALineLongerThanItsPieceIsReadWholeByTheFirst) {
  TempDir dir;
  const std::string path = dir.sub("t.jsonl");
  const std::string body = "a\n" + std::string(5000, 'y') + "\nb\n";
  writeFile(path, body);
  auto pieces = cutIntoPieces({static_cast<int64_t>(body.size())}, 100);
  ASSERT_GT(pieces.size(), 10u);
  EXPECT_EQ(piecewiseRead(path, static_cast<int64_t>(body.size()), 100), wholeRead(path));
}

// The pieces are cut from the size the listing saw; lines written since are
// read by the last piece, as a plain read to the end would.
TEST(PieceLines, AFileGrowingWhileReadIsReadToItsEnd) {
  TempDir dir;
  const std::string path = dir.sub("t.jsonl");
  std::string body;
  for (int i = 0; i < 50; ++i) body += "{\"n\":" + std::to_string(i) + "}\n";
  writeFile(path, body);
  const auto listedSize = static_cast<int64_t>(body.size());
  appendFile(path, "{\"n\":\"later\"}\n{\"n\":\"half");
  for (int64_t piece : {1, 9, 64, 100000}) {
    auto got = piecewiseRead(path, listedSize, piece);
    EXPECT_EQ(got, wholeRead(path)) << piece;
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[got.size() - 2].text, "{\"n\":\"later\"}\n");
    EXPECT_FALSE(got.back().complete);
  }
}

TEST(CutIntoPieces, NoCutsForOneWorker) {
  // One piece per file, however large, without overflowing on the way.
  const int64_t huge = std::numeric_limits<int64_t>::max();
  auto pieces = cutIntoPieces({0, huge, huge - 1}, pieceBytesFor(1 << 30, 1));
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& p : pieces) EXPECT_TRUE(p.first && p.last && p.begin == 0 && p.end == -1);
}

TEST(CutIntoPieces, SmallFilesWholeBigOnesInRangesWithoutSlivers) {
  auto pieces = cutIntoPieces({0, 10, 25, 29}, 10);
  struct P {
    size_t file;
    int64_t begin, end;
    bool first, last;
  };
  const std::vector<P> want = {{0, 0, -1, true, true},  {1, 0, -1, true, true},
                               {2, 0, 10, true, false}, {2, 10, -1, false, true},
                               {3, 0, 10, true, false}, {3, 10, -1, false, true}};
  ASSERT_EQ(pieces.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(pieces[i].file, want[i].file) << i;
    EXPECT_EQ(pieces[i].begin, want[i].begin) << i;
    EXPECT_EQ(pieces[i].end, want[i].end) << i;
    EXPECT_EQ(pieces[i].first, want[i].first) << i;
    EXPECT_EQ(pieces[i].last, want[i].last) << i;
  }
}

TEST(RunInOrder, HandsOutInOrderHoldingAtMostAheadAndStopsWhenTold) {
  for (int workers : {1, 2, 7}) {
    std::atomic<int> held{0}, mostHeld{0};
    std::vector<size_t> order;
    const size_t ahead = 3;
    size_t n = runInOrder<size_t>(
        200, {.crew = threadsFor(workers), .ahead = ahead},
        [&](size_t i, std::stop_token) {
          int h = ++held;
          for (int m = mostHeld; h > m && !mostHeld.compare_exchange_weak(m, h);) {
          }
          return i * 10;
        },
        [&](size_t i, size_t& r) {
          --held;
          EXPECT_EQ(r, i * 10);
          order.push_back(i);
          return i < 120;  // a client that goes away after the 121st
        });
    EXPECT_EQ(n, 121u) << workers;
    ASSERT_EQ(order.size(), 121u);
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], i);
    // The one being handed out is no longer counted as ahead.
    EXPECT_LE(mostHeld.load(), static_cast<int>(ahead) + 1) << workers;
  }
}

// Heavy results hold workers back: no piece is taken while what waits to be
// handed out weighs heldMost, so only the pieces under way add to it.
TEST(RunInOrder, TheWeightHeldAheadIsBounded) {
  const int workers = 4;
  const size_t heldMost = 25, each = 10;
  std::mutex mu;
  size_t held = 0, mostHeld = 0;
  std::vector<size_t> order;
  runInOrder<size_t>(
      300, {.crew = threadsFor(workers), .ahead = 1000, .heldMost = heldMost},
      [&](size_t i, std::stop_token) {
        std::lock_guard lock(mu);
        held += each;
        mostHeld = std::max(mostHeld, held);
        return i;
      },
      [&](size_t i, size_t& r) {
        std::lock_guard lock(mu);
        held -= each;
        order.push_back(r);
        EXPECT_EQ(r, i);
        return true;
      },
      [&](const size_t&) { return each; });
  ASSERT_EQ(order.size(), 300u);
  for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
  // Below the bound a worker may take one more, and each of the others be under way.
  EXPECT_LE(mostHeld, heldMost + workers * each);
}

TEST(RunInOrder, AStopTokenEndsTheRunAndReachesThePiecesUnderWay) {
  std::stop_source stop;
  std::atomic<int> sawStop{0};
  size_t n = runInOrder<int>(
      1000, {.crew = threadsFor(4), .ahead = 8, .stop = stop.get_token()},
      [&](size_t i, std::stop_token st) {
        if (i == 5) stop.request_stop();
        if (st.stop_requested()) ++sawStop;
        return 0;
      },
      [&](size_t, int&) { return true; });
  EXPECT_LT(n, 1000u);
  EXPECT_GT(sawStop.load(), 0);
}

// A corpus of real transcripts (the fixtures), each folder of them a project.
class SameAnswers : public ::testing::Test {
 protected:
  SameAnswers() {
    namespace fs = std::filesystem;
    int n = 0;
    std::set<fs::path> folders;
    for (auto& e : fs::recursive_directory_iterator(testing::fixture("transcripts")))
      if (e.path().extension() == ".jsonl" &&
          e.path().string().find("/subagents/") == std::string::npos)
        folders.insert(e.path().parent_path());
    for (const auto& f : folders) {
      fs::path to = dir_.sub("projects/-fx-" + std::to_string(n++));
      fs::create_directories(to);
      for (auto& e : fs::directory_iterator(f))
        fs::copy(e.path(), to / e.path().filename(), fs::copy_options::recursive);
    }
  }
  std::string projects() const { return dir_.sub("projects"); }
  TempDir dir_;
};

std::string searchAnswer(const std::string& projects, const SearchQuery& q,
                         const ReadSpread& spread) {
  auto m = Matcher::compile(q);
  if (!m) return "compile: " + m.error().message;
  std::string out;
  auto c = searchTranscripts(
      projects, **m, {},
      [&](const SessionHits& s) {
        out += s.path + "|" + s.sessionId + "|" + s.cwd + "|" + s.title + "|" +
               std::to_string(s.mtimeMs) + "\n";
        for (const auto& h : s.hits)
          out += "  " + std::string(roleName(h.role)) + " " + std::to_string(h.start) + " " +
                 std::to_string(h.cursor) + " " + h.timestamp + " [" + h.before + "|" + h.match +
                 "|" + h.after + "]\n";
        return true;
      },
      {}, spread);
  if (!c) return "error: " + c.error().message;
  return out + std::to_string(c->files) + " files " + std::to_string(c->bytes) + " bytes " +
         std::to_string(c->sessions) + " sessions " + std::to_string(c->matches) + " matches " +
         (c->truncated ? "truncated" : "") + "\n";
}

// "" when equal, else what each holds around the first byte where they part.
std::string firstDifference(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  const size_t from = at > 120 ? at - 120 : 0;
  return "got  " + got.substr(from, 200) + "\nwant " + want.substr(from, 200);
}

std::string usageAnswer(const std::string& projects, UsageGroup g, const ReadSpread& spread) {
  auto r = usageReport(projects, {.group = g}, builtinPrices(), {}, {}, spread);
  return r ? toJSON(*r).dump() : "error: " + r.error().message;
}

const ReadSpread kSpreads[] = {{.workers = 3, .pieceBytes = 4093},
                               {.workers = 8, .pieceBytes = 65536},
                               {.workers = 2, .pieceBytes = 1 << 20},
                               {.workers = 0, .pieceBytes = 0}};

TEST_F(SameAnswers, SearchOnOneWorkerOrManyPiecesOfAnySize) {
  const SearchQuery queries[] = {
      {.pattern = "the"},
      {.pattern = "error", .caseSensitive = true},
      {.pattern = "fi[a-z]e", .regexp = true},
      {.pattern = "the", .limit = 7},
      {.pattern = "a", .cwd = "/Users"},
  };
  for (const auto& q : queries) {
    const std::string want = searchAnswer(projects(), q, {.workers = 1});
    ASSERT_NE(want.find(" matches "), std::string::npos) << want;
    ASSERT_EQ(want.find(" 0 matches"), std::string::npos) << q.pattern;
    for (const auto& s : kSpreads)
      EXPECT_EQ(firstDifference(searchAnswer(projects(), q, s), want), "")
          << q.pattern << " on " << s.workers << " workers, pieces of " << s.pieceBytes;
  }
}

TEST_F(SameAnswers, UsageOnOneWorkerOrManyPiecesOfAnySize) {
  for (UsageGroup g :
       {UsageGroup::day, UsageGroup::model, UsageGroup::project, UsageGroup::session}) {
    const std::string want = usageAnswer(projects(), g, {.workers = 1});
    ASSERT_EQ(want.find("error"), std::string::npos) << want;
    for (const auto& s : kSpreads)
      EXPECT_EQ(firstDifference(usageAnswer(projects(), g, s), want), "")
          << groupName(g) << " on " << s.workers << " workers, pieces of " << s.pieceBytes;
  }
}

// A session's folder and title come from its first pieces and its last; the
// lines of a message written across a cut count once.
TEST(SameAnswersAtEveryCut, FolderTitleAndMessagesAcrossPieces) {
  TempDir dir;
  const std::string path = dir.sub("projects/-w/s1.jsonl");
  std::string body =
      R"({"type":"user","cwd":"/w/app","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":"find the needle"}})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-03-01T10:00:01Z","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-5","content":[{"type":"text","text":"a needle"}],"usage":{"input_tokens":10,"output_tokens":1}}})"
      "\n"
      R"({"type":"ai-title","aiTitle":"First title"})"
      "\n"
      R"({"type":"assistant","timestamp":"2026-03-02T10:00:01Z","requestId":"r1","message":{"id":"m1","model":"claude-opus-4-5","content":[{"type":"text","text":"more needle"}],"usage":{"input_tokens":10,"output_tokens":9}}})"
      "\n"
      R"({"type":"ai-title","aiTitle":"Last title"})"
      "\n"
      // A later folder does not move the session to another project.
      R"({"type":"assistant","cwd":"/w/moved","timestamp":"2026-03-02T11:00:00Z","requestId":"r2","message":{"id":"m2","model":"claude-opus-4-5","content":[{"type":"text","text":"x"}],"usage":{"input_tokens":5,"output_tokens":5}}})"
      "\n";
  writeFile(path, body);
  const std::string projects = dir.sub("projects");
  const std::string wantSearch = searchAnswer(projects, {.pattern = "needle"}, {.workers = 1});
  const std::string wantCwd =
      searchAnswer(projects, {.pattern = "needle", .cwd = "/w/app"}, {.workers = 1});
  const std::string wantOther =
      searchAnswer(projects, {.pattern = "needle", .cwd = "/x"}, {.workers = 1});
  ASSERT_NE(wantSearch.find("|/w/app|Last title|"), std::string::npos) << wantSearch;
  ASSERT_NE(wantSearch.find("3 matches"), std::string::npos) << wantSearch;
  EXPECT_EQ(wantCwd, wantSearch);
  ASSERT_NE(wantOther.find("0 matches"), std::string::npos) << wantOther;
  std::vector<std::string> wantUsage;
  for (UsageGroup g : {UsageGroup::day, UsageGroup::project, UsageGroup::session})
    wantUsage.push_back(usageAnswer(projects, g, {.workers = 1}));
  ASSERT_NE(wantUsage[1].find("\"key\":\"/w/app\""), std::string::npos) << wantUsage[1];
  ASSERT_EQ(wantUsage[1].find("/w/moved"), std::string::npos) << wantUsage[1];
  for (int64_t piece = 1; piece < static_cast<int64_t>(body.size()); piece += 3) {
    const ReadSpread s{.workers = 3, .pieceBytes = piece};
    EXPECT_EQ(searchAnswer(projects, {.pattern = "needle"}, s), wantSearch) << piece;
    EXPECT_EQ(searchAnswer(projects, {.pattern = "needle", .cwd = "/x"}, s), wantOther) << piece;
    size_t k = 0;
    for (UsageGroup g : {UsageGroup::day, UsageGroup::project, UsageGroup::session})
      EXPECT_EQ(usageAnswer(projects, g, s), wantUsage[k++]) << groupName(g) << " " << piece;
  }
}

// A transcript that cannot be read is passed over, on any spread: the others'
// answers stand. (Root reads any file, so the check runs as the user nobody.)
TEST(SameAnswersAtEveryCut, AnUnreadableFileIsPassedOver) {
  TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const std::string good = dir.sub("projects/-w/good.jsonl"),
                    bad = dir.sub("projects/-w/bad.jsonl");
  const std::string l =
      R"({"type":"user","cwd":"/w","timestamp":"2026-03-01T10:00:00Z","message":{"role":"user","content":"needle"}})"
      "\n";
  writeFile(good, l + l);
  writeFile(bad, l + l + l);
  for (const char* d : {"projects", "projects/-w"}) ::chmod(dir.sub(d).c_str(), 0755);
  ::chmod(good.c_str(), 0644);
  ::chmod(bad.c_str(), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 &&
        (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
      ::_exit(10);
    if (::access(bad.c_str(), R_OK) == 0) ::_exit(11);
    const std::string want =
        searchAnswer(dir.sub("projects"), {.pattern = "needle"}, {.workers = 1});
    if (want.find("2 matches") == std::string::npos) ::_exit(12);
    for (const auto& s : kSpreads)
      if (searchAnswer(dir.sub("projects"), {.pattern = "needle"}, s) != want) ::_exit(13);
    ::_exit(0);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
}  // namespace vorby::transcript
