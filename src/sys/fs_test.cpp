/*
 * Checks the path helpers on plain text and the file helpers on real files in scratch folders
 * under the system's temporary directory. The folder names carry the process id, so test programs
 * running side by side do not meet. Many tests set up their files with writeFileAtomic, so a fault
 * there can make tests of the other helpers fail as well.
 */
#include "sys/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace vorby::sys {
namespace {

TEST(CleanPath, LikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},         {"a//b", "a/b"},   {"/a/./b/", "/a/b"},
      {"/../a", "/a"},    {"a/../..", ".."},  {"/a/b/../c", "/a/c"}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
}

// The last case shows that nothing is cleaned: cutting "/a//b" at its final slash leaves "/a/".
TEST(DirOf, AsWritten) {
  for (auto [in, want] : {std::pair{"/a/b/c.json", "/a/b"},
                          {"/c.json", "/"},
                          {"c.json", "."},
                          {"a/b", "a"},
                          {"/a//b", "/a/"}})
    EXPECT_EQ(dirOf(in), want) << in;
}

TEST(JoinConfined, RefusesEscapes) {
  EXPECT_EQ(*joinConfined("/srv/x", "abc.jsonl"), "/srv/x/abc.jsonl");
  // The length 3 keeps the NUL inside the last name; without it the string would end at "a" and be
  // accepted.
  for (std::string bad : {std::string(), std::string(".."), std::string("."), std::string("a/b"),
                          std::string("a\\b"), std::string("../x"), std::string("a\0b", 3)})
    EXPECT_FALSE(joinConfined("/srv/x", bad)) << bad;
  // The path is cleaned before the comparison, to "/srv/x/z", so a ".." that stays inside does no
  // harm.
  EXPECT_TRUE(isWithin("/srv/x", "/srv/x/y/../z"));
  EXPECT_FALSE(isWithin("/srv/x", "/srv/xy"));
  EXPECT_FALSE(isWithin("/srv/x", "/srv/x"));
}

TEST(WriteFileAtomic, ReplacesWithModeAndLeavesNoTemp) {
  auto dir = std::filesystem::temp_directory_path() / ("vorby-fs-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "state.json").string();
  ASSERT_TRUE(writeFileAtomic(path, "one", 0600));
  // The second write goes over an existing file, the case in which the rename replaces something.
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(*readFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Counts the folder's entries: one means that state.json is there and no temporary file stayed
  // behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A directory that does not exist is an error, not a crash.
  EXPECT_FALSE(writeFileAtomic((dir / "missing" / "x").string(), "x", 0600));
  std::filesystem::remove_all(dir);
}

TEST(ReplaceFile, ThroughAFixedTemporaryName) {
  auto dir = std::filesystem::temp_directory_path() / ("vorby-rp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "map.json").string(), tmp = path + ".tmp";
  // The left-over text is longer than "new", so stale bytes would show if the file were not
  // emptied first, and its wider bits would show if the mode were not set again.
  for (bool sync : {true, false}) {
    // A temporary file left behind by a killed writer, longer and with other bits.
    ASSERT_TRUE(writeFileAtomic(tmp, "left over from before", 0666));
    ASSERT_EQ(::chmod(tmp.c_str(), 0666), 0);
    ASSERT_TRUE(replaceFile(path, tmp, "new", 0600, sync)) << sync;
    EXPECT_EQ(*readFile(path), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
  // The rename fails (a directory stands at the path): an error, and no temporary file stays.
  std::filesystem::create_directories(dir / "taken" / "x");
  std::string taken = (dir / "taken").string();
  // A plain file cannot be renamed over a directory, so the failure comes at the last step, after
  // the temporary file was written.
  EXPECT_FALSE(replaceFile(taken, taken + ".tmp", "x", 0600));
  EXPECT_FALSE(std::filesystem::exists(taken + ".tmp"));
  std::filesystem::remove_all(dir);
}

TEST(ReadFile, LimitAndMissing) {
  EXPECT_FALSE(readFile("/nonexistent/file"));
  auto dir = std::filesystem::temp_directory_path() / ("vorby-rf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFileAtomic((dir / "f").string(), "123456", 0644));
  EXPECT_FALSE(readFile((dir / "f").string(), 3));
  // The limit is inclusive: six bytes with a limit of 6 are read.
  EXPECT_TRUE(readFile((dir / "f").string(), 6));
  std::filesystem::remove_all(dir);
}

TEST(CheckPathText, RefusesNul) {
  EXPECT_TRUE(checkPathText("/tmp/a b/ü.png"));
  EXPECT_TRUE(checkPathText(""));
  // The explicit lengths count the NUL: "/tmp", the NUL and "/etc" make 9 bytes.
  EXPECT_FALSE(checkPathText(std::string("/tmp\0/etc", 9)));
  EXPECT_FALSE(checkUntrustedName(std::string("sid\0", 4)));
  // The seam itself refuses to open a path the OS would read shorter.
  EXPECT_FALSE(readFile(std::string("/proc/self/environ\0.png", 23)));
}

// A scratch directory for the file tests, removed at the end.
struct ScratchDir {
  // The name depends on the process id alone, so two of these alive at once would share a folder,
  // and the first to end would empty it for both.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("vorby-fs-scratch-" + std::to_string(::getpid()));
  ScratchDir() { std::filesystem::create_directories(dir); }
  ~ScratchDir() { std::filesystem::remove_all(dir); }
  std::string operator/(const std::string& name) const { return (dir / name).string(); }
};

TEST(ReadFileIfExists, OnlyAMissingFileIsNothing) {
  ScratchDir d;
  auto missing = readFileIfExists(d / "missing");
  ASSERT_TRUE(missing);
  // Two layers are checked: the call succeeded, and the optional inside it is empty.
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(writeFileAtomic(d / "f", "x", 0644));
  EXPECT_EQ(readFileIfExists(d / "f").value(), std::optional<std::string>("x"));
  // A directory, or a file whose parent is a file: errors, not "missing".
  EXPECT_FALSE(readFileIfExists(d.dir.string()));
  // The parent f is a plain file, so the open fails with ENOTDIR rather than ENOENT.
  EXPECT_FALSE(readFileIfExists(d / "f/x"));
}

TEST(LinkTarget, FollowsTheChainToItsEnd) {
  ScratchDir d;
  std::filesystem::create_directories(d / "dots/sub");
  ASSERT_TRUE(writeFileAtomic(d / "dots/sub/real.json", "{}", 0644));
  std::filesystem::create_symlink("sub/real.json", d / "dots/rel");      // relative to its folder
  std::filesystem::create_symlink(d / "dots/rel", d / "abs");            // absolute, to a link
  std::filesystem::create_symlink("dots/sub/new.json", d / "dangling");  // target not there yet
  std::filesystem::create_symlink("loop", d / "loop");
  // Two hops: abs leads to dots/rel, whose relative target is then counted from dots and not from
  // the scratch folder.
  EXPECT_EQ(linkTarget(d / "abs"), d / "dots/sub/real.json");
  EXPECT_EQ(linkTarget(d / "dangling"), d / "dots/sub/new.json");
  EXPECT_EQ(linkTarget(d / "dots/sub/real.json"), d / "dots/sub/real.json");
  EXPECT_EQ(linkTarget(d / "missing"), d / "missing");
  // The link points to itself, so the round limit ends the search and the original path comes
  // back.
  EXPECT_EQ(linkTarget(d / "loop"), d / "loop");
}

}  // namespace
}  // namespace vorby::sys
