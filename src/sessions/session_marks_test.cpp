#include "sessions/session_marks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "sys/fs.h"

namespace vorby::sessions {
namespace {

class Marks : public ::testing::Test {
 protected:
  Marks() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vorby-marks-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
  }
  ~Marks() override { std::filesystem::remove_all(root); }
  std::string root;
  std::string path() const { return root + "/.vorby/sessions.json"; }
};

TEST(CheckTitle, Table) {
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"  Release notes \t", "Release notes", ""},
      {"", "", ""},
      {"Überblick · 概要", "Überblick · 概要", ""},
      {"two\nlines", "", "title has control characters"},
      {"bell\a", "", "title has control characters"},
      {"c1\xC2\x85 inside", "", "title has control characters"},
      {"bad\xFF", "", "title is not valid UTF-8"},
      {std::string(200, 'x'), std::string(200, 'x'), ""},
      {std::string(201, 'x'), "", "title is longer than 200 characters"},
      // Characters, not bytes: 200 three-byte characters fit.
      {[] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += "概";
         return s;
       }(),
       "", ""},
  };
  for (const auto& c : cases) {
    auto r = checkTitle(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      if (!c.want.empty() || c.in.empty()) {
        EXPECT_EQ(*r, c.want);
      }
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.err);
      EXPECT_EQ(r.error().kind, ErrorKind::invalid);
    }
  }
}

TEST_F(Marks, UpdatesKeepOtherSessionsAndDropEmptyEntries) {
  EXPECT_TRUE(loadSessionMarks(path()).empty());
  ASSERT_TRUE(updateSessionMark(path(), "aaa", [](SessionMark& m) { m.title = "First"; }));
  ASSERT_TRUE(updateSessionMark(path(), "bbb", [](SessionMark& m) { m.archived = true; }));
  ASSERT_TRUE(updateSessionMark(path(), "aaa", [](SessionMark& m) { m.archived = true; }));
  auto marks = loadSessionMarks(path());
  EXPECT_EQ(marks.size(), 2u);
  EXPECT_EQ(marks["aaa"], (SessionMark{"First", true}));
  EXPECT_EQ(marks["bbb"], (SessionMark{"", true}));
  EXPECT_EQ(*sys::readRegularFile(path()),
            "{\n  \"aaa\": {\n    \"title\": \"First\",\n    \"archived\": true\n  },\n"
            "  \"bbb\": {\n    \"archived\": true\n  }\n}\n");

  ASSERT_TRUE(updateSessionMark(path(), "bbb", [](SessionMark& m) { m.archived = false; }));
  marks = loadSessionMarks(path());
  EXPECT_EQ(marks.size(), 1u);
  EXPECT_FALSE(marks.contains("bbb"));

  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root + "/.vorby").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(Marks, ConcurrentWritersLoseNothing) {
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i)
    ts.emplace_back([&, i] {
      ASSERT_TRUE(updateSessionMark(path(), "s" + std::to_string(i),
                                    [i](SessionMark& m) { m.title = "T" + std::to_string(i); }));
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(loadSessionMarks(path()).size(), 16u);
}

TEST_F(Marks, AFileOfAnotherShapeReadsAsNoMarks) {
  std::filesystem::create_directories(root + "/.vorby");
  ASSERT_TRUE(sys::writeFileAtomic(path(), "[1,2]", 0600));
  EXPECT_TRUE(loadSessionMarks(path()).empty());
  ASSERT_TRUE(sys::writeFileAtomic(path(), R"({"a": {"title": 5}, "b": {"title": "ok"}})", 0600));
  auto marks = loadSessionMarks(path());
  EXPECT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks["b"].title, "ok");

  // A file that cannot be read is never replaced by an update: the marks in it are kept.
  ASSERT_TRUE(sys::writeFileAtomic(path(), "{not json", 0600));
  auto r = updateSessionMark(path(), "c", [](SessionMark& m) { m.title = "New"; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("session names left as they are: ", 0), 0u) << r.error().message;
  EXPECT_EQ(*sys::readRegularFile(path()), "{not json");
}

TEST(ApplyNames, ANameReplacesClaudeCodesTitle) {
  std::vector<transcript::claudeSnapshot> snaps = {{.SessionID = "a", .Title = "Claude's"},
                                                   {.SessionID = "b", .Title = "Kept"}};
  applyNames(snaps, {{"a", {"Mine", false}}, {"b", {"", true}}});
  EXPECT_EQ(snaps[0].Title, "Mine");
  EXPECT_EQ(snaps[1].Title, "Kept");
}

}  // namespace
}  // namespace vorby::sessions
