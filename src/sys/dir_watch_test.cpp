/*
 * Drives DirWatch against real directories below the system's temporary folder. The fixture gives
 * a test an empty root folder and a watcher; the test registers directories, changes files, and
 * checks what its drains report. File changes finish before the wait starts, so their events are
 * already queued when poll() runs. The last two tests build their own watchers: one is moved, the
 * other lives in a forked child whose descriptor limit keeps inotify from starting.
 */
#include "sys/dir_watch.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorby::sys {
namespace {

namespace fs = std::filesystem;

// gtest builds a new fixture object for each test, so watches and polled names do not carry over
// from one test to the next.
class DirWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X's in the buffer it is given, so the template must be a writable
    // string, and tmpl holds the real name afterwards.
    std::string tmpl = (fs::temp_directory_path() / "vorby-dirwatch-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    ASSERT_TRUE(watch_.notifies()) << "inotify is needed by these tests";
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string mkdir(const std::string& name) {
    fs::create_directories(root_ + "/" + name);
    return root_ + "/" + name;
  }

  // Waits (at most 10 s) until events are waiting, then drains them.
  DirWatch::Changes waitAndDrain() {
    // poll() answers 1 when the descriptor is readable and 0 when the 10 s run out, so a lost
    // event fails the test instead of hanging it.
    pollfd p{watch_.fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10'000), 1) << "no event came";
    auto c = watch_.drain();
    // The streamed text is evaluated only when the check fails, so error() is not touched on a
    // good result.
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : DirWatch::Changes{};
  }

  std::string root_;
  DirWatch watch_;
};

TEST_F(DirWatchTest, ReportsWhatChangedInWhichDirectory) {
  std::string a = mkdir("a"), b = mkdir("b");
  ASSERT_TRUE(watch_.watch(a, DirWatch::kCreated | DirWatch::kWritten));
  ASSERT_TRUE(watch_.watch(b, DirWatch::kCreated | DirWatch::kRemoved));
  std::ofstream(a + "/x.jsonl") << "{}\n";
  std::ofstream(b + "/y") << "";
  fs::remove(b + "/y");
  auto c = waitAndDrain();
  EXPECT_FALSE(c.overflow);
  EXPECT_TRUE(c.polled.empty());
  // Creation and writing may be reported by separate events for the same file, so the flags are
  // gathered over the whole list.
  bool createdX = false, writtenX = false, createdY = false, removedY = false;
  for (const auto& e : c.events) {
    if (e.dir == a && e.name == "x.jsonl") {
      createdX |= e.created;
      writtenX |= e.written;
    }
    if (e.dir == b && e.name == "y") {
      createdY |= e.created;
      removedY |= e.removed;
      EXPECT_FALSE(e.written) << "writes were not asked for in b";
    }
  }
  EXPECT_TRUE(createdX && writtenX && createdY && removedY);
  // Nothing more waits: a drain answers at once with no events.
  auto again = watch_.drain();
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->events.empty());
}

TEST_F(DirWatchTest, AnUnwatchedDirectoryIsSilent) {
  std::string a = mkdir("a"), b = mkdir("b");
  ASSERT_TRUE(watch_.watch(a, DirWatch::kCreated));
  ASSERT_TRUE(watch_.watch(b, DirWatch::kCreated));
  watch_.unwatch(a);
  EXPECT_FALSE(watch_.watching(a));
  std::ofstream(a + "/x") << "";
  // The change in b is sure to wake the poll. The one in a came earlier, so an event for it would
  // already be queued by then.
  std::ofstream(b + "/y") << "";
  auto c = waitAndDrain();
  for (const auto& e : c.events) EXPECT_NE(e.dir, a) << e.name;
  EXPECT_TRUE(watch_.watching(b));
}

TEST_F(DirWatchTest, ADirectoryThatCannotBeWatchedIsPolledUntilItCanBe) {
  std::string later = root_ + "/later";
  // The folder does not exist yet, so inotify refuses it and the name goes to the polled list.
  EXPECT_FALSE(watch_.watch(later, DirWatch::kCreated));
  EXPECT_FALSE(watch_.watching(later));
  for (int i = 0; i < 2; ++i) {  // reported at every drain, not once
    auto c = watch_.drain();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->polled, std::vector<std::string>{later});
  }
  mkdir("later");
  // A successful watch also takes the name off the polled list, which the next drain shows.
  ASSERT_TRUE(watch_.watch(later, DirWatch::kCreated));
  EXPECT_TRUE(watch_.watching(later));
  auto c = watch_.drain();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->polled.empty());
  // unwatch() drops a polled directory too.
  EXPECT_FALSE(watch_.watch(root_ + "/never", DirWatch::kCreated));
  watch_.unwatch(root_ + "/never");
  c = watch_.drain();
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->polled.empty());
}

