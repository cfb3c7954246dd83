#include "transcript/projects_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "sys/testing/fakes.h"
#include "transcript/test_util.h"

namespace vorby::transcript {

bool operator==(const FileInfo& a, const FileInfo& b) {
  return a.path == b.path && a.mtimeNs == b.mtimeNs && a.size == b.size;
}

void PrintTo(const FileInfo& f, std::ostream* os) {
  *os << f.path << " (" << f.size << " bytes, " << f.mtimeNs << ")";
}

namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void append(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::app) << text; }

void setMtime(const fs::path& p, int64_t sec) {
  timespec ts[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

std::vector<FileInfo> listFresh(const std::string& root) {
  ProjectsListing fresh(ProjectsListing::Options{.watch = false});
  auto files = fresh.list(root, nullptr);
  EXPECT_TRUE(files) << files.error().message;
  return files ? *files : std::vector<FileInfo>{};
}

class ProjectsListingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.sub("projects");
    fs::create_directories(root_ + "/p1");
    fs::create_directories(root_ + "/p2");
    fs::create_directories(root_ + "/p3");
    fs::create_directories(dir_.sub("outside"));
    append(root_ + "/p1/a.jsonl", "{}\n");
    append(root_ + "/p1/b.jsonl", "{}\n");
    append(root_ + "/p2/c.jsonl", "{}\n");
    append(root_ + "/p2/notes.txt", "x");
    append(dir_.sub("outside/t.jsonl"), "{}\n");
    fs::create_symlink(dir_.sub("outside/t.jsonl"), root_ + "/p3/linked.jsonl");
  }

  // Lists with the watched listing and checks it against a fresh full walk.
  void expectSameAsFresh(const std::string& what) {
    auto got = listing_.list(root_, nullptr);
    ASSERT_TRUE(got) << what << ": " << got.error().message;
    EXPECT_EQ(*got, listFresh(root_)) << what;
  }

  TempDir dir_;
  std::string root_;
  sys::testing::FakeClock clock_{1'000'000'000'000};
  ProjectsListing listing_{ProjectsListing::Options{.clock = &clock_}};
};

