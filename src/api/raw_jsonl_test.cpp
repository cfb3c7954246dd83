#include "api/raw_jsonl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tmux/testing/sandbox.h"
#include "transcript/line_reader.h"

namespace vorby::api {
namespace {

class RawJsonl : public ::testing::Test {
 protected:
  tmux::testing::Sandbox sb;
  std::string path = sb.root() + "/t.jsonl";
  void write(const std::string& s) { tmux::testing::writeTestFile(path, s); }
  void append(const std::string& s) { std::ofstream(path, std::ios::app) << s; }
};

TEST_F(RawJsonl, CompleteLinesOnlyAndBlankLinesCounted) {
  write("{\"a\":1}\r\n\n   \n{\"b\":2}\n{\"c\":");
  auto [lines, next] = rawJsonlSince(path, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "{\"a\":1}");
  EXPECT_EQ(lines[0].off, 9);
  EXPECT_EQ(lines[1].line, "{\"b\":2}");
  EXPECT_EQ(lines[1].off, 22);  // the blank lines' bytes count
  EXPECT_EQ(next, 22);

  // The line written in two pieces comes once, after its newline.
  append("3}\n");
  auto [more, next2] = rawJsonlSince(path, next);
  ASSERT_EQ(more.size(), 1u);
  EXPECT_EQ(more[0].line, "{\"c\":3}");
  EXPECT_EQ(more[0].off, 30);
  EXPECT_EQ(next2, 30);
  EXPECT_TRUE(rawJsonlSince(path, next2).first.empty());
}

TEST_F(RawJsonl, ShorterFileIsReadFromTheStart) {
  write("{\"a\":1}\n{\"b\":2}\n");
  write("{\"x\":9}\n");
  auto [lines, next] = rawJsonlSince(path, 16);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].line, "{\"x\":9}");
  EXPECT_EQ(next, 8);
  auto missing = rawJsonlSince(sb.root() + "/missing.jsonl", 77);
  EXPECT_TRUE(missing.first.empty());
  EXPECT_EQ(missing.second, 77);
}

TEST_F(RawJsonl, RangeTakesWholeLinesInside) {
  write("l1\nl2\n\nl3\nl4");
  // Offsets: l1 0..3, l2 3..6, blank 6..7, l3 7..10, l4 unterminated.
  struct Case {
    int64_t from, to;
    std::vector<std::string> lines;
    int64_t first;
  } cases[] = {
      {0, 10, {"l1", "l2", "l3"}, 0},
      {3, 10, {"l2", "l3"}, 3},
      {0, 9, {"l1", "l2"}, 0},
      {6, 10, {"l3"}, 7},
      {-5, 3, {"l1"}, 0},
      {0, 100, {"l1", "l2", "l3"}, 0},
      {10, 10, {}, 0},
      {7, 3, {}, 0},
  };
  for (const auto& c : cases) {
    auto page = rawJsonlRange(path, c.from, c.to);
    EXPECT_EQ(page.lines, c.lines) << c.from << ".." << c.to;
    EXPECT_EQ(page.firstStart, c.first) << c.from << ".." << c.to;
  }
}

// A line over the cap (damage) is passed over like a blank line: the lines
// around it come out, every offset stays a line boundary, and a file that ends
// in such a piece without newline leaves its cursor before it.
TEST_F(RawJsonl, LinesOverTheCapArePassedOver) {
  std::string huge(transcript::kMaxLineBytes + 1, 'x');
  int64_t hugeStart = 3, hugeEnd = hugeStart + static_cast<int64_t>(huge.size()) + 1;
  write("l1\n" + huge + "\nl2\n");
  auto [lines, next] = rawJsonlSince(path, 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "l1");
  EXPECT_EQ(lines[0].off, 3);
  EXPECT_EQ(lines[1].line, "l2");
  EXPECT_EQ(lines[1].off, hugeEnd + 3);
  EXPECT_EQ(next, hugeEnd + 3);
  // A page whose first line is too long starts there, so paging goes on.
  struct Case {
    int64_t from, to;
    std::vector<std::string> lines;
    int64_t first;
  } cases[] = {
      {0, hugeEnd + 3, {"l1", "l2"}, 0},
      {hugeStart, hugeEnd + 3, {"l2"}, hugeStart},
      {hugeStart, hugeEnd, {}, hugeStart},
  };
  for (const auto& c : cases) {
    auto page = rawJsonlRange(path, c.from, c.to);
    EXPECT_EQ(page.lines, c.lines) << c.from << ".." << c.to;
    EXPECT_EQ(page.firstStart, c.first) << c.from << ".." << c.to;
  }

  write("l1\n" + huge);  // no newline after it
  auto [partial, at] = rawJsonlSince(path, 0);
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(at, 3);
}

// With the mark of the last walk, a file replaced or rewritten since (same
// size, other bytes) is read again from its start; a file that only grew is
// read on from the mark.
TEST_F(RawJsonl, ReplacedFileOfTheSameSizeIsReadAgain) {
  auto walk = [&](int64_t from, std::optional<transcript::FileMark>* mark) {
    std::vector<std::string> got;
    int64_t next = forEachRawLineSince(
        path, from,
        [&](const rawLineView& l) {
          got.push_back(std::string(l.line) + "@" + std::to_string(l.off));
          return true;
        },
        mark);
    return std::pair{got, next};
  };
  using Lines = std::vector<std::string>;
  for (bool rename : {true, false}) {
    write("{\"a\":1}\n");
    std::optional<transcript::FileMark> mark;
    EXPECT_EQ(walk(0, &mark), std::pair(Lines{"{\"a\":1}@8"}, int64_t{8}));
    if (rename)
      write("{\"b\":2}\n");  // a new file renamed over the old one
    else
      std::ofstream(path, std::ios::trunc) << "{\"b\":2}\n";  // the same file rewritten
    EXPECT_EQ(walk(8, &mark), std::pair(Lines{"{\"b\":2}@8"}, int64_t{8})) << rename;
    append("{\"c\":3}\n");
    EXPECT_EQ(walk(8, &mark), std::pair(Lines{"{\"c\":3}@16"}, int64_t{16})) << rename;
  }
}

}  // namespace
}  // namespace vorby::api
