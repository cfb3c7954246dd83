/*
 * Checks the steps around starting Claude Code in a tmux session, from permission flag and session
 * name to marking the folder trusted and waiting for the session id. The pure helpers are called
 * directly with literal input, while the two fixtures each own a fresh Sandbox that holds the
 * files the code under test reads. trustFolder is judged by the file it leaves behind, and
 * waitNewSessionId by what it returns and when, with a second thread changing the pane map or
 * requesting a stop meanwhile.
 */
#include "tmux/launch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json_text.h"
#include "base/text.h"
#include "sys/fs.h"
#include "tmux/testing/sandbox.h"

namespace vorby::tmux {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The skip flag wins before the mode is checked, so {true, "nonsense"} yields the flag and no
// error. Modes match by exact case, and a rejected one is quoted with escapes, so a newline shows
// as \n in the message.
TEST(ClaudePermSuffix, Table) {
  struct Case {
    bool skip;
    std::string mode, want, err;
  } cases[] = {
      {false, "", "", ""},
      {false, "default", "", ""},
      {false, "acceptEdits", " --permission-mode acceptEdits", ""},
      {false, "plan", " --permission-mode plan", ""},
      {false, "bypassPermissions", " --permission-mode bypassPermissions", ""},
      {true, "plan", " --dangerously-skip-permissions", ""},
      {true, "nonsense", " --dangerously-skip-permissions", ""},
      {false, "Plan", "",
       R"(invalid permission_mode "Plan" (want default|acceptEdits|plan|bypassPermissions))"},
      {false, "plan; rm -rf ~", "",
       R"(invalid permission_mode "plan; rm -rf ~" (want default|acceptEdits|plan|bypassPermissions))"},
      {false, "a\"b\n", "",
       R"(invalid permission_mode "a\"b\n" (want default|acceptEdits|plan|bypassPermissions))"},
  };
  for (const auto& c : cases) {
    auto r = claudePermSuffix(c.skip, c.mode);
    // An empty err marks a row that must succeed; the ASSERT then stops the test before an error
    // result is dereferenced.
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.mode;
      EXPECT_EQ(*r, c.want) << c.mode;
    } else {
      ASSERT_FALSE(r) << c.mode;
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

// Each byte becomes two hex digits in order, so de ad 00 0f keeps its zeros and gives "dead000f".
TEST(NewTmuxName, RandomHexOrTheCounter) {
  EXPECT_EQ(newTmuxNameWith([](std::span<uint8_t> b) {
              b[0] = 0xde, b[1] = 0xad, b[2] = 0x00, b[3] = 0x0f;
              return true;
            }),
            "cc-dead000f");
  // A source that returns false forces the counter form of the name.
  auto broken = [](std::span<uint8_t>) { return false; };
  std::string a = newTmuxNameWith(broken), b = newTmuxNameWith(broken);
  std::regex counterForm("cc-[0-9a-f]{8,}");
  EXPECT_TRUE(std::regex_match(a, counterForm)) << a;
  EXPECT_NE(a, b);
  // Dropping the three characters of "cc-" leaves the hex number; two fallback names in a row must
  // differ by exactly one.
  EXPECT_EQ(std::stoull(b.substr(3), nullptr, 16), std::stoull(a.substr(3), nullptr, 16) + 1);
  std::string n = newTmuxName();
  EXPECT_TRUE(std::regex_match(n, std::regex("cc-[0-9a-f]{8}"))) << n;
  EXPECT_NE(n, newTmuxName());
}

TEST(SandboxEnvArgs, OnlyForRootSkippingPermissions) {
  EXPECT_THAT(sandboxEnvArgsFor(true, true), ElementsAre("-e", "IS_SANDBOX=1"));
  EXPECT_THAT(sandboxEnvArgsFor(true, false), IsEmpty());
  EXPECT_THAT(sandboxEnvArgsFor(false, true), IsEmpty());
  EXPECT_THAT(sandboxEnvArgs(false), IsEmpty());
  // Holds for whoever runs the tests: root gets the arguments, any other user gets none.
  EXPECT_EQ(sandboxEnvArgs(true).empty(), ::geteuid() != 0);
}

// The ".." cancels "b", and doubled and trailing slashes go, but the root keeps its slash.
// Relative input is anchored at the working directory.
TEST(AbsolutePath, CleansAndAnchors) {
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
  // The placeholder makes a failed read show up as a mismatch in the comparison.
  std::string read() { return sys::readFile(file).value_or("<missing>"); }
  // This name must match the temporary file trustFolder uses, or the leftover checks prove
  // nothing.
  bool tmpLeft() { return fs::exists(file + ".vorby-trust-tmp"); }

  testing::Sandbox sb;
  std::string file, dir;
};

TEST_F(TrustFolderTest, SetsTheFlagKeepingEverythingElse) {
  testing::writeTestFile(file, R"({"zeta": 1, "projects": {"/other": {"hasTrustDialogAccepted":
    true, "allowedTools": []}}, "alpha": {"b": [1, 2.5, "ü\u0001"], "a": null}, "neg": -42})");
  ::chmod(file.c_str(), 0644);
  trustFolder(dir);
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(tmpLeft());
}

