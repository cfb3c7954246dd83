#include "claude/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_text.h"
#include "base/log.h"
#include "base/text.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::claude {
namespace {

namespace fs = std::filesystem;

TEST(AbsolutePath, CleansAndAnchors) {
  // The doubled slash collapses, "b/.." cancels out and the trailing slash goes.
  EXPECT_EQ(*absolutePath("/a//b/../c/"), "/a/c");
  EXPECT_EQ(*absolutePath("/"), "/");
  EXPECT_EQ(*absolutePath("."), fs::current_path().string());
  EXPECT_EQ(*absolutePath("x/../y"), (fs::current_path() / "y").string());
}

class TrustFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    file = sb.root() + "/.claude.json";
    dir = sb.root() + "/proj";
    fs::create_directories(dir);
  }
  std::string read() { return sys::readRegularFile(file).value_or("<missing>"); }
  // Any file but the user file and the project folder is a temporary file left behind.
  bool tmpLeft() {
    for (const auto& e : fs::directory_iterator(sb.root()))
      if (e.path().filename().string().find("tmp") != std::string::npos) return true;
    return false;
  }

  tmux::testing::Sandbox sb;
  std::string file, dir;
};

TEST_F(TrustFolderTest, SetsTheFlagKeepingEverythingElse) {
  tmux::testing::writeTestFile(file,
                               R"({"zeta": 1, "projects": {"/other": {"hasTrustDialogAccepted":
    true, "allowedTools": []}}, "alpha": {"b": [1, 2.5, "ü\u0001"], "a": null}, "neg": -42})");
  ::chmod(file.c_str(), 0644);
  trustFolder(dir, file);
  EXPECT_EQ(read(), R"({
  "alpha": {
    "a": null,
    "b": [
      1,
      2.5,
      "ü\u0001"
    ]
  },
  "neg": -42,
  "projects": {
    "/other": {
      "allowedTools": [],
      "hasTrustDialogAccepted": true
    },
    ")" + dir + R"(": {
      "hasTrustDialogAccepted": true
    }
  },
  "zeta": 1
})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file was 0644 before the call; unlike the settings file, this one is narrowed to 0600
  // whatever its mode was.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tmpLeft());
}

TEST_F(TrustFolderTest, NumbersKeepTheirValues) {
  const std::string doc =
      R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 0.1, "d": 1e-7,
          "e": 1.7976931348623157e308, "f": 123456789.123456789, "g": -0.0, "h": 1E+2})";
  tmux::testing::writeTestFile(file, doc);
  trustFolder(dir, file);
  // Compared as parsed values, because the spelling may change: 1E+2 comes back as 100.0.
  json before = json::parse(doc), after = json::parse(read());
  after.erase("projects");
  EXPECT_EQ(after, before);
  // -0.0 equals 0.0, so the comparison above would not notice a lost sign.
  EXPECT_TRUE(std::signbit(after["g"].get<double>()));
}