TEST_F(DirWatchTest, ADirectoryGoneEndsItsWatch) {
  std::string a = mkdir("a");
  ASSERT_TRUE(watch_.watch(a, DirWatch::kSelf));
  fs::remove(a);
  bool self = false, ended = false;
  // The self event and the end of the watch need not arrive in one drain, so up to five are taken,
  // stopping once the end is seen.
  for (int i = 0; i < 5 && !ended; ++i)
    for (const auto& e : waitAndDrain().events) {
      EXPECT_EQ(e.dir, a);
      self |= e.self;
      ended |= e.ended;
    }
  EXPECT_TRUE(self);
  EXPECT_TRUE(ended);
  EXPECT_FALSE(watch_.watching(a));
}

TEST_F(DirWatchTest, ARenamedDirectoryGoesByItsNewestName) {
  std::string a = mkdir("a");
  ASSERT_TRUE(watch_.watch(a, DirWatch::kCreated));
  std::string b = root_ + "/b";
  fs::rename(a, b);
  // An inotify watch belongs to the directory itself, not its name, so watching b reaches the
  // watch already held for a and must relabel it.
  ASSERT_TRUE(watch_.watch(b, DirWatch::kCreated));
  EXPECT_FALSE(watch_.watching(a));
  std::ofstream(b + "/x") << "";
  auto c = waitAndDrain();
  ASSERT_FALSE(c.events.empty());
  for (const auto& e : c.events) EXPECT_EQ(e.dir, b);
}

TEST(DirWatch, MovedWatcherKeepsItsWatches) {
  std::string tmpl = (fs::temp_directory_path() / "vorby-dirwatch-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  DirWatch first;
  ASSERT_TRUE(first.watch(tmpl, DirWatch::kCreated));
  DirWatch second(std::move(first));
  // The moved-from watcher is inspected on purpose: it must have given up its descriptor, or two
  // objects would own the same one.
  EXPECT_FALSE(first.notifies());
  EXPECT_TRUE(second.watching(tmpl));
  std::ofstream(tmpl + "/x") << "";
  pollfd p{second.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10'000), 1);
  auto c = second.drain();
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->events.empty());
  fs::remove_all(tmpl);
}

// Without inotify (here: no descriptor left for it) every directory is polled.
TEST(DirWatch, WithoutInotifyEveryDirectoryIsPolled) {
  // The lowered descriptor limit stays in the child, so the test process and later tests keep
  // theirs.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The lowest free descriptor becomes the limit, so no new one can open.
    int lowest = ::dup(0);
    // The child leaves through _exit() with a different code for each failed step; a normal return
    // would carry on running the test program in a second process.
    if (lowest < 0) ::_exit(10);
    ::close(lowest);
    // The limit is one above the highest descriptor number allowed: with lowest at 5, numbers 0 to
    // 4 stay usable and a new one cannot be given out.
    rlimit lim{rlim_t(lowest), rlim_t(lowest)};
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
    DirWatch w;
    if (w.notifies() || w.fd() != -1) ::_exit(1);
    // The root directory exists, so the refusal comes from the lack of inotify and not from a
    // missing folder.
    if (w.watch("/", DirWatch::kCreated)) ::_exit(2);
    if (w.watching("/")) ::_exit(3);
    auto c = w.drain();
    if (!c || c->polled != std::vector<std::string>{"/"} || !c->events.empty()) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vorby::sys
