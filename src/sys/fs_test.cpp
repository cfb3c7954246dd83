#include "sys/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vorby::sys {
namespace {

TEST(CleanPath, LikeGo) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},       {"/", "/"},        {"a//b", "a/b"},       {"/a/./b/", "/a/b"},
      {"/../a", "/a"}, {"a/../..", ".."}, {"/a/b/../c", "/a/c"}, {"./", "."},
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
  ASSERT_TRUE(writeFileAtomic(path, "two", 0600));
  EXPECT_EQ(*readRegularFile(path), "two");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  // A directory that does not exist is an error, not a crash.
  EXPECT_FALSE(writeFileAtomic((dir / "missing" / "x").string(), "x", 0600));
  std::filesystem::remove_all(dir);
}

TEST(WriteFileAtomic, NeverWritesThroughWhatLiesBeside) {
  auto dir = std::filesystem::temp_directory_path() / ("vorby-rp-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "map.json").string(), victim = (dir / "victim").string();
  ASSERT_TRUE(writeFileAtomic(victim, "the user's", 0600));
  // Links planted under the temporary names a writer used to take.
  for (std::string planted : {path + ".tmp", path + ".vorby.tmp", (dir / ".map.json.tmp").string()})
    std::filesystem::create_symlink(victim, planted);
  for (Sync sync : {Sync::flush, Sync::skip}) {
    const std::string text = sync == Sync::flush ? "new" : "newer";
    ASSERT_TRUE(writeFileAtomic(path, text, 0600, sync)) << text;
    EXPECT_EQ(*readRegularFile(path), text);
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(*readRegularFile(victim), "the user's");
  EXPECT_TRUE(std::filesystem::is_symlink(path + ".vorby.tmp"));
  // Nothing but the file, the victim and the planted links.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 5);
  // The rename fails (a directory stands at the path): an error, and no temporary file stays.
  std::filesystem::create_directories(dir / "taken" / "x");
  EXPECT_FALSE(writeFileAtomic((dir / "taken").string(), "x", 0600));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 6);
  std::filesystem::remove_all(dir);
}

TEST(ReadRegularFile, LimitAndMissing) {
  EXPECT_FALSE(readRegularFile("/nonexistent/file"));
  auto dir = std::filesystem::temp_directory_path() / ("vorby-rf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ASSERT_TRUE(writeFileAtomic((dir / "f").string(), "123456", 0644));
  EXPECT_FALSE(readRegularFile((dir / "f").string(), 3));
  EXPECT_TRUE(readRegularFile((dir / "f").string(), 6));
  std::filesystem::remove_all(dir);
}

TEST(CheckPathText, RefusesNul) {
  EXPECT_TRUE(checkPathText("/tmp/a b/ü.png"));
  EXPECT_TRUE(checkPathText(""));
  EXPECT_FALSE(checkPathText(std::string("/tmp\0/etc", 9)));
  EXPECT_FALSE(checkUntrustedName(std::string("sid\0", 4)));
  // "." and ".." name the folder or the one above, not a file in it.
  for (std::string bad : {".", "..", "", "a/b", "a\\b"})
    EXPECT_FALSE(checkUntrustedName(bad)) << bad;
  for (std::string good : {"...", ".x", "..x", "a..b", "3f2a9c1e"})
    EXPECT_TRUE(checkUntrustedName(good)) << good;
  // The seam itself refuses to open a path the OS would read shorter.
  EXPECT_FALSE(readRegularFile(std::string("/proc/self/environ\0.png", 23)));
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

TEST(ReadRegularFileIfExists, OnlyAMissingFileIsNothing) {
  ScratchDir d;
  auto missing = readRegularFileIfExists(d / "missing");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(writeFileAtomic(d / "f", "x", 0644));
  EXPECT_EQ(readRegularFileIfExists(d / "f").value(), std::optional<std::string>("x"));
  // A directory, or a file whose parent is a file: errors, not "missing".
  EXPECT_FALSE(readRegularFileIfExists(d.dir.string()));
  EXPECT_FALSE(readRegularFileIfExists(d / "f/x"));
}

// A FIFO has no writer, so an open or read of it waits for ever; a device
// (/dev/zero) never ends. Both are refused at once, directly or through a
// link, by every way a file is read.
TEST(ReadRegularFile, RefusesWhatIsNotARegularFile) {
  ScratchDir d;
  ASSERT_EQ(::mkfifo((d / "fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink(d / "fifo", d / "to-fifo");
  std::filesystem::create_symlink("/dev/zero", d / "zero");
  std::filesystem::create_directories(d / "dir");
  for (std::string name : {"fifo", "to-fifo", "zero", "dir"}) {
    std::string path = d / name;
    std::string want = "not a regular file: " + path;
    auto whole = readRegularFile(path, 1 << 20);
    ASSERT_FALSE(whole) << name;
    EXPECT_EQ(whole.error().message, want);
    auto maybe = readRegularFileIfExists(path, 1 << 20);
    ASSERT_FALSE(maybe) << name;
    EXPECT_EQ(maybe.error().message, want);
    auto open = openRegularFile(path);
    ASSERT_FALSE(open) << name;
    EXPECT_EQ(open.error().message, want);
  }
  // A regular file reads as ever, through a link too, and blocks as usual.
  ASSERT_TRUE(writeFileAtomic(d / "f", "data", 0644));
  std::filesystem::create_symlink(d / "f", d / "to-f");
  EXPECT_EQ(readRegularFile(d / "to-f", 4).value(), "data");
  auto f = openRegularFile(d / "to-f");
  ASSERT_TRUE(f);
  EXPECT_EQ(::fcntl(f->fd(), F_GETFL) & O_NONBLOCK, 0);
  // /proc's files are regular files whose size says 0.
  EXPECT_TRUE(readRegularFile("/proc/self/stat", 1 << 16)
                  .value()
                  .starts_with(std::to_string(::getpid()) + " "));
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
