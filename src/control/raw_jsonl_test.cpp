#include "control/raw_jsonl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tmux/testing/sandbox.h"

namespace vorby::control {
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

}  // namespace
}  // namespace vorby::control