// Only regular files named by a session id are transcripts: a FIFO would hang
// its reader, a link to /dev/zero never ends, and "...jsonl" names session "..".
TEST_F(ProjectsListingTest, OnlyRegularFilesNamedBySessionIds) {
  ASSERT_EQ(::mkfifo((root_ + "/p1/fifo.jsonl").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", root_ + "/p1/zero.jsonl");
  for (const char* name : {".jsonl", "..jsonl", "...jsonl"}) append(root_ + "/p1/" + name, "{}\n");
  append(root_ + "/p1/....jsonl", "{}\n");  // "...": a plain name
  std::vector<std::string> paths;
  for (const auto& f : listFresh(root_)) paths.push_back(f.path.substr(root_.size() + 1));
  EXPECT_EQ(paths, (std::vector<std::string>{"p1/....jsonl", "p1/a.jsonl", "p1/b.jsonl",
                                             "p2/c.jsonl", "p3/linked.jsonl"}));
}

TEST_F(ProjectsListingTest, WatchedWalksSeeEveryChangeWithoutWalkingAgain) {
  expectSameAsFresh("first walk");
  expectSameAsFresh("second walk, which starts watching");
  ASSERT_EQ(listing_.fullWalks(), 2);
  const fs::path r = root_;
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"nothing changed", [] {}},
      {"a line appended", [&] { append(r / "p1/a.jsonl", "{\"more\":1}\n"); }},
      {"only the time changed", [&] { setMtime(r / "p1/b.jsonl", 1'700'000'000); }},
      {"a new transcript", [&] { append(r / "p2/d.jsonl", "{}\n"); }},
      {"a transcript removed", [&] { fs::remove(r / "p1/b.jsonl"); }},
      {"a transcript renamed", [&] { fs::rename(r / "p1/a.jsonl", r / "p1/z.jsonl"); }},
      {"renamed to another kind", [&] { fs::rename(r / "p2/d.jsonl", r / "p2/d.old"); }},
      {"moved in from outside",
       [&] {
         append(r.parent_path() / "outside/m.jsonl", "{}\n");
         fs::rename(r.parent_path() / "outside/m.jsonl", r / "p2/m.jsonl");
       }},
      {"a folder named like a transcript", [&] { fs::create_directory(r / "p2/dir.jsonl"); }},
      {"a new folder",
       [&] {
         fs::create_directory(r / "p4");
         append(r / "p4/e.jsonl", "{}\n");
       }},
      {"written in the new folder later", [&] { append(r / "p4/e.jsonl", "{}\n{}\n"); }},
      {"a folder renamed", [&] { fs::rename(r / "p4", r / "p0"); }},
      {"written in the renamed folder", [&] { append(r / "p0/e.jsonl", "{}\n"); }},
      {"a folder removed and made again",
       [&] {
         fs::remove_all(r / "p2");
         fs::create_directory(r / "p2");
         append(r / "p2/c.jsonl", "{}\n{}\n");
       }},
      {"written in the folder made again", [&] { append(r / "p2/c.jsonl", "{}\n"); }},
      {"a folder removed", [&] { fs::remove_all(r / "p0"); }},
      {"the target of a link written",
       [&] { append(r.parent_path() / "outside/t.jsonl", "{}\n"); }},
  };
  for (const auto& c : cases) {
    c.change();
    expectSameAsFresh(c.what);
  }
  EXPECT_EQ(listing_.fullWalks(), 2) << "every change was found without a full walk";
}

TEST_F(ProjectsListingTest, FullWalksComeBackOnTimeAndWhenTheRootIsReplaced) {
  expectSameAsFresh("first walk");
  expectSameAsFresh("second walk");
  clock_.advanceMillis(29'000);
  expectSameAsFresh("within the interval");
  EXPECT_EQ(listing_.fullWalks(), 2);
  clock_.advanceMillis(1'000);
  expectSameAsFresh("at the interval");
  EXPECT_EQ(listing_.fullWalks(), 3);

  fs::remove_all(root_);
  fs::create_directories(root_ + "/q");
  append(root_ + "/q/x.jsonl", "{}\n");
  expectSameAsFresh("root replaced");
  EXPECT_EQ(listing_.fullWalks(), 4);
  append(root_ + "/q/x.jsonl", "{}\n");
  expectSameAsFresh("written in the new root");

  // A root that is gone holds no sessions; one that cannot be listed is an error.
  fs::remove_all(root_);
  auto gone = listing_.list(root_, nullptr);
  ASSERT_TRUE(gone) << gone.error().message;
  EXPECT_TRUE(gone->empty());
  append(root_, "not a folder");
  EXPECT_FALSE(listing_.list(root_, nullptr)) << "a root that is a file is an error";
  fs::remove(root_);
  fs::create_directories(root_ + "/q");
  expectSameAsFresh("root back");
}

// Before Claude Code first runs there is no projects folder, nor its parent:
// no sessions, not a failure.
TEST(ProjectsListing, AMissingRootListsNothing) {
  TempDir dir;
  for (bool watch : {false, true}) {
    ProjectsListing listing(ProjectsListing::Options{.watch = watch});
    for (int walk = 0; walk < 3; ++walk) {
      auto files = listing.list(dir.sub(".claude/projects"), nullptr);
      ASSERT_TRUE(files) << files.error().message;
      EXPECT_TRUE(files->empty());
    }
  }
}

TEST_F(ProjectsListingTest, AnotherRootIsWalkedInFull) {
  expectSameAsFresh("first walk");
  expectSameAsFresh("second walk");
  TempDir other;
  fs::create_directories(other.sub("o"));
  append(other.sub("o/y.jsonl"), "{}\n");
  auto files = listing_.list(other.path(), nullptr);
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  EXPECT_EQ((*files)[0].path, other.sub("o/y.jsonl"));
  EXPECT_EQ(listing_.fullWalks(), 3);
}

// Walks from several threads while transcripts grow: none fails or waits for
// another, and once the writing stops every walk sees the files as they are.
TEST_F(ProjectsListingTest, WalksAtTheSameTimeAsWritesStayTrue) {
  expectSameAsFresh("first walk");
  expectSameAsFresh("second walk");
  std::atomic<bool> writing{true};
  std::atomic<int> failures{0};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      append(root_ + "/p" + std::to_string(1 + i % 2) + "/w" + std::to_string(i % 7) + ".jsonl",
             "{}\n");
      if (i % 50 == 0) fs::create_directories(root_ + "/n" + std::to_string(i));
    }
    writing = false;
  });
  std::vector<std::thread> walkers;
  for (int w = 0; w < 3; ++w)
    walkers.emplace_back([&] {
      while (writing)
        if (!listing_.list(root_, nullptr)) ++failures;
    });
  writer.join();
  for (auto& t : walkers) t.join();
  EXPECT_EQ(failures, 0);
  expectSameAsFresh("after the writes");
  EXPECT_EQ(listing_.fullWalks(), 2);
}

}  // namespace
}  // namespace vorby::transcript