TEST_F(TrustFolderTest, LeavesAloneWhatItCannotRewriteExactlyAndLogsWhy) {
  std::vector<std::string> logged;
  LogCapture capture([&](std::string_view line) {
    auto at = line.find(kLogMain);
    logged.emplace_back(line.substr(at + kLogMain.size()));
  });
  auto refused = [&](std::string_view why) {
    return "cannot mark " + dir + " trusted in " + file + ": " + std::string(why) + "\n";
  };
  const struct {
    std::string text;
    std::string log;  // "" for none
  } untouched[] = {
      {R"({"projects": {")" + dir + R"(": {"hasTrustDialogAccepted": true, "x": 1}}, "b":2})", ""},
      {"not json at all", refused("user file: invalid JSON at byte 2")},
      {R"({"half": )", refused("user file: invalid JSON at byte 10")},
      {"[1, 2, 3]", refused("not a JSON object")},
      {"null", refused("not a JSON object")},
      // beyond 64 bits: would come back rounded
      {R"({"n": 18446744073709551616})",
       refused("holds a number that would not be written back as it stands")},
      // beyond a double: would come back null
      {R"({"n": 1e400})", refused("user file: invalid JSON: a number out of range")},
      {"{\"bad\": \"\xff\"}", refused("user file: invalid JSON at byte 10")},  // not UTF-8
      {"{\"a\":" + std::string(20000, '[') + std::string(20000, ']') + "}",
       refused("user file: JSON nested deeper than 512 levels")},
  };
  for (const auto& c : untouched) {
    tmux::testing::writeTestFile(file, c.text);
    logged.clear();
    trustFolder(dir, file);
    EXPECT_EQ(read(), c.text);
    EXPECT_FALSE(tmpLeft()) << c.text;
    EXPECT_EQ(logged, c.log.empty() ? std::vector<std::string>{} : std::vector{c.log}) << c.text;
  }
  fs::remove(file);
  logged.clear();
  trustFolder(dir, file);
  EXPECT_FALSE(fs::exists(file));  // never created
  EXPECT_TRUE(logged.empty());     // Claude Code has not run yet: nothing went wrong
  // A FIFO or a device is not read at all (a read of the FIFO would wait for ever).
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  trustFolder(dir, file);
  EXPECT_EQ(fs::status(file).type(), fs::file_type::fifo);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_TRUE(logged[0].starts_with("cannot mark " + dir + " trusted in " + file + ": "))
      << logged[0];
  fs::remove(file);
  fs::create_symlink("/dev/zero", file);
  trustFolder(dir, file);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file), "/dev/zero");
}

// A link planted where the temporary file used to be written is neither
// written through nor renamed over the user file.
TEST_F(TrustFolderTest, NeverWritesThroughAPlantedTemporaryFile) {
  std::string victim = sb.root() + "/victim";
  tmux::testing::writeTestFile(victim, "mine");
  tmux::testing::writeTestFile(file, R"({"a": 1})");
  fs::create_symlink(victim, file + ".vorby-trust-tmp");
  trustFolder(dir, file);
  EXPECT_EQ(*sys::readRegularFile(victim), "mine");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_EQ(json::parse(read())["projects"][dir]["hasTrustDialogAccepted"], true);
}

TEST_F(TrustFolderTest, RepairsWrongShapesAndTakesRelativeDirs) {
  // "D" marks where the test's directory goes, which is known only at run time. It is replaced
  // together with its quotes, so no other D is hit.
  struct Case {
    std::string in;
    json want;
  } cases[] = {
      {R"({"projects": 7})",
       json::parse(R"({"projects": {"D": {"hasTrustDialogAccepted": true}}})")},
      {R"({"projects": {"D": "x"}})",
       json::parse(R"({"projects": {"D": {"hasTrustDialogAccepted": true}}})")},
      {R"({"projects": {"D": {"hasTrustDialogAccepted": "true", "k": [1]}}})",
       json::parse(R"({"projects": {"D": {"hasTrustDialogAccepted": true, "k": [1]}}})")},
      {R"({"projects": {"D": {"hasTrustDialogAccepted": false}}})",
       json::parse(R"({"projects": {"D": {"hasTrustDialogAccepted": true}}})")},
  };
  auto cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is changed just for the loop and put
  // back afterwards.
  fs::current_path(sb.root());
  for (auto& c : cases) {
    tmux::testing::writeTestFile(file, replaceAll(c.in, "\"D\"", "\"" + dir + "\""));
    trustFolder("./proj/", file);  // relative to the working directory, cleaned
    json want = json::parse(replaceAll(c.want.dump(), "\"D\"", "\"" + dir + "\""));
    EXPECT_EQ(json::parse(read()), want) << c.in;
  }
  fs::current_path(cwd);
}

TEST_F(TrustFolderTest, FollowsASymbolicLink) {
  std::string real = sb.root() + "/dotfiles/claude.json";
  tmux::testing::writeTestFile(real, R"({"k": true})");
  fs::create_symlink(real, file);
  trustFolder(dir, file);
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(
      json::parse(sys::readRegularFile(real).value())["projects"][dir]["hasTrustDialogAccepted"],
      true);
}

}  // namespace
}  // namespace vorby::claude