// The values sit at the edges: a is the largest unsigned 64-bit integer, b the smallest signed one
// and e the largest double.
TEST_F(TrustFolderTest, NumbersKeepTheirValues) {
  const std::string doc =
      R"({"a": 18446744073709551615, "b": -9223372036854775808, "c": 0.1, "d": 1e-7,
          "e": 1.7976931348623157e308, "f": 123456789.123456789, "g": -0.0, "h": 1E+2})";
  testing::writeTestFile(file, doc);
  trustFolder(dir);
  json before = json::parse(doc), after = json::parse(read());
  after.erase("projects");
  EXPECT_EQ(after, before);
  // -0.0 compares equal to 0.0, so the lost sign would slip past the equality check above.
  EXPECT_TRUE(std::signbit(after["g"].get<double>()));
}

// The first row already has the flag set; its uneven spacing would change if the file were
// rewritten at all.
TEST_F(TrustFolderTest, LeavesAloneWhatItCannotRewriteExactly) {
  const std::string untouched[] = {
      R"({"projects": {")" + dir + R"(": {"hasTrustDialogAccepted": true, "x": 1}}, "b":2})",
      "not json at all",
      R"({"half": )",
      "[1, 2, 3]",
      "null",
      R"({"n": 18446744073709551616})",  // beyond 64 bits: would come back rounded
      R"({"n": 1e400})",                 // beyond a double: would come back null
      "{\"bad\": \"\xff\"}",             // not UTF-8
  };
  for (const auto& text : untouched) {
    testing::writeTestFile(file, text);
    trustFolder(dir);
    EXPECT_EQ(read(), text);
    EXPECT_FALSE(tmpLeft()) << text;
  }
  fs::remove(file);
  trustFolder(dir);
  EXPECT_FALSE(fs::exists(file));  // never created
}

// "D" stands for the project path, known only at run time, and is replaced in both input and
// expectation. Values of the wrong type give way, even the string "true", while the sibling "k"
// survives.
TEST_F(TrustFolderTest, RepairsWrongShapesAndTakesRelativeDirs) {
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
  // The working directory belongs to the whole process, so it is put back for later tests.
  auto cwd = fs::current_path();
  fs::current_path(sb.root());
  for (auto& c : cases) {
    testing::writeTestFile(file, replaceAll(c.in, "\"D\"", "\"" + dir + "\""));
    trustFolder("./proj/");  // relative to the working directory, cleaned
    json want = json::parse(replaceAll(c.want.dump(), "\"D\"", "\"" + dir + "\""));
    EXPECT_EQ(json::parse(read()), want) << c.in;
  }
  fs::current_path(cwd);
}

TEST_F(TrustFolderTest, FollowsASymbolicLink) {
  std::string real = sb.root() + "/dotfiles/claude.json";
  testing::writeTestFile(real, R"({"k": true})");
  fs::create_symlink(real, file);
  trustFolder(dir);
  // A rename onto the link's own path would leave a regular file here; the target must receive the
  // change instead.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(json::parse(sys::readFile(real).value())["projects"][dir]["hasTrustDialogAccepted"],
            true);
}

class WaitNewSessionIdTest : public ::testing::Test {
 protected:
  void writeMap(const std::string& text) { testing::writeTestFile(sb.paneMapPath(), text); }
  testing::Sandbox sb;
};

TEST_F(WaitNewSessionIdTest, SeesTheHooksRecord) {
  // Neither entry may end the wait: the first has the right name but no id yet, the second an id
  // under another name.
  writeMap(R"({"%1": {"sid": "", "name": "cc-0000beef"}, "%2": {"sid": "other", "name": "cc-1"}})");
  // The jthread joins when the test body ends, before the fixture's sandbox is destroyed.
  std::jthread hook([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writeMap(R"({"%1": {"sid": "the-new-id", "name": "cc-0000beef"}})");
  });
  EXPECT_EQ(waitNewSessionId("cc-0000beef", std::chrono::seconds(10)), "the-new-id");
}

TEST_F(WaitNewSessionIdTest, GivesUpAtTheLimitOrOnStop) {
  writeMap(R"({"%1": {"sid": "x", "name": "cc-other"}})");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(waitNewSessionId("cc-0000beef", std::chrono::milliseconds(600)), "");
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(600));

  // Declared before the thread that uses it, so it outlives that thread.
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop.request_stop();
  });
  t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(waitNewSessionId("cc-0000beef", std::chrono::seconds(10), stop.get_token()), "");
  // Five seconds lies well under the ten-second limit, so only the stop at about 100 ms can
  // explain the return. Both endings give an empty string.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vorby::tmux
