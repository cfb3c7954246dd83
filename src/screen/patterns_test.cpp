#include "screen/patterns.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorby::screen {
namespace {

// stripEscapes must remove exactly what a search-and-replace of the escape
// pattern removes; its short cut for control sequences may not change that.
TEST(StripEscapes, SameAsReplacingThePattern) {
  std::vector<std::string> texts = {
      "plain",
      "\x1b[0m\x1b[38;5;231mtext\x1b[39m",
      "\x1b[?25l\x1b[2 q\x1b[1;;2H",
      "\x1b]0;title\x07"
      "after\x1b]8;;http://x\x1b\\link",
      "\x1b]unterminated OSC",
      "\x1b[12",         // torn control sequence
      "\x1b[12\x01m",    // a byte outside every class
      "\x1b[ @\x1b[/~",  // intermediates only
      "\x1bM\x1b\\\x1b_\x1b[\x1b",
      "\x1b\x1b[m\x1b",
  };
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(VORBY_FIXTURES_DIR) + "/claude-screens")) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    texts.push_back(ss.str());
  }
  for (const std::string& t : texts) {
    std::string want = t;
    RE2::GlobalReplace(&want, patterns().ansiEscape, "");
    EXPECT_EQ(stripEscapes(t), want) << t;
  }
}

}  // namespace
}  // namespace vorby::screen
