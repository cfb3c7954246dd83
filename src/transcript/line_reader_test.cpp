#include "transcript/line_reader.h"

#include <gtest/gtest.h>

#include <limits>

#include "transcript/test_util.h"
#include "transcript/transcript.h"

namespace vorby::transcript {
namespace {

using testing::TempDir;
using testing::writeFile;

struct Seen {
  std::string text;
  int64_t start, end;
  bool complete, oversized;
  bool operator==(const Seen&) const = default;
};

std::vector<Seen> readAll(LineReader& r) {
  std::vector<Seen> out;
  LineReader::Line l;
  while (r.next(l)) out.push_back({std::string(l.text), l.start, l.end, l.complete, l.oversized});
  return out;
}

// A line longer than the cap is read through without being held: it comes out
// empty and marked, its bytes still counted, and the lines around it intact;
// so does a last piece without newline (a damaged file without newlines).
TEST(LineReader, LinesOverTheCapArePassedOverNotHeld) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  const size_t cap = 1000, chunk = 256;
  std::string atCap(cap - 1, 'y');
  std::string data = "a\n" + std::string(5000, 'x') + "\nb\n" + atCap + "\n" +
                     std::string(cap, 'o') + "\n" + std::string(3000, 'z');
  writeFile(path, data);
  auto fh = FileHandle::open(path);
  ASSERT_TRUE(fh);
  LineReader r(fh->fd(), 0, chunk);
  r.setMaxLine(cap);
  int64_t c = 5005, d = c + static_cast<int64_t>(cap), e = d + static_cast<int64_t>(cap) + 1;
  std::vector<Seen> want = {
      {"a\n", 0, 2, true, false},        {"", 2, 5003, true, true}, {"b\n", 5003, c, true, false},
      {atCap + "\n", c, d, true, false}, {"", d, e, true, true},    {"", e, e + 3000, false, true},
  };
  EXPECT_EQ(readAll(r), want);
  EXPECT_FALSE(r.error());
  EXPECT_LE(r.peakHeld(), cap + chunk);

  // A limit inside a long line ends the read there, as with any line.
  LineReader limited(fh->fd(), 2, chunk);
  limited.setMaxLine(cap);
  limited.setLimit(4000);
  EXPECT_EQ(readAll(limited), (std::vector<Seen>{{"", 2, 4000, false, true}}));
}

// Offsets near the largest file offset are past the end, not a read error.
TEST(LineReader, OffsetsNearTheLargestAreTheEnd) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  writeFile(path, "{\"a\":1}\n");
  auto fh = FileHandle::open(path);
  ASSERT_TRUE(fh);
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  for (int64_t off : {kMax, kMax - 1, kMax - (1 << 20), kMax - (1 << 19)}) {
    LineReader r(fh->fd(), off);
    LineReader::Line l;
    EXPECT_FALSE(r.next(l)) << off;
    EXPECT_FALSE(r.error()) << off;
    auto steps = readTranscriptSteps(path, off);
    ASSERT_TRUE(steps) << off << ": " << steps.error().message;
    EXPECT_TRUE(steps->steps.empty());
    EXPECT_EQ(steps->cursor, off);
  }
}

// Readers that share a budget take turns with their long lines: what they
// hold together never passes it, each still reads every line whole (one that
// had to let go of its buffer reads the bytes again), and a reader that
// cannot get its share in time ends with "line memory busy".
TEST(LineReader, ReadersShareABudget) {
  TempDir tmp;
  std::string path = tmp.sub("t.jsonl");
  const size_t chunk = 4096;
  std::string data = "a\n" + std::string(100000, 'x') + "\nb\n" + std::string(30000, 'y') + "\n";
  writeFile(path, data);
  auto fh = FileHandle::open(path);
  ASSERT_TRUE(fh);
  Budget budget(300000);
  {
    LineReader one(fh->fd(), 0, chunk), two(fh->fd(), 0, chunk);
    one.setBudget(&budget, {}, std::chrono::seconds(10));
    two.setBudget(&budget, {}, std::chrono::seconds(10));
    LineReader::Line l1, l2;
    std::vector<size_t> sizes1, sizes2;
    while (true) {
      bool a = one.next(l1), b = two.next(l2);
      if (a) sizes1.push_back(l1.text.size());
      if (b) sizes2.push_back(l2.text.size());
      EXPECT_LE(budget.held(), budget.capacity());
      if (!a && !b) break;
    }
    EXPECT_EQ(sizes1, (std::vector<size_t>{2, 100001, 2, 30001}));
    EXPECT_EQ(sizes2, sizes1);
    EXPECT_FALSE(one.error());
    EXPECT_GT(budget.held(), 0u);
  }
  EXPECT_EQ(budget.held(), 0u);

  // The budget held elsewhere: the long line cannot be read in time.
  ASSERT_TRUE(budget.acquire(budget.capacity() - 10000, {}, std::chrono::seconds(0)));
  LineReader starved(fh->fd(), 0, chunk);
  starved.setBudget(&budget, {}, std::chrono::milliseconds(20));
  auto seen = readAll(starved);
  ASSERT_EQ(seen.size(), 1u);  // "a", then the long line does not fit
  ASSERT_TRUE(starved.error());
  EXPECT_EQ(starved.error()->message, "line memory busy");
  EXPECT_EQ(starved.error()->kind, ErrorKind::unavailable);
}

}  // namespace
}  // namespace vorby::transcript
