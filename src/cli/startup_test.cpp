#include "cli/startup.h"

#include <gtest/gtest.h>

#include "base/log.h"
#include "sys/testing/fakes.h"

namespace vorby::cli {
namespace {

class EnvGuard {
 public:
  explicit EnvGuard(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& n : names_) {
      const char* v = ::getenv(n.c_str());
      saved_.push_back(v ? std::optional<std::string>(v) : std::nullopt);
    }
  }
  ~EnvGuard() {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (saved_[i])
        ::setenv(names_[i].c_str(), saved_[i]->c_str(), 1);
      else
        ::unsetenv(names_[i].c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<std::optional<std::string>> saved_;
};

TEST(EnsureToolPath, AdoptsTheLoginShellPath) {
  EnvGuard g({"PATH", "SHELL"});
  ::setenv("SHELL", "/bin/fakesh", 1);
  sys::testing::FakeProcessRunner runner;
  runner.on({"/bin/fakesh", "-ilc", "echo $PATH"}, "  /a:/b:/c:/d:/e\n");
  std::string log;
  {
    LogCapture cap([&](std::string_view l) { log += l; });
    ensureToolPath(runner);
  }
  EXPECT_STREQ(::getenv("PATH"), "/a:/b:/c:/d:/e");
  EXPECT_NE(log.find("vorby: PATH resolved from login shell (5 entries)"), std::string::npos)
      << log;
  auto calls = runner.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].timeout, std::chrono::seconds(5));
}

TEST(EnsureToolPath, FallsBackWhenTheShellSaysNothingUseful) {
  struct Case {
    std::string output;
    int exitCode;
    std::string oldPath;
    std::string want;
  } cases[] = {
      {"no slash here\n", 0, "/usr/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"/x:/y\n", 1, "/usr/bin", "/opt/homebrew/bin:/usr/local/bin:/usr/bin"},
      {"", 0, "", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  for (const auto& c : cases) {
    EnvGuard g({"PATH", "SHELL"});
    ::unsetenv("SHELL");
    ::setenv("PATH", c.oldPath.c_str(), 1);
    sys::testing::FakeProcessRunner runner;
    runner.on({"/bin/sh"}, c.output, c.exitCode);
    std::string log;
    {
      LogCapture cap([&](std::string_view l) { log += l; });
      ensureToolPath(runner);
    }
    EXPECT_EQ(std::string(::getenv("PATH")), c.want);
    EXPECT_NE(log.find("vorby: PATH fallback (login shell probe failed), prepended "
                       "/opt/homebrew/bin:/usr/local/bin"),
              std::string::npos);
  }
}

// A terminal's PATH is kept when it finds tmux and claude; otherwise the login
// shell is asked, and a PATH it gives is taken without a log line.
TEST(EnsureToolPath, TerminalCommandsAskTheShellOnlyWhenAToolIsMissing) {
  for (bool missing : {false, true}) {
    EnvGuard g({"PATH", "SHELL"});
    ::setenv("SHELL", "/bin/fakesh", 1);
    ::setenv("PATH", "/usr/bin", 1);
    sys::testing::FakeProcessRunner runner;
    runner.on({"/bin/fakesh", "-ilc", "echo $PATH"}, "/home/u/.local/bin:/usr/bin\n");
    std::string log;
    {
      LogCapture cap([&](std::string_view l) { log += l; });
      ensureToolPathForTerminal(
          runner, [&](const std::string& name) { return !(missing && name == "claude"); });
    }
    EXPECT_EQ(runner.calls().size(), missing ? 1u : 0u);
    EXPECT_STREQ(::getenv("PATH"), missing ? "/home/u/.local/bin:/usr/bin" : "/usr/bin");
    EXPECT_EQ(log, "");
  }
}

TEST(EnsureUTF8Locale, Cases) {
  struct Case {
    const char *lcAll, *lcCtype, *lang, *wantLang;
  } cases[] = {
      {nullptr, nullptr, "C", "en_US.UTF-8"},         {"C.utf8", nullptr, "C", "C"},
      {nullptr, "de_DE.UTF-8", nullptr, nullptr},     {"", "", "", "en_US.UTF-8"},
      {nullptr, nullptr, "en_GB.utf8", "en_GB.utf8"},
  };
  for (const auto& c : cases) {
    EnvGuard g({"LC_ALL", "LC_CTYPE", "LANG"});
    auto set = [](const char* n, const char* v) { v ? ::setenv(n, v, 1) : ::unsetenv(n); };
    set("LC_ALL", c.lcAll);
    set("LC_CTYPE", c.lcCtype);
    set("LANG", c.lang);
    ensureUTF8Locale();
    const char* lang = ::getenv("LANG");
    if (c.wantLang) {
      ASSERT_NE(lang, nullptr);
      EXPECT_STREQ(lang, c.wantLang);
    } else {
      EXPECT_EQ(lang, nullptr);
    }
  }
}

}  // namespace
}  // namespace vorby::cli
