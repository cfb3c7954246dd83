/*
 * Checks the unit file's escaping at two levels. Tables of single words and environment entries
 * pin the exact form of each special character, then whole specs go through unitText to show that
 * every escaped field gets the form of its own place and that a refused value yields an error in
 * place of text.
 */
#include "svc/unit_file.h"

#include <gtest/gtest.h>

#include <functional>

namespace vorby::svc {
namespace {

TEST(ExecArg, WordsReadBackAsThemselves) {
  // Each row isolates one rule, save "a b%$", which needs quoting and both doublings at once. The
  // plain rows matter as much: "|", "@", ":" and an inner ";" must not set off quoting.
  struct Case {
    std::string word, want;
  } cases[] = {
      {"hub.example/abc", "hub.example/abc"},
      {"8080:100.64.0.2:80@10.0.0.0/8|fd00::/8", "8080:100.64.0.2:80@10.0.0.0/8|fd00::/8"},
      {"/home/a b", R"("/home/a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\x)", R"("C:\\x")"},
      {"it's", R"("it's")"},
      {"100%", "100%%"},
      {"$HOME", "$$HOME"},
      {"a b%$", R"("a b%%$$")"},
      {";", R"(\;)"},
      {"a;b", "a;b"},
      {"", R"("")"},
  };
  for (const auto& c : cases) {
    auto got = execArg(c.word);
    // Asserted before the dereference that follows, since a refused word holds an error and no
    // text.
    ASSERT_TRUE(got) << c.word << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.word;
  }
}

TEST(EnvironmentEntry, QuotedOnlyWhenNeeded) {
  // The "$" row differs from the ExecArg table on purpose: an entry doubles "%" but leaves "$"
  // single, so "/h/100%$x" gives "HOME=/h/100%%$x". Quotes go around the name as well as the
  // value.
  struct Case {
    std::string value, want;
  } cases[] = {
      {"/home/ann", "HOME=/home/ann"},
      {"/home/a b", R"("HOME=/home/a b")"},
      {"/h/100%$x", "HOME=/h/100%%$x"},
      {R"(/h/o"neil\)", R"("HOME=/h/o\"neil\\")"},
  };
  for (const auto& c : cases) {
    auto got = environmentEntry("HOME", c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().message;
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

// A value that would end or continue a line, or that systemd would skip the
// line for, never reaches the unit: whatever field it is in, the text is refused.
TEST(UnitText, RefusesWhatAUnitCannotCarry) {
  const UnitSpec good{.description = "d",
                      .user = "ann",
                      .home = "/home/ann",
                      .path = "/usr/bin",
                      .command = {"/usr/local/bin/vorby", "connect", "hub.example"},
                      .wantedBy = "multi-user.target"};
  // Shows that the baseline is accepted, so a refusal further down can come only from the one
  // field a case changes.
  ASSERT_TRUE(unitText(good));
  struct Case {
    std::function<void(UnitSpec&)> change;
    std::string want;
  } cases[] = {
      {[](UnitSpec& s) { s.command[2] = "hub\nExecStartPre=/bin/sh"; },
       R"(cannot write "hub\nExecStartPre=/bin/sh" into the unit file: it holds a control character)"},
      {[](UnitSpec& s) { s.home = "/home/ann\r"; },
       R"(cannot write "/home/ann\r" into the unit file: it holds a control character)"},
      {[](UnitSpec& s) { s.path = "/usr/bin\t"; },
       R"(cannot write "/usr/bin\t" into the unit file: it holds a control character)"},
      {[](UnitSpec& s) { s.user = "ann\nUser=root"; },
       R"(cannot write "ann\nUser=root" into the unit file: it holds a control character)"},
      {[](UnitSpec& s) { s.user = "ann root"; },
       R"(cannot write user name "ann root" into the unit file)"},
      {[](UnitSpec& s) { s.command[1] = "\xff"; },
       R"(cannot write "\xff" into the unit file: it is not valid UTF-8)"},
      {[](UnitSpec& s) { s.command[0] = "/home/$USER/vorby"; },
       R"(cannot write "/home/$USER/vorby" into the unit file: a program path cannot hold )"
       R"(quotes, "\" or "$")"},
      {[](UnitSpec& s) { s.command[0] = "/home/o'neil/vorby"; },
       R"(cannot write "/home/o'neil/vorby" into the unit file: a program path cannot hold )"
       R"(quotes, "\" or "$")"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, so that changes do not pile up: unitText stops at the first bad
    // value, and a leftover one would hide the case under test.
    UnitSpec s = good;
    c.change(s);
    auto got = unitText(s);
    ASSERT_FALSE(got) << c.want;
    // The whole message is compared, which also proves that the offending value is shown quoted,
    // with a newline as \n, and that the expected check refused it.
    EXPECT_EQ(got.error().message, c.want);
  }
}

TEST(UnitText, EscapesEachField) {
  // Each field holds a character that is special in its place: the "%" of the user is doubled
  // without quotes, the apostrophe and the blank quote a whole entry, and "$1" is doubled as an
  // argument.
  auto got = unitText({.description = "vorby overlay agent",
                       .user = "ann%",
                       .home = "/home/o'neil",
                       .path = "/opt/a b:/usr/bin",
                       .command = {"/home/o neil 100%/vorby", "connect", "h", "--x", "$1"},
                       .wantedBy = "multi-user.target"});
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got,
            "[Unit]\nDescription=vorby overlay agent\nAfter=network-online.target\n"
            "Wants=network-online.target\n\n[Service]\nUser=ann%%\n"
            "Environment=\"HOME=/home/o'neil\"\nEnvironment=\"PATH=/opt/a b:/usr/bin\"\n"
            "ExecStart=\"/home/o neil 100%%/vorby\" connect h --x $$1\n"
            "Restart=always\nRestartSec=3\n\n[Install]\nWantedBy=multi-user.target\n");
}

}  // namespace
}  // namespace vorby::svc
