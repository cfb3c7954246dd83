/*
 * Runs matchFiles on a small tree that is built on disk for each test and removed afterwards. The
 * searched folder sits one level below the temporary one, which leaves room for a file outside it
 * that links can point to. paths() reduces an answer to its path texts and turns an error into a
 * test failure.
 */
#include "sys/folder_files.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace vorby::sys {
namespace {

namespace fs = std::filesystem;

class MatchFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vorby-files-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    top = tmpl;
    root = top + "/proj";
    for (auto f : {"README.md", "src/main.cpp", "src/components/Composer.tsx", "src/lib/api.ts",
                   "docs/compose.md", ".git/config", "node_modules/pkg/index.js", "a/b/c/deep.txt"})
      put(root + "/" + f);
    put(top + "/secret.txt");
    fs::create_symlink(top + "/secret.txt", root + "/out-link.txt");
    // Leads to the folder that holds root, so following it would loop as well as leave the tree.
    fs::create_symlink(top, root + "/out-dir");
    fs::create_symlink("src/main.cpp", root + "/in-link.cpp");
  }
  void TearDown() override { fs::remove_all(top); }
  static void put(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "x\n";
  }
  std::vector<std::string> paths(std::string_view q, FileMatchLimits lim = {}) {
    auto r = matchFiles(root, q, lim);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& m : *r) out.push_back(m.path);
    return out;
  }
  std::string top, root;
};

// For "compo" all three names start with the query and rank 0: docs/compose.md and src/components/
// both have depth 1 and keep the order of the walk, and Composer.tsx at depth 2 comes last.
TEST_F(MatchFilesTest, RanksNamesBeforePathsAndNearBeforeDeep) {
  struct Case {
    std::string q;
    std::vector<std::string> want;
  } cases[] = {
      {"compo", {"docs/compose.md", "src/components/", "src/components/Composer.tsx"}},
      {"COMPOSER", {"src/components/Composer.tsx"}},
      {"src/l", {"src/lib/", "src/lib/api.ts"}},
      {"deep", {"a/b/c/deep.txt"}},
      {"sma", {"src/main.cpp"}},  // its letters in order
      {"in-link", {"in-link.cpp"}},
      {"nothing-like-it", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(paths(c.q), c.want) << c.q;
}

TEST_F(MatchFilesTest, NeverOffersWhatLiesOutsideOrIsSkipped) {
  auto all = paths("", {.results = 1000});
  for (auto gone : {".git/", ".git/config", "node_modules/", "node_modules/pkg/index.js",
                    "out-link.txt", "out-dir", "out-dir/", "out-dir/secret.txt"})
    EXPECT_EQ(std::count(all.begin(), all.end(), gone), 0) << gone;
  EXPECT_EQ(std::count(all.begin(), all.end(), "in-link.cpp"), 1);
  EXPECT_EQ(paths("secret"), std::vector<std::string>{});
}

TEST_F(MatchFilesTest, RefusesQueriesThatNameTheOutside) {
  // The last query gives its length, since a plain literal would end at the NUL.
  for (const std::string& q : std::vector<std::string>{
           "../secret.txt", "..", "src/../../x", "/etc/passwd", "~/x", std::string("a\0b", 3)}) {
    auto r = matchFiles(root, q);
    ASSERT_FALSE(r) << q;
    EXPECT_EQ(r.error().kind, ErrorKind::invalid) << q;
  }
  // Only an element that is exactly ".." is refused; dots within a longer name are ordinary.
  EXPECT_TRUE(checkFileQuery("a..b/..c"));
}

TEST_F(MatchFilesTest, StopsAtItsBounds) {
  EXPECT_EQ(paths("", {.results = 2}).size(), 2u);
  // Out of entries or time, the walk answers with what it had: nothing deep here.
  EXPECT_EQ(paths("deep", {.visited = 5}), std::vector<std::string>{});
  // The tree has fewer than 256 entries, so the clock is never asked and the deep file is found.
  EXPECT_EQ(paths("deep", {.overTime = [] { return true; }}).size(), 1u);
  auto gone = matchFiles(top + "/missing", "x");
  ASSERT_FALSE(gone);
}

}  // namespace
}  // namespace vorby::sys
